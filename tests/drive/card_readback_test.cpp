// The pure parts of the card-information read-back: the MP-self record's
// text, the volume geometry from a boot sector, the boot-block search
// windows and the changes the configuration-page rewrite makes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "settings/byte_order.h"
#include "drive/card_readback.h"

namespace {

std::vector<uint8_t> MpSelfPage(const std::string& line, const std::string& log, const std::string& at6112 = "") {
  std::vector<uint8_t> p(8192, 0);
  std::memcpy(p.data(), line.data(), std::min<size_t>(line.size(), 127));
  std::memcpy(p.data() + 128, log.data(), std::min<size_t>(log.size(), 6000));
  std::memcpy(p.data() + 6112, at6112.data(), std::min<size_t>(at6112.size(), 32));
  return p;
}

TEST(CardReadback, MpSelfMessage) {
  const std::string line = "QEL_MP(V2.173) 2024-01-02 03:04:05, ### Err:0 Low Level Format DONE ###";
  struct Case {
    const char* name;
    std::string line, log, at6112;
    bool ok;
    const char *version, *date, *time, *ini;
    int32_t pages, eraseSkip;
  };
  const Case cases[] = {
      {"whole record", line, "Device 1:0xB3\r\n\tINI_File_Name:SET_A.INI \r\n\tPage/Block=192\r\n", "", true, "V2.173",
       "2024-01-02", "03:04:05", "SET_A.INI", 192, -1},
      // A bracket in the log is not the result line's.
      {"log brackets", line, "\tCreate SECURE(CDROM=0, x)\r\n", "", true, "V2.173", "2024-01-02", "03:04:05", "", 0, -1},
      {"erase-skip note", "QEL_MP(V2.173) 2024-05-06 07:08:09, ### CM Err:0 DONE ###", "\tINI_File_Name:CM.INI \r\n",
       " (Erase_Skip_No=7) ", true, "V2.173", "2024-05-06", "07:08:09", "CM.INI", 0, 7},
      {"an Erase_Skip_No only in the log counts not", line, "Erase_Skip_No=3\r\n", "", true, "V2.173", "2024-01-02",
       "03:04:05", "", 0, -1},
      {"nothing after the bracket", "QEL_MP(", "\tINI_File_Name:X.INI \r\n", "", false, "", "", "", "", 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MpSelfRecord r;
    const auto page = MpSelfPage(c.line, c.log, c.at6112);
    EXPECT_EQ(ParseMpSelfPage(page.data(), &r), c.ok);
    if (!c.ok) continue;
    EXPECT_STREQ(r.toolVersion, c.version);
    EXPECT_STREQ(r.formatDate, c.date);
    EXPECT_STREQ(r.formatTime, c.time);
    EXPECT_STREQ(r.iniFileName, c.ini);
    EXPECT_EQ(r.pagesPerBlock, c.pages);
    EXPECT_EQ(r.eraseSkipNo, c.eraseSkip);
  }
}

TEST(CardReadback, MpSelfPageWithoutMessageLeavesTheFiguresAlone) {
  MpSelfRecord r;
  std::strcpy(r.toolVersion, "old");
  r.pagesPerBlock = 128;
  r.eraseSkipNo = 4;
  const auto page = MpSelfPage("no message here", "\tPage/Block=256\r\n");
  ASSERT_TRUE(ParseMpSelfPage(page.data(), &r));
  EXPECT_STREQ(r.toolVersion, "");
  EXPECT_EQ(r.pagesPerBlock, 128);
  EXPECT_EQ(r.eraseSkipNo, 4);
}

TEST(CardReadback, MpSelfPageWithoutAnyNulStaysInThePage) {
  std::vector<uint8_t> page(8192, 'x');
  std::memcpy(page.data(), "Q(V1 D T ", 9);
  MpSelfRecord r;
  ASSERT_TRUE(ParseMpSelfPage(page.data(), &r));
  EXPECT_STREQ(r.iniFileName, "");
  EXPECT_EQ(r.eraseSkipNo, -1);
  EXPECT_LT(std::strlen(r.formatTime), sizeof r.formatTime);
}

std::vector<uint8_t> BootSector(uint8_t spc, uint16_t reserved, uint32_t fat, uint16_t total16, uint32_t total32,
                                bool fat32) {
  std::vector<uint8_t> b(512, 0);
  b[13] = spc;
  qel::PutLE16(b.data() + 14, reserved);
  qel::PutLE32(b.data() + 32, total32);
  if (fat32) {
    qel::PutLE32(b.data() + 36, fat);
    std::memcpy(b.data() + 71, "FAT32 LABEL", 11);
  } else {
    qel::PutLE16(b.data() + 22, uint16_t(fat));
    qel::PutLE16(b.data() + 19, total16);
    std::memcpy(b.data() + 43, "FAT16 LABEL", 11);
  }
  return b;
}

TEST(CardReadback, VolumeGeometry) {
  struct Case {
    const char* name;
    uint8_t type;
    uint32_t start;  // the partition's first sector
    std::vector<uint8_t> sector;
    int ok;
    uint32_t data;
    const char* label;
    const char* error;
  };
  const Case cases[] = {
      // 2000000 - (63 + 32 + 2 x 1950) = 1996005 sectors, rounded up to 8-sector clusters.
      {"FAT32", 0x0B, 63, BootSector(8, 32, 1950, 0, 2000000, true), 1, 1996008, "FAT32 LABEL", ""},
      {"FAT32 by LBA", 0x0C, 63, BootSector(8, 32, 1950, 0, 2000000, true), 1, 1996008, "FAT32 LABEL", ""},
      // 2000000 - 3932 = 1996068, rounded up to 1996072.
      {"FAT32 at sector 0", 0x0B, 0, BootSector(8, 32, 1950, 0, 2000000, true), 1, 1996072, "FAT32 LABEL", ""},
      // 40000 - (32 + 1 + 40) = 39927, rounded up to 39928.
      {"FAT16 small total", 0x06, 32, BootSector(4, 1, 20, 40000, 0, false), 1, 39928, "FAT16 LABEL", ""},
      // 4000000 - (63 + 1 + 500) = 3999436, rounded up to 3999488.
      {"FAT16 total from offset 32", 0x06, 63, BootSector(64, 1, 250, 0, 4000000, false), 1, 3999488, "FAT16 LABEL",
       ""},
      {"zero capacity", 0x06, 32, BootSector(4, 1, 20, 0, 0, false), 0, 0, "FAT16 LABEL", " ### Error: zero capacity\r\n"},
      {"total below the data area", 0x06, 32, BootSector(4, 1, 2000, 3000, 0, false), 0, 0, "FAT16 LABEL",
       " ### Error: wrong capacity\r\n"},
      // 4000 covers reserved and FATs (4001 - 1) but not the partition start before them.
      {"total below the data area's drive sector", 0x06, 32, BootSector(4, 1, 1999, 4000, 0, false), 0, 0,
       "FAT16 LABEL", " ### Error: wrong capacity\r\n"},
      {"total at the data area's drive sector", 0x06, 32, BootSector(4, 1, 1999, 4031, 0, false), 1, 0, "FAT16 LABEL",
       ""},
      {"no sectors per cluster", 0x0B, 63, BootSector(0, 32, 10, 0, 100000, true), 0, 0, "FAT32 LABEL",
       " ### Error: wrong capacity\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MpSelfRecord r;
    std::string error;
    EXPECT_EQ(TakeVolumeGeometry(c.sector.data(), c.type, c.start, &r, &error), c.ok);
    EXPECT_EQ(r.dataAreaSectors, c.data);
    EXPECT_STREQ(r.volumeLabel, c.label);
    EXPECT_EQ(error, c.error);
  }
}

TEST(CardReadback, BootSearchWindowsAndStoredAreaPage) {
  const std::vector<uint32_t> all = BootSearchBlocks(0);
  ASSERT_EQ(all.size(), 320u);
  const uint32_t firsts[5] = {0, 128, 256, 512, 1024};
  for (int w = 0; w < 5; ++w) {
    EXPECT_EQ(all[size_t(64 * w)], firsts[w]);
    EXPECT_EQ(all[size_t(64 * w + 63)], firsts[w] + 63);
  }
  const std::vector<uint32_t> even = BootSearchBlocks(2);
  ASSERT_EQ(even.size(), 160u);
  for (uint32_t b : even) EXPECT_EQ(b % 2, 0u) << b;

  uint8_t boot[512] = {};
  boot[28] = 0x81;  // CE 1, odd block of the pair
  boot[29] = 0x02;
  boot[30] = 0x34;
  EXPECT_EQ(BootStoredAreaPage(boot), 0x01023400u + 0x80u);
  boot[28] = 0x00;
  EXPECT_EQ(BootStoredAreaPage(boot), 0x00023400u);
}

class BootConfigChange : public ::testing::Test {
 protected:
  void SetUp() override {
    // A page as a production left it: every byte a pattern the rewrite must
    // keep where it writes nothing.
    for (size_t i = 0; i < page.size(); ++i) page[i] = uint8_t(i * 7 + 3);
    before = page;
    s.vid = 0x13FE;
    s.pid = 0x1F00;
    std::memcpy(s.vendorName, "QELTEST ", 8);
    std::memcpy(s.productName, "RUN DRIVE       ", 16);
  }
  bool Unchanged(size_t from, size_t n) const { return std::memcmp(page.data() + from, before.data() + from, n) == 0; }
  std::string Utf16(size_t at, size_t chars) const {
    std::string out;
    for (size_t i = 0; i < chars; ++i) out += char(page[at + 2 * i]);
    return out;
  }
  std::vector<uint8_t> page = std::vector<uint8_t>(8192);
  std::vector<uint8_t> before;
  BootConfigSettings s;
};

TEST_F(BootConfigChange, OneUnitKeepsItsSizesAndSecondInquiry) {
  s.writesLunSizes = true;
  BootConfigFigures f;
  f.lun0PlusReserve = 200128;
  f.publicSize = 200128;
  ApplyBootConfig(page.data(), s, f);
  EXPECT_EQ(qel::GetBE16(page.data() + BOOTCFG_PID), 0x1F00);
  EXPECT_EQ(qel::GetBE16(page.data() + BOOTCFG_VID), 0x13FE);
  EXPECT_TRUE(Unchanged(4, BOOTCFG_INQUIRY_LUN0 - 4)) << "size fields";
  EXPECT_TRUE(Unchanged(BOOTCFG_INQUIRY_LUN1, BOOTCFG_INQUIRY_SIZE)) << "LUN 1 inquiry";
  const uint8_t head[8] = {0x00, 0x80, 0x02, 0x02, 0x1F, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(page.data() + BOOTCFG_INQUIRY_LUN0, head, 8), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(page.data()) + 97, 8), "QELTEST ");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(page.data()) + 105, 16), "RUN DRIVE       ");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(page.data()) + 121, 4), "1.00");
  // Not 0x0951: all characters, the template's lengths.
  EXPECT_EQ(page[BOOTCFG_MANUFACTURER], 0x12);
  EXPECT_EQ(page[BOOTCFG_PRODUCT], 0x22);
  EXPECT_EQ(Utf16(167, 8), "QELTEST ");
  EXPECT_EQ(Utf16(185, 16), "RUN DRIVE       ");
  EXPECT_TRUE(Unchanged(217, 8192 - 217));
}

