// CK450Byte's production flow on simulated drives: what a Format leaves on
// the flash for the controller, the stored map a second run takes over, the
// erase-only mode, the retry after a failed write, and the failures with
// their codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "settings/result_codes.h"
#include "drive/pump.h"
#include "k450_fixture.h"

namespace {

using k450test::Count;
using k450test::Drive;
using k450test::Geometry;

const Geometry kSamsung{"Samsung", "K9F2G08", 1, {5, 6, 700}, "K450_AB-D.bin"};

// Data bytes of a page of the produced drive's ROOT block (page order entry k).
std::vector<uint8_t> BootPage(Drive& r, int entry) {
  const sim::K450BootMap m = r.fw->BootMap();
  std::vector<uint8_t> p = r.fw->RawPage(m.root, m.pageTable[entry]);
  p.resize(2048);
  return p;
}

int FF28Calls(Drive& r) {
  int n = 0;
  for (const sim::TraceEntry& e : r.dut->Trace())
    if (e.cdb[0] == 0xFF && e.cdb[1] == 0x28) ++n;
  return n;
}

TEST(K450Flow, PageCCarriesTheIspVersionTheAlternateActlAndTheWindows) {
  Drive r(kSamsung);
  std::snprintf(g_mpSettings.IspVersion, sizeof g_mpSettings.IspVersion, "123");
  g_mpSettings.ACTL = -1;
  g_preformatOptions.ID19 = 1000;  // 1000 data blocks: windows of 512 and 488
  auto d = r.Make();
  ASSERT_EQ(d->Format(), 1) << r.log;
  k450test::ExpectProducedDrive(r, *d, kSamsung);
  const std::vector<uint8_t> c = BootPage(r, 2);
  EXPECT_EQ(c[2], 'D');  // the character after the ISP path's first '-'
  EXPECT_EQ(c[3], 0x01);
  EXPECT_EQ(c[4], 0x23);
  EXPECT_EQ(c[13], 2);
  EXPECT_EQ(c[15], 244);
  const uint8_t actl[4] = {0xA1, 0x0A, 0x88, 0x00};
  EXPECT_EQ(0, std::memcmp(&c[90], actl, 4));
  EXPECT_EQ(0, std::memcmp(&c[0], &c[128], 128));
  // The drive's own copy took the alternate value; the run's record did not.
  EXPECT_EQ(d->settings.ACTL, int32_t(0xA10A8800));
  EXPECT_EQ(g_mpSettings.ACTL, -1);
  // The W.Table of two windows: a zero run of two bytes at 896.
  std::vector<uint8_t> w = r.fw->RawPage(d->extraBlocks[0], uint32_t(d->firstPage));
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w[896], 0);
  EXPECT_EQ(w[897], 0);
  EXPECT_EQ(w[898], 0xFF);
  EXPECT_EQ(r.fw->BootMap().logicalToPhysical.size(), 1000u);
  EXPECT_EQ(d->maxLba, 1000u * 256 - 64);
}

