#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "settings/result_codes.h"
#include "bytebus_rig.h"
#include "refusal_rig.h"
#include "controllers/k430_byte.h"
#include "controllers/setting_page.h"
#include "drive/password.h"
#include "sim/bytebus_firmware_tables.h"

namespace {

using namespace bytebus_test;

class K430Format : public ::testing::Test {
 protected:
  void SetUp() override { DefaultSettings(); }
  void TearDown() override { DefaultSettings(); }
};

// Page `page` of block `block` as the flash holds it (2048 data + spare).
std::vector<uint8_t> FlashPage(ByteBusRig& r, uint32_t blocksPerCe, uint32_t block, uint32_t page) {
  std::vector<uint8_t> data(2048), spare(1024, 0xFF);
  r.fw->Flash().Nand().ReadPage({block / blocksPerCe, block % blocksPerCe, page}, data.data(), spare.data());
  data.insert(data.end(), spare.begin(), spare.begin() + 64);
  return data;
}

const Geometry kGeometries[] = {
    {"0x92 one CE of 1024", 0x92, 1, 1024, 0xF1, {}},
    {"0x90 two CEs of 2048, bad blocks", 0x90, 2, 2048, 0xDA, {5, 77, 1023, 2048, 3000, 4094}},
    {"0x94 one CE of 4096, bad near the top", 0x94, 1, 4096, 0xDC, {4095, 4094, 4000, 12}},
    {"0x91 four CEs of 1024", 0x91, 4, 1024, 0xF1, {0, 1024, 2048, 3072, 4095}},
    {"0x95 one CE of 2048 of 128 pages", 0x95, 1, 2048, 0xDC, {9, 1000}, 128, 0xEC, 0x14},
};

TEST_F(K430Format, ProducesBootableDrivesOnSimulatedGeometries) {
  for (const Geometry& g : kGeometries) {
    SCOPED_TRACE(g.name);
    DefaultSettings();
    ByteBusRig r(g);
    CK430Byte d(r.handle);
    std::string log;
    d.logText = &log;
    ASSERT_EQ(d.Format(), 1) << log << " code " << int(d.errorCode);
    EXPECT_EQ(d.errorCode, 0);
    EXPECT_EQ(d.totalBlocks, int32_t(g.ce * g.blocks));
    EXPECT_EQ(d.badBlocks, int32_t(g.bad.size()));
    ExpectProducedDrive(r, d, g);
    // The SYSBOOT page states the last sector, one below the capacity.
    const qel::K430Result& a = d.K430Area();
    EXPECT_EQ(qel::GetBE32(a.sysboot + 8) + 1, r.fw->BootMap().capacitySectors);
    EXPECT_NE(log.find("Low Level Format DONE"), std::string::npos) << log;

    // A second production takes the map from the BACKUP block.
    CK430Byte again(r.handle);
    std::string log2;
    again.logText = &log2;
    ASSERT_EQ(again.Format(), 1) << log2;
    ExpectProducedDrive(r, again, g);
  }
}

// A BACKUP block that is written again keeps the first 2048 bytes of its old
// page 0; this generation reads them with four 4-sector reads from the
// block's first four sectors.
TEST_F(K430Format, RewrittenBackupBlockReadsItsOldPageZeroSectorBySector) {
  const Geometry g = {"", 0x92, 1, 1024, 0xF1, {}};
  ByteBusRig r(g);
  CK430Byte d(r.handle);
  ASSERT_EQ(d.Format(), 1);
  const uint32_t a = uint32_t(d.backupBlock);
  ASSERT_EQ(a, 1023u * 64 * 4);
  CK430Byte again(r.handle);
  std::string log;
  again.logText = &log;
  ASSERT_EQ(again.Format(), 1) << log;
  ASSERT_EQ(uint32_t(again.backupBlock), a);
  // The 4-sector data reads (flag 0) within the block's first page.
  std::vector<uint32_t> reads;
  for (const sim::TraceEntry& t : r.dut->Trace()) {
    const uint32_t s = qel::GetLE32(&t.cdb.b[cdb::kSector]);
    if (t.cdb[0] == 0xFF && t.cdb[1] == VC_READ_PAGES && t.cdb[cdb::kPageFlag] == 0 && t.cdb[cdb::kPageCount] == 4 &&
        s >= a && s < a + 4)
      reads.push_back(s - a);
  }
  ASSERT_GE(reads.size(), 4u);
  EXPECT_EQ(std::vector<uint32_t>(reads.end() - 4, reads.end()), (std::vector<uint32_t>{0, 1, 2, 3}));
  ExpectProducedDrive(r, again, g);
}

// What each setting makes of the SYSBOOT option bytes and the random tail.
TEST_F(K430Format, SysbootBytesFollowTheSettings) {
  struct Case {
    const char* name;
    uint8_t chip;
    uint8_t id22, id23, id0;
    bool id30, fastInit;
    int32_t actl;
    uint8_t b14, b44, b50;
    bool random;
  } cases[] = {
      // ID22 0xD3: bits 0 and 4 set, bit 5 clear.
      // The flash is multi-plane with cache programming: byte 50 starts
      // from 0x89 | 0x02 | 0x04 (no flash mode, no mode option 4).
      {"defaults", 0x90, 0xD3, 0, 0, false, false, -1, 0xEF, 0x97, 0x8F, true},
      {"ID22 bit 4 clear", 0x91, 0xC3, 0, 0, false, false, -1, 0xED, 0x97, 0x87, true},
      {"ID22 bits 0 and 5", 0x94, 0x31, 0, 0, false, false, 0x1234, 0xFF, 0x97, 0x8F, true},
      {"ID23, ID30, FastInit", 0x95, 0xD3, 1, 0, true, true, -1, 0xEF, 0x97, 0x4F, true},
      {"ID0 code 2", 0x93, 0xD3, 0, 2, false, false, -1, 0xEF, 0x9B, 0x8F, false},
      {"0x92 keeps 0xFF after byte 511", 0x92, 0xD3, 0, 0, false, false, -1, 0xEF, 0x97, 0x8F, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultSettings();
    g_preformatOptions.ID22 = c.id22;
    g_preformatOptions.ID23 = c.id23;
    g_preformatOptions.ID0 = c.id0;
    if (c.id30) g_preformatOptions.ID25Flags |= PFO58_ID30;
    g_mpSettings.FastInit = c.fastInit ? 1 : 0;
    g_mpSettings.ACTL = c.actl;
    const Geometry g = {"", c.chip, 1, 1024, 0xF1, {}};
    ByteBusRig r(g);
    CK430Byte d(r.handle);
    d.SetRandomSeed(7);
    std::string log;
    d.logText = &log;
    ASSERT_EQ(d.Format(), 1) << log << " code " << int(d.errorCode);
    const uint16_t boot = r.fw->BootMap().sysbootBlock;
    const std::vector<uint8_t> p = FlashPage(r, 1024, boot, 0);
    EXPECT_EQ(p[14], c.b14);
    EXPECT_EQ(p[44], c.b44);
    EXPECT_EQ(p[50], c.b50);
    EXPECT_EQ(qel::GetBE32(p.data() + 56), uint32_t(c.actl));
    EXPECT_EQ(p[60], 0xFF);
    EXPECT_EQ(p[61], 0x00);
    EXPECT_EQ(qel::GetBE16(p.data() + 62), d.K430Area().passwordBlock);
    // With the FAT blocks: 64 pages x 16 less the cluster offset.
    EXPECT_EQ(qel::GetBE16(p.data() + 36), uint16_t(64 * 16 - d.k430.preformat.ClusterOffset));
    EXPECT_EQ(p[2048], 0x80);
    EXPECT_EQ(p[2050], 0xF0);
    if (c.actl != -1) {
      EXPECT_NE(log.find("\t  Alternate ACTL=0x00001234\r\n"), std::string::npos) << log;
    }
    if (c.random) {
      uint8_t rnd[64];
      qel::K430RandomBytes(7, rnd);
      for (int k = 0; k < 8; ++k) EXPECT_EQ(0, std::memcmp(p.data() + 512 + 64 * k, rnd, 64)) << k;
    } else {
      for (int i = 512; i < 1024; ++i) ASSERT_EQ(p[size_t(i)], 0xFF) << i;
    }
    // Page 1: the page order, entry 0 moved to page 0; page 2: the SETTING
    // page of this drive (its format flag set, its cluster offset).
    const std::vector<uint8_t> order = FlashPage(r, 1024, boot, 1);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(order[size_t(i)], i) << i;
    const std::vector<uint8_t> setting = FlashPage(r, 1024, boot, 2);
    PreformatOptions stored;
    std::memcpy(&stored, setting.data(), sizeof stored);
    EXPECT_EQ(stored.FormatFlag, 1u);
    EXPECT_EQ(stored.ClusterOffset, d.k430.preformat.ClusterOffset);
    EXPECT_EQ(stored.ID22, c.id22);
    EXPECT_EQ(qel::GetLE16(setting.data() + 512), 1840u);
    EXPECT_EQ(g_preformatOptions.FormatFlag, 0u) << "the shared record is left alone";
  }
}

TEST_F(K430Format, PasswordBlockHoldsTheSetPasswords) {
  struct Case {
    const char* name;
    const char* passwords[4];
    int32_t publicBits, secureBits;
    uint8_t publicCode, secureCode;
  } cases[] = {
      {"none set", {"", "", "", ""}, 128, 128, 0, 0},
      {"secure and User2", {"Secret1", "", "u2pass", ""}, 256, 192, 2, 1},
      {"all four, 20 characters", {"ABCDEFGHIJKLMNOPQRST", "b", "c", "d"}, 192, 256, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultSettings();
    for (int i = 0; i < 4; ++i) {
      std::memset(g_mpSettings.UserPasswords[i].Password, 0, sizeof g_mpSettings.UserPasswords[i].Password);
      std::strncpy(g_mpSettings.UserPasswords[i].Password, c.passwords[i], 20);
    }
    g_mpSettings.PublicAESKey = c.publicBits;
    g_mpSettings.SecureAESKey = c.secureBits;
    const Geometry g = {"", 0x92, 1, 1024, 0xF1, {}};
    ByteBusRig r(g);
    CK430Byte d(r.handle);
    std::string log;
    d.logText = &log;
    ASSERT_EQ(d.Format(), 1) << log;
    const uint16_t pb = d.K430Area().passwordBlock;
    ASSERT_NE(pb, 0xFFFF);
    const std::vector<uint8_t> p = FlashPage(r, 1024, pb, 0);
    EXPECT_EQ(0, std::memcmp(p.data(), "USBC", 4));
    EXPECT_EQ(p[11], c.publicCode);
    EXPECT_EQ(p[14], c.secureCode);
    for (int i = 0; i < 4; ++i) {
      const uint8_t* at = p.data() + 16 + 32 * i;
      const std::string text = c.passwords[i];
      if (text.empty()) {
        for (int j = 0; j < 32; ++j) EXPECT_EQ(at[j], 0) << i << ":" << j;
        continue;
      }
      EXPECT_EQ(at[0], 'P') << i;
      // Never in clear on the flash.
      EXPECT_NE(std::string(reinterpret_cast<const char*>(at + 1), text.size()), text) << i;
      for (int j = 21; j < 32; ++j) EXPECT_EQ(at[j], 0) << i << ":" << j;
    }
    for (size_t i = 144; i < 512; ++i) ASSERT_EQ(p[i], 0) << i;
  }
}

TEST_F(K430Format, CapacityOfTheWorkedSizes) {
  // AutoDiskSize 128 MB on 64-page blocks: 1032 blocks.
  EXPECT_EQ(qel::K430NeedBlocks(128, 160, 256), 1032u);
  EXPECT_EQ(qel::K430NeedBlocks(128, 64, 256), 1032u);
  EXPECT_EQ(qel::K430NeedBlocks(2048, 160, 256), 16424u);  // f = 4 from 2048 MB on
  EXPECT_EQ(qel::K430NeedBlocks(128, 160, 0), 0u);
  // Reserve: 9 on 0x90/0x94, else 5; 18 with FAT blocks; 6 or 7 per 512
  // (rounded up); ID20.
  qel::OldGenOptions o;
  o.id13 = 1;
  o.id14 = 0;
  o.id20 = 3;
  EXPECT_EQ(qel::K430ReservedBlocks(0x90, o, 1024), 9u + 18 + 2 * 6 + 3);
  EXPECT_EQ(qel::K430ReservedBlocks(0x92, o, 1025), 5u + 18 + 3 * 6 + 3);
  o.id14 = 0xFF;
  EXPECT_EQ(qel::K430PairReservedBlocks(0x94, o, 2048), 14u + 36 + 4 * 10 + 3);
  o.id13 = 0;
  EXPECT_EQ(qel::K430PairReservedBlocks(0x93, o, 2047), 10u + 3 * 10 + 3);

  struct Case {
    const char* name;
    int32_t diskSize;
    int32_t id19;
    uint32_t blocks;  // mapped data blocks
  } cases[] = {
      {"AutoDiskSize 128 MB", 128, 0, 1032},
      {"AutoDiskSize too large, the next entry", 4000, 0, 1032},
      {"fixed 600 blocks", 0, 600, 600},
      {"fixed -64 MB", 0, -64, 520},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultSettings();
    if (c.diskSize == 4000) {
      g_mpSettings.DiskSize[0] = 4000;
      g_mpSettings.DiskSize[1] = 128;
    } else {
      g_mpSettings.DiskSize[0] = c.diskSize;
    }
    g_preformatOptions.ID19 = uint32_t(c.id19);
    const Geometry g = {"", 0x91, 1, 2048, 0xDA, {3, 4}};
    ByteBusRig r(g);
    CK430Byte d(r.handle);
    std::string log;
    d.logText = &log;
    ASSERT_EQ(d.Format(), 1) << log << " code " << int(d.errorCode);
    EXPECT_EQ(uint32_t(d.cisDataValue), c.blocks * 256) << log;
    ExpectProducedDrive(r, d, g);
  }
}

TEST_F(K430Format, FailuresGiveTheirCodesAndLeaveTheirLine) {
  struct Case {
    const char* name;
    int setup;
    uint8_t code;
    const char* line;
  } cases[] = {
      {"write protected", 0, RESULT_WRITE_PROTECT, "Write-Protected"},
      {"4 KB pages", 1, RESULT_NO_FLASH, "Supported 2K/Page Flash only"},
      {"stop request", 2, RESULT_TERMINATED, "Process Terminated"},
      {"too many bad blocks", 3, RESULT_TOO_MANY_BAD_BLOCKS, "Too many bad blocks"},
      {"ID18 below the bad count: 8 inside, 25 at the end", 4, RESULT_PREFORMAT, "Low level format failed"},
      {"ID19 too large", 5, RESULT_PREFORMAT, "ID19 setting too large."},
      {"CIS write fails", 6, RESULT_PREFORMAT, "CIS write failed"},
      {"password block write fails", 7, RESULT_PREFORMAT, "Password block write failed"},
      {"RAM fault", 8, RESULT_ASIC_TEST_2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultSettings();
    Geometry g = {"", 0x92, 1, 1024, 0xF1, {100, 101}};
    if (c.setup == 1) g.fourth = 0x96;  // 4 KB pages
    if (c.setup == 3)
      for (uint32_t b = 0; b < 300; ++b) g.bad.push_back(200 + b);
    ByteBusRig r(g, c.setup == 8, false, c.setup == 0);
    if (c.setup == 2) g_abortFlag = 1;
    if (c.setup == 4) g_preformatOptions.ID18 = 1;
    if (c.setup == 5) g_preformatOptions.ID19 = 1020;
    if (c.setup == 6) r.fw->SetCisWriteFails(true);
    if (c.setup == 7) {
      sim::FaultRule f;
      f.opcode = 0xFF;
      f.sub = 0x31;
      f.kind = sim::FaultKind::CheckCondition;
      r.dut->AddFault(f);
    }
    CK430Byte d(r.handle);
    std::string log;
    d.logText = &log;
    EXPECT_EQ(d.Format(), 0) << log;
    EXPECT_EQ(d.errorCode, c.code) << log;
    if (c.line) {
      EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
    // What is left on the flash boots no disk.
    d.ResetController();
    EXPECT_FALSE(r.fw->Booted()) << "a failed drive must not boot";
    g_abortFlag = 0;
  }
}

// The good-block rule at three quarters with ID25 bit 0: 1000 of 4096 bad
// passes (3096 x 4 >= 12288), 1025 fails with 7.
TEST_F(K430Format, GoodBlockRuleAtThreeQuarters) {
  struct Case {
    uint32_t bad;
    int result;
    uint8_t code;
  } cases[] = {{1000, 1, 0}, {1024, 1, 0}, {1025, 0, RESULT_TOO_MANY_BAD_BLOCKS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bad);
    DefaultSettings();
    g_preformatOptions.ID18 = 0;
    Geometry g = {"", 0x93, 1, 4096, 0xDC, {}};
    for (uint32_t b = 0; b < c.bad; ++b) g.bad.push_back(1000 + b);
    ByteBusRig r(g);
    CK430Byte d(r.handle);
    std::string log;
    d.logText = &log;
    EXPECT_EQ(d.Format(), c.result) << log;
    EXPECT_EQ(d.errorCode, c.code) << log;
    if (c.result) ExpectProducedDrive(r, d, g);
  }
}

// Chips 0x90 and 0x94 keep the first two blocks the taker gives after the
// SYSBOOT block; numbers above 0xFF stop the format with 26 before the Info
// page, which the Format reports as 25.
TEST_F(K430Format, ExtraReservedBlocksMustStayBelow0x100) {
  struct Case {
    uint8_t chip;
    uint32_t lowBad;  // blocks 0 .. lowBad-1 bad
    int result;
    uint16_t first, second;
  } cases[] = {
      {0x94, 257, 0, 0x0101, 0x0102},
      {0x90, 255, 0, 0x00FF, 0x0100},
      {0x94, 254, 1, 0x00FE, 0x00FF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.lowBad));
    DefaultSettings();
    Geometry g = {"", c.chip, 1, 2048, 0xDA, {}};
    for (uint32_t b = 0; b < c.lowBad; ++b) g.bad.push_back(b);
    ByteBusRig r(g);
    CK430Byte d(r.handle);
    std::string log;
    d.logText = &log;
    EXPECT_EQ(d.Format(), c.result) << log;
    EXPECT_EQ(d.K430Area().extraReserved[0], c.first) << log;
    EXPECT_EQ(d.K430Area().extraReserved[1], c.second) << log;
    char line[64];
    std::snprintf(line, sizeof line, "\t\tThis model has extra-reserved block: 0x%04X\r\n", c.second);
    EXPECT_NE(log.find(line), std::string::npos) << log;
    if (c.result) {
      ExpectProducedDrive(r, d, g);
      const sim::SysAreaMap m = r.fw->BootMap();
      for (uint16_t b : m.logicalToPhysical) EXPECT_TRUE(b != c.first && b != c.second);
    } else {
      EXPECT_EQ(d.errorCode, RESULT_PREFORMAT);
      EXPECT_EQ(d.K430Area().area.errorCode, RESULT_RESERVED_BLOCK);
      EXPECT_NE(log.find("Reserved block number must < 0x00FF"), std::string::npos);
      EXPECT_FALSE(r.fw->Booted());
    }
  }
}

// [OEM] TEST without TEST_ALLBLOCK: the scan, then every usable block is
// pattern-tested; a block with five bit errors in all leaves the map and is
// never mapped, one with four stays. Spare bytes 3-15 of each slot are the
// controller's (its ECC writes them): a flip there is no error of the block.
TEST_F(K430Format, PatternTestTakesOutBlocksWithFiveBitErrors) {
  DefaultSettings();
  g_preformatOptions.TEST = 1;
  const Geometry g = {"", 0x92, 1, 1024, 0xF1, {}};
  ByteBusRig r(g);
  sim::NandArray& nand = r.fw->Flash().Nand();
  for (uint32_t off : {0u, 9u, 100u, 2047u, 2060u}) nand.InjectBitFlip(0, 40, 7, off, 0x01);  // four, and the ECC's
  for (uint32_t off : {0u, 9u, 100u, 2047u, 2066u}) nand.InjectBitFlip(0, 41, 15, off, 0x02);  // five
  CK430Byte d(r.handle);
  std::string log;
  d.logText = &log;
  ASSERT_EQ(d.Format(), 1) << log << " code " << int(d.errorCode);
  EXPECT_NE(log.find("Block-00002900 : Test failed\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Block-00002800 : Test failed"), std::string::npos) << log;
  EXPECT_EQ(d.badBlocks, 1);
  nand.ClearFaults();
  Geometry seen = g;
  seen.bad = {41};
  ExpectProducedDrive(r, d, seen);
}

// The firmware boots only from a whole K430 area: a damaged SETTING page or
// password block leaves the drive without a disk, and so does a data pair
// whose first block lost its mark or whose second block carries one (the
// second block of a pair is the controller's to write).
TEST_F(K430Format, FirmwareRefusesADamagedArea) {
  for (int damage : {0, 1, 2, 3, 4}) {
    SCOPED_TRACE(damage);
    DefaultSettings();
    const Geometry g = {"", 0x92, 1, 1024, 0xF1, {}};
    ByteBusRig r(g);
    CK430Byte d(r.handle);
    std::string log;
    d.logText = &log;
    ASSERT_EQ(d.Format(), 1) << log;
    ASSERT_TRUE(r.fw->Booted());
    const uint16_t boot = r.fw->BootMap().sysbootBlock;
    const uint16_t pb = d.K430Area().passwordBlock;
    // Programming zeros over a byte (NAND only clears bits).
    std::vector<uint8_t> zero(512, 0xFF), spare(64, 0xFF);
    zero[0] = 0;
    sim::NandArray& nand = r.fw->Flash().Nand();
    if (damage == 0) nand.ProgramSectors({0, boot, 2}, 1, 1, zero.data(), spare.data());  // SETTING size word
    if (damage == 1) nand.ProgramSectors({0, pb, 0}, 0, 1, zero.data(), spare.data());     // "USBC"
    if (damage == 2) {
      // The SYSBOOT record's last sector, one copy only.
      nand.ProgramSectors({0, boot, 0}, 0, 1, zero.data() + 0, spare.data());
    }
    const std::vector<uint16_t> l2p = r.fw->BootMap().logicalToPhysical;
    if (damage == 3) {
      ASSERT_EQ(nand.EraseBlock(0, l2p[2]), sim::NandResult::Ok);  // pair 1's first block
    }
    if (damage == 4) {
      // Pair 3's mark (F0 03 F0, F0 03 F3, F0 03 F3, F0 03 00) on its second block.
      std::vector<uint8_t> data(2048, 0xFF), slots(64, 0xFF);
      const uint8_t mark[4][3] = {{0xF0, 3, 0xF0}, {0xF0, 3, 0xF3}, {0xF0, 3, 0xF3}, {0xF0, 3, 0x00}};
      for (int s = 0; s < 4; ++s) std::memcpy(slots.data() + 16 * s, mark[s], 3);
      ASSERT_EQ(nand.EraseBlock(0, l2p[7]), sim::NandResult::Ok);
      ASSERT_EQ(nand.ProgramSectors({0, l2p[7], 0}, 0, 4, data.data(), slots.data()), sim::NandResult::Ok);
    }
    d.ResetController();
    EXPECT_FALSE(r.fw->Booted());
    if (damage == 3) {
      EXPECT_NE(r.fw->BootFailure().find("of pair 1 not marked"), std::string::npos) << r.fw->BootFailure();
    }
    if (damage == 4) {
      EXPECT_NE(r.fw->BootFailure().find("of pair 3 marked"), std::string::npos) << r.fw->BootFailure();
    }
  }
}

// The partition size command lays out the disk the controller booted from
// the flash: a size beyond that disk is refused whatever the drive's store.
TEST_F(K430Format, PartitionSizeIsBoundByTheBootedDisk) {
  const Geometry g = {"", 0x92, 1, 1024, 0xF1, {}};
  ByteBusRig r(g);
  CK430Byte d(r.handle);
  auto size = [&](uint32_t v) {
    CommandBlock c = CommandBlock::Vendor(0x0C);
    qel::PutLE32(&c[2], v);
    return d.SendCommand(c, nullptr, 0, DATA_NONE);
  };
  EXPECT_EQ(size(1000), 0);  // nothing booted yet: no medium
  std::string log;
  d.logText = &log;
  ASSERT_EQ(d.Format(), 1) << log;
  const uint32_t disk = r.fw->BootMap().capacitySectors;
  ASSERT_LT(disk, r.dut->Sectors().SectorCount());
  EXPECT_EQ(size(disk), 1);
  EXPECT_EQ(size(disk + 1), 0);
}

// The password block command of a running controller updates the block its
// area names (block 0 or that block) and refuses any other, so a host cannot
// overwrite data through it.
TEST_F(K430Format, RunningControllerKeepsItsPasswordBlock) {
  const Geometry g = {"", 0x90, 1, 1024, 0xF1, {}};
  ByteBusRig r(g);
  CK430Byte d(r.handle);
  std::string log;
  d.logText = &log;
  ASSERT_EQ(d.Format(), 1) << log;
  const uint16_t pb = d.K430Area().passwordBlock;
  const uint16_t data = r.fw->BootMap().logicalToPhysical[10];
  std::vector<uint8_t> block(512, 0);
  std::memcpy(block.data(), "USBC", 4);
  block[100] = 0x5A;
  struct Case {
    uint16_t number;
    int accepted;
  } cases[] = {{data, 0}, {0, 1}, {pb, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(d.WritePasswordBlock(c.number, block.data()), c.accepted);
    EXPECT_EQ(FlashPage(r, 1024, pb, 0)[100], c.accepted ? 0x5A : 0x00);
    d.ResetController();
    EXPECT_TRUE(r.fw->Booted()) << r.fw->BootFailure();
    block[100] = 0x5A;
  }
}

// The block test sums bit errors over the data and the first three bytes of
// every 16-byte spare slot of the whole block: four pass, five fail, and 256
// (a byte sum would wrap to none) fail too; the block is left erased either
// way. The rest of each slot is the controller's ECC and is not compared.
TEST_F(K430Format, TestOneBlockCountsEveryBitError) {
  struct Case {
    const char* name;
    uint32_t bytes;  // bytes of page 7 with flipped bits, from `first`, `step` apart
    uint32_t first, step;
    uint8_t mask;
    int passes;
  } cases[] = {
      {"four bits", 4, 0, 10, 0x01, 1},
      {"five bits", 5, 0, 10, 0x01, 0},
      {"256 bits", 32, 0, 10, 0xFF, 0},
      {"six bits in spare bytes 0-2", 3, 2048, 16, 0x03, 0},
      {"every ECC byte of every slot", 52, 2048 + 3, 1, 0xFF, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Geometry g = {"", 0x92, 1, 1024, 0xF1, {}};
    ByteBusRig r(g);
    CK430Byte d(r.handle);
    ASSERT_EQ(d.CheckFlash(), 1);
    ASSERT_EQ(d.IdentifyFlash(), 1);
    for (uint32_t i = 0; i < c.bytes; ++i) {
      // The ECC case skips bytes 0-2 of each slot.
      const uint32_t at = c.step == 1 ? c.first + 16 * (i / 13) + i % 13 : c.first + c.step * i;
      r.fw->Flash().Nand().InjectBitFlip(0, 20, 7, at, c.mask);
    }
    EXPECT_EQ(d.TestOneBlock(20 * 256), c.passes);
    r.fw->Flash().Nand().ClearFaults();
    EXPECT_TRUE(r.fw->Flash().Nand().BlockErased(0, 20));
  }
}

// With a sorting table the table supplies the map, and every Format leaves
// its result line in page 10 of the CE 0 table block, one slot per Format.
TEST_F(K430Format, SortingTableSuppliesTheMapAndKeepsTheResultLines) {
  Geometry g = {"", 0x92, 1, 1024, 0xF1, {700}};
  ByteBusRig r(g);
  sim::SortingTablePlan p;
  p.block = 1010;
  p.bitmap.assign(128, 0xFF);
  for (uint32_t b : {50u, 51u, 333u, 700u}) p.bitmap[b / 8] = uint8_t(p.bitmap[b / 8] & ~(1u << (b % 8)));
  sim::PlantSortingTable(r.fw->Flash().Nand(), p);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    CK430Byte d(r.handle);
    std::string log;
    d.logText = &log;
    ASSERT_EQ(d.Format(), 1) << log << " code " << int(d.errorCode);
    EXPECT_EQ(d.badBlocks, 5) << log;  // the four the table names and its own block
    EXPECT_NE(log.find("\tStore ERROR MSG to Block-0x03F2.\r\n"), std::string::npos) << log;
    g.bad = {50, 51, 333, 700, 1010};
    ExpectProducedDrive(r, d, g);
  }
  const std::vector<uint8_t> area = FlashPage(r, 1024, 1010, qel::ERROR_MSG_PAGE);
  for (int slot = 0; slot < 2; ++slot) {
    const std::string line(reinterpret_cast<const char*>(area.data() + 128 * slot));
    EXPECT_EQ(line.rfind("QEL_MP(V2.173) ", 0), 0u) << line;
    EXPECT_NE(line.find(", ### Err:0 Low Level Format DONE ###"), std::string::npos) << line;
  }
  EXPECT_EQ(area[256], 0xFF);
}

// The K430 form: each written block of a clean area refusing every program,
// against the same block bad from the start. A data-block mark that does not
// take fails the drive as a system page does ("Low level format failed",
// 25); before, the drive was passed and its firmware could not start.
TEST_F(K430Format, AreaBlockThatRefusesItsPageFailsTheDrive) {
  using namespace refusal_test;
  const Lines lines = {"### Error: Boot-block write failed.\r\n",
                       "### Error: Info-block write failed.\r\n",
                       "\t### Error: Spare block(%04X) write failed.\r\n",
                       "\t### Error: FAT-block(",
                       "\t### Error: FAT-Table write failed.\r\n",
                       "\t### Error: Init WinInfo-block(",
                       kDataLine};
  ExpectRefusals(FormRows(lines, 510), ByteBusRun(0x92));
}

}  // namespace

namespace {

// A drive produced once is produced again. When the block holding the first
// production's SYSBOOT page no longer erases, the firmware could still start
// from that page: the drive fails with 25 and the line naming the block.
// Before, the scan only took the block out of the map and the drive was
// passed while the firmware started from the old page. A data block that no
// longer erases only leaves the map.
TEST_F(K430Format, ReworkWithABlockThatNoLongerErases) {
  for (const bool bootBlock : {true, false}) {
    SCOPED_TRACE(bootBlock ? "SYSBOOT block" : "data block");
    DefaultSettings();
    const Geometry g = {"", 0x92, 1, 1024, 0xF1, {5, 77}};
    ByteBusRig r(g);
    CK430Byte first(r.handle);
    std::string log;
    first.logText = &log;
    ASSERT_EQ(first.Format(), 1) << log;
    ASSERT_TRUE(r.fw->Booted()) << r.fw->BootFailure();
    const uint16_t block = bootBlock ? r.fw->BootMap().sysbootBlock : r.fw->BootMap().logicalToPhysical[10];
    r.fw->Flash().Nand().InjectEraseFail(0, block);

    CK430Byte again(r.handle);
    std::string log2;
    again.logText = &log2;
    const int result = again.Format();
    char line[64];
    std::snprintf(line, sizeof line, "\t### Err: Erase fail at %08X\r\n", block * g.pages * 4);
    EXPECT_NE(log2.find(line), std::string::npos) << log2;
    if (!bootBlock) {
      ASSERT_EQ(result, 1) << log2;
      EXPECT_EQ(again.errorCode, 0);
      ExpectProducedDrive(r, again, g);
      for (uint16_t b : r.fw->BootMap().logicalToPhysical) EXPECT_NE(b, block);
      continue;
    }
    EXPECT_EQ(result, 0) << log2;
    EXPECT_EQ(again.errorCode, RESULT_PREFORMAT);
    std::snprintf(line, sizeof line, "\t### Error: SYSBOOT erase fail at %08X\r\n", block * g.pages * 4);
    EXPECT_NE(log2.find(line), std::string::npos) << log2;
  }
}

}  // namespace
