// The SETTING page, the setting INI copy and the old-form error-message area
// (shared by the K470 and K430 classes), on their own and as CK470Byte
// leaves them on a produced drive.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "settings/result_codes.h"
#include "controllers/setting_page.h"
#include "tests/controllers/k470_fixture.h"

namespace {
using namespace k470test;

// Tests here write to g_preformatOptions and g_mpSettings, which outlive a test, so
// DefaultSettings runs before and after each one. The plain TEST cases work on local buffers and
// need no fixture.
class K470Setting : public ::testing::Test {
 protected:
  void SetUp() override { DefaultSettings(); }
  void TearDown() override { DefaultSettings(); }
};

TEST(SettingPage, FillSpareMarksTheFourSlots) {
  uint8_t page[qel::SYS_PAGE_BUFFER];
  std::memset(page, 0xAB, sizeof page);
  qel::FillSpare(page, 0x1234, 0x5678);
  const uint8_t* s = page + 2048;
  // The first value is stored low byte first, so 0x1234 gives 34 12, then the marker F0. The
  // fourth byte keeps its 0xAB, which shows that three bytes are written per slot.
  EXPECT_EQ(std::vector<uint8_t>(s, s + 4), (std::vector<uint8_t>{0x34, 0x12, 0xF0, 0xAB}));
  // Slots 1 to 3 sit 16 bytes apart and hold the second value. Their third byte matches the XOR of
  // the two before it: 0x78 ^ 0x56 = 0x2E here, and 0x80 ^ 0x00 = 0x80 for the SETTING value
  // below.
  for (int k = 1; k < 4; ++k)
    EXPECT_EQ(std::vector<uint8_t>(s + 16 * k, s + 16 * k + 4), (std::vector<uint8_t>{0x78, 0x56, 0x2E, 0xAB}));
  EXPECT_EQ(page[2047], 0xAB);  // data untouched
  EXPECT_EQ(page[2048 + 64], 0xAB);
  // The SETTING page's value: 80 00 F0, then 80 00 80.
  qel::FillSpare(page, qel::SETTING_PAGE_SPARE, qel::SETTING_PAGE_SPARE);
  // The expected bytes contain a zero, so they are compared by memcmp with an explicit length; a
  // string compare would stop after the first byte.
  EXPECT_EQ(0, std::memcmp(s, "\x80\x00\xF0", 3));
  EXPECT_EQ(0, std::memcmp(s + 48, "\x80\x00\x80", 3));
}

TEST(SettingPage, HoldsBothRecordsAsInMemory) {
  PreformatOptions o{};
  MpSettings m{};
  // The first 128 bytes run from 1 to 128, so none equals the 0xFF expected in the gap after the
  // record.
  for (size_t i = 0; i < sizeof o; ++i) reinterpret_cast<uint8_t*>(&o)[i] = uint8_t(i + 1);
  for (size_t i = 0; i < sizeof m; ++i) reinterpret_cast<uint8_t*>(&m)[i] = uint8_t(i * 3);
  // Set after the pattern loop, which would otherwise overwrite it.
  m.RecordSize = MP_SETTINGS_SIZE;
  uint8_t page[qel::SYS_PAGE_BUFFER];
  qel::BuildSettingPage(o, m, page);
  EXPECT_EQ(0, std::memcmp(page, &o, 128));
  for (int i = 128; i < 512; ++i) ASSERT_EQ(page[i], 0xFF) << i;
  // The second record starts at 512 and gets the 1536 bytes left up to 2048; the spare follows
  // directly.
  EXPECT_EQ(0, std::memcmp(page + 512, &m, 1536));
  // RecordSize lies at the start of the record, low byte first: 30 07 reads as 0x0730, or 1840,
  // which is more than the 1536 bytes the page has room for.
  EXPECT_EQ(page[512], 0x30);
  EXPECT_EQ(page[513], 0x07);
  EXPECT_EQ(0, std::memcmp(page + 2048, "\x80\x00\xF0", 3));
}

TEST(SettingPage, SettingIniCopy) {
  TempDir dir;
  struct Row {
    size_t size;
    // The smaller of the file size and 2048: a 3000-byte file is cut, and an empty one still
    // succeeds and yields nothing but 0xFF.
    size_t copied;
  } rows[] = {{900, 900}, {2048, 2048}, {3000, 2048}, {0, 0}};
  for (const Row& r : rows) {
    std::vector<uint8_t> file(r.size);
    for (size_t i = 0; i < file.size(); ++i) file[i] = uint8_t('A' + i % 26);
    const std::string path = dir.File("set" + std::to_string(r.size) + ".ini", file);
    uint8_t data[2048];
    // Zeroed first, so the 0xFF tail checked below must have been written by the call.
    std::memset(data, 0, sizeof data);
    ASSERT_TRUE(qel::ReadSettingIniCopy(path, data));
    EXPECT_EQ(std::vector<uint8_t>(data, data + r.copied), std::vector<uint8_t>(file.begin(), file.begin() + long(r.copied))) << r.size;
    for (size_t i = r.copied; i < 2048; ++i) ASSERT_EQ(data[i], 0xFF) << r.size << " at " << i;
  }
  uint8_t data[2048];
  // A file that cannot be opened gives false and the buffer keeps its old content, here 0x11,
  // instead of being filled with 0xFF.
  std::memset(data, 0x11, sizeof data);
  EXPECT_FALSE(qel::ReadSettingIniCopy("/nonexistent/k470/setting.ini", data));
  EXPECT_EQ(data[0], 0x11);
}

TEST(ErrorMsgArea, LinesFillSixteenSlotsAndTheSeventeenthIsDropped) {
  std::tm when{};
  // std::tm counts years from 1900 and months from 0, so 108 and 2 print as 2008-03.
  when.tm_year = 2008 - 1900;
  when.tm_mon = 2;
  when.tm_mday = 7;
  when.tm_hour = 9;
  when.tm_min = 5;
  when.tm_sec = 1;
  EXPECT_EQ(qel::ErrorMsgLine(6, "Some CEs are shorted together", when),
            "QEL_MP(V2.173) 2008-03-07 09:05:01, ### Err:6 Some CEs are shorted together ###");
  // A long message is cut to the slot with its NUL.
  EXPECT_EQ(qel::ErrorMsgLine(0, std::string(300, 'x').c_str(), when).size(), 127u);

  uint8_t page[2048];
  // 0xFF stands for an unwritten area. It divides into 2048 / 128 = 16 slots, and the call returns
  // the index of the slot it filled.
  std::memset(page, 0xFF, sizeof page);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(qel::AppendErrorMsgLine(page, "line " + std::to_string(k)), k);
  EXPECT_STREQ(reinterpret_cast<const char*>(page + 5 * 128), "line 5");
  uint8_t before[2048];
  std::memcpy(before, page, sizeof page);
  // A full area gives -1 and stays byte for byte as it was, so the oldest lines survive.
  EXPECT_EQ(qel::AppendErrorMsgLine(page, "line 16"), -1);
  EXPECT_EQ(0, std::memcmp(before, page, sizeof page));
}

TEST_F(K470Setting, StoreErrorMsgWithoutSortingTableOnlyLogs) {
  Drive r({"", 0xA2, "K9F2G08", 1, {}});
  auto d = r.Make();
  // Compared again at the end: with no sorting table, neither call may send a flash command.
  const uint64_t commands = r.fw->CommandCount();
  EXPECT_EQ(d->StoreErrorMsg(RESULT_CE_SHORTED, "Some CEs are shorted together"), 0);
  EXPECT_EQ(d->errorCode, RESULT_CE_SHORTED);
  EXPECT_EQ(r.log, "\t### Error: Some CEs are shorted together\r\n");
  // Code 0 is a result too: it clears errorCode and is logged without the "### Error:" prefix.
  EXPECT_EQ(d->StoreErrorMsg(0, "Low Level Format DONE"), 0);
  EXPECT_EQ(d->errorCode, 0);
  // 24 is the tab, the 21 characters of the message and the CR LF.
  EXPECT_EQ(r.log.substr(r.log.size() - 24), "\tLow Level Format DONE\r\n");
  EXPECT_EQ(r.fw->CommandCount(), commands);
}

// A drive with the sorting kit's table: the table supplies the map, and every
// Format leaves its result line in the area of the table block.
TEST_F(K470Setting, SortingTableSuppliesTheMapAndKeepsTheResultLines) {
  struct Row {
    uint8_t id27;
    // The page of the table block that holds the lines moves with the low bit of ID27Flags: 10
    // when clear, 11 when set.
    uint32_t page;
  } rows[] = {{0, 10}, {1, 11}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.page);
    DefaultSettings();
    g_preformatOptions.ID27Flags = uint8_t(PFO5A_ID28 | row.id27);
    const Geometry g{"", 0xA2, "K9F2G08", 1, {}};
    Drive r(g);
    // 2040 is 0x07F8, the block number expected in the log lines below.
    const uint32_t table = 2040;
    WriteSortingTable(r, 0, table, {123, 456});
    // The second run builds a new drive object over the same flash, so its line must go to slot 1
    // after the one already stored in slot 0.
    for (int run = 0; run < 2; ++run) {
      auto d = r.Make();
      ASSERT_EQ(d->Format(), 1) << r.log;
      EXPECT_NE(r.log.find("\t\tSorting Info: 0-07F8, Vexal Droam Tebrix"), std::string::npos);
      EXPECT_NE(r.log.find("\tStore ERROR MSG to Block-0x07F8.\r\n"), std::string::npos);
      ExpectProducedDrive(r, *d, g);
      const sim::K470BootMap m = r.fw->BootMap();
      // The two blocks marked bad and the table's own block must not be mapped to any logical
      // block.
      for (uint16_t b : {uint16_t(123), uint16_t(456), uint16_t(table)})
        EXPECT_EQ(std::count(m.logicalToPhysical.begin(), m.logicalToPhysical.end(), b), 0) << b;
      const std::vector<uint8_t> area = r.Page(table, row.page);
      for (int k = 0; k <= run; ++k) {
        const std::string line(reinterpret_cast<const char*>(area.data() + 128 * k));
        EXPECT_EQ(line.rfind("QEL_MP(V2.173) ", 0), 0u) << line;
        EXPECT_NE(line.find(", ### Err:0 Low Level Format DONE ###"), std::string::npos) << line;
      }
      // The next slot is still blank, so each run added exactly one line.
      EXPECT_EQ(area[128 * (run + 1)], 0xFF);
      // The table itself is still there for the next run.
      EXPECT_EQ(0, std::memcmp(r.Page(table, 61).data() + 7, "Droam", 5));
      // Without this, the second run's searches could match text logged by the first.
      r.log.clear();
    }
  }
}

