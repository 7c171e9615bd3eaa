// Runs on the simulated rig that a handler steers: the RS232 link's end of
// run report through the pipe-backed port, and the TCP link's handler start
// and report through a loopback peer.
#if !defined(_WIN32)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/handler/handler_run.h"
#include "app/handler/hub_reset.h"
#include "app/startup.h"
#include "app/run/counters.h"
#include "settings/result_codes.h"
#include "handler_fakes.h"
#include "posix_links.h"
#include "support/run_rig.h"

using namespace qel::handler;
using namespace qel::handler::test;
using qeltest::ByteBusDrive;
using qeltest::RigText;
using qeltest::RunRig;

namespace {

int g_peerPort = 0;
LanAddress LoopbackAddress(const std::string&) { return {true, "127.0.0.1", g_peerPort}; }

std::atomic<int> g_hubToolRuns{0};
void CountHubTool() { ++g_hubToolRuns; }

// The global links, opened on the test's stand-ins for one test.
class HandlerRun : public ::testing::Test {
 protected:
  void TearDown() override {
    g_rs232Handler.Close();
    g_rs232Handler.SetPort(nullptr);
    g_lanHandler.Close();
    g_lanHandler.SetStartFlag(false);
    SetRestartHubTool(nullptr);
    SetHubResetAction(nullptr);
    ClearHubResets();
    for (auto& c : qel::run::g_resultCodeCount) c = 0;
  }
  // The main dialog's part: the hub-reset requests the link posted and this
  // "dialog" has not taken yet are taken now, as its message pump would.
  void DeliverResetRequests() {
    const std::vector<MainRequest> posted = windows.Main();
    for (; delivered_ < posted.size(); ++delivered_)
      if (posted[delivered_] == MainRequest::ResetHub) HubResetRequested();
  }
  size_t delivered_ = 0;
  size_t mainPosts_ = 0;
  void OpenLan() {
    g_peerPort = peer.Port();
    g_lanHandler.SetSocketFactory(&MakePosixSocket);
    g_lanHandler.SetAddressReader(&LoopbackAddress);
    ASSERT_TRUE(g_lanHandler.Connect("any"));
    ASSERT_TRUE(peer.Accept());
  }
  RecordingWindows windows;
  WindowsScope scope{&windows};
  PipePort port;
  Peer peer;
};

TEST_F(HandlerRun, Rs232LinkHearsEverySiteAtTheEndOfARun) {
  // Slot 2's socket is empty (excluded), slot 4 is beyond DUTs.
  RunRig r(RigText({ByteBusDrive(0x86), ByteBusDrive(0x86), "", ByteBusDrive(0x86), ByteBusDrive(0x86)}),
           "[OPERATOR]\nDUTs=4\n");
  g_rs232Handler.SetPort(&port);
  ASSERT_TRUE(g_rs232Handler.Open(SerialSettings{}));
  g_siteMask.Set("1111");
  ASSERT_EQ(r.RunToIdle(), 1);
  const std::string report = "@TEST_DONE 1 00 00 FF 00 FF FF FF FF FF FF FF FF FF FF FF FF +";
  EXPECT_EQ(port.PeerReceive(report.size()), report);
  const auto seen = r.host.CaptionHistory(DUT_LABEL_ID_BASE + 0);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "Handler Seen"), seen.end());
  // Counted per tested site: the excluded one as 255.
  EXPECT_EQ(qel::run::g_resultCodeCount[0].load(), 3u);
  EXPECT_EQ(qel::run::g_resultCodeCount[255].load(), 1u);
}

