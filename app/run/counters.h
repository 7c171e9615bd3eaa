#pragma once
// Production counters kept across program starts and the plain run logs in
// the log folder: MP.log (the counter file), daily.log (one line per
// production day and per counter reset), DEFECT.log and SAVELOG.log.
//
// The counters are written by the UI thread only (start, end of a run,
// counter reset, program end); workers read a slot's pass count for the CIS
// rewrite, hence the atomics.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "app/run_state.h"
#include "settings/setting_io.h"

namespace qel::run {

extern std::atomic<uint32_t> g_testCount;
extern std::atomic<uint32_t> g_passCount;
extern std::atomic<uint32_t> g_failCount;
extern std::atomic<uint32_t> g_runCount;
extern std::atomic<uint32_t> g_slotPassCount[DUT_SLOT_COUNT];
extern std::atomic<uint32_t> g_resultCodeCount[256];

// Dates as the files hold them, always in the C locale whatever the
// program's locale is: "%A, %B %d,%Y" and "%Y-%m-%d %H:%M:%S".
std::string DateText(const std::tm& t);
std::string Timestamp(const std::tm& t);

// MP.log: length byte, date text, hour, run count, 16 slot pass counts
// (little-endian 32-bit).
struct MpLogRecord {
  std::string date;
  uint32_t hour = 0;
  uint32_t runCount = 0;
  uint32_t slotPass[DUT_SLOT_COUNT] = {};
};
std::vector<uint8_t> BuildMpLog(const MpLogRecord& r);
// False for a file too short for the length its first byte gives, or one
// whose date is not text.
bool ParseMpLog(const std::vector<uint8_t>& bytes, MpLogRecord* out);

// A production day starts at 08:00.
bool IsNewProductionDay(int nowHour, const std::string& today, uint32_t storedHour, const std::string& storedDate);

// The [VDT Database] counter value: 16 fields "%-5d," and its reader,
// which splits at the commas so that a count of 100,000 or more does not
// move the fields after it.
std::string VdtCounterText(const uint32_t (&counts)[DUT_SLOT_COUNT]);
void ParseVdtCounterText(const std::string& text, uint32_t (&counts)[DUT_SLOT_COUNT]);

// Where the counter files are and what the texts depend on.
struct CounterEnv {
  std::string logDir;
  std::string toolIni;
  int dutCount = 16;
  int settingMode = 0;
  uint16_t pcNumber = 0;
  std::string vdtKey;  // Setting_Mode 5: the chosen database setting's name
  settings::ISettingIo* io = nullptr;  // for the [VDT Database] key
};

// Texts of controls 1128 and 1129.
struct CounterTexts {
  std::string testerNo;  // control 1128; empty: left as it is
  std::string counter;   // control 1129
};

// load: true at start-up (takes the stored run and slot counts), false at
// every save (writes MP.log). Rolls the production day over.
CounterTexts UpdateMpLog(bool load, const CounterEnv& env, const std::tm& now);
// Button "Reset Tester Counter".
CounterTexts ResetCounters(const CounterEnv& env, const std::tm& now);
// Control 1129's text for a mode.
std::string CounterText(int settingMode);
// The Setting_Mode 8 form of the counters ("\tTest=%06ld\tPass=...").
std::string Mode8CounterText();

// Appends text to <log folder>\<name>; false when the file does not open.
bool AppendLog(const std::string& logDir, const char* name, const std::string& text);
std::string LogPath(const std::string& logDir, const char* name);

// DEFECT.log entry of a run ("" when LogMode is 0).
std::string DefectLogEntry(int logMode, const std::tm& now);
// SAVELOG.log loop-test line.
std::string LoopTestLine(const std::tm& now, int32_t loopTest, int dutCount);
// SAVELOG.log line of the power-on thread's duplicate-drive check.
std::string DeviceStatusLine();

}  // namespace qel::run
