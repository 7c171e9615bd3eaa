// The setting-database file: building, reading back, and refusing files
// that are foreign, altered or malformed.
#include <gtest/gtest.h>

#include "settings/select/password_cipher.h"
#include "settings/select/vdt_file.h"
#include "settings/byte_order.h"

namespace qel::select {
namespace {

std::vector<uint8_t> Ini(size_t n) {
  std::string s = "[OEM]\r\nPN=100\r\nVID=0x13FE\r\n";
  while (s.size() < n) s += "; filler line\r\n";
  s.resize(n);
  return std::vector<uint8_t>(s.begin(), s.end());
}

void FixChecksum(std::vector<uint8_t>& f) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 4 < f.size(); ++i) sum += f[i];
  PutLE32(f.data() + f.size() - 4, sum);
}

TEST(VdtFile, GeneratorIsTheRuntimes) {
  CrtRandom r(0);
  EXPECT_EQ(r.Next(), 38);
  EXPECT_EQ(r.Next(), 7719);
  EXPECT_EQ(r.Next(), 21238);
  CrtRandom one(1);
  EXPECT_EQ(one.Next(), 41);
  EXPECT_EQ(one.Next(), 18467);
}

TEST(VdtFile, RoundTripAndSizes) {
  struct Case {
    size_t iniSize, fileSize;
  };
  const Case cases[] = {{100, 8263}, {0, 8263}, {7999, 8263}, {8000, 8263}, {9000, 9263}};
  for (const Case& c : cases) {
    const VdtBuilt b = BuildVdtFile(Ini(c.iniSize), "c:\\set\\a.ini", "2026-01-02 03:04:05");
    ASSERT_EQ(b.error, VdtBuildError::None);
    EXPECT_EQ(b.bytes.size(), c.fileSize) << c.iniSize;
    EXPECT_EQ(GetLE32(b.bytes.data() + b.bytes.size() - 4), b.checksum);
    EXPECT_EQ(GetLE16(b.bytes.data() + 256), c.iniSize);
    const VdtParsed p = ParseVdtFile(b.bytes);
    ASSERT_EQ(p.error, VdtReadError::None) << c.iniSize;
    EXPECT_EQ(p.ini, Ini(c.iniSize));
    EXPECT_EQ(p.sourceName, "C:\\SET\\A.INI");
    EXPECT_EQ(p.sourceDate, "2026-01-02 03:04:05");
    EXPECT_EQ(p.checksum, b.checksum);
  }
}

TEST(VdtFile, LayoutAndDeterminism) {
  const VdtBuilt a = BuildVdtFile(Ini(100), "x.ini", "d");
  const VdtBuilt b = BuildVdtFile(Ini(100), "x.ini", "d");
  EXPECT_EQ(a.bytes, b.bytes);
  const std::string head(reinterpret_cast<const char*>(a.bytes.data()));
  EXPECT_EQ(head,
            "VD USB Setting Format Ver 1.0 created by VD USB MP Ver 2.173\r\nOriginal INI=X.INI\r\n"
            "Original INI file date=d\r\n\r\n\r\n\r\n\r\n\r\n");
  // The INI is not readable in the file.
  const std::string all(a.bytes.begin(), a.bytes.end());
  EXPECT_EQ(all.find("VID=0x13FE"), std::string::npos);
  // The byte after the NUL is plain filler: the body is filled from offset
  // 0 with successive values, so offset i holds value i.
  CrtRandom r(0);
  for (size_t i = 0; i < head.size() + 1; ++i) r.Next();
  EXPECT_EQ(a.bytes[head.size() + 1], static_cast<uint8_t>(r.Next()));
}

