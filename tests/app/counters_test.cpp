#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/run/counters.h"
#include "app/run/run_host.h"
#include "settings/ini_file_io.h"
#include "settings/mp_settings.h"
#include "app/startup.h"

namespace {

namespace fs = std::filesystem;
using namespace qel::run;

std::tm At(int y, int mo, int d, int h, int mi = 0, int wday = 0) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_wday = wday;
  return t;
}

// The logs are text files: on Windows their lines end in CR LF.
std::string Read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  std::erase(s, '\r');
  return s;
}

class Counters : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qel_counters_" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    env_.logDir = dir_.string();
    env_.dutCount = 4;
    env_.pcNumber = 0x12;
    g_testCount = g_passCount = g_failCount = g_runCount = 0;
    for (auto& c : g_slotPassCount) c = 0;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  CounterEnv env_;
};

TEST(CounterFiles, DatesAreInTheCLocaleWhateverTheProgramsLocale) {
  const char* before = std::setlocale(LC_ALL, nullptr);
  std::string saved = before ? before : "C";
  std::setlocale(LC_ALL, "de_DE.UTF-8");  // may not exist; the text must not depend on it anyway
  EXPECT_EQ(DateText(At(2024, 10, 3, 9, 0, 4)), "Thursday, October 03,2024");
  EXPECT_EQ(Timestamp(At(2024, 10, 3, 9, 5)), "2024-10-03 09:05:00");
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(CounterFiles, MpLogRoundTripsAndRefusesBadLengths) {
  MpLogRecord r;
  r.date = "Monday, January 01,2024";
  r.hour = 9;
  r.runCount = 77;
  for (int i = 0; i < 16; ++i) r.slotPass[i] = uint32_t(i * 1000);
  std::vector<uint8_t> bytes = BuildMpLog(r);
  MpLogRecord back;
  ASSERT_TRUE(ParseMpLog(bytes, &back));
  EXPECT_EQ(back.date, r.date);
  EXPECT_EQ(back.runCount, 77u);
  EXPECT_EQ(back.slotPass[15], 15000u);

  std::vector<uint8_t> shortFile = bytes;
  shortFile.resize(bytes.size() - 1);
  EXPECT_FALSE(ParseMpLog(shortFile, &back));
  std::vector<uint8_t> lying = bytes;
  lying[0] = 0xFF;  // claims a date longer than the file
  EXPECT_FALSE(ParseMpLog(lying, &back));
  EXPECT_FALSE(ParseMpLog({}, &back));
}

TEST(CounterFiles, VdtCountersOfSixDigitsKeepTheirPlaces) {
  uint32_t counts[16] = {};
  counts[0] = 123456;
  counts[1] = 7;
  counts[15] = 99;
  const std::string text = VdtCounterText(counts);
  EXPECT_EQ(text.substr(0, 15), "123456,7    ,0 ");
  uint32_t back[16];
  ParseVdtCounterText(text, back);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(back[i], counts[i]) << i;
  ParseVdtCounterText("", back);
  EXPECT_EQ(back[0], 0u);
}

TEST(CounterFiles, ProductionDayStartsAtEight) {
  struct Case {
    int nowHour;
    const char* today;
    uint32_t storedHour;
    const char* stored;
    bool want;
  };
  const Case cases[] = {
      {8, "B", 7, "B", true},    // started 07:30 after a day of work, saved 08:05
      {9, "B", 8, "B", false},   // later that day
      {7, "B", 20, "A", false},  // before eight: still yesterday's production day
      {8, "B", 20, "A", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsNewProductionDay(c.nowHour, c.today, c.storedHour, c.stored), c.want);
}

TEST_F(Counters, FirstSaveOfADayWritesOneDailyLineAndClearsSlotCounts) {
  g_runCount = 5;
  g_slotPassCount[0] = 3;
  g_slotPassCount[3] = 4;
  CounterTexts t = UpdateMpLog(false, env_, At(2024, 5, 6, 8, 5, 1));
  EXPECT_EQ(t.testerNo, "Tester No=012");
  EXPECT_EQ(Read(dir_ / "daily.log"), "\n2024-05-06 08:05:00\n     5:   3,   0,   0,   4,\n");
  EXPECT_EQ(g_slotPassCount[0].load(), 0u);
  g_slotPassCount[1] = 2;
  UpdateMpLog(false, env_, At(2024, 5, 6, 10, 0, 1));
  EXPECT_EQ(Read(dir_ / "daily.log"), "\n2024-05-06 08:05:00\n     5:   3,   0,   0,   4,\n");  // no second line

  // A restart takes the run and slot counts back from MP.log.
  g_runCount = 0;
  g_slotPassCount[1] = 0;
  UpdateMpLog(true, env_, At(2024, 5, 6, 11, 0, 1));
  EXPECT_EQ(g_runCount.load(), 5u);
  EXPECT_EQ(g_slotPassCount[1].load(), 2u);
}

TEST_F(Counters, ResetWritesItsLineAndZeroesTheCounters) {
  g_testCount = 10;
  g_passCount = 8;
  g_failCount = 2;
  g_runCount = 4;
  CounterTexts t = ResetCounters(env_, At(2024, 5, 6, 7, 0, 1));
  EXPECT_EQ(Read(dir_ / "daily.log"), "10 DUTs been tested, 8 Pass, 2 Faill\nCounter Reset\n");
  EXPECT_EQ(t.counter, "Test=0, Pass=0, Fail=0");
  EXPECT_EQ(g_runCount.load(), 0u);
  env_.settingMode = 8;
  EXPECT_EQ(ResetCounters(env_, At(2024, 5, 6, 7, 0, 1)).counter, "\tTest=000000\tPass=\t0\n\t\t\tFail=\t0");
}

// DEFECT.log in LogMode 1: the time, a tab, then every slot's bad-block
// count in four columns and a blank, all sixteen.
TEST_F(Counters, DefectLogModeOneListsEveryBadBlockCount) {
  for (int i = 0; i < DUT_SLOT_COUNT; ++i) g_dutRecords[i].badBlocks = 0;
  g_dutRecords[0].badBlocks = 3;
  g_dutRecords[5].badBlocks = 12345;
  g_dutRecords[15].badBlocks = 42;
  const std::string line = DefectLogEntry(1, At(2024, 5, 6, 7, 8, 9));
  EXPECT_EQ(line,
            "\n2024-05-06 07:08:00\t   3    0    0    0    0 12345    0    0    0    0    0    0    0    0    0   42 ");
  EXPECT_EQ(DefectLogEntry(0, At(2024, 5, 6, 7, 8, 9)), "");
  for (int i = 0; i < DUT_SLOT_COUNT; ++i) g_dutRecords[i].badBlocks = 0;
}

// SAVELOG.log line of the duplicate-drive check: every slot's port state
// and record handle, sixteen times.
TEST_F(Counters, DeviceStatusLineShowsEverySlotsStateAndHandle) {
  for (int i = 0; i < DUT_SLOT_COUNT; ++i) {
    g_portState[i] = PORT_NONE;
    g_dutRecords[i].handle = UDISK_NO_HANDLE;
  }
  g_portState[0] = 0x03;
  g_dutRecords[0].handle = UdiskHandle(0x1A4);
  g_portState[1] = 0x03;
  g_dutRecords[1].handle = UdiskHandle(0x1A4);
  g_portState[2] = PORT_EXCLUDED;
  std::string want = "\n\tDevice Status=03(000001A4) 03(000001A4) ";
  want += "FE(FFFFFFFF) ";  // excluded, no handle
  for (int i = 3; i < DUT_SLOT_COUNT; ++i) want += "FF(FFFFFFFF) ";
  EXPECT_EQ(DeviceStatusLine(), want);
  for (int i = 0; i < DUT_SLOT_COUNT; ++i) {
    g_portState[i] = PORT_NONE;
    g_dutRecords[i].handle = UDISK_NO_HANDLE;
  }
}

// Setting_Mode 5 keeps the slot pass counts under the chosen database
// setting's key: the run's own counter environment reads them at start-up
// and writes them at every save; other modes leave the key alone.
TEST_F(Counters, SettingMode5SlotCountsLiveUnderTheDatabaseKey) {
  const fs::path ini = dir_ / "KLN2.INI";
  for (int mode : {5, 0}) {
    SCOPED_TRACE(mode);
    std::ofstream(ini, std::ios::binary | std::ios::trunc) << "[VDT Database]\r\nVDT0000ABCD=7    ,3    ,\r\n";
    fs::remove(dir_ / "MP.log");
    qel::settings::IniFileSettingIo io;
    RunEnv env;
    env.logDir = dir_.string();
    env.toolIni = ini.string();
    env.settingMode = mode;
    env.io = &io;
    SetRunEnv(env);
    g_vdtCounterKey = "VDT0000ABCD";
    g_mpSettings.DutCount = 4;
    for (auto& c : g_slotPassCount) c = 5;
    UpdateMpLog(true, CurrentCounterEnv(), At(2024, 5, 6, 7, 0));
    EXPECT_EQ(g_slotPassCount[0].load(), mode == 5 ? 7u : 0u);
    EXPECT_EQ(g_slotPassCount[1].load(), mode == 5 ? 3u : 0u);
    EXPECT_EQ(g_slotPassCount[2].load(), 0u);
    ++g_slotPassCount[0];
    UpdateMpLog(false, CurrentCounterEnv(), At(2024, 5, 6, 7, 30));
    const std::string text = Read(ini);
    if (mode == 5) {
      std::string fields = "8    ,3    ,";
      for (int i = 2; i < 16; ++i) fields += "0    ,";
      EXPECT_NE(text.find("VDT0000ABCD=" + fields + "\n"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("VDT0000ABCD=7    ,3    ,\n"), std::string::npos) << text;
    }
  }
  SetRunEnv({});
  g_vdtCounterKey.clear();
}

}  // namespace
