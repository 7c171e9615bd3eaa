// The BACKUP block on simulated NAND: where it goes, how it is found again,
// and that no failure is reported as success or loses the stored map.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drive/backup_block.h"
#include "drive/byte_order.h"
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
  } cases[] = {
      {"CIS names the block", int(1020 * kSpb), false, 1},
      {"no CIS: last ten blocks searched", -2, false, 1},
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
      w.backupBlock = 1020 * kSpb;  // among the last ten blocks
      ASSERT_EQ(qel::CreateBackup(w, nullptr, nullptr), 1);
    }
    if (c.cis != -2) ScriptCis(r, c.cis);
    if (c.breakMapRead) r.Nand().InjectReadFail(0, 1020, 2);
    Drive d(r.handle);
    std::memset(d.goodBlockMap, 0x3C, 200);
    EXPECT_EQ(qel::LoadBackupBlock(d), c.expect) << d.log;
    if (c.expect) {
      EXPECT_EQ(d.backupBlock, int32_t(1020 * kSpb));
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

}  // namespace
