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
#include "drive/asic_test.h"
#include "sim/bytebus_firmware_tables.h"

namespace {

using namespace bytebus_test;

class ByteBusFormat : public ::testing::Test {
 protected:
  void SetUp() override { DefaultSettings(); }
  void TearDown() override { DefaultSettings(); }
};

const Geometry kGeometries[] = {
    {"K420 one CE of 1024", 0x81, 1, 1024, 0xF1, {}},
    {"K420 two CEs of 2048 with factory-bad blocks", 0x81, 2, 2048, 0xDA, {5, 77, 1023, 2048, 3000, 4094}},
    {"K420 one CE of 4096, bad near the top", 0x81, 1, 4096, 0xDC, {4095, 4094, 4000, 12}},
    {"K464 one CE of 1024", 0x86, 1, 1024, 0xF1, {3, 700}},
    {"K464 two CEs of 2048", 0x86, 2, 2048, 0xDA, {1, 2, 3, 2049, 4000}},
    {"K464 chip 0x83 with its extra-reserved blocks", 0x83, 1, 2048, 0xDA, {4, 9, 2047}},
    {"K410A one CE of 1024", 0x75, 1, 1024, 0xF1, {}},
    {"K410A two CEs of 2048 with factory-bad blocks", 0x75, 2, 2048, 0xDA, {5, 77, 1023, 2048, 3000, 4094}},
    {"K410A one CE of 4096, bad near the top", 0x75, 1, 4096, 0xDC, {4095, 4094, 4000, 12}},
    {"K46m chip 0x70, one CE of 1024", 0x70, 1, 1024, 0xF1, {3}},
    {"K46m chip 0x72, two CEs of 2048", 0x72, 2, 2048, 0xDA, {1, 2, 3, 2049, 4000}},
    {"K46m chip 0x77, 4096", 0x77, 1, 4096, 0xDC, {100, 101, 2000, 4095}},
    {"K46m chip 0x78, four CEs of 1024", 0x78, 4, 1024, 0xF1, {0, 1024, 2048, 3072, 4095}},
    // Chip 0x60 takes only the 4 Gbit flash of its own generation.
    {"J90_6X chip 0x60, 4096 of 64 pages", 0x60, 1, 4096, 0xDC, {}},
    {"J90_6X chip 0x60, 2048 of 128 pages", 0x60, 1, 2048, 0xDC, {9, 1000}, 128, 0xEC, 0x14},
    {"J90_6X chip 0x61, two CEs of 2048", 0x61, 2, 2048, 0xDA, {5, 77, 1023, 2048, 3000, 4094}},
    {"J90_6X chip 0x62, 4096, bad near the top", 0x62, 1, 4096, 0xDC, {4095, 4094, 4000, 12}},
    {"K462B chip 0x74, one CE of 1024", 0x74, 1, 1024, 0xF1, {3, 700}},
    {"K462B chip 0x76, two CEs of 2048", 0x76, 2, 2048, 0xDA, {1, 2, 3, 2049, 4000}},
};

TEST_F(ByteBusFormat, ProducesBootableDrivesOnSimulatedGeometries) {
  for (const Geometry& g : kGeometries) {
    SCOPED_TRACE(g.name);
    DefaultSettings();
    ByteBusRig r(g);
    auto d = MakeDrive(g.chip, r.handle);
    std::string log;
    d->logText = &log;
    ASSERT_EQ(d->Format(), 1) << log << " code " << int(d->errorCode);
    EXPECT_EQ(d->errorCode, 0);
    EXPECT_EQ(d->totalBlocks, int32_t(g.ce * g.blocks));
    EXPECT_EQ(d->badBlocks, int32_t(g.bad.size()));
    ExpectProducedDrive(r, *d, g);
    EXPECT_EQ(r.dut->CountCommands(0xFF, 0x1C), 2u);  // the CIS is sent twice below 0x90

    // A second production of the same drive takes the map from the BACKUP block.
    auto again = MakeDrive(g.chip, r.handle);
    std::string log2;
    again->logText = &log2;
    ASSERT_EQ(again->Format(), 1) << log2;
    ExpectProducedDrive(r, *again, g);
  }
}

// Half-unit planes (Toshiba 128-page flash with ID29 kept): the eight zone
// groups of the pair taker cover the first 8192 blocks only, so on three CEs
// of 4096 the pairs run out long before the data blocks do. The capacity
// then shrinks to what the tables map; with a fixed card size (ID19) that is
// more than they map the Format fails with 25 rather than claim unmapped
// blocks.
TEST_F(ByteBusFormat, PairsRunningOutShrinkTheCapacityOrFailAFixedSize) {
  Geometry g = {"Toshiba 3 x 4096 x 128", 0x81, 3, 4096, 0xD3, {17, 5000, 9000}, 128, 0x98, 0x14};
  for (uint16_t fixed : {uint16_t(0), uint16_t(10000)}) {
    SCOPED_TRACE(fixed);
    DefaultSettings();
    g_preformatOptions.ID25Flags = 1 | PFO58_ID29;
    g_preformatOptions.ID19 = fixed;
    ByteBusRig r(g);
    CK420Byte d(r.handle);
    std::string log;
    d.logText = &log;
    if (!fixed) {
      ASSERT_EQ(d.Format(), 1) << log << " code " << int(d.errorCode);
      EXPECT_EQ(d.bigBlockKind, 1);
      EXPECT_EQ(d.multiPlane, 0);
      const uint32_t blocks = uint32_t(d.cisDataValue) / (128 * 4);
      EXPECT_LT(blocks, 8192u);
      EXPECT_GT(blocks, 7000u);
      EXPECT_EQ(blocks, 512u * (d.Layout().tableBlocks.size() - 1) + 2u * d.Layout().lastTablePairs);
      ExpectProducedDrive(r, d, g);
    } else {
      EXPECT_EQ(d.Format(), 0) << log;
      EXPECT_EQ(d.errorCode, RESULT_PREFORMAT) << log;
      EXPECT_FALSE(r.fw->Booted());
    }
  }
}

// The CIS is written but the BACKUP block cannot take it (its copy of the
// CIS does not read): the rewrite decides nothing. The drive is produced,
// the controller is reset once more at the end, and the map in the BACKUP
// block is not lost.
TEST_F(ByteBusFormat, FailedBackupRewriteLeavesAProducedDrive) {
  const Geometry g = {"", 0x81, 1, 1024, 0xF1, {}};
  ByteBusRig r(g);
  sim::FaultRule f;
  f.opcode = 0xFF;
  f.sub = 0x1B;  // the CIS read: the first is the map lookup, the second the rewrite's
  f.kind = sim::FaultKind::CheckCondition;
  f.skip = 1;
  r.dut->AddFault(f);
  CK420Byte d(r.handle);
  std::string log;
  d.logText = &log;
  ASSERT_EQ(d.Format(), 1) << log;
  EXPECT_EQ(d.errorCode, 0);
  const std::vector<sim::TraceEntry> trace = r.dut->Trace();
  ASSERT_GE(trace.size(), 2u);
  EXPECT_TRUE(trace[trace.size() - 2].faulted);
  EXPECT_EQ(trace.back().cdb[0], 0xFF);
  EXPECT_EQ(trace.back().cdb[1], VC_RESET);
  ExpectProducedDrive(r, d, g);
  // The next production finds the map where it was.
  CK420Byte again(r.handle);
  std::string log2;
  again.logText = &log2;
  ASSERT_EQ(again.Format(), 1) << log2;
  ExpectProducedDrive(r, again, g);
}

// A stop raised during the scan ends the Format with 5; the drive reports
// the block counts the scan reached.
TEST_F(ByteBusFormat, StopDuringTheScanKeepsTheScansCounts) {
  struct Case {
    const char* name;
    uint8_t chip;
  } cases[] = {
      {"CK420Byte", 0x81}, {"CK410A", 0x75}, {"CK46m", 0x70}, {"CJ90_6X", 0x61}, {"CK462B", 0x74}, {"CK464Byte", 0x86},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultSettings();
    // Blocks 5 and 77 are bad; the stop comes with the erase of block 201
    // (the 200th erase), long before block 900.
    const Geometry g = {"", c.chip, 1, 1024, 0xF1, {5, 77, 900}};
    ByteBusRig r(g);
    auto d = MakeDrive(c.chip, r.handle);
    std::string log;
    d->logText = &log;
    int result = -1;
    {
      StopDuring stop(*r.dut, NthFlashOp(FA_ERASE_BLOCK, 199));
      result = d->Format();
    }
    EXPECT_EQ(result, 0) << log;
    EXPECT_EQ(d->errorCode, RESULT_TERMINATED) << log;
    EXPECT_EQ(d->totalBlocks, 1024);
    EXPECT_EQ(d->badBlocks, 2);
  }
}

// A drive produced once is produced again (a rework line). When the block
// that holds the first production's SYSBOOT page no longer erases, the page
// stays where the firmware searches: the drive fails with 25 and the line
// that names the block, and is not produced. A block of the data area that
// no longer erases only leaves the map.
TEST_F(ByteBusFormat, ReworkWithABlockThatNoLongerErases) {
  struct Case {
    const char* name;
    uint8_t chip;
    bool bootBlock;  // else a data block
  } cases[] = {
      {"CK420Byte", 0x81, true}, {"CK410A", 0x75, true}, {"CK464Byte", 0x86, true}, {"CJ90_6X", 0x61, true},
      {"CK46m", 0x70, true},     {"CK462B", 0x74, true}, {"CK420Byte data block", 0x81, false},
      {"CJ90_6X data block", 0x61, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultSettings();
    const Geometry g = {"", c.chip, 1, 1024, 0xF1, {5, 77}};
    ByteBusRig r(g);
    auto first = MakeDrive(c.chip, r.handle);
    std::string log;
    first->logText = &log;
    ASSERT_EQ(first->Format(), 1) << log;
    ASSERT_TRUE(r.fw->Booted()) << r.fw->BootFailure();
    const uint16_t block = c.bootBlock ? r.fw->BootMap().sysbootBlock : r.fw->BootMap().logicalToPhysical[10];
    r.fw->Flash().Nand().InjectEraseFail(0, block);

    auto again = MakeDrive(c.chip, r.handle);
    std::string log2;
    again->logText = &log2;
    const int result = again->Format();
    char line[64];
    std::snprintf(line, sizeof line, "\t### Err: Erase fail at %08X\r\n", block * g.pages * 4);
    EXPECT_NE(log2.find(line), std::string::npos) << log2;
    if (!c.bootBlock) {
      ASSERT_EQ(result, 1) << log2;
      EXPECT_EQ(again->errorCode, 0);
      ExpectProducedDrive(r, *again, g);
      for (uint16_t b : r.fw->BootMap().logicalToPhysical) EXPECT_NE(b, block);
      continue;
    }
    EXPECT_EQ(result, 0) << log2;
    EXPECT_EQ(again->errorCode, RESULT_PREFORMAT);
    std::snprintf(line, sizeof line, "\t### Error: SYSBOOT erase fail at %08X\r\n", block * g.pages * 4);
    EXPECT_NE(log2.find(line), std::string::npos) << log2;
  }
}

// The block taken for the BACKUP block (the highest usable one) does not
// take its pages: the drive is still produced, its CIS names no BACKUP block
// and the block is handed out for nothing.
TEST_F(ByteBusFormat, BackupBlockThatDoesNotTakeLeavesAGoodDriveWithoutOne) {
  struct Case {
    const char* name;
    uint8_t chip;
    bool k430;
  } cases[] = {
      {"K420", 0x81, false},
      {"K464", 0x86, false},
      {"K430", 0x92, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultSettings();
    const Geometry g = {"", c.chip, 1, 1024, 0xF1, {}};
    ByteBusRig r(g);
    r.fw->Flash().Nand().InjectProgramFail(0, 1023);
    std::unique_ptr<qel::COldGenByteDrive> d;
    if (c.k430) d = std::make_unique<CK430Byte>(r.handle);
    else d = MakeDrive(c.chip, r.handle);
    std::string log;
    d->logText = &log;
    ASSERT_EQ(d->Format(), 1) << log;
    EXPECT_EQ(d->errorCode, 0);
    EXPECT_EQ(d->backupBlock, -1);
    EXPECT_NE(log.find("\t### Err: BACKUP block write failed.\r\n"), std::string::npos) << log;
    EXPECT_FALSE(CFlashDrive::MapBit(1023, d->goodBlockMap));
    const std::vector<uint8_t> cis = r.fw->CisCopy();
    EXPECT_EQ(qel::GetLE32(cis.data() + 393), 0xFFFFFFFFu);
    ExpectProducedDrive(r, *d, g);
    const sim::SysAreaMap m = r.fw->BootMap();
    for (uint16_t b : m.logicalToPhysical) EXPECT_NE(b, 1023);
    for (uint16_t b : m.systemBlocks) EXPECT_NE(b, 1023);
  }
}

// The W.Table form: each written block of a clean area refusing every
// program, against the same block bad from the start. A data-block mark
// that does not take fails the drive as a system page does; before, the
// drive was passed and its firmware could not start ("not marked").
TEST_F(ByteBusFormat, WTableAreaBlockThatRefusesItsPageFailsTheDrive) {
  using namespace refusal_test;
  const Lines k420 = {"### Error: Boot-block write failed.\r\n",
                      "### Error: Info-block write failed.\r\n",
                      "### Error: Spare block write failed.\r\n",
                      "\t### Error: FAT-block write failed.\r\n",
                      "\t### Error: FAT-Table write failed.\r\n",
                      "\t### Error: Init WinInfo-block write failed.\r\n",
                      kDataLine};
  for (uint8_t chip : {0x81, 0x86}) {
    SCOPED_TRACE(chip == 0x81 ? "K420" : "K464");
    ExpectRefusals(FormRows(k420, 510), ByteBusRun(chip));
  }
}

// The ROM the simulated controllers carry and the sums the self-test expects
// are kept apart; they must agree for every code the table lists, and a code
// it does not list never passes.
TEST_F(ByteBusFormat, RomSumsOfTheControllersMatchTheSelfTest) {
  struct Case {
    uint8_t chip;
    int passes;
  } cases[] = {{0x75, 1}, {0x81, 1}, {0x82, 1}, {0x83, 1}, {0x84, 1}, {0x85, 0}, {0x86, 1},
               {0x87, 0}, {0x88, 1}, {0x8A, 1}, {0x92, 1}, {0xA7, 1}, {0xB3, 1}, {0xC1, 1}};
  for (const Case& c : cases) {
    const Geometry g = {"", c.chip, 1, 1024, 0xF1, {}};
    ByteBusRig r(g);
    CFlashDrive d(r.handle);
    EXPECT_EQ(qel::CheckRomChecksum(d, qel::ExpectedRomChecksum(c.chip)), c.passes) << std::hex << int(c.chip);
  }
}

TEST_F(ByteBusFormat, ScanAndTestEveryBlock) {
  g_preformatOptions.TEST = 1;
  g_preformatOptions.TEST_ALLBLOCK = 1;
  const Geometry g = {"K464 tested", 0x86, 1, 1024, 0xF1, {9}};
  ByteBusRig r(g);
  auto d = MakeDrive(g.chip, r.handle);
  std::string log;
  d->logText = &log;
  ASSERT_EQ(d->Format(), 1) << log;
  ExpectProducedDrive(r, *d, g);
}

TEST_F(ByteBusFormat, FailuresGiveTheirCodesAndFormatReturnsZero) {
  struct Case {
    const char* name;
    uint8_t chip;
    int setup;  // what goes wrong
    uint8_t code;
  } cases[] = {
      {"ROM sum mismatch with Check_ROM", 0x81, 0, RESULT_ASIC_TEST_1},
      {"RAM fault", 0x81, 1, RESULT_ASIC_TEST_2},
      {"CIS write fails", 0x81, 2, RESULT_PREFORMAT},
      {"CIS write fails (K464)", 0x86, 2, RESULT_PREFORMAT},
      {"too few good blocks", 0x81, 3, RESULT_TOO_MANY_BAD_BLOCKS},
      {"stop request", 0x86, 4, RESULT_TERMINATED},
      {"fixed card size too large", 0x81, 5, RESULT_BOUNDARY_MISMATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultSettings();
    Geometry g = {"", c.chip, 1, 1024, 0xF1, {}};
    if (c.setup == 3)
      for (uint32_t b = 0; b < 300; ++b) g.bad.push_back(b * 3 + 1);
    ByteBusRig r(g, c.setup == 1, c.setup == 0);
    if (c.setup == 2) r.fw->SetCisWriteFails(true);
    if (c.setup == 4) g_abortFlag = 1;
    if (c.setup == 5) g_preformatOptions.ID19 = 1020;
    auto d = MakeDrive(g.chip, r.handle);
    std::string log;
    d->logText = &log;
    EXPECT_EQ(d->Format(), 0) << log;
    EXPECT_EQ(d->errorCode, c.code) << log;
    g_abortFlag = 0;
  }
}

TEST_F(ByteBusFormat, RomMismatchWithoutCheckRomIsOnlyLogged) {
  g_mpSettings.Check_ROM = 0;
  const Geometry g = {"", 0x81, 1, 1024, 0xF1, {}};
  ByteBusRig r(g, false, true);
  CK420Byte d(r.handle);
  std::string log;
  d.logText = &log;
  EXPECT_EQ(d.Format(), 1) << log;
  EXPECT_NE(log.find("ROM test failed.(It should be 81,00752B00)"), std::string::npos) << log;
}

TEST_F(ByteBusFormat, ParameterPageDisagreeingWithTheFlashIdsIsRefused) {
  const Geometry g = {"", 0x81, 1, 1024, 0xF1, {}};
  ByteBusRig r(g);
  CK420Byte d(r.handle);
  std::string log;
  d.logText = &log;
  // The controller claims 9 CEs after its reset.
  r.dut->Ram(0xB000)[401] = 8;
  ASSERT_EQ(d.CheckFlash(), 1);
  EXPECT_EQ(d.IdentifyFlash(), -1);
  r.dut->Ram(0xB000)[401] = 1;  // two CEs, one found
  EXPECT_EQ(d.IdentifyFlash(), -1);
  r.dut->Ram(0xB000)[401] = 0;
  EXPECT_EQ(d.IdentifyFlash(), 1);
  EXPECT_EQ(d.flashBlocks, 1024);
}

// [FLASH] ForceChip leaves CEs out on purpose: the controller's parameter
// page still counts every CE the flash has, and that is no contradiction. A
// page claiming more CEs than the flash reported still is.
TEST_F(ByteBusFormat, ForceChipLimitIsNoContradictionOfTheParameterPage) {
  const Geometry g = {"", 0x81, 2, 1024, 0xF1, {}};
  g_mpSettings.ForceFlashIdEnable = 1;
  const uint8_t forced[5] = {0xEC, 0xF1, 0x10, 0x95, 0x44};
  std::memcpy(g_mpSettings.ForceFlashIdBytes, forced, 5);
  g_mpSettings.ForceChip = 2;
  {
    ByteBusRig r(g);
    CK420Byte d(r.handle);
    std::string log;
    d.logText = &log;
    ASSERT_EQ(d.Format(), 1) << log;
    EXPECT_EQ(d.ceCount, 1);
    EXPECT_EQ(d.errorCode, 0);
    ExpectProducedDrive(r, d, g);
  }
  ByteBusRig r(g);
  CK420Byte d(r.handle);
  ASSERT_EQ(d.CheckFlash(), 1);
  EXPECT_EQ(d.ceCount, 1);
  r.dut->Ram(0xB000)[401] = 2;  // three CEs, two reported
  EXPECT_EQ(d.IdentifyFlash(), -1);
}

}  // namespace

// The geometry comes from the controller's parameter page (type code at byte
// 402) with the plane size from the fifth flash ID byte; a type the class
// does not know leaves CheckFlash's geometry, a total the 16 KB maps cannot
// hold is refused.
TEST_F(ByteBusFormat, IdentifyFlashByTypeCode) {
  struct Case {
    const char* name;
    uint8_t chip;
    uint32_t ce;
    uint8_t fifth;
    uint8_t type;
    bool flashMode;  // through ID16's mode bits
    int result;
    uint32_t perChip, unit, pages, total, extTotal;
    uint8_t big;
  } cases[] = {
      {"type 9, fifth 0x58", 0x81, 1, 0x58, 9, false, 1, 2048, 2048, 128, 2048, 0, 1},
      {"type 9, fifth 0x68", 0x81, 1, 0x68, 9, false, 1, 2048, 4096, 128, 2048, 0, 1},
      {"type 9, fifth 0x48", 0x81, 1, 0x48, 9, false, 1, 2048, 1024, 128, 2048, 0, 1},
      {"type 12 on two CEs", 0x81, 2, 0x44, 12, false, 1, 8192, 4096, 64, 16384, 0, 0},
      {"K464 type 13, two CEs, flash mode", 0x86, 2, 0x44, 13, true, 1, 4096, 1024, 128, 8320, 128, 1},
      {"K464 type 13, two CEs", 0x86, 2, 0x44, 13, false, 1, 4096, 1024, 128, 8192, 0, 1},
      {"K420 type 13 in flash mode has no extended blocks", 0x81, 2, 0x44, 13, true, 1, 4096, 1024, 128, 8192, 0,
       1},
      // Otherwise the geometry stays as CheckFlash read it from the flash IDs.
      {"type 14 is unknown", 0x81, 1, 0x44, 14, false, 0, 0, 0, 64, 1024, 0, 0},
      {"type 15 on eight CEs is beyond the maps", 0x81, 8, 0x44, 15, false, -1, 0, 0, 64, 8192, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultSettings();
    g_preformatOptions.ID16 = c.flashMode ? 0xC0 : 0;
    Geometry g = {"", c.chip, c.ce, 1024, 0xF1, {}};
    g.fifth = c.fifth;
    ByteBusRig r(g);
    auto d = MakeDrive(c.chip, r.handle);
    std::string log;
    d->logText = &log;
    ASSERT_EQ(d->CheckFlash(), 1) << log;
    r.dut->Ram(0xB000)[402] = c.type;
    EXPECT_EQ(d->IdentifyFlash(), c.result) << log;
    EXPECT_EQ(d->pagesPerBlock, c.pages);
    EXPECT_EQ(uint32_t(d->flashBlocks), c.total);
    if (c.result == 1) {
      EXPECT_EQ(d->blocksPerChip, c.perChip);
      EXPECT_EQ(d->planeUnitBlocks, c.unit);
      EXPECT_EQ(d->bigBlockKind, c.big);
      EXPECT_EQ(d->extBlocksTotal, c.extTotal);
      EXPECT_EQ(d->goodBlocks, d->flashBlocks);
    }
    if (c.result == 0) {
      EXPECT_NE(log.find("Unknown flash type \r\n"), std::string::npos) << log;
    }
  }
}

// TestBlock writes a pattern over the block in groups of eight pages and
// allows four bit errors for the whole block; what it compares depends on the
// class (shared form: data and spare bytes 0-63; spare-slot form: data and the
// six marker bytes of each 16-byte slot). The flips sit on the last page of a
// group, which the write's own read-back does not cover.
TEST_F(ByteBusFormat, TestBlockAllowsFourBitErrors) {
  struct Flip {
    uint32_t page, offset;
    uint8_t mask;
  };
  struct Case {
    const char* name;
    uint8_t chip;
    std::vector<Flip> flips;
    int passes;
  } cases[] = {
      {"four single-bit errors", 0x81, {{7, 0, 1}, {7, 100, 2}, {15, 7, 0x10}, {63, 2047, 0x80}}, 1},
      {"a fifth bit", 0x81, {{7, 0, 1}, {7, 100, 2}, {15, 7, 0x10}, {63, 2047, 0x80}, {23, 5, 4}}, 0},
      {"five bits in two bytes", 0x81, {{7, 0, 0x07}, {31, 9, 0x81}}, 0},
      {"shared form counts spare byte 40", 0x81, {{7, 2048 + 40, 0x1F}}, 0},
      {"spare-slot form skips spare byte 40", 0x86, {{7, 2048 + 40, 0x1F}, {15, 2048 + 8, 0xFF}}, 1},
      {"spare-slot form counts slot markers", 0x86, {{7, 2048 + 16 + 2, 0x1F}}, 0},
      {"CK410A: shared form", 0x75, {{7, 2048 + 40, 0x1F}}, 0},
      {"CJ90_6X: shared form", 0x61, {{7, 0, 1}, {7, 100, 2}, {15, 7, 0x10}, {63, 2047, 0x80}}, 1},
      {"CK462B: spare-slot form", 0x74, {{7, 2048 + 40, 0x1F}, {15, 2048 + 8, 0xFF}}, 1},
      {"CK462B: slot markers", 0x76, {{7, 2048 + 48 + 5, 0x1F}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultSettings();
    const Geometry g = {"", c.chip, 1, 1024, 0xF1, {}};
    ByteBusRig r(g);
    auto d = MakeDrive(c.chip, r.handle);
    ASSERT_EQ(d->CheckFlash(), 1);
    ASSERT_EQ(d->IdentifyFlash(), 1);
    const uint32_t block = 10;
    for (const Flip& f : c.flips) r.fw->Flash().Nand().InjectBitFlip(0, block, f.page, f.offset, f.mask);
    EXPECT_EQ(d->TestBlock(block * 64 * 4), c.passes);
    // A passed block is left erased for the format; a failed one is not.
    EXPECT_EQ(r.fw->Flash().Nand().BlockErased(0, block), c.passes == 1);
  }
}

// The good-block rule: three quarters good passes, one block fewer fails
// with 7; with ID25 bit 0 clear any count the Preformat can live with passes.
TEST_F(ByteBusFormat, GoodBlockRuleAtThreeQuarters) {
  struct Case {
    const char* name;
    uint8_t chip;
    uint32_t bad;
    uint8_t id25;
    int result;
    uint8_t code;
  } cases[] = {
      {"exactly 3/4 good", 0x81, 256, 1, 1, 0},
      {"one block fewer", 0x81, 257, 1, 0, RESULT_TOO_MANY_BAD_BLOCKS},
      {"one block fewer (K464)", 0x86, 257, 1, 0, RESULT_TOO_MANY_BAD_BLOCKS},
      {"ID25 bit 0 clear", 0x81, 400, 0, 1, 0},
      {"ID25 bit 0 clear (K464)", 0x86, 400, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultSettings();
    g_preformatOptions.ID25Flags = c.id25;
    Geometry g = {"", c.chip, 1, 1024, 0xF1, {}};
    // Whole pairs go bad, from block 100 up.
    for (uint32_t b = 0; b < c.bad; ++b) g.bad.push_back(100 + b);
    ByteBusRig r(g);
    auto d = MakeDrive(c.chip, r.handle);
    std::string log;
    d->logText = &log;
    EXPECT_EQ(d->Format(), c.result) << log;
    EXPECT_EQ(d->errorCode, c.code) << log;
    if (c.result == 1) {
      ExpectProducedDrive(r, *d, g);
    }
  }
}

// CK464Byte takes the map from the sorting equipment's table when the flash
// carries one: blocks the table calls bad are never used, however well they
// would read, the table block neither; the counts follow the table.
TEST_F(ByteBusFormat, Ck464UsesTheSortingTable) {
  Geometry g = {"K464 sorted", 0x86, 2, 1024, 0xF1, {700}};
  ByteBusRig r(g);
  std::set<uint32_t> sortedBad;
  for (uint32_t ce = 0; ce < 2; ++ce) {
    sim::SortingTablePlan p;
    p.ce = ce;
    p.block = 1010;
    p.bitmap.assign(128, 0xFF);
    for (uint32_t b : {50u, 51u, 333u, 700u, 901u}) {
      p.bitmap[b / 8] = uint8_t(p.bitmap[b / 8] & ~(1u << (b % 8)));
      sortedBad.insert(ce * 1024 + b);
    }
    p.scrambled = ce == 1;
    sim::PlantSortingTable(r.fw->Flash().Nand(), p);
    sortedBad.insert(ce * 1024 + 1010);  // the table's own block
  }
  CK464Byte d(r.handle);
  std::string log;
  d.logText = &log;
  ASSERT_EQ(d.Format(), 1) << log << " code " << int(d.errorCode);
  EXPECT_NE(log.find("==> Using Sortig Table (2036)"), std::string::npos) << log;
  EXPECT_EQ(d.totalBlocks, 2048);
  EXPECT_EQ(d.badBlocks, 12);
  g.bad.assign(sortedBad.begin(), sortedBad.end());
  ExpectProducedDrive(r, d, g);
}

// Chips 0x83 and 0x87 keep four blocks in reserve for their firmware. They
// are taken right after the SYSBOOT block, before the pair map is filled and
// before every other system block, so they are the lowest free blocks; the
// CIS names them (byte 397 = 4, bytes 398-405 BE16).
//
// One CE of 1024 blocks of 64 pages (flash type 6, no extended blocks),
// blocks 2, 9 and 1023 bad, default settings (ID13 on, ID14 0xFF, no ID17,
// ID18, ID19, ID20):
// - the scan leaves 1021 good; the BACKUP block is the highest usable, 1022,
//   so good = 1020 and the bad count D = 1024 - 1020 = 4;
// - R = 5 + 18 (ID13) + 8 (no ID17) + 4 (chip 0x83) + 2 units x 7 (ID14
//   bit 0) = 49; allowance A = D = 4; L = 1024 - 4 - 49 = 971, N = 970;
// - SYSBOOT: the highest free block, 1021;
// - reserved: four GetGoodBlock(0): blocks 0, 1, 3 and 4 (2 is bad).
// Then the system blocks: 17 FAT blocks GetGoodBlock(i mod 2), the
// FAT-Table GetGoodBlock(0), Info GetGoodBlock(1), reserve GetGoodBlock(0),
// Spare GetGoodBlock(1):
// - one plane per chip (flash without multi-plane, ID29 set so the format
//   keeps it so): plane 1 (chip 1) has no blocks, so every take is the
//   lowest free block of chip 0: FAT 5, 6, 7, 8, 10, 11, ..., 22 (9 is
//   bad), FAT-Table 23, Info 24, reserve 25, Spare 26;
// - multi-plane takes (ID29 clear, the default): the pair map then holds
//   every even block b with b
//   and b + 1 free: 6, 10, 12, ..., 1018; the good map keeps the lone blocks
//   5, 8 and 1020. A take is the pending odd block, else the next lone block
//   upwards from the last one taken, else the next pair (its even block,
//   the odd one pending): FAT 5, 8, 1020, 6, 7, 10, 11, ..., 21, FAT-Table
//   22, Info 23, reserve 24, Spare 25.
TEST_F(ByteBusFormat, Ck464ReservedBlocksComeRightAfterTheSysbootBlock) {
  struct Case {
    const char* name;
    uint8_t fifth;  // bits 2-3 clear: no multi-plane flash
    bool id29;
    uint16_t fat[17];
    uint16_t fatTable, info, reserve, spare;
  } cases[] = {
      {"one plane per chip", 0x40, true, {5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22}, 23, 24, 25, 26},
      {"multi-plane takes", 0x44, false, {5, 8, 1020, 6, 7, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}, 22, 23, 24, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultSettings();
    Geometry g = {"", 0x83, 1, 1024, 0xF1, {2, 9, 1023}};
    g.fifth = c.fifth;
    if (c.id29) g_preformatOptions.ID25Flags = 1 | PFO58_ID29;
    ByteBusRig r(g);
    CK464Byte d(r.handle);
    std::string log;
    d.logText = &log;
    ASSERT_EQ(d.Format(), 1) << log << " code " << int(d.errorCode);
    EXPECT_EQ(d.multiPlane, c.id29 ? 0 : 1);
    EXPECT_EQ(d.backupBlock, 1022 * 64 * 4);
    EXPECT_NE(log.find("\tData block = 970 / 49 / 1024\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\t\tThis model has extra-reserved block: 0x0000\r\n\t\tThis model has extra-reserved block: "
                       "0x0001\r\n\t\tThis model has extra-reserved block: 0x0003\r\n\t\tThis model has "
                       "extra-reserved block: 0x0004\r\n"),
              std::string::npos)
        << log;

    const std::vector<uint8_t> cis = r.fw->CisCopy();
    const uint8_t reserved[9] = {4, 0, 0, 0, 1, 0, 3, 0, 4};
    EXPECT_EQ(std::vector<uint8_t>(cis.begin() + 397, cis.begin() + 406),
              std::vector<uint8_t>(reserved, reserved + 9));

    std::vector<uint8_t> boot(2048), spare(64);
    ASSERT_EQ(r.fw->Flash().Nand().ReadPage({0, 1021, 0}, boot.data(), spare.data()), sim::NandResult::Ok);
    ASSERT_EQ(qel::GetBE32(boot.data()), 0x5AA5A55Au);
    EXPECT_EQ(qel::GetBE16(boot.data() + 12), c.reserve);
    EXPECT_EQ(qel::GetBE16(boot.data() + 34), c.info);
    EXPECT_EQ(qel::GetBE16(boot.data() + 46), c.spare);
    std::vector<uint8_t> list(2048);
    ASSERT_EQ(r.fw->Flash().Nand().ReadPage({0, c.spare, 0}, list.data(), spare.data()), sim::NandResult::Ok);
    for (int i = 0; i < 17; ++i) EXPECT_EQ(qel::GetBE16(list.data() + 12 + 2 * i), c.fat[i]) << "FAT " << i;
    EXPECT_EQ(qel::GetBE16(list.data() + 46), c.fatTable);
    ExpectProducedDrive(r, d, g);
  }
}
