// CK470Byte produced end to end on simulated drives: the controller must boot
// from what was written (its code from the ISP blocks, its map from the
// W.Tables) and serve the capacity the low-level format decided; the
// failures of the flow give their result codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>

#include "settings/result_codes.h"
#include "controllers/k470_boot_page.h"
#include "sim/flash_firmware.h"
#include "tests/controllers/k470_fixture.h"

namespace {
using namespace k470test;

class K470Format : public ::testing::Test {
 protected:
  void SetUp() override { DefaultSettings(); }
  void TearDown() override {
    DefaultSettings();
    qel::SetStatusSink(nullptr);
  }
};

TEST_F(K470Format, ProducesDrivesTheControllerBootsWithTheirCapacity) {
  const Geometry rows[] = {
      {"A2 Samsung SLC, one CE", 0xA2, "K9F2G08", 1, {3, 700, 1500}},
      {"A0 runs from ROM, two CEs", 0xA0, "K9F1G08", 2, {10, 1030, 2000}},
      {"A1 Hynix SLC", 0xA1, "HY27UF08", 1, {12, 13}},
      {"A3 takes the A2 image, two CEs", 0xA3, "K9F2G08", 2, {2100, 4000}},
      {"A4 Samsung MLC multi-plane", 0xA4, "K9G8G08", 1, {5, 6, 2047, 3333}},
      {"A5 Micron 4 KB pages", 0xA5, "MT29F16G", 1, {100, 101}},
      {"A6 Toshiba MLC with extended blocks", 0xA6, "TC58NVG3", 1, {8, 4000}},
      {"A7 Toshiba two dies, two CEs", 0xA7, "TC58NVG4", 2, {9, 8191, 9000}},
      {"A6 Samsung MLC two dies", 0xA6, "K9HAG08", 1, {77}},
  };
  for (const Geometry& g : rows) {
    SCOPED_TRACE(g.name);
    DefaultSettings();
    Drive r(g);
    auto d = r.Make();
    ASSERT_EQ(d->Format(), 1) << r.log;
    EXPECT_EQ(d->errorCode, 0);
    ExpectProducedDrive(r, *d, g);
    const sim::K470BootMap m = r.fw->BootMap();
    if (g.chip == 0xA0) {
      EXPECT_FALSE(m.code.valid);
    } else {
      ASSERT_TRUE(m.code.valid);
      EXPECT_EQ(m.code.major, g.chip == 0xA1 ? 0xA1 : (g.chip & 0xFE));
    }
    EXPECT_EQ(d->totalBlocks, d->flashBlocks);
    EXPECT_GE(d->badBlocks, int32_t(g.bad.size()));
    EXPECT_EQ(Count(r.log, "Re-try"), 0);
    EXPECT_NE(r.log.find("\tLow Level Format DONE\r\n"), std::string::npos);
  }
}

// The Hynix part pairs its planes j / j+1 (its device code has bits 0-1
// set): with ID29 set the workaround stays off and the controller takes the
// W.Tables; with ID29 clear the workaround is forced on and it finds pairs
// its flash cannot program together.
TEST_F(K470Format, HynixPairsFollowTheFlashPlanes) {
  const Geometry g{"A1 Hynix SLC", 0xA1, "HY27UF08", 1, {12}};
  for (const uint8_t id25 : {uint8_t(0x05), uint8_t(0x01)}) {
    SCOPED_TRACE(int(id25));
    DefaultSettings();
    g_preformatOptions.ID25Flags = id25;
    Drive r(g);
    auto d = r.Make();
    ASSERT_EQ(d->Format(), 1) << r.log;
    EXPECT_EQ(d->workaroundFlag, id25 == 0x05 ? 0 : 1);
    if (id25 == 0x05) {
      ExpectProducedDrive(r, *d, g);
    } else {
      EXPECT_FALSE(r.fw->Booted());
      EXPECT_NE(r.fw->BootFailure().find("does not fit the planes"), std::string::npos) << r.fw->BootFailure();
    }
  }
}

// The boot page of a plain drive, byte by byte where the flash and the
// default settings decide it.
TEST_F(K470Format, BootPageOfASamsungSlcDriveOnA2) {
  const Geometry g{"A2", 0xA2, "K9F2G08", 1, {}};
  Drive r(g);
  auto d = r.Make();
  ASSERT_EQ(d->Format(), 1) << r.log;
  EXPECT_EQ(d->backupBlock, int32_t(2047 * 256));  // the highest block
  EXPECT_EQ(d->sysBootBlock, 2046);
  const std::vector<uint8_t> p = r.Page(d->sysBootBlock, 0);
  ASSERT_EQ(p.size(), 2560u);
  const uint8_t* b = p.data();
  EXPECT_EQ(0, std::memcmp(b, qel::BOOT_BLOCK_SIGNATURE, 4));
  EXPECT_EQ(qel::GetBE32(b + 8), d->lastSector);
  EXPECT_EQ(qel::GetBE16(b + 12), d->spareBlocks[0]);
  EXPECT_EQ(b[14], 0xC6);
  EXPECT_EQ(b[15], 0xFF);
  EXPECT_EQ(b[21], d->tableCount);
  EXPECT_EQ(qel::GetBE16(b + 22), uint32_t(d->lastTablePairs));
  EXPECT_EQ(b[24], 0xFF);
  EXPECT_EQ(b[30], 0);
  EXPECT_EQ(b[31], 0);
  EXPECT_EQ(b[32], 0x68);  // DPLL word 360
  EXPECT_EQ(b[48], 0x01);
  EXPECT_EQ(b[33], 0x11);  // timing from byte 0x24
  EXPECT_EQ(b[45], 0x24);
  EXPECT_EQ(qel::GetBE16(b + 34), d->infoBlock);
  EXPECT_EQ(qel::GetBE16(b + 36), 64u * 16u - d->options.ClusterOffset);
  EXPECT_EQ(b[38], 1);
  EXPECT_EQ(b[39], 1);
  EXPECT_EQ(b[40], 5);  // one CE
  EXPECT_EQ(b[41], 0);
  EXPECT_EQ(b[43], 0xA2);
  EXPECT_EQ(b[44], 0x91);
  EXPECT_EQ(qel::GetBE16(b + 46), d->spareBlocks[1]);
  EXPECT_EQ(b[49], 0x11);
  EXPECT_EQ(b[50], 0x8F);
  EXPECT_EQ(b[51], 0x00);
  EXPECT_EQ(d->ispBlocks[0], 4);
  EXPECT_EQ(d->ispBlocks[1], 2044);
  EXPECT_EQ(qel::GetBE16(b + 52), 1u);
  EXPECT_EQ(qel::GetBE16(b + 54), 511u);
  EXPECT_EQ(qel::GetBE32(b + 56), 0x00800AA1u);
  EXPECT_TRUE(std::all_of(b + 512, b + 2048, [](uint8_t v) { return v == 0xFF; }));
  EXPECT_EQ(0, std::memcmp(b + 2048, "\x80\x00\xF0", 3));
  // Page 1: the page order (linear on this flash), page 2: the SETTING page.
  const std::vector<uint8_t> order = r.Page(d->sysBootBlock, 1);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(order[i], i);
  const std::vector<uint8_t> setting = r.Page(d->sysBootBlock, 2);
  EXPECT_EQ(setting[512], 0x30);
  EXPECT_EQ(setting[513], 0x07);
  // The capacity is what the W.Tables map, whole blocks of 256 sectors.
  const uint32_t mapped = 512 * (d->tableCount - 1) + 2 * uint32_t(d->lastTablePairs);
  EXPECT_EQ(d->lastSector + 1, mapped * 256);
}

// The firmware finds its tables by the spare slots of the WinInfo pages.
TEST_F(K470Format, WinInfoPageSpareSlots) {
  Drive r({"A2", 0xA2, "K9F2G08", 1, {}});
  auto d = r.Make();
  ASSERT_EQ(d->Format(), 1) << r.log;
  ASSERT_EQ(d->tableCount, 4u);
  ASSERT_EQ(d->winInfoBlocks[3], 0x062E);
  const std::vector<uint8_t> p = r.Page(0x062E, d->pageTable[0]);
  ASSERT_EQ(p.size(), 2560u);
  const uint8_t want[4][3] = {{0x10, 0x00, 0xF0}, {0x10, 0x2E, 0x3E}, {0x10, 0x06, 0x16}, {0x10, 0x00, 0x10}};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(0, std::memcmp(p.data() + 2048 + 16 * k, want[k], 3)) << "slot " << k;
}

TEST_F(K470Format, ChipA0KeepsBothIspFieldsEmpty) {
  struct Row {
    const char* part;
    uint16_t none;
  } rows[] = {{"K9F1G08", 0x3FFF}, {"K9G8G08", 0x7FFF}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.part);
    DefaultSettings();
    Drive r({"A0", 0xA0, row.part, 1, {}});
    auto d = r.Make();
    ASSERT_EQ(d->Format(), 1) << r.log;
    const std::vector<uint8_t> p = r.Page(d->sysBootBlock, 0);
    EXPECT_EQ(qel::GetBE16(p.data() + 52), row.none);
    EXPECT_EQ(qel::GetBE16(p.data() + 54), row.none);
    EXPECT_EQ(r.log.find("Loading"), std::string::npos);
    EXPECT_TRUE(r.fw->Booted()) << r.fw->BootFailure();
  }
}

