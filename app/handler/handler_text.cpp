#include "app/handler/handler_text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace qel::handler {

namespace {

char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

std::string UpperText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Upper(c);
  return out;
}

std::string PadMask(std::string_view mask) {
  std::string m(mask.substr(0, 16));
  m.resize(16, '0');
  return m;
}

// Text from `offset` characters after the first '@', at most `count`.
std::string AfterAt(std::string_view message, size_t offset, size_t count) {
  const size_t at = message.find('@');
  if (at == std::string_view::npos || at + offset >= message.size()) return {};
  return std::string(message.substr(at + offset, count));
}

}  // namespace

void ReceiveBuffer::Append(const char* data, size_t n) {
  if (!data) return;
  const size_t room = kReceiveLimit - std::min(kReceiveLimit, text_.size());
  text_.append(data, std::min(n, room));
}

std::string ReceiveBuffer::TakeMessage() {
  const size_t plus = text_.find('+');
  std::string m;
  if (plus == std::string::npos) {
    m.swap(text_);
    return m;
  }
  const size_t next = text_.find('@', plus + 1);
  const size_t end = next == std::string::npos ? text_.size() : next;
  m = text_.substr(0, end);
  text_.erase(0, end);
  return m;
}

bool ReceiveBuffer::HasMessage() const {
  return Full() || (text_.find('@') != std::string::npos && text_.find('+') != std::string::npos);
}

std::string Sanitize(std::string_view raw) {
  std::string out(raw);
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 'z') c = '.';
  }
  return out;
}

LanMessage MakeMessage(std::string_view raw) {
  LanMessage m;
  m.raw = std::string(raw);
  m.shown = Sanitize(raw);
  m.text = m.shown;
  const size_t plus = m.text.find('+');
  if (plus != std::string::npos) m.text.resize(plus);
  m.rawText = m.raw.substr(0, plus);
  return m;
}

std::string Rs232StartMask(std::string_view message) { return AfterAt(message, 14, 14); }

std::string Rs232StartReply(std::string_view siteMask16) {
  const std::string m = PadMask(siteMask16);
  std::string r = "@START_TEST RES ";
  for (char c : m) r += c == '0' ? '2' : '0';
  r += '+';
  return r;
}

std::string LanStartMask(std::string_view message) { return AfterAt(message, 12, 16); }

int LanExpectedCount(std::string_view siteMask16) {
  const std::string m = PadMask(siteMask16);
  return static_cast<int>(std::count(m.begin(), m.begin() + 12, '1'));
}

std::string LanNoSiteReply() {
  std::string r = "@TEST_DONE";
  for (int i = 0; i < 12; ++i) r += " FFFF";
  return r;
}

LotFields ParseLot(std::string_view message) {
  LotFields f;
  const size_t lot = message.find("@LOT ");
  if (lot == std::string_view::npos) return f;
  std::string_view rest = message.substr(lot + 5);
  const size_t bar1 = rest.find('|');
  if (bar1 == std::string_view::npos) return f;
  f.any = true;
  auto cut = [](std::string_view s) { return Sanitize(s.substr(0, kLotFieldLimit)); };
  f.opNum = cut(rest.substr(0, bar1));
  rest = rest.substr(bar1 + 1);
  const size_t bar2 = rest.find('|');
  if (bar2 == std::string_view::npos) return f;
  f.hasSubLot = true;
  f.subLot = cut(rest.substr(0, bar2));
  rest = rest.substr(bar2 + 1);
  const size_t bar3 = rest.find('|');
  if (bar3 == std::string_view::npos) return f;
  f.hasPcNum = true;
  f.pcNum = cut(rest.substr(0, bar3));
  f.handlerNum = cut(rest.substr(bar3 + 1));
  return f;
}

std::string DownloadIniName(std::string_view buffer, bool* refused) {
  if (refused) *refused = false;
  constexpr std::string_view kCommand = "DOWNLOADINI ";
  const size_t cmd = buffer.find(kCommand);
  if (cmd == std::string_view::npos) return {};
  const std::string rest = UpperText(buffer.substr(cmd + kCommand.size()));
  const size_t ini = rest.find(".INI");
  if (ini == std::string::npos) return {};
  std::string name = rest.substr(0, ini + 4);
  // A sub-folder of the INI folder is fine; ".." or a drive would open a
  // file anywhere on the PC.
  if (name.find(':') != std::string::npos || name.find("..") != std::string::npos) {
    if (refused) *refused = true;
  }
  return name;
}

std::string SettingPathInFolder(std::string folder, std::string_view name) {
  if (folder.size() > 1 && folder.back() == '\\' && folder[folder.size() - 2] != ':') folder.pop_back();
  std::string path = folder + "\\" + std::string(name);
  if (path.size() > kSettingPathLimit) return {};
  return path;
}

