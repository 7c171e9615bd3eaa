// Run flags, busy mask, slot texts and closing during a run.
#include "app/run_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/run/run_host.h"
#include "settings/mp_settings.h"

namespace {

namespace fs = std::filesystem;

// A cyclic barrier whose completion step runs while every thread is parked.
// (libstdc++'s std::barrier waits on atomics, which never wake under the
// mingw threads library in Wine.)
template <class Completion>
class CyclicBarrier {
 public:
  CyclicBarrier(int count, Completion done) : count_(count), done_(done) {}
  void ArriveAndWait() {
    std::unique_lock<std::mutex> l(m_);
    const unsigned phase = phase_;
    if (++arrived_ == count_) {
      done_();
      arrived_ = 0;
      ++phase_;
      cv_.notify_all();
      return;
    }
    cv_.wait(l, [&] { return phase_ != phase; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  const int count_;
  Completion done_;
  int arrived_ = 0;
  unsigned phase_ = 0;
};

struct RecordingUi : IRunUi {
  std::mutex m;
  std::vector<std::pair<uint32_t, std::string>> captions;
  std::atomic<int> endOfPass{0};
  std::atomic<uint16_t> maskAtEnd{0xFFFF};
  void SetCaption(uint32_t id, const char* text) override {
    std::lock_guard<std::mutex> l(m);
    captions.emplace_back(id, text);
  }
  void EndOfPass() override {
    maskAtEnd = g_busyMask.load();
    endOfPass.fetch_add(1);
  }
};

class RunStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitDutRecords(nullptr, nullptr);
    g_busyMask = 0;
    g_abortFlag = 0;
    g_stopRequest = 0;
    g_runState = RUN_IDLE;
    g_progressBusy = 0;
    for (auto& t : g_cardInfo) t.Clear();
    // A run of an earlier test leaves its reports.
    for (auto& t : g_runReport) t.Clear();
    SetRunUi(&ui);
  }
  void TearDown() override { SetRunUi(nullptr); }
  RecordingUi ui;
};

TEST_F(RunStateTest, SixteenWorkersEndingTogetherEndThePassExactlyOnce) {
  constexpr int kRounds = 300;
  int round = 0;
  int failures = 0;
  g_busyMask = 0xFFFF;
  // Between rounds (all 16 parked): check this pass, arm the next one.
  auto between = [&]() noexcept {
    if (ui.endOfPass.load() != 1 || ui.maskAtEnd.load() != 0 || g_busyMask.load() != 0) ++failures;
    ui.endOfPass = 0;
    ui.maskAtEnd = 0xFFFF;
    g_busyMask = 0xFFFF;
    ++round;
  };
  CyclicBarrier sync(16, between);
  std::vector<std::thread> workers;
  for (int slot = 0; slot < 16; ++slot) {
    workers.emplace_back([&, slot] {
      for (int r = 0; r < kRounds; ++r) {
        EndDutThread(slot);
        sync.ArriveAndWait();
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(round, kRounds);
  EXPECT_EQ(failures, 0);
}

TEST_F(RunStateTest, OnlyTheLastSetBitEndsThePass) {
  g_busyMask = (1u << 3) | (1u << 5);
  EndDutThread(3);
  EXPECT_EQ(ui.endOfPass.load(), 0);
  EXPECT_EQ(g_busyMask.load(), 1u << 5);
  EndDutThread(5);
  EXPECT_EQ(ui.endOfPass.load(), 1);
  // A second end for a slot whose bit is gone, or a slot that never ran,
  // must not end the pass again.
  EndDutThread(5);
  EndDutThread(7);
  EXPECT_EQ(ui.endOfPass.load(), 1);
}

TEST_F(RunStateTest, SlotsOutsideTheMaskAreIgnored) {
  g_busyMask = 1;
  for (int slot : {-1, 16, 23, 64, 1 << 20}) {
    EndDutThread(slot);
    EXPECT_EQ(g_busyMask.load(), 1) << slot;
  }
  EXPECT_EQ(ui.endOfPass.load(), 0);
}

TEST_F(RunStateTest, RecordsAreInitialisedPerSlotRange) {
  int picture[16];
  void* pictures[16];
  for (int i = 0; i < 16; ++i) pictures[i] = &picture[i];
  InitDutRecords(nullptr, pictures);
  for (int i = 0; i < DUT_RECORD_COUNT; ++i) {
    const DutRecord& r = g_dutRecords[i];
    EXPECT_EQ(r.slot, i);
    EXPECT_EQ(r.handle, UDISK_NO_HANDLE);
    EXPECT_EQ(r.result, 0);
    if (i < 16) {
      EXPECT_EQ(r.labelId, 1012u + i);
      EXPECT_EQ(r.report, &g_runReport[i]);
      EXPECT_EQ(r.pictureControl, pictures[i]);
    } else {
      EXPECT_EQ(r.labelId, 0u);
      EXPECT_EQ(r.report, nullptr);
      EXPECT_EQ(r.pictureControl, nullptr);
    }
  }
}

struct FormatCase {
  const char* format;
  int32_t a, b, c, d, e;
  const char* expected;
};

class FormatArgsTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatArgsTest, TrailingMinusOneMarksAbsentArguments) {
  const FormatCase& fc = GetParam();
  const int32_t args[5] = {fc.a, fc.b, fc.c, fc.d, fc.e};
  char out[DUT_LOG_BUFFER];
  const size_t n = FormatDutArgs(out, sizeof out, fc.format, args);
  EXPECT_STREQ(out, fc.expected);
  EXPECT_EQ(n, std::string(fc.expected).size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatArgsTest,
    ::testing::Values(
        FormatCase{"%d", 5, -1, -1, -1, -1, "5"},
        FormatCase{"Slot %d done", -1, -1, -1, -1, -1, "Slot %d done"},
        FormatCase{"plain text", -1, -1, -1, -1, -1, "plain text"},
        FormatCase{"%d %d %d %d %d", 1, 2, 3, 4, 5, "1 2 3 4 5"},
        FormatCase{"%d/%d", 7, -1, -1, -1, -1, "7/%d"},
        FormatCase{"%d %d %d", 1, -1, 3, -1, -1, "1 -1 3"},
        FormatCase{"%x %d", -2, 0, -1, -1, -1, "fffffffe 0"},
        FormatCase{"%02X-%04x", 0xAB, 0x1F, -1, -1, -1, "AB-001f"},
        FormatCase{"%5d|%-4d|", 5, 6, -1, -1, -1, "    5|6   |"},
        FormatCase{"%ld %lu %I64d", 1, 2, 3, -1, -1, "1 2 3"},
        FormatCase{"%u", -5, 0, -1, -1, -1, "4294967291"},
        FormatCase{"%*d", 3, 7, -1, -1, -1, "  7"},
        FormatCase{"%c%c", 'O', 'K', -1, -1, -1, "OK"},
        FormatCase{"[%c]", 0, 1, -1, -1, -1, "[]"},
        FormatCase{"%s=%d", 9, -1, -1, -1, -1, "%s=9"},
        FormatCase{"100%% %d", 1, -1, -1, -1, -1, "100% 1"},
        FormatCase{"%n%p%f", 1, 2, 3, -1, -1, "%n%p%f"},
        FormatCase{"tail %", 1, -1, -1, -1, -1, "tail %"}));

TEST(FormatArgs, OutputIsCutToTheBuffer) {
  const int32_t args[5] = {1, -1, -1, -1, -1};
  std::string longFormat(1000, 'x');
  char out[DUT_LABEL_BUFFER];
  EXPECT_EQ(FormatDutArgs(out, sizeof out, longFormat.c_str(), args), DUT_LABEL_BUFFER - 1);
  EXPECT_EQ(std::string(out), std::string(DUT_LABEL_BUFFER - 1, 'x'));
  char big[DUT_LOG_BUFFER];
  EXPECT_EQ(FormatDutArgs(big, sizeof big, "%999999999d", args), DUT_LOG_BUFFER - 1);
  EXPECT_EQ(FormatDutArgs(big, sizeof big, nullptr, args), 0u);
  EXPECT_STREQ(big, "");
}

TEST_F(RunStateTest, LogLabelAndCardInfoGoToTheirSlot) {
  DutRecord* r = &g_dutRecords[4];
  DutLogPrintf(r, "Bad=%d Total=%d\r\n", 12, 4096);
  DutLogPrintf(r, "Code %d", 5, -1, -1, -1, -1);
  AppendDutLog(r, "!");
  EXPECT_EQ(g_runReport[4].view(), "Bad=12 Total=4096\r\nCode 5!");
  EXPECT_TRUE(g_runReport[3].empty());
  ClearDutLog(r);
  EXPECT_TRUE(g_runReport[4].empty());

  DutLabelPrintf(r, "Scan Block\nBank %d\n%4d//%4d", 1, 16, 1024);
  ASSERT_EQ(ui.captions.size(), 1u);
  EXPECT_EQ(ui.captions[0].first, 1016u);
  EXPECT_EQ(ui.captions[0].second, "Scan Block\nBank 1\n  16//1024");

  std::string longLabel(500, 'y');
  DutLabelPrintf(r, longLabel.c_str());
  EXPECT_EQ(ui.captions.back().second.size(), DUT_LABEL_BUFFER - 1);

  CardInfoPrintf(2, " CE-%d, Flash ID=%02X\r\n", 1, 0xEC);
  CardInfoPrintf(-1, "x");
  CardInfoPrintf(16, "x");
  EXPECT_EQ(g_cardInfo[2].view(), " CE-1, Flash ID=EC\r\n");
  for (int s = 0; s < 16; ++s) {
    if (s == 2) continue;
    EXPECT_TRUE(g_cardInfo[s].empty()) << s;
  }
}

TEST_F(RunStateTest, RecordsWithoutControlsTakeNoText) {
  DutRecord* r = &g_dutRecords[20];
  DutLogPrintf(r, "x");
  DutLabelPrintf(r, "y");
  DutLogPrintf(nullptr, "z");
  EXPECT_TRUE(ui.captions.empty());
}

TEST(DutTextLimit, AppendsStopAtTheLimit) {
  DutText t;
  std::string chunk(300000, 'a');
  for (int i = 0; i < 5; ++i) t.Append(chunk);
  EXPECT_EQ(t.size(), DutText::kLimit);
  EXPECT_EQ(std::string(t.c_str()).size(), DutText::kLimit);
  t.Clear();
  EXPECT_STREQ(t.c_str(), "");
}

TEST(SiteMaskTest, PaddedWithZerosAndEmptyMeansAll) {
  SiteMask m;
  m.Clear();
  for (int s = 0; s < 16; ++s) EXPECT_TRUE(m.IsTested(s));
  EXPECT_FALSE(m.IsSelectedOne(0));
  m.Set("1021");
  EXPECT_EQ(m.Text(), "1021000000000000");
  EXPECT_TRUE(m.IsTested(0));
  EXPECT_FALSE(m.IsTested(1));
  EXPECT_TRUE(m.IsTested(2));
  EXPECT_FALSE(m.IsSelectedOne(2));
  EXPECT_TRUE(m.IsSelectedOne(3));
  EXPECT_FALSE(m.IsTested(15));
  EXPECT_FALSE(m.IsTested(16));
  m.Set("11111111111111111111111");
  EXPECT_EQ(m.Text(), std::string(16, '1'));
}

// A start pumps messages while it waits; a second Start (tester button,
// handler message) dispatched from that pump must not begin a second run,
// even though the first has not yet set the run state.
TEST_F(RunStateTest, AStartRequestedDuringAStartIsRefusedFromTheFirstStep) {
  StartGate gate;
  int runsBegun = 0;
  int pumpedRequests = 0;
  std::function<void()> onStart;
  auto pump = [&] {
    if (pumpedRequests++ < 3) onStart();
  };
  onStart = [&] {
    StartGate::Scope start(gate);
    if (!start) return;
    pump();  // waiting for the drives: the next request arrives here
    pump();
    ++runsBegun;
    g_runState = RUN_STARTING;  // set late, as the run code does
  };
  onStart();
  EXPECT_EQ(runsBegun, 1);
  EXPECT_EQ(pumpedRequests, 2);
  EXPECT_FALSE(gate.Busy());

  // After the start returned the run state keeps further requests out.
  for (uint32_t state : {RUN_STARTING, RUN_DUTS, RUN_SUSPEND_TEST}) {
    g_runState = state;
    EXPECT_FALSE(StartGate::Scope(gate)) << state;
  }
  g_runState = RUN_IDLE;
  g_busyMask = 1u << 9;  // a worker of the last pass still ending
  EXPECT_FALSE(StartGate::Scope(gate));
  g_busyMask = 0;
  // A start that gave up (no drive came) leaves the gate open.
  { StartGate::Scope s(gate); }
  EXPECT_TRUE(StartGate::Scope(gate));
}

// ---------------------------------------------------------------------------
struct FakeCloseHost : IRunCloseHost {
  std::vector<std::string> events;
  std::atomic<bool> runDonePosted{false};
  bool virtualClock = false;
  uint32_t now = 0;
  void PumpMessages() override {
    // What OnRunDone does when the posted message is dispatched.
    if (runDonePosted.exchange(false)) g_runState = RUN_IDLE;
  }
  void WaitMs(uint32_t ms) override {
    if (virtualClock)
      now += ms;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  uint32_t NowMs() override {
    if (virtualClock) return now;
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
  std::vector<std::string> SaveCurrentSerial(uint32_t sn) override {
    savedSn = sn;
    events.push_back(g_busyMask.load() == 0 && g_runState.load() == RUN_IDLE ? "save" : "save-while-running");
    return unsaved;
  }
  void Message(const std::string& text) override {
    events.push_back("message");
    messages.push_back(text);
  }
  std::vector<std::string> unsaved;  // the files the save does not reach
  std::vector<std::string> messages;
  uint32_t savedSn = 0;
  void CloseAllDevices() override {
    events.push_back(g_busyMask.load() == 0 && g_runState.load() == RUN_IDLE ? "close" : "close-while-running");
  }
};

struct EndOfPassUi : IRunUi {
  FakeCloseHost* host = nullptr;
  void SetCaption(uint32_t, const char*) override {}
  void EndOfPass() override {
    g_runState = RUN_SUSPEND_TEST;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    host->runDonePosted = true;
  }
};

TEST_F(RunStateTest, CloseDuringARunStopsWaitsSavesThenCloses) {
  FakeCloseHost host;
  EndOfPassUi endUi;
  endUi.host = &host;
  SetRunUi(&endUi);
  g_runState = RUN_DUTS;
  g_busyMask = 0x0F0F;
  std::vector<std::thread> workers;
  for (int slot : {0, 1, 2, 3, 8, 9, 10, 11}) {
    workers.emplace_back([slot] {
      // A drive class loop: polls the abort flag between steps.
      while (!g_abortFlag.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::this_thread::sleep_for(std::chrono::milliseconds(5 * slot));
      EndDutThread(slot);
    });
  }
  EXPECT_EQ(StopRunForClose(host, 20000), RunCloseResult::Stopped);
  for (auto& w : workers) w.join();
  EXPECT_EQ(g_stopRequest.load(), 1u);
  EXPECT_EQ(host.events, (std::vector<std::string>{"save", "close"}));
}

TEST_F(RunStateTest, CloseWhenIdleSavesAndCloses) {
  FakeCloseHost host;
  host.virtualClock = true;
  EXPECT_EQ(StopRunForClose(host), RunCloseResult::Idle);
  EXPECT_EQ(host.events, (std::vector<std::string>{"save", "close"}));
}

// "sn.log" that does not take the number is named to the operator and in the
// run's log before the program ends; the devices still close. A tool INI that
// refused alone is logged, not shown: "sn.log" holds the number.
TEST_F(RunStateTest, CloseWithAFileThatDoesNotTakeTheSerialTellsTheOperator) {
  const fs::path dir = fs::temp_directory_path() / ("qel_close_sn_" + std::to_string(reinterpret_cast<uintptr_t>(this)));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const qel::run::RunEnv saved = qel::run::GetRunEnv();
  qel::run::RunEnv env;
  env.logDir = dir.string();
  env.toolIni = "C:\\QEL\\KLN2.INI";
  env.snLog = "C:\\QEL\\LOG\\sn.log";
  qel::run::SetRunEnv(env);
  const uint32_t savedSn = g_mpSettings.CurrentSN;
  g_mpSettings.CurrentSN = 4294967200u;  // -96 as the files hold it
  FakeCloseHost host;
  host.virtualClock = true;
  host.unsaved = {"C:\\QEL\\LOG\\sn.log"};
  EXPECT_EQ(StopRunForClose(host), RunCloseResult::Idle);
  EXPECT_EQ(host.events, (std::vector<std::string>{"save", "message", "close"}));
  EXPECT_EQ(host.savedSn, 4294967200u);
  ASSERT_EQ(host.messages.size(), 1u);
  EXPECT_NE(host.messages[0].find("CurrentSN=-96 could not be written to [C:\\QEL\\LOG\\sn.log]"), std::string::npos)
      << host.messages[0];
  std::stringstream text;
  {
    std::ifstream log(dir / "SAVELOG.log", std::ios::binary);  // closed before the folder goes
    text << log.rdbuf();
  }
  EXPECT_NE(text.str().find("\tCurrentSN=-96 not saved to [C:\\QEL\\LOG\\sn.log]"), std::string::npos) << text.str();
  // The tool INI alone refused.
  FakeCloseHost toolIniOnly;
  toolIniOnly.virtualClock = true;
  toolIniOnly.unsaved = {env.toolIni};
  EXPECT_EQ(StopRunForClose(toolIniOnly), RunCloseResult::Idle);
  EXPECT_EQ(toolIniOnly.events, (std::vector<std::string>{"save", "close"}));
  {
    std::ifstream log(dir / "SAVELOG.log", std::ios::binary);
    text.str("");
    text << log.rdbuf();
  }
  EXPECT_NE(text.str().find("\tCurrentSN=-96 not saved to [C:\\QEL\\KLN2.INI]"), std::string::npos) << text.str();
  // Both files took it: nothing to tell.
  FakeCloseHost saving;
  saving.virtualClock = true;
  EXPECT_EQ(StopRunForClose(saving), RunCloseResult::Idle);
  EXPECT_EQ(saving.events, (std::vector<std::string>{"save", "close"}));
  g_mpSettings.CurrentSN = savedSn;
  qel::run::SetRunEnv(saved);
  fs::remove_all(dir);
}

TEST_F(RunStateTest, AWorkerThatNeverEndsKeepsTheDevicesOpen) {
  FakeCloseHost host;
  host.virtualClock = true;
  g_runState = RUN_DUTS;
  g_busyMask = 1u << 6;
  EXPECT_EQ(StopRunForClose(host, 5000), RunCloseResult::TimedOut);
  EXPECT_GE(host.now, 5000u);
  EXPECT_EQ(host.events, (std::vector<std::string>{"save-while-running"}));
  g_busyMask = 0;
  g_runState = RUN_IDLE;
}

}  // namespace
