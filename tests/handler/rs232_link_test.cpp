// The RS232 link end to end: its receiving thread reads a pipe-backed
// stand-in of the serial port that a peer of the test writes into, and the
// peer reads what the link writes back.
// POSIX pipes and sockets: the native build; under Wine the Winsock link
// has its own test (tests/win32).
#if !defined(_WIN32)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/handler/rs232_handler.h"
#include "app/run_state.h"
#include "app/startup.h"
#include "handler_fakes.h"
#include "posix_links.h"

using namespace qel::handler;
using namespace qel::handler::test;

namespace {


// The link keeps a pointer to the port, so port is declared before it and outlives it. windows
// comes first for the same reason: the receiving thread reports to it until the link is closed.
class Rs232Link : public ::testing::Test {
 protected:
  void SetUp() override {
    g_siteMask.Clear();
    // A known path lets a test prove that a refused download left the setting alone.
    g_settingIniPath = "before.ini";
    g_lotOpNum = g_lotSubLot = g_lotPcNum = g_lotHandlerNum = "";
    link.SetPort(&port);
    // The port must be open before the thread starts, because Open creates the pipes that the
    // thread reads from.
    ASSERT_TRUE(link.Open(SerialSettings{}));
    link.StartThread();
  }
  // Close comes before the members are destroyed, so that no thread reads from a port that is
  // gone.
  void TearDown() override { link.Close(); }

  RecordingWindows windows;
  WindowsScope scope{&windows};
  PipePort port;
  CRs232Handler link;
};

// The two characters after the blank are skipped and fourteen are kept; the site mask fills them
// up to sixteen with zeros. In the reply the four loaded sites read '0' and the other twelve '2'.
TEST_F(Rs232Link, StartTestRepliesWithTheSitesAndAsksForARun) {
  port.PeerSend("@START_TEST 00" + std::string(4, '1') + std::string(14, '0') + "+");
  EXPECT_EQ(port.PeerReceive(33), "@START_TEST RES 0000222222222222+");
  ASSERT_TRUE(windows.WaitMain(1));
  EXPECT_EQ(windows.Main()[0], MainRequest::HandlerStart);
  EXPECT_EQ(g_siteMask.Text(), "1111000000000000");
}

// Nothing may be posted before the '+' arrives, even though the command word is complete after the
// second piece. The pauses let the link read each piece separately.
TEST_F(Rs232Link, AMessageInPiecesIsInterpretedOnceWhole) {
  port.PeerSend("@TIME");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  port.PeerSend("_OUT");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(windows.Main().empty());
  port.PeerSend("+");
  ASSERT_TRUE(windows.WaitMain(1));
  EXPECT_EQ(windows.Main()[0], MainRequest::HandlerStop);
  EXPECT_EQ(port.PeerDrain(100), "");
}

// The manager's list holds other kinds of notes as well, such as Tx, so its size says nothing
// about one kind.
size_t CountOf(const std::vector<ManagerNote>& notes, ManagerNote n) {
  return size_t(std::count(notes.begin(), notes.end(), n));
}

// These messages have no '+': the ".ini" completes them. The name is put in capitals and placed
// under the INI folder, and neither the noise in front nor the line end behind gets into the path.
TEST_F(Rs232Link, DownloadIniNamesTheSettingForTheManager) {
  const struct {
    const char* sent;
    const char* path;
  } cases[] = {
      {"DOWNLOADINI p100.ini", "D:\\INI\\P100.INI"},
      {"xxDOWNLOADINI sub\\p7.Ini\r\n", "D:\\INI\\SUB\\P7.INI"},
  };
  size_t checks = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    port.PeerSend(c.sent);
    ASSERT_TRUE(windows.WaitManagerNotes(ManagerNote::CheckIni, ++checks));
    // Waiting proves that the note came, this that it came only once for each message.
    ASSERT_EQ(CountOf(windows.Manager(), ManagerNote::CheckIni), checks);
    // Read right after the note, so the path has to be in place before the manager is told to
    // check it.
    EXPECT_EQ(SettingIniPathSnapshot(), c.path);
    EXPECT_EQ(port.PeerDrain(100), "");
  }
}

// Two different refusals: a name that leaves the folder is answered with Fail, while a closed
// manager means silence. The path is still the one from SetUp at the end, and no check was ever
// asked for.
TEST_F(Rs232Link, ASettingNamedOutsideTheFolderOrAfterTheSelectionIsRefused) {
  port.PeerSend("DOWNLOADINI ..\\x.ini");
  EXPECT_EQ(port.PeerReceive(16), "DOWNLOADINI Fail");
  // Once the manager has closed, a named setting gets no answer and
  // changes nothing.
  windows.managerOpen = false;
  port.PeerSend("@AUTO_DOWNLOAD D:\\other\\B.INI+");
  EXPECT_EQ(port.PeerDrain(150), "");
  port.PeerSend("DOWNLOADINI b.ini");
  EXPECT_EQ(port.PeerDrain(150), "");
  EXPECT_EQ(SettingIniPathSnapshot(), "before.ini");
  EXPECT_FALSE(windows.WaitManager(ManagerNote::CheckIni, 50));
}

