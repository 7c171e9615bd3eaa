// Scans, erases and tests on simulated NAND with injected factory-bad,
// erase-fail and program-fail blocks: every variant must end with exactly
// the map and counts the injected faults imply.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "flash_fixture.h"

namespace {

using qeltest::FlashRig;
using qeltest::FlashRigOptions;

// A leaf that tests blocks by writing a pattern and reading it back.
class PatternDrive : public CFlashDrive {
 public:
  using CFlashDrive::CFlashDrive;
  bool page512 = false;
  int TestBlock(uint32_t sector) override {
    if (page512) {
      std::vector<uint8_t> b(1024, 0xA5), back(1024, 0);
      WriteSector(sector, b.data(), 1);
      return ReadSector(sector, back.data(), 1) && std::memcmp(b.data(), back.data(), 512) == 0;
    }
    std::vector<uint8_t> p(2560, 0xA5);
    return WritePages(sector, 4, p.data(), 1);
  }
  void TestBlockPair(uint32_t a, uint32_t b, int* failA, int* failB) override {
    std::vector<uint8_t> w(4608, 0x5A), r(4608, 0);
    WritePagePair(a, b, w.data(), 1);
    if (!ReadPagePair(a, b, r.data(), 1)) {
      *failA = *failB = 1;
      return;
    }
    for (uint32_t k = 0; k < 4224; ++k)
      if (r[k] != 0x5A) *((k & 1) ? failB : failA) = 1;
  }
};

std::set<uint32_t> BadInMap(const CFlashDrive& d, uint32_t blocks) {
  std::set<uint32_t> bad;
  for (uint32_t b = 0; b < blocks; ++b)
    if (!CFlashDrive::MapBit(b, d.goodBlockMap)) bad.insert(b);
  return bad;
}

void SetGeometry(CFlashDrive& d, uint32_t ces, uint32_t blocks, uint16_t pages, int32_t sectorsPerPage) {
  d.ceCount = uint8_t(ces);
  std::fill(std::begin(d.blocksPerCe), std::end(d.blocksPerCe), 0u);
  for (uint32_t c = 0; c < ces; ++c) d.blocksPerCe[c] = blocks;
  d.pagesPerBlock = pages;
  d.pageSizeCode = sectorsPerPage;
  d.flashBlocks = int32_t(ces * blocks);
  d.goodBlocks = d.flashBlocks;
  d.FillMapAllGood();
}

// Writes a page through the NAND itself (what an earlier run left there).
void Program(sim::NandArray& n, uint32_t ce, uint32_t block, uint32_t page, uint8_t dataByte,
             std::vector<uint8_t> spare0) {
  const uint32_t spp = n.Geometry().SectorsPerPage();
  std::vector<uint8_t> data(spp * 512, dataByte), slots(spp * 16, 0xFF);
  std::copy(spare0.begin(), spare0.end(), slots.begin());
  ASSERT_EQ(n.ProgramSectors({ce, block, page}, 0, spp, data.data(), slots.data()), sim::NandResult::Ok);
}

const std::vector<uint8_t> kBackupMark = {'U', 'S', 'B', 'C', 0, 0};
const std::vector<uint8_t> kValidMark = {0x01, 0x02, 0x03, 0x04, 0x04, 0xF0};  // byte 4 = XOR of 0-3
const std::vector<uint8_t> kGarbage = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};

enum class Variant {
  ScanO0, ScanO1, ScanO2, ScanO3, FwScan, FwScanA5, Scan512, EraseAll, EraseAll512, TestAll, TestAll512
};

struct VariantCase {
  const char* name;
  Variant v;
  uint8_t chip;
  uint32_t id15;
  bool page512;
  std::set<uint32_t> bad;  // blocks expected clear afterwards
};

// Two CEs of 128 blocks. Injected: factory-bad CE0/5 and CE1/10 (block 138),
// erase-fail CE0/7, program-fail CE1/20 (block 148), table-bad 30 (the
// caller's map), BACKUP at 3, a block of valid data at 40, garbage at 50.
class ByteModeScan : public qeltest::SettingsTest, public ::testing::WithParamInterface<VariantCase> {};

