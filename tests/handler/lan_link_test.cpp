// The TCP link against a loopback peer of the test: a listening socket that
// accepts the link's connection and talks the handler's side.
// POSIX pipes and sockets: the native build; under Wine the Winsock link
// has its own test (tests/win32).
#if !defined(_WIN32)
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <cstring>
#include <string>
#include <vector>

#include "app/handler/lan_handler.h"
#include "app/run_state.h"
#include "app/startup.h"
#include "drive/device_table.h"
#include "handler_fakes.h"
#include "posix_links.h"

using namespace qel::handler;
using namespace qel::handler::test;

namespace {


// TestAddress is a plain function without access to the fixture, so the tests steer it through
// these globals. SetUp puts them back before each test.
int g_peerPort = 0;
bool g_addressPresent = true;
std::string g_addressIp = "127.0.0.1";
// The address counts as present only under the name the tests pass to Connect, which also proves
// that the link hands its path on unchanged.
LanAddress TestAddress(const std::string& path) {
  LanAddress a;
  a.present = g_addressPresent && path == "handler-ip";
  a.ip = g_addressIp;
  a.port = g_peerPort;
  return a;
}

// Counts the sockets the link asks for, so that a test can tell an address turned down beforehand
// from a connection that failed.
std::atomic<int> g_socketsMade{0};
std::unique_ptr<ILanSocket> CountingSocket() {
  ++g_socketsMade;
  return MakePosixSocket();
}

// The order of the members matters. They are destroyed in reverse, so the link goes first, while
// the peer and the recording windows it may still use exist; scope comes after windows because it
// takes its address.
class LanLink : public ::testing::Test {
 protected:
  // The site mask and the two flags belong to the whole process and would carry over from the test
  // before. The peer already listens once it is constructed, so its port is known here.
  void SetUp() override {
    g_siteMask.Clear();
    g_abortFlag = 0;
    g_stopRequest = 0;
    g_addressPresent = true;
    g_addressIp = "127.0.0.1";
    g_peerPort = peer.Port();
    link.SetSocketFactory(&MakePosixSocket);
    link.SetAddressReader(&TestAddress);
  }
  // Both ends can run on one thread because the listening socket completes the connection by
  // itself and Accept only picks it up afterwards. A failed ASSERT leaves this helper, not the
  // test that called it.
  void Connect() {
    ASSERT_TRUE(link.Connect("handler-ip"));
    ASSERT_TRUE(peer.Accept());
  }
  // Closes the link while all members are still alive.
  void TearDown() override { link.Close(); }

  RecordingWindows windows;
  WindowsScope scope{&windows};
  Peer peer;
  CLanHandler link;
};

TEST_F(LanLink, NoAddressFileMeansNoLinkAndNoMessage) {
  g_addressPresent = false;
  EXPECT_FALSE(link.Connect("handler-ip"));
  EXPECT_FALSE(link.IsConnected());
  EXPECT_TRUE(windows.Messages().empty());
  // Nothing goes anywhere without a link.
  link.SendOpenAp();
  EXPECT_EQ(link.SendTestDone(g_dutRecords), "");
}

// A refused connection gives exactly one message, unlike a missing address file, which gives none.
TEST_F(LanLink, AConnectionRefusedIsToldToTheOperator) {
  g_peerPort = 1;  // nothing listens there
  EXPECT_FALSE(link.Connect("handler-ip"));
  ASSERT_EQ(windows.Messages().size(), 1u);
  EXPECT_EQ(windows.Messages()[0], "Socket Connect Error!");
}

// Only four decimal numbers from 0 to 255 and a usable port are accepted. The short form 127.1 and
// a host name are turned down too, although system calls may understand them.
TEST_F(LanLink, AnAddressThatIsNoAddressIsToldAndNothingConnects) {
  link.SetSocketFactory(&CountingSocket);
  struct Case {
    std::string ip;
    int port;  // as the reader gives it: -1 when PORT is not a number
  };
  const Case cases[] = {{"127.0.0.1", 70000}, {"127.0.0.1", 0}, {"127.0.0.1", -1},
                        {"127.0.0.256", 7000}, {"127.1", 7000}, {"localhost", 7000}};
  size_t messages = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip + ":" + std::to_string(c.port));
    g_addressIp = c.ip;
    g_peerPort = c.port;
    g_socketsMade = 0;
    EXPECT_FALSE(link.Connect("handler-ip"));
    // No socket at all: the address is checked before the factory is called.
    EXPECT_EQ(g_socketsMade.load(), 0);
    ASSERT_EQ(windows.Messages().size(), ++messages);
    // rfind with position 0 tests for a prefix, so the rest of the message is left open.
    EXPECT_EQ(windows.Messages().back().rfind("c:\\HandlerIP.txt: ", 0), 0u) << windows.Messages().back();
  }
  // The address the operator meant: leading zeros are decimal.
  g_addressIp = "127.000.000.001";
  g_peerPort = peer.Port();
  Connect();
  // The last pass of the loop set the counter to zero, so the 1 is this connection alone.
  EXPECT_EQ(g_socketsMade.load(), 1);
}