TEST_F(Rs232Link, LotTextsAreKeptAndTheMessageEchoed) {
  const std::string lot = "@LOT OP1|SUB|PC7|H2+";
  port.PeerSend(lot);
  EXPECT_EQ(port.PeerReceive(lot.size()), lot);
  // The echo is already in and no wait follows, so the link has to store the texts before it
  // echoes the message.
  const LotTexts t = LotSnapshot();
  EXPECT_EQ(t.opNum, "OP1");
  EXPECT_EQ(t.subLot, "SUB");
  EXPECT_EQ(t.pcNum, "PC7");
  EXPECT_EQ(t.handlerNum, "H2");
}

TEST_F(Rs232Link, CommandWordsInLotFieldsAreLotTexts) {
  // The fields arrive in pieces; FINISH and CLOSE_AP in them are batch text.
  const std::string lot = "@LOT FINISH|CLOSE_AP|DOWNLOADINI A.INI|H2+";
  // Twelve characters are "@LOT FINISH|". This piece already holds a whole command word but no
  // '+', so it must be seen as part of an open lot message and not be answered.
  port.PeerSend(lot.substr(0, 12));
  port.PeerSend(lot.substr(12));
  EXPECT_EQ(port.PeerReceive(lot.size()), lot);
  const LotTexts t = LotSnapshot();
  EXPECT_EQ(t.opNum, "FINISH");
  EXPECT_EQ(t.subLot, "CLOSE_AP");
  EXPECT_EQ(t.pcNum, "DOWNLOADINI A.INI");
  EXPECT_EQ(t.handlerNum, "H2");
  EXPECT_TRUE(windows.Main().empty());
  EXPECT_EQ(SettingIniPathSnapshot(), "before.ini");
  // The word as a message of its own is still the command.
  port.PeerSend("FINISH\r\n");
  EXPECT_EQ(port.PeerReceive(10), "FINISHFAIL");
}

// FINISH is answered on the line. CLOSE_AP is not, but it is passed on twice, to the main window
// and to the manager.
TEST_F(Rs232Link, FinishAndCloseAp) {
  port.PeerSend("FINISH");
  EXPECT_EQ(port.PeerReceive(10), "FINISHFAIL");
  port.PeerSend("CLOSE_AP");
  ASSERT_TRUE(windows.WaitMain(1));
  EXPECT_EQ(windows.Main()[0], MainRequest::Cancel);
  EXPECT_TRUE(windows.WaitManager(ManagerNote::Cancel));
}

TEST_F(Rs232Link, EveryFormOfABareCommandIsAnswered) {
  struct Case {
    const char* name;
    std::string sent;
    std::string reply;
    bool closes;
  };
  const Case cases[] = {
      {"ended with a plus", "FINISH+", "FINISHFAIL", false},
      {"framed, without its plus", "@FINISH", "FINISHFAIL", false},
      {"with other text on its line", "TEST FINISH\r\n", "FINISHFAIL", false},
      {"after a stray @", "@ \r\nFINISH", "FINISHFAIL", false},
      {"a longer word", "FINISHED", "FINISHFAIL", false},
      {"close, framed without its plus", "@CLOSE_AP", "", true},
      {"close after a stray @", "@\r\nCLOSE_AP\r\n", "", true},
  };
  // Counts the close requests over all cases, because the recorded posts are not cleared between
  // them.
  size_t closes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port.PeerSend(c.sent);
    if (!c.reply.empty()) {
      EXPECT_EQ(port.PeerReceive(c.reply.size()), c.reply);
    }
    if (c.closes) {
      ASSERT_TRUE(windows.WaitMain(++closes));
      EXPECT_EQ(windows.Main().back(), MainRequest::Cancel);
    }
    // Nothing more, and the buffer was emptied for the next case.
    EXPECT_EQ(port.PeerDrain(60), "");
    // Also shows that the FINISH forms post nothing to the main window.
    EXPECT_EQ(windows.Main().size(), closes);
  }
}

