// Table tests of the pure decoders behind the setting loader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "settings/setting_decoders.h"

using namespace qel::settings;

namespace {

// The cleaning runs in a fixed order: cut at the first ';', take what follows an opening quote up
// to the next quote or the end, and drop blanks at the end. Because the cut comes first, a ';'
// inside quotes still ends the text. Characters before the opening quote are lost, as in
// x"quoted"y.
TEST(ProfileText, CommentBlanksAndQuotes) {
  struct Case {
    const char* raw;
    const char* clean;
  } const cases[] = {
      {" ", ""},                        // the reader's default for a missing key
      {"abc  \t", "abc"},
      {"abc ; note", "abc"},
      {"\"a;b\"", "a"},                 // cut at ';' first, then the text after the quote
      {"x\"quoted\"y", "quoted"},
      {"\"open", "open"},
      {"  lead", "  lead"},              // leading blanks are the profile function's business
      {";all comment", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanProfileText(c.raw), c.clean) << c.raw;
}

TEST(ProfileText, FieldCopyCutsPadsAndClearsTail) {
  char f[9];
  // A visible filler, so that a byte CopyToField leaves unwritten shows up in the checks.
  std::memset(f, 'Z', sizeof f);
  // The arguments after the text are the most characters to copy and whether to pad with blanks up
  // to that number. Three letters and five blanks make the eight, and the ninth byte ends the
  // string.
  CopyToField(f, sizeof f, "ABC", 8, true);
  EXPECT_EQ(std::string(f), "ABC     ");
  CopyToField(f, sizeof f, "ABCDEFGHIJ", 8, true);
  EXPECT_EQ(std::string(f), "ABCDEFGH");
  CopyToField(f, sizeof f, "TOSHIBA", 8, false);
  EXPECT_EQ(std::string(f), "TOSHIBA");
  EXPECT_EQ(f[8], '\0');  // no stale byte left after the shorter text
  // The field size wins over a limit of 200: four characters and the terminator fill the five
  // bytes, so a wrong limit cannot write past the field.
  char small[5];
  CopyToField(small, sizeof small, "0123456789", 200, true);  // limit beyond the field
  EXPECT_EQ(std::string(small), "0123");
}

// A value matches when it begins with a code word in exactly this case, so "purnX" still means 256
// and "Plinder8G" matches by its first five letters. A text shorter than the word, another case or
// a leading blank gives 0, which stands for no match.
TEST(Nickname, CodeWords) {
  struct Case {
    const char* value;
    uint16_t mb;
  } const cases[] = {
      {"kestel", 32},   {"brund", 64},      {"tolvin", 128},    {"purn", 256},       {"mordex", 512},
      {"quintar", 1024}, {"zelto", 2048},   {"Plind", 4096},    {"Plinder8G", 4096}, {"purnX", 256},
      {"Kestel", 0},    {"kest", 0},        {"plinder", 0},     {"", 0},             {" kestel", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeNickname(c.value), c.mb) << c.value;
}

// Maker, size and count are decoded independently: an unknown maker still yields size and count,
// and a maker alone yields zeros for both. The size is given in bits and stored in megabytes, so
// 1G becomes 1024 / 8 = 128, 512M becomes 64 and 100M becomes 12. Maker names match in either
// case. A missing number after '*' leaves the count at 0 but keeps the size.
TEST(FlashSetting, MakerSizeAndCount) {
  struct Case {
    const char* value;
    uint8_t maker;
    int32_t size, count;
  } const cases[] = {
      {"samsung 1G*2", 0xEC, 128, 2},
      {"HYNIX 512M*4", 0xAD, 64, 4},
      {"TOSHIBA", 0x98, 0, 0},
      {"Toshiba 4G*1", 0x98, 512, 1},
      {"micron 100M*3", 0x2C, 12, 3},   // truncating division
      {"VD 2G", 0x3B, 0, 0},            // no "G*": nothing parses
      {"ST 1G*", 0x20, 128, 0},
      {"unknown 1G*2", 0, 128, 2},
      {"SAMSUNG 99999999999G*2", 0xEC, 0, 0},  // a size beyond 32 bits is refused
      {"", 0, 0, 0},
  };
  for (const Case& c : cases) {
    FlashExpectation e = DecodeFlashSetting(c.value);
    EXPECT_EQ(e.maker, c.maker) << c.value;
    EXPECT_EQ(e.sizeMB, c.size) << c.value;
    EXPECT_EQ(e.count, c.count) << c.value;
  }
}

// Words match by their beginning and in upper and lower case as written, so "MLC41X" counts as
// "MLC41" while "mlc41" and the shorter "MLC4" give mode 0.
TEST(FlashOp, ModeWords) {
  struct Case {
    const char* value;
    uint8_t mode;
  } const cases[] = {
      {"MLC41", 1},       {"ALL123", 2}, {"MLC42TSB", 3}, {"MLC43TSBID", 4}, {"TSB90nm", 5},
      {"ALLTSBFLASH", 6}, {"MLC4", 0},   {"mlc41", 0},    {"", 0},           {"MLC41X", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeFlashOp(c.value), c.mode) << c.value;
  // Modes 4, 5 and 6 force the maker. Mode 3 does not, although its word contains "TSB" too.
  for (uint8_t m = 0; m <= 6; ++m) EXPECT_EQ(FlashOpForcesToshiba(m), m >= 4) << int(m);
}

// Id0Code reorders the numbers 1 to 7, for example 1 to 4 and 5 to 6, and gives 0 outside that
// range, negative input included. ScanId0Text returns the number as written, not its code: "5"
// stays 5. It skips leading blanks, ignores what follows the digits, and takes a text without a
// number as 0.
TEST(Id0, CodeMapAndScan) {
  const uint8_t expected[] = {0, 4, 1, 2, 3, 6, 5, 7, 0};
  for (int i = 0; i <= 8; ++i) EXPECT_EQ(Id0Code(i), expected[i]) << i;
  EXPECT_EQ(Id0Code(-1), 0);
  EXPECT_EQ(ScanId0Text("5"), 5);
  EXPECT_EQ(ScanId0Text(" 3abc"), 3);
  EXPECT_EQ(ScanId0Text("x"), 0);
  EXPECT_EQ(ScanId0Text(""), 0);
}

// When the low seven bits are 0, 1 or 2, just the low byte is kept: 0x181 has 1 there and becomes
// 0x81. With 3 there the value stays whole, so 0x183 keeps its bit 8. The test leaves bit 7 out,
// which is why 0xFFFFFF80 counts as 0 and becomes 0x80.
TEST(Id15, LowSevenBitsRule) {
  struct Case {
    uint32_t in, out;
  } const cases[] = {
      {0, 0}, {2, 2}, {3, 3}, {0x181, 0x81}, {0x182, 0x82}, {0x183, 0x183}, {0x100, 0}, {0xFFFFFF80u, 0x80},
  };
  for (const Case& c : cases) EXPECT_EQ(ApplyId15Rule(c.in), c.out) << c.in;
}

// The first argument of the 58 and 5A functions is the old byte, and bits outside the composed
// field pass through. In byte 58 the four flags go to bits 2 to 5, so three flags give 0x08 + 0x10
// + 0x20 = 0x38. The functions differ on large flags: 256 counts as 0 for byte 58, where its low 8
// bits are empty, but as set for byte 61.
TEST(BitFields, Bytes58And5AAnd61) {
  EXPECT_EQ(ComposeByte58(1, 1, 0, 0, 0), 0x05);
  EXPECT_EQ(ComposeByte58(3, 1, 0, 0, 0), 0x07);
  EXPECT_EQ(ComposeByte58(0, 1, 0, 0, 0), 0x04);
  EXPECT_EQ(ComposeByte58(0xFF, 0, 0, 0, 0), 0xC3);  // bits 2-5 replaced
  EXPECT_EQ(ComposeByte58(1, 256, 0, 0, 0), 0x01);   // only the low 8 bits count
  EXPECT_EQ(ComposeByte58(0, 0, 1, 1, 1), 0x38);
  EXPECT_EQ(ComposeByte5A(0xF8, 0x7, 1), 0xFF);       // bits 3-7 kept
  EXPECT_EQ(ComposeByte5A(0xFF, 0, 0), 0xF8);
  EXPECT_EQ(ComposeByte5A(0x00, 2, 1), 0x06);
  EXPECT_EQ(ComposeByte61(256, 0, 0), 0x01);          // any non-zero value counts
  EXPECT_EQ(ComposeByte61(0, 1, 1), 0x0A);
}

// One number stands for a range of one, and -1 in both ends means no range. The '~' must follow
// the first number directly, so " 5 ~ 9" ends after the 5, while a blank after the '~' is skipped.
// A second number that cannot be read repeats the first. A first number beyond 32 bits voids the
// range; wrapped, 4294967296 would have become block 0.
TEST(MarkBad, Ranges) {
  struct Case {
    const char* text;
    int32_t first, last;
  } const cases[] = {
      {"100~120", 100, 120}, {"100", 100, 100},  {"", -1, -1},        {"abc~5", -1, -1},
      {"7~xyz", 7, 7},        {" 5 ~ 9", 5, 5},  {"5~ 9", 5, 9},      {"4294967295", -1, -1},
      {"4294967296~1", -1, -1}, {"0~0", 0, 0},
  };
  for (const Case& c : cases) {
    MarkBadRange r = DecodeMarkBad(c.text);
    EXPECT_EQ(r.first, c.first) << c.text;
    EXPECT_EQ(r.last, c.last) << c.text;
  }
}

TEST(ForceFlashId, HexPairs) {
  ForcedFlashId f = DecodeForceFlashId("ECD3");
  EXPECT_EQ(f.enable, 1);
  ASSERT_EQ(f.count, 2u);
  EXPECT_EQ(f.bytes[0], 0xEC);
  EXPECT_EQ(f.bytes[1], 0xD3);
  // Bytes behind the count are zero, not left over.
  EXPECT_EQ(f.bytes[2], 0);
  // An empty text leaves the override switched off, which is what enable tells the caller.
  f = DecodeForceFlashId("");
  EXPECT_EQ(f.enable, 0);
  EXPECT_EQ(f.count, 0u);
  f = DecodeForceFlashId("0102030405060708090A0B0C");  // at most 10 bytes
  EXPECT_EQ(f.count, 10u);
  EXPECT_EQ(f.bytes[9], 0x0A);
  f = DecodeForceFlashId("98Z1");  // stops at the first pair that is not hex
  EXPECT_EQ(f.enable, 1);
  EXPECT_EQ(f.count, 1u);
  f = DecodeForceFlashId("ABC");  // an odd last digit stands alone
  EXPECT_EQ(f.count, 2u);
  EXPECT_EQ(f.bytes[1], 0x0C);
}

// Three readings of the same kind of file name: a known prefix at its start, a version in its
// middle and a checksum before its extension. The prefix is case-sensitive and includes the
// underscore, so "K480" alone fails.
TEST(IspName, PrefixesVersionAndChecksum) {
  for (const char* p : {"K480_", "K466_", "K482_", "K468_", "K450_", "K484_", "K486_"})
    EXPECT_TRUE(HasVerifiedIspPrefix(std::string(p) + "x.bin")) << p;
  for (const char* p : {"k480_", "K470_", "K480", "", "XK480_"}) EXPECT_FALSE(HasVerifiedIspPrefix(p)) << p;

  // The version is the text between "_V" and the next underscore, and both must be there.
  // Otherwise, or with nothing between them, the result is empty. The second argument limits its
  // length: 3 cuts "123456" to "123".
  EXPECT_EQ(IspVersionFromName("K480_V1.23_ABCD.BIN", 80), "1.23");
  EXPECT_EQ(IspVersionFromName("K480_V1.23", 80), "");
  EXPECT_EQ(IspVersionFromName("K480_1.23_ABCD.BIN", 80), "");
  EXPECT_EQ(IspVersionFromName("K480_V__", 80), "");
  EXPECT_EQ(IspVersionFromName("K480_V123456_", 3), "123");

  struct Case {
    const char* path;
    bool ok;
    uint16_t value;
  } const cases[] = {
      {"C:\\isp\\K480_V1_ABCD.BIN", true, 0xABCD},
      {"K480_V1_abcd.bin", true, 0xABCD},
      {"C:\\X.BIN\\K480_V1_1234.BIN", true, 0x1234},  // only the file name counts
      {"C:\\folder.BIN\\abc", false, 0},
      {"ab.BIN", false, 0},                             // no room for four characters
      {"K480_ZZZZ.BIN", false, 0},                      // no number where it should be
      {"K480_12.BIN", false, 0},                        // "0_12": not four hex digits
      {"K480_V1_12G4.BIN", false, 0},                   // "12G4" is no checksum 0x12
      {"K480_V1_ 1AB.BIN", false, 0},
      {"K480_1234.BIN_ABCD.BIN", true, 0xABCD},         // the last ".BIN" is the extension
      {"K480_1234.BIN_ABC.BIN", false, 0},
      {"K480_V1", false, 0},
  };
  // The four characters right before the last ".BIN" are the checksum, in either case, and each
  // must be a hex digit. A name ending in "_ABC.BIN" fails because the underscore is one of the
  // four, and a blank is not skipped as a number reader would do. The value is compared after
  // success alone, so its content after a failure is left open.
  for (const Case& c : cases) {
    uint16_t v = 0;
    EXPECT_EQ(ChecksumFromBinName(c.path, &v), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.path;
    }
  }
}

// Results are in sectors of 512 bytes. A size above 0 decides alone: 1 MB is 2048 sectors whatever
// the image holds. With 0 or -1 the image length counts, rounded up to blocks of 2048 bytes: 5000
// bytes take three blocks, 6144 / 512 = 12 sectors, not the 10 that rounding to sectors would
// give. No image and no size give 0.
TEST(Cdrom, SectorsFromImageAndSize) {
  struct Case {
    bool opened;
    uint64_t bytes;
    int32_t sizeMB;
    uint32_t sectors;
  } const cases[] = {
      {true, 5000, -1, 12},
      {true, 5000, 1, 2048},
      {true, 5000, 0, 12},
      {false, 0, -1, 0},
      {false, 0, 2, 4096},
      {true, 2048, -1, 4},
      {true, 3ull << 30, -1, (3u << 30) / 512},  // 3 GB image: 64-bit length
      {true, 1ull << 42, -1, 0xFFFFFFFFu},      // saturates rather than wraps
      {true, 0, 0x7FFFFFFF, 0xFFFFFFFFu},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CdromSectorsFor(c.opened, c.bytes, c.sizeMB), c.sectors) << c.bytes << " " << c.sizeMB;
}

// The arguments are the tail of the file, its length and the length of the whole file.
// coveredBytes is how much of the file the sum is taken over; it stops before the line break in
// front of the marker, so "a=1" counts 3.
TEST(ChecksumTrailer, FoundOnlyInTheLast32Bytes) {
  const std::string a = "a=1\r\n$CheckSum$=F2";
  ChecksumTrailer t = FindChecksumTrailer(reinterpret_cast<const uint8_t*>(a.data()), a.size(), a.size());
  EXPECT_TRUE(t.found);
  EXPECT_EQ(t.stated, 0xF2);
  EXPECT_EQ(t.coveredBytes, 3u);
  // A tail cut from a longer file: offsets count from the file's start.
  const std::string tail = std::string(10, 'x') + "\r\n$CheckSum$=0x1234" + std::string(3, ' ');
  t = FindChecksumTrailer(reinterpret_cast<const uint8_t*>(tail.data()), tail.size(), 1000);
  EXPECT_TRUE(t.found);
  EXPECT_EQ(t.stated, 0x1234);
  // The tail is 10 + 2 + 17 + 3 = 32 bytes, so it starts at 968 of 1000 and the covered part ends
  // at 978. The "0x" and the blanks after the number do not disturb the reading.
  EXPECT_EQ(t.coveredBytes, 1000 - tail.size() + 10);
  const std::string none = "no trailer here";
  EXPECT_FALSE(FindChecksumTrailer(reinterpret_cast<const uint8_t*>(none.data()), none.size(), none.size()).found);
  EXPECT_FALSE(FindChecksumTrailer(nullptr, 0, 0).found);
}

// The bytes of "a=1" add up to 0x61 + 0x3D + 0x31 = 0xCF. Kept in 16 bits, both "100CF" and
// "FFFF00CF" would look like a match. Leading zeros add nothing to the value, so "0x000CF" is
// still 0xCF.
TEST(ChecksumTrailer, TheWholeNumberIsKept) {
  // 0x100CF has the low half of the sum 0xCF of "a=1": a mismatch all the same.
  struct Case {
    const char* digits;
    uint32_t stated;
  } const cases[] = {{"CF", 0xCF}, {"100CF", 0x100CF}, {"FFFF00CF", 0xFFFF00CF}, {"0x000CF", 0xCF}};
  for (const Case& c : cases) {
    const std::string f = std::string("a=1\r\n$CheckSum$=") + c.digits;
    ChecksumTrailer t = FindChecksumTrailer(reinterpret_cast<const uint8_t*>(f.data()), f.size(), f.size());
    EXPECT_TRUE(t.found) << c.digits;
    EXPECT_EQ(t.stated, c.stated) << c.digits;
  }
}

// The range is the number of counter values a format can show: 10000 for four decimal digits,
// 100000 for five and 0x10000 for four hex digits. 0 means that no range applies.
TEST(SerialCounter, RangeOfEachFormat) {
  struct Case {
    int32_t format;
    uint16_t vid;
    uint32_t range;
  } const cases[] = {
      {-1, 0, 0x10000}, {2, 0, 0x10000}, {5, 0, 0x10000}, {3, 0x0951, 0x10000}, {1, 0, 10000},
      {4, 0, 10000},    {7, 0, 100000},  {6, 0, 0},       {8, 0, 0},            {0, 0, 0},
      {9, 0, 0},        {-5, 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(SerialCounterRange(c.format, c.vid), c.range) << c.format;
  struct InCase {
    uint32_t counter, range, used;
  } const in[] = {
      {0xFFFFFFFFu, 10000, 9999},   {0x80000000u, 10000, 6352},  // -2147483648 mod 10000 = -3648 + 10000
      {12345, 10000, 2345},         {9999, 10000, 9999},         {0xFFFFFFFFu, 0x10000, 0xFFFF},
      {0x80000000u, 0x10000, 0},    {0x12345, 0x10000, 0x2345},  {0xFFFFFFFFu, 100000, 99999},
      {0xFFFFFFFFu, 0, 0xFFFFFFFFu},
  };
  // With a decimal range the counter is taken as signed and a negative remainder is lifted by the
  // range, so 0xFFFFFFFF is -1 and becomes 9999. With 0x10000 the low 16 bits remain. Range 0
  // returns the counter as it is, which also avoids a division by zero.
  for (const InCase& c : in) EXPECT_EQ(SerialCounterInRange(c.counter, c.range), c.used) << c.counter;
}

// What the end of a run writes ("%d" of the signed counter) reads back as
// it was; any other text is no counter at all, not the number the integer
// reading would make of it.
TEST(SerialCounter, TextsTheEndOfARunWrites) {
  struct Case {
    const char* text;
    bool readable;
    int32_t value;
  } const cases[] = {
      {"0", true, 0},           {"116", true, 116},          {"-1", true, -1},
      {"2147483647", true, INT32_MAX}, {"-2147483648", true, INT32_MIN}, {"+7", true, 7},
      {"007", true, 7},         {"", false, 0},              {"4294967296", false, 0},
      {"2147483648", false, 0}, {"-2147483649", false, 0},   {"4294967295", false, 0},
      {"12abc", false, 0},      {"-", false, 0},             {"+", false, 0},
      {"0x10", false, 0},       {"1 2", false, 0},           {"99999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    // The preset value shows that a refused text leaves the caller's number untouched. Accepted is
    // a whole text of digits with at most one sign in front that fits a signed 32-bit number;
    // 2147483648 is one too many.
    int32_t v = 12345;
    EXPECT_EQ(ParseSerialCounterText(c.text, &v), c.readable) << '"' << c.text << '"';
    EXPECT_EQ(v, c.readable ? c.value : 12345) << '"' << c.text << '"';
  }
}

// ScanFirstHex skips leading blanks, takes an optional "0x" and stops at the first character that
// is no hex digit; without a digit it returns false.
TEST(Misc, HexScanDutCountLogPathJoin) {
  uint32_t v = 0;
  EXPECT_TRUE(ScanFirstHex("  1A2B rest", &v));
  EXPECT_EQ(v, 0x1A2Bu);
  EXPECT_TRUE(ScanFirstHex("0x10", &v));
  EXPECT_EQ(v, 0x10u);
  EXPECT_FALSE(ScanFirstHex("zz", &v));
  EXPECT_FALSE(ScanFirstHex("", &v));

  // With plain false the count is cut to its low byte, read as signed, and then limited: 257
  // becomes 1, 272 becomes 16, -5 is negative and becomes 1, 40 becomes 16, and 0 stays 0. With
  // plain true the result is 8 or 16: up to 8 gives 8, more gives 16, and 0 becomes 8.
  struct Duts {
    int32_t in;
    bool plain;
    uint8_t out;
  } const duts[] = {{16, false, 16}, {0, false, 0},    {7, false, 7},   {-5, false, 1}, {40, false, 16},
                    {257, false, 1},  {-256, false, 0}, {272, false, 16}, {5, true, 8},   {8, true, 8},
                    {9, true, 16},    {300, true, 16},  {0, true, 8}};
  for (const Duts& d : duts) EXPECT_EQ(ClampDutCount(d.in, d.plain), d.out) << d.in << d.plain;

  // One separator at the end is dropped, except where it is the root: "C:" without it would mean
  // the current folder of that drive, and "\\" would become empty.
  EXPECT_EQ(NormaliseLogPath("D:\\logs\\"), "D:\\logs");
  EXPECT_EQ(NormaliseLogPath("C:\\"), "C:\\");
  EXPECT_EQ(NormaliseLogPath("."), ".");
  EXPECT_EQ(NormaliseLogPath("\\"), "\\");
  // Shift JIS: 0x95 0x5C is one character, the log folder name's last; a
  // separator after it still goes.
  bool (*sjis)(uint8_t) = [](uint8_t c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); };
  // The second byte of this character has the code of a backslash. The function passed in tells
  // lead bytes, so the path can be read character by character and the folder name is not cut in
  // half.
  EXPECT_EQ(NormaliseLogPath("D:\\\x95\x5C", sjis), "D:\\\x95\x5C");
  EXPECT_EQ(NormaliseLogPath("D:\\\x95\x5C\\", sjis), "D:\\\x95\x5C");
  EXPECT_EQ(NormaliseLogPath("\x95\x5C", sjis), "\x95\x5C");
  EXPECT_EQ(NormaliseLogPath("D:\\logs\\", sjis), "D:\\logs");
  EXPECT_EQ(NormaliseLogPath("D:\\\x95\x5C"), "D:\\\x95") << "a single-byte code page has no such character";
  // JoinPath adds a separator when the folder does not end in one, unlike JoinSettingPath, which
  // adds it regardless.
  EXPECT_EQ(JoinPath("C:\\a", "b"), "C:\\a\\b");
  EXPECT_EQ(JoinPath("C:\\", "b"), "C:\\b");
  // The sum is kept in 16 bits and wraps: 0xFFFF + 2 is 0x10001, which leaves 1.
  EXPECT_EQ(AddByteSum(0xFFFF, reinterpret_cast<const uint8_t*>("\x02"), 1), 1);

  // Relative names go under the start folder, with a leading ".\\" removed; "." and the empty text
  // mean the folder itself. Paths that begin with a drive or a backslash stay as they are, and
  // that includes "d:logs", which is relative to the current folder of its drive.
  struct Resolve {
    const char* path;
    const char* out;
  } const resolve[] = {
      {".", "C:\\line"},           {"", "C:\\line"},         {"logs", "C:\\line\\logs"},
      {".\\logs", "C:\\line\\logs"}, {"D:\\logs", "D:\\logs"}, {"C:\\", "C:\\"},
      {"\\\\srv\\share", "\\\\srv\\share"},  {"\\logs", "\\logs"},  {"d:logs", "d:logs"},
  };
  for (const Resolve& r : resolve) EXPECT_EQ(ResolveInStartFolder(r.path, "C:\\line"), r.out) << r.path;
  // Without a start folder the name is returned unchanged; a separator in front would turn it into
  // a path from the root.
  EXPECT_EQ(ResolveInStartFolder("logs", ""), "logs");
}

}  // namespace
