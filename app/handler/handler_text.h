#pragma once
// The text side of the handler protocols, shared by the RS232 and the TCP
// link: the receive buffer, the framing of a message ('@' ... '+'), the
// site masks, the "@LOT" fields, the end-of-run reports and the traffic
// log's lines. Pure functions and small value types, no I/O.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace qel::handler {

constexpr size_t kReceiveLimit = 500;  // characters the receive buffer holds
constexpr size_t kDisplayLimit = 250;  // characters of a display copy
constexpr size_t kSettingPathLimit = 255;

// The bytes received so far, at most 500 characters. A read that would pass
// the limit keeps what fits and drops the rest; a NUL byte ends nothing (the
// protocol is text, but the buffer is counted, not terminated).
class ReceiveBuffer {
 public:
  void Append(const char* data, size_t n);
  void Clear() { text_.clear(); }
  const std::string& Text() const { return text_; }
  bool Full() const { return text_.size() >= kReceiveLimit; }
  // Holds both an '@' and a '+', or is full: a message to interpret.
  bool HasMessage() const;
  // Takes one message off the front: up to and including the first '+',
  // and the bytes after it up to the next '@' (a line end, noise): they
  // belong to that message, are logged and echoed with it or dropped with
  // it. Everything when there is no '+' (a full buffer of noise). What
  // follows stays for the next turn: two messages that arrive in one read
  // are both interpreted.
  std::string TakeMessage();
  // What the manager's receive display shows: at most 250 characters, for
  // the display to copy (a read shows the buffer without a copy of its own).
  std::string_view DisplayText() const { return std::string_view(text_).substr(0, kDisplayLimit); }

 private:
  std::string text_;
};

// Every character below 0x20 or above 'z' becomes '.'.
std::string Sanitize(std::string_view raw);

// One buffered message as the links interpret it.
struct LanMessage {
  std::string raw;    // the buffer as received (echoes send this)
  std::string shown;  // sanitized: what the traffic log gets
  std::string text;   // sanitized and cut before the first '+'
  std::string rawText;  // as received, cut before the first '+'
};
LanMessage MakeMessage(std::string_view raw);

// ---- RS232 "@START_TEST ": the mask is the 15th character on, counting the "@"
// (the command word, a blank and two more characters skipped) and is at
// most 14 characters long; a shorter message gives an empty mask.
std::string Rs232StartMask(std::string_view message);
// "@START_TEST RES " + 16 digits + '+': '2' for a site whose mask byte is
// '0', '0' for every other site.
std::string Rs232StartReply(std::string_view siteMask16);

// ---- TCP "@START_TEST ": the mask is the 13th character on, counting the "@"
// (directly after the blank), at most 16 characters.
std::string LanStartMask(std::string_view message);
// Sites the handler loaded among the first 12 of the padded mask.
int LanExpectedCount(std::string_view siteMask16);
// The reply to a start with no site: "@TEST_DONE" and twelve " FFFF", sent
// as it stands: this one reply has no closing '+'.
std::string LanNoSiteReply();

// ---- "@LOT op|sub|pc|handler". Fields are present only as far as their
// separators are: one '|' gives only the first. Read from the message as
// received: the separator is above 'z' and would not survive sanitizing;
// the fields themselves come back sanitized.
struct LotFields {
  bool any = false;  // "@LOT " and a '|' were found
  std::string opNum, subLot, pcNum, handlerNum;
  bool hasSubLot = false, hasPcNum = false;
};
LotFields ParseLot(std::string_view message);
constexpr size_t kLotFieldLimit = 63;  // characters kept of each field

// ---- "DOWNLOADINI <name>.INI": the name (upper-cased, up to and including
// ".INI"); empty when the buffer holds no such command. A name may reach
// into a sub-folder of the INI folder; one that leaves it ("..", a drive)
// is unsafe to open and gives *refused = true.
std::string DownloadIniName(std::string_view buffer, bool* refused);
// "%s\%s": the INI folder ([INI] Path, a trailing '\' removed unless it
// follows ':') and the name. Empty when the result would pass 255
// characters.
std::string SettingPathInFolder(std::string folder, std::string_view name);