// A SYSTEM:BOOT block that cannot be had fails the attempt through the
// result record like every other failed step: with a sorting table the line
// is on the flash, once per attempt, before the closing line.
TEST_F(K470Setting, SystemBootFailuresAreRecorded) {
  struct Row {
    uint8_t chip;
    uint32_t firstBad;  // the table marks this block and all above it bad
    const char* message;
    const char* logged;
  } rows[] = {
      // Blocks 1808-2047 out: BACKUP takes 1807, SYSTEM:BOOT 1806 (0x70E),
      // more than 240 blocks below the total of 0x800.
      {0xA2, 1808, "SYSTEM:BOOT is out of range", "\t### Err (0800,070E)\r\n"},
      // Chip 0xA7 looks only at the top 350 block positions.
      {0xA7, 2048 - 350, "Can't allocate block for SYSTEM:BOOT", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    DefaultSettings();
    g_preformatOptions.ID18 = 400;  // the bad blocks are allowed for
    Drive r({"", row.chip, "K9F2G08", 1, {}});
    std::vector<uint32_t> bad;
    // The range also covers 2040, the table's own block, yet the result lines are still expected
    // there.
    for (uint32_t b = row.firstBad; b < 2048; ++b) bad.push_back(b);
    WriteSortingTable(r, 0, 2040, bad);
    auto d = r.Make();
    EXPECT_EQ(d->Format(), 0);
    EXPECT_EQ(d->errorCode, RESULT_PREFORMAT);
    // For the row with an empty text, find returns 0 and this check passes whatever the log holds.
    EXPECT_NE(r.log.find(row.logged), std::string::npos) << r.log;
    // Three attempts log the message once each; the closing line makes the fourth store counted
    // below.
    EXPECT_EQ(Count(r.log, std::string("\t### Error: ") + row.message + "\r\n"), 3) << r.log;
    EXPECT_EQ(Count(r.log, "\tStore ERROR MSG to Block-0x07F8.\r\n"), 4) << r.log;
    const std::vector<uint8_t> area = r.Page(2040, 10);
    for (int k = 0; k < 3; ++k) {
      const std::string line(reinterpret_cast<const char*>(area.data() + 128 * k));
      EXPECT_NE(line.find(std::string(", ### Err:25 ") + row.message + " ###"), std::string::npos) << line;
    }
    const std::string last(reinterpret_cast<const char*>(area.data() + 128 * 3));
    EXPECT_NE(last.find(", ### Err:25 Low level format failed ###"), std::string::npos) << last;
    EXPECT_EQ(area[128 * 4], 0xFF);
  }
}

// The SETTING page carries this drive's own values; the shared records are
// read, never written.
TEST_F(K470Setting, SettingPageAndIniCopyOfAProducedDrive) {
  TempDir dir;
  std::vector<uint8_t> ini(900);
  // The text is 19 characters long, so the modulo repeats it without its terminating NUL.
  for (size_t i = 0; i < ini.size(); ++i) ini[i] = uint8_t("[OEM]\r\nVID=0x1234\r\n"[i % 19]);
  const std::string path = dir.File("setting.ini", ini);
  struct Row {
    int mode;
    // Mode 0 puts the INI copy on page 11 of the SYSTEM:BOOT block, mode 2 on page 10.
    uint32_t iniPage;
  } rows[] = {{0, 11}, {2, 10}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    DefaultSettings();
    g_preformatOptions.ID27Flags = uint8_t(PFO5A_ID28 | row.mode);
    g_mpSettings.RecordSize = MP_SETTINGS_SIZE;
    // Taken after the row's flags are set, so it is both the unchanged-globals reference and the
    // base of the expected page.
    const PreformatOptions shared = g_preformatOptions;
    Drive r({"", 0xA6, "K9G8G08", 1, {}});
    auto d = r.Make();
    d->settingIniPath = path;
    ASSERT_EQ(d->Format(), 1) << r.log;
    EXPECT_EQ(0, std::memcmp(&g_preformatOptions, &shared, sizeof shared));
    // The shared ACTL stays -1 although the page carries 0x00800AA1: the drive's value goes into a
    // copy of the record.
    EXPECT_EQ(g_mpSettings.ACTL, -1);

    const std::vector<uint8_t> copy = r.Page(d->sysBootBlock, row.iniPage);
    EXPECT_EQ(0, std::memcmp(copy.data(), ini.data(), ini.size()));
    for (size_t i = ini.size(); i < 2048; ++i) ASSERT_EQ(copy[i], 0xFF) << i;
    EXPECT_EQ(0, std::memcmp(copy.data() + 2048, "\x80\x00\xF0", 3));
    char line[64];
    std::snprintf(line, sizeof line, "\tSave SETTING to %08X\r\n", d->BlockPageAddress(d->sysBootBlock, row.iniPage));
    EXPECT_NE(r.log.find(line), std::string::npos);

    const std::vector<uint8_t> setting = r.fw->BootMap().settingPage;
    ASSERT_EQ(setting.size(), 2048u);
    PreformatOptions own = shared;
    own.FormatFlag = 1;
    own.ClusterOffset = d->options.ClusterOffset;
    EXPECT_EQ(0, std::memcmp(setting.data(), &own, 128));
    // Guards the comparison above, which takes its expected offset from the drive itself and would
    // also pass if that were never set.
    EXPECT_NE(d->options.ClusterOffset, 0);
    MpSettings mine = g_mpSettings;
    mine.ACTL = 0x00800AA1;
    EXPECT_EQ(0, std::memcmp(setting.data() + 512, &mine, 1536));
  }
}

TEST_F(K470Setting, AlternateActlIsKeptAndLogged) {
  // A value other than the default -1 replaces the drive's own; it is logged and stored high byte
  // first at offset 56 of page 0 in the SYSTEM:BOOT block.
  g_mpSettings.ACTL = 0x1234;
  Drive r({"", 0xA2, "K9F2G08", 1, {}});
  auto d = r.Make();
  ASSERT_EQ(d->Format(), 1) << r.log;
  EXPECT_NE(r.log.find("\t  Alternate ACTL=0x00001234\r\n"), std::string::npos);
  EXPECT_EQ(qel::GetBE32(r.Page(d->sysBootBlock, 0).data() + 56), 0x1234u);
}

}  // namespace
