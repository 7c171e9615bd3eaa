/*
 * Builds the text of the SUMMARY report and writes it to a file named after the day and an index.
 * SetSessionContext stores what stays fixed for the session; WriteSummaryReport later copies that
 * context under g_contextLock, adds the current settings, lot texts, serial numbers and counters,
 * and passes it all as SummaryInputs to SummaryReportText. That function reads nothing but its
 * argument, so the same inputs give the same text. Until a context with enabled set has been
 * stored, WriteSummaryReport writes nothing.
 */
#include "app/summary_report.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "app/handler/rs232_handler.h"
#include "app/run/counters.h"
#include "settings/mp_settings.h"
#include "settings/result_codes.h"
#include "app/startup.h"
#include "drive/serial_number.h"

namespace qel::summary {
namespace {

constexpr const char* kToolVersion = "2.173";
constexpr int kRuleWidth = 86;

void Addf(std::string* out, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
// Formats twice: the first pass only measures, the second fills a buffer of exactly that size, so
// no line is cut. The first pass uses a copy because a va_list that vsnprintf has walked cannot be
// used again. An empty result or a format error adds nothing.
void Addf(std::string* out, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n > 0) {
    // The extra character is for the terminating zero vsnprintf writes; the resize below drops it
    // again.
    std::string buf(size_t(n) + 1, '\0');
    std::vsnprintf(buf.data(), buf.size(), format, ap);
    buf.resize(size_t(n));
    *out += buf;
  }
  va_end(ap);
}

std::string Rule(char c) { return std::string(kRuleWidth, c) + "\n"; }

std::string TimeText(const std::tm& t) {
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &t);
  return buf;
}

// Guards g_context, which SetSessionContext writes and WriteSummaryReport copies.
std::mutex g_contextLock;
SessionContext g_context;

}  // namespace

std::string SummaryReportText(const SummaryInputs& in) {
  std::string s = Rule('>');
  Addf(&s, "Program Name : %s\n", in.settingIniPath.c_str());
  Addf(&s, "Test AP Ver : %s Ver %s\n", in.commandLine.c_str(), kToolVersion);
  Addf(&s, "OP NUM : %s\n", in.lot[0].c_str());
  Addf(&s, "SUB_Lot : %s\n", in.lot[1].c_str());
  Addf(&s, "PC NUM : %s\n", in.lot[2].c_str());
  Addf(&s, "Handler NUM : %s\n", in.lot[3].c_str());
  Addf(&s, "MID/OID(VID/PID) : %04X/%04X\n", unsigned(in.vid), unsigned(in.pid));
  const unsigned c = in.fwVersion;
  const char* root = nullptr;
  if (c >= 0x80 && c <= 0x8F) root = "K420";
  else if (c >= 0x90 && c <= 0x9F) root = "K420T1/T2";
  else if (c >= 0xA0 && c <= 0xAF) root = "K440";
  // Code 0 keeps the four labels with nothing behind them. A code from 80 to AF gets its values,
  // and any other code, such as B3, writes none of these lines.
  if (c == 0) {
    s += "Root(H/W ver) : \nF/W : \nFlash Setting Database : \nISP1 : \n";
  } else if (root) {
    Addf(&s, "Root(H/W ver) : %s\n", root);
    Addf(&s, "F/W : %02X\n", c);
    s += "Flash Setting Database : \n";
    // Clears the lowest bit but never goes below A1: code A5 prints A4.00, while A0 and A1 both
    // print A1.00.
    if (c >= 0xA0) Addf(&s, "ISP1 : %02X.00\n", std::max(c & ~1u, 0xA1u));
    else s += "ISP1 : \n";
  }
  s += "ISP2 : \nISP3 : \nISP4 : \nCard ISP : \nController type : \n";
  Addf(&s, "Flash type : %s\n", in.flashText.substr(0, 200).c_str());
  if (in.flashSizeMb) Addf(&s, "Card Size : %d (MB)\n", int(in.flashSizeMb));
  else s += "Card Size : \n";
  Addf(&s, "Start Time : %s \n", TimeText(in.sessionStart).c_str());
  Addf(&s, "End Time   : %s \n", TimeText(in.now).c_str());
  Addf(&s, "Serial Number(Start) : %s\n", in.firstSerial.c_str());
  Addf(&s, "Serial Number(End)   : %s\n", in.lastSerial.c_str());
  s += Rule('=');
  Addf(&s, "Total : %d     Pass : %d     Fail : %d\n\n", int(in.tested), int(in.passed), int(in.failed));
  s += Rule('=');
  // Code 0 has no line, and codes that never occurred are left out.
  for (int code = 1; code <= 255; ++code) {
    const uint32_t n = in.codeCounts[code];
    if (!n) continue;
    char label[96];
    // A code up to 25 for which FormatSummaryLabel returns false falls through to the last branch
    // and is still counted there.
    if (code <= 25 && FormatSummaryLabel(uint8_t(code), label, sizeof label)) {
      Addf(&s, "%s  :  : Total = %d\n", label, int(n));
    } else if (code >= 26 && code <= 40) {
      Addf(&s, "%02d. DOS Format Error                             :  : Total = %d\n", code, int(n));
    } else if (code == 60 || code == 61) {
      Addf(&s, "%02d. ISP code install failed                      :  : Total = %d\n", code, int(n));
    } else if (code == 255) {
      // This is the one line that shows its code in hex; the other labels formatted here use
      // decimal.
      Addf(&s, "FF. Chip does not supported                      :  : Total = %d\n", int(n));
    } else {
      Addf(&s, "%02d. Unknow Error                                 :  : Total = %d\n", code, int(n));
    }
  }
  s += Rule('<');
  return s;
}