TEST_F(BootConfigChange, DefaultsAndTrimmedNamesOfVendor0951) {
  s.vid = 0x0951;
  s.pid = 0;
  std::memcpy(s.vendorName, "ABC     ", 8);
  ApplyBootConfig(page.data(), s, BootConfigFigures{});
  EXPECT_EQ(qel::GetBE16(page.data() + BOOTCFG_PID), 5);
  EXPECT_EQ(qel::GetBE16(page.data() + BOOTCFG_VID), 0x0951);
  EXPECT_EQ(page[BOOTCFG_MANUFACTURER], 8);
  EXPECT_EQ(page[BOOTCFG_MANUFACTURER + 1], 3);
  EXPECT_EQ(Utf16(167, 3), "ABC");
  EXPECT_EQ(page[BOOTCFG_PRODUCT], 20) << "RUN DRIVE: 9 characters";
  s.vid = 0;
  ApplyBootConfig(page.data(), s, BootConfigFigures{});
  EXPECT_EQ(qel::GetBE16(page.data() + BOOTCFG_VID), 0x1E3D);
  EXPECT_EQ(page[BOOTCFG_MANUFACTURER], 0x12);
}

TEST_F(BootConfigChange, TwoUnitsWriteTheirSizesOnlyWhereTheFirmwareReadsThem) {
  BootConfigFigures f;
  f.lun0PlusReserve = 150128;
  f.lun1 = 50000;
  f.publicSize = 100128;
  f.secure = 50000;
  f.cdrom = true;
  s.writesLunSizes = false;
  ApplyBootConfig(page.data(), s, f);
  EXPECT_TRUE(Unchanged(BOOTCFG_PUBLIC, 28)) << "sizes of a firmware that does not read them";
  EXPECT_EQ(page[BOOTCFG_INQUIRY_LUN1], 0x00) << "the second inquiry, without the CD-ROM type";
  EXPECT_EQ(page[BOOTCFG_INQUIRY_LUN1 + 1], 0x80);

  s.writesLunSizes = true;
  ApplyBootConfig(page.data(), s, f);
  EXPECT_EQ(qel::GetBE32(page.data() + BOOTCFG_PUBLIC), 100128u);
  EXPECT_EQ(qel::GetBE32(page.data() + BOOTCFG_PUBLIC_AGAIN), 100128u);
  EXPECT_EQ(qel::GetBE32(page.data() + BOOTCFG_LUN0), 150128u);
  EXPECT_EQ(qel::GetBE32(page.data() + BOOTCFG_SECURE), 50000u);
  EXPECT_EQ(qel::GetBE32(page.data() + BOOTCFG_LUN1), 50000u);
  EXPECT_TRUE(Unchanged(34, 4));
  EXPECT_TRUE(Unchanged(46, 4));
  EXPECT_EQ(page[BOOTCFG_INQUIRY_LUN1], 5);

  // Without a secure area the public size is written once.
  SetUp();
  s.writesLunSizes = true;
  f.secure = 0;
  f.cdrom = false;
  ApplyBootConfig(page.data(), s, f);
  EXPECT_TRUE(Unchanged(BOOTCFG_PUBLIC_AGAIN, 4));
  EXPECT_TRUE(Unchanged(BOOTCFG_SECURE, 4));
  EXPECT_EQ(page[BOOTCFG_INQUIRY_LUN1], 0);
}

TEST_F(BootConfigChange, FixedDiskStaysFixed) {
  s.fixedDisk = true;
  ApplyBootConfig(page.data(), s, BootConfigFigures{});
  EXPECT_EQ(page[BOOTCFG_INQUIRY_LUN0 + 1], 0x00);
}

}  // namespace
