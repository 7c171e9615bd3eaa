// CK470Byte's flash-level steps on a simulated drive: flash identification,
// the pattern test, the CE-short check, the erase walks, the BACKUP block and
// the stored defect map.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "settings/byte_order.h"
#include "tests/controllers/k470_fixture.h"

namespace {
using namespace k470test;

class K470Flash : public ::testing::Test {
 protected:
  void SetUp() override { DefaultSettings(); }
  void TearDown() override { DefaultSettings(); }

  // A drive object with its flash identified, as Format has it before the scan.
  std::unique_ptr<CK470Byte> Ready(Drive& r) {
    auto d = r.Make();
    d->options = g_preformatOptions;
    d->settings = g_mpSettings;
    EXPECT_EQ(d->CheckFlash(), 1);
    d->FillMapAllGood();
    r.log.clear();
    return d;
  }
  static uint64_t Programs(Drive& r) { return r.fw->Nand().Counters().sectorPrograms; }
};

TEST_F(K470Flash, IdentificationOfTheParts) {
  struct Row {
    const char* part;
    uint32_t ce, blocksPerCe, ext, pages;
    int32_t sectorsPerPage, blockKB, dies;
    bool toshiba, samsung, micron, hynix;
  } rows[] = {
      {"K9F2G08", 1, 2048, 0, 64, 4, 128, 1, false, true, false, false},
      {"K9G8G08", 2, 4096, 0, 128, 4, 256, 1, false, true, false, false},
      {"TC58NVG3", 1, 4096, 64, 128, 4, 256, 1, true, false, false, false},
      {"TC58NVG4", 1, 8192, 128, 128, 4, 256, 2, true, false, false, false},
      {"MT29F16G", 1, 4096, 0, 128, 8, 512, 1, false, false, true, false},
      {"HY27UF08", 2, 1024, 0, 64, 4, 128, 1, false, false, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.part);
    DefaultSettings();
    Drive r({"", 0xA6, row.part, row.ce, {}});
    auto d = r.Make();
    ASSERT_EQ(d->CheckFlash(), 1) << r.log;
    EXPECT_EQ(d->ceCount, row.ce);
    EXPECT_EQ(d->blocksPerCe[0], row.blocksPerCe);
    EXPECT_EQ(d->extendedBlocksPerCe, row.ext);
    EXPECT_EQ(d->flashMode, row.ext ? 1 : 0);
    EXPECT_EQ(d->flashBlocks, int32_t(row.ce * (row.blocksPerCe + row.ext)));
    EXPECT_EQ(d->goodBlocks, d->flashBlocks);
    EXPECT_EQ(d->pagesPerBlock, row.pages);
    EXPECT_EQ(d->pageSizeCode, row.sectorsPerPage);
    EXPECT_EQ(d->blockSizeKB, row.blockKB);
    EXPECT_EQ(d->diesPerCe, row.dies);
    EXPECT_EQ(d->isToshiba, row.toshiba ? 1 : 0);
    EXPECT_EQ(d->isSamsung, row.samsung ? 1 : 0);
    EXPECT_EQ(d->isMicron, row.micron ? 1 : 0);
    EXPECT_EQ(d->stOrHynixFlash, row.hynix ? 1 : 0);
    EXPECT_EQ(d->hynixMultiChip, row.hynix && row.ce > 1 ? 1 : 0);
    // Hynix F1 has device bits 0-1 set: its plane workaround stays off.
    EXPECT_EQ(d->hynixWorkaroundOff, row.hynix ? 1 : 0);
  }
}

// Forced IDs make the flash look larger than the numbering can hold.
TEST_F(K470Flash, BlockCountLimits) {
  struct Row {
    uint32_t ce;
    uint8_t id[5];
    int result;
    int32_t blocks;
    const char* text;
  } rows[] = {
      {8, {0x98, 0xD7, 0x94, 0x15, 0x00}, 0, 0, "\t### Error: Block number too large to support.\r\n"},
      {3, {0xEC, 0xD5, 0x10, 0x95, 0x44}, 1, 32768, "\t@@@ Block number > 0x8000 @@@\r\n"},
      {2, {0xEC, 0xD5, 0x10, 0x95, 0x44}, 1, 32768, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ce);
    DefaultSettings();
    g_mpSettings.ForceFlashIdEnable = 1;
    std::memcpy(g_mpSettings.ForceFlashIdBytes, row.id, 5);
    Drive r({"", 0xA4, "K9F2G08", row.ce, {}});
    auto d = r.Make();
    EXPECT_EQ(d->CheckFlash(), row.result);
    EXPECT_NE(r.log.find(row.text), std::string::npos) << r.log;
    if (row.result) {
      EXPECT_EQ(d->flashBlocks, row.blocks);
      uint32_t sum = 0;
      for (uint32_t n : d->blocksPerCe) sum += n;
      EXPECT_EQ(sum, uint32_t(row.blocks));  // the CE walks stay inside the count
    }
  }
  // The setting's maker 0x2C accepts Intel flash.
  DefaultSettings();
  g_settingFlashMaker = 0x2C;
  g_mpSettings.ForceFlashIdEnable = 1;
  const uint8_t intel[5] = {0x89, 0xD5, 0x94, 0xB6, 0x00};
  std::memcpy(g_mpSettings.ForceFlashIdBytes, intel, 5);
  Drive r({"", 0xA4, "MT29F16G", 1, {}});
  auto d = r.Make();
  EXPECT_EQ(d->CheckFlash(), 1) << r.log;
  EXPECT_EQ(d->isIntel, 1);
}

TEST_F(K470Flash, PatternTestLevels) {
  struct Row {
    int32_t level;
    uint8_t id27;
    int cycles;
    uint32_t pagesPerBlock;  // pages written in each tested block and cycle
  } rows[] = {{16, 0, 1, 16}, {100, 1, 1, 32}, {150, 0, 2, 64}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.level);
    DefaultSettings();
    g_preformatOptions.ID27Flags = uint8_t(PFO5A_ID28 | row.id27);
    Drive r({"", 0xA2, "K9F1G08", 1, {7}});
    r.fw->Nand().InjectProgramFail(0, 20, 12);
    auto d = Ready(r);
    CFlashDrive::ClearMapBit(7, d->goodBlockMap);  // as the scan found it
    const uint64_t before = Programs(r);
    d->TestFlash(row.level);
    char head[64];
    std::snprintf(head, sizeof head, "\t*** Flash Testing-0: %d,1024,64,4 ***\r\n", row.cycles);
    EXPECT_NE(r.log.find(head), std::string::npos) << r.log.substr(0, 300);
    EXPECT_EQ(Count(r.log, "*** Flash Testing-"), row.cycles);
    EXPECT_EQ(Count(r.log, "\t==> Block 0007 is original defect.\r\n"), 1);
    // Page 12 of block 20 cannot be programmed: found when the test reaches it.
    const bool reaches = 12 % (64 / std::min(row.level, 64)) == 0 && 12 < int(row.pagesPerBlock);
    EXPECT_EQ(Count(r.log, "\t==> Block 0014-12 : Test failed\r\n"), reaches ? 1 : 0);
    EXPECT_EQ(CFlashDrive::MapBit(20, d->goodBlockMap), !reaches);
    EXPECT_FALSE(CFlashDrive::MapBit(7, d->goodBlockMap));
    EXPECT_EQ(d->goodBlocks, 1024 - 1 - (reaches ? 1 : 0));
    // Every other good block had its pages written once a cycle (block 20 up
    // to its failing page), and is left erased.
    const uint64_t full = uint64_t(row.cycles) * 1022 * row.pagesPerBlock * 4;
    const uint64_t b20 = reaches ? uint64_t(12 / (64 / std::min(row.level, 64))) * 4 : uint64_t(row.cycles) * row.pagesPerBlock * 4;
    EXPECT_EQ(Programs(r) - before, full + b20);
    EXPECT_TRUE(r.fw->Nand().BlockErased(0, 500));
  }
}