// With ID17 every window asks for 512 blocks. When the blocks run out within
// the last window the drive is produced with what that window got. When they
// run out before it, page C, the directory and the W.Table still give the
// controller every window the user area was sized for, and it reads a table
// for each: no such drive is produced; it fails with 8, too few good blocks
// for that size. Without bad blocks, the 2047 usable blocks less 2 ROOT, 4
// single, 6 DTABLE/E0/E1 and 34 W.Table spare blocks leave window 3 465
// blocks: 232 pairs. The other layouts: blocks 32-451 bad in runs of four
// (the others keep their plane partners), the top 64 blocks three usable of
// eight (single blocks that lose one of every three to the plane rule), so
// that the data blocks run out at window 3's first pair or within window 2.
TEST(K450Flow, WindowsBuiltFewerThanSized) {
  struct Row {
    uint32_t topPeriods;  // eight-block periods of the top pattern
    uint32_t badRuns;     // runs of four bad blocks from block 32
    uint8_t built;
    uint32_t mapped;      // data blocks the tables map (0: not produced)
  } rows[] = {{0, 0, 4, 1536 + 464}, {8, 105, 3, 0}, {9, 104, 3, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.topPeriods);
    Geometry g{"Samsung", "K9F2G08", 1, {}, "K450_AB-D.bin"};
    for (uint32_t b = 32; b < 32 + 4 * row.badRuns; ++b) g.bad.push_back(b);
    for (uint32_t b = 2048 - 8 * row.topPeriods; b < 2048; ++b)
      if (b % 8 != 0 && b % 8 != 1 && b % 8 != 4) g.bad.push_back(b);
    Drive r(g);
    g_preformatOptions.ID17 = 1;
    g_preformatOptions.ID25Flags &= uint8_t(~PFO58_ID29);  // plane pairs with the workaround
    auto d = r.Make();
    const int rc = d->Format();
    EXPECT_EQ(d->windowCount, 4);
    EXPECT_EQ(d->windowsBuilt, row.built);
    if (row.mapped) {
      ASSERT_EQ(rc, 1) << r.log;
      EXPECT_EQ(BootPage(r, 2)[13], 4);
      EXPECT_EQ(d->maxLba, row.mapped * 256 - 64);
      k450test::ExpectProducedDrive(r, *d, g);
      continue;
    }
    EXPECT_EQ(rc, 0) << r.log;
    EXPECT_EQ(d->GetErrorCode(), RESULT_BOUNDARY_MISMATCH);
    EXPECT_EQ(Count(r.log, "### Error: Too many bad block.\r\n"), 1) << r.log;
    EXPECT_EQ(Count(r.log, "*** Re-try"), 0);
    EXPECT_NE(r.log.find("\t### Error: Low level format failed ###\r\n"), std::string::npos);
    d->ResetController();
    EXPECT_FALSE(r.fw->Booted());
  }
}

std::vector<std::string> g_captions;
void RecordCaption(void*, int32_t, const char* text) { g_captions.push_back(text); }

// The captions a production shows, in order, from the ROOT blocks' code to
// the end (the CIS pages are written without one).
TEST(K450Flow, CaptionsOfTheFormatsLastSteps) {
  Drive r(kSamsung);
  g_captions.clear();
  qel::SetStatusSink(&RecordCaption);
  auto d = r.Make();
  d->statusItemId = 1;
  const int rc = d->Format();
  qel::SetStatusSink(nullptr);
  ASSERT_EQ(rc, 1) << r.log;
  const auto from = std::find(g_captions.begin(), g_captions.end(), "Set W.Table-3");
  ASSERT_NE(from, g_captions.end());
  const std::vector<std::string> last(from, g_captions.end());
  const std::vector<std::string> want = {"Set W.Table-3", "Download ISP Code", "Download ISP Code"};
  EXPECT_EQ(last, want);
}

TEST(K450Flow, UserAlignmentIsTakenModuloTheSuperPage) {
  const Geometry hynix{"Hynix", "HY27UF08", 1, {}, "K450_AB-H.bin"};
  Drive r(hynix);
  g_preformatOptions.ID12 = 70;  // super page 16 sectors: 70 mod 16
  auto d = r.Make();
  ASSERT_EQ(d->Format(), 1) << r.log;
  EXPECT_EQ(BootPage(r, 2)[36], 6);
  EXPECT_NE(r.log.find("\tUser define Cluster Alignment=6\r\n"), std::string::npos);
}