// The failed sites are counted but nothing is saved: MP.log stays as it
// was. Only Setting_Mode 8 shows the counters, in its own form.
TEST_F(HandlerRun, ATcpStartWhoseDrivesNeverComeIsReportedWithoutARun) {
  struct Case {
    int settingMode;
    const char* counterText;
  };
  const Case cases[] = {{0, ""}, {8, "\tTest=000002\tPass=\t0\n\t\t\tFail=\t2"}};
  OpenLan();
  SetRestartHubTool(&CountHubTool);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settingMode);
    RunRig r(RigText({}), "[OPERATOR]\nDUTs=4\n");
    qel::run::RunEnv env = qel::run::GetRunEnv();
    env.settingMode = c.settingMode;
    qel::run::SetRunEnv(env);
    g_hubToolRuns = 0;
    peer.Send("@START_TEST 1100+");
    ASSERT_TRUE(windows.WaitMain(++mainPosts_));
    ASSERT_TRUE(g_lanHandler.AcceptHandlerStart());
    qel::run::StartRequest req;
    EXPECT_EQ(qel::run::StartRun(req), qel::run::StartResult::HandlerNoRun);
    const std::string report = "@TEST_DONE 0023 0023 FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF+";
    EXPECT_EQ(peer.Receive(report.size()), report);
    EXPECT_EQ(g_hubToolRuns.load(), 1);
    EXPECT_EQ(qel::run::g_testCount.load(), 2u);
    EXPECT_EQ(qel::run::g_failCount.load(), 2u);
    EXPECT_FALSE(g_lanHandler.StartFlag());
    EXPECT_EQ(g_runState.load(), uint32_t(RUN_IDLE));
    EXPECT_FALSE(std::filesystem::exists(r.Folder() / "MP.log"));
    EXPECT_EQ(r.host.CounterText(), c.counterText);
  }
}

TEST_F(HandlerRun, AStopDuringTheHandlerWaitStartsNothing) {
  RunRig r(RigText({}), "[OPERATOR]\nDUTs=4\n");
  OpenLan();
  g_siteMask.Set("1");
  ASSERT_TRUE(g_lanHandler.AcceptHandlerStart());
  r.host.onStatus = [](const std::string& s) {
    if (s.rfind("@START_TEST ", 0) == 0) g_stopRequest = 1;
  };
  EXPECT_EQ(qel::run::StartRun({}), qel::run::StartResult::HandlerNoRun);
  EXPECT_EQ(peer.Receive(1, 200), "");
  EXPECT_EQ(g_runState.load(), uint32_t(RUN_IDLE));
}

TEST_F(HandlerRun, ATcpRunReportsTheSitesItStarted) {
  RunRig r(RigText({ByteBusDrive(0x86), ByteBusDrive(0x86), ByteBusDrive(0x86)}), "[OPERATOR]\nDUTs=4\n");
  OpenLan();
  // Sites 0, 1 and 3 loaded; socket 3 is empty; the drive of slot 2 is not
  // the handler's.
  peer.Send("@START_TEST 1101+");
  ASSERT_TRUE(windows.WaitMain(1));
  ASSERT_TRUE(g_lanHandler.AcceptHandlerStart());
  ASSERT_EQ(r.RunToIdle(), 1);
  const std::string report = "@TEST_DONE 0000 0000 FFFF 00FF FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF+";
  EXPECT_EQ(peer.Receive(report.size()), report);
  EXPECT_EQ(g_lanHandler.SiteBits(), 0x0003);
  EXPECT_FALSE(g_lanHandler.StartFlag());
  EXPECT_EQ(qel::run::g_resultCodeCount[0].load(), 2u);
  EXPECT_EQ(qel::run::g_resultCodeCount[255].load(), 1u);
  EXPECT_EQ(g_dutRecords[2].result, 0);
}

