// Sorting-kit and HuaJing tables planted on simulated NAND, the descrambler,
// SafeErase, ScanBoot and the user's bad-block ranges.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "drive/sorting_table.h"
#include "settings/byte_order.h"
#include "flash_fixture.h"
#include "sim/bytebus_firmware_tables.h"

namespace {

using qeltest::FlashRig;
using qeltest::FlashRigOptions;

FlashRigOptions Opts(uint32_t ces = 1, uint32_t blocks = 1024) {
  FlashRigOptions o;
  o.chip = 0x86;
  o.geometry.ceCount = ces;
  o.geometry.blocksPerCe = blocks;
  o.geometry.pagesPerBlock = 64;
  o.geometry.pageSize = 2048;
  return o;
}

// A drive whose geometry is set as CheckFlash would have set it.
struct Drive : CFlashDrive {
  std::string log;
  Drive(UdiskHandle h, uint32_t ces, uint32_t blocks) : CFlashDrive(h) {
    for (uint32_t i = 0; i < ces; ++i) blocksPerCe[i] = blocks;
    ceCount = uint8_t(ces);
    pagesPerBlock = 64;
    flashBlocks = int32_t(ces * blocks);
    goodBlocks = flashBlocks;
    logText = &log;
  }
};

std::vector<uint8_t> Bitmap(uint32_t blocks, std::initializer_list<uint32_t> bad) {
  std::vector<uint8_t> b(blocks / 8, 0xFF);
  for (uint32_t x : bad) b[x / 8] &= uint8_t(~(1u << (x % 8)));
  return b;
}

class Sorting : public qeltest::SettingsTest {};

TEST_F(Sorting, DescrambleUndoesTheKitsScrambling) {
  std::vector<uint8_t> page(2048), copy;
  for (size_t i = 0; i < page.size(); ++i) page[i] = uint8_t(i * 13 + 1);
  copy = page;
  qel::ScrambleSortingPage(1021, 61, page.data());
  EXPECT_NE(page, copy);
  qel::DescrambleSortingPage(1021, 61, page.data());
  EXPECT_EQ(page, copy);
  // Known answers: k = key[(page mod 256) mod 41] + block + page, then
  // byte i = ((byte i - k) XOR key[i mod 41]) - i, all in 8 bits, the key
  // being "Vexal Droam Tebrix, Flash Grading Set 2008" without its "8".
  struct Case {
    const char* name;
    uint32_t block, page, i;
    uint8_t scrambled, plain;
  } cases[] = {
      // k = 'V' = 0x56: (0x5B - 0x56) ^ 'V' - 0.
      {"byte 0 of block 0, page 0", 0, 0, 0, 0x5B, 0x53},
      // k = 'F' + 1021 + 61 = 0x80 (page 61 is the information page of a
      // 64-page block): (0x00 - 0x80) ^ 'V' = 0xD6.
      {"byte 0, information page", 1021, 61, 0, 0x00, 0xD6},
      // key[45 mod 41] = 'l': 0x80 ^ 0x6C = 0xEC, less 45.
      {"byte 45, past the key", 1021, 61, 45, 0x00, 0xBF},
      // key[2047 mod 41 = 38] = '2': 0x80 ^ 0x32 = 0xB2, less 2047 (0xFF).
      {"last byte", 1021, 61, 2047, 0x00, 0xB3},
      // k = ' ' + 1021 + 60 = 0x59 (the bitmap page); key[100 mod 41] = ',':
      // (0xC3 - 0x59) ^ 0x2C = 0x46, less 100.
      {"byte 100, bitmap page", 1021, 60, 100, 0xC3, 0xE2},
      // Page 300: key[(300 mod 256) mod 41 = 3] = 'a', k = 0x61 + 7 + 300 =
      // 0x94; key[44 mod 41] = 'a': (0x10 - 0x94) ^ 0x61 = 0x1D, less 44.
      {"page above 255", 7, 300, 44, 0x10, 0xF1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> one(2048, 0);
    one[c.i] = c.scrambled;
    qel::DescrambleSortingPage(c.block, c.page, one.data());
    EXPECT_EQ(one[c.i], c.plain);
  }
}

// The table's pages are read where each sort mode keeps them, p being the
// pages of a block: the information page at p - 3 (p - 2 in mode 2), the
// bitmap at p - 4 (p - 5 in mode 1), the second bitmap of two-table mode at
// page 22 (19 in mode 1).
TEST_F(Sorting, TablePagesAreReadWhereEachSortModeKeepsThem) {
  struct Case {
    const char* name;
    int32_t sortMode;
    uint32_t pagesPerBlock;
    bool twoTables;
    std::vector<uint32_t> pages;  // read from the table block, in order
  } cases[] = {
      {"mode 0, two tables", 0, 64, true, {61, 60, 22}},
      {"mode 1, two tables", 1, 64, true, {61, 59, 19}},
      {"mode 2", 2, 64, false, {62, 60}},
      {"mode 3 as mode 0", 3, 64, false, {61, 60}},
      {"mode 0, 128-page blocks", 0, 128, false, {125, 124}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlashRigOptions o = Opts();
    o.geometry.pagesPerBlock = c.pagesPerBlock;
    FlashRig r(o);
    sim::SortingTablePlan p;
    p.block = 1023;
    p.bitmap = Bitmap(1024, {5});
    if (c.twoTables) p.secondBitmap = std::vector<uint8_t>(128, 0);
    p.sortMode = c.sortMode;
    sim::PlantSortingTable(r.Nand(), p);
    Drive d(r.handle, 1, 1024);
    d.pagesPerBlock = uint16_t(c.pagesPerBlock);
    d.sortMode = c.sortMode;
    r.dut->ClearTrace();
    qel::SortingSettings s;
    ASSERT_EQ(qel::CheckSortingTable(d, s), 1) << d.log;
    EXPECT_FALSE(CFlashDrive::MapBit(5, d.goodBlockMap));
    std::vector<uint32_t> read;
    for (const sim::TraceEntry& e : r.dut->Trace())
      if (e.cdb[0] == 0xFF && e.cdb[1] == 0x0A) read.push_back(qel::GetLE32(&e.cdb.b[4]));
    std::vector<uint32_t> want;
    for (uint32_t page : c.pages) want.push_back((1023 * c.pagesPerBlock + page) * 4);
    EXPECT_EQ(read, want);
  }
}

TEST_F(Sorting, TablesOfEveryFormSupplyTheMap) {
  struct Case {
    const char* name;
    bool scrambled, mpResult, twoTables;
    int32_t sortMode;
  } cases[] = {
      {"plain", false, false, false, 0},
      {"scrambled", true, false, false, 0},
      {"MP Result form", false, true, false, 0},
      {"two tables", false, false, true, 0},
      {"sort mode 1 pages", false, false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlashRig r(Opts(2, 1024));
    for (uint32_t ce = 0; ce < 2; ++ce) {
      sim::SortingTablePlan p;
      p.ce = ce;
      p.block = 1020;
      p.bitmap = Bitmap(1024, {3, 500, ce == 1 ? 9u : 8u});
      if (c.twoTables) p.secondBitmap = std::vector<uint8_t>(128, 0), p.secondBitmap[2] = 0x01;  // block 16
      p.scrambled = c.scrambled;
      p.mpResultForm = c.mpResult;
      p.sortMode = c.sortMode;
      sim::PlantSortingTable(r.Nand(), p);
    }
    Drive d(r.handle, 2, 1024);
    d.sortMode = c.sortMode;
    qel::SortingSettings s;
    ASSERT_EQ(qel::CheckSortingTable(d, s), 1) << d.log;
    EXPECT_EQ(d.sortTableUsed, 1);
    EXPECT_EQ(d.sortTableBlock[0], 1020);
    EXPECT_EQ(d.sortTableBlock[1], 1024 + 1020);
    EXPECT_FALSE(CFlashDrive::MapBit(3, d.goodBlockMap));
    EXPECT_FALSE(CFlashDrive::MapBit(8, d.goodBlockMap));
    EXPECT_TRUE(CFlashDrive::MapBit(9, d.goodBlockMap));
    EXPECT_FALSE(CFlashDrive::MapBit(1024 + 9, d.goodBlockMap));
    EXPECT_FALSE(CFlashDrive::MapBit(1020, d.goodBlockMap));  // the table block itself
    EXPECT_EQ(CFlashDrive::MapBit(16, d.goodBlockMap), !c.twoTables);
    const int32_t lost = 2 * 3 + 2 + (c.twoTables ? 2 : 0);
    EXPECT_EQ(d.goodBlocks, 2048 - lost);
    EXPECT_EQ(d.log.find("<*>") != std::string::npos, c.scrambled);
    if (c.scrambled) {
      // The mark of a scrambled table comes as the match is found, before its line.
      EXPECT_NE(d.log.find("<*>\t\tSorting Info: 0-03FC, "), std::string::npos) << d.log;
    }
    EXPECT_NE(d.log.find("==> Using Sortig Table"), std::string::npos);
  }
}

TEST_F(Sorting, AutoParametersOnlyWithId33) {
  for (bool id33 : {false, true}) {
    FlashRig r(Opts());
    sim::SortingTablePlan p;
    p.block = 1023;
    p.bitmap = Bitmap(1024, {});
    p.autoParams = true;
    const uint8_t v[4] = {0, 7, 9, 0};
    std::memcpy(p.autoValues, v, 4);
    sim::PlantSortingTable(r.Nand(), p);
    Drive d(r.handle, 1, 1024);
    d.checkCmdStatus = 1;
    qel::SortingSettings s;
    s.id33 = id33;
    ASSERT_EQ(qel::CheckSortingTable(d, s), 1);
    EXPECT_EQ(d.sortParam2, id33 ? 7 : 2);
    EXPECT_EQ(d.sortParam3, id33 ? 9 : 0);
    EXPECT_EQ(d.checkCmdStatus, id33 ? 0 : 1);
    EXPECT_EQ(d.sortAutoEnabled, id33 ? 1 : 0);
  }
}

// The verdict is kept CE by CE: a CE whose table or bitmap cannot be read
// keeps the map it had, to be scanned on its own, and names no table block
// (its scan may erase or hand out that block: nothing is stored there
// later); the CE whose table read keeps that table's verdict and block.
TEST_F(Sorting, ACeWithoutAReadableTableKeepsItsMapAndTheOtherTheTables) {
  struct Case {
    const char* name;
    uint8_t planted;    // CEs carrying a table
    int unreadableCe;   // whose bitmap page cannot be read; -1 none
    bool huaJing;       // DefectTableFormat 1
    uint8_t tabledCes;  // CEs with a verdict
  } cases[] = {
      {"second CE's bitmap unreadable", 0x03, 1, false, 0x01},
      {"first CE's bitmap unreadable", 0x03, 0, false, 0x02},
      {"second CE without a table", 0x01, -1, false, 0x01},
      {"HuaJing tables asked for: the kit's tables are not searched", 0x03, -1, true, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlashRig r(Opts(2, 1024));
    sim::SortingTablePlan p;
    p.block = 1022;
    p.bitmap = Bitmap(1024, {1});
    for (uint32_t ce = 0; ce < 2; ++ce) {
      if (!(c.planted >> ce & 1)) continue;
      p.ce = ce;
      sim::PlantSortingTable(r.Nand(), p);
    }
    if (c.unreadableCe >= 0) r.Nand().InjectReadFail(uint32_t(c.unreadableCe), 1022, int(qel::SortingBitmapPage(64, 0)));
    Drive d(r.handle, 2, 1024);
    std::memset(d.goodBlockMap, 0xAB, 256);
    qel::SortingSettings s;
    s.defectTableFormat = c.huaJing ? 1 : 0;
    EXPECT_EQ(qel::CheckSortingTable(d, s), c.tabledCes ? 1 : 0) << d.log;
    EXPECT_EQ(d.sortTableUsed, c.tabledCes ? 1 : 0);
    EXPECT_EQ(d.sortTableCes, c.tabledCes);
    int32_t last = -1;
    for (uint32_t ce = 0; ce < 2; ++ce) {
      SCOPED_TRACE(ce);
      const uint32_t first = ce * 1024;
      if (c.tabledCes >> ce & 1) {
        EXPECT_EQ(d.goodBlockMap[first / 8], 0xFD);  // the table's verdict
        EXPECT_FALSE(CFlashDrive::MapBit(first + 1022, d.goodBlockMap));
        EXPECT_TRUE(CFlashDrive::MapBit(first + 1021, d.goodBlockMap));
        EXPECT_EQ(d.sortTableBlock[ce], first + 1022);
        last = int32_t(first + 1022);
      } else {
        EXPECT_EQ(d.goodBlockMap[first / 8], 0xAB);  // as it was
        EXPECT_EQ(d.goodBlockMap[first / 8 + 127], 0xAB);
        EXPECT_EQ(d.sortTableBlock[ce], 0xFFFF);
      }
    }
    EXPECT_EQ(d.lastSortTableBlock, last);
    if (!c.tabledCes) {
      EXPECT_EQ(d.goodBlocks, 2048);
    }
  }
}

TEST_F(Sorting, SearchDepthIs100BlocksUnlessId25Bit1) {
  for (bool deep : {false, true}) {
    FlashRig r(Opts());
    sim::SortingTablePlan p;
    p.block = 800;  // 224 blocks below the top
    p.bitmap = Bitmap(1024, {});
    sim::PlantSortingTable(r.Nand(), p);
    Drive d(r.handle, 1, 1024);
    qel::SortingSettings s;
    s.id25 = deep ? 2 : 0;
    EXPECT_EQ(qel::CheckSortingTable(d, s), deep ? 1 : 0);
  }
}

TEST_F(Sorting, HuaJingTablesAreBoundedByTheCeAndTheFirstOneStays) {
  FlashRig r(Opts(2, 1024));
  for (uint32_t ce = 0; ce < 2; ++ce) {
    sim::HuaJingPlan h;
    h.ce = ce;
    h.block = 2;
    h.entries.assign(1024, 0xFF);
    h.entries[5] = 0x00;
    h.entries[1000] = 0x01;  // on the table's second page
    // The table claims more blocks than the CE has.
    h.totalBlocks = 5000;
    sim::PlantHuaJingTable(r.Nand(), h);
    // A later candidate on the same CE with everything bad.
    h.block = 7;
    h.entries.assign(1024, 0x00);
    h.totalBlocks = 1024;
    sim::PlantHuaJingTable(r.Nand(), h);
  }
  Drive d(r.handle, 2, 1024);
  qel::SortingSettings s;
  s.defectTableFormat = 1;
  ASSERT_EQ(qel::CheckSortingTable(d, s), 1) << d.log;
  EXPECT_EQ(d.sortTableBlock[0], 2);
  EXPECT_EQ(d.sortTableBlock[1], 1026);
  EXPECT_FALSE(CFlashDrive::MapBit(5, d.goodBlockMap));
  EXPECT_FALSE(CFlashDrive::MapBit(1000, d.goodBlockMap));
  EXPECT_TRUE(CFlashDrive::MapBit(6, d.goodBlockMap));
  EXPECT_FALSE(CFlashDrive::MapBit(1024 + 1000, d.goodBlockMap));
  EXPECT_FALSE(CFlashDrive::MapBit(2048, d.goodBlockMap));  // nothing past the CEs
  EXPECT_EQ(d.goodBlocks, 2048 - 4);
  EXPECT_NE(d.log.find("Total bad = 2"), std::string::npos);
}

// One table found is a result: its CE takes it, the CE without one keeps
// the map it had; no table at all leaves the whole map.
TEST_F(Sorting, HuaJingTablesAreKeptCeByCe) {
  FlashRig r(Opts(2, 1024));
  Drive none(r.handle, 2, 1024);
  std::memset(none.goodBlockMap, 0x5A, 300);
  EXPECT_EQ(qel::ScanHuaJingTable(none), 0);
  EXPECT_EQ(none.goodBlockMap[0], 0x5A);
  sim::HuaJingPlan h;
  h.block = 2;
  h.entries.assign(1024, 0xFF);
  h.entries[17] = 0x00;
  h.totalBlocks = 1024;
  sim::PlantHuaJingTable(r.Nand(), h);
  Drive d(r.handle, 2, 1024);
  std::memset(d.goodBlockMap, 0x5A, 300);
  EXPECT_EQ(qel::ScanHuaJingTable(d), 1);
  EXPECT_EQ(d.sortTableCes, 0x01);
  EXPECT_FALSE(CFlashDrive::MapBit(17, d.goodBlockMap));
  EXPECT_TRUE(CFlashDrive::MapBit(16, d.goodBlockMap));
  EXPECT_EQ(d.goodBlockMap[128], 0x5A);
  EXPECT_EQ(d.goodBlockMap[255], 0x5A);
  qel::SortingSettings s;
  s.defectTableFormat = 1;
  Drive viaCheck(r.handle, 2, 1024);
  EXPECT_EQ(qel::CheckSortingTable(viaCheck, s), 1);
  EXPECT_EQ(viaCheck.sortTableUsed, 1);
}

TEST_F(Sorting, UserRangesTakeBlocksOutOfUse) {
  FlashRig r(Opts());
  Drive d(r.handle, 1, 1024);
  d.FillMapAllGood();
  const int32_t first[10] = {200, 1000, -1, 5, 5, 5, 5, 5, 5, 5};
  const int32_t last[10] = {200, 5000, -1, 6, 6, 6, 6, 6, 6, 6};
  qel::MarkUserBadBlocks(d, first, last, 10);
  EXPECT_FALSE(CFlashDrive::MapBit(200, d.goodBlockMap));
  EXPECT_TRUE(CFlashDrive::MapBit(199, d.goodBlockMap));
  EXPECT_TRUE(CFlashDrive::MapBit(201, d.goodBlockMap));
  EXPECT_FALSE(CFlashDrive::MapBit(1023, d.goodBlockMap));
  EXPECT_TRUE(CFlashDrive::MapBit(5, d.goodBlockMap));  // after the end of the list
  EXPECT_EQ(d.goodBlocks, 1024 - 1 - 24);
  EXPECT_NE(d.log.find(">>> User mark bad[0x00C8 ~ 0x00C8]"), std::string::npos);
}

TEST_F(Sorting, ScanBootStartsBelowTheLast256BoundaryAndErasesTheBootPage) {
  FlashRig r(Opts(1, 1024));
  Drive d(r.handle, 1, 1000);  // 1000 blocks: search from 767
  std::vector<uint8_t> data(2048, 0xFF), spare(64, 0xFF);
  const uint8_t sig[4] = {0x5A, 0xA5, 0xA5, 0x5A};
  std::memcpy(data.data(), sig, 4);
  r.Nand().ProgramSectors({0, 800, 0}, 0, 4, data.data(), spare.data());
  EXPECT_EQ(qel::ScanBoot(d, false), 0);
  EXPECT_FALSE(r.Nand().BlockErased(0, 800));
  r.Nand().ProgramSectors({0, 700, 0}, 0, 4, data.data(), spare.data());
  EXPECT_EQ(qel::ScanBoot(d, true), 1);
  EXPECT_TRUE(r.Nand().BlockErased(0, 700));
  EXPECT_EQ(d.bootEraseFailBlock, -1);
}

// A boot page that does not erase stays where the controller searches: the
// failed erase is logged and the block noted, so the Format can refuse the
// drive.
TEST_F(Sorting, ScanBootNotesABootPageThatDoesNotErase) {
  FlashRig r(Opts(1, 1024));
  Drive d(r.handle, 1, 1024);
  d.checkCmdStatus = 1;
  std::vector<uint8_t> data(2048, 0xFF), spare(64, 0xFF);
  const uint8_t sig[4] = {0x5A, 0xA5, 0xA5, 0x5A};
  std::memcpy(data.data(), sig, 4);
  spare[0] = 0x80;
  spare[1] = 0x00;
  r.Nand().ProgramSectors({0, 700, 0}, 0, 4, data.data(), spare.data());
  r.Nand().InjectEraseFail(0, 700);
  EXPECT_EQ(qel::ScanBoot(d, false), 1);
  EXPECT_NE(d.log.find("\t### Err: Erase fail at 0002BC00\r\n"), std::string::npos) << d.log;
  EXPECT_EQ(d.bootEraseFailBlock, 700);
}

// Without a sorting table SafeErase reloads map bytes 0-8191 from four pages
// of the BACKUP block, chosen by the two low bits of ID27: pages 1-4, 3, 5,
// 7, 9 or 2, 4, 6, 8, in that order.
TEST_F(Sorting, SafeEraseReloadsTheMapFromTheChosenBackupPages) {
  struct Case {
    uint8_t id27;
    uint32_t pages[4];
  } cases[] = {
      {0, {1, 2, 3, 4}},
      {1, {3, 5, 7, 9}},
      {2, {2, 4, 6, 8}},
      {3, {2, 4, 6, 8}},
      {0x05, {3, 5, 7, 9}},  // only the two low bits count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.id27));
    FlashRig r(Opts(1, 1024));
    Drive d(r.handle, 1, 1024);
    d.backupBlock = 1000 * 64 * 4;
    // BACKUP page p: byte 0 = p (blocks by its bits), every other byte 0xFF.
    std::vector<uint8_t> spare(64, 0xFF);
    for (uint32_t p = 1; p <= 9; ++p) {
      std::vector<uint8_t> page(2048, 0xFF);
      page[0] = uint8_t(p);
      r.Nand().ProgramSectors({0, 1000, p}, 0, 4, page.data(), spare.data());
    }
    std::vector<uint8_t> dirty(2048, 0x11);
    r.Nand().ProgramSectors({0, 10, 0}, 0, 4, dirty.data(), spare.data());
    r.dut->ClearTrace();
    qel::SortingSettings s;
    s.id27 = c.id27;
    qel::SafeErase(d, s);
    std::vector<uint32_t> read, want;
    for (const sim::TraceEntry& e : r.dut->Trace()) {
      if (e.cdb[0] != 0xFF || e.cdb[1] != 0x0A) continue;
      EXPECT_EQ(e.cdb[2], 1);
      EXPECT_EQ(e.cdb[3], 4);
      read.push_back(qel::GetLE32(&e.cdb.b[4]));
    }
    for (uint32_t p : c.pages) want.push_back(1000 * 64 * 4 + p * 4);
    EXPECT_EQ(read, want);
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(d.goodBlockMap[k * 2048], c.pages[k]) << k;
    EXPECT_TRUE(r.Nand().BlockErased(0, 10));
    EXPECT_FALSE(r.Nand().BlockErased(0, 1000));  // the BACKUP block stays
    // Blocks 0-7 follow the first page's byte 0; the rest are usable.
    EXPECT_EQ(d.goodBlocks, 1024 - (8 - std::popcount(c.pages[0])));
  }
}

std::vector<std::string> g_captions;
void CaptureCaption(void*, int32_t, const char* text) { g_captions.push_back(text); }

// "Done" is shown for a drive that was erased, not for one whose erase did
// not take, nor for one whose stored map could not be read.
TEST_F(Sorting, SafeEraseSaysDoneOnlyWhenItSucceeded) {
  enum Fault { None, EraseFails, MapUnreadable };
  for (Fault f : {None, EraseFails, MapUnreadable}) {
    SCOPED_TRACE(int(f));
    FlashRig r(Opts(1, 1024));
    Drive d(r.handle, 1, 1024);
    d.checkCmdStatus = 1;
    d.backupBlock = 1000 * 64 * 4;
    std::vector<uint8_t> good(2048, 0xFF), spare(64, 0xFF);
    for (uint32_t p : {1u, 2u, 3u, 4u}) r.Nand().ProgramSectors({0, 1000, p}, 0, 4, good.data(), spare.data());
    if (f == EraseFails) r.Nand().InjectEraseFail(0, 10);
    if (f == MapUnreadable) r.Nand().InjectReadFail(0, 1000, 3);
    g_captions.clear();
    qel::SetStatusSink(&CaptureCaption);
    d.statusItemId = 1;
    qel::SafeErase(d, qel::SortingSettings{});
    qel::SetStatusSink(nullptr);
    const bool done = std::find(g_captions.begin(), g_captions.end(), "SafeErase ... Done") != g_captions.end();
    EXPECT_EQ(done, f == None);
    EXPECT_FALSE(g_captions.empty());
  }
}

}  // namespace
