#include "app/handler/rs232_handler.h"

#include <chrono>
#include <iterator>

#include "app/handler/handler_windows.h"
#include "app/run_state.h"
#include "app/startup.h"
#include "drive/serial_number.h"

namespace qel::handler {

CRs232Handler g_rs232Handler;

namespace {

std::mutex g_sharedTextLock;  // g_settingIniPath and the "@LOT" texts

constexpr int kWriteAttempts = 6;
constexpr unsigned kWriteRetryMs = 100;
constexpr unsigned kIdlePollMs = 2;

void Pause(unsigned ms) {
  if (IHandlerWindows* w = HandlerWindows())
    w->Sleep(ms);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool ManagerOpen() {
  IHandlerWindows* w = HandlerWindows();
  return w && w->ManagerOpen();
}

void PostManager(ManagerNote n) {
  if (IHandlerWindows* w = HandlerWindows()) w->PostManager(n);
}

void PostMain(MainRequest r) {
  if (IHandlerWindows* w = HandlerWindows()) w->PostMain(r);
}

}  // namespace

std::string SettingIniPathSnapshot() {
  std::lock_guard<std::mutex> lk(g_sharedTextLock);
  return g_settingIniPath;
}

void SetSettingIniPathLocked(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_sharedTextLock);
  g_settingIniPath = path;
}

LotTexts LotSnapshot() {
  std::lock_guard<std::mutex> lk(g_sharedTextLock);
  return {g_lotOpNum, g_lotSubLot, g_lotPcNum, g_lotHandlerNum};
}

void LogRs232Traffic(bool receive, const char* bytes, size_t length) {
  if (!g_logHandlerTraffic) return;  // no time text to format for a log that is off
  AppendHandlerLog(
      TrafficLogEntry(receive, FormatLocalTime("%Y-%m-%d %H:%M", qel::LocalTimeNow()), std::string_view(bytes, length)));
}

CRs232Handler::~CRs232Handler() {
  running_.store(false);
  if (thread_.joinable()) thread_.join();
}

bool CRs232Handler::Open(const SerialSettings& settings) {
  Close();
  return port_ && port_->Open(settings);
}

void CRs232Handler::StartThread() {
  if (!IsOpen()) return;
  // One reader at a time: a thread of an earlier opening is gone before a
  // new one starts (Close joins it).
  if (thread_.joinable()) {
    running_.store(false);
    thread_.join();
  }
  ClearBuffer();
  running_.store(true);
  thread_ = std::thread([this] { ThreadProc(); });
}

void CRs232Handler::Close() {
  running_.store(false);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  std::lock_guard<std::mutex> lk(writeLock_);
  if (port_ && port_->IsOpen()) port_->Close();
}

void CRs232Handler::Send(const char* text, size_t length) {
  if (!text) return;
  LogRs232Traffic(false, text, length);
  if (ManagerOpen()) {
    SetTxDisplay(std::string_view(text, length));
    PostManager(ManagerNote::Tx);
  }
  std::lock_guard<std::mutex> lk(writeLock_);
  if (!port_ || !port_->IsOpen()) return;
  size_t done = 0;
  for (int attempt = 0; attempt < kWriteAttempts && done < length; ++attempt) {
    if (attempt > 0) Pause(kWriteRetryMs);
    size_t written = 0;
    port_->Write(text + done, length - done, &written);
    done += std::min(written, length - done);
  }
}

void CRs232Handler::ThreadProc() {
  char chunk[ISerialPort::kReadChunk];
  while (running_.load() && IsOpen()) {
    const int n = port_->Read(chunk);
    if (n <= 0) {
      Pause(kIdlePollMs);
      continue;
    }
    Received(chunk, static_cast<size_t>(std::min<int>(n, ISerialPort::kReadChunk)));
  }
}

void CRs232Handler::NameSetting(const std::string& path) {
  // Once the selection is over nobody checks a named setting and the link
  // answers nothing, as the manager would have. The path stays the one the
  // run uses: the summary report, the logs and the next card-information
  // reload must not take a setting named under a run that uses another.
  if (!ManagerOpen()) return;
  if (path.empty()) {
    // Outside the INI folder or too long for the path: refused before the
    // manager's check opens anything.
    Send("DOWNLOADINI Fail");
    return;
  }
  SetSettingIniPathLocked(path);
  PostManager(ManagerNote::CheckIni);
}

void CRs232Handler::ClearBuffer() { buffer_.Clear(); }

void CRs232Handler::Received(const char* data, size_t n) {
  buffer_.Append(data, n);
  SetRxDisplay(buffer_.DisplayText());
  while (Interpret()) {
  }
}

bool CRs232Handler::Interpret() {
  // a. - c.: the bare commands, wherever they stand in the buffer.
  const BareCommandFound c = FindBareCommand(buffer_.Text());
  switch (c.kind) {
    case BareCommand::DownloadIni: {
      PostManager(ManagerNote::Rx);
      std::string path;
      if (!c.refused) {
        std::string folder = ".";
        if (IHandlerWindows* w = HandlerWindows()) folder = w->SettingFolder();
        path = SettingPathInFolder(folder, c.iniName);
      }
      ClearBuffer();
      NameSetting(path);
      return false;
    }
    case BareCommand::Finish:
      PostManager(ManagerNote::Rx);
      ClearBuffer();
      Send("FINISHFAIL");
      return false;
    case BareCommand::CloseAp:
      if (ManagerOpen()) {
        PostManager(ManagerNote::Rx);
        PostManager(ManagerNote::Cancel);
      }
      PostMain(MainRequest::Cancel);
      ClearBuffer();
      return false;
    case BareCommand::None:
      break;
  }
  // d.
  if (!buffer_.HasMessage()) return false;
  const LanMessage m = MakeMessage(buffer_.TakeMessage());
  PostManager(ManagerNote::Rx);
  LogRs232Traffic(true, m.shown.data(), m.shown.size());
  const std::string& t = m.text;
  enum { kAutoDownload, kStartTest, kTimeOut };
  static const CommandWord kTable[] = {{"@AUTO_DOWNLOAD "}, {"@START_TEST "}, {"@TIME_OUT"}};
  size_t at = 0;
  switch (FindFirstCommand(t, kTable, std::size(kTable), &at)) {
    case kAutoDownload: {
      const std::string path = t.substr(at + kTable[kAutoDownload].word.size());
      NameSetting(path.size() <= kSettingPathLimit ? path : std::string());
      break;
    }
    case kStartTest:
      g_siteMask.Set(Rs232StartMask(std::string_view(t).substr(at)));
      Send(Rs232StartReply(g_siteMask.Text()));
      PostMain(MainRequest::HandlerStart);
      break;
    case kTimeOut:
      PostMain(MainRequest::HandlerStop);
      break;
    default: {
      const LotFields lot = ParseLot(m.rawText);
      if (lot.any) {
        std::lock_guard<std::mutex> lk(g_sharedTextLock);
        g_lotOpNum = lot.opNum;
        if (lot.hasSubLot) g_lotSubLot = lot.subLot;
        if (lot.hasPcNum) {
          g_lotPcNum = lot.pcNum;
          g_lotHandlerNum = lot.handlerNum;
        }
      }
      Send(m.raw);
      Pause(500);
    }
  }
  return !buffer_.Text().empty();
}

}  // namespace qel::handler