TEST_F(LanLink, ACommandWordInALotMessageIsEchoedNotObeyed) {
  Connect();
  const std::string lot = "@LOT OP|@CLOSE_AP|PC|H+";
  peer.Send(lot);
  EXPECT_EQ(peer.Receive(lot.size()), lot);
  EXPECT_TRUE(windows.Main().empty());
  EXPECT_EQ(g_abortFlag.load(), 0);
}

TEST_F(LanLink, AMessageIsObeyedWhenItsWordIsFoundInIt) {
  Connect();
  struct Case {
    const char* name;
    std::string sent, reply;
    // The list grows from case to case because the recorded posts are not cleared in between; a
    // case that adds nothing repeats the list before it.
    std::vector<MainRequest> posted;  // all posts so far
  };
  const Case cases[] = {
      {"the word and more", "@LANTest1+", "@LANTestOK+", {}},
      {"a word after other text", "@HELLO @RESET_HUB+", "", {MainRequest::ResetHub}},
      {"a control character before the plus", "@TIME_OUT\r+", "", {MainRequest::ResetHub, MainRequest::HandlerStop}},
      // The program's own reply, echoed back by the handler, resets nothing.
      {"the program's own reply", "@RESET_HUB_OK+", "@RESET_HUB_OK+", {MainRequest::ResetHub, MainRequest::HandlerStop}},
      {"close with a control character", "@CLOSE_AP\r+", "",
       {MainRequest::ResetHub, MainRequest::HandlerStop, MainRequest::Cancel}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer.Send(c.sent);
    if (!c.reply.empty()) {
      EXPECT_EQ(peer.Receive(c.reply.size()), c.reply);
    }
    if (!c.posted.empty()) {
      ASSERT_TRUE(windows.WaitMain(c.posted.size()));
    }
    // Waits 80 ms for a byte that must not come. This also gives an unwanted post time to show up
    // before the lists are compared.
    EXPECT_EQ(peer.Receive(1, 80), "");
    EXPECT_EQ(windows.Main(), c.posted);
  }
  EXPECT_EQ(g_abortFlag.load(), 1);
}

TEST_F(LanLink, TheBytesAfterAPlusAreEchoedWithTheirMessage) {
  Connect();
  const std::string two = "@HELLO+\r\n@BYE 1+\r\n";
  peer.Send(two);
  EXPECT_EQ(peer.Receive(two.size()), two);
  // After a command its line end is dropped with it.
  peer.Send("@TIME_OUT+\r\n@LANTest+\r\n");
  // The first bytes back belong to the second command, so neither @TIME_OUT nor the line end
  // behind it was echoed.
  EXPECT_EQ(peer.Receive(11), "@LANTestOK+");
  EXPECT_EQ(peer.Receive(1, 80), "");
  ASSERT_TRUE(windows.WaitMain(1));
  EXPECT_EQ(windows.Main()[0], MainRequest::HandlerStop);
}

TEST_F(LanLink, RepliesAndEchoes) {
  Connect();
  link.SendOpenAp();
  // The greeting has 24 characters with its '+'.
  EXPECT_EQ(peer.Receive(24), "@OPEN_AP VexalDT V2.173+");
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"@LANTest+", "@LANTestOK+"},
      {"@OPEN_AP_OK+", ""},
      {"@HELLO 1\r+", "@HELLO 1\r+"},  // anything else comes back as it came
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    peer.Send(c.in);
    // Where silence is expected, one byte is asked for and the wait is cut to 150 ms; otherwise
    // Receive returns as soon as the whole reply is there.
    EXPECT_EQ(peer.Receive(c.out.size() ? c.out.size() : 1, c.out.empty() ? 150 : 3000), c.out);
  }
}