TEST(K450Flow, ASecondRunTakesTheStoredMapAndSafeErases) {
  Drive r(kSamsung);
  auto first = r.Make();
  ASSERT_EQ(first->Format(), 1) << r.log;
  const uint32_t backup = uint32_t(first->backupBlock);
  r.log.clear();
  r.dut->ClearTrace();
  auto second = r.Make();
  ASSERT_EQ(second->Format(), 1) << r.log;
  EXPECT_NE(r.log.find("\tFound Defect Table = "), std::string::npos) << r.log;
  EXPECT_EQ(Count(r.log, "\t\tOriginal Bad Block - "), 3);
  EXPECT_EQ(r.log.find("\tScan ("), std::string::npos);
  EXPECT_EQ(uint32_t(second->backupBlock), backup);
  EXPECT_EQ(second->badBlocks, first->badBlocks);
  k450test::ExpectProducedDrive(r, *second, kSamsung);
  // The first run's result record is on the flash beside the map.
  const uint32_t block = second->BlockOfAddress(backup);
  const std::vector<uint8_t> rec = r.fw->RawPage(block, second->pageTable[28]);
  EXPECT_EQ(0, std::memcmp(rec.data() + 4096, "KLN", 3));
}

TEST(K450Flow, AScanTakesOneCallPer256BlocksOfEachCe) {
  const Geometry two{"Two", "K9F2G08", 2, {}, "K450_AB-F.bin"};
  Drive r(two);
  auto d = r.Make();
  ASSERT_EQ(d->Format(), 1) << r.log;
  // Two CEs of 2048 blocks: eight scan calls each, then no erase.
  EXPECT_EQ(r.fw->ScanCommands(), 4096u);
  EXPECT_EQ(FF28Calls(r), 16);
  EXPECT_EQ(r.fw->EraseCommands(), 0u);
}

TEST(K450Flow, EraseOnlyRuns) {
  // A blank drive: code 82 after the checks, and nothing erased.
  {
    Drive r(kSamsung);
    g_mpSettings.EraseAllFirst = 2;
    auto d = r.Make();
    EXPECT_EQ(d->Format(), 0);
    EXPECT_EQ(d->GetErrorCode(), RESULT_ERASE_ONLY_DONE);
    EXPECT_EQ(r.fw->EraseCommands(), 0u);
    EXPECT_EQ(r.fw->ScanCommands(), 0u);
  }
  // A produced drive: safe-erased and reported good, without a format.
  {
    Drive r(kSamsung);
    ASSERT_EQ(r.Make()->Format(), 1) << r.log;
    r.log.clear();
    g_mpSettings.EraseAllFirst = 2;
    auto d = r.Make();
    EXPECT_EQ(d->Format(), 1) << r.log;
    EXPECT_EQ(d->GetErrorCode(), 0);
    EXPECT_GT(r.fw->EraseCommands(), 2000u);
    EXPECT_EQ(r.log.find("Preformat Done"), std::string::npos);
    d->ResetController();
    EXPECT_FALSE(r.fw->Booted());
  }
}

// A block that refuses a write stays out of the next attempt: block 0, the
// first ROOT block, refuses its page A, and the retry takes its ROOT blocks
// elsewhere. The refused boot page fails the attempt with 25 after the
// controller code has gone to both ROOT blocks; a ROOT block that takes no
// code ends the format with 60, which is not retried.
TEST(K450Flow, AFailedWriteIsRetriedWithoutTheBlock) {
  struct Row {
    const char* name;
    int page;       // of block 0 that refuses (-1: every page)
    uint8_t code;   // 0: produced
    int retries;
    int refusals;   // lines of refused boot pages on ROOT 0
  } rows[] = {
      {"page A refused", 0, 0, 1, 1},
      {"no page takes anything", -1, RESULT_ISP_INSTALL, 0, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Drive r(kSamsung);
    r.fw->Nand().InjectProgramFail(0, 0, row.page);
    auto d = r.Make();
    const int rc = d->Format();
    EXPECT_EQ(Count(r.log, "### Error: Boot block(0x0000) page "), row.refusals) << r.log;
    EXPECT_EQ(Count(r.log, "*** Re-try"), row.retries);
    if (row.code) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(d->GetErrorCode(), row.code);
      EXPECT_NE(r.log.find("\t### Error: Low level format failed ###\r\n"), std::string::npos);
      continue;
    }
    ASSERT_EQ(rc, 1) << r.log;
    // The retry line gives the count the next attempt starts from: 2048
    // blocks less the three bad ones, the BACKUP block and the refused ROOT 0.
    EXPECT_NE(r.log.find("\r\n\r\n\r\n\t*** Re-try 0 (2043) ***\r\n"), std::string::npos) << r.log;
    EXPECT_EQ(d->savedGood, 2043);
    // The code went to ROOT 0 after its page A was refused.
    const size_t refused = r.log.find("### Error: Boot block(0x0000) page 0 write\r\n");
    EXPECT_NE(r.log.find("\t--- ISP Code installed.\r\n", refused), std::string::npos);
    EXPECT_EQ(Count(r.log, "\t  ISP 7 at page 23\r\n"), 2);
    EXPECT_NE(r.fw->BootMap().root, 0);
    EXPECT_NE(d->rootBlocks[1], 0);
    k450test::ExpectProducedDrive(r, *d, kSamsung);
  }
}