TEST_F(K470Format, HalfPageModesUseTheirPagesOnly) {
  struct Row {
    int mode;
    uint8_t first, byte49, entry1;
  } rows[] = {{1, 1, 0x12, 3}, {2, 0, 0x02, 2}, {3, 0, 0x32, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    DefaultSettings();
    g_preformatOptions.ID27Flags = uint8_t(PFO5A_ID28 | row.mode);
    const Geometry g{"A6 half page", 0xA6, "K9G8G08", 1, {40}};
    Drive r(g);
    auto d = r.Make();
    ASSERT_EQ(d->Format(), 1) << r.log;
    EXPECT_NE(r.log.find("\t--> Half.Page Mode (" + std::to_string(row.mode) + ") Activated\r\n"), std::string::npos);
    EXPECT_EQ(d->pagesInUse, 64);
    EXPECT_EQ(d->firstPage, row.first);
    EXPECT_EQ(d->pageTable[1], row.entry1);
    const std::vector<uint8_t> p = r.Page(d->sysBootBlock, row.first);
    ASSERT_EQ(0, std::memcmp(p.data(), qel::BOOT_BLOCK_SIGNATURE, 4));
    EXPECT_EQ(p[49], row.byte49);
    EXPECT_EQ(p[576], 64);
    EXPECT_EQ(p[15], 0xFD);  // LLF byte: bit 1 cleared in half-page mode
    EXPECT_EQ(0, std::memcmp(p.data() + 512, d->pageTable, 64));
    ExpectProducedDrive(r, *d, g);
    const sim::K470BootMap m = r.fw->BootMap();
    EXPECT_TRUE(m.halfPage);
    EXPECT_EQ(m.sectorsPerBlock, 256u);
    EXPECT_EQ(std::vector<uint8_t>(m.userPages.begin(), m.userPages.end()),
              std::vector<uint8_t>(d->pageTable, d->pageTable + 64));
    // The BACKUP block keeps its map on the logical pages 1-4.
    const uint32_t backup = uint32_t(d->backupBlock) / 512;
    EXPECT_EQ(uint32_t(d->backupBlock) % 512, uint32_t(row.first) * 4);
    EXPECT_EQ(0, std::memcmp(r.Page(backup, d->pageTable[4]).data() + 2048, "BAK", 3));
  }
  // Odd pages on 128-page flash: byte 49 = 0x12, byte 576 = 64, the odd pages at 512.
}

struct FaultCase {
  const char* name;
  Geometry g;
  void (*setup)(Drive&);
  uint8_t code;
  const char* text;  // in the log
};

TEST_F(K470Format, FailuresGiveTheirCodes) {
  static const FaultCase cases[] = {
      {"write protected", {"", 0xA2, "K9F2G08", 1, {}}, [](Drive&) {}, RESULT_WRITE_PROTECT,
       "\t### Error: Write-Protected\r\n"},
      {"controller RAM", {"", 0xA2, "K9F2G08", 1, {}}, [](Drive&) {}, RESULT_ASIC_TEST_2, "RAM test is failed"},
      {"ROM of a code without a sum", {"", 0xA8, "K9F2G08", 1, {}}, [](Drive&) {}, RESULT_ASIC_TEST_1,
       "ROM test failed"},
      {"maker not the setting's", {"", 0xA2, "K9F2G08", 1, {}}, [](Drive&) { g_settingFlashMaker = 0x98; },
       RESULT_NO_FLASH, "Wrong flash mfr (0x98,0xEC)"},
      {"size not the setting's", {"", 0xA2, "K9F2G08", 1, {}}, [](Drive&) { g_settingFlashSize = 512; },
       RESULT_NO_FLASH, "Wrong flash size (512MB,256MB)"},
      {"CE count not the setting's", {"", 0xA2, "K9F2G08", 1, {}}, [](Drive&) { g_settingFlashCount = 2; },
       RESULT_NO_FLASH, "Wrong flash count (2,1)"},
      {"SLC 4 KB flash on A2", {"", 0xA2, "MT29F8G", 1, {}}, [](Drive&) {}, RESULT_NO_FLASH,
       "\t### Error: Not support SLC Flash\r\n"},
      {"no sorting table where one is required", {"", 0xA2, "K9F2G08", 1, {}},
       [](Drive&) { g_preformatOptions.ID25Flags |= 0x02; }, RESULT_NO_DOWNGRADE_TABLE,
       "\t### Error: Sorting Table not found\r\n"},
      {"CEs shorted", {"", 0xA2, "K9F2G08", 2, {}}, [](Drive& r) { r.fw->Nand().InjectCeShort(1, 0); },
       RESULT_CE_SHORTED, "\t### Error: Some CEs are shorted together\r\n"},
      {"too many bad blocks", {"", 0xA2, "K9F1G08", 1, {}}, [](Drive&) {}, RESULT_BOUNDARY_MISMATCH,
       "### Error: Too many bad block.\r\n"},
      // The allowance and the reserve leave no data block: no count that wraps.
      {"an allowance that leaves no data", {"", 0xA2, "K9F2G08", 1, {}},
       [](Drive&) { g_preformatOptions.ID18 = 2040; }, RESULT_BOUNDARY_MISMATCH, "### Error: Too many bad block.\r\n"},
      {"fixed size too large", {"", 0xA2, "K9F2G08", 1, {}}, [](Drive&) { g_preformatOptions.ID19 = 5000; },
       RESULT_BOUNDARY_MISMATCH, "ID19 setting too large."},
      {"fixed size in MB too large", {"", 0xA2, "K9F2G08", 1, {}},
       [](Drive&) { g_preformatOptions.ID19 = uint32_t(-300); }, RESULT_BOUNDARY_MISMATCH,
       "ID19 setting too large."},
      {"no code for A8", {"", 0xA8, "K9F2G08", 1, {}}, [](Drive&) { g_mpSettings.Check_ROM = 0; },
       RESULT_ISP_INSTALL, "### Err: no ISP code for this ASIC=0xA8"},
      // A rework: the SYSTEM:BOOT block of the first production no longer
      // erases, and its boot page would be found before the new one.
      {"reworked boot block does not erase", {"", 0xA2, "K9F2G08", 1, {}},
       [](Drive& r) {
         auto first = r.Make();
         EXPECT_EQ(first->Format(), 1) << r.log;
         EXPECT_EQ(r.fw->BootMap().bootBlock, 2046);
         r.fw->Nand().InjectEraseFail(0, 2046);
         r.log.clear();
       },
       RESULT_PREFORMAT, "\t### Error: SYSTEM:BOOT erase fail at 0007FE00\r\n"},
      {"CIS not stored", {"", 0xA2, "K9F2G08", 1, {}},
       [](Drive& r) { r.dut->AddFault({0xFF, 0x1C, -1, sim::FaultKind::CheckCondition, false}); }, RESULT_PREFORMAT,
       "\t### Error: CIS write failed\r\n"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultSettings();
    Geometry g = c.g;
    if (std::string(c.name) == "too many bad blocks")
      for (uint32_t b = 0; b < 50; ++b) g.bad.push_back(100 + 7 * b);  // 1024 / 25 = 40 allowed
    Drive r(g, std::string(c.name) == "write protected", std::string(c.name) == "controller RAM");
    c.setup(r);
    auto d = r.Make();
    EXPECT_EQ(d->Format(), 0);
    EXPECT_EQ(d->errorCode, c.code);
    EXPECT_NE(r.log.find(c.text), std::string::npos) << r.log;
    // Only a failed CIS write comes after a complete system area.
    if (c.code != RESULT_PREFORMAT) {
      EXPECT_FALSE(r.fw->Booted());
    }
  }
}

TEST_F(K470Format, SortingTableRequiredFailsBeforeAnyErase) {
  g_preformatOptions.ID25Flags |= 0x02;
  Drive r({"", 0xA2, "K9F2G08", 1, {}});
  auto d = r.Make();
  EXPECT_EQ(d->Format(), 0);
  EXPECT_EQ(d->errorCode, RESULT_NO_DOWNGRADE_TABLE);
  EXPECT_EQ(r.fw->Nand().Counters().blockErases, 0u);
  // Without a sorting table the line is logged only: nothing was written.
  EXPECT_EQ(r.fw->Nand().Counters().sectorPrograms, 0u);
}

TEST_F(K470Format, FailedIspDownloadIsRetriedThreeTimes) {
  g_mpSettings.Check_ROM = 0;
  Drive r({"", 0xA9, "K9F2G08", 1, {}});
  auto d = r.Make();
  EXPECT_EQ(d->Format(), 0);
  EXPECT_EQ(d->errorCode, RESULT_ISP_INSTALL);
  EXPECT_EQ(Count(r.log, "no ISP code for this ASIC=0xA9"), 3);
  EXPECT_EQ(Count(r.log, "*** Re-try"), 2);
  EXPECT_NE(r.log.find("\t### Error: Low level format failed\r\n"), std::string::npos);
}

// A block that refuses a write stays out of every later attempt: the format
// succeeds on the attempt after each refusing block, and each retry line
// gives the count the next attempt starts from (one less per refusing block;
// the erases between the attempts lose none here).
TEST_F(K470Format, WriteFailuresAreRetriedWithoutTheFailingBlock) {
  const Geometry g{"", 0xA2, "K9F2G08", 1, {}};
  std::vector<uint16_t> failing;
  int scanned = -1;
  for (int failures = 0; failures <= 3; ++failures) {
    SCOPED_TRACE(failures);
    DefaultSettings();
    Drive r(g);
    for (uint16_t b : failing) r.fw->Nand().InjectProgramFail(0, b);
    auto d = r.Make();
    const int rc = d->Format();
    if (failures == 0) scanned = d->savedGood;
    for (int k = 0; k < std::min(failures, 2); ++k) {
      char line[64];
      std::snprintf(line, sizeof line, "\t*** Re-try %d (%d) ***\r\n", k, scanned - k - 1);
      EXPECT_NE(r.log.find(line), std::string::npos) << line << r.log;
    }
    if (failures == 3) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(d->errorCode, RESULT_PREFORMAT);
      EXPECT_EQ(Count(r.log, "*** Re-try"), 2);
      EXPECT_NE(r.log.find("\t### Error: Low level format failed\r\n"), std::string::npos);
      break;
    }
    ASSERT_EQ(rc, 1) << r.log;
    EXPECT_EQ(Count(r.log, "*** Re-try"), failures);
    for (int k = 0; k < failures; ++k) {
      char line[64];
      std::snprintf(line, sizeof line, "\t### Write Error: Info-block(%04X).\r\n", failing[size_t(k)]);
      EXPECT_NE(r.log.find(line), std::string::npos);
    }
    ExpectProducedDrive(r, *d, g);
    const sim::K470BootMap m = r.fw->BootMap();
    for (uint16_t b : failing) {
      EXPECT_EQ(std::count(m.logicalToPhysical.begin(), m.logicalToPhysical.end(), b), 0);
      EXPECT_EQ(std::count(m.systemBlocks.begin(), m.systemBlocks.end(), b), 0);
    }
    failing.push_back(d->infoBlock);  // the next run's Info block fails
  }
}

// With ID17 every W.Table asks for 512 blocks. When the blocks run out just
// as a table has filled, the next table has no block of its own: its page
// cannot be written, and every attempt fails with 25. The layout: blocks
// 32-443 bad in runs of four (the others keep their plane partners), the top
// 104 blocks three usable of eight (single blocks that lose one of every
// three to the plane rule); no FAT area, no gDIRC.
TEST_F(K470Format, WTableWithoutABlockOfItsOwnFailsEveryAttempt) {
  Geometry g{"", 0xA2, "K9F2G08", 1, {}};
  for (uint32_t b = 32; b < 444; ++b) g.bad.push_back(b);
  for (uint32_t b = 2048 - 104; b < 2048; ++b)
    if (b % 8 != 0 && b % 8 != 1 && b % 8 != 4) g.bad.push_back(b);
  g_preformatOptions.ID17 = 1;
  g_preformatOptions.ID13 = 0;
  g_preformatOptions.ID14 = 0;
  Drive r(g);
  auto d = r.Make();
  EXPECT_EQ(d->Format(), 0) << r.log;
  EXPECT_EQ(d->errorCode, RESULT_PREFORMAT);
  EXPECT_EQ(Count(r.log, "\t### Error: Init WinInfo-block(0xFFFF) write failed.\r\n"), 3) << r.log;
  EXPECT_EQ(Count(r.log, "*** Re-try"), 2);
  EXPECT_EQ(d->tableCount, 4u);
  EXPECT_EQ(d->winInfoBlocks[3], 0xFFFF);
  EXPECT_EQ(d->lastTablePairs, 0);
  // Every block was handed out; 0xFFFF, which names none, took nothing more.
  EXPECT_EQ(d->goodBlocks, 0);
  EXPECT_NE(r.log.find("\t### Error: Low level format failed\r\n"), std::string::npos);
  EXPECT_FALSE(r.fw->Booted());
}

std::atomic<int> g_stopSeen{0};
std::string g_stopCaption;
void StopAtCaption(void*, int32_t, const char* text) {
  if (std::string(text).rfind(g_stopCaption, 0) == 0) {
    g_abortFlag = 1;
    ++g_stopSeen;
  }
}

TEST_F(K470Format, StopRequestEndsTheLoops) {
  struct Row {
    const char* caption;
    uint8_t code;
  } rows[] = {{"Scan Block", RESULT_TERMINATED}, {"Verify Flash ...1/1", RESULT_TERMINATED},
              {"Set W.Table-1", RESULT_PREFORMAT}, {"Flash Testing\n0-16", RESULT_TERMINATED}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.caption);
    DefaultSettings();
    if (std::string(row.caption).rfind("Flash Testing", 0) == 0) g_mpSettings.TestFlash = 4;
    g_stopCaption = row.caption;
    g_stopSeen = 0;
    qel::SetStatusSink(&StopAtCaption);
    Drive r({"", 0xA4, "K9G8G08", 1, {}});
    auto d = r.Make();
    d->statusItemId = 1;
    EXPECT_EQ(d->Format(), 0);
    EXPECT_GE(g_stopSeen.load(), 1);
    EXPECT_EQ(d->errorCode, row.code) << r.log;
    EXPECT_FALSE(r.fw->Booted());
    qel::SetStatusSink(nullptr);
  }
}