TEST_P(ByteModeScan, EndsWithExactlyTheInjectedMap) {
  const VariantCase& c = GetParam();
  g_preformatOptions.ID15 = c.id15;
  FlashRigOptions o;
  o.chip = c.chip;
  o.geometry.ceCount = 2;
  o.geometry.blocksPerCe = 128;
  o.geometry.pagesPerBlock = c.page512 ? 32 : 16;
  o.geometry.pageSize = c.page512 ? 512 : 2048;
  FlashRig r(o);
  sim::NandArray& n = r.Nand();
  const uint32_t last = o.geometry.pagesPerBlock - 1;
  n.MarkFactoryBad(0, 5);
  n.MarkFactoryBad(1, 10);
  n.InjectEraseFail(0, 7);
  n.InjectProgramFail(1, 20);
  Program(n, 0, 3, 0, 0x42, kBackupMark);
  Program(n, 0, 40, 0, 0x11, kValidMark);
  Program(n, 0, 40, 1, 0x11, kValidMark);
  Program(n, 0, 40, last, 0x11, kValidMark);
  Program(n, 0, 50, 0, 0x22, kGarbage);
  Program(n, 0, 50, last, 0x22, kGarbage);

  PatternDrive d(r.handle);
  d.page512 = c.page512;
  std::string log;
  d.logText = &log;
  SetGeometry(d, 2, 128, o.geometry.pagesPerBlock, c.page512 ? 1 : 4);
  const uint32_t perBlock = c.page512 ? o.geometry.pagesPerBlock : o.geometry.pagesPerBlock * 4u;
  d.backupBlock = int32_t(3 * perBlock);
  CFlashDrive::ClearMapBit(30, d.goodBlockMap);

  int result = 0;
  switch (c.v) {
    case Variant::ScanO0: case Variant::ScanO1: case Variant::ScanO2: case Variant::ScanO3:
    case Variant::FwScan: case Variant::FwScanA5:
      result = d.ScanBlocks();
      break;
    case Variant::Scan512: result = d.ScanBlocks512(); break;
    case Variant::EraseAll: result = d.EraseAllBlocks(); break;
    case Variant::EraseAll512: result = d.EraseAllBlocks512(); break;
    case Variant::TestAll: result = d.TestAllBlocks(); break;
    case Variant::TestAll512: result = d.TestAllBlocks512(); break;
  }
  ASSERT_EQ(result, 1) << log;
  EXPECT_EQ(BadInMap(d, 256), c.bad) << log;
  // The firmware scan counts by the firmware's status alone: block 30, clear
  // in the caller's map but blank on the flash, is not counted again.
  const bool fw = c.v == Variant::FwScan || c.v == Variant::FwScanA5;
  EXPECT_EQ(d.goodBlocks, 256 - int32_t(c.bad.size()) + (fw ? 1 : 0)) << log;
  if (!fw) {
    EXPECT_EQ(d.goodBlocks, d.CountMapGood());
  }

  // The BACKUP block is neither tested, erased nor counted bad.
  EXPECT_TRUE(CFlashDrive::MapBit(3, d.goodBlockMap));
  std::vector<uint8_t> data(o.geometry.pageSize), spare(o.geometry.SpareSize());
  ASSERT_EQ(n.ReadPage({0, 3, 0}, data.data(), spare.data()), sim::NandResult::Ok);
  EXPECT_EQ(std::vector<uint8_t>(spare.begin(), spare.begin() + 6), kBackupMark) << c.name;
  EXPECT_EQ(data[0], 0x42);

  const bool erases = c.v != Variant::FwScanA5 && c.v != Variant::TestAll && c.v != Variant::TestAll512;
  if (erases && !c.bad.count(40)) {
    EXPECT_TRUE(n.BlockErased(0, 40)) << c.name;
  }
  if (c.v == Variant::EraseAll512 || c.v == Variant::TestAll || c.v == Variant::TestAll512) {
    // Blocks that failed are marked on the flash where the flash still takes it.
    ASSERT_EQ(n.ReadPage({0, 7, 0}, data.data(), spare.data()), sim::NandResult::Ok);
    EXPECT_EQ(spare[0], 0) << c.name;
  }
}

const std::set<uint32_t> kScanBad = {5, 7, 30, 50, 138};
const std::set<uint32_t> kEraseBad = {5, 7, 30, 138};

