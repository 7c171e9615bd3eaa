#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/run/counters.h"
#include "drive/wall_clock.h"
#include "settings/result_codes.h"
#include "support/run_rig.h"

namespace {

using qeltest::ByteBusDrive;
using qeltest::RigText;
using qeltest::RunRig;

std::vector<std::string> Drives(int n, uint8_t chip = 0x81, const std::string& extra = "") {
  return std::vector<std::string>(size_t(n), ByteBusDrive(chip, extra));
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(RunScenarios, StopDuringPowerOnChangesNoCounter) {
  RunRig r(RigText(Drives(4)), "[OPERATOR]\nDUTs=4\n");
  // The operator presses Stop while the power-on thread checks the ports.
  r.host.onStatus = [](const std::string& s) {
    if (s.find("Power ON DUTs && Check") != std::string::npos) {
      g_stopRequest = 1;
      g_abortFlag = 1;
    }
  };
  ASSERT_EQ(r.RunToIdle(), 1);
  EXPECT_EQ(r.host.CounterText(), "Test=0, Pass=0, Fail=0");
  EXPECT_EQ(qel::run::g_runCount.load(), 0u);
  for (int s = 0; s < 4; ++s) {
    EXPECT_EQ(r.host.Caption(DUT_LABEL_ID_BASE + s), " STOP ");
    EXPECT_EQ(g_dutRecords[s].result, RESULT_TERMINATED);
  }
  EXPECT_EQ(r.host.statusPicture.load(), 1007u);
  // The run was not idle before OnRunDone: a tester button could not start
  // another run inside the end of this one.
  ASSERT_EQ(r.host.RunStateAtRunDone().size(), 1u);
  EXPECT_NE(r.host.RunStateAtRunDone()[0], uint32_t(RUN_IDLE));
  EXPECT_EQ(g_runState.load(), uint32_t(RUN_IDLE));
  EXPECT_NE(r.Log("KLN2.INI").find("CurrentSN=100"), std::string::npos);
}

// Stop pressed once every port has its drive: the power-on thread has no
// wait left that ends the pass, so the workers start and stop at once, and
// the last one ends the pass. Nothing is counted.
TEST(RunScenarios, AStopAfterTheLastPortEndsThroughTheWorkers) {
  RunRig r(RigText(Drives(2)), "[OPERATOR]\nDUTs=2\n");
  r.host.onCaption = [](uint32_t label, const std::string& text) {
    if (label == DUT_LABEL_ID_BASE + 1 && text.rfind("Driver-", 0) == 0) {
      g_stopRequest = 1;
      g_abortFlag = 1;
    }
  };
  ASSERT_EQ(r.RunToIdle(), 1);
  r.host.onCaption = nullptr;
  EXPECT_EQ(r.host.endOfPassCalls.load(), 1);
  EXPECT_EQ(r.host.CounterText(), "Test=0, Pass=0, Fail=0");
  for (int s = 0; s < 2; ++s) {
    EXPECT_EQ(r.host.Caption(DUT_LABEL_ID_BASE + s), " STOP ");
    const std::string started = "Device " + std::to_string(s + 1) + ":0x81\r\n";
    EXPECT_NE(g_runReport[s].view().find(started), std::string::npos) << g_runReport[s].view();
    EXPECT_EQ(g_runReport[s].view().find("Total Capacity"), std::string::npos) << g_runReport[s].view();
  }
  EXPECT_EQ(r.host.statusPicture.load(), 1007u);
}

// "sn.log" that cannot be written at the end of a run: the next start would
// take an older number from it and print this run's numbers again. The
// operator is told which file once the drives show their results, the
// run's log says so, and the drives keep their passes.
TEST(RunScenarios, ASerialNumberThatIsNotSavedIsToldAndLogged) {
  RunRig r(RigText(Drives(2)), "[OPERATOR]\nDUTs=2\n");
  std::filesystem::create_directories(r.Folder() / "sn.log");  // no file can be written there
  ASSERT_EQ(r.RunToIdle(), 1);
  const std::string snLog = (r.Folder() / "sn.log").string();
  ASSERT_EQ(r.host.Messages().size(), 1u);
  const std::string shown = r.host.Messages()[0];
  EXPECT_NE(shown.find("CurrentSN=102 could not be written to [" + snLog + "]"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("KLN2.INI"), std::string::npos) << shown;
  EXPECT_NE(r.Log("SAVELOG.log").find("\tCurrentSN=102 not saved to [" + snLog + "]"), std::string::npos)
      << r.Log("SAVELOG.log");
  EXPECT_NE(r.Log("KLN2.INI").find("CurrentSN=102"), std::string::npos);
  // Shown after the results: the last status is the run's own.
  EXPECT_EQ(r.host.Statuses().back().rfind("Process Done (SN=", 0), 0u) << r.host.Statuses().back();
  for (int s = 0; s < 2; ++s) EXPECT_EQ(g_dutRecords[s].result, 0) << s;
  EXPECT_EQ(r.host.CounterText(), "Test=2, Pass=2, Fail=0");
  EXPECT_EQ(r.host.statusPicture.load(), 135u);
}

TEST(RunScenarios, LoopTestRunsThreeTimesPerStart) {
  RunRig r(RigText(Drives(4, 0x86)), "[OPERATOR]\nDUTs=4\n[ARCHAISM]\nTESTER_LOOP_TEST=3\n");
  EXPECT_EQ(r.RunToIdle(), 3);
  EXPECT_EQ(r.host.CounterText(), "Test=12, Pass=12, Fail=0");
  EXPECT_EQ(qel::run::g_slotPassCount[0].load(), 3u);
  EXPECT_EQ(Count(r.Log("SAVELOG.log"), "Count:"), 3u);
  EXPECT_NE(r.Log("SAVELOG.log").find("\t3     \tCount:12  (P:12,F:0)\t00 00 00 00 -- -- "), std::string::npos)
      << r.Log("SAVELOG.log");
  EXPECT_EQ(g_loopTestCountdown, 3);  // ready for the next Start
  // The loop test writes a fixed serial text and takes no number.
  EXPECT_NE(r.Log("KLN2.INI").find("CurrentSN=100"), std::string::npos);
}

// The first run that ends at 08:00 or later of a day opens the production
// day in daily.log; a run before eight still belongs to the day before, and
// the calendar turns over at the end of a month, a year and a leap day.
TEST(RunScenarios, DailyLogOpensAProductionDayAtEight) {
  RunRig r(RigText(Drives(1)), "[OPERATOR]\nDUTs=1\n");
  struct Step {
    int year, month, day, hour, minute, second;
    const char* dayLine;  // the line the run adds, or none
  };
  const Step steps[] = {
      {2028, 2, 28, 7, 59, 59, nullptr},
      {2028, 2, 28, 8, 0, 0, "2028-02-28 08:00:00"},
      {2028, 2, 28, 23, 59, 59, nullptr},
      {2028, 2, 29, 7, 59, 59, nullptr},
      {2028, 2, 29, 8, 0, 0, "2028-02-29 08:00:00"},
      {2028, 12, 31, 23, 59, 59, "2028-12-31 23:59:59"},  // the first run of that day
      {2029, 1, 1, 0, 0, 0, nullptr},
      {2029, 1, 1, 7, 59, 59, nullptr},
      {2029, 1, 1, 8, 0, 0, "2029-01-01 08:00:00"},
      {2029, 1, 1, 12, 0, 0, nullptr},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << s.year << "-" << s.month << "-" << s.day << " " << s.hour << ":" << s.minute
                                    << ":" << s.second);
    r.WallClock().Set(qel::CalendarTime(s.year, s.month, s.day, s.hour, s.minute, s.second));
    const std::string before = r.Log("daily.log");
    ASSERT_EQ(r.RunToIdle(), 1);
    const std::string added = r.Log("daily.log").substr(before.size());
    if (!s.dayLine) {
      EXPECT_EQ(added, "");
      continue;
    }
    std::string got = added;
    std::erase(got, '\r');
    EXPECT_EQ(got.rfind(std::string("\n") + s.dayLine + "\n", 0), 0u) << got;
    EXPECT_EQ(std::count(got.begin(), got.end(), ':'), 3) << got;  // the time's two and the run count's
  }
}

TEST(RunScenarios, ABoardWithoutDrivesIsRetestedOnceThenFails) {
  RunRig r(RigText(Drives(4, 0x81, "enumerates = 0\n")), "[OPERATOR]\nDUTs=4\n");
  EXPECT_EQ(r.RunToIdle(), 1);
  for (int s = 0; s < 4; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(g_dutRecords[s].result, RESULT_NOT_RECOGNIZED);
    const std::vector<std::string> h = r.host.CaptionHistory(DUT_LABEL_ID_BASE + s);
    EXPECT_EQ(std::count(h.begin(), h.end(), "Re-test Power Check"), 1);
    // Three attempts per cycle, two cycles. The drive draws current in its
    // socket though it never shows up, so the current read is not zero.
    EXPECT_EQ(std::count(h.begin(), h.end(), "Wait DISK (2,0,01)"), 2);
    const std::vector<uint32_t> b = r.host.SlotBitmaps(s);
    EXPECT_EQ(std::count(b.begin(), b.end(), 1002u), 1);
  }
  EXPECT_EQ(r.host.CounterText(), "Test=4, Pass=0, Fail=4");
  EXPECT_EQ(r.host.endOfPassCalls.load(), 0);  // no worker was started
}

// At the end of a run a failed slot's LED goes out on its own board (LED
// 7 - k for port k), and a passed slot's stays lit. Without the suspend
// test nothing else in the run switches an LED off.
TEST(RunScenarios, AFailedSlotsLedGoesOutAtTheEndOfTheRun) {
  const std::string good = ByteBusDrive(0x81), bad = ByteBusDrive(0x89);
  // Board 0 fails ports 0 and 2, board 1 ports 1 and 3.
  const std::vector<std::string> slots = {bad, good, bad, good, good, bad, good, bad};
  RunRig r(RigText(slots), "[OPERATOR]\nDUTs=8\n[TESTER]\nCHECK_SUSPENDED=0\n");
  ASSERT_EQ(r.RunToIdle(), 1);
  for (int s = 0; s < 8; ++s) {
    SCOPED_TRACE(s);
    const bool failed = slots[size_t(s)] == bad;
    EXPECT_EQ(g_dutRecords[s].result, failed ? RESULT_NOT_SUPPORTED : 0) << g_runReport[s].view();
    const sim::BoardDevice* board = r.Rig().Board("board" + std::to_string(s / 4));
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(board->LedOn(s % 4), !failed);
  }
}

// The retest only resets slots that this pass still waits for: a slot the
// pass left out keeps its earlier failure.
TEST(RunScenarios, RetestLeavesSlotsThePassSkipped) {
  RunRig r(RigText(Drives(4, 0x81, "enumerates = 0\n")), "[OPERATOR]\nDUTs=4\n");
  g_process = PROCESS_T2;
  g_runState = RUN_STARTING;
  // Slot 0 failed in T1; slots 1-3 passed (bound to device-table slots).
  g_dutRecords[0].result = RESULT_TOO_MANY_BAD_BLOCKS;
  g_portState[0] = 0x43;
  for (int s = 1; s < 4; ++s) g_portState[s] = uint8_t(s);
  std::thread t(qel::run::PowerOnThreadProc);
  ASSERT_TRUE(r.host.WaitRunDone(0));
  t.join();
  EXPECT_EQ(g_dutRecords[0].result, RESULT_TOO_MANY_BAD_BLOCKS);
  EXPECT_EQ(g_portState[0].load(), 0x43);
  for (int s = 1; s < 4; ++s) EXPECT_EQ(g_dutRecords[s].result, RESULT_NOT_RECOGNIZED) << s;
  g_process = PROCESS_T1;
  g_runState = RUN_IDLE;
}

TEST(RunScenarios, AStopDuringTheLbaTestShowsTheDriveAsStopped) {
  RunRig r(RigText(Drives(1)), "[OPERATOR]\nDUTs=1\n[CopyTest]\nCopyTestMBytes=10\n");
  // The operator presses Stop while the first chunk of the test is written.
  r.host.onCaption = [](uint32_t, const std::string& text) {
    if (text.rfind("LBATest ", 0) == 0 && text.find(" M ") != std::string::npos) {
      g_stopRequest = 1;
      g_abortFlag = 1;
    }
  };
  ASSERT_EQ(r.RunToIdle(), 1);
  ASSERT_NE(g_runReport[0].view().find("LBATest 10M activate"), std::string::npos) << g_runReport[0].view();
  EXPECT_EQ(g_dutRecords[0].result, RESULT_TERMINATED) << g_runReport[0].view();
  EXPECT_EQ(r.host.Caption(DUT_LABEL_ID_BASE), " STOP ");
}

TEST(RunScenarios, AFailedCisRewriteFailsTheDrive) {
  // The Format writes the CIS twice; the rewrite's writes fail.
  RunRig r(RigText({ByteBusDrive(0x81, "fault = FF:1C check always skip=2\n"), ByteBusDrive(0x81)}),
           "[OPERATOR]\nDUTs=2\n");
  ASSERT_EQ(r.RunToIdle(), 1);
  EXPECT_EQ(g_dutRecords[0].result, RESULT_PREFORMAT) << g_runReport[0].view();
  EXPECT_NE(g_runReport[0].view().find("CIS write failed"), std::string::npos);
  EXPECT_EQ(g_dutRecords[1].result, 0) << g_runReport[1].view();
}

TEST(RunScenarios, UnsupportedControllersFailWithTheirCodes) {
  struct Case {
    std::string spec;
    uint8_t code;
    const char* message;
  };
  const Case cases[] = {
      {"chip = 0x31\n", RESULT_NOT_SUPPORTED, "\tError: This chip(0x31) is not supported.\r\n"},
      {"chip = 0x2F\n", RESULT_NOT_SUPPORTED, "\t### Error: This chip(0x2F) is not supported.\r\n"},
      {ByteBusDrive(0x89), RESULT_NOT_SUPPORTED, "\tError: This chip(0x89) is not supported.\r\n"},
      {"chip = 0x95\n", RESULT_NO_FLASH, "\t### Error: Something wrong on the FLASH interface.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    RunRig r(RigText({c.spec}), "[OPERATOR]\nDUTs=1\n[OEM]\nSupport_All_VD_Model=1\n");
    ASSERT_EQ(r.RunToIdle(), 1);
    EXPECT_EQ(g_dutRecords[0].result, c.code);
    EXPECT_NE(g_runReport[0].view().find(c.message), std::string::npos) << g_runReport[0].view();
  }
}

TEST(RunScenarios, SettingChecksBeforeTheClass) {
  struct Case {
    std::string ini;
    uint8_t code;
  };
  const Case cases[] = {
      {"[OEM]\nFW_VERSION=0x86\n", RESULT_ASIC_VERSION},
      {"[OEM]\nBOUNDARY_CHECK=1\n", RESULT_BOUNDARY_MISMATCH},
      {"[FEATURE_SETTING]\nFLASH_OP=MLC42TSB\n", RESULT_FLASH_NOT_SUPPORTED},
      {"[OEM]\nNickname=quintar\n", RESULT_CAPACITY_MISMATCH},
      {"[OEM]\nNickname=tolvin\n", 0},  // one 128 MB chip
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    RunRig r(RigText({ByteBusDrive(0x81)}), "[OPERATOR]\nDUTs=1\n" + c.ini);
    ASSERT_EQ(r.RunToIdle(), 1);
    EXPECT_EQ(g_dutRecords[0].result, c.code) << g_runReport[0].view();
  }
}

}  // namespace

namespace {

// The suspend current test takes up to ten measurements per drive, 100 ms
// apart: a drive that still draws current in the first nine but no longer
// in the tenth has settled and passes; one that draws it in all ten fails.
// With ReportSuspendDetector every measurement goes to Suspend.LOG: the
// slot, then (port current bits, suspend bits) of each sample.
TEST(RunScenarios, SuspendCurrentThatSettlesByTheTenthSamplePasses) {
  std::vector<std::string> slots(8);
  slots[0] = ByteBusDrive(0x86, "suspend_leak = 1\nsuspend_leak_samples = 9\n");
  slots[4] = ByteBusDrive(0x86, "suspend_leak = 1\nsuspend_leak_samples = 10\n");
  std::remove("Suspend.LOG");
  RunRig r(RigText(slots), "[OPERATOR]\nDUTs=8\n[TESTER]\nCHECK_SUSPENDED=1\n[ARCHAISM]\nReportSuspendDetector=1\n");
  ASSERT_EQ(r.RunToIdle(), 1);
  EXPECT_EQ(g_dutRecords[0].result, 0) << g_runReport[0].view();
  EXPECT_EQ(g_dutRecords[4].result, RESULT_SUSPEND_CURRENT) << g_runReport[4].view();
  // Board 0 is tester number 15, board 1 number 14 (the high nibble). The
  // log is a text file: on Windows each line break is CR LF.
#ifdef _WIN32
  const std::string nl = "\r\n";
#else
  const std::string nl = "\n";
#endif
  std::string want = nl + "Slot-0, Suspend-(00,F1), ";
  for (int l = 1; l < 9; ++l) want += std::to_string(l) + "(00,F1), ";
  want += "9(00,F0), " + nl + "Slot-4, Suspend-(00,E1), ";
  for (int l = 1; l < 10; ++l) want += std::to_string(l) + "(00,E1), ";
  EXPECT_EQ(qeltest::ReadFile("Suspend.LOG"), want);
  std::remove("Suspend.LOG");
  g_reportSuspendDetector = 0;
}

// A sensor board whose read fails answers 0xFF: every socket bit set. Its
// sockets are tested then, at power-on and at the end of the pass, in every
// UseSensorKit mode that reads the board.
TEST(RunScenarios, AFailedSensorReadLeavesEverySocketTested) {
  for (int kit : {1, 2}) {
    SCOPED_TRACE(kit);
    std::string rig = RigText(Drives(2, 0x86));
    const std::string board0 = "[board0]\n";
    rig.replace(rig.find(board0), board0.size(), board0 + "fault = FF:03:E1 check always\n");
    RunRig r(rig, "[OPERATOR]\nDUTs=2\n[TESTER]\nCHECK_SUSPENDED=1\n");
    qel::run::RunEnv env = qel::run::GetRunEnv();
    env.useSensorKit = kit;
    qel::run::SetRunEnv(env);
    ASSERT_EQ(r.RunToIdle(), 1);
    for (int s = 0; s < 2; ++s) {
      SCOPED_TRACE(s);
      EXPECT_NE(g_runReport[s].view().find("\tTotal Capacity: "), std::string::npos) << g_runReport[s].view();
      const auto seen = r.host.CaptionHistory(DUT_LABEL_ID_BASE + s);
      EXPECT_NE(std::find(seen.begin(), seen.end(), "Suspend Current Check"), seen.end());
    }
    EXPECT_EQ(r.host.CounterText(), "Test=2, Pass=2, Fail=0");
  }
}

// Start takes the number in the DUT-count box into the settings as the
// loader takes [OPERATOR] DUTs, which the box text becomes: its low byte,
// and a byte the 16 slots cannot hold as 16 (1 for a negative number).
TEST(RunScenarios, StartStoresTheDutBoxNumber) {
  struct Case {
    int box;
    uint8_t stored;
  };
  const Case cases[] = {{5, 5}, {0, 0}, {16, 16}, {300, 16}, {257, 1}, {-2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box);
    // No tester board: the start ends after taking the count.
    RunRig r("[rig]\nos = xp\nclock = virtual\nsystem_disk = C\n", "[OPERATOR]\nDUTs=4\n");
    ASSERT_EQ(g_mpSettings.DutCount, 4);
    qel::run::StartRequest req;
    req.dutCount = c.box;
    int saved = 0;
    req.saveDutText = [&] { ++saved; };
    EXPECT_EQ(qel::run::StartRun(req), qel::run::StartResult::NoTester);
    EXPECT_EQ(g_mpSettings.DutCount, c.stored);
    EXPECT_EQ(saved, 1) << "the box text goes into the INI";
  }
  // A start while a run is under way is ignored whole: neither the count
  // nor the INI changes.
  RunRig r("[rig]\nos = xp\nclock = virtual\nsystem_disk = C\n", "[OPERATOR]\nDUTs=4\n");
  qel::run::StartRequest req;
  req.dutCount = 9;
  int saved = 0;
  req.saveDutText = [&] { ++saved; };
  g_runState.store(RUN_DUTS);
  EXPECT_EQ(qel::run::StartRun(req), qel::run::StartResult::Ignored);
  g_runState.store(RUN_IDLE);
  EXPECT_EQ(g_mpSettings.DutCount, 4);
  EXPECT_EQ(saved, 0);
}

}  // namespace