TEST_F(Rs232Link, TheBytesAfterAPlusAreEchoedAndLoggedWithTheirMessage) {
  const HandlerLogFolder handlerLog("qel_rs232_tail_log");
  const std::string two = "@HELLO+\r\n@LOT OP|S+\r\n";
  port.PeerSend(two);
  EXPECT_EQ(port.PeerReceive(two.size()), two);
  // A command takes its line end with it: the next echo starts at its '@'.
  port.PeerSend("@TIME_OUT+\r\n@HI+");
  EXPECT_EQ(port.PeerReceive(4), "@HI+");
  EXPECT_EQ(port.PeerDrain(60), "");
  ASSERT_TRUE(windows.WaitMain(1));
  EXPECT_EQ(windows.Main()[0], MainRequest::HandlerStop);
  const std::string log = handlerLog.Text();
  // The two directions are logged differently: Rx lines are made printable, so line ends and '|'
  // appear as dots, while Tx lines hold the bytes as sent, with the line end in front of the log's
  // own newline. @TIME_OUT has no Tx line here because it is not echoed.
  for (const char* line : {" Rx: @HELLO+..\n", " Tx: @HELLO+\r\n\n", " Rx: @LOT OP.S+..\n", " Tx: @LOT OP|S+\r\n\n",
                           " Rx: @TIME_OUT+..\n", " Rx: @HI+\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// No '+' ever comes, so it is the full buffer that makes a message of the noise.
TEST_F(Rs232Link, NoiseIsEchoedAtFiveHundredAndLoggedWithDots) {
  const HandlerLogFolder handlerLog("qel_rs232_log");
  std::string noise;
  // Every third character, from the first one on, is a control character, which gives the pattern
  // .kk.kk in the log.
  for (int i = 0; i < 520; ++i) noise += char(i % 3 == 0 ? '\x01' : 'k');
  port.PeerSend(noise);
  // The first 500 characters come back as they were sent; the rest of that
  // read was dropped.
  EXPECT_EQ(port.PeerReceive(500), noise.substr(0, 500));
  const std::string log = handlerLog.Text();
  EXPECT_NE(log.find(" Rx: .kk.kk"), std::string::npos);
  EXPECT_NE(log.find(" Tx: \x01kk"), std::string::npos);
}

// The text has twenty characters; at seven a write they go out as 7, 7 and 6, which makes three
// writes. The receiving thread is not started, since Send does not depend on it.
TEST(Rs232Send, AShortWriteContinuesWithTheRestNotTheWhole) {
  RecordingWindows windows;
  WindowsScope scope(&windows);
  PipePort port;
  port.writeLimit = 7;
  CRs232Handler link;
  link.SetPort(&port);
  ASSERT_TRUE(link.Open(SerialSettings{}));
  link.Send("@TEST_DONE 1 00 FF +");
  EXPECT_EQ(port.PeerReceive(19), "@TEST_DONE 1 00 FF +");
  EXPECT_EQ(port.writes.load(), 3);
  // Six writes at most: what does not go by then is given up.
  port.writes = 0;
  port.writeLimit = 1;
  link.Send("0123456789");
  // Only six of the ten characters can arrive, so the wait is kept short at 300 ms.
  EXPECT_EQ(port.PeerReceive(10, 300), "012345");
  EXPECT_EQ(port.writes.load(), 6);
  ASSERT_TRUE(windows.WaitManager(ManagerNote::Tx));
  // The display gets the text as it was handed to Send, not just the part that went out.
  EXPECT_EQ(TxDisplay(), "0123456789");
  link.Close();
}

// Opening the port again closes the old pipes and makes new ones. A reader left over from before
// would then read the same port beside the new one, and the two could split a message between
// them, so Close has to end the thread first.
TEST(Rs232Open, ClosingEndsTheReaderBeforeTheNextOpening) {
  RecordingWindows windows;
  WindowsScope scope(&windows);
  PipePort port;
  CRs232Handler link;
  link.SetPort(&port);
  SerialSettings s;
  s.portIndex = 3;
  ASSERT_TRUE(link.Open(s));
  EXPECT_EQ(port.opened.portIndex, 3);
  link.StartThread();
  link.Close();
  EXPECT_FALSE(link.IsOpen());
  ASSERT_TRUE(link.Open(SerialSettings{}));
  link.StartThread();
  port.PeerSend("@TIME_OUT+");
  ASSERT_TRUE(windows.WaitMain(1));
  // Leaves time for a second post, which would show that the message was handled twice.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(windows.Main().size(), 1u);
  link.Close();
}

}  // namespace

namespace {
// The second message must be taken from the buffer without a further read, since no more bytes
// follow to wake the link, and the posts keep the order of arrival.
TEST_F(Rs232Link, TwoMessagesInOneReadAreBothTaken) {
  port.PeerSend("@START_TEST 001100000000000000+@TIME_OUT+");
  EXPECT_EQ(port.PeerReceive(33), "@START_TEST RES 0022222222222222+");
  ASSERT_TRUE(windows.WaitMain(2));
  EXPECT_EQ(windows.Main()[0], MainRequest::HandlerStart);
  EXPECT_EQ(windows.Main()[1], MainRequest::HandlerStop);
}
}  // namespace

#endif  // !_WIN32
