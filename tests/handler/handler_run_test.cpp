// Runs on the simulated rig that a handler steers: the RS232 link's end of
// run report through the pipe-backed port, and the TCP link's handler start
// and report through a loopback peer.
#if !defined(_WIN32)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/handler/handler_run.h"
#include "app/run/counters.h"
#include "app/settings/result_codes.h"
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
    for (auto& c : qel::run::g_resultCodeCount) c = 0;
  }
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

TEST_F(HandlerRun, ATcpStartWhoseDrivesNeverComeIsReportedWithoutARun) {
  RunRig r(RigText({}), "[OPERATOR]\nDUTs=4\n");
  OpenLan();
  SetRestartHubTool(&CountHubTool);
  g_hubToolRuns = 0;
  peer.Send("@START_TEST 1100+");
  ASSERT_TRUE(windows.WaitMain(1));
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