// For 5 March 2024 and index 7 the name is SUMMARY_20240305-007.log.
std::string SummaryReportPath(const std::string& logDir, const std::tm& day, int index) {
  char date[16];
  std::strftime(date, sizeof date, "%Y%m%d", &day);
  char name[64];
  std::snprintf(name, sizeof name, "SUMMARY_%s-%03d.log", date, index);
  return run::LogPath(logDir, name);
}

// Existence is tested by opening for reading, so a file that cannot be opened counts as free. With
// 000 to 999 all taken the result is 999, an index already in use.
int FirstFreeSummaryIndex(const std::string& logDir, const std::tm& day) {
  for (int n = 0; n < 1000; ++n) {
    std::FILE* f = std::fopen(SummaryReportPath(logDir, day, n).c_str(), "rb");
    if (!f) return n;
    std::fclose(f);
  }
  return 999;
}

void SetSessionContext(const SessionContext& context) {
  std::lock_guard<std::mutex> lk(g_contextLock);
  g_context = context;
}

bool WriteSummaryReport(const std::tm& now) {
  SessionContext ctx;
  {
    // The lock is held only for the copy, so the file work below never blocks SetSessionContext.
    std::lock_guard<std::mutex> lk(g_contextLock);
    ctx = g_context;
  }
  if (!ctx.enabled || !g_mpSettings.SummaryReport) return false;
  SummaryInputs in;
  in.settingIniPath = ctx.settingIniPath;
  in.commandLine = ctx.commandLine;
  // The RS232 link's thread may be writing them right now.
  const handler::LotTexts lot = handler::LotSnapshot();
  in.lot[0] = lot.opNum;
  in.lot[1] = lot.subLot;
  in.lot[2] = lot.pcNum;
  in.lot[3] = lot.handlerNum;
  in.vid = g_mpSettings.VID;
  in.pid = g_mpSettings.PID;
  in.fwVersion = g_mpSettings.FW_VERSION;
  in.flashText = ctx.flashText;
  in.flashSizeMb = g_settingFlashSize;
  in.sessionStart = ctx.sessionStart;
  // The same time dates the file name below, so a session that runs past midnight goes on in a new
  // file with the same index.
  in.now = now;
  in.firstSerial = FirstSerial();
  in.lastSerial = LastSerial();
  in.tested = run::g_testCount.load();
  in.passed = run::g_passCount.load();
  in.failed = run::g_failCount.load();
  // Each counter is loaded on its own, so the totals and the code counts are not one common
  // snapshot if a run is counted meanwhile.
  for (int i = 0; i < 256; ++i) in.codeCounts[i] = run::g_resultCodeCount[i].load();
  // The report of the day and start, created anew with the current totals.
  std::FILE* f = std::fopen(SummaryReportPath(ctx.logDir, now, ctx.index).c_str(), "w");
  if (!f) return false;
  const std::string text = SummaryReportText(in);
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose stands first so that the file is closed even after a short write. Its result counts as
  // well, because buffered text may reach the disk only then.
  return std::fclose(f) == 0 && ok;
}

}  // namespace qel::summary
