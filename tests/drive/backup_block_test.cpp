// The BACKUP block on simulated NAND: where it goes, how it is found again,
// and that no failure is reported as success or loses the stored map.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drive/backup_block.h"
#include "settings/byte_order.h"
#include "flash_fixture.h"

namespace {

using qeltest::FlashRig;
using qeltest::FlashRigOptions;

FlashRigOptions Opts() {
  FlashRigOptions o;
  o.chip = 0x86;
  o.geometry.ceCount = 1;
  o.geometry.blocksPerCe = 1024;
  o.geometry.pagesPerBlock = 64;
  o.geometry.pageSize = 2048;
  return o;
}

struct Drive : CFlashDrive {
  std::string log;
  explicit Drive(UdiskHandle h) : CFlashDrive(h) {
    blocksPerCe[0] = 1024;
    ceCount = 1;
    pagesPerBlock = 64;
    flashBlocks = 1024;
    goodBlocks = 1024;
    logText = &log;
  }
};

constexpr uint32_t kSpb = 64 * 4;

// The drive answers FF 1B with this CIS.
void ScriptCis(FlashRig& r, int32_t backupAddress) {
  std::vector<uint8_t> cis(2048, 0);
  std::memcpy(cis.data(), "USBC", 4);
  qel::PutLE32(cis.data() + 393, uint32_t(backupAddress));
  r.scripted->rules.push_back({0x1B, -1, cis});
}

class Backup : public qeltest::SettingsTest {};

TEST_F(Backup, ChoosesTheHighestUsableBlockButNeverMapByteZero) {
  FlashRig r(Opts());
  Drive d(r.handle);
  d.goodBlockMap[1] = 0x80;  // block 15
  d.goodBlockMap[0] = 0xFF;
  EXPECT_EQ(qel::ChooseBackupBlock(d.goodBlockMap, 1024), 15);
  d.goodBlockMap[1] = 0;
  EXPECT_EQ(qel::ChooseBackupBlock(d.goodBlockMap, 1024), -1);
  // With nothing usable above block 7, no BACKUP block is written anywhere.
  EXPECT_EQ(qel::CreateBackup(d, nullptr, nullptr), 0);
  EXPECT_EQ(d.backupBlock, -1);
  EXPECT_EQ(r.dut->CountCommands(0xFF, 0x09), 0u);
}

TEST_F(Backup, CreateWritesTheMapAndTakesTheBlockOutOfUse) {
  for (bool parts : {false, true}) {
    FlashRig r(Opts());
    Drive d(r.handle);
    d.FillMapAllGood();
    CFlashDrive::ClearMapBit(1023, d.goodBlockMap);
    d.goodBlocks = 1023;
    std::vector<uint8_t> p1(512, 0x11), p2(512, 0x22);
    ASSERT_EQ(qel::CreateBackup(d, parts ? p1.data() : nullptr, parts ? p2.data() : nullptr), 1);
    EXPECT_EQ(d.backupBlock, int32_t(1022 * kSpb));
    EXPECT_EQ(CFlashDrive::MapBit(1022, d.goodBlockMap), parts);
    EXPECT_EQ(d.goodBlocks, parts ? 1023 : 1022);
    std::vector<uint8_t> data(2048), spare(64);
    r.Nand().ReadPage({0, 1022, 0}, data.data(), spare.data());
    EXPECT_EQ(0, std::memcmp(spare.data(), "USBC\0\0", 6));
    EXPECT_EQ(data[0], parts ? 0x11 : 0xFF);
    EXPECT_EQ(data[600], parts ? 0x22 : 0xFF);
    r.Nand().ReadPage({0, 1022, 1}, data.data(), spare.data());
    EXPECT_EQ(data[127], 0x7F);  // block 1023 unusable
  }
}

TEST_F(Backup, LoadFollowsTheCisAndRefusesWhatItCannotTrust) {
  struct Case {
    const char* name;
    int cis;  // -2: no CIS; else the address in it
    bool breakMapRead;
    int expect;
    int32_t block = 1020;  // where the BACKUP block is written
  } cases[] = {
      {"CIS names the block", int(1020 * kSpb), false, 1},
      {"no CIS: last ten blocks searched", -2, false, 1},
      // 1024 blocks: the search runs from block 1023 down to 1014.
      {"no CIS: the lowest of the last ten", -2, false, 1, 1014},
      {"no CIS: the block below the last ten is not searched", -2, false, 0, 1013},
      {"CIS says none (0)", 0, false, 0},
      {"CIS says none (FF FF FF FF)", -1, false, 0},
      {"address past the flash", int(5000 * kSpb), false, 0},
      {"map pages unreadable", int(1020 * kSpb), true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlashRig r(Opts());
    {
      Drive w(r.handle);
      w.FillMapAllGood();
      CFlashDrive::ClearMapBit(77, w.goodBlockMap);
      w.backupBlock = int32_t(c.block * kSpb);
      ASSERT_EQ(qel::CreateBackup(w, nullptr, nullptr), 1);
    }
    if (c.cis != -2) ScriptCis(r, c.cis);
    if (c.breakMapRead) r.Nand().InjectReadFail(0, 1020, 2);
    Drive d(r.handle);
    std::memset(d.goodBlockMap, 0x3C, 200);
    EXPECT_EQ(qel::LoadBackupBlock(d), c.expect) << d.log;
    if (c.expect) {
      EXPECT_EQ(d.backupBlock, int32_t(c.block * kSpb));
      EXPECT_FALSE(CFlashDrive::MapBit(77, d.goodBlockMap));
      EXPECT_TRUE(CFlashDrive::MapBit(78, d.goodBlockMap));
    } else {
      EXPECT_EQ(d.backupBlock, -1);
      EXPECT_EQ(d.goodBlockMap[0], 0x3C);  // nothing loaded
    }
  }
}

TEST_F(Backup, WriteBackupKeepsTheMapAndConfirmsItFirst) {
  FlashRig r(Opts());
  Drive d(r.handle);
  d.FillMapAllGood();
  CFlashDrive::ClearMapBit(300, d.goodBlockMap);
  d.backupBlock = 900 * kSpb;
  ASSERT_EQ(qel::CreateBackup(d, nullptr, nullptr), 1);
  ScriptCis(r, d.backupBlock);
  ASSERT_EQ(qel::WriteBackup(d), 1) << d.log;
  std::vector<uint8_t> data(2048), spare(64);
  r.Nand().ReadPage({0, 900, 0}, data.data(), spare.data());
  EXPECT_EQ(0, std::memcmp(data.data(), "USBC", 4));
  EXPECT_EQ(qel::GetLE32(data.data() + 393), 900 * kSpb);
  r.Nand().ReadPage({0, 900, 1}, data.data(), spare.data());
  EXPECT_EQ(data[300 / 8], uint8_t(~(1u << (300 % 8))));
  EXPECT_EQ(0, std::memcmp(spare.data(), "USBC\0\0", 6));

  // Map pages that cannot be read: the block is not erased, the call fails.
  r.Nand().InjectReadFail(0, 900, 3);
  const uint64_t erases = r.Nand().Counters().blockErases;
  EXPECT_EQ(qel::WriteBackup(d), 0);
  EXPECT_EQ(r.Nand().Counters().blockErases, erases);
  r.Nand().ClearFaults();
  // A write that does not hold is a failure too.
  r.Nand().InjectProgramFail(0, 900, 0);
  EXPECT_EQ(qel::WriteBackup(d), 0);
  // No BACKUP block at all.
  d.backupBlock = -1;
  EXPECT_EQ(qel::WriteBackup(d), 0);
}

// The layout of the refresh is chosen by the chip code the controller gives
// when asked again, not by the one the drive object was built with; a
// controller that does not give it has its block left alone.
TEST_F(Backup, WriteBackupTakesItsLayoutFromTheChipCodeReadAgain) {
  struct Case {
    const char* name;
    uint8_t stored;  // the drive object's chip code
    bool answers;    // FF 02 answered
    int expect;
    size_t pageWrites, sectorWrites;
  } cases[] = {
      {"the controller's 0x86: 2 KB pages", 0x86, true, 1, 5, 0},
      {"a stale small-page code does not decide", 0x43, true, 1, 5, 0},
      {"no chip code: nothing erased", 0x86, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlashRig r(Opts());
    Drive d(r.handle);
    d.FillMapAllGood();
    d.backupBlock = 900 * kSpb;
    ASSERT_EQ(qel::CreateBackup(d, nullptr, nullptr), 1);
    ScriptCis(r, d.backupBlock);
    if (!c.answers) r.scripted->rules.push_back({0x02, -1, {}, sim::Status::CheckCondition});
    d.asicCode = c.stored;
    r.dut->ClearTrace();
    EXPECT_EQ(qel::WriteBackup(d), c.expect) << d.log;
    EXPECT_EQ(r.dut->CountCommands(0xFF, 0x02), 1u);
    EXPECT_EQ(r.dut->CountCommands(0xFF, 0x09), c.pageWrites);
    size_t sectorWrites = 0, erases = 0;
    for (const sim::TraceEntry& e : r.dut->Trace()) {
      sectorWrites += e.cdb[0] == 0xFF && e.cdb[1] == 0x03 && e.cdb[2] == 0x81;
      erases += e.cdb[0] == 0xFF && e.cdb[1] == 0x03 && e.cdb[2] == 0x66;
    }
    EXPECT_EQ(sectorWrites, c.sectorWrites);
    EXPECT_EQ(erases, c.expect ? 1u : 0u);
  }
}

// Page 0 of a BACKUP block written again keeps what it was read with beside
// the mark (spare bytes 0-5): the data bytes no part replaces and the rest
// of its spare slots. A new block starts from 0xFF.
TEST_F(Backup, PageZeroKeepsItsOldSpareBytesBesideTheMark) {
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "block written before" : "new block");
    FlashRig r(Opts());
    Drive d(r.handle);
    d.FillMapAllGood();
    std::vector<uint8_t> oldData(2048, 0x5A), oldSpare(64);
    for (size_t i = 0; i < oldSpare.size(); ++i) oldSpare[i] = uint8_t(0x80 + i);
    if (existing) {
      ASSERT_EQ(r.Nand().ProgramSectors({0, 900, 0}, 0, 4, oldData.data(), oldSpare.data()), sim::NandResult::Ok);
      d.backupBlock = 900 * kSpb;
    } else {
      CFlashDrive::ClearMapBit(1023, d.goodBlockMap);
      CFlashDrive::ClearMapBit(1022, d.goodBlockMap);
      for (uint32_t b = 901; b < 1022; ++b) CFlashDrive::ClearMapBit(b, d.goodBlockMap);
    }
    std::vector<uint8_t> p1(512, 0x11);
    ASSERT_EQ(qel::CreateBackup(d, p1.data(), nullptr), 1) << d.log;
    ASSERT_EQ(d.backupBlock, int32_t(900 * kSpb));
    std::vector<uint8_t> data(2048), spare(64);
    ASSERT_EQ(r.Nand().ReadPage({0, 900, 0}, data.data(), spare.data()), sim::NandResult::Ok);
    EXPECT_EQ(data[0], 0x11);
    EXPECT_EQ(data[511], 0x11);
    EXPECT_EQ(data[512], existing ? 0x5A : 0xFF);
    EXPECT_EQ(data[2047], existing ? 0x5A : 0xFF);
    EXPECT_EQ(0, std::memcmp(spare.data(), "USBC\0\0", 6));
    for (size_t i = 6; i < 64; ++i) EXPECT_EQ(spare[i], existing ? uint8_t(0x80 + i) : 0xFF) << i;
    // The map pages carry the mark and 0xFF beside it.
    ASSERT_EQ(r.Nand().ReadPage({0, 900, 1}, data.data(), spare.data()), sim::NandResult::Ok);
    EXPECT_EQ(0, std::memcmp(spare.data(), "USBC\0\0", 6));
    for (size_t i = 6; i < 64; ++i) EXPECT_EQ(spare[i], 0xFF) << i;
  }
}

// A BACKUP block whose pages do not take: without parts the block leaves the
// map all the same (it must not become a system or data block), and the
// drive is left without a BACKUP block, so that its CIS names none.
TEST_F(Backup, BlockThatDoesNotTakeItsPagesStillLeavesTheMap) {
  struct Case {
    const char* name;
    bool parts;
    int failPage;  // -1: the erase fails
  } cases[] = {
      {"map page fails", false, 2},
      {"page 0 fails", false, 0},
      {"erase fails", false, -1},
      {"with parts the block stays in use", true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlashRig r(Opts());
    Drive d(r.handle);
    d.checkCmdStatus = 1;
    d.FillMapAllGood();
    if (c.failPage >= 0) r.Nand().InjectProgramFail(0, 1023, c.failPage);
    else r.Nand().InjectEraseFail(0, 1023);
    std::vector<uint8_t> p1(512, 0x11);
    EXPECT_EQ(qel::CreateBackup(d, c.parts ? p1.data() : nullptr, nullptr), 0) << d.log;
    EXPECT_EQ(d.backupBlock, -1);
    EXPECT_EQ(CFlashDrive::MapBit(1023, d.goodBlockMap), c.parts);
    EXPECT_EQ(d.goodBlocks, c.parts ? 1024 : 1023);
    EXPECT_TRUE(CFlashDrive::MapBit(1022, d.goodBlockMap));
  }
}

// The small-page and two-chip writers end the same way.
TEST_F(Backup, OtherWritersLeaveNoBackupBlockWhenTheirPagesDoNotTake) {
  {
    SCOPED_TRACE("512-byte pages");
    FlashRigOptions o = Opts();
    o.chip = 0x41;
    o.geometry.pageSize = 512;
    o.geometry.pagesPerBlock = 32;
    FlashRig r(o);
    Drive d(r.handle);
    d.pagesPerBlock = 32;
    d.FillMapAllGood();
    r.Nand().InjectProgramFail(0, 1023, 9);
    EXPECT_EQ(qel::CreateBackup512(d, nullptr, nullptr), 0) << d.log;
    EXPECT_EQ(d.backupBlock, -1);
    EXPECT_FALSE(CFlashDrive::MapBit(1023, d.goodBlockMap));
    EXPECT_EQ(d.goodBlocks, 1023);
  }
}

// A BACKUP block of the small-page controllers as it lies on the flash,
// built here byte by byte: page 0 (sectors 0-3) holds a CIS, the map follows
// from sector 4 in 2 KB slices, and only the first sector of each slice (of
// each page written) carries "USBC" 00 00 in its spare; every other spare
// byte is 0xFF. Block `block` of a flash of `sectorsPerBlock` sectors.
struct SmallPageBackup {
  uint32_t block, sectorsPerBlock, slices;
  std::vector<uint8_t> cisData = std::vector<uint8_t>(2048, 0x5A);
  std::vector<uint8_t> map = std::vector<uint8_t>(8 * 2048, 0xFF);
  // Sector s of the block: 512 data bytes and its 16-byte spare slot.
  void Sector(uint32_t s, uint8_t* data, uint8_t* slot) const {
    std::memset(slot, 0xFF, 16);
    if (s < 4) {
      std::memcpy(data, cisData.data() + 512 * s, 512);
    } else if (s < 4 + 4 * slices) {
      std::memcpy(data, map.data() + 512 * (s - 4), 512);
    } else {
      std::memset(data, 0xFF, 512);
      return;
    }
    if (s % 4 == 0) std::memcpy(slot, "USBC\0\0", 6);
  }
  void Program(sim::NandArray& nand) const {
    const uint32_t spp = nand.Geometry().SectorsPerPage();
    for (uint32_t s = 0; s < 4 + 4 * slices; ++s) {
      uint8_t data[512], slot[16];
      Sector(s, data, slot);
      ASSERT_EQ(nand.ProgramSectors({0, block, s / spp}, s % spp, 1, data, slot), sim::NandResult::Ok);
    }
  }
};

FlashRigOptions SmallPageOpts(uint8_t chip, uint32_t pageSize, uint32_t pagesPerBlock) {
  FlashRigOptions o = Opts();
  o.chip = chip;
  o.geometry.pageSize = pageSize;
  o.geometry.pagesPerBlock = pagesPerBlock;
  return o;
}

// Both loaders of the small-page controllers take such a block: the J90 3X's
// (2 KB pages, the block counted in sectors) and the J90 4X/5X's (512-byte
// pages), with the grown-bad blocks the map alone records.
TEST_F(Backup, SmallPageBlockAsLaidOutLoadsOnBothPaths) {
  struct Case {
    const char* name;
    uint8_t chip;
    uint32_t pageSize, nandPages, sectorsPerBlock, slices;
  } cases[] = {
      {"3X: 2 KB pages, 256 sectors a block", 0x33, 2048, 64, 256, 8},
      {"4X: 512-byte pages, 64 a block", 0x43, 512, 64, 64, 8},
      {"5X: 512-byte pages, 32 a block", 0x53, 512, 32, 32, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlashRig r(SmallPageOpts(c.chip, c.pageSize, c.nandPages));
    SmallPageBackup b{1000, c.sectorsPerBlock, c.slices};
    b.map[77 / 8] = uint8_t(~(1u << (77 % 8)));
    b.map[900 / 8] = uint8_t(~(1u << (900 % 8)));
    b.Program(r.Nand());
    ScriptCis(r, int32_t(1000 * c.sectorsPerBlock));
    Drive d(r.handle);
    d.pagesPerBlock = uint16_t(c.sectorsPerBlock);
    const int loaded = c.chip < 0x40 ? qel::LoadBackupBlock512(d) : qel::LoadBackupBlock(d, c.sectorsPerBlock);
    ASSERT_EQ(loaded, 1) << d.log;
    EXPECT_EQ(d.backupBlock, int32_t(1000 * c.sectorsPerBlock));
    EXPECT_FALSE(CFlashDrive::MapBit(77, d.goodBlockMap));
    EXPECT_FALSE(CFlashDrive::MapBit(900, d.goodBlockMap));
    EXPECT_TRUE(CFlashDrive::MapBit(78, d.goodBlockMap));
    EXPECT_TRUE(CFlashDrive::MapBit(1023, d.goodBlockMap));
  }
  {
    SCOPED_TRACE("a torn map page (its first sector unmarked) is not taken");
    FlashRig r(SmallPageOpts(0x33, 2048, 64));
    SmallPageBackup b{1000, 256, 8};
    b.Program(r.Nand());
    ScriptCis(r, int32_t(1000 * 256));
    r.Nand().InjectBitFlip(0, 1000, 3, 2048, 0x01);  // "USBC" of page 3 becomes "TSBC"
    Drive d(r.handle);
    d.pagesPerBlock = 256;
    EXPECT_EQ(qel::LoadBackupBlock512(d), 0);
    EXPECT_EQ(d.backupBlock, -1);
  }
}

// CreateBackup512 lays its block out as the loaders read it, byte for byte:
// page 0 with the parts (0xFF after them in a new block), then the map in
// 2 KB slices from sector 4, eight of them (16 KB) in a block of 64 sectors
// or more, four in a block of 32; each page written carries "USBC" 00 00 in
// its first sector's spare slot and 0xFF in every other spare byte.
TEST_F(Backup, SmallPageCreateMarksOnlyTheFirstSlotOfEachPage) {
  struct Case {
    const char* name;
    uint8_t chip;
    uint32_t pageSize, nandPages, sectorsPerBlock, slices;
  } cases[] = {
      {"3X 0x32: 2 KB pages, 256 sectors a block", 0x32, 2048, 64, 256, 8},
      {"3X 0x33: 2 KB pages, 256 sectors a block", 0x33, 2048, 64, 256, 8},
      {"4X: 512-byte pages, 64 a block", 0x43, 512, 64, 64, 8},
      {"5X: 512-byte pages, 32 a block", 0x53, 512, 32, 32, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlashRig r(SmallPageOpts(c.chip, c.pageSize, c.nandPages));
    Drive d(r.handle);
    d.pagesPerBlock = uint16_t(c.sectorsPerBlock);
    d.FillMapAllGood();
    for (uint32_t b = 1001; b < 1024; ++b) CFlashDrive::ClearMapBit(b, d.goodBlockMap);
    CFlashDrive::ClearMapBit(77, d.goodBlockMap);
    std::vector<uint8_t> p1(512, 0x11), p2(512, 0x22);
    ASSERT_EQ(qel::CreateBackup512(d, p1.data(), p2.data()), 1) << d.log;
    ASSERT_EQ(d.backupBlock, int32_t(1000 * c.sectorsPerBlock));
    SmallPageBackup want{1000, c.sectorsPerBlock, c.slices};
    std::fill(want.cisData.begin(), want.cisData.end(), 0xFF);
    std::fill(want.cisData.begin(), want.cisData.begin() + 512, 0x11);
    std::fill(want.cisData.begin() + 512, want.cisData.begin() + 1024, 0x22);
    std::memcpy(want.map.data(), d.goodBlockMap, want.map.size());
    ASSERT_EQ(want.map[77 / 8], uint8_t(~(1u << (77 % 8))));
    const uint32_t spp = c.pageSize / 512;
    std::vector<uint8_t> data(c.pageSize), spare(c.pageSize / 32);
    for (uint32_t s = 0; s < 4 + 4 * c.slices + 4; ++s) {
      SCOPED_TRACE(s);
      ASSERT_EQ(r.Nand().ReadPage({0, 1000, s / spp}, data.data(), spare.data()), sim::NandResult::Ok);
      uint8_t wantData[512], wantSlot[16];
      want.Sector(s, wantData, wantSlot);
      EXPECT_EQ(0, std::memcmp(data.data() + 512 * (s % spp), wantData, 512));
      EXPECT_EQ(0, std::memcmp(spare.data() + 16 * (s % spp), wantSlot, 16));
    }
  }
}

// WriteBackup on the small-page controllers: the CIS goes to page 0 with the
// mark in its first spare slot, and the 32 sectors after it come back
// exactly as they were, spare slots included: sector by sector, or on 0x32
// as the eight 2 KB pages of its map; a block of 32 sectors keeps to its
// own 28.
TEST_F(Backup, SmallPageWriteBackupPutsTheCisFirstAndKeepsEverySector) {
  struct Case {
    const char* name;
    uint8_t chip;
    uint32_t pageSize, nandPages, sectorsPerBlock, slices, held;
    size_t sectorWrites, pageWrites;  // FF 03 81 and FF 09 commands
  } cases[] = {
      {"3X 0x32", 0x32, 2048, 64, 256, 8, 32, 0, 1 + 8},
      {"3X 0x33", 0x33, 2048, 64, 256, 8, 32, 32, 0},
      {"4X, 64 sectors", 0x43, 512, 64, 64, 8, 32, 32, 0},
      {"5X, 32 sectors", 0x53, 512, 32, 32, 4, 28, 28, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlashRig r(SmallPageOpts(c.chip, c.pageSize, c.nandPages));
    SmallPageBackup b{1000, c.sectorsPerBlock, c.slices};
    b.map[300 / 8] = 0x00;
    b.Program(r.Nand());
    // The next block holds data of its own, which must not be written again.
    const uint32_t spp = c.pageSize / 512;
    std::vector<uint8_t> other(512, 0x33), otherSlot(16, 0x44);
    ASSERT_EQ(r.Nand().ProgramSectors({0, 1001, 0}, 0, 1, other.data(), otherSlot.data()), sim::NandResult::Ok);
    std::vector<uint8_t> cis(2048, 0);
    std::memcpy(cis.data(), "USBC", 4);
    for (size_t i = 4; i < cis.size(); ++i) cis[i] = uint8_t(i * 13);
    qel::PutLE32(cis.data() + 393, 1000 * c.sectorsPerBlock);
    r.scripted->rules.push_back({0x1B, -1, cis});
    Drive d(r.handle);
    d.pagesPerBlock = uint16_t(c.sectorsPerBlock);
    d.backupBlock = int32_t(1000 * c.sectorsPerBlock);
    r.dut->ClearTrace();
    ASSERT_EQ(qel::WriteBackup(d), 1) << d.log;
    EXPECT_EQ(r.dut->CountCommands(0xFF, 0x02), 1u);  // the chip code is read again
    size_t sectorWrites = 0;
    for (const sim::TraceEntry& e : r.dut->Trace()) sectorWrites += e.cdb[0] == 0xFF && e.cdb[1] == 0x03 && e.cdb[2] == 0x81;
    EXPECT_EQ(sectorWrites, c.sectorWrites);
    EXPECT_EQ(r.dut->CountCommands(0xFF, 0x09), c.pageWrites);
    std::vector<uint8_t> data(c.pageSize), spare(c.pageSize / 32);
    for (uint32_t s = 0; s < 4 + c.held; ++s) {
      SCOPED_TRACE(s);
      ASSERT_EQ(r.Nand().ReadPage({0, 1000, s / spp}, data.data(), spare.data()), sim::NandResult::Ok);
      const uint8_t* got = data.data() + 512 * (s % spp);
      const uint8_t* slot = spare.data() + 16 * (s % spp);
      uint8_t want[512], wantSlot[16];
      if (s < 4) {
        std::memcpy(want, cis.data() + 512 * s, 512);
        std::memset(wantSlot, 0xFF, 16);
        if (s == 0) std::memcpy(wantSlot, "USBC\0\0", 6);
      } else {
        b.Sector(s, want, wantSlot);
      }
      EXPECT_EQ(0, std::memcmp(got, want, 512));
      EXPECT_EQ(0, std::memcmp(slot, wantSlot, 16));
    }
    EXPECT_TRUE(r.Nand().Reprograms().empty());
    ASSERT_EQ(r.Nand().ReadPage({0, 1001, 0}, data.data(), spare.data()), sim::NandResult::Ok);
    EXPECT_EQ(data[0], 0x33);
  }
}

// The two-chip bus: four chips of 64 blocks (chip A, chip B of CE 0, then
// of CE 1); a BACKUP block is a chip-A block whose partner 64 blocks up is
// usable too, and the pair goes out of use together.
struct PairDrive : CFlashDrive {
  std::string log;
  explicit PairDrive(UdiskHandle h) : CFlashDrive(h) {
    ceCount = 4;
    for (int i = 0; i < 4; ++i) blocksPerCe[i] = 64;
    chipCount = 4;
    blocksPerChip = 64;
    pagesPerBlock = 64;
    flashBlocks = 256;
    goodBlocks = 256;
    logText = &log;
  }
};

FlashRigOptions PairOpts() {
  FlashRigOptions o = Opts();
  o.bus = sim::FlashBus::Parallel;
  o.geometry.ceCount = 4;
  o.geometry.blocksPerCe = 64;
  return o;
}

TEST_F(Backup, PairBusTakesAChipABlockWithItsPartner) {
  struct Case {
    const char* name;
    std::vector<uint32_t> unusable;
    bool parts;
    int32_t block;
  } cases[] = {
      {"top chip-A block of the last CE", {}, false, 128 + 63},
      {"its partner unusable", {192 + 63}, false, 128 + 62},
      // No pair on CE 1: CE 0's chip A, never a chip-B block of CE 0.
      {"last CE without pairs", {}, false, 63},
      {"parts keep the pair in use", {}, true, 128 + 63},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "last CE without pairs")
      for (uint32_t b = 192; b < 256; ++b) c.unusable.push_back(b);
    FlashRig r(PairOpts());
    PairDrive d(r.handle);
    d.FillMapAllGood();
    for (uint32_t b : c.unusable) CFlashDrive::ClearMapBit(b, d.goodBlockMap);
    d.goodBlocks = int32_t(256 - c.unusable.size());
    const int32_t before = d.goodBlocks;
    std::vector<uint8_t> p1(512, 0x11);
    ASSERT_EQ(qel::CreateBackupParallel(d, c.parts ? p1.data() : nullptr, nullptr), 1) << d.log;
    EXPECT_EQ(d.backupBlock, c.block * int32_t(kSpb));
    EXPECT_EQ(CFlashDrive::MapBit(uint32_t(c.block), d.goodBlockMap), c.parts);
    EXPECT_EQ(CFlashDrive::MapBit(uint32_t(c.block) + 64, d.goodBlockMap), c.parts);
    EXPECT_EQ(d.goodBlocks, c.parts ? before : before - 2);
    std::vector<uint8_t> data(2048), spare(64);
    r.Nand().ReadPage({uint32_t(c.block) / 64, uint32_t(c.block) % 64, 0}, data.data(), spare.data());
    EXPECT_EQ(0, std::memcmp(spare.data(), "USBC\0\0", 6));
    EXPECT_EQ(data[0], c.parts ? 0x11 : 0x00);  // a new block starts from zeros
    EXPECT_EQ(data[1500], 0x00);
  }
}

TEST_F(Backup, PairBusFindsItsBlockBelowTheLastChip) {
  struct Case {
    const char* name;
    uint32_t block;
    bool cis;
    int expect;
  } cases[] = {
      {"no CIS: the ten blocks below the last chip", 128 + 60, false, 1},
      {"no CIS: lower blocks are not searched", 63, false, 0},
      {"the CIS names it", 63, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlashRig r(PairOpts());
    {
      PairDrive w(r.handle);
      w.FillMapAllGood();
      CFlashDrive::ClearMapBit(77, w.goodBlockMap);
      w.backupBlock = int32_t(c.block * kSpb);
      ASSERT_EQ(qel::CreateBackupParallel(w, nullptr, nullptr), 1);
    }
    if (c.cis) ScriptCis(r, int32_t(c.block * kSpb));
    PairDrive d(r.handle);
    EXPECT_EQ(qel::LoadBackupBlockParallel(d), c.expect) << d.log;
    EXPECT_EQ(d.backupBlock, c.expect ? int32_t(c.block * kSpb) : -1);
    if (c.expect) {
      EXPECT_FALSE(CFlashDrive::MapBit(77, d.goodBlockMap));
      EXPECT_TRUE(CFlashDrive::MapBit(78, d.goodBlockMap));
    }
  }
}

TEST_F(Backup, PairThatDoesNotTakeItsPagesLeavesTheMapTogether) {
  FlashRig r(PairOpts());
  PairDrive d(r.handle);
  d.FillMapAllGood();
  r.Nand().InjectProgramFail(2, 63, 1);  // chip A of CE 1, its top block
  EXPECT_EQ(qel::CreateBackupParallel(d, nullptr, nullptr), 0) << d.log;
  EXPECT_EQ(d.backupBlock, -1);
  EXPECT_FALSE(CFlashDrive::MapBit(128 + 63, d.goodBlockMap));
  EXPECT_FALSE(CFlashDrive::MapBit(192 + 63, d.goodBlockMap));
  EXPECT_EQ(d.goodBlocks, 254);
}

}  // namespace
