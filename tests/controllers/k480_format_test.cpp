// CK480Byte produced end to end on simulated drives: the controller must boot
// from what was written and serve the capacity the low-level format decided;
// the failures of the flow give their result codes.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "settings/result_codes.h"
#include "settings/byte_order.h"
#include "drive/device_table.h"
#include "drive/disk_commands.h"
#include "tests/controllers/k480_fixture.h"

namespace {
using namespace k480test;

class K480Format : public ::testing::Test {
 protected:
  void SetUp() override { DefaultSettings(); }
  void TearDown() override { DefaultSettings(); }
};

struct Case {
  const char* name;
  uint8_t chip;
  const char* part;
  uint32_t ce;
  uint32_t badPairs;
  uint32_t isolated;  // single bad blocks (one plane of a pair)
};

std::vector<std::pair<uint32_t, uint32_t>> BadMap(const Case& c) {
  const sim::K480FlashPart& p = *sim::FindK480FlashPart(c.part);
  auto bad = PairedBad(p, c.ce, c.badPairs, c.ce * 31 + c.chip);
  // Lone bad blocks on even blocks only: their odd partners can always pair
  // with the odd block the system area leaves over, never forming a split pair.
  for (uint32_t k = 0; k < c.isolated; ++k) bad.push_back({k % c.ce, p.ranges[0][1] - 8 - 2 * k * 13});
  return bad;
}

// Capacity the setting gives a drive: every drive of a flash type gets the
// same size (the allowed bad blocks are set aside whatever the scan found).
uint32_t ExpectedSectors(const Case& c, uint32_t blocksPerCe, uint32_t allowed, uint32_t dies, bool bigDie) {
  const uint32_t R = (c.chip == 0xB0 || c.chip == 0xB1) ? 4 : 5;
  const uint32_t W = c.ce * dies * (bigDie ? 2 : 1);
  const uint32_t good = c.ce * blocksPerCe - (allowed - (R - 4));
  const uint32_t D = good - R - 46 * W;
  const uint32_t maxWin = std::min<uint32_t>((D / W) & ~1u, 2046);
  uint32_t total = std::min<uint64_t>(uint64_t(D) * 2048, uint64_t(W) * maxWin * 2048 - 64);
  if ((total & 0xFFFF) == 0) --total;
  return total;
}

TEST_F(K480Format, ProducesDrivesTheControllerBootsWithTheirCapacity) {
  struct Row {
    Case c;
    uint32_t blocksPerCe, allowed, dies;
    bool bigDie;
  };
  const Row rows[] = {
      {{"2G one CE, chip B0 (BACKUP table)", 0xB0, "TH58-2G", 1, 20, 4}, 2084, 124, 1, false},
      {{"2G two CEs, chip B3", 0xB3, "TH58-2G", 2, 15, 2}, 2084, 252, 1, false},
      {{"4G one die, big die", 0xB3, "TH58-4G", 1, 40, 6}, 4148, 232, 1, true},
      {{"4G two small dies", 0xB2, "TH58-4G-2D", 1, 10, 0}, 4168, 252, 2, false},
      {{"4G large page form", 0xB4, "TH58-4G-L", 1, 30, 3}, 4148, 232, 1, true},
      {{"4G dies meeting at 2074", 0xB5, "SD-4G", 1, 8, 0}, 4148, 232, 2, false},
      {{"8G two big dies, two CEs", 0xB3, "TH58-8G", 2, 60, 8}, 8296, 940, 2, true},
      {{"16G four dies", 0xB4, "TH58-16G", 1, 80, 0}, 16592, 940, 4, true},
      {{"chip B1 four CEs", 0xB1, "TH58-2G", 4, 12, 0}, 2084, 508, 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.c.name);
    DefaultSettings();
    IspFile isp;
    const auto bad = BadMap(row.c);
    Drive d(row.c.chip, row.c.part, row.c.ce, bad);
    auto drive = d.Make();
    ASSERT_EQ(drive->Format(), 1) << d.log;
    EXPECT_EQ(drive->errorCode, 0);
    const sim::K480BootResult b = d.fw->BootResult();
    ASSERT_TRUE(b.booted) << b.failure << "\n" << d.log;
    EXPECT_EQ(b.totalSectors, ExpectedSectors(row.c, row.blocksPerCe, row.allowed, row.dies, row.bigDie));
    EXPECT_EQ(b.capacity, b.totalSectors);
    // The disk the host sees after the remount.
    EXPECT_EQ(udisk_GetCapacity(d.handle, row.c.chip), b.capacity);
    uint8_t cap[8] = {};
    ASSERT_EQ(drive->SendCommand(CommandBlock::Op(SCSI_READ_CAPACITY10), cap, 8, DATA_IN), 1);
    EXPECT_EQ(qel::GetBE32(cap) + 1, b.capacity);
    // No factory-bad block carries data or system pages.
    for (const auto& blk : bad) {
      EXPECT_EQ(b.mappedBlocks.count(blk), 0u) << blk.first << ":" << blk.second;
      EXPECT_EQ(b.systemBlocks.count(blk), 0u) << blk.first << ":" << blk.second;
    }
    EXPECT_EQ(drive->totalBlocks, int32_t(row.c.ce * row.blocksPerCe));
    EXPECT_EQ(drive->badBlocks, int32_t(std::set<std::pair<uint32_t, uint32_t>>(bad.begin(), bad.end()).size()));
    EXPECT_NE(d.log.find("\tLow Level Format DONE\r\n"), std::string::npos);
  }
}

TEST_F(K480Format, ReproducedDriveKeepsItsFactoryMapFromTheDefectTable) {
  for (uint8_t chip : {uint8_t(0xB0), uint8_t(0xB3)}) {
    SCOPED_TRACE(int(chip));
    DefaultSettings();
    IspFile isp;
    Case c{"", chip, "TH58-2G", 1, 12, 0};
    const auto bad = BadMap(c);
    Drive d(chip, "TH58-2G", 1, bad);
    ASSERT_EQ(d.Make()->Format(), 1) << d.log;
    const uint32_t first = d.fw->BootResult().capacity;
    d.log.clear();
    auto again = d.Make();
    ASSERT_EQ(again->Format(), 1) << d.log;
    EXPECT_EQ(d.log.find("Scan ("), std::string::npos) << "a produced drive is not scanned again";
    EXPECT_NE(d.log.find(chip >= 0xB2 ? "\tDefect Table (" : "\tFound BACKUP Table ("), std::string::npos);
    EXPECT_NE(d.log.find("SafeErase (0,2084)"), std::string::npos);
    EXPECT_EQ(again->badBlocks, int32_t(std::set<std::pair<uint32_t, uint32_t>>(bad.begin(), bad.end()).size()));
    ASSERT_TRUE(d.fw->Booted()) << d.fw->BootResult().failure;
    EXPECT_EQ(d.fw->BootResult().capacity, first);
  }
}

TEST_F(K480Format, VendorModeAreaBootsWhenEveryPageIsWrittenInItsMode) {
  IspFile isp;
  g_preformatOptions.ID35Flags = PFO61_ID35;
  Drive d(0xB3, "TH58-4G", 1);
  ASSERT_EQ(d.Make()->Format(), 1) << d.log;
  const sim::K480BootResult b = d.fw->BootResult();
  ASSERT_TRUE(b.booted) << b.failure;
  EXPECT_EQ(b.header[11] & 0x80, 0x80);
  // The CIS went to the flash scrambled; the boot page did not.
  std::vector<uint8_t> data, spare;
  ASSERT_TRUE(d.fw->RawPage(0, b.bootBlock / 128, 0, &data, &spare));
  EXPECT_EQ(0, std::memcmp(data.data(), BOOT_BLOCK_SIGNATURE, 4));
}

struct Fault {
  const char* name;
  uint8_t result;
  const char* logText;
};

// How the low-level format sizes a drive of one CE of 2084 blocks on chip
// B3 (R = 5, W = 1, 2048 sectors a block): the estimate is
// (2084 - 46 - 5) x 2048 = 4163584 sectors.
TEST_F(K480Format, SizingByTheSettings) {
  struct Row {
    const char* name;
    std::function<void()> set;
    std::vector<std::pair<uint32_t, uint32_t>> bad;
    uint8_t code;          // 0: produced
    uint32_t sectors;      // produced: the capacity the controller serves
    std::vector<const char*> lines;
  };
  std::vector<std::pair<uint32_t, uint32_t>> evenPlane;
  for (uint32_t k = 0; k < 62; ++k) evenPlane.push_back({0, 1200 + 2 * k});
  const Row rows[] = {
      // Fixed, ID17 0: needed 1000, MaxWindows 1000 + 2.
      {"a block count that fits", [] { g_preformatOptions.ID19 = 1000; }, {}, 0, 2048000,
       {"\t=>Fixed Card Size Enable, override to 1000 Blocks(1000 MB)\r\n",
        "\tMaxWindows=1/1002, MaxLBA=2048000, Size=1000 MB\r\n"}},
      // 2050 x 512 + 64 sectors; needed 512 blocks, MaxWindows 514.
      {"megabytes", [] { g_preformatOptions.ID19 = uint32_t(-512); }, {}, 0, 1049664,
       {"\t=>Fixed Card Size Enable, override to 512 MB(1049664 sectors)\r\n",
        "\tMaxWindows=1/514, MaxLBA=1049664, Size=512 MB\r\n"}},
      // 4000 MB does not fit the estimate, 1500 x 2048 + 128 does.
      {"the first disk size that fits",
       [] {
         g_mpSettings.DiskSize[0] = 4000;
         g_mpSettings.DiskSize[1] = 1500;
       },
       {}, 0, 3072128,
       {"\t=> AutoDiskSize-1 = 1500 MB(3072128)\r\n", "\tMaxWindows=1/1502, MaxLBA=3072128, Size=1500 MB\r\n"}},
      // D = 2033: MaxWindows 2032 + 2, at most 2 x 1042 - 48 - 5 = 2031,
      // at most 2033 - 1 = 2032, even: 2030; the max LBA 2030 x 2048 - 64.
      {"ID17 keeps every good block", [] { g_preformatOptions.ID17 = 1; }, {}, 0, 4157376,
       {"\tAdjust Max LBA = 4163584, 4157376\r\n", "\tMaxWindows=1/2030, MaxLBA=4157376, Size=2029 MB\r\n"}},
      // 2084 x 2048 sectors with FAT32 make a 2 GB class; ID53 4 names no row of it.
      {"an XP-format group without the capacity",
       [] {
         g_mpSettings.ID45 = 1;
         g_mpSettings.ID53 = 4;
         g_mpSettings.FAT32 = 1;
       },
       {}, RESULT_BOUNDARY_MISMATCH, 0, {"\t### Error: No support capacity for this group of XP format. ###\r\n"}},
      // ID53 1: row 2 of the 2 GB class, 3923968 sectors; needed 1916
      // blocks, MaxWindows 1918; the FAT32 layout keeps that capacity.
      {"an XP-format class",
       [] {
         g_mpSettings.ID45 = 1;
         g_mpSettings.ID53 = 1;
         g_mpSettings.FAT32 = 1;
       },
       {}, 0, 3923968, {"\tMaxWindows=1/1918, MaxLBA=3923968, Size=1916 MB\r\n"}},
      // ID45 without ID53: the default size, D = 1910 and 1910 x 2048 - 64
      // = 3911616 sectors, is public; with FAT32 it is below every class of
      // the FAT32 layout (the smallest holds 3923968).
      {"a public size no FAT32 class holds",
       [] {
         g_mpSettings.ID45 = 1;
         g_mpSettings.FAT32 = 1;
       },
       {}, RESULT_BOUNDARY_MISMATCH, 0,
       {"\tMaxWindows=1/1910, MaxLBA=3911616, Size=1909 MB\r\n",
        "\t### Error: No support capacity for XP format. ###\r\n"}},
      // Allowed 123: good 1961, D = 1910, room (2033 - 1910) / 2 = 61 a plane.
      {"62 bad blocks in one plane", [] {}, evenPlane, RESULT_PLANE_BAD_LIMIT, 0,
       {"\tMax. Bad Block Allowed = 123(62)\r\n", "\tMax BAD of one plane is 62 (61),2084,1,1\r\n",
        "\t### Error: Low level format failed ###\r\n"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DefaultSettings();
    IspFile isp;
    row.set();
    Drive d(0xB3, "TH58-2G", 1, row.bad);
    auto drive = d.Make();
    if (ExpectFormatOutcome(d, *drive, row.code, row.sectors, row.lines)) {
      EXPECT_EQ(udisk_GetCapacity(d.handle, 0xB3), d.fw->BootResult().capacity);
    }
  }
}

TEST_F(K480Format, FailuresGiveTheirResultCodes) {
  {
    SCOPED_TRACE("MP code the controller refuses");
    DefaultSettings();
    sim::K480IspFileOptions o;
    o.corruptMpCode = true;
    IspFile isp(o);
    Drive d(0xB3, "TH58-2G", 1);
    EXPECT_EQ(d.Make()->Format(), 0);
    EXPECT_NE(d.log.find("\t### Error: Download MP ISP ###\r\n"), std::string::npos) << d.log;
    EXPECT_FALSE(d.fw->Booted());
  }
  {
    SCOPED_TRACE("ISP file without part 3");
    DefaultSettings();
    sim::K480IspFileOptions o;
    o.chunks = 3;
    IspFile isp(o);
    Drive d(0xB3, "TH58-2G", 1);
    auto drive = d.Make();
    EXPECT_EQ(drive->Format(), 0);
    EXPECT_EQ(drive->errorCode, RESULT_ISP_INSTALL);
    EXPECT_NE(d.log.find("### Error: ISP code install failed.\r\n"), std::string::npos);
    EXPECT_NE(d.log.find("Low level format failed"), std::string::npos);
    EXPECT_EQ(d.log.find("Re-try"), std::string::npos) << "60 is not retried";
    EXPECT_FALSE(d.fw->Booted());
  }
  {
    SCOPED_TRACE("no ISP path");
    DefaultSettings();
    Drive d(0xB3, "TH58-2G", 1);
    auto drive = d.Make();
    EXPECT_EQ(drive->Format(), 0);
    EXPECT_EQ(drive->errorCode, RESULT_MP_ISP_INSTALL);
    EXPECT_NE(d.log.find("\t### Err: ISP code is not set ###\r\n"), std::string::npos);
  }
  {
    SCOPED_TRACE("allocator runs out of adjacent pairs: split pairs beyond the record area");
    DefaultSettings();
    IspFile isp;
    // Two lone bad blocks of opposite planes: their partners can only be
    // taken as a split pair, whose record has no room in a window this large.
    std::vector<std::pair<uint32_t, uint32_t>> bad;
    for (uint32_t k = 0; k < 8; ++k) {
      bad.push_back({0, 1201 + 40 * k});
      bad.push_back({0, 1220 + 40 * k});
    }
    Drive d(0xB0, "TH58-2G", 1, bad);
    auto drive = d.Make();
    EXPECT_EQ(drive->Format(), 0);
    EXPECT_EQ(drive->errorCode, RESULT_PREFORMAT);
    EXPECT_EQ(drive->preformatAborted, 1);
    EXPECT_NE(d.log.find("\t### Err: Preformat Abort ###\r\n\tnot enought typeb\r\n"), std::string::npos) << d.log;
    EXPECT_EQ(d.log.find("Re-try"), std::string::npos);
    EXPECT_NE(d.log.find("\t### Error: Low level format failed ###\r\n"), std::string::npos);
  }
  {
    SCOPED_TRACE("more bad blocks than the flash type allows");
    DefaultSettings();
    IspFile isp;
    std::vector<std::pair<uint32_t, uint32_t>> bad;
    for (uint32_t b = 1200; b < 1200 + 140; ++b) bad.push_back({0, b});
    Drive d(0xB3, "TH58-2G", 1, bad);
    auto drive = d.Make();
    EXPECT_EQ(drive->Format(), 0);
    EXPECT_EQ(drive->errorCode, RESULT_BOUNDARY_MISMATCH);
    EXPECT_NE(d.log.find("\tMax. Bad Block Allowed = 123(140)\r\n\t### Error: Too many bad block.\r\n"),
              std::string::npos)
        << d.log;
  }
  {
    SCOPED_TRACE("fixed size larger than the flash");
    DefaultSettings();
    IspFile isp;
    g_preformatOptions.ID19 = 5000;
    Drive d(0xB3, "TH58-2G", 1);
    auto drive = d.Make();
    EXPECT_EQ(drive->Format(), 0);
    EXPECT_EQ(drive->errorCode, RESULT_BOUNDARY_MISMATCH);
    EXPECT_NE(d.log.find("\t### Error: ID19 setting too large. ###\r\n"), std::string::npos) << d.log;
    EXPECT_EQ(d.fw->Nand().Counters().sectorPrograms, 0u) << "nothing is written before the check";
  }
  {
    SCOPED_TRACE("erase-only mode on a blank drive");
    DefaultSettings();
    IspFile isp;
    g_mpSettings.EraseAllFirst = 2;
    Drive d(0xB3, "TH58-2G", 1);
    auto drive = d.Make();
    EXPECT_EQ(drive->Format(), 0);
    EXPECT_EQ(drive->errorCode, RESULT_ERASE_ONLY_DONE);
  }
  {
    SCOPED_TRACE("stop request before the low-level format");
    DefaultSettings();
    IspFile isp;
    Drive d(0xB3, "TH58-2G", 1);
    auto drive = d.Make();
    g_abortFlag = 1;
    EXPECT_EQ(drive->Format(), 0);
    g_abortFlag = 0;
    EXPECT_EQ(drive->errorCode, RESULT_TERMINATED);
  }
  {
    SCOPED_TRACE("unknown flash");
    DefaultSettings();
    IspFile isp;
    g_settingFlashCount = 2;
    Drive d(0xB3, "TH58-2G", 1);
    auto drive = d.Make();
    EXPECT_EQ(drive->Format(), 0);
    EXPECT_EQ(drive->errorCode, RESULT_NO_FLASH);
    EXPECT_NE(d.log.find("\t### Error: Wrong flash count (2,1)\r\n"), std::string::npos);
  }
}

// A low-level format that ends with a plain 25 is tried three times; every
// failed attempt, the last one included, logs its retry line, restores the
// map and safe-erases, and the failure record is followed by one more safe
// erase.
TEST_F(K480Format, EveryFailedAttemptIsRetriedWithItsMapRestoredAndErased) {
  class FailingPreformat : public CK480Byte {
   public:
    using CK480Byte::CK480Byte;
    int Preformat() override {
      ++calls;
      SetMapBlock(0, 700, false);  // what a failed attempt may leave in the map
      errorCode = RESULT_PREFORMAT;
      return 0;
    }
    int calls = 0;
  };
  IspFile isp;
  Drive d(0xB3, "TH58-2G", 1);
  auto drive = d.Make<FailingPreformat>();
  EXPECT_EQ(drive->Format(), 0);
  EXPECT_EQ(drive->calls, 3);
  EXPECT_EQ(drive->errorCode, RESULT_PREFORMAT);
  EXPECT_TRUE(drive->MapBlockGood(0, 700)) << "the map is restored after the last attempt too";
  const char* tail =
      "\r\n\r\n\r\n\t*** Re-try 2 (2084) ***\r\n\tSafeErase (0,2084)\r\n";
  EXPECT_NE(d.log.find("\t*** Re-try 0 (2084) ***\r\n"), std::string::npos) << d.log;
  EXPECT_NE(d.log.find("\t*** Re-try 1 (2084) ***\r\n"), std::string::npos) << d.log;
  EXPECT_NE(d.log.find(tail), std::string::npos) << d.log;
  EXPECT_NE(d.log.find("\t### Error: Low level format failed ###\r\n"), std::string::npos) << d.log;
  EXPECT_EQ(Count(d.log, "\tSafeErase (0,2084)\r\n"), 4u) << "one after each attempt and one after the failure record";
  EXPECT_FALSE(d.fw->Booted());
}

TEST_F(K480Format, EraseOnlyModeErasesAProducedDrive) {
  IspFile isp;
  Drive d(0xB3, "TH58-2G", 1);
  ASSERT_EQ(d.Make()->Format(), 1);
  g_mpSettings.EraseAllFirst = 2;
  auto drive = d.Make();
  EXPECT_EQ(drive->Format(), 1);
  drive->RemountDisk();
  EXPECT_FALSE(d.fw->Booted()) << "an erased drive has no system area left";
}

TEST_F(K480Format, DeviceNameSerialRefreshesTheBootBlockInPlace) {
  IspFile isp;
  Drive d(0xB3, "TH58-2G", 1);
  ASSERT_EQ(d.Make()->Format(), 1);
  const sim::K480BootResult before = d.fw->BootResult();
  const uint64_t erases = d.fw->Nand().Counters().blockErases;
  g_mpSettings.SN_Format = 5;
  d.log.clear();
  auto drive = d.Make();
  ASSERT_EQ(drive->Format(), 1) << d.log;
  EXPECT_NE(d.log.find("\tChange boot block O.K. !\r\n"), std::string::npos);
  EXPECT_EQ(d.log.find("Preformat"), std::string::npos);
  EXPECT_EQ(d.fw->Nand().Counters().blockErases, erases + 1) << "only the boot block is erased";
  ASSERT_TRUE(d.fw->Booted()) << d.fw->BootResult().failure;
  EXPECT_EQ(d.fw->BootResult().capacity, before.capacity);
  EXPECT_EQ(d.fw->BootResult().cis, before.cis);
}

// A drive produced with the device-name serial keeps the serial it was
// known by, all 30 characters, and serves it after the remount.
TEST_F(K480Format, DeviceNameSerialIsServedWholeByTheProducedDrive) {
  IspFile isp;
  g_mpSettings.SN_Format = 5;
  const char* name = "QEL-DRIVE-SERIAL-0123456789ABC";
  Drive d(0xB3, "TH58-2G", 1);
  g_udiskSlots[0].handle = d.handle;
  std::strcpy(g_udiskSlots[0].name, name);
  const int produced = d.Make()->Format();
  g_udiskSlots[0].handle = UDISK_NO_HANDLE;
  std::memset(g_udiskSlots[0].name, 0, sizeof g_udiskSlots[0].name);
  ASSERT_EQ(produced, 1) << d.log;
  EXPECT_NE(d.log.find(std::string("\tSN=") + name + "\r\n"), std::string::npos) << d.log;
  ASSERT_TRUE(d.fw->Booted()) << d.fw->BootResult().failure;
  char serial[31] = {};
  ASSERT_EQ(udisk_GetUsbSerial(d.handle, serial), 1);
  EXPECT_STREQ(serial, name);
}

TEST_F(K480Format, ChangeBootBlockWithoutABootedControllerFails) {
  IspFile isp;
  Drive d(0xB3, "TH58-2G", 1);
  ASSERT_EQ(d.Make()->Format(), 1);
  // The boot page of both blocks is lost: the controller comes up from RAM code only.
  const sim::K480BootResult b = d.fw->BootResult();
  d.fw->Nand().EraseBlock(0, b.bootBlock / 128);
  d.fw->Nand().EraseBlock(0, b.partnerBlock / 128);
  d.fw->PowerOn();
  EXPECT_FALSE(d.fw->Booted());
  auto drive = d.Make();
  ASSERT_TRUE(drive->DownloadMpIsp(0));
  EXPECT_EQ(drive->ChangeBootBlock(), 0);
}

}  // namespace