TEST_F(HandlerRun, ARefusedHandlerStartStillReportsEverySiteAndLogsWhy) {
  RunRig r(RigText({ByteBusDrive(0x86)}), "[OPERATOR]\nDUTs=4\n");
  g_logDir = r.Folder().string();
  g_logHandlerTraffic = 1;
  OpenLan();
  g_rs232Handler.SetPort(&port);
  ASSERT_TRUE(g_rs232Handler.Open(SerialSettings{}));
  g_rs232Handler.StartThread();
  // The RS232 handler's start: two characters skipped, sites 0, 1 and 3.
  port.PeerSend("@START_TEST 001101+");
  EXPECT_EQ(port.PeerReceive(33), "@START_TEST RES 0020222222222222+");
  ASSERT_TRUE(windows.WaitMain(1));
  // The TCP handler's start over the same sites.
  peer.Send("@START_TEST 1101+");
  ASSERT_TRUE(windows.WaitMain(2));
  ASSERT_TRUE(g_lanHandler.AcceptHandlerStart());
  ReportStartNotRun(r.host, 4, "Start refused: ISP code [K480_V1.00_0000.BIN] is crashed");
  const std::string lan = "@TEST_DONE 0023 0023 FFFF 0023 FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF+";
  EXPECT_EQ(peer.Receive(lan.size()), lan);
  const std::string rs232 = "@TEST_DONE 1 23 23 FF 23 FF FF FF FF FF FF FF FF FF FF FF FF +";
  EXPECT_EQ(port.PeerReceive(rs232.size()), rs232);
  EXPECT_FALSE(g_lanHandler.StartFlag());
  // Nothing was tested.
  EXPECT_EQ(qel::run::g_testCount.load(), 0u);
  const std::string log = r.Log("Handler.log");
  EXPECT_NE(log.find(" Start refused: ISP code [K480_V1.00_0000.BIN] is crashed"), std::string::npos) << log;
  EXPECT_NE(log.find("Tx: " + rs232), std::string::npos) << log;
  g_logHandlerTraffic = 0;
  g_logDir = ".";
}

TEST_F(HandlerRun, AHubResetAskedForDuringARunIsAnsweredAfterItsReport) {
  RunRig r(RigText({ByteBusDrive(0x86), ByteBusDrive(0x86)}), "[OPERATOR]\nDUTs=2\n");
  OpenLan();
  int resets = 0;
  uint32_t runStateAtReset = 99;
  SetHubResetAction([&] {
    ++resets;
    runStateAtReset = g_runState.load();
    return true;
  });
  peer.Send("@START_TEST 11+");
  ASSERT_TRUE(windows.WaitMain(1));
  delivered_ = 1;
  ASSERT_TRUE(g_lanHandler.AcceptHandlerStart());
  ASSERT_EQ(r.RunToIdle({}, [&](int) {
              peer.Send("@RESET_HUB+");
              ASSERT_TRUE(windows.WaitMain(2));
              DeliverResetRequests();
              // The drives are the workers' now: the reset waits.
              EXPECT_EQ(resets, 0);
              EXPECT_EQ(PendingHubResets(), 1);
            }),
            1);
  const std::string wire = "@TEST_DONE 0000 0000 FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF+@RESET_HUB_OK+";
  EXPECT_EQ(peer.Receive(wire.size()), wire);
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(runStateAtReset, uint32_t(RUN_IDLE));
  EXPECT_EQ(PendingHubResets(), 0);
}

TEST_F(HandlerRun, AHubResetAskedForWhileAStartWaitsForItsDrivesFollowsTheStart) {
  RunRig r(RigText({}), "[OPERATOR]\nDUTs=4\n");
  OpenLan();
  int resets = 0;
  SetHubResetAction([&] {
    ++resets;
    return true;
  });
  peer.Send("@START_TEST 1100+");
  ASSERT_TRUE(windows.WaitMain(1));
  delivered_ = 1;
  ASSERT_TRUE(g_lanHandler.AcceptHandlerStart());
  // The start's first wait pumps messages: the request arrives there.
  r.host.onStatus = [&](const std::string& s) {
    if (s.rfind("@START_TEST ", 0) != 0) return;
    peer.Send("@RESET_HUB+");
    ASSERT_TRUE(windows.WaitMain(2));
    DeliverResetRequests();
    EXPECT_EQ(resets, 0);
  };
  EXPECT_EQ(qel::run::StartRun({}), qel::run::StartResult::HandlerNoRun);
  const std::string wire = "@TEST_DONE 0023 0023 FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF+@RESET_HUB_OK+";
  EXPECT_EQ(peer.Receive(wire.size()), wire);
  EXPECT_EQ(resets, 1);
}

