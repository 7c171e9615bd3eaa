// QEL setting records: unscrambling, the XOR check, the version 1.0
// conversion, the list texts and the setting INI they turn into (read back
// by the real setting loader).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "settings/select/qel_record.h"
#include "settings/ini_file_io.h"
#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "settings/setting_decoders.h"
#include "settings/setting_loader.h"
#include "settings/byte_order.h"

namespace qel::select {
namespace {

// A record with every field set to a recognisable value.
QelSettingRecord SampleRecord() {
  QelSettingRecord r;
  // Clears reserved bytes and the tails of the text fields too, so the XOR and the version 1.0
  // copy start from known bytes.
  std::memset(&r, 0, sizeof r);
  std::strcpy(r.pn, "PN-4711");
  std::strcpy(r.vendor, "ACME");
  std::strcpy(r.product, "STICK 8G");
  PutLE16(r.vid, 0x13FE);
  PutLE16(r.pid, 0x1F00);
  PutLE32(r.boundaryHigh, 2520);
  PutLE32(r.boundaryLow, 2452);
  // 0xFFFF stands for "not set" here and in the IDs; the one-byte flags and highPower and t1t2Mode
  // use 0xFF. The tests for left-out keys rely on these.
  PutLE32(r.clip, 0xFFFF);
  PutLE32(r.checkSettingOnly, 0);
  std::strcpy(r.location, "TW");
  std::strcpy(r.nickname, "purn");
  PutLE32(r.fat32, 1);
  r.chipCode = 0x48;
  PutLE32(r.stringDesc, 1);
  PutLE32(r.highPower, 0xFF);
  PutLE32(r.test, 1);
  PutLE32(r.testAllBlock, 0);
  r.feature = 2;
  std::strcpy(r.flashOp, "ALL123");
  PutLE16(r.powerOnTime, 3000);
  PutLE16(r.suspendedTime, 0xFFFF);
  PutLE32(r.checkSuspended, 1);
  PutLE32(r.powerCheckDisable, 0);
  PutLE32(r.dutCount, 16);
  PutLE32(r.t1t2Mode, 0xFF);
  // All 30 IDs start as unset, then three get values: one below 16 to show the padding of ID0, one
  // of 16 bits and one of 8 bits.
  for (int i = 0; i < 30; ++i) PutLE32(r.ids[i], 0xFFFF);
  PutLE32(r.ids[0], 5);
  PutLE32(r.ids[3], 0x1234);
  PutLE32(r.ids[7], 0x2A);
  std::strcpy(r.note, "sample note");
  return r;
}

// Makes the XOR of the plain bytes 0 through a reserved byte, then
// scrambles: what the record maker writes.
std::vector<uint8_t> ScrambledFile(QelSettingRecord r, size_t fixAt = 104) {
  uint8_t* b = reinterpret_cast<uint8_t*>(&r);
  // The byte must be 0 while the sum runs. Storing x there afterwards adds x once more, and x ^ x
  // = 0. The record came by value, so the caller's copy keeps its byte.
  b[fixAt] = 0;
  uint8_t x = 0;
  for (size_t i = 0; i < sizeof r; ++i) x ^= b[i];
  b[fixAt] = x;
  std::vector<uint8_t> f(b, b + sizeof r);
  QelScramble(f.data(), f.size());
  return f;
}

TEST(QelRecord, ScramblingIsTheFiveByteKeyRepeated) {
  // Zero bytes come out as the key itself. Twelve of them cover two full turns and two bytes of a
  // third, which shows the key starting over at index 5 and 10.
  std::vector<uint8_t> zero(12, 0);
  QelScramble(zero.data(), zero.size());
  EXPECT_EQ(zero, (std::vector<uint8_t>{0xC4, 0x7B, 0x19, 0xE6, 0x2D, 0xC4, 0x7B, 0x19, 0xE6, 0x2D, 0xC4, 0x7B}));
}

TEST(QelRecord, ValidVersion2FileRoundTrips) {
  std::vector<uint8_t> file = ScrambledFile(SampleRecord());
  // If the 32 extra bytes were counted, the check would fail: the 0x77s cancel, as do six turns of
  // the key, and 0xE6 ^ 0x2D = 0xCB is left.
  file.resize(400, 0x77);  // bytes after the record are not part of it
  const QelFile f = ParseQelFile(file);
  ASSERT_TRUE(f.valid);
  EXPECT_EQ(f.version, 2);
  EXPECT_EQ(f.lengthRead, 368u);
  const QelValues v = QelRecordValues(f.record);
  EXPECT_EQ(v.pn, "PN-4711");
  EXPECT_EQ(v.vid, 0x13FEu);
  EXPECT_EQ(v.boundaryLow, 2452);
  EXPECT_EQ(v.ids[3], 0x1234);
  EXPECT_EQ(v.note, "sample note");
}

TEST(QelRecord, DamagedOrShortFilesAreRefused) {
  const std::vector<uint8_t> good = ScrambledFile(SampleRecord());
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    size_t lengthRead;
  };
  std::vector<uint8_t> flipped = good;
  flipped[70] ^= 0x10;
  std::vector<uint8_t> cut = good;
  cut.resize(365);
  // The last two cases show that an XOR of 0 is not enough: no bytes at all give 0, and 0xC4 0x7B
  // unscrambles to two zero bytes. The length has to be right as well, and lengthRead still
  // reports what was there.
  const Case cases[] = {
      {"one byte changed", flipped, 368},
      {"record cut inside its last bytes", cut, 365},
      {"empty file", {}, 0},
      {"only a few bytes, XOR 0 by chance", {0xC4, 0x7B}, 2},
  };
  for (const Case& c : cases) {
    const QelFile f = ParseQelFile(c.bytes);
    EXPECT_FALSE(f.valid) << c.what;
    EXPECT_EQ(f.lengthRead, c.lengthRead) << c.what;
    const auto row = QelRowTexts(f, "C:\\S\\X.QEL");
    EXPECT_EQ(row[1], "") << c.what;
    EXPECT_EQ(row[kQelFileNameColumn].rfind("C:\\S\\X.QEL(CheckSum Failed ", 0), 0u) << c.what;
  }
  const QelFile f = ParseQelFile(flipped);
  // The cell gives the length in decimal and the remaining XOR in hex. The good file came to 0, so
  // the one flipped bit, 0x10, is what remains.
  EXPECT_EQ(QelRowTexts(f, "A.QEL")[kQelFileNameColumn], "A.QEL(CheckSum Failed 368,10 )");
}

TEST(QelRecord, TextFieldsWithoutTerminatorStayInsideTheirField) {
  QelSettingRecord r = SampleRecord();
  std::memset(r.vendor, 'V', sizeof r.vendor);  // no NUL: must not run into the product text
  // The check byte is fitted after the edit, so the file is valid and only the reading of the text
  // is tested.
  const QelFile f = ParseQelFile(ScrambledFile(r));
  ASSERT_TRUE(f.valid);
  EXPECT_EQ(QelRecordValues(f.record).vendor, std::string(11, 'V'));
}

// A version 1.0 file: 16-bit boundaries at 86-91, the rest moved down by 8.
std::vector<uint8_t> Version1File(size_t length, uint16_t high, uint16_t low, uint16_t clip) {
  const QelSettingRecord v2 = SampleRecord();
  const uint8_t* src = reinterpret_cast<const uint8_t*>(&v2);
  std::vector<uint8_t> v1(360, 0);
  std::memcpy(v1.data(), src, 86);
  PutLE16(&v1[86], high);
  PutLE16(&v1[88], low);
  PutLE16(&v1[90], clip);
  // Bytes 86-99 of the newer record, 14 in all, shrink to 6 here, hence the shift by 8. The 268
  // bytes from 100 fill both layouts exactly: 92 + 268 = 360 and 100 + 268 = 368.
  std::memcpy(&v1[92], src + 100, 268);
  // A shorter length cuts the tail off before the check is made, so the check fits the cut file.
  // The last remaining byte gives way to it, and length must be at least 1.
  v1.resize(length);
  uint8_t x = 0;
  v1[length - 1] = 0;
  for (uint8_t b : v1) x ^= b;
  v1[length - 1] = x;  // the last byte closes the check
  QelScramble(v1.data(), v1.size());
  return v1;
}

TEST(QelRecord, Version1IsConvertedAndOnlyItsOwnBytesAreChecked) {
  const QelFile full = ParseQelFile(Version1File(360, 630, 625, 0xFFFF));
  ASSERT_TRUE(full.valid);
  EXPECT_EQ(full.version, 1);
  const QelValues v = QelRecordValues(full.record);
  EXPECT_EQ(v.boundaryHigh, 630);
  EXPECT_EQ(v.boundaryLow, 625);
  EXPECT_EQ(v.clip, 0xFFFF);  // widened without sign: still "not set"
  // This text and the ID lie behind the boundaries, so they come out right only if the conversion
  // moves the rest back up by 8.
  EXPECT_EQ(v.flashOp, "ALL123");
  EXPECT_EQ(v.ids[3], 0x1234);
  EXPECT_EQ(QelRowTexts(full, "a")[46], "1.0");

  // 300 bytes: the check covers exactly those; what the file lacks reads 0.
  const QelFile part = ParseQelFile(Version1File(300, 0xFFFF, 0xFFFF, 7));
  ASSERT_TRUE(part.valid);
  EXPECT_EQ(part.lengthRead, 300u);
  const auto row = QelRowTexts(part, "b");
  EXPECT_EQ(row[7], "");  // both boundaries unset
  EXPECT_EQ(row[8], "7");
  EXPECT_EQ(QelRecordValues(part.record).note, "");
  const std::string ini = QelSettingIniText(part.record);
  // The search also rules out BOUNDARY_CHECK_LOW, which begins with the same letters. The clip
  // value is independent of the two and is still written.
  EXPECT_EQ(ini.find("BOUNDARY_CHECK"), std::string::npos);
  EXPECT_NE(ini.find("BOUNDARY_CLIP=7\r\n"), std::string::npos);
}

TEST(QelRecord, ListCellsFollowTheirFormats) {
  struct Case {
    const char* what;
    void (*edit)(QelSettingRecord&);
    int column;
    const char* text;
  };
  // ID n is in column 15 + n. The power cell turns its flag round, since the record stores
  // "disable": 0 shows ON and 1 shows OFF. The suspend flag is taken directly. An unset time is
  // printed as 65535 here, though the INI text leaves it out, and a boundary pair goes blank only
  // when both are unset.
  const Case cases[] = {
      {"FAT32 flag set", [](QelSettingRecord& r) { PutLE32(r.fat32, 1); }, 9, "FAT32"},
      {"FAT32 flag 0", [](QelSettingRecord& r) { PutLE32(r.fat32, 0); }, 9, "AUTO"},
      {"FAT32 flag unset", [](QelSettingRecord& r) { PutLE32(r.fat32, 255); }, 9, ""},
      {"chip code unset", [](QelSettingRecord& r) { r.chipCode = 255; }, 10, ""},
      {"chip code", [](QelSettingRecord& r) { r.chipCode = 0x0B; }, 10, "0B"},
      {"boundaries", [](QelSettingRecord&) {}, 7, "2520-2452"},
      {"one boundary unset still shows", [](QelSettingRecord& r) { PutLE32(r.boundaryLow, 0xFFFF); }, 7,
       "2520-65535"},
      {"ID below 256", [](QelSettingRecord&) {}, 15 + 7, "2A"},
      {"ID of 16 bits", [](QelSettingRecord&) {}, 15 + 3, "1234"},
      {"ID unset", [](QelSettingRecord&) {}, 15 + 9, ""},
      {"power check on", [](QelSettingRecord&) {}, 13, "ON/3000 ms"},
      {"power check off",
       [](QelSettingRecord& r) { PutLE32(r.powerCheckDisable, 1); }, 13, "OFF/3000 ms"},
      {"suspend check", [](QelSettingRecord&) {}, 14, "ON/65535 ms"},
      {"VID", [](QelSettingRecord&) {}, 5, "13FE"},
  };
  for (const Case& c : cases) {
    // Each case edits a fresh sample, so no change carries over to the next; an empty edit tests
    // the sample's own value.
    QelSettingRecord r = SampleRecord();
    c.edit(r);
    const QelFile f = ParseQelFile(ScrambledFile(r));
    ASSERT_TRUE(f.valid) << c.what;
    EXPECT_EQ(QelRowTexts(f, "p")[c.column], c.text) << c.what;
  }
}

TEST(QelRecord, SettingIniLeavesOutUnsetValuesAndQuotesId0) {
  QelSettingRecord r = SampleRecord();
  std::strcpy(r.vendor, "AC\r\nX=1");  // a line break must not make a key of its own
  const std::string ini = QelSettingIniText(r);
  // Each text is a run of whole lines, so key order and line ends are checked along with the
  // values. ID0 is written as two quoted hex digits, the other IDs as plain decimal: 0x1234 gives
  // 4660 and 0x2A gives 42.
  for (const char* want : {"[OEM]\r\nVID=0x13FE\r\nPID=0x1F00\r\nBOUNDARY_CHECK=2520\r\nBOUNDARY_CHECK_LOW=2452\r\n"
                           "FAT32=1\r\nFW_VERSION=0x48\r\nCHECK_SETTING_ONLY=0\r\nVENDOR_NAME=ACX=1\r\n",
                           "Nickname=purn\r\n", "\r\n[FEATURE_SETTING]\r\nFEATURE=2\r\nFLASH_OP=ALL123\r\nID0=\"05\"\r\n"
                           "ID3=4660\r\nID7=42\r\n\r\n[TESTER]\r\nPOWER_ON_TIME=3000\r\nPOWER_CHECK_DISABLE=0\r\n"
                           "CHECK_SUSPENDED=1\r\n\r\n[OPERATOR]\r\nDUTs=16\r\n"})
    EXPECT_NE(ini.find(want), std::string::npos) << want << "\n--- in ---\n" << ini;
  // Location is the exception in this list: the sample sets it to "TW", yet it has no key in the
  // INI. The others are absent because their values are unset.
  for (const char* absent : {"BOUNDARY_CLIP", "HIGH_POWER_ENABLE", "Location", "SUSPENDED_TIME", "T1/T2", "ID1="})
    EXPECT_EQ(ini.find(absent), std::string::npos) << absent;
}

TEST(QelRecord, TheLoaderReadsTheWrittenSetting) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("qel_record_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string ini = (dir / "VDUSBMP.INI").string();
  const std::string tool = (dir / "KLN2.INI").string();
  { std::ofstream(ini, std::ios::binary) << QelSettingIniText(SampleRecord()); }
  { std::ofstream(tool, std::ios::binary) << "[OPERATOR]\r\nCurrentSN=1\r\n"; }
  settings::IniFileSettingIo io;
  settings::SettingPaths paths;
  paths.settingIni = ini;
  paths.toolIni = tool;
  paths.startFolder = dir.string();
  paths.snLog = (dir / "sn.log").string();
  // Nothing creates these two files, so the loader has to manage without them.
  paths.testerNoIni = (dir / "none1").string();
  paths.pcIni = (dir / "none2").string();
  // The loader puts its values into the global records, which the lines below read. Stopping on
  // any result but 1 avoids comparing values left there by an earlier load.
  ASSERT_EQ(settings::LoadSettingIni(io, paths, nullptr, nullptr), 1);
  EXPECT_EQ(g_mpSettings.VID, 0x13FE);
  EXPECT_EQ(g_mpSettings.BOUNDARY_CHECK, 2520);
  EXPECT_EQ(g_mpSettings.NicknameMB, 256);
  EXPECT_EQ(g_preformatOptions.ID0, settings::Id0Code(5));  // "05" in quotes reads as 5
  // The loader pads the name with blanks to eight characters, so the four letters of "ACME" are
  // followed by four blanks.
  EXPECT_EQ(std::string(g_mpSettings.VENDOR_NAME), "ACME    ");
  // The record's text "ALL123" has become a number on this side.
  EXPECT_EQ(g_mpSettings.FLASH_OP, 2);
  EXPECT_EQ(g_preformatOptions.TEST, 1u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qel::select