TEST(VdtFile, AlteredForeignAndMalformedFilesAreRefused) {
  const std::vector<uint8_t> good = BuildVdtFile(Ini(100), "a.ini", "d").bytes;
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    VdtReadError error;
  };
  std::vector<uint8_t> iniByte = good;
  iniByte[300] ^= 1;
  std::vector<uint8_t> header = good;
  header[3] = 'X';
  FixChecksum(header);
  std::vector<uint8_t> longN = good;
  PutLE16(longN.data() + 256, static_cast<uint32_t>(good.size() - 263 + 1));
  FixChecksum(longN);
  std::vector<uint8_t> shortFile(good.begin(), good.begin() + 262);
  FixChecksum(shortFile);
  const Case cases[] = {
      {"one INI byte changed", iniByte, VdtReadError::WrongChecksum},
      {"foreign header", header, VdtReadError::WrongHeader},
      {"length beyond the file", longN, VdtReadError::BadLength},
      {"shorter than the fixed part", shortFile, VdtReadError::TooShort},
      {"empty", {}, VdtReadError::TooShort},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseVdtFile(c.bytes).error, c.error) << c.what;

  // The largest length that fits is read: an INI that fills the small body.
  const std::vector<uint8_t> fits = BuildVdtFile(Ini(8000), "a.ini", "d").bytes;
  ASSERT_EQ(fits.size(), 8263u);
  EXPECT_EQ(ParseVdtFile(fits).ini.size(), 8000u);
}

// A file laid out by hand from the format: header, NUL, filler to 255, the
// low 16 bits of n, the salt, the INI and filler scrambled with the key and
// the salt, the byte sum. Filler is zero here: any filler is well-formed.
// bodySize 0: the size the writer gives it.
std::vector<uint8_t> HandMadeVdt(const std::vector<uint8_t>& ini, uint8_t salt, size_t bodySize = 0) {
  const std::string header =
      "VD USB Setting Format Ver 1.0 created by VD USB MP Ver 2.173\r\nOriginal INI=C:\\BIG.INI\r\n"
      "Original INI file date=2026-01-02 03:04:05\r\n\r\n\r\n\r\n\r\n\r\n";
  const size_t n = ini.size(), body = bodySize ? bodySize : n < 8000 ? 8259 : n + 259;
  std::vector<uint8_t> f(body + 4, 0);
  std::copy(header.begin(), header.end(), f.begin());
  std::copy(ini.begin(), ini.end(), f.begin() + 259);
  for (size_t i = header.size() + 2; i < body; ++i)
    if (i < 256 || i > 258) f[i] ^= static_cast<uint8_t>(kKeyString[i % 62]) ^ salt;
  f[256] = static_cast<uint8_t>(n);
  f[257] = static_cast<uint8_t>(n >> 8);
  f[258] = salt;
  FixChecksum(f);
  return f;
}

TEST(VdtFile, LargeSettingWithManyEntriesIsRead) {
  for (size_t n : {size_t(100), size_t(8000), size_t(65535), size_t(65536), size_t(300000)}) {
    std::string text = "[OEM]\r\nPN=BIG\r\n[Block Manager]\r\n";
    for (int k = 0; text.size() < n; ++k) text += "MarkBad" + std::to_string(k) + "=" + std::to_string(k) + "~9\r\n";
    text.resize(n);
    const std::vector<uint8_t> ini(text.begin(), text.end());
    const VdtParsed p = ParseVdtFile(HandMadeVdt(ini, 0x5A));
    EXPECT_EQ(p.error, VdtReadError::None) << n;
    EXPECT_EQ(p.ini, ini) << n;
    EXPECT_EQ(p.sourceName, "C:\\BIG.INI");
  }
  // A large body whose 16-bit field disagrees with it: the field gives the
  // length, as for any other file.
  std::vector<uint8_t> odd = HandMadeVdt(std::vector<uint8_t>(70000, 'a'), 1);
  odd[256] ^= 1;
  FixChecksum(odd);
  const VdtParsed p = ParseVdtFile(odd);
  EXPECT_EQ(p.error, VdtReadError::None);
  EXPECT_EQ(p.ini.size(), (70000u & 0xFFFF) ^ 1);
}

TEST(VdtFile, ABodyLargerThanItsIniIsReadByTheStoredLength) {
  const std::string text = "[OEM]\r\nPN=P1\r\n";  // 14 bytes
  const std::vector<uint8_t> ini(text.begin(), text.end());
  struct Case {
    size_t body;
    VdtReadError error;
  } const cases[] = {
      {8259, VdtReadError::None},
      {20000, VdtReadError::None},
      {200000, VdtReadError::None},  // beyond 64 KB, and no INI of that size
      {259 + 14, VdtReadError::None},  // exactly the INI
  };
  for (const Case& c : cases) {
    const VdtParsed p = ParseVdtFile(HandMadeVdt(ini, 0x33, c.body));
    EXPECT_EQ(p.error, c.error) << c.body;
    EXPECT_EQ(p.ini, ini) << c.body;
  }
  // A stored length that does not fit its body is refused.
  EXPECT_EQ(ParseVdtFile(HandMadeVdt(ini, 0x33, 259 + 13)).error, VdtReadError::BadLength);
}