INSTANTIATE_TEST_SUITE_P(
    Variants, ByteModeScan,
    ::testing::Values(VariantCase{"ScanBlocks o=0", Variant::ScanO0, 0x85, 0, false, kScanBad},
                      VariantCase{"ScanBlocks o=1", Variant::ScanO1, 0x85, 1, false, kScanBad},
                      VariantCase{"ScanBlocks o=2", Variant::ScanO2, 0x85, 2, false, kScanBad},
                      VariantCase{"ScanBlocks o=3 erases only", Variant::ScanO3, 0x85, 3, false, kEraseBad},
                      VariantCase{"FwScanBlocks by ID15", Variant::FwScan, 0x92, 0x80, false, kEraseBad},
                      // Above 0xA0 a blank block is not erased: its erase fault stays unseen.
                      VariantCase{"FwScanBlocks A5", Variant::FwScanA5, 0xA5, 0, false, {5, 30, 138}},
                      VariantCase{"ScanBlocks512", Variant::Scan512, 0x30, 0, true, kScanBad},
                      VariantCase{"EraseAllBlocks", Variant::EraseAll, 0x85, 0, false, kEraseBad},
                      VariantCase{"EraseAllBlocks512", Variant::EraseAll512, 0x30, 0, true, kEraseBad},
                      VariantCase{"TestAllBlocks", Variant::TestAll, 0x85, 0, false, {5, 7, 30, 138, 148}},
                      VariantCase{"TestAllBlocks512", Variant::TestAll512, 0x30, 0, true, {5, 7, 30, 138, 148}}),
    [](const ::testing::TestParamInfo<VariantCase>& i) {
      std::string s = i.param.name;
      std::replace_if(s.begin(), s.end(), [](char ch) { return !std::isalnum(uint8_t(ch)); }, '_');
      return s;
    });

// A block whose erase failed is asked whether it still holds a SYSBOOT page
// (the boot signature with the boot pages' spare mark 0x80): only such a
// block is noted, the first one seen. The test walk programs its bad mark
// over page 0 first, and that leaves no boot page to start from.
class BootPageLeft : public qeltest::SettingsTest {};

TEST_F(BootPageLeft, OnlyAFailedEraseOfABootPageIsNoted) {
  struct Case {
    const char* name;
    Variant v;
    uint8_t chip;
    uint32_t id15;
    int32_t noted;
  } cases[] = {
      {"ScanBlocks", Variant::ScanO0, 0x85, 0, 60},
      {"FwScanBlocks", Variant::FwScan, 0x92, 0x80, 60},
      {"EraseAllBlocks", Variant::EraseAll, 0x85, 0, 60},
      {"TestAllBlocks", Variant::TestAll, 0x85, 0, -1},
  };
  const std::vector<uint8_t> kBootMark = {0x80, 0x00, 0x00, 0x00, 0x80, 0xF0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_preformatOptions.ID15 = c.id15;
    FlashRigOptions o;
    o.chip = c.chip;
    o.geometry.ceCount = 1;
    o.geometry.blocksPerCe = 128;
    o.geometry.pagesPerBlock = 16;
    o.geometry.pageSize = 2048;
    FlashRig r(o);
    sim::NandArray& n = r.Nand();
    // Block 40: the page without the mark; 60: the SYSBOOT page; 61: a data
    // page. None of them erases.
    for (uint32_t b : {40u, 60u, 61u}) {
      std::vector<uint8_t> data(2048, 0x11), slots(64, 0xFF);
      if (b != 61) {
        const uint8_t sig[4] = {0x5A, 0xA5, 0xA5, 0x5A};
        std::copy(sig, sig + 4, data.begin());
      }
      const std::vector<uint8_t>& mark = b == 61 ? kValidMark : b == 60 ? kBootMark : kGarbage;
      std::copy(mark.begin(), mark.end(), slots.begin());
      ASSERT_EQ(n.ProgramSectors({0, b, 0}, 0, 4, data.data(), slots.data()), sim::NandResult::Ok);
      n.InjectEraseFail(0, b);
    }
    PatternDrive d(r.handle);
    std::string log;
    d.logText = &log;
    SetGeometry(d, 1, 128, 16, 4);
    int result = 0;
    if (c.v == Variant::EraseAll) result = d.EraseAllBlocks();
    else if (c.v == Variant::TestAll) result = d.TestAllBlocks();
    else result = d.ScanBlocks();
    ASSERT_EQ(result, 1) << log;
    EXPECT_EQ(d.bootEraseFailBlock, c.noted) << log;
    EXPECT_FALSE(CFlashDrive::MapBit(60, d.goodBlockMap));
    EXPECT_FALSE(CFlashDrive::MapBit(61, d.goodBlockMap));
  }
}

