/*
 * Checks the text rules of the handler protocol as plain functions, without a port, a socket or a
 * thread. Received bytes gather in a ReceiveBuffer, leave it as whole messages, are made printable
 * by MakeMessage and are then read for start masks, lot fields or command words. The report
 * functions go the other way, from site results to the line that is sent. Bare commands are
 * searched for in the buffer text itself, because they may come without '@' or '+'. Where a test
 * walks a table of cases, SCOPED_TRACE names the one that failed.
 */
#include "app/handler/handler_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace qel::handler;

namespace {

// n must not be negative: the cast would turn it into a huge length and std::string would throw.
std::string Repeat(char c, int n) { return std::string(size_t(n), c); }

// In the first case "00" is skipped and, of the eighteen characters behind it, 1111 and ten zeros
// are kept. The reply turns the digits round: '0' stands for a loaded site, '2' for a site that is
// not loaded or that the mask does not reach.
TEST(HandlerText, Rs232StartMaskSkipsTwoCharactersAndKeepsFourteen) {
  struct Case {
    const char* name;
    std::string message;
    std::string mask;
    std::string reply;
  };
  const Case cases[] = {
      {"four loaded sites", "@START_TEST 00" + Repeat('1', 4) + Repeat('0', 14), "1111" + Repeat('0', 10),
       "@START_TEST RES 0000" + Repeat('2', 12) + "+"},
      {"longer mask is cut", "@START_TEST xx" + Repeat('1', 16), Repeat('1', 14),
       "@START_TEST RES " + Repeat('0', 14) + "22+"},
      {"noise before the @", "\r\n@START_TEST 0010", "10", "@START_TEST RES 02" + Repeat('2', 14) + "+"},
      {"message too short for a mask", "@START_TEST 0", "", "@START_TEST RES " + Repeat('2', 16) + "+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Rs232StartMask(c.message), c.mask);
    EXPECT_EQ(Rs232StartReply(c.mask), c.reply);
    // The prefix has 16 characters, the sites another 16 and the '+' is one more, so the length
    // does not depend on the mask.
    EXPECT_EQ(Rs232StartReply(c.mask).size(), 33u);
  }
}

// The LAN form skips nothing after the blank and keeps the mask at its full length. The limit of
// twelve sites applies only to the count, so the mask with fifteen '1' characters below gives 11.
TEST(HandlerText, LanStartMaskAndExpectedCount) {
  struct Case {
    std::string message;
    std::string mask;
    int expected;
  };
  const Case cases[] = {
      {"@START_TEST " + Repeat('0', 16), Repeat('0', 16), 0},
      {"@START_TEST 1101", "1101", 3},
      // Only the first twelve sites count; a byte other than '1' is no drive.
      {"@START_TEST 2" + Repeat('1', 11) + "1111", "2" + Repeat('1', 11) + "1111", 11},
      {"@START_TEST ", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(LanStartMask(c.message), c.mask);
    EXPECT_EQ(LanExpectedCount(c.mask), c.expected);
  }
  // One FFFF for each of the twelve sites and no '+' at the end, unlike the report after a run.
  EXPECT_EQ(LanNoSiteReply(), "@TEST_DONE FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF");
}

// A middle field counts only once the separator behind it is there. In "OP7|SUB2" the '|' closes
// OP7, but nothing closes SUB2, so hasSubLot stays false. The handler number is what follows the
// third separator and needs none of its own.
TEST(HandlerText, LotFieldsAreSetAsFarAsTheirSeparatorsGo) {
  LotFields four = ParseLot("@LOT OP7|SUB2|PC3|H9");
  EXPECT_TRUE(four.any);
  EXPECT_EQ(four.opNum, "OP7");
  EXPECT_TRUE(four.hasSubLot);
  EXPECT_EQ(four.subLot, "SUB2");
  EXPECT_TRUE(four.hasPcNum);
  EXPECT_EQ(four.pcNum, "PC3");
  EXPECT_EQ(four.handlerNum, "H9");

  LotFields two = ParseLot("@LOT OP7|SUB2");
  EXPECT_TRUE(two.any);
  EXPECT_EQ(two.opNum, "OP7");
  EXPECT_FALSE(two.hasSubLot);
  EXPECT_FALSE(two.hasPcNum);

  EXPECT_FALSE(ParseLot("@LOT OP7").any);
  // A separator alone is not enough: without the "@LOT " prefix nothing is set.
  EXPECT_FALSE(ParseLot("@HELLO a|b").any);
  // A field is bounded whatever the handler sends.
  EXPECT_EQ(ParseLot("@LOT " + Repeat('A', 400) + "|x").opNum.size(), kLotFieldLimit);
}

// The name begins after the blank behind the command word, ends with ".ini" in either case and
// comes back in capitals. A missing blank or an incomplete ending gives an empty name but no
// refusal, so a name still arriving is not taken for a bad one. A parent folder or a drive letter
// sets refused, and the name is returned all the same.
TEST(HandlerText, DownloadIniNames) {
  struct Case {
    const char* buffer;
    const char* name;
    bool refused;
  };
  const Case cases[] = {
      {"DOWNLOADINI abc.ini", "ABC.INI", false},
      {"xxDOWNLOADINI P-100.Ini\r\n", "P-100.INI", false},
      {"DOWNLOADINI abc.in", "", false},
      {"DOWNLOADINIabc.ini", "", false},
      {"DOWNLOADINI ..\\..\\windows\\win.ini", "..\\..\\WINDOWS\\WIN.INI", true},
      {"DOWNLOADINI c:x.ini", "C:X.INI", true},
      // A sub-folder of the INI folder is the manager's to check.
      {"DOWNLOADINI sub\\p1.ini", "SUB\\P1.INI", false},
      {"DOWNLOADINI sub/p1.ini", "SUB/P1.INI", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buffer);
    bool refused = false;
    EXPECT_EQ(DownloadIniName(c.buffer, &refused), c.name);
    EXPECT_EQ(refused, c.refused);
  }
}

// A backslash joins folder and name unless the folder already ends in one; the bare drive root
// gets one in any case.
TEST(HandlerText, SettingPathInTheIniFolder) {
  EXPECT_EQ(SettingPathInFolder(".", "A.INI"), ".\\A.INI");
  EXPECT_EQ(SettingPathInFolder("D:\\ini\\", "A.INI"), "D:\\ini\\A.INI");
  EXPECT_EQ(SettingPathInFolder("C:\\", "A.INI"), "C:\\\\A.INI");
  // The folder has 3 + 240 = 243 characters. With a separator and AB.INI the path has 250 and is
  // accepted; with the 24 character name it would have 268, and a path that is too long comes back
  // empty, not cut.
  const std::string folder = "D:\\" + Repeat('f', 240);
  EXPECT_EQ(SettingPathInFolder(folder, "AB.INI").size(), 250u);
  EXPECT_EQ(SettingPathInFolder(folder, Repeat('N', 20) + ".INI"), "");
}

// Without a '+' the buffer counts as a message only when it is full, so endless noise cannot block
// the line. The first 255 characters are not yet a message; the next 255 reach the limit and the
// surplus is dropped.
TEST(HandlerText, ReceiveBufferKeepsFiveHundredAndShowsTwoHundredFifty) {
  ReceiveBuffer b;
  const std::string noise = Repeat('x', 255);
  b.Append(noise.data(), noise.size());
  EXPECT_FALSE(b.HasMessage());
  // A copy of 255 characters would not fit the display.
  EXPECT_EQ(b.DisplayText().size(), kDisplayLimit);
  b.Append(noise.data(), noise.size());
  EXPECT_EQ(b.Text().size(), kReceiveLimit);
  EXPECT_TRUE(b.HasMessage());
  // The buffer must be emptied first: while it is full it counts as a message whatever is
  // appended.
  b.Clear();
  b.Append("@A", 2);
  EXPECT_FALSE(b.HasMessage());
  b.Append("B+", 2);
  EXPECT_TRUE(b.HasMessage());
}

// TakeMessage does not stop at the '+' but just before the next '@'. That keeps a line end, or the
// "ok+" of the fourth case, with the message it follows, and the next message starts cleanly at
// its '@'.
TEST(HandlerText, TheBytesAfterAPlusGoWithItsMessageUpToTheNextAt) {
  struct Case {
    std::string received;
    std::vector<std::string> messages;  // taken in turn
    std::string left;                   // waits for more
  };
  const Case cases[] = {
      {"@X+\r\n", {"@X+\r\n"}, ""},
      {"@X+\r\n@Y+\r\n", {"@X+\r\n", "@Y+\r\n"}, ""},
      {"@X+\r\n@Y", {"@X+\r\n"}, "@Y"},
      {"\r\n@X+ok+@Y+", {"\r\n@X+ok+", "@Y+"}, ""},
      {"+@", {"+"}, "@"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.received);
    ReceiveBuffer b;
    b.Append(c.received.data(), c.received.size());
    std::vector<std::string> taken;
    while (b.HasMessage()) taken.push_back(b.TakeMessage());
    EXPECT_EQ(taken, c.messages);
    // The remainder holds no '+', which ends the loop above, but it must stay in the buffer for a
    // later read to complete it.
    EXPECT_EQ(b.Text(), c.left);
  }
}

// raw keeps the bytes as they came, shown is all of them made printable, and text stops before the
// '+'. The brace becomes a dot just like a control character, while 'z' is kept.
TEST(HandlerText, MessagesAreSanitizedAndCutAtThePlus) {
  const LanMessage m = MakeMessage(std::string("@A\x01{b+C\r", 8));
  EXPECT_EQ(m.raw, std::string("@A\x01{b+C\r", 8));
  EXPECT_EQ(m.shown, "@A..b+C.");
  EXPECT_EQ(m.text, "@A..b");
  EXPECT_EQ(Sanitize(std::string("\xFFz\x7F", 3)), ".z.");
}

SiteResult Site(uint8_t portState, uint8_t result, bool matched = true) { return {portState, result, matched}; }

// A field is two characters and a blank, and only the value 100 needs a third digit. FF stands for
// a slot whose mask character is '0' (slot 7) or that lies at or above the DUT count (slots 10 to
// 15 with a count of 10).
TEST(HandlerText, Rs232ReportFieldsAreThreeCharactersEach) {
  SiteResult slots[16];
  for (auto& s : slots) s = Site(0, 0);
  slots[1] = Site(0, 5);
  slots[2] = Site(0, 100);  // decimal, three digits
  slots[3] = Site(0, 114);  // above 100: hex
  slots[4] = Site(0xFE, 0);  // excluded socket
  // Exclusion shows as FF only while the result is 0: slot 5 is excluded as well, but its result
  // 23 is reported.
  slots[5] = Site(0xFE, 23);
  slots[6] = Site(0x80, 23);
  std::string mask = "1111111011111111";
  const std::string r = Rs232TestDoneReport(slots, mask, 10);
  EXPECT_EQ(r, "@TEST_DONE 1 00 05 100 72 FF 23 23 FF 00 00 FF FF FF FF FF FF +");
  // The edges of the two forms: 99 and 100 decimal, 101 hex.
  slots[0] = Site(0, 99);
  slots[1] = Site(0, 101);
  EXPECT_EQ(Rs232TestDoneReport(slots, mask, 3), "@TEST_DONE 1 99 65 100 FF FF FF FF FF FF FF FF FF FF FF FF FF +");
  slots[0] = Site(0, 0);
  slots[1] = Site(0, 5);
  // An empty mask tests every slot below the DUT count.
  EXPECT_EQ(Rs232TestDoneReport(slots, "", 2), "@TEST_DONE 1 00 05 FF FF FF FF FF FF FF FF FF FF FF FF FF FF +");
}

// Exclusion gives 00FF. A device not matched to its port and a site not confirmed both give 0023,
// although the result in their slots is 0.
TEST(HandlerText, LanReportByConfirmationAndMatch) {
  SiteResult slots[16];
  for (auto& s : slots) s = Site(0, 0);
  slots[1] = Site(0, 9);
  slots[2] = Site(0xFE, 0);
  slots[3] = Site(0, 0, false);  // device not matched to its port
  slots[4] = Site(0, 0);         // not confirmed (bit clear)
  slots[7] = Site(0, 0);
  const std::string mask = "111111110000";
  // Bit n belongs to site n: 0xEF is 1110 1111, which leaves bit 4 clear.
  const uint16_t bits = 0x00EF;  // all but site 4
  EXPECT_EQ(LanTestDoneReport(slots, mask, bits),
            "@TEST_DONE 0000 0009 00FF 0023 0023 0000 FFFF FFFF FFFF FFFF FFFF FFFF+");
  // A site the handler did not load reports FFFF whatever its slot holds.
  EXPECT_EQ(LanTestDoneReport(slots, "0", bits).substr(0, 15), "@TEST_DONE FFFF");
}

TEST(HandlerText, SerialSettingsTexts) {
  SerialSettings s;
  EXPECT_EQ(SerialOpenLogText(s), "RS232 open: COM1,9600,8,None,1");
  // The numbers are positions in lists, not values: 9 is the tenth port, COM10, and 4 selects
  // 115200 baud.
  s = {9, 4, 0, 2, 1};
  EXPECT_EQ(SerialOpenLogText(s), "RS232 open: COM10,115200,7,Even,1.5");
  // A position outside its list falls back to a default instead of failing: port positions end at
  // 9, so 10 gives COM1, and baud position 7 gives 9600.
  EXPECT_EQ(SerialPortNumber(10), 1);
  EXPECT_EQ(SerialPortNumber(-1), 1);
  EXPECT_EQ(SerialBaudRate(7), 9600);
  EXPECT_EQ(SerialBaudRate(0), 4800);
}

}  // namespace

namespace {
// text shows each '|' as a dot, so the fields can no longer be split there and ParseLot has to be
// given rawText. The control character still ends up as a dot in its field, and the tail behind
// the '+' does not reach the last one.
TEST(HandlerText, LotSeparatorsSurviveTheSanitizing) {
  const LanMessage m = MakeMessage("@LOT A\x01|B|C|D+tail");
  EXPECT_EQ(m.text, "@LOT A..B.C.D");
  const LotFields f = ParseLot(m.rawText);
  ASSERT_TRUE(f.hasPcNum);
  EXPECT_EQ(f.opNum, "A.");
  EXPECT_EQ(f.handlerNum, "D");
}
}  // namespace

namespace {

// A lot message reaches from "@LOT " to its '+' or, until that comes, to the end of the buffer,
// and words inside it are batch text. If several commands stand outside it, download wins over
// finish and finish over close. A download whose name is incomplete does not hold back the others.
TEST(HandlerText, ABareCommandCountsWhereverItStandsButInALotMessage) {
  struct Case {
    const char* name;
    std::string buffer;
    BareCommand kind;
    std::string iniName;
  };
  const Case cases[] = {
      {"bare word", "FINISH", BareCommand::Finish, ""},
      {"bare word on a line of its own", "\r\nCLOSE_AP\r\n", BareCommand::CloseAp, ""},
      {"ended with a plus", "FINISH+", BareCommand::Finish, ""},
      {"framed word", "@CLOSE_AP+", BareCommand::CloseAp, ""},
      {"framed, its plus still to come", "@CLOSE_AP", BareCommand::CloseAp, ""},
      {"framed word with a field", "@FINISH 1+", BareCommand::Finish, ""},
      {"after a stray @", "@ x\r\nFINISH", BareCommand::Finish, ""},
      {"with other text on its line", "TEST FINISH", BareCommand::Finish, ""},
      {"inside a longer word", "FINISHED", BareCommand::Finish, ""},
      {"glued to noise", "xxCLOSE_AP", BareCommand::CloseAp, ""},
      {"in a lot field", "@LOT CLOSE_AP|FINISH|PC|H+", BareCommand::None, ""},
      {"in a lot field still arriving", "@LOT OP|SUB|CLOSE_AP", BareCommand::None, ""},
      {"in a second lot message still arriving", "@LOT A|B+@LOT FINISHED|", BareCommand::None, ""},
      {"after a lot message", "@LOT OP|SUB+FINISH", BareCommand::Finish, ""},
      {"before a lot message", "FINISH @LOT OP|SUB", BareCommand::Finish, ""},
      {"download", "DOWNLOADINI p1.ini", BareCommand::DownloadIni, "P1.INI"},
      {"download glued to noise", "xxDOWNLOADINI a.ini", BareCommand::DownloadIni, "A.INI"},
      {"download in a lot field", "@LOT DOWNLOADINI A.INI|B+", BareCommand::None, ""},
      {"download before close, whatever the order", "CLOSE_AP\r\nDOWNLOADINI a.Ini", BareCommand::DownloadIni,
       "A.INI"},
      {"finish before close, whatever the order", "CLOSE_AP\nFINISH", BareCommand::Finish, ""},
      {"download without its name yet, then finish", "DOWNLOADINI p1.i FINISH", BareCommand::Finish, ""},
      {"download without its name yet", "DOWNLOADINI p1.i", BareCommand::None, ""},
      {"nothing", "", BareCommand::None, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BareCommandFound f = FindBareCommand(c.buffer);
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.iniName, c.iniName);
    EXPECT_FALSE(f.refused);
  }
  // The refusal has to come through the search as well, or a bad name would look like an ordinary
  // download.
  EXPECT_TRUE(FindBareCommand("DOWNLOADINI ..\\x.ini").refused);
  EXPECT_TRUE(FindBareCommand("DOWNLOADINI d:x.ini").refused);
}

// The second text of a CommandWord is an ending that cancels a match. In "@RESET_HUB_OK
// @RESET_HUB" the first place is passed over and the search goes on to 14. A second "@LOT " inside
// an open lot message changes nothing; the next '+' ends both.
TEST(HandlerText, ACommandWordIsFoundInItsMessageButNotInALotMessage) {
  struct Case {
    std::string message;
    CommandWord word;
    size_t at;
  };
  constexpr size_t kNone = std::string_view::npos;
  const Case cases[] = {
      {"@LANTest", {"@LANTest"}, 0},
      {"..@LANTest", {"@LANTest"}, 2},
      {"@LANTest1", {"@LANTest"}, 0},
      {"@HELLO @RESET_HUB", {"@RESET_HUB", "_OK"}, 7},
      // The program's own reply, echoed back, asks for nothing.
      {"@RESET_HUB_OK", {"@RESET_HUB", "_OK"}, kNone},
      {"@RESET_HUB_OK @RESET_HUB", {"@RESET_HUB", "_OK"}, 14},
      {"@TIME_OUT 3", {"@TIME_OUT"}, 0},
      {"@LOT A @CLOSE_AP", {"@CLOSE_AP"}, kNone},
      {"@LOT A|@TIME_OUT|C|D", {"@TIME_OUT"}, kNone},
      {"@TIME_OUT @LOT A|B", {"@TIME_OUT"}, 0},
      {"@LOT A|B+@TIME_OUT", {"@TIME_OUT"}, 9},
      {"@LOT A @LOT B+ @LOT C @TIME_OUT", {"@TIME_OUT"}, kNone},
      {"CLOSE_AP", {"@CLOSE_AP"}, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " / " + std::string(c.word.word));
    EXPECT_EQ(FindCommandWord(c.message, c.word), c.at);
  }
  // The first word of the table that is found, in the table's order, not
  // the word that stands first.
  const CommandWord table[] = {{"@LANTest"}, {"@CLOSE_AP"}, {"@TIME_OUT"}};
  size_t at = 0;
  // @TIME_OUT stands first in the text, but @LANTest is entry 0 of the table, so the result is 0
  // and its position is 10.
  EXPECT_EQ(FindFirstCommand("@TIME_OUT @LANTest", table, 3, &at), 0u);
  EXPECT_EQ(at, 10u);
  // No match returns the table size, which is not a valid index, and replaces the old position
  // with npos.
  EXPECT_EQ(FindFirstCommand("@HELLO", table, 3, &at), 3u);
  EXPECT_EQ(at, kNone);
}

}  // namespace

namespace {
TEST(HandlerText, AStreamInPiecesFindsEachCommandAtTheReadThatCompletesIt) {
  // Byte by byte, as a slow line delivers them: a word counts at the byte
  // that completes it (DOWNLOADINI at its ".INI"), a word in a lot message
  // never, whether its '+' came or not.
  const struct {
    std::string stream;
    BareCommand kind;
    size_t completedAt;  // bytes read when the command is found
  } cases[] = {
      {"@LOT A|FINISH|C|D+\r\nCLOSE_AP", BareCommand::CloseAp, 28},
      {"noise\x01@LOT X|Y+DOWNLOADINI a.ini", BareCommand::DownloadIni, 32},
      {"CLOSE_A\r\n@FINISH+", BareCommand::Finish, 16},
      {"@START_TEST 0011+@CLOSE_AP+", BareCommand::CloseAp, 26},
      {"A FINISH and more\rCLOSE_AP", BareCommand::Finish, 8},
      {"DOWNLOADINI  A LONG NAME OF A SETTING.ini", BareCommand::DownloadIni, 41},
      {"@LOT OP|SUB|CLOSE_AP|FINISHED", BareCommand::None, 0},
  };
  // The first case adds up to 18 characters of lot message, 2 of line end and 8 of CLOSE_AP, which
  // makes 28; the FINISH in the lot field is passed over on the way.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    size_t found = 0;
    BareCommand kind = BareCommand::None;
    // Each pass searches the whole prefix again from its first byte, as happens with a buffer that
    // grows between reads. Stopping at the first hit makes found the smallest number of bytes that
    // is enough.
    for (size_t n = 1; n <= c.stream.size() && kind == BareCommand::None; ++n) {
      kind = FindBareCommand(std::string_view(c.stream.data(), n)).kind;
      if (kind != BareCommand::None) found = n;
    }
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(found, c.completedAt);
  }
}
}  // namespace