TEST_F(LanLink, StartWithSitesAsksForARunAndWithoutAnswersAtOnce) {
  Connect();
  peer.Send("@START_TEST 0000" + std::string(12, '0') + "+");
  // "@TEST_DONE" and twelve " FFFF", no '+': the reply to the next message
  // follows it directly.
  peer.Send("@LANTest+");
  const std::string none =
      "@TEST_DONE FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF"
      "@LANTestOK+";
  EXPECT_EQ(peer.Receive(none.size()), none);
  // The answer to the later @LANTest has arrived, so the start message has been dealt with and no
  // run was asked for.
  EXPECT_TRUE(windows.Main().empty());
  // In two pieces: the link waits for the '+'.
  peer.Send("@START_TEST 1101");
  // The pause lets the link read the first piece on its own; sent together, the two could arrive
  // in one read and the wait for the '+' would go untested.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  peer.Send("000000000000+");
  ASSERT_TRUE(windows.WaitMain(1));
  EXPECT_EQ(windows.Main()[0], MainRequest::HandlerStart);
  // 1101 has three loaded sites.
  EXPECT_EQ(link.ExpectedDuts(), 3);
  EXPECT_EQ(g_siteMask.Text(), "1101000000000000");
  EXPECT_FALSE(link.IsRetry());
}

TEST_F(LanLink, StopResetAndClose) {
  Connect();
  peer.Send("@TIME_OUT+@RESET_HUB+");
  // Two messages in one read: both, in their order.
  ASSERT_TRUE(windows.WaitMain(2));
  EXPECT_EQ(windows.Main()[0], MainRequest::HandlerStop);
  EXPECT_EQ(windows.Main()[1], MainRequest::ResetHub);
  peer.Send("@CLOSE_AP+");
  ASSERT_TRUE(windows.WaitMain(3));
  EXPECT_EQ(windows.Main()[2], MainRequest::Cancel);
  // The flags are read without a wait once the post is seen, so the link has to set both before it
  // posts Cancel.
  EXPECT_EQ(g_abortFlag.load(), 1);
  EXPECT_EQ(g_stopRequest.load(), 1);
}

// A hang-up does not disconnect the link by itself: it reports a connection until Close is called,
// and Close must then return promptly although the peer is gone.
TEST_F(LanLink, AHandlerThatHangsUpLeavesTheLinkToBeClosed) {
  Connect();
  peer.Hangup();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(link.IsConnected());
  const auto t0 = std::chrono::steady_clock::now();
  link.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_FALSE(link.IsConnected());
}

// The mask loads slots 0 to 3. Slot 0 gives 0000 and slot 1 its result 7; slot 2 gives 00FF
// because exclusion comes before the missing start bit; slot 3 was loaded but not started and
// gives 0023. The remaining eight were not loaded and read FFFF.
TEST_F(LanLink, TestDoneReportsTheSitesAndClearsTheStartFlag) {
  Connect();
  InitDutRecords(nullptr, nullptr);
  for (auto& p : g_portState) p = PORT_NONE;
  g_siteMask.Set("111100000000");
  g_dutRecords[1].result = 7;
  g_portState[2] = PORT_EXCLUDED;
  EXPECT_TRUE(link.AcceptHandlerStart());
  // The second start is turned down while the first is unanswered; sending the report opens the
  // way again.
  EXPECT_FALSE(link.AcceptHandlerStart());
  link.ClearSiteBits();
  link.AddSiteBits(0x0003);  // slots 0 and 1 were started; 3 was not
  const std::string expect = "@TEST_DONE 0000 0007 00FF 0023 FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF+";
  EXPECT_EQ(link.SendTestDone(g_dutRecords), expect);
  EXPECT_EQ(peer.Receive(expect.size()), expect);
  EXPECT_FALSE(link.StartFlag());
  EXPECT_TRUE(link.AcceptHandlerStart());
}

TEST_F(LanLink, TrafficIsLoggedWithSecondsWhenAsked) {
  const HandlerLogFolder handlerLog("qel_lan_log");
  Connect();
  peer.Send("@LANTest+");
  EXPECT_EQ(peer.Receive(11), "@LANTestOK+");
  // The log is read as soon as the reply is in, so both entries are expected to be written by
  // then.
  const std::string log = handlerLog.Text();
  // The newline at the start of the pattern ties the time stamp to the beginning of a line.
  EXPECT_TRUE(std::regex_search(log, std::regex("\n\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} Rx: @LANTest\\+")))
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("\n\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} Tx: @LANTestOK\\+")))
      << log;
}

// Nothing is latched without a connection, so a second start is not turned down as it is on a
// connected link.
TEST(LanStart, WithoutALinkEveryHandlerStartRuns) {
  CLanHandler link;
  EXPECT_TRUE(link.AcceptHandlerStart());
  EXPECT_TRUE(link.AcceptHandlerStart());
}

}  // namespace

#endif  // !_WIN32