// The second production of a drive takes the map of its BACKUP block (a
// block the first one took out stays out) and reuses the block; with TEST
// and TEST_ALLBLOCK the stored map is ignored and every block is scanned.
TEST_F(K470Format, ReproductionTakesTheStoredMap) {
  const Geometry g{"", 0xA4, "K9G8G08", 1, {17}};
  Drive r(g);
  g_mpSettings.MarkBadFirst[0] = g_mpSettings.MarkBadLast[0] = 300;
  auto first = r.Make();
  ASSERT_EQ(first->Format(), 1) << r.log;
  const int32_t backup = first->backupBlock;
  const int32_t bad = first->badBlocks;
  EXPECT_NE(r.log.find(">>> User mark bad[0x012C ~ 0x012C]"), std::string::npos);

  g_mpSettings.MarkBadFirst[0] = g_mpSettings.MarkBadLast[0] = -1;
  r.log.clear();
  auto second = r.Make();
  ASSERT_EQ(second->Format(), 1) << r.log;
  EXPECT_EQ(second->backupBlock, backup);
  // The firmware's scan counts by its status alone: block 300, out of use in
  // the stored map but blank on the flash, stays out without being counted.
  EXPECT_EQ(second->badBlocks, bad - 1);
  EXPECT_FALSE(CFlashDrive::MapBit(300, second->goodBlockMap));
  EXPECT_EQ(Count(r.log, "Flash ID:"), 2);  // the old boot page was found and erased
  ExpectProducedDrive(r, *second, g);
  const sim::K470BootMap m2 = r.fw->BootMap();
  EXPECT_EQ(std::count(m2.logicalToPhysical.begin(), m2.logicalToPhysical.end(), 300), 0);

  g_preformatOptions.TEST = g_preformatOptions.TEST_ALLBLOCK = 1;
  r.log.clear();
  auto third = r.Make();
  ASSERT_EQ(third->Format(), 1) << r.log;
  EXPECT_EQ(third->badBlocks, bad - 1);  // block 300 is in use again
  ExpectProducedDrive(r, *third, g);
}