// ---- Where a command word counts. A handler's message may carry its word
// with other text around it ("FINISH+", "TEST FINISH", "@CLOSE_AP" without
// its '+', a word after a stray '@'): the links look for the word anywhere.
// Only an "@LOT" message is batch text: from "@LOT " to its '+' (to the end
// of the text while the '+' has not come) no word counts, or a lot named
// "FINISHED..." would drop its data with a FINISHFAIL and a field
// "CLOSE_AP" would end the program.
struct CommandWord {
  std::string_view word;
  // An occurrence followed by this is not the word: the program's own
  // "@RESET_HUB_OK", echoed back by a handler, is no request for a reset.
  std::string_view notFollowedBy = {};
};
// Where the word stands, outside every "@LOT" message; npos when nowhere.
size_t FindCommandWord(std::string_view text, const CommandWord& word);
// The first word of the table found in the text, in the table's order:
// its index (the table's size when none) and, in *at, where it stands.
size_t FindFirstCommand(std::string_view text, const CommandWord* table, size_t count, size_t* at);

// The RS232 link's bare commands, looked for over its whole receive buffer
// in the link's order: DOWNLOADINI (with a name up to ".INI"), FINISH,
// CLOSE_AP.
enum class BareCommand { None, DownloadIni, Finish, CloseAp };
struct BareCommandFound {
  BareCommand kind = BareCommand::None;
  std::string iniName;  // DOWNLOADINI: the name, upper-cased, up to ".INI"
  bool refused = false;  // DOWNLOADINI: the name leaves the INI folder
};
BareCommandFound FindBareCommand(std::string_view buffer);

// ---- End-of-run reports.
struct SiteResult {
  uint8_t portState = 0xFF;  // g_portState of the slot
  uint8_t result = 0;        // the slot's result code
  bool deviceMatched = true; // the disk layer matched its device to its port
};

// RS232: "@TEST_DONE 1 " then per slot 0-15 "FF " (not tested), "%02d " or,
// for codes above 100, "%02X ", then "+" (code 100 goes out as "100 "). A slot is not tested when
// it is not below dutCount, its site byte is '0', or it was excluded
// (PORT_EXCLUDED) with result 0. An empty site mask tests every slot.
std::string Rs232TestDoneReport(const SiteResult (&slots)[16], std::string_view siteMask, int dutCount);

// TCP: "@TEST_DONE" then per site 0-11: " FFFF" when the site is 6 or higher
// or its mask byte is not '1'; " 00FF" for an excluded slot with result 0;
// else " %04d" of the result, 23 when the site is not confirmed (bit clear
// in siteBits) or its device not matched; then "+".
std::string LanTestDoneReport(const SiteResult (&slots)[16], std::string_view siteMask, uint16_t siteBits);

// ---- Traffic log: "\n<time> Rx: " or "\n<time> Tx: " then the bytes.
std::string TrafficLogEntry(bool receive, const std::string& timeText, std::string_view bytes);
std::string FormatLocalTime(const char* format, const std::tm& t);

// ---- Serial port settings by the manager's list indexes.
struct SerialSettings {
  int portIndex = 0;    // 0-9: COM1-COM10
  int baudIndex = 1;    // 0: 4800, 1: 9600, 2: 19200, 3: 38400, 4: 115200
  int dataBitsIndex = 1;  // 0: 7, 1: 8
  int parityIndex = 0;  // 0: none, 1: odd, 2: even
  int stopIndex = 0;    // 0: 1, 1: 1.5, 2: 2
};
int SerialPortNumber(int portIndex);  // 1-10; an index outside 0-9 gives 1
int SerialBaudRate(int baudIndex);    // any other index: 9600
// "RS232 open: COM%d,%d00,%d,%s,%s".
std::string SerialOpenLogText(const SerialSettings& s);

}  // namespace qel::handler