// In the odd page order the BACKUP pages start at page 1: a second run
// must still find the stored map the first one wrote.
TEST(K450Flow, HalfPageModeHalvesTheUserAreaAndKeepsTheMapReadable) {
  Drive r(kSamsung);
  g_preformatOptions.ID27Flags = uint8_t(PFO5A_ID28 | 1);
  auto first = r.Make();
  ASSERT_EQ(first->Format(), 1) << r.log;
  EXPECT_NE(r.log.find("\t--> Half.Page Mode (1) Activated\r\n"), std::string::npos);
  EXPECT_EQ(first->firstPage, 1);
  ASSERT_TRUE(r.fw->Booted()) << r.fw->BootFailure();
  EXPECT_EQ(r.fw->BootMap().capacity, first->maxLba);
  EXPECT_EQ(first->maxLba, (r.fw->BootMap().logicalToPhysical.size() * 256 - 64) / 2);
  r.log.clear();
  auto second = r.Make();
  ASSERT_EQ(second->Format(), 1) << r.log;
  EXPECT_NE(r.log.find("\tFound Defect Table = "), std::string::npos) << r.log;
  EXPECT_EQ(Count(r.log, "\t\tOriginal Bad Block - "), 3);
  EXPECT_TRUE(r.fw->Booted()) << r.fw->BootFailure();
}

// Two result records in one Format (the step's own, then the format's):
// the second is written on an erased block, beside the map written again.
TEST(K450Flow, TheLastResultRecordIsReadableBesideTheMap) {
  Drive r(kSamsung);
  g_preformatOptions.ID19 = 5000;
  auto d = r.Make();
  ASSERT_EQ(d->Format(), 0);
  ASSERT_GE(d->backupBlock, 0);
  const uint32_t block = d->BlockOfAddress(uint32_t(d->backupBlock));
  const std::vector<uint8_t> rec = r.fw->RawPage(block, d->pageTable[28]);
  const std::string line(reinterpret_cast<const char*>(rec.data()), 128);
  EXPECT_NE(line.find("Low level format failed"), std::string::npos) << line;
  for (int j = 0; j < 4; ++j) {
    const std::vector<uint8_t> map = r.fw->RawPage(block, d->pageTable[j]);
    EXPECT_EQ(0, std::memcmp(map.data() + 4096, "BAK", 3)) << j;
  }
}

