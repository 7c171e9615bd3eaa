#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "settings/result_codes.h"
#include "controllers/k430_parallel.h"
#include "parallel_rig.h"
#include "refusal_rig.h"

namespace {

using namespace parallel_test;
using bytebus_test::DefaultSettings;

class ParallelFormat : public ::testing::Test {
 protected:
  void SetUp() override { DefaultSettings(); }
  void TearDown() override { DefaultSettings(); }
};

// Chips are numbered chip A of CE 0, chip B of CE 0, chip A of CE 1, ...
const PairGeometry kGeometries[] = {
    {"K420P one CE, 1024 per chip", 0x81, 1, 1024, 0xF1, {}},
    {"K420P two CEs of 2048, bad on both chips", 0x81, 2, 2048, 0xDA, {5, 77, 2048 + 77, 4095, 4096 + 3, 8000}},
    {"K420P chip-B partners bad: their chip-A blocks pair across", 0x81, 1, 1024, 0xF1, {1024 + 10, 1024 + 11, 1024 + 12, 1023}},
    {"K464P chip 0x86, one CE", 0x86, 1, 1024, 0xF1, {3, 700, 1024 + 700}},
    {"K464P chip 0x83 with its extra-reserved blocks", 0x83, 1, 2048, 0xDA, {4, 9, 2047, 2048 + 4}},
    {"K464P chip 0x88, four CEs", 0x88, 4, 1024, 0xF1, {0, 1024, 2048 + 5, 7000}},
    {"K410AP one CE", 0x75, 1, 1024, 0xF1, {17, 1024 + 18}},
    {"K410AP two CEs, bad near the top", 0x75, 2, 2048, 0xDA, {2047, 2046, 4095, 6143, 8191}},
    {"K46mP chip 0x71", 0x71, 1, 1024, 0xF1, {3, 1024 + 4}},
    {"K46mP chip 0x77, two CEs of 4096", 0x77, 2, 4096, 0xDC, {100, 4096 + 100, 9000, 16383}},
    {"K46mP chip 0x78 (0x72 in its SYSBOOT)", 0x78, 1, 2048, 0xDA, {}},
    {"K462Bp chip 0x74", 0x74, 1, 1024, 0xF1, {3, 700}},
    {"K462Bp chip 0x76, two CEs", 0x76, 2, 2048, 0xDA, {1, 2, 3, 2048 + 1, 6000}},
};

TEST_F(ParallelFormat, ProducesBootablePairDrivesOnSimulatedGeometries) {
  for (const PairGeometry& g : kGeometries) {
    SCOPED_TRACE(g.name);
    DefaultSettings();
    ParallelRig r(g);
    ASSERT_NE(r.fw, nullptr);
    auto d = MakeParallelDrive(g.chip, r.handle);
    std::string log;
    d->logText = &log;
    ASSERT_EQ(d->Format(), 1) << log << " code " << int(d->errorCode);
    EXPECT_EQ(d->errorCode, 0);
    EXPECT_EQ(d->chipCount, 2 * g.ce);
    EXPECT_EQ(d->totalBlocks, int32_t(2 * g.ce * g.blocks));
    EXPECT_EQ(d->badBlocks, int32_t(g.bad.size()));
    ExpectProducedPairDrive(r, *d, g);

    // A second production of the same drive takes the map from the BACKUP
    // block, which it finds again and keeps out of the data.
    auto again = MakeParallelDrive(g.chip, r.handle);
    std::string log2;
    again->logText = &log2;
    ASSERT_EQ(again->Format(), 1) << log2;
    EXPECT_EQ(again->backupBlock, d->backupBlock);
    EXPECT_EQ(again->badBlocks, int32_t(g.bad.size()));
    ExpectProducedPairDrive(r, *again, g);
  }
}

}  // namespace