// The BACKUP block is never tested and counts as a failure; out of the map
// it is an original defect like any other.
TEST_F(K470Flash, PatternTestPassesOverTheBackupBlock) {
  for (bool inMap : {true, false}) {
    SCOPED_TRACE(inMap);
    Drive r({"", 0xA2, "K9F1G08", 1, {}});
    auto d = Ready(r);
    d->backupBlock = 1000 * 256;
    if (!inMap) CFlashDrive::ClearMapBit(1000, d->goodBlockMap);
    d->TestFlash(1);
    EXPECT_EQ(Count(r.log, "\t==> Block 03E8 is original defect.\r\n"), inMap ? 0 : 1) << r.log;
    EXPECT_EQ(Count(r.log, " is original defect."), inMap ? 0 : 1);
    EXPECT_FALSE(CFlashDrive::MapBit(1000, d->goodBlockMap));
    EXPECT_EQ(d->goodBlocks, 1023);
    EXPECT_TRUE(r.fw->Nand().BlockErased(0, 1000));
  }
}

TEST_F(K470Flash, CeShortCheck) {
  struct Row {
    const char* name;
    std::vector<uint32_t> flippedBlocks;
    int flips;
    int result;
    int lines;
    std::vector<uint32_t> out;  // blocks taken out of the map
  } rows[] = {
      {"five wrong bytes", {0}, 5, 1, 5, {0}},
      {"eleven wrong bytes: the next block passes", {0}, 11, 1, 11, {0}},
      {"three blocks in a row", {0, 1, 2}, 11, 0, 33, {0, 1, 2}},
      {"clean", {}, 0, 1, 0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DefaultSettings();
    Drive r({"", 0xA2, "K9F1G08", 2, {}});
    for (uint32_t b : row.flippedBlocks)
      for (int k = 0; k < row.flips; ++k) r.fw->Nand().InjectBitFlip(0, b, 0, uint32_t(100 + 3 * k), 0x01);
    auto d = Ready(r);
    EXPECT_EQ(d->VerifyFlash(), row.result);
    EXPECT_EQ(Count(r.log, "### Err:Flash CE-0: Block=0x"), row.lines) << r.log;
    if (row.lines) {
      EXPECT_NE(r.log.find("found error while verifying flash(100-00!=01).\r\n"), std::string::npos);
    }
    for (uint32_t b : row.out) EXPECT_FALSE(CFlashDrive::MapBit(b, d->goodBlockMap)) << b;
    EXPECT_EQ(d->goodBlocks, 2048 - int32_t(row.out.size()));
    EXPECT_TRUE(CFlashDrive::MapBit(1024, d->goodBlockMap));  // CE 1 passed
  }
}

TEST_F(K470Flash, EraseWalks) {
  struct Row {
    int mode;
    bool usable, outOfMap, backup, table;  // which written blocks end erased
  } rows[] = {{2, true, false, false, false}, {1, true, true, false, false}, {0, true, true, true, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    DefaultSettings();
    Drive r({"", 0xA2, "K9F1G08", 1, {}});
    auto d = Ready(r);
    const uint8_t page[2560] = {};
    for (uint32_t b : {5u, 6u, 900u, 1000u}) ASSERT_EQ(d->WritePages(d->BlockPageAddress(b, 0), 4, page, 1), 1);
    CFlashDrive::ClearMapBit(6, d->goodBlockMap);
    d->backupBlock = int32_t(d->BlockPageAddress(1000, 0));
    d->sortTableBlock[0] = 900;
    r.fw->Nand().InjectEraseFail(0, 7);
    const int32_t good = d->goodBlocks;
    d->EraseAllBlocks(row.mode);
    EXPECT_EQ(r.fw->Nand().BlockErased(0, 5), row.usable);
    EXPECT_EQ(r.fw->Nand().BlockErased(0, 6), row.outOfMap);
    EXPECT_EQ(r.fw->Nand().BlockErased(0, 1000), row.backup);
    EXPECT_EQ(r.fw->Nand().BlockErased(0, 900), row.table);
    EXPECT_NE(r.log.find("\t### Err: Erase fail at Block-0007(00000700)\r\n"), std::string::npos);
    EXPECT_FALSE(CFlashDrive::MapBit(7, d->goodBlockMap));
    EXPECT_EQ(d->goodBlocks, good - 1);
  }
}

TEST_F(K470Flash, BackupBlockAndStoredMap) {
  Drive r({"", 0xA2, "K9F1G08", 1, {}});
  auto d = Ready(r);
  CFlashDrive::ClearMapBit(33, d->goodBlockMap);
  --d->goodBlocks;
  r.fw->Nand().InjectProgramFail(0, 1023, 2);
  ASSERT_EQ(d->CreateBackup(), 1);
  // The highest block failed: the next one holds the map.
  EXPECT_EQ(d->backupBlock, int32_t(1022 * 256));
  EXPECT_NE(r.log.find("\t==>Write BACKUP block = 0003FE00(03FE)\r\n"), std::string::npos);
  EXPECT_FALSE(CFlashDrive::MapBit(1023, d->goodBlockMap));
  EXPECT_FALSE(CFlashDrive::MapBit(1022, d->goodBlockMap));
  EXPECT_EQ(d->goodBlocks, 1024 - 3);
  const std::vector<uint8_t> p1 = r.Page(1022, 1);
  EXPECT_EQ(0, std::memcmp(p1.data(), d->goodBlockMap, 2048));
  for (int slot = 0; slot < 4; ++slot) EXPECT_EQ(0, std::memcmp(p1.data() + 2048 + 16 * slot, "BAK", 3));

  // A CIS that names the block gives the map back on the next run.
  struct Row {
    const char* name;
    uint32_t address;
    bool pageFault;
    int result;
  } rows[] = {{"the BACKUP block", 1022 * 256, false, 1},
              {"no block (FF FF FF FF)", 0xFFFFFFFFu, false, 0},
              {"beyond the flash", 2000 * 256, false, 0},
              {"map page unreadable", 1022 * 256, true, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    uint8_t cis[2048];
    std::memset(cis, 0, sizeof cis);
    std::memcpy(cis, "USBC", 4);
    qel::PutLE32(cis + 393, row.address);
    ASSERT_EQ(d->WriteCis(cis), 1);
    if (row.pageFault) r.fw->Nand().InjectReadFail(0, 1022, 1);
    auto next = r.Make();
    next->options = g_preformatOptions;
    ASSERT_EQ(next->CheckFlash(), 1);
    EXPECT_EQ(next->ReadCisDefectMap(), row.result);
    if (row.result) {
      EXPECT_EQ(next->backupBlock, int32_t(row.address));
      EXPECT_EQ(0, std::memcmp(next->goodBlockMap, d->goodBlockMap, 128));
      EXPECT_FALSE(CFlashDrive::MapBit(33, next->goodBlockMap));
    } else {
      EXPECT_EQ(next->backupBlock, -1);
    }
    r.fw->Nand().ClearFaults();
  }
}

// Three blocks that refuse the map: no fourth block is taken, and none is
// named (a block never written would give the next run a map of 0xFF).
TEST_F(K470Flash, BackupAfterThreeFailuresNamesNoBlock) {
  Drive r({"", 0xA2, "K9F1G08", 1, {}});
  auto d = Ready(r);
  for (uint32_t b : {1023u, 1022u, 1021u}) r.fw->Nand().InjectProgramFail(0, b, 3);
  EXPECT_EQ(d->CreateBackup(), 0);
  EXPECT_EQ(d->backupBlock, -1);
  // 1022 * 256 and 1021 * 256 sectors: the two blocks tried after the first.
  EXPECT_EQ(Count(r.log, "\t==>Write BACKUP block = "), 2) << r.log;
  EXPECT_NE(r.log.find("\t==>Write BACKUP block = 0003FE00(03FE)\r\n"), std::string::npos);
  EXPECT_NE(r.log.find("\t==>Write BACKUP block = 0003FD00(03FD)\r\n"), std::string::npos);
  EXPECT_EQ(r.log.find("(03FC)"), std::string::npos);
  for (uint32_t b : {1023u, 1022u, 1021u}) EXPECT_FALSE(CFlashDrive::MapBit(b, d->goodBlockMap)) << b;
  EXPECT_TRUE(CFlashDrive::MapBit(1020, d->goodBlockMap));
  EXPECT_EQ(d->goodBlocks, 1024 - 3);
  EXPECT_EQ(r.Page(1020, 1)[2048], 0xFF) << "block 1020 holds nothing";
}

// The same on a whole Format: the drive is produced, its CIS names no
// BACKUP block, and the next run finds no stored map (it scans).
TEST_F(K470Flash, FormatAfterThreeBackupFailuresLeavesNoStoredMap) {
  const Geometry g{"", 0xA2, "K9F1G08", 1, {}};
  Drive r(g);
  for (uint32_t b : {1023u, 1022u, 1021u}) r.fw->Nand().InjectProgramFail(0, b, 3);
  auto d = r.Make();
  ASSERT_EQ(d->Format(), 1) << r.log;
  EXPECT_EQ(d->backupBlock, -1);
  const std::vector<uint8_t> cis = r.fw->Cis();
  ASSERT_EQ(0, std::memcmp(cis.data(), "USBC", 4));
  EXPECT_EQ(qel::GetLE32(cis.data() + 393), 0xFFFFFFFFu);
  auto next = Ready(r);
  EXPECT_EQ(next->ReadCisDefectMap(), 0);
  EXPECT_EQ(next->backupBlock, -1);
}

}  // namespace
