// The CIS rewrite of the production run on produced J90 drives, whose BACKUP
// block counts its block in sectors: the copy of the new page reaches the
// BACKUP block and the next production still loads the map from it, so a
// block that only the map holds out of use stays out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/result_display.h"
#include "app/run/flash_checks.h"
#include "drive/serial_number.h"
#include "settings/byte_order.h"
#include "tests/controllers/j90_rig.h"

namespace {

using namespace j90_test;

class RewriteCisJ90 : public ::testing::Test {
 protected:
  void SetUp() override {
    DefaultSettings();
    qel::ClearSerialRecord();
  }
  void TearDown() override {
    DefaultSettings();
    qel::ClearSerialRecord();
  }
};

// Sector s of flash block `block`: its 512 data bytes.
std::vector<uint8_t> BlockSector(sim::NandArray& nand, uint32_t block, uint32_t s) {
  const sim::NandGeometry& g = nand.Geometry();
  const uint32_t spp = g.SectorsPerPage();
  std::vector<uint8_t> data(g.pageSize), spare(g.SpareSize());
  nand.ReadPage({block / g.blocksPerCe, block % g.blocksPerCe, s / spp}, data.data(), spare.data());
  return std::vector<uint8_t>(data.begin() + 512 * (s % spp), data.begin() + 512 * (s % spp + 1));
}

TEST_F(RewriteCisJ90, TheRefreshedBackupBlockStillGivesTheNextProductionItsMap) {
  const Geometry cases[] = {
      {"3X 0x32, 256 sectors a block", 0x32, 1, 1024, 64, 0xEC, 0xF1, 0x00, {3}},
      {"3X 0x33, 256 sectors a block", 0x33, 1, 1024, 64, 0xEC, 0xF1, 0x00, {3}},
      {"4X 0x43, 64 sectors a block", 0x43, 1, 1024, 64, 0xEC, 0x75, '$', {3}},
      {"5X 0x53, 32 sectors a block", 0x53, 1, 1024, 32, 0xEC, 0x73, 0x00, {3}},
  };
  for (const Geometry& g : cases) {
    SCOPED_TRACE(g.name);
    DefaultSettings();
    J90Rig r(g);
    const uint32_t grown = 300;
    int32_t backup = -1;
    ASSERT_NO_FATAL_FAILURE(ProduceWithAGrownBadBlock(r, g, grown, &backup));

    g_mpSettings.VID = 0x1234;
    g_mpSettings.PID = 0x5678;
    DutText report;
    DutRecord record;
    record.slot = 1;
    record.report = &report;
    record.chipCode = g.chip;
    record.handle = r.handle;
    ASSERT_EQ(qel::run::RewriteCisBlock(&record), 1) << report.view();
    EXPECT_EQ(report.view().find("not refreshed"), std::string::npos) << report.view();
    const std::vector<uint8_t>& cis = r.fw->Cis();
    ASSERT_EQ(qel::GetLE16(cis.data() + 296), 0x1234);
    // Page 0 of the BACKUP block (sectors 0-3) is the new page.
    const uint32_t block = uint32_t(backup) / (g.chip < 0x40 ? g.pages * 4 : g.pages);
    for (uint32_t s = 0; s < 4; ++s) {
      SCOPED_TRACE(s);
      const std::vector<uint8_t> sector = BlockSector(r.Nand(), block, s);
      EXPECT_EQ(0, std::memcmp(sector.data(), cis.data() + 512 * s, 512));
    }

    DefaultSettings();
    auto d = MakeDrive(g.chip, r.handle);
    int result = -1;
    const std::string log = FormatLog(*d, &result);
    ASSERT_EQ(result, 1) << log;
    EXPECT_EQ(d->backupBlock, backup) << log;
    EXPECT_EQ(d->badBlocks, 2) << log;  // the factory-bad block and the one the map holds
    EXPECT_FALSE(CFlashDrive::MapBit(grown, d->goodBlockMap));
    ExpectProducedDrive(r, *d, g);
    const std::vector<uint32_t>& used = r.fw->BootMap().logicalBlocks;
    EXPECT_EQ(std::count(used.begin(), used.end(), grown), 0);
  }
}

}  // namespace
