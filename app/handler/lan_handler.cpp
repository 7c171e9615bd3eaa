#include "app/handler/lan_handler.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>

#include "app/handler/handler_address.h"
#include "app/handler/handler_windows.h"
#include "app/run_state.h"
#include "app/startup.h"
#include "settings/result_codes.h"
#include "drive/device_table.h"
#include "drive/serial_number.h"

namespace qel::handler {

CLanHandler g_lanHandler;

namespace {

constexpr const char* kDefaultAddressFile = "c:\\HandlerIP.txt";
constexpr const char* kProgramVersion = "2.173";
constexpr unsigned kIdlePollMs = 20;

IHandlerWindows* Windows() { return HandlerWindows(); }

void PostMain(MainRequest r) {
  if (IHandlerWindows* w = Windows()) w->PostMain(r);
}

void Pause(unsigned ms) {
  if (IHandlerWindows* w = Windows())
    w->Sleep(ms);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

void LogLanTraffic(bool receive, const char* bytes, size_t length) {
  if (!g_logHandlerTraffic) return;  // no time text to format for a log that is off
  AppendHandlerLog(TrafficLogEntry(receive, FormatLocalTime("%Y-%m-%d %H:%M:%S", qel::LocalTimeNow()),
                                   std::string_view(bytes, length)));
}

CLanHandler::~CLanHandler() { Close(); }

bool CLanHandler::Connect() { return Connect(kDefaultAddressFile); }

bool CLanHandler::Connect(const std::string& addressFile) {
  Close();
  if (!addressReader_ || !factory_) return false;
  const LanAddress a = addressReader_(addressFile);
  if (!a.present) return false;
  const CheckedAddress checked = CheckHandlerAddress(a.ip, a.port);
  if (!checked.ok) {
    if (IHandlerWindows* w = Windows()) w->Message(checked.message);
    return false;
  }
  std::unique_ptr<ILanSocket> s = factory_();
  int stage = 1;
  if (!s || !s->Connect(checked.ip, checked.port, &stage)) {
    if (IHandlerWindows* w = Windows()) w->Message(stage == 1 ? "Create socket error !" : "Socket Connect Error!");
    return false;
  }
  socket_ = std::move(s);
  connected_.store(true);
  thread_ = std::thread([this] { ThreadProc(); });
  return true;
}

void CLanHandler::Close() {
  // The receiving thread stops at its next turn; a Receive blocked in the
  // socket is woken by the shutdown.
  const bool wasConnected = connected_.exchange(false);
  if (wasConnected && socket_) socket_->Shutdown();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  std::lock_guard<std::mutex> lk(sendLock_);
  socket_.reset();
}

int CLanHandler::Receive(char* buffer) {
  if (!connected_.load() || !socket_) return -1;
  return socket_->Receive(buffer, kReceiveChunk);
}

void CLanHandler::Send(const char* text, size_t length) {
  if (!text || !connected_.load()) return;
  LogLanTraffic(false, text, length);
  std::lock_guard<std::mutex> lk(sendLock_);
  if (!socket_) return;
  // A stream socket may take part of a message at a time: the rest follows,
  // never the whole again.
  size_t sent = 0;
  while (sent < length) {
    const int n = socket_->Send(text + sent, length - sent);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
}

bool CLanHandler::AcceptHandlerStart() {
  if (!connected_.load()) return true;
  uint8_t clear = 0;
  return startFlag_.compare_exchange_strong(clear, 1);
}

void CLanHandler::AddSiteBits(uint16_t startedSlots) {
  bool stray = false;
  for (int s = 6; s < 12; ++s) stray = stray || udisk_IsDeviceOpen(s);
  if (stray) {
    siteBits_.store(0);
    return;
  }
  siteBits_.fetch_or(startedSlots);
}

std::string CLanHandler::SendTestDone(const DutRecord* records) {
  startFlag_.store(0);
  SiteResult slots[16];
  for (int s = 0; s < 16; ++s) {
    const uint8_t st = g_portState[s].load();
    slots[s].portState = st;
    slots[s].result = records ? records[s].result : 0;
    // The device-table slot the drive was bound from: its index in the port
    // state while the slot holds a found drive, the slot itself otherwise.
    const int device = st < PORT_RESULT_SHOWN ? st : (st & 0x80) ? s : (st & 0x3F);
    slots[s].deviceMatched = udisk_IsDeviceOpen(device) == 0 || udisk_IsDeviceMatched(device) != 0;
  }
  const std::string text = LanTestDoneReport(slots, g_siteMask.Text(), siteBits_.load());
  if (!connected_.load()) return {};
  Send(text);
  return text;
}

std::string CLanHandler::SendNoRunReport() {
  startFlag_.store(0);
  SiteResult slots[16];
  for (SiteResult& s : slots) s.result = RESULT_NOT_RECOGNIZED;
  // No site is confirmed: every loaded one below 6 reports 23.
  const std::string text = LanTestDoneReport(slots, g_siteMask.Text(), 0);
  if (!connected_.load()) return {};
  Send(text);
  return text;
}

void CLanHandler::SendOpenAp() {
  if (!connected_.load()) return;
  Send(std::string("@OPEN_AP VexalDT V") + kProgramVersion + "+");
}

void CLanHandler::Interpret(const LanMessage& m) {
  const std::string& t = m.text;
  enum { kLanTest, kCloseAp, kOpenApOk, kResetHub, kStartTest, kTimeOut };
  static const CommandWord kTable[] = {{"@LANTest"},
                                       {"@CLOSE_AP"},
                                       {"@OPEN_AP_OK"},
                                       {"@RESET_HUB", "_OK"},
                                       {"@START_TEST "},
                                       {"@TIME_OUT"}};
  size_t at = 0;
  switch (FindFirstCommand(t, kTable, std::size(kTable), &at)) {
    case kLanTest:
      Send("@LANTestOK+");
      break;
    case kCloseAp:
      g_abortFlag.store(1);
      g_stopRequest.store(1);
      PostMain(MainRequest::Cancel);
      break;
    case kOpenApOk:
      // The handler acknowledges the announcement.
      break;
    case kResetHub:
      PostMain(MainRequest::ResetHub);
      break;
    case kStartTest: {
      g_siteMask.Set(LanStartMask(std::string_view(t).substr(at)));
      const int expected = LanExpectedCount(g_siteMask.Text());
      expected_.store(expected);
      retry_.store(0);
      if (expected > 0) {
        PostMain(MainRequest::HandlerStart);
      } else {
        Send(LanNoSiteReply());
      }
      break;
    }
    case kTimeOut:
      PostMain(MainRequest::HandlerStop);
      break;
    default:
      Send(m.raw);
      Pause(500);
  }
}

void CLanHandler::ThreadProc() {
  ReceiveBuffer buffer;
  char chunk[kReceiveChunk];
  while (connected_.load()) {
    const int n = Receive(chunk);
    if (n <= 0) {
      // A closed or failed connection answers at once, again and again: a
      // short pause keeps the thread from taking a processor from the run.
      if (connected_.load()) Pause(kIdlePollMs);
      continue;
    }
    buffer.Append(chunk, static_cast<size_t>(std::min<int>(n, kReceiveChunk)));
    SetRxDisplay(buffer.DisplayText());
    while (buffer.HasMessage()) {
      const LanMessage m = MakeMessage(buffer.TakeMessage());
      LogLanTraffic(true, m.shown.data(), m.shown.size());
      Interpret(m);
    }
  }
}

}  // namespace qel::handler