// A rework whose flash lost the erase of one block that is not a boot
// block: the drive is produced without it. The BACKUP block is not
// programmed over what it held: the next block takes the map.
TEST_F(K470Format, ReworkWithABlockThatNoLongerErases) {
  for (const bool backup : {true, false}) {
    SCOPED_TRACE(backup ? "BACKUP block" : "data block");
    DefaultSettings();
    const Geometry g{"", 0xA2, "K9F2G08", 1, {}};
    Drive r(g);
    auto first = r.Make();
    ASSERT_EQ(first->Format(), 1) << r.log;
    const uint32_t perBlock = uint32_t(first->pagesPerBlock) * uint32_t(first->pageSizeCode);
    const uint32_t block = backup ? uint32_t(first->backupBlock) / perBlock : r.fw->BootMap().logicalToPhysical[10];
    r.fw->Nand().InjectEraseFail(0, block);
    r.log.clear();
    auto again = r.Make();
    ASSERT_EQ(again->Format(), 1) << r.log;
    char line[48];
    std::snprintf(line, sizeof line, "\t### Err: Erase fail at %08X\r\n", block * perBlock);
    EXPECT_EQ(Count(r.log, line), 1) << r.log;
    ExpectProducedDrive(r, *again, g);
    EXPECT_NE(uint32_t(again->backupBlock) / perBlock, block);
    EXPECT_FALSE(CFlashDrive::MapBit(block, again->goodBlockMap));
    for (uint16_t b : r.fw->BootMap().logicalToPhysical) EXPECT_NE(b, block);
    if (backup) {
      EXPECT_EQ(Count(r.log, "\t==>Write BACKUP block = "), 1) << r.log;
    }
  }
}