TEST(VdtFile, SettingThatIsNotTextIsRefused) {
  struct Case {
    const char* what;
    std::string ini;
    VdtReadError error;
  } const cases[] = {
      {"text", "[OEM]\r\nPN=\xC4\xD6\tx\r\n\x1A", VdtReadError::None},
      {"a NUL", std::string("[OEM]\r\nPN=a\0b\r\n", 15), VdtReadError::NotText},
      {"a control byte", "[OEM]\r\nPN=\x01\r\n", VdtReadError::NotText},
      {"DEL", "[OEM]\r\nPN=\x7F\r\n", VdtReadError::NotText},
  };
  for (const Case& c : cases) {
    const VdtParsed p = ParseVdtFile(HandMadeVdt(std::vector<uint8_t>(c.ini.begin(), c.ini.end()), 7));
    EXPECT_EQ(p.error, c.error) << c.what;
    if (c.error != VdtReadError::None) {
      EXPECT_TRUE(p.ini.empty()) << c.what;
    }
  }
}

TEST(VdtFile, WhatCannotBeStoredIsRefused) {
  // The writer stores what the reader reads back whole, and no more.
  for (size_t n : {size_t(65535), size_t(65536), size_t(70000), kVdtMaxIni}) {
    const VdtBuilt built = BuildVdtFile(std::vector<uint8_t>(n, 'a'), "a.ini", "d");
    ASSERT_EQ(built.error, VdtBuildError::None) << n;
    EXPECT_EQ(ParseVdtFile(built.bytes).ini.size(), n);
  }
  EXPECT_EQ(BuildVdtFile(std::vector<uint8_t>(kVdtMaxIni + 1, 'a'), "a.ini", "d").error, VdtBuildError::IniTooLarge);
  // The header must end before the stored length at 256.
  EXPECT_EQ(BuildVdtFile(Ini(10), "C:\\" + std::string(200, 'D') + "\\A.INI", "2026-01-02 03:04:05").error,
            VdtBuildError::HeaderTooLong);
}

TEST(VdtFile, DatabaseEntry) {
  const uint32_t sum = 0x00ABCDEF;
  EXPECT_EQ(VdtDatabaseKey(sum), "VDT00ABCDEF");
  const std::string value = VdtDatabaseValue(sum, "C:\\A.INI", "2026-01-02 03:04:05");
  std::string direct = "C:\\A.INI\n2026-01-02 03:04:05";
  ScrambleDbEntry(sum, direct);
  EXPECT_EQ(value, direct);
  EXPECT_TRUE(VdtDatabaseMatches(value, sum, "C:\\A.INI", "2026-01-02 03:04:05"));
  EXPECT_TRUE(VdtDatabaseMatches("", sum, "C:\\A.INI", "2026-01-02 03:04:05"));  // made on another PC
  EXPECT_FALSE(VdtDatabaseMatches(value, sum, "C:\\B.INI", "2026-01-02 03:04:05"));
  EXPECT_FALSE(VdtDatabaseMatches(VdtDatabaseValue(sum, "C:\\A.INI", "2026-01-02 03:04:06"), sum, "C:\\A.INI",
                                  "2026-01-02 03:04:05"));
}

TEST(VdtFile, OutputPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"c:\\set\\kln2.ini", "C:\\SET\\KLN2.VDT"},
      {"c:\\set\\plain", "C:\\SET\\PLAIN.VDT"},
      // The first ".INI", wherever it stands.
      {"c:\\my.ini files\\a.txt", "C:\\MY.VDT FILES\\A.TXT"},
      {"c:\\my.ini files\\a.ini", "C:\\MY.VDT FILES\\A.INI"},
      {"c:\\set\\a.ini.bak", "C:\\SET\\A.VDT.BAK"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(VdtOutputPath(in), out) << in;
}

}  // namespace
}  // namespace qel::select