class ScanEdges : public qeltest::SettingsTest {
 protected:
  // A 0x92 controller, whose firmware scans the blocks: one CE of `blocks`
  // blocks of four pages.
  static FlashRigOptions FirmwareScanRig(uint32_t blocks) {
    FlashRigOptions o;
    o.chip = 0x92;
    o.geometry.blocksPerCe = blocks;
    o.geometry.pagesPerBlock = 4;
    return o;
  }
};

TEST_F(ScanEdges, NoBackupBlockProtectsNothing) {
  for (uint8_t chip : {uint8_t(0x85), uint8_t(0x92)}) {
    g_preformatOptions.ID15 = chip == 0x92 ? 0x80 : 0;
    FlashRigOptions o;
    o.chip = chip;
    o.geometry.blocksPerCe = 32;
    o.geometry.pagesPerBlock = 8;
    FlashRig r(o);
    Program(r.Nand(), 0, 0, 0, 0x11, kValidMark);
    CFlashDrive d(r.handle);
    SetGeometry(d, 1, 32, 8, 4);
    ASSERT_EQ(d.backupBlock, -1);
    ASSERT_EQ(d.ScanBlocks(), 1);
    EXPECT_TRUE(r.Nand().BlockErased(0, 0)) << std::hex << int(chip);
    EXPECT_EQ(d.goodBlocks, 32);
  }
}

TEST_F(ScanEdges, FirmwareScanLeavesAUsedBackupBlockAlone) {
  g_preformatOptions.ID15 = 0x80;
  FlashRig r(FirmwareScanRig(600));  // more than two runs of 256
  Program(r.Nand(), 0, 300, 0, 0x42, kBackupMark);
  CFlashDrive d(r.handle);
  std::string log;
  d.logText = &log;
  SetGeometry(d, 1, 600, 4, 4);
  d.backupBlock = 300 * 4 * 4;
  ASSERT_EQ(d.FwScanBlocks(), 1);
  EXPECT_FALSE(r.Nand().BlockErased(0, 300));
  EXPECT_EQ(d.goodBlocks, 600);
  // Three status reads: 256 + 256 + 88 blocks, the first two sending count 0.
  std::vector<uint8_t> counts;
  for (const auto& t : r.dut->Trace())
    if (t.cdb[1] == 0x03 && t.cdb[2] == 0x7C) counts.push_back(t.cdb[5]);
  EXPECT_EQ(counts, (std::vector<uint8_t>{0, 0, 88}));
}

TEST_F(ScanEdges, FailedStatusReadsCountAsBad) {
  g_preformatOptions.ID15 = 0x80;
  FlashRig r(FirmwareScanRig(32));
  r.scripted->rules.push_back({0x03, 0x7C, {}, sim::Status::CheckCondition});
  CFlashDrive d(r.handle);
  std::string log;
  d.logText = &log;
  SetGeometry(d, 1, 32, 4, 4);
  ASSERT_EQ(d.FwScanBlocks(), 1);
  EXPECT_EQ(d.goodBlocks, 0);
  EXPECT_EQ(d.CountMapGood(), 0);
  EXPECT_NE(log.find("\t### bad block: Found at block-0x001F\r\n"), std::string::npos);
}

