// libFuzzer target: arbitrary bytes from a handler machine, in pieces as the
// line delivers them, through the RS232 link's interpretation (framing, bare
// commands, "@LOT" fields, DOWNLOADINI names, start masks) and the TCP
// link's (framing, its message table, start masks), then the end-of-run
// reports over the site mask the bytes left behind. In memory: the links
// have no port or socket, their pauses take no time.
// The links hold at most 500 characters (kReceiveLimit) and a read brings at
// most 100: 4096 bytes are eight full buffers in a row, and a longer stream
// only passes through the same states again, at a cost per input that grows
// with its length.
// options: -max_len=4096
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/handler/handler_text.h"
#include "app/handler/handler_windows.h"
#include "app/handler/lan_handler.h"
#include "app/handler/rs232_handler.h"
#include "app/run_state.h"
#include "app/startup.h"

using namespace qel::handler;

// ASan fills every new block with a pattern by default; the links copy their
// 500-character buffer on every read, and the filling took a third of the
// time.
extern "C" const char* __asan_default_options() { return "max_malloc_fill_size=0"; }

namespace {

class QuietWindows : public IHandlerWindows {
 public:
  bool ManagerOpen() override { return managerOpen; }
  bool PostManager(ManagerNote) override { return managerOpen; }
  bool PostMain(MainRequest) override { return true; }
  void Message(const std::string&) override {}
  std::string SettingFolder() override { return "D:\\INI\\"; }
  void Sleep(unsigned) override {}
  bool managerOpen = true;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

void PureParsers(std::string_view s) {
  const BareCommandFound c = FindBareCommand(s);
  if (c.kind == BareCommand::DownloadIni) Check(c.iniName.size() >= 4 && c.iniName.substr(c.iniName.size() - 4) == ".INI");
  else Check(c.iniName.empty());
  bool refused = false;
  const std::string name = DownloadIniName(s, &refused);
  if (!name.empty()) Check(SettingPathInFolder("D:\\INI", name).size() <= kSettingPathLimit);
  const LotFields lot = ParseLot(s);
  for (const std::string* f : {&lot.opNum, &lot.subLot, &lot.pcNum, &lot.handlerNum}) Check(f->size() <= kLotFieldLimit);
  const LanMessage m = MakeMessage(s);
  Check(m.raw.size() == s.size() && m.shown.size() == s.size() && m.text.size() <= s.size());
  Check(Rs232StartReply(Rs232StartMask(s)).size() == 33);
  Check(Rs232StartMask(s).size() <= 14 && LanStartMask(s).size() <= 16);
  const int expected = LanExpectedCount(LanStartMask(s));
  Check(expected >= 0 && expected <= 12);
  const size_t at = FindCommandWord(s, {"@START_TEST "});
  if (at != std::string_view::npos) Check(s.substr(at, 12) == "@START_TEST ");
}

void Reports(const uint8_t* data, size_t size) {
  SiteResult slots[16];
  for (int i = 0; i < 16; ++i) {
    slots[i].portState = size > size_t(2 * i) ? data[2 * i] : 0xFF;
    slots[i].result = size > size_t(2 * i + 1) ? data[2 * i + 1] : 0;
    slots[i].deviceMatched = (i & 1) != 0;
  }
  const std::string mask = g_siteMask.Text();
  Check(mask.size() <= 16);
  const std::string lan = LanTestDoneReport(slots, mask, uint16_t(size * 2654435761u));
  Check(lan.size() == 10 + 12 * 5 + 1 && lan.back() == '+');
  const std::string rs = Rs232TestDoneReport(slots, mask, int(size % 20));
  Check(rs.size() >= 13 + 16 * 3 + 1 && rs.size() <= 13 + 16 * 4 + 1 && rs.back() == '+');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QuietWindows windows;
  SetHandlerWindows(&windows);
  std::string_view all(reinterpret_cast<const char*>(data), size);
  PureParsers(all);

  // The first byte: how the line cuts the bytes and whether the manager
  // dialog is open. Mostly reads of 8 to 100 bytes; one input in eight goes
  // a byte or a few at a time (each read rescans the whole buffer, so these
  // cost the most).
  const size_t chunk = !size ? 1 : (data[0] & 0x70) == 0 ? size_t(data[0] % 8) + 1 : size_t(data[0] % 93) + 8;
  windows.managerOpen = size && (data[0] & 0x80);
  g_siteMask.Clear();
  g_settingIniPath.clear();

  CRs232Handler rs232;
  for (size_t at = 0; at < size; at += chunk) {
    const size_t n = size - at < chunk ? size - at : chunk;
    rs232.Received(all.data() + at, n);
    Check(rs232.Buffer().Text().size() <= kReceiveLimit);
  }
  // Every read sets the display: the last one is what it shows.
  Check(RxDisplay().size() <= kDisplayLimit);
  Check(SettingIniPathSnapshot().size() <= kSettingPathLimit);
  const LotTexts lot = LotSnapshot();
  for (const std::string* f : {&lot.opNum, &lot.subLot, &lot.pcNum, &lot.handlerNum}) Check(f->size() <= kLotFieldLimit);

  // The TCP link's receiving loop over the same bytes.
  CLanHandler lan;
  ReceiveBuffer buffer;
  for (size_t at = 0; at < size; at += chunk) {
    const size_t n = size - at < chunk ? size - at : chunk;
    buffer.Append(all.data() + at, n);
    Check(buffer.Text().size() <= kReceiveLimit);
    while (buffer.HasMessage()) lan.Interpret(MakeMessage(buffer.TakeMessage()));
  }
  Check(lan.ExpectedDuts() >= 0 && lan.ExpectedDuts() <= 12);
  Reports(data, size);
  SetHandlerWindows(nullptr);
  return 0;
}