size_t FindCommandWord(std::string_view text, const CommandWord& w) {
  constexpr std::string_view kLot = "@LOT ";
  if (w.word.empty()) return std::string_view::npos;
  for (size_t p = text.find(w.word); p != std::string_view::npos; p = text.find(w.word, p + 1)) {
    if (!w.notFollowedBy.empty() && text.substr(p + w.word.size(), w.notFollowedBy.size()) == w.notFollowedBy)
      continue;
    // Inside the last "@LOT " before it, unless that message's '+' came
    // between them. An earlier lot message ends before a later one starts.
    const size_t lot = p == 0 ? std::string_view::npos : text.rfind(kLot, p - 1);
    if (lot != std::string_view::npos && lot + kLot.size() <= p &&
        text.substr(lot + kLot.size(), p - lot - kLot.size()).find('+') == std::string_view::npos)
      continue;
    return p;
  }
  return std::string_view::npos;
}

size_t FindFirstCommand(std::string_view text, const CommandWord* table, size_t count, size_t* at) {
  for (size_t i = 0; i < count; ++i) {
    const size_t p = FindCommandWord(text, table[i]);
    if (p != std::string_view::npos) {
      if (at) *at = p;
      return i;
    }
  }
  if (at) *at = std::string_view::npos;
  return count;
}

BareCommandFound FindBareCommand(std::string_view b) {
  BareCommandFound f;
  // DOWNLOADINI counts once ".INI" has followed it, in any case.
  const size_t d = FindCommandWord(b, {"DOWNLOADINI "});
  if (d != std::string_view::npos) {
    f.iniName = DownloadIniName(b.substr(d), &f.refused);
    if (!f.iniName.empty()) {
      f.kind = BareCommand::DownloadIni;
      return f;
    }
    f.refused = false;
  }
  if (FindCommandWord(b, {"FINISH"}) != std::string_view::npos)
    f.kind = BareCommand::Finish;
  else if (FindCommandWord(b, {"CLOSE_AP"}) != std::string_view::npos)
    f.kind = BareCommand::CloseAp;
  return f;
}

namespace {
bool SiteTested(std::string_view mask, int slot) {
  if (mask.empty() || mask[0] == '\0') return true;
  return slot < static_cast<int>(mask.size()) && mask[slot] != '0';
}
constexpr uint8_t kPortExcluded = 0xFE;
}  // namespace

std::string Rs232TestDoneReport(const SiteResult (&slots)[16], std::string_view siteMask, int dutCount) {
  std::string r = "@TEST_DONE 1 ";
  char field[8];
  for (int s = 0; s < 16; ++s) {
    const SiteResult& x = slots[s];
    if (s >= dutCount || !SiteTested(siteMask, s) || (x.portState == kPortExcluded && x.result == 0)) {
      r += "FF ";
      continue;
    }
    // Codes above 100 go in hex, which keeps them at two digits up to 0xFF;
    // 100 itself is decimal and takes three.
    std::snprintf(field, sizeof field, x.result > 100 ? "%02X " : "%02d ", x.result);
    r += field;
  }
  r += '+';
  return r;
}

std::string LanTestDoneReport(const SiteResult (&slots)[16], std::string_view siteMask, uint16_t siteBits) {
  std::string r = "@TEST_DONE";
  char field[8];
  for (int s = 0; s < 12; ++s) {
    const SiteResult& x = slots[s];
    const bool selected = s < static_cast<int>(siteMask.size()) && siteMask[s] == '1';
    if (s >= 6 || !selected) {
      r += " FFFF";
      continue;
    }
    if (x.portState == kPortExcluded && x.result == 0) {
      r += " 00FF";
      continue;
    }
    int code = x.result;
    if (!(siteBits & (1u << s)) || !x.deviceMatched) code = 23;
    std::snprintf(field, sizeof field, " %04d", code);
    r += field;
  }
  r += '+';
  return r;
}

std::string TrafficLogEntry(bool receive, const std::string& timeText, std::string_view bytes) {
  std::string e = "\n" + timeText + (receive ? " Rx: " : " Tx: ");
  e.append(bytes.data(), bytes.size());
  return e;
}

std::string FormatLocalTime(const char* format, const std::tm& t) {
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, format, &t);
  return std::string(buf, n);
}

int SerialPortNumber(int portIndex) {
  const int n = portIndex + 1;
  return n >= 1 && n <= 10 ? n : 1;
}

int SerialBaudRate(int baudIndex) {
  static const int kRates[] = {4800, 9600, 19200, 38400, 115200};
  return baudIndex >= 0 && baudIndex < 5 ? kRates[baudIndex] : 9600;
}

std::string SerialOpenLogText(const SerialSettings& s) {
  static const char* const kParity[] = {"None", "Odd", "Even"};
  static const char* const kStop[] = {"1", "1.5", "2"};
  char buf[80];
  std::snprintf(buf, sizeof buf, "RS232 open: COM%d,%d00,%d,%s,%s", SerialPortNumber(s.portIndex),
                SerialBaudRate(s.baudIndex) / 100, s.dataBitsIndex == 0 ? 7 : 8,
                kParity[std::clamp(s.parityIndex, 0, 2)], kStop[std::clamp(s.stopIndex, 0, 2)]);
  return buf;
}

}  // namespace qel::handler
