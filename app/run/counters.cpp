#include "app/run/counters.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "settings/byte_order.h"

namespace qel::run {

std::atomic<uint32_t> g_testCount{0};
std::atomic<uint32_t> g_passCount{0};
std::atomic<uint32_t> g_failCount{0};
std::atomic<uint32_t> g_runCount{0};
std::atomic<uint32_t> g_slotPassCount[DUT_SLOT_COUNT] = {};
std::atomic<uint32_t> g_resultCodeCount[256] = {};

namespace {

constexpr const char* kDays[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                     "July",    "August",   "September", "October", "November", "December"};
// A date text longer than this is no date this program wrote.
constexpr size_t kMaxDateText = 64;
constexpr size_t kMpLogTail = 4 + 4 + 4 * DUT_SLOT_COUNT;

int Wrap(int v, int n) { return ((v % n) + n) % n; }

std::string Printf(const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
std::string Printf(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return {};
  return std::string(buf, std::min<size_t>(size_t(n), sizeof buf - 1));
}

bool ReadWhole(const std::string& path, std::vector<uint8_t>* out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  out->clear();
  uint8_t buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    out->insert(out->end(), buf, buf + n);
    if (out->size() > 1 << 20) break;  // no counter file is this long
  }
  std::fclose(f);
  return true;
}

bool WriteWhole(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

std::string DateText(const std::tm& t) {
  return Printf("%s, %s %02d,%d", kDays[Wrap(t.tm_wday, 7)], kMonths[Wrap(t.tm_mon, 12)], t.tm_mday, t.tm_year + 1900);
}

std::string Timestamp(const std::tm& t) {
  return Printf("%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                t.tm_sec);
}

std::vector<uint8_t> BuildMpLog(const MpLogRecord& r) {
  const size_t n = std::min(r.date.size(), kMaxDateText);
  std::vector<uint8_t> out(1 + n + kMpLogTail);
  out[0] = uint8_t(n);
  std::memcpy(out.data() + 1, r.date.data(), n);
  uint8_t* p = out.data() + 1 + n;
  PutLE32(p, r.hour);
  PutLE32(p + 4, r.runCount);
  for (int i = 0; i < DUT_SLOT_COUNT; ++i) PutLE32(p + 8 + 4 * i, r.slotPass[i]);
  return out;
}

bool ParseMpLog(const std::vector<uint8_t>& b, MpLogRecord* out) {
  if (b.empty()) return false;
  const size_t n = b[0];
  if (n > kMaxDateText || b.size() < 1 + n + kMpLogTail) return false;
  for (size_t i = 0; i < n; ++i)
    if (b[1 + i] < 0x20 || b[1 + i] > 0x7E) return false;
  out->date.assign(reinterpret_cast<const char*>(b.data() + 1), n);
  const uint8_t* p = b.data() + 1 + n;
  out->hour = GetLE32(p);
  out->runCount = GetLE32(p + 4);
  for (int i = 0; i < DUT_SLOT_COUNT; ++i) out->slotPass[i] = GetLE32(p + 8 + 4 * i);
  return true;
}

bool IsNewProductionDay(int nowHour, const std::string& today, uint32_t storedHour, const std::string& storedDate) {
  return nowHour >= 8 && (storedHour < 8 || storedDate != today);
}

std::string VdtCounterText(const uint32_t (&counts)[DUT_SLOT_COUNT]) {
  std::string s;
  for (uint32_t c : counts) s += Printf("%-5d,", int(c));
  return s;
}

void ParseVdtCounterText(const std::string& text, uint32_t (&counts)[DUT_SLOT_COUNT]) {
  for (uint32_t& c : counts) c = 0;
  size_t at = 0;
  for (int i = 0; i < DUT_SLOT_COUNT && at < text.size(); ++i) {
    size_t comma = text.find(',', at);
    std::string field = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    counts[i] = uint32_t(std::strtoul(field.c_str(), nullptr, 10));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
}

std::string LogPath(const std::string& logDir, const char* name) {
  if (logDir.empty()) return name;
  const char last = logDir.back();
#if defined(_WIN32)
  constexpr const char* kSeparator = "\\";
#else
  constexpr const char* kSeparator = "/";
#endif
  return last == '\\' || last == '/' ? logDir + name : logDir + kSeparator + name;
}

bool AppendLog(const std::string& logDir, const char* name, const std::string& text) {
  // Text mode: the logs are read with Notepad on the floor.
  std::FILE* f = std::fopen(LogPath(logDir, name).c_str(), "a");
  if (!f) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

std::string CounterText(int settingMode) {
  const long t = long(g_testCount.load()), p = long(g_passCount.load()), f = long(g_failCount.load());
  if (settingMode < 5) return Printf("Test=%ld, Pass=%ld, Fail=%ld", t, p, f);
  return Printf("Test=%ld\nPass=%ld\nFail=%ld", t, p, f);
}

std::string Mode8CounterText() {
  return Printf("\tTest=%06ld\tPass=\t%ld\n\t\t\tFail=\t%ld", long(g_testCount.load()), long(g_passCount.load()),
                long(g_failCount.load()));
}

CounterTexts UpdateMpLog(bool load, const CounterEnv& env, const std::tm& now) {
  const std::string path = LogPath(env.logDir, "MP.log");
  const std::string today = DateText(now);
  MpLogRecord stored;
  std::vector<uint8_t> bytes;
  if (ReadWhole(path, &bytes) && ParseMpLog(bytes, &stored)) {
    if (load) {
      g_runCount = stored.runCount;
      for (int i = 0; i < DUT_SLOT_COUNT; ++i) g_slotPassCount[i] = stored.slotPass[i];
    }
  } else {
    stored = MpLogRecord{};
    stored.date = today;
    if (load) {
      g_runCount = 0;
      for (auto& c : g_slotPassCount) c = 0;
    }
  }
  if (load && env.settingMode == 5 && env.io && !env.vdtKey.empty()) {
    std::string text = env.io->ProfileString("VDT Database", env.vdtKey.c_str(), "", env.toolIni, 256);
    uint32_t counts[DUT_SLOT_COUNT];
    ParseVdtCounterText(text, counts);
    for (int i = 0; i < DUT_SLOT_COUNT; ++i) g_slotPassCount[i] = counts[i];
  }
  if (IsNewProductionDay(now.tm_hour, today, stored.hour, stored.date)) {
    std::string line = Printf("\n%s\n%6d:", Timestamp(now).c_str(), int(g_runCount.load()));
    for (int i = 0; i < env.dutCount && i < DUT_SLOT_COUNT; ++i) line += Printf("%4d,", int(g_slotPassCount[i].load()));
    line += "\n";
    AppendLog(env.logDir, "daily.log", line);
    for (auto& c : g_slotPassCount) c = 0;
  }
  CounterTexts texts;
  texts.testerNo = Printf("Tester No=%03X", unsigned(env.pcNumber & 0xFFF));
  if (!load) {
    MpLogRecord r;
    r.date = today;
    r.hour = uint32_t(now.tm_hour);
    r.runCount = g_runCount.load();
    for (int i = 0; i < DUT_SLOT_COUNT; ++i) r.slotPass[i] = g_slotPassCount[i].load();
    WriteWhole(path, BuildMpLog(r));
    if (env.settingMode == 5 && env.io && !env.vdtKey.empty()) {
      uint32_t counts[DUT_SLOT_COUNT];
      for (int i = 0; i < DUT_SLOT_COUNT; ++i) counts[i] = g_slotPassCount[i].load();
      env.io->WriteProfileValue("VDT Database", env.vdtKey.c_str(), VdtCounterText(counts).c_str(), env.toolIni);
    }
  }
  texts.counter = CounterText(env.settingMode);
  return texts;
}

CounterTexts ResetCounters(const CounterEnv& env, const std::tm& now) {
  AppendLog(env.logDir, "daily.log",
            Printf("%ld DUTs been tested, %ld Pass, %ld Faill\nCounter Reset\n", long(g_testCount.load()),
                   long(g_passCount.load()), long(g_failCount.load())));
  g_runCount = 0;
  g_testCount = 0;
  g_passCount = 0;
  g_failCount = 0;
  CounterTexts texts = UpdateMpLog(false, env, now);
  if (env.settingMode == 8) texts.counter = Mode8CounterText();
  return texts;
}

std::string DefectLogEntry(int logMode, const std::tm& now) {
  if (logMode == 0) return {};
  std::string s;
  if (logMode == 1) {
    s.append("\n").append(Timestamp(now)).append("\t");
    for (int i = 0; i < DUT_SLOT_COUNT; ++i) s += Printf("%4d ", int(g_dutRecords[i].badBlocks));
    return s;
  }
  for (int i = 0; i < DUT_SLOT_COUNT; ++i) {
    const DutText& line = g_dutRecords[i].summary;
    if (!line.empty()) s.append("\n").append(line.view());
  }
  return s;
}

std::string LoopTestLine(const std::tm& now, int32_t loopTest, int dutCount) {
  std::string s = Printf("\n%s\t%-6d\tCount:%-4d(P:%ld,F:%ld)\t", Timestamp(now).c_str(), int(loopTest),
                         int(g_testCount.load()), long(g_passCount.load()), long(g_failCount.load()));
  for (int i = 0; i < DUT_SLOT_COUNT; ++i) {
    const DutRecord& r = g_dutRecords[i];
    if (i >= dutCount) {
      s += "-- ";
    } else if (g_portState[i].load() == PORT_EXCLUDED && r.result == 0) {
      s += "XX ";
    } else {
      s += Printf("%02d ", int(r.result));
    }
  }
  s += "\t(";
  for (int i = 0; i < DUT_SLOT_COUNT; ++i) s += Printf("%02X-", unsigned(g_portState[i].load()));
  s += ")";
  return s;
}

std::string DeviceStatusLine() {
  std::string s = "\n\tDevice Status=";
  for (int i = 0; i < DUT_SLOT_COUNT; ++i)
    s += Printf("%02X(%08X) ", unsigned(g_portState[i].load()), unsigned(uint32_t(g_dutRecords[i].handle)));
  return s;
}

}  // namespace qel::run