// The BACKUP block: an attempt stands or falls by its page writes. After a
// refused page the next block takes the map as it stands then, with both
// blocks out of it, and keeps it so beside a second result record; a later
// run loads that map.
TEST(K450Flow, TheBackupBlockKeepsTheMapOfItsAttempt) {
  struct Row {
    const char* name;
    bool refusePage;  // else the erase of block 2047 is refused
    int32_t id19;     // 5000: the format fails and a second record follows
    uint32_t block;   // the BACKUP block
    uint8_t byte255;  // map byte of blocks 2040-2047 on the flash
  } rows[] = {
      {"page refused", true, 0, 2046, 0x3F},
      {"page refused, second record", true, 5000, 2046, 0x3F},
      // The first attempt's block is still in the map it stores.
      {"erase refused", false, 0, 2047, 0xFF},
  };
  const Geometry clean{"Samsung", "K9F2G08", 1, {}, "K450_AB-D.bin"};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Drive r(clean);
    g_preformatOptions.ID19 = row.id19;
    if (row.refusePage) r.fw->Nand().InjectProgramFail(0, 2047, 1);
    else r.fw->Nand().InjectEraseFail(0, 2047);
    auto d = r.Make();
    ASSERT_EQ(d->Format(), row.id19 ? 0 : 1) << r.log;
    EXPECT_EQ(Count(r.log, "\t==>Write BACKUP block = "), row.refusePage ? 1 : 0);
    ASSERT_GE(d->backupBlock, 0);
    ASSERT_EQ(d->BlockOfAddress(uint32_t(d->backupBlock)), row.block);
    const std::vector<uint8_t> q0 = r.fw->RawPage(row.block, d->pageTable[0]);
    ASSERT_FALSE(q0.empty());
    EXPECT_EQ(q0[255], row.byte255);
    EXPECT_EQ(q0[254], 0xFF);
    if (!row.refusePage || row.id19) continue;
    r.log.clear();
    auto again = r.Make();
    ASSERT_EQ(again->Format(), 1) << r.log;
    EXPECT_NE(r.log.find("\tDefect Table shows 2046 Good blocks, 2 Bad blocks\r\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("\t\tOriginal Bad Block - 0:0x07FF\r\n"), std::string::npos);
    EXPECT_EQ(again->BlockOfAddress(uint32_t(again->backupBlock)), 2046u);
    for (uint16_t b : r.fw->BootMap().logicalToPhysical) EXPECT_NE(b, 2047);
  }
}

// A block that no longer erases leaves the map once; the blocks already
// bad are not counted again.
TEST(K450Flow, ASafeEraseCountsOnlyTheBlocksItLost) {
  Drive r(kSamsung);
  auto first = r.Make();
  ASSERT_EQ(first->Format(), 1) << r.log;
  const uint16_t lost = r.fw->BootMap().logicalToPhysical[10];
  r.fw->Nand().InjectEraseFail(0, lost);
  r.log.clear();
  auto second = r.Make();
  ASSERT_EQ(second->Format(), 1) << r.log;
  EXPECT_EQ(Count(r.log, "\t\tErase failed Block - "), 1) << r.log;
  char line[64];
  std::snprintf(line, sizeof line, "\t\tErase failed Block - 0:0x%04X\r\n", lost);
  EXPECT_NE(r.log.find(line), std::string::npos);
  EXPECT_EQ(second->badBlocks, first->badBlocks + 1);
  for (uint16_t b : r.fw->BootMap().logicalToPhysical) EXPECT_NE(b, lost);
}

struct FailureCase {
  const char* name;
  void (*setup)(Drive& r);
  uint8_t code;
  const char* logged;  // a line the log must hold
  uint8_t otherCeFifthId = 0;
  uint32_t ces = 1;
};

const FailureCase kFailures[] = {
    {"ShortIspFile", [](Drive& r) { r.SetIsp("K450_AB-D.bin", sim::BuildK450IspFile(1, 0, 30000)); },
     RESULT_MP_ISP_INSTALL, "\t### Error: Download MP ISP ###\r\n"},
    {"NoIspFile", [](Drive&) { g_mpSettings.IspCode[0] = 0; }, RESULT_MP_ISP_INSTALL,
     "\t### Err: ISP code is not set ###\r\n"},
    {"DifferentFlashId", [](Drive&) {}, RESULT_NO_FLASH, "\t### Error: Different Flash ID ###\r\n", 0x45, 2},
    {"WrongTag", [](Drive& r) { r.SetIsp("K450_AB-H.bin", sim::BuildK450IspFile(1, 0)); }, RESULT_NO_FLASH,
     "\t### Error: Wrong ISP code ###\r\n"},
    {"OddCesForAnEvenTag", [](Drive& r) { r.SetIsp("K450_AB-F.bin", sim::BuildK450IspFile(1, 0)); },
     RESULT_NO_FLASH, "\tError ISP code - "},
    {"NoFat32Class",
     [](Drive&) {
       g_mpSettings.ID45 = 1;
       g_mpSettings.FAT32 = 1;
     },
     RESULT_BOUNDARY_MISMATCH, "\t### Error: No support capacity for XP format. ###\r\n"},
    {"Id19TooLarge", [](Drive&) { g_preformatOptions.ID19 = 5000; }, RESULT_BOUNDARY_MISMATCH,
     "\t### Error: ID19 setting too large. ###\r\n"},
    {"TooManyBad", [](Drive&) { g_preformatOptions.ID18 = 1; }, RESULT_BOUNDARY_MISMATCH,
     "### Error: Too many bad block.\r\n"},
    // The allowance and the reserve leave no data block: no count that wraps.
    {"AllowanceLeavesNoData", [](Drive&) { g_preformatOptions.ID18 = 2040; }, RESULT_BOUNDARY_MISMATCH,
     "### Error: Too many bad block.\r\n"},
    {"Stopped", [](Drive&) { g_abortFlag = 1; }, RESULT_TERMINATED, "\t### Error: Process Terminated ###\r\n"},
    // A rework: the ROOT block the ROM booted the first production from no
    // longer erases, and its page A would still be found first.
    {"ReworkedRootBlockDoesNotErase",
     [](Drive& r) {
       auto first = r.Make();
       EXPECT_EQ(first->Format(), 1) << r.log;
       EXPECT_EQ(r.fw->BootMap().root, 0);
       r.fw->Nand().InjectEraseFail(0, r.fw->BootMap().root);
       r.log.clear();
     },
     RESULT_PREFORMAT, "\t\tErase failed Block - 0:0x0000\r\n"},
    {"CorruptCode", [](Drive& r) {
       std::vector<uint8_t> f = sim::BuildK450IspFile(1, 0);
       f[0x7100] ^= 1;  // the MP code's check word no longer fits
       r.SetIsp("K450_AB-D.bin", f);
     },
     RESULT_DEFECT_SCAN, "\t### Error: ScanAll() Fail ###\r\n"},
};

class K450Failure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(K450Failure, EndsWithItsCodeAndWritesNoBootableArea) {
  const FailureCase& c = GetParam();
  Geometry g = kSamsung;
  g.ce = c.ces;
  if (c.ces == 2) g.ispName = "K450_AB-F.bin";
  Drive r(g, 0xC0, c.otherCeFifthId);
  c.setup(r);
  auto d = r.Make();
  EXPECT_EQ(d->Format(), 0) << r.log;
  EXPECT_EQ(d->GetErrorCode(), c.code) << r.log;
  EXPECT_NE(r.log.find(c.logged), std::string::npos) << r.log;
  if (c.code == RESULT_PREFORMAT) {
    EXPECT_NE(r.log.find("\t### Error: ROOT block erase failed - 0:0x0000 ###\r\n"), std::string::npos) << r.log;
  }
  EXPECT_EQ(r.log.find("*** Re-try"), std::string::npos) << "only code 25 is retried";
  d->ResetController();
  EXPECT_FALSE(r.fw->Booted());
  g_abortFlag = 0;
}

INSTANTIATE_TEST_SUITE_P(Cases, K450Failure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
