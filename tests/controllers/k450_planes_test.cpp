// CK450Byte on flash whose planes and page use decide where things go: the
// plane workaround the flash IDs turn off, the all-bit-line page order of
// the BACKUP block and its reload, the extended blocks that stay out of
// use, the BACKUP block that no block takes, and a controller that does not
// take the reset after the format.
#include <gtest/gtest.h>

#include <cstring>

#include "settings/result_codes.h"
#include "k450_fixture.h"

namespace {

using k450test::Count;
using k450test::Drive;
using k450test::Geometry;

const Geometry kHynix{"Hynix", "HY27UF08", 1, {5, 300}, "K450_AB-H.bin"};
const Geometry kAbl{"ToshibaAbl", "TC58NVG3-ABL", 2, {9, 4100}, "K450_AB-C.bin"};

// A Hynix part whose device code has bits 0-1 set pairs its planes j / j+1:
// with ID29 set the workaround stays off and every DTABLE pair spans both
// planes. With ID29 clear the workaround is forced on and the controller
// finds pairs its flash cannot program together.
TEST(K450Planes, HynixWorkaroundFollowsTheFlashIds) {
  struct Row {
    uint8_t id25;
    int32_t workaround;
    bool boots;
  } rows[] = {{0x05, 0, true}, {0x01, 1, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id25);
    Drive r(kHynix);
    g_preformatOptions.ID25Flags = row.id25;
    auto d = r.Make();
    ASSERT_EQ(d->Format(), 1) << r.log;
    EXPECT_EQ(d->hynixWorkaroundOff, 1);
    EXPECT_EQ(d->workaroundFlag, row.workaround);
    EXPECT_EQ(d->multiPlane, 1);
    EXPECT_NE(r.log.find("\tActivate K450+Hynix workaround\r\n"), std::string::npos);
    if (!row.boots) {
      EXPECT_FALSE(r.fw->Booted());
      EXPECT_NE(r.fw->BootFailure().find("does not fit the planes"), std::string::npos) << r.fw->BootFailure();
      continue;
    }
    k450test::ExpectProducedDrive(r, *d, kHynix);
    const std::vector<uint16_t>& l2p = r.fw->BootMap().logicalToPhysical;
    for (size_t i = 0; i + 1 < l2p.size(); i += 2) EXPECT_EQ((l2p[i] ^ l2p[i + 1]) & 1, 1) << l2p[i];
  }
}

// All-bit-line flash keeps its system pages on pages 2, 3, 6, 7, ...: the
// BACKUP block's quarters are there, each spare naming the distance to the
// next, and a second run loads them back instead of scanning.
TEST(K450Planes, AblDriveIsReproducedFromItsStoredMap) {
  Drive r(kAbl);
  g_mpSettings.MarkBadFirst[0] = 2000;  // a bad block only the stored map knows
  g_mpSettings.MarkBadLast[0] = 2000;
  auto first = r.Make();
  ASSERT_EQ(first->Format(), 1) << r.log;
  EXPECT_EQ(first->ablFlash, 1);
  EXPECT_EQ(first->pageTable[0], 2);
  k450test::ExpectProducedDrive(r, *first, kAbl);
  const uint32_t block = first->BlockOfAddress(uint32_t(first->backupBlock));
  EXPECT_EQ(block, 8191u);  // CE 1, block 4095: 01000000 + 4095 x 128 = 0107FF80
  const uint32_t pages[4] = {2, 3, 6, 7};
  const uint8_t next[3] = {1, 3, 1};
  for (int q = 0; q < 4; ++q) {
    const std::vector<uint8_t> p = r.fw->RawPage(block, pages[q]);
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(0, std::memcmp(p.data() + 4096, "BAK", 3)) << q;
    if (q < 3) {
      EXPECT_EQ(p[4096 + 16], next[q]) << q;
    }
  }
  // Quarter 0, byte 250: blocks 2000-2007, of which 2000 was marked bad.
  EXPECT_EQ(r.fw->RawPage(block, 2)[250], 0xFE);
  for (uint32_t page : {0u, 1u}) EXPECT_EQ(r.fw->RawPage(block, page)[4096], 0xFF) << page;

  g_mpSettings.MarkBadFirst[0] = g_mpSettings.MarkBadLast[0] = -1;
  r.log.clear();
  const uint64_t scans = r.fw->ScanCommands();
  auto second = r.Make();
  ASSERT_EQ(second->Format(), 1) << r.log;
  EXPECT_EQ(r.fw->ScanCommands(), scans) << r.log;
  EXPECT_NE(r.log.find("\tFound Defect Table = 0107FF80(20FFF)\r\n"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("\t\tOriginal Bad Block - 0:0x07D0\r\n"), std::string::npos) << r.log;
  EXPECT_EQ(second->badBlocks, first->badBlocks);
  k450test::ExpectProducedDrive(r, *second, kAbl);
  for (uint16_t b : r.fw->BootMap().logicalToPhysical) EXPECT_NE(b, 2000);
}

// The map holds blocks per CE bits for each CE and a block is addressed by
// its CE: the extended blocks of Toshiba flash stay out, and the drive says so.
TEST(K450Planes, ExtendedBlocksStayOutAndAreLogged) {
  const Geometry g{"Toshiba", "TC58NVG3", 2, {}, "K450_AB-C.bin"};
  Drive r(g);
  auto d = r.Make();
  ASSERT_EQ(d->Format(), 1) << r.log;
  EXPECT_EQ(Count(r.log, "\tExtended blocks are not used (64 per CE)\r\n"), 1) << r.log;
  EXPECT_EQ(d->totalBlocks, 8192);
  EXPECT_EQ(d->extendedBlocksPerCe, 0);
  EXPECT_EQ(d->flashMode, 0);
  k450test::ExpectProducedDrive(r, *d, g);
}

// A ROOT block comes from the first 32 blocks of the eight 512-block
// windows from each of CEs 0-3; the windows of a small CE run on into the
// CEs after it, never past the flash.
TEST(K450Planes, RootBlockWindows) {
  struct Row {
    const char* name;
    uint32_t ces, perCe;
    std::vector<uint32_t> usable;  // the map holds these and every bit past the flash
    int found;                     // -1: none
  } rows[] = {
      {"eight CEs of 512: CE 0's window 4 lies on CE 4", 8, 512, {2048 + 5, 2600}, 2048 + 5},
      {"two CEs of 1024: CE 0's window 2 is CE 1's first", 2, 1024, {1024 + 31, 1600}, 1024 + 31},
      {"outside every window", 2, 1024, {32, 1100}, -1},
      {"only past the flash", 1, 1024, {}, -1},
  };
  const Geometry g{"Samsung", "K9F2G08", 1, {}, "K450_AB-D.bin"};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Drive r(g);
    auto d = r.Make();
    std::fill(std::begin(d->blocksPerCe), std::end(d->blocksPerCe), 0u);
    for (uint32_t ce = 0; ce < row.ces; ++ce) d->blocksPerCe[ce] = row.perCe;
    d->flashBlocks = int32_t(row.ces * row.perCe);
    std::memset(d->goodBlockMap, 0, sizeof d->goodBlockMap);
    for (uint32_t b = uint32_t(d->flashBlocks); b < FLASH_MAP_BLOCKS; ++b) CFlashDrive::SetMapBit(b, d->goodBlockMap);
    for (uint32_t b : row.usable) CFlashDrive::SetMapBit(b, d->goodBlockMap);
    d->goodBlocks = int32_t(row.usable.size());
    uint16_t root = 0xFFFF;
    EXPECT_EQ(d->AllocateRootBlock(&root), row.found >= 0 ? 1 : 0);
    if (row.found < 0) continue;
    EXPECT_EQ(root, row.found);
    EXPECT_FALSE(CFlashDrive::MapBit(uint32_t(row.found), d->goodBlockMap));
    EXPECT_EQ(d->goodBlocks, int32_t(row.usable.size()) - 1);
  }
}

// The BACKUP block of a two-CE drive lies on CE 1: the boot check names its
// CE-page address and that address over the pages per block.
TEST(K450Planes, FoundDefectTableLineOnTheSecondCe) {
  const Geometry g{"Two", "K9F2G08", 2, {}, "K450_AB-F.bin"};
  Drive r(g);
  auto first = r.Make();
  ASSERT_EQ(first->Format(), 1) << r.log;
  // Block 4095 = CE 1, block 2047: 01000000 + 2047 x 64 = 0101FFC0.
  EXPECT_EQ(uint32_t(first->backupBlock), 0x0101FFC0u);
  r.log.clear();
  auto second = r.Make();
  ASSERT_EQ(second->Format(), 1) << r.log;
  EXPECT_NE(r.log.find("\tFound Defect Table = 0101FFC0(407FF)\r\n"), std::string::npos) << r.log;
}

// Three blocks that refuse the map: no fourth is taken, the CIS names no
// BACKUP block, no result record is written, and the next run scans.
TEST(K450Planes, BackupAfterThreeFailuresNamesNoBlock) {
  const Geometry g{"Samsung", "K9F2G08", 1, {}, "K450_AB-D.bin"};
  Drive r(g);
  for (uint32_t b : {2047u, 2046u, 2045u}) r.fw->Nand().InjectProgramFail(0, b, 1);
  auto d = r.Make();
  ASSERT_EQ(d->Format(), 1) << r.log;
  EXPECT_EQ(d->backupBlock, -1);
  EXPECT_EQ(Count(r.log, "\t==>Write BACKUP block = "), 2) << r.log;
  EXPECT_NE(r.log.find("\t==>Write BACKUP block = 0001FF80(07FE)\r\n"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("\t==>Write BACKUP block = 0001FF40(07FD)\r\n"), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("\tStore INI/ERROR MSG"), std::string::npos);
  ASSERT_TRUE(r.fw->Booted()) << r.fw->BootFailure();
  EXPECT_EQ(r.fw->BootMap().backupAddress, 0u) << "no BACKUP block";
  for (uint16_t b : r.fw->BootMap().logicalToPhysical) EXPECT_LT(b, 2045);

  r.log.clear();
  const uint64_t scans = r.fw->ScanCommands();
  auto second = r.Make();
  ASSERT_EQ(second->Format(), 1) << r.log;
  EXPECT_EQ(r.fw->ScanCommands(), scans + 2048);
  EXPECT_EQ(r.log.find("\tFound Defect Table"), std::string::npos);
}

// A controller that does not take the reset after the format has not
// started the code just written: the drive fails and its blocks outside the
// system area are safe-erased.
TEST(K450Planes, ResetRefusedAfterTheFormat) {
  const Geometry g{"Samsung", "K9F2G08", 1, {}, "K450_AB-D.bin"};
  Drive r(g);
  r.dut->AddFault({0xFF, 0x1D, -1, sim::FaultKind::CheckCondition, true});
  auto d = r.Make();
  EXPECT_EQ(d->Format(), 0);
  EXPECT_EQ(d->GetErrorCode(), RESULT_NOT_RECOGNIZED);
  EXPECT_NE(r.log.find("\t### Error: Reset Fail ###\r\n"), std::string::npos) << r.log;
  const size_t failed = r.log.find("\t### Error: Reset Fail ###\r\n");
  EXPECT_NE(r.log.find("\tSafeErase (0,2048)\r\n", failed), std::string::npos) << r.log;
}

}  // namespace