// The firmware's status decides alone: a block the map holds unusable is
// erased when its status is good and not counted again; a bad status is
// counted whatever the map says.
TEST_F(ScanEdges, FirmwareScanCountsByStatusAlone) {
  g_preformatOptions.ID15 = 0x80;
  FlashRig r(FirmwareScanRig(32));
  r.Nand().MarkFactoryBad(0, 9);
  Program(r.Nand(), 0, 12, 0, 0x11, kValidMark);  // written by an earlier format: 'U'
  CFlashDrive d(r.handle);
  std::string log;
  d.logText = &log;
  SetGeometry(d, 1, 32, 4, 4);
  CFlashDrive::ClearMapBit(9, d.goodBlockMap);   // factory-bad, and in the map
  CFlashDrive::ClearMapBit(12, d.goodBlockMap);  // in the map only
  ASSERT_EQ(d.FwScanBlocks(), 1);
  EXPECT_EQ(BadInMap(d, 32), (std::set<uint32_t>{9, 12}));
  EXPECT_EQ(d.goodBlocks, 31);
  EXPECT_TRUE(r.Nand().BlockErased(0, 12));
  EXPECT_NE(log.find("\t### bad block: Found at block-0x0009\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("block-0x000C"), std::string::npos) << log;
}

// The J90 3X form counts its block in sectors and reads 2 KB pages: its
// checks read at the block's sector, at the next sector and 4 sectors before
// the block's end. A read at the block's last sector (pagesPerBlock - 1)
// would take three sectors of the next block: with that block factory-bad,
// a good blank block would be found bad.
TEST_F(ScanEdges, TwoKForm2KReadsStayInsideTheBlock) {
  FlashRigOptions o;
  o.chip = 0x33;
  o.geometry.blocksPerCe = 16;
  o.geometry.pagesPerBlock = 8;  // 32 sectors a block
  FlashRig r(o);
  r.Nand().MarkFactoryBad(0, 6);
  CFlashDrive d(r.handle);
  std::string log;
  d.logText = &log;
  SetGeometry(d, 1, 16, 32, 4);
  ASSERT_EQ(d.ScanBlocks2K(), 1);
  EXPECT_EQ(BadInMap(d, 16), (std::set<uint32_t>{6})) << log;
  std::set<uint32_t> reads;
  for (const auto& t : r.dut->Trace())
    if (t.cdb[0] == 0xFF && t.cdb[1] == 0x0A && t.cdb[3] == 4 && (t.cdb[4] | t.cdb[5] << 8) / 32 == 5)
      reads.insert(uint32_t(t.cdb[4] | t.cdb[5] << 8) % 32);
  EXPECT_EQ(reads, (std::set<uint32_t>{0, 1, 28}));
  // The read at the block's last sector reaches into block 6.
  std::vector<uint8_t> page(2560), ff(2112, 0xFF);
  EXPECT_EQ(d.CheckBlockPage(5 * 32 + 31, page.data(), ff.data()), 0);
  EXPECT_EQ(d.CheckBlockPage(5 * 32 + 28, page.data(), ff.data()), 1);
}

TEST_F(ScanEdges, StHynix4096BlockCeLosesItsLastBlock) {
  g_preformatOptions.ID15 = 3;  // no page checks: one erase per block
  FlashRigOptions o;
  o.geometry.blocksPerCe = 4096;
  o.geometry.pagesPerBlock = 2;
  FlashRig r(o);
  CFlashDrive d(r.handle);
  std::string log;
  d.logText = &log;
  SetGeometry(d, 1, 4096, 2, 4);
  d.stOrHynixFlash = 1;
  ASSERT_EQ(d.ScanBlocks(), 1);
  EXPECT_EQ(BadInMap(d, 4096), (std::set<uint32_t>{4095}));
  EXPECT_EQ(d.goodBlocks, 4095);
  EXPECT_EQ(r.Nand().Counters().blockErases, 4095u);
}

TEST_F(ScanEdges, ExtendedBlocksInFlashMode) {
  FlashRigOptions o;
  o.geometry.ceCount = 2;
  o.geometry.blocksPerCe = 64;
  o.geometry.extendedBlocksPerCe = 8;
  o.geometry.pagesPerBlock = 4;
  FlashRig r(o);
  r.Nand().MarkFactoryBad(1, 64 + 2);  // CE1's third extended block: block 128 + 8 + 2
  r.Nand().InjectEraseFail(0, 64 + 5);  // CE0's sixth extended block: 133
  for (auto run : {std::function<int(CFlashDrive&)>([](CFlashDrive& d) { return d.ScanBlocks(); }),
                   std::function<int(CFlashDrive&)>([](CFlashDrive& d) { return d.EraseAllBlocks(); }),
                   std::function<int(CFlashDrive&)>([](CFlashDrive& d) { return d.FwScanBlocks(); })}) {
    CFlashDrive d(r.handle);
    std::string log;
    d.logText = &log;
    d.flashMode = 1;
    d.extendedBlocksPerCe = 8;
    ASSERT_EQ(d.SetFlashMode(1), 1);
    SetGeometry(d, 2, 64, 4, 4);
    ASSERT_EQ(d.NumberedBlocks(), 144u);
    d.goodBlocks = 144;
    ASSERT_EQ(run(d), 1) << log;
    EXPECT_EQ(BadInMap(d, 144), (std::set<uint32_t>{133, 138})) << log;
    EXPECT_EQ(d.goodBlocks, 142);
  }
}

TEST_F(ScanEdges, GeometryOutsideTheMapIsRefused) {
  FlashRig r;
  CFlashDrive d(r.handle);
  std::string log;
  d.logText = &log;
  SetGeometry(d, 2, 65536, 64, 4);  // 131,072 + extended blocks do not fit
  d.flashMode = 1;
  d.extendedBlocksPerCe = 16;
  EXPECT_EQ(d.ScanBlocks(), 0);
  EXPECT_EQ(d.EraseAllBlocks(), 0);
  EXPECT_EQ(d.TestAllBlocks(), 0);
  d.pagesPerBlock = 0;
  d.flashMode = 0;
  EXPECT_EQ(d.ScanBlocks512(), 0);
  d.chipCount = 4;
  d.blocksPerChip = 40000;
  d.pagesPerBlock = 64;
  EXPECT_EQ(d.ScanAllBlock(), 0);
  EXPECT_EQ(r.Nand().Counters().blockErases, 0u);
}

// A stop request ends every loop at the next block.
TEST_F(ScanEdges, StopRequestEndsEachLoop) {
  struct Case {
    const char* name;
    uint8_t chip;
    uint32_t id15;
    std::function<int(PatternDrive&)> run;
    bool parallel;
  };
  const Case cases[] = {
      {"ScanBlocks", 0x85, 0, [](PatternDrive& d) { return d.ScanBlocks(); }, false},
      {"FwScanBlocks", 0x92, 0x80, [](PatternDrive& d) { return d.FwScanBlocks(); }, false},
      {"ScanBlocks512", 0x85, 0, [](PatternDrive& d) { return d.ScanBlocks512(); }, false},
      {"ScanBlocks2K", 0x85, 0, [](PatternDrive& d) { return d.ScanBlocks2K(); }, false},
      {"EraseAllBlocks", 0x85, 0, [](PatternDrive& d) { return d.EraseAllBlocks(); }, false},
      {"EraseAllBlocks512", 0x85, 0, [](PatternDrive& d) { return d.EraseAllBlocks512(); }, false},
      {"TestAllBlocks", 0x85, 0, [](PatternDrive& d) { return d.TestAllBlocks(); }, false},
      {"TestAllBlocks512", 0x85, 0, [](PatternDrive& d) { return d.TestAllBlocks512(); }, false},
      {"CheckCEShort", 0x85, 0, [](PatternDrive& d) { return d.CheckCEShort(0x85); }, false},
      {"ScanAllBlock", 0x75, 0, [](PatternDrive& d) { return d.ScanAllBlock(); }, true},
      {"EraseAllBlocksParallel", 0x75, 0, [](PatternDrive& d) { return d.EraseAllBlocksParallel(); }, true},
      {"ReadWriteTestParallel", 0x75, 0, [](PatternDrive& d) { return d.ReadWriteTestParallel(); }, true},
  };
  for (const Case& c : cases) {
    qeltest::ResetSettings();
    g_preformatOptions.ID15 = c.id15;
    FlashRigOptions o;
    o.chip = c.chip;
    o.bus = c.parallel ? sim::FlashBus::Parallel : sim::FlashBus::Byte;
    o.geometry.ceCount = 2;
    o.geometry.blocksPerCe = 512;
    o.geometry.pagesPerBlock = 4;
    FlashRig r(o);
    if (c.name == std::string("CheckCEShort")) r.Nand().InjectCeShort(1, 0);  // fails every pass
    PatternDrive d(r.handle);
    SetGeometry(d, 2, 512, 4, 4);
    d.chipCount = 2;
    d.blocksPerChip = 512;
    r.stopper->Arm(12);
    EXPECT_EQ(c.run(d), 0) << c.name;
    // At most one block's worth of commands after the flag rose.
    EXPECT_LE(r.stopper->Seen(), 12u + 10u) << c.name;
    g_abortFlag = 0;
  }
}

TEST_F(ScanEdges, CeShortFailsTheShortedCeBlockByBlock) {
  FlashRigOptions o;
  o.geometry.ceCount = 2;
  o.geometry.blocksPerCe = 32;
  o.geometry.pagesPerBlock = 4;
  {
    FlashRig r(o);
    PatternDrive d(r.handle);
    SetGeometry(d, 2, 32, 4, 4);
    EXPECT_EQ(d.CheckCEShort(0x85), 1);
    EXPECT_EQ(d.CountMapGood(), 64);
    EXPECT_TRUE(r.Nand().BlockErased(0, 0));
    EXPECT_TRUE(r.Nand().BlockErased(1, 0));
  }
  {
    FlashRig r(o);
    r.Nand().InjectCeShort(1, 0);  // CE 1 answers with CE 0's cells
    PatternDrive d(r.handle);
    std::string log;
    d.logText = &log;
    SetGeometry(d, 2, 32, 4, 4);
    EXPECT_EQ(d.CheckCEShort(0x85), 0);
    // CE 0's block is erased right after its own check, so CE 1 reads erased cells.
    EXPECT_NE(log.find("### Err:Flash CE-1: Block=0x0020 found error while verifying flash(FF!002).\r\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("CE-1: Block=0x0021 found error"), std::string::npos) << log;  // the next block next
    EXPECT_EQ(log.find("CE-0:"), std::string::npos);
    EXPECT_EQ(BadInMap(d, 64).size(), 10u);
  }
  {
    // One-sector form for the small-page controllers.
    sim::NandGeometry g;
    g.ceCount = 2;
    g.blocksPerCe = 32;
    g.pagesPerBlock = 32;
    g.pageSize = 512;
    FlashRigOptions s;
    s.chip = 0x30;
    s.geometry = g;
    FlashRig r(s);
    PatternDrive d(r.handle);
    SetGeometry(d, 2, 32, 32, 1);
    EXPECT_EQ(d.CheckCEShort(0x30), 1);
    r.Nand().InjectCeShort(0, 1);
    EXPECT_EQ(d.CheckCEShort(0x30), 0);
  }
}

// ---- Parallel mode: two chips, pairs (A, B) of blocks d and 64 + d.

struct ParallelRig {
  ParallelRig() : rig(Options()) {
    sim::NandArray& n = rig.Nand();
    n.MarkFactoryBad(1, 4);      // chip B of pair 4: block 68
    n.MarkFactoryBad(0, 9);      // chip A of pair 9
    n.InjectEraseFail(0, 12);    // pair 12
    n.InjectReadFail(1, 20);     // chip B of pair 20: every page
    n.InjectProgramFail(1, 25);  // chip B of pair 25: block 89
  }
  static FlashRigOptions Options() {
    FlashRigOptions o;
    o.chip = 0x75;
    o.bus = sim::FlashBus::Parallel;
    o.geometry.ceCount = 2;
    o.geometry.blocksPerCe = 64;
    o.geometry.pagesPerBlock = 16;
    return o;
  }
  void Setup(CFlashDrive& d) {
    SetGeometry(d, 2, 64, 16, 4);
    d.chipCount = 2;
    d.blocksPerChip = 64;
  }
  FlashRig rig;
};

class ParallelMode : public qeltest::SettingsTest {};

TEST_F(ParallelMode, ScanAllBlockFindsEachBadLane) {
  ParallelRig p;
  PatternDrive d(p.rig.handle);
  std::string log;
  d.logText = &log;
  p.Setup(d);
  ASSERT_EQ(d.ScanAllBlock(), 1) << log;
  EXPECT_EQ(BadInMap(d, 128), (std::set<uint32_t>{9, 20, 68, 84})) << log;
  EXPECT_EQ(d.goodBlocks, 124);
  EXPECT_NE(log.find("\t### Bad Block: Found-2 at 0044\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\t### Bad Block: Found-1 at 0009\r\n"), std::string::npos) << log;
  std::fill(d.goodBlockMap + 128 / 8, d.goodBlockMap + FLASH_MAP_BYTES, uint8_t(0xFF));

  // A map from a table: its clear blocks count once, with the lanes found bad.
  PatternDrive t(p.rig.handle);
  p.Setup(t);
  CFlashDrive::ClearMapBit(30, t.goodBlockMap);
  CFlashDrive::ClearMapBit(68, t.goodBlockMap);  // already known bad: not counted twice
  ASSERT_EQ(t.ScanAllBlock(), 1);
  EXPECT_EQ(BadInMap(t, 128), (std::set<uint32_t>{9, 20, 30, 68, 84}));
  EXPECT_EQ(t.goodBlocks, 123);
  EXPECT_EQ(t.goodBlocks, t.CountMapGood());
}

TEST_F(ParallelMode, ScanAllBlockErasesAFoundBackupPairUnlessItIsOurs) {
  for (bool ours : {false, true}) {
    ParallelRig p;
    sim::NandArray& n = p.rig.Nand();
    // A BACKUP pair at pair 3: "USBC" across the two lanes' first spare bytes.
    Program(n, 0, 3, 0, 0x42, {'U', 'B', 0, 0xFF, 0xFF, 0xFF});
    Program(n, 1, 3, 0, 0x42, {'S', 'C', 0, 0xFF, 0xFF, 0xFF});
    PatternDrive d(p.rig.handle);
    std::string log;
    d.logText = &log;
    p.Setup(d);
    if (ours) d.backupBlock = 3 * 16 * 4;
    ASSERT_EQ(d.ScanAllBlock(), 1);
    EXPECT_EQ(n.BlockErased(0, 3), !ours);
    EXPECT_EQ(log.find("\tScanAllBlock() found BACKUP at 0003,0043\r\n") != std::string::npos, !ours) << log;
    EXPECT_TRUE(CFlashDrive::MapBit(3, d.goodBlockMap));
    EXPECT_TRUE(CFlashDrive::MapBit(67, d.goodBlockMap));
  }
}

TEST_F(ParallelMode, EraseAndTestDropWholePairsOrSingleLanes) {
  {
    ParallelRig p;
    PatternDrive d(p.rig.handle);
    std::string log;
    d.logText = &log;
    p.Setup(d);
    CFlashDrive::ClearMapBit(40, d.goodBlockMap);  // one lane bad in the table
    ASSERT_EQ(d.EraseAllBlocksParallel(), 1);
    // A failing pair erase takes both lanes; the table-bad lane counts once.
    EXPECT_EQ(BadInMap(d, 128), (std::set<uint32_t>{4, 9, 12, 40, 68, 73, 76})) << log;
    EXPECT_EQ(d.goodBlocks, d.CountMapGood());
  }
  {
    ParallelRig p;
    PatternDrive d(p.rig.handle);
    std::string log;
    d.logText = &log;
    p.Setup(d);
    ASSERT_EQ(d.ReadWriteTestParallel(), 1);
    // Program fail on B of pair 25: only lane B goes. The pair read of 20
    // fails as a whole, so the test cannot clear lane A.
    EXPECT_EQ(BadInMap(d, 128), (std::set<uint32_t>{4, 9, 12, 20, 68, 73, 76, 84, 89})) << log;
    EXPECT_EQ(d.goodBlocks, d.CountMapGood());
    EXPECT_EQ(d.currentBlock, 128);
    EXPECT_NE(log.find("R/W test fail at 0x001640\r\n"), std::string::npos) << log;  // block 89 x 64
  }
}

TEST(FlashSmallOps, BitsLanesAndMap) {
  struct Case {
    uint8_t a, b;
    int want;
  };
  for (const Case& c : {Case{0x01, 0x00, 1}, Case{0xFF, 0x00, 8}, Case{0xA5, 0xA5, 0}, Case{0xF0, 0x0F, 8}})
    EXPECT_EQ(CFlashDrive::CountBitErrors(c.a, c.b), c.want);

  std::vector<uint8_t> buf(4224, 0xFF);
  int fa = 0, fb = 0;
  CFlashDrive::FindWrittenLanes(buf.data(), &fa, &fb);
  EXPECT_EQ(fa + fb, 0);
  buf[4223] = 0x7F;  // last odd byte: chip B
  CFlashDrive::FindWrittenLanes(buf.data(), &fa, &fb);
  EXPECT_EQ(fa, 0);
  EXPECT_EQ(fb, 1);
  buf.assign(4224, 0xFF);
  buf[10] = 0;
  CFlashDrive::FindWrittenLanes(buf.data(), &fa, &fb);
  EXPECT_EQ(fa, 1);
  EXPECT_EQ(fb, 1);  // never cleared

  std::vector<uint8_t> map(FLASH_MAP_BYTES, 0);
  CFlashDrive::SetMapBit(9, map.data());
  EXPECT_EQ(map[1], 0x02);
  CFlashDrive::SetMapBit(FLASH_MAP_BLOCKS, map.data());  // outside: ignored
  CFlashDrive::ClearMapBit(9, map.data());
  EXPECT_EQ(map[1], 0);
  EXPECT_FALSE(CFlashDrive::MapBit(FLASH_MAP_BLOCKS + 5, map.data()));
}

}  // namespace