namespace {

// One pair (chip A block 12, chip B block 1024 + 12) through the pattern
// test: a byte that reads back wrong fails the chip whose lane it is on.
TEST_F(ParallelFormat, PairTestFailsTheLaneThatReadsBackWrong) {
  struct Case {
    const char* name;
    int fault;  // 0 none, 1 odd byte of chip B, 2 even byte of chip A, 3 both, 4 read fails
    int failA, failB;
    bool erased;
  } cases[] = {
      {"both read back", 0, 0, 0, true},
      {"one odd byte of chip B", 1, 0, 1, true},
      {"one byte of chip A (its spare)", 2, 1, 0, true},
      {"both chips", 3, 1, 1, false},
      {"a page pair that does not read", 4, 1, 1, false},
  };
  const PairGeometry g = {"", 0x81, 1, 1024, 0xF1, {}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParallelRig r(g);
    sim::NandArray& n = r.Nand();
    if (c.fault == 1 || c.fault == 3) n.InjectBitFlip(1, 12, 3, 100, 0x10);
    if (c.fault == 2 || c.fault == 3) n.InjectBitFlip(0, 12, 63, 2048 + 5, 0x01);
    if (c.fault == 4) n.InjectReadFail(1, 12, 5);
    CK420ParallelByte d(r.handle);
    d.pagesPerBlock = 64;
    int fa = 0, fb = 0;
    d.TestBlockPair(12 * 256, (1024 + 12) * 256, &fa, &fb);
    EXPECT_EQ(fa, c.failA);
    EXPECT_EQ(fb, c.failB);
    EXPECT_EQ(n.BlockErased(0, 12), c.erased);
    EXPECT_EQ(n.BlockErased(1, 12), c.erased);
  }
}

TEST_F(ParallelFormat, TestedProductionDropsTheFailingLaneOnly) {
  for (int allBlocks : {0, 1}) {
    SCOPED_TRACE(allBlocks);
    DefaultSettings();
    g_preformatOptions.TEST = 1;
    g_preformatOptions.TEST_ALLBLOCK = uint8_t(allBlocks);
    const PairGeometry g = {"", 0x86, 1, 1024, 0xF1, {40}};
    ParallelRig r(g);
    r.Nand().InjectBitFlip(1, 300, 10, 7, 0x04);  // chip B block 1024 + 300
    auto d = MakeParallelDrive(g.chip, r.handle);
    std::string log;
    d->logText = &log;
    ASSERT_EQ(d->Format(), 1) << log;
    EXPECT_NE(log.find("R/W test fail at 0x052c00\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("R/W test fail at 0x012c00\r\n"), std::string::npos) << log;
    // A pair erase fails on the factory-bad block 40 and takes its partner
    // with it; the flipped lane goes alone.
    EXPECT_EQ(d->badBlocks, 3);
    PairGeometry known = g;
    known.bad.push_back(1024 + 40);
    known.bad.push_back(1024 + 300);
    ExpectProducedPairDrive(r, *d, known);
  }
}

// A chip-A block whose partner is bad still serves: the pair walk joins it
// with a chip-B block whose own partner is bad.
TEST_F(ParallelFormat, LoneBlocksOfBothChipsBecomeOnePair) {
  const PairGeometry g = {"", 0x75, 1, 1024, 0xF1, {1024 + 10, 20}};
  ParallelRig r(g);
  CK410AP d(r.handle);
  std::string log;
  d.logText = &log;
  ASSERT_EQ(d.Format(), 1) << log;
  ExpectProducedPairDrive(r, d, g);
  const sim::SysAreaMap m = r.fw->BootMap();
  // The Relink form fills its first table before any other pair take.
  EXPECT_EQ(m.logicalToPhysical[0], 10);
  EXPECT_EQ(m.logicalToPhysical[1], 1024 + 20);
}

TEST_F(ParallelFormat, GoodBlockRulesAtTheirEdges) {
  struct Case {
    const char* name;
    uint8_t chip;
    uint32_t bad;     // blocks made bad (spread over both chips)
    bool id25;
    int result;
  } cases[] = {
      // 2048 blocks: exactly half good passes the half rule, one fewer fails.
      {"CK46mParallelByte at half", 0x71, 1024, true, 1},
      {"CK46mParallelByte below half", 0x71, 1025, true, 0},
      {"CK410AP below half", 0x75, 1026, true, 0},
      // Three quarters with ID25 bit 0.
      {"CK420ParallelByte at three quarters", 0x81, 512, true, 1},
      {"CK420ParallelByte below three quarters", 0x81, 514, true, 0},
      {"CK420ParallelByte without ID25", 0x81, 514, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultSettings();
    g_preformatOptions.ID25Flags = c.id25 ? 1 : 0;
    PairGeometry g = {"", c.chip, 1, 1024, 0xF1, {}};
    // Odd blocks of both chips first (the even ones keep their pairs), then
    // even chip-B blocks from the top.
    for (uint32_t b = 1; b < 2048 && g.bad.size() < c.bad; b += 2) g.bad.push_back(b);
    for (uint32_t b = 2046; g.bad.size() < c.bad; b -= 2) g.bad.push_back(b);
    ParallelRig r(g);
    auto d = MakeParallelDrive(c.chip, r.handle);
    std::string log;
    d->logText = &log;
    EXPECT_EQ(d->Format(), c.result) << log;
    if (c.result) {
      ExpectProducedPairDrive(r, *d, g);
    } else {
      EXPECT_EQ(d->errorCode, RESULT_TOO_MANY_BAD_BLOCKS) << log;
    }
  }
}

TEST_F(ParallelFormat, FailuresGiveTheirCodesAndFormatReturnsZero) {
  struct Case {
    const char* name;
    uint8_t chip;
    const char* rigKeys;
    int setup;  // 1 stop request, 2 fixed size too large
    uint8_t code;
    const char* line;
    bool areaWritten = false;
  } cases[] = {
      {"write protect switch", 0x81, "write_protect = 1\n", 0, RESULT_WRITE_PROTECT, "Error: write-protected \r\n"},
      {"write protect, CK464ParallelByte", 0x86, "write_protect = 1\n", 0, RESULT_WRITE_PROTECT,
       "\t### Error: write-protected \r\n"},
      {"ROM sum", 0x81, "rom_fault = 1\n", 0, RESULT_ASIC_TEST_1, ""},
      {"RAM fault", 0x75, "ram_fault = 1\n", 0, RESULT_ASIC_TEST_2, ""},
      {"stop request", 0x76, "", 1, RESULT_TERMINATED, "Error: process terminated.\r\n"},
      {"fixed card size too large", 0x81, "", 2, RESULT_BOUNDARY_MISMATCH, "ID19 setting too large"},
      {"fixed card size too large, CK46mParallelByte", 0x72, "", 2, RESULT_BOUNDARY_MISMATCH,
       "\t### Error: Too many bad block.\r\n"},
      {"CIS write fails", 0x88, "cis_write_fails = 1\n", 0, RESULT_PREFORMAT, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultSettings();
    if (c.setup == 1) g_abortFlag = 1;
    if (c.setup == 2) g_preformatOptions.ID19 = 2000;
    const PairGeometry g = {"", c.chip, 1, 1024, 0xF1, {}};
    ParallelRig r(g, c.rigKeys);
    auto d = MakeParallelDrive(c.chip, r.handle);
    std::string log;
    d->logText = &log;
    EXPECT_EQ(d->Format(), 0) << log;
    EXPECT_EQ(d->errorCode, c.code) << log;
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(r.fw->Booted(), c.areaWritten);
    g_abortFlag = 0;
  }
}

// Three chips cannot pair up: the bus has no use for them.
TEST_F(ParallelFormat, OddChipCountIsNoSupportedFlash) {
  sim::Rig rig;
  sim::DriveConfig c;
  c.name = "dut";
  c.letter = 'E';
  c.chip = 0x81;
  sim::DutDevice& dut = rig.AddDrive(c);
  sim::ByteBusConfig bc;
  bc.chipCode = 0x81;
  bc.bus = sim::FlashBus::Parallel;
  bc.nand.ceCount = 3;
  bc.nand.blocksPerCe = 1024;
  bc.nand.pagesPerBlock = 64;
  bc.id = bytebus_test::IdFor({"", 0x81, 3, 1024, 0xF1, {}});
  sim::InstallByteBusFirmware(dut, bc);
  udisk_SetHost(&rig);
  const UdiskHandle h = rig.OpenVolume("\\\\.\\E:");
  CK420ParallelByte d(h);
  std::string log;
  d.logText = &log;
  EXPECT_EQ(d.Format(), 0);
  EXPECT_EQ(d.errorCode, RESULT_NO_FLASH);
  EXPECT_NE(log.find("Error: No supported Flash.\r\n"), std::string::npos) << log;
  rig.CloseHandle(h);
  udisk_SetHost(nullptr);
}

// A flash type the short table does not know (8192 blocks of 64 pages)
// keeps the geometry the flash ID gave, and the drive is still produced.
TEST_F(ParallelFormat, UnknownFlashTypeStillProduces) {
  const PairGeometry g = {"", 0x71, 1, 8192, 0xD3, {5, 8192 + 6}};
  ParallelRig r(g);
  CK46mParallelByte d(r.handle);
  std::string log;
  d.logText = &log;
  ASSERT_EQ(d.Format(), 1) << log;
  EXPECT_NE(log.find("Unknown flash type \r\n"), std::string::npos);
  EXPECT_EQ(d.blocksPerChip, 8192);
  ExpectProducedPairDrive(r, d, g);
}

TEST_F(ParallelFormat, RigFileParallelDriveListsBothChipsUnderTheParallelMark) {
  const PairGeometry g = {"", 0x81, 2, 1024, 0xF1, {}};
  ParallelRig r(g);
  CFlashDrive d(r.handle);
  uint8_t ids[512];
  ASSERT_EQ(d.ReadFlashIdTable(ids), 1);
  EXPECT_EQ(ids[48], 0xAA);
  EXPECT_EQ(ids[49], 0x55);
  ASSERT_EQ(d.CheckFlash(), 1);
  EXPECT_EQ(d.ceCount, 4);  // two chips on each of two chip enables
  EXPECT_EQ(d.flashBlocks, 4096);

  std::string err;
  EXPECT_EQ(sim::BuildRig(RigText({"", 0x81, 5, 1024, 0xF1, {}}), &err), nullptr);
  EXPECT_NE(err.find("flash_ce"), std::string::npos) << err;
  EXPECT_EQ(sim::BuildRig("[dut]\ntype = drive\nchip = 0x81\nflash = serial\n", &err), nullptr);
  EXPECT_NE(err.find("byte or parallel"), std::string::npos) << err;
}

// Each form on the two-chip bus: each written block of a clean area refusing
// every program, against the same block bad from the start. A data pair's
// mark that does not take, on either chip, fails the drive as a system page
// does; before, the drive was passed with the pair among its data.
TEST_F(ParallelFormat, AreaBlockThatRefusesItsPageFailsTheDrive) {
  using namespace refusal_test;
  Lines wtable = {"### Error: Boot-block write failed.\r\n",
                        "### Error: Info-block write failed.\r\n",
                        "### Error: Spare block write failed.\r\n",
                        "\t### Error: FAT-block write failed.\r\n",
                        "\t### Error: FAT-Table write failed.\r\n",
                        "\t### Error: Init WinInfo-block write failed.",
                        kDataLine};
  wtable.block0Code = 25;
  wtable.block0 = wtable.fat;
  Lines k464 = wtable;
  k464.fat = "### Error: FAT block write failed.\r\n";
  k464.fatTable = "### Error: FAT Table write failed.\r\n";
  k464.block0 = k464.fat;
  Lines k410 = wtable;
  k410.sysboot = "\t### Error: SysBoot-block write failed.\r\n";
  k410.info = "\t### Error: Info-block write failed.\r\n";
  k410.spare = "\t### Error: Relink-block write failed.\r\n";
  Lines k46m = k410;
  k46m.sysboot = "### Error: Boot-block(page-2) write failed.\r\n";
  Lines k462 = k410;
  k462.sysboot = "### Error: Boot-block write failed.\r\n";
  struct Case {
    const char* name;
    uint8_t chip;
    const Lines& lines;
  } cases[] = {
      {"CK420ParallelByte (W.Table form)", 0x81, wtable}, {"CK464ParallelByte", 0x86, k464},
      {"CK410AP (Relink form)", 0x75, k410},              {"CK46mParallelByte", 0x71, k46m},
      {"CK462Bp (Win form)", 0x74, k462},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRefusals(FormRows(c.lines, 511), ParallelRun(c.chip));
  }
}

}  // namespace

namespace {

// A pair drive produced once is produced again. When the chip-A block that
// holds the first production's SYSBOOT page no longer erases, the page stays
// where the firmware searches (the chip-A blocks, from the top down): the
// drive fails with 25 and the line naming the block. Before, the pair scan
// did not look at the erase, the block only left the map as written, and the
// drive was passed while the firmware started from the old page. A data
// block, or the chip-B partner of the SYSBOOT pair (which the firmware never
// searches), that no longer erases leaves the drive produced.
TEST_F(ParallelFormat, ReworkWithABlockThatNoLongerErases) {
  enum class Target { Sysboot, SysbootPartner, DataBlock };
  using Make = std::function<std::unique_ptr<qel::COldGenParallelDrive>(UdiskHandle)>;
  auto family = [](uint8_t chip) -> Make { return [chip](UdiskHandle h) { return MakeParallelDrive(chip, h); }; };
  const Make k430 = [](UdiskHandle h) { return std::make_unique<CK430ParallelByte>(h); };
  struct Case {
    const char* name;
    uint8_t chip;
    Make make;
    Target target;
    bool testAllBlocks = false;  // the second production erases and tests every pair
  } cases[] = {
      {"CK420ParallelByte", 0x81, family(0x81), Target::Sysboot},
      {"CK464ParallelByte", 0x86, family(0x86), Target::Sysboot},
      {"CK410AP", 0x75, family(0x75), Target::Sysboot},
      {"CK46mParallelByte", 0x71, family(0x71), Target::Sysboot},
      {"CK462Bp", 0x74, family(0x74), Target::Sysboot},
      {"CK430ParallelByte", 0x92, k430, Target::Sysboot},
      {"CK464ParallelByte erasing and testing every pair", 0x86, family(0x86), Target::Sysboot, true},
      {"CK420ParallelByte data block", 0x81, family(0x81), Target::DataBlock},
      {"CK430ParallelByte data block", 0x92, k430, Target::DataBlock},
      {"CK410AP chip-B partner of the SYSBOOT pair", 0x75, family(0x75), Target::SysbootPartner},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultSettings();
    const PairGeometry g = {"", c.chip, 1, 1024, 0xF1, {5, 77}};
    ParallelRig r(g);
    auto first = c.make(r.handle);
    std::string log;
    first->logText = &log;
    ASSERT_EQ(first->Format(), 1) << log;
    ASSERT_TRUE(r.fw->Booted()) << r.fw->BootFailure();
    const uint16_t sysboot = r.fw->BootMap().sysbootBlock;
    const uint32_t block = c.target == Target::Sysboot         ? sysboot
                           : c.target == Target::SysbootPartner ? sysboot + g.blocks
                                                                : r.fw->BootMap().logicalToPhysical[10];
    r.Nand().InjectEraseFail(block / g.blocks, block % g.blocks);
    g_preformatOptions.TEST = uint8_t(c.testAllBlocks);
    g_preformatOptions.TEST_ALLBLOCK = uint8_t(c.testAllBlocks);

    auto again = c.make(r.handle);
    std::string log2;
    again->logText = &log2;
    const int result = again->Format();
    char line[64];
    std::snprintf(line, sizeof line, "\t### Error: SYSBOOT erase fail at %08X\r\n", block * g.pages * 4);
    if (c.target != Target::Sysboot) {
      ASSERT_EQ(result, 1) << log2;
      EXPECT_EQ(again->errorCode, 0);
      EXPECT_EQ(log2.find("SYSBOOT erase fail"), std::string::npos) << log2;
      ExpectProducedPairDrive(r, *again, g);
      // A block that kept its data pages is no data block again; the blank
      // chip-B partner may be.
      if (c.target == Target::DataBlock) {
        for (uint16_t b : r.fw->BootMap().logicalToPhysical) EXPECT_NE(b, block);
      }
      continue;
    }
    EXPECT_EQ(result, 0) << log2;
    EXPECT_EQ(again->errorCode, RESULT_PREFORMAT);
    EXPECT_NE(log2.find(line), std::string::npos) << log2;
  }
}

}  // namespace