TEST_F(HandlerRun, ABurstOfHubResetRequestsIsServedByTwoResetsAndAnsweredOnceEach) {
  RunRig r(RigText({}), "[OPERATOR]\nDUTs=4\n");
  OpenLan();
  int resets = 0, nested = 0;
  SetHubResetAction([&] {
    ++resets;
    // The reset's waits pump messages: the requests that came meanwhile
    // arrive here and must not start resets of their own.
    const int before = resets;
    DeliverResetRequests();
    if (resets != before) ++nested;
    return true;
  });
  std::string burst;
  for (int i = 0; i < 30; ++i) burst += "@RESET_HUB+";
  peer.Send(burst);
  ASSERT_TRUE(windows.WaitMain(30));
  // The first request starts a reset; the 29 others come during it.
  delivered_ = 1;
  HubResetRequested();
  std::string answers;
  for (int i = 0; i < 30; ++i) answers += "@RESET_HUB_OK+";
  EXPECT_EQ(peer.Receive(answers.size()), answers);
  EXPECT_EQ(resets, 2);
  EXPECT_EQ(nested, 0);
  EXPECT_EQ(PendingHubResets(), 0);
  // Nothing more follows: the next bytes are the answer to a new test.
  peer.Send("@LANTest+");
  EXPECT_EQ(peer.Receive(11), "@LANTestOK+");
}

TEST_F(HandlerRun, AStartDuringAHubResetComesAgainAfterIt) {
  RunRig r(RigText({}), "[OPERATOR]\nDUTs=4\n");
  OpenLan();
  qel::run::StartResult during = qel::run::StartResult::Started;
  SetHubResetAction([&] {
    during = qel::run::StartRun({});
    return true;
  });
  const int posted = r.host.startsPosted.load();
  HubResetRequested();
  EXPECT_EQ(during, qel::run::StartResult::Ignored);
  EXPECT_EQ(r.host.startsPosted.load(), posted + 1);
  EXPECT_EQ(peer.Receive(14), "@RESET_HUB_OK+");
}

std::vector<int> g_shownCounts;
void RecordCount(int drives) { g_shownCounts.push_back(drives); }

TEST_F(HandlerRun, Mode8ShowsTheDrivesCountedInTheLargeCounter) {
  RunRig r(RigText({ByteBusDrive(0x86)}), "[OPERATOR]\nDUTs=4\n");
  qel::run::RunEnv env = qel::run::GetRunEnv();
  env.settingMode = 8;
  qel::run::SetRunEnv(env);
  SetDriveCountDisplay(&RecordCount);
  g_shownCounts.clear();
  OpenLan();
  peer.Send("@START_TEST 11+");
  ASSERT_TRUE(windows.WaitMain(1));
  ASSERT_TRUE(g_lanHandler.AcceptHandlerStart());
  EXPECT_EQ(WaitForAnnouncedDrives(r.host), HandlerWait::Go);
  // One of the two announced drives: the start goes on with it.
  EXPECT_EQ(WaitForSiteDrives(r.host, 4), HandlerWait::Go);
  EXPECT_EQ(g_dutRecords[1].result, RESULT_NOT_RECOGNIZED);
  ASSERT_EQ(g_shownCounts.size(), 2u);
  EXPECT_EQ(g_shownCounts[0], 1);
  EXPECT_EQ(g_shownCounts[1], 1);
  SetDriveCountDisplay(nullptr);
  env.settingMode = 0;
  qel::run::SetRunEnv(env);
}

}  // namespace
#endif