// The worker's copy of the flash-ID reply stands in when the drive does not
// answer the read.
TEST_F(K470Format, FlashIdsFromTheWorkersCopy) {
  uint8_t ids[512];
  sim::FlashFirmwareConfig fc;
  sim::FlashChipId id;
  std::memcpy(id.bytes, sim::FindK470FlashPart("K9F2G08")->id, 6);
  sim::FlashFirmware::BuildIdTable(0xA2, sim::FlashBus::Byte, {id}, ids);
  Drive r({"", 0xA2, "K9F2G08", 1, {}});
  r.dut->AddFault({0xFF, 0x03, 0x68, sim::FaultKind::CheckCondition, false});
  auto without = r.Make();
  EXPECT_EQ(without->Format(), 0);
  EXPECT_EQ(without->errorCode, RESULT_NO_FLASH);
  EXPECT_NE(r.log.find("Fail to get flash ID-3"), std::string::npos);
  auto with = r.Make(ids);
  ASSERT_EQ(with->Format(), 1) << r.log;
  EXPECT_EQ(with->flashBlocks, 2048);
}

// Fixed and automatic sizes.
TEST_F(K470Format, FixedAndAutomaticDiskSizes) {
  struct Row {
    const char* name;
    int32_t id19;
    std::vector<int32_t> diskSize;
    uint32_t blocks;
    const char* line;
  } rows[] = {
      {"128 MB fixed", -128, {}, 1032, "\t=>Fixed Card Size Enable, override to 128 MB(1032 blocks)\r\n"},
      {"500 blocks fixed", 500, {}, 500, "\t=>Fixed Card Size Enable, override to  128000 sectors(62 MB)\r\n"},
      {"auto size", 0, {4096, 256, 128}, 1032, "\t=> AutoDiskSize-2 = 128 MB(1032)\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DefaultSettings();
    g_preformatOptions.ID19 = uint32_t(row.id19);
    for (size_t i = 0; i < row.diskSize.size(); ++i) g_mpSettings.DiskSize[i] = row.diskSize[i];
    Drive r({"", 0xA2, "K9F2G08", 1, {}});
    auto d = r.Make();
    ASSERT_EQ(d->Format(), 1) << r.log;
    EXPECT_NE(r.log.find(row.line), std::string::npos) << r.log;
    EXPECT_EQ(d->lastSector + 1, row.blocks * 256);
    ASSERT_TRUE(r.fw->Booted()) << r.fw->BootFailure();
    EXPECT_EQ(r.fw->BootMap().capacity, row.blocks * 256);
  }
}

}  // namespace
