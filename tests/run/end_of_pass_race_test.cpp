// Threading of the run under the thread sanitizer: sixteen workers ending at
// once run the end of a pass exactly once, and a whole sixteen-drive run
// (power-on thread, workers, end of pass, completion) shares no data
// without its locks or atomics.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "app/run/end_of_pass.h"
#include "support/run_rig.h"

namespace {

// Lets all threads go at once (a mutex and a condition variable: spinning
// threads starve each other under Wine's scheduler).
class StartLine {
 public:
  explicit StartLine(int n) : n_(n) {}
  void ArriveAndWait() {
    std::unique_lock<std::mutex> lk(mu_);
    if (++arrived_ == n_) cv_.notify_all();
    cv_.wait(lk, [&] { return arrived_ >= n_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_;
  int arrived_ = 0;
};

class CountingUi : public IRunUi {
 public:
  void SetCaption(uint32_t, const char*) override {}
  void EndOfPass() override { ++ends; }
  std::atomic<int> ends{0};
};

TEST(RunThreads, SixteenWorkersEndingTogetherEndThePassOnce) {
  CountingUi ui;
  SetRunUi(&ui);
  for (int round = 0; round < 200; ++round) {
    g_busyMask = 0xFFFF;
    StartLine line(16);
    std::vector<std::thread> workers;
    for (int s = 0; s < 16; ++s) {
      workers.emplace_back([s, &line] {
        line.ArriveAndWait();
        EndDutThread(s);
        EndDutThread(s);  // a second end of the same worker changes nothing
      });
    }
    for (auto& w : workers) w.join();
    ASSERT_EQ(ui.ends.load(), round + 1);
    ASSERT_EQ(g_busyMask.load(), 0);
  }
  SetRunUi(nullptr);
}

TEST(RunThreads, EndOfPassRunsOncePerPass) {
  std::vector<std::string> slots(4, qeltest::ByteBusDrive(0x81));
  qeltest::RunRig r(qeltest::RigText(slots), "[OPERATOR]\nDUTs=4\n");
  g_runState = RUN_DUTS;
  std::atomic<int> ran{0};
  std::vector<std::thread> t;
  for (int i = 0; i < 8; ++i) t.emplace_back([&] { ran += qel::run::RunSuspendCurrentTest(); });
  for (auto& x : t) x.join();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(r.host.RunDonePosted(), 1);
  g_runState = RUN_IDLE;
}

// The drive slots are closed first, by every caller: one that finds the end
// of the pass already under way leaves no drive open either.
TEST(RunThreads, AnEndOfPassAlreadyUnderWayStillClosesTheDrives) {
  std::vector<std::string> slots(2, qeltest::ByteBusDrive(0x81));
  qeltest::RunRig r(qeltest::RigText(slots), "[OPERATOR]\nDUTs=2\n");
  // The rig's drives sit in powered sockets: the scan opened them.
  ASSERT_TRUE(udisk_IsDeviceOpen(0));
  g_runState = RUN_SUSPEND_TEST;
  EXPECT_EQ(qel::run::RunSuspendCurrentTest(), 0);
  EXPECT_FALSE(udisk_IsDeviceOpen(0));
  EXPECT_FALSE(udisk_IsDeviceOpen(1));
  EXPECT_EQ(r.host.RunDonePosted(), 0);
  g_runState = RUN_IDLE;
}

TEST(RunThreads, WholeSixteenDriveRun) {
  std::vector<std::string> slots;
  for (int s = 0; s < 16; ++s) slots.push_back(qeltest::ByteBusDrive(s % 2 ? 0x86 : 0x81));
  qeltest::RunRig r(qeltest::RigText(slots));
  ASSERT_EQ(r.RunToIdle(), 1);
  for (int s = 0; s < 16; ++s) EXPECT_EQ(g_dutRecords[s].result, 0) << s;
  EXPECT_EQ(r.host.endOfPassCalls.load(), 1);
  EXPECT_EQ(r.host.CounterText(), "Test=16, Pass=16, Fail=0");
}

}  // namespace
