// Where a standard format puts the root directory, and the shift that moves
// the data area onto a flash block boundary.
#include <gtest/gtest.h>

#include <string>

#include "flash_fixture.h"

namespace {

class ClusterAlignTest : public qeltest::SettingsTest {};

TEST_F(ClusterAlignTest, RootSectorAndOffsetTable) {
  struct Case {
    uint8_t chip;
    uint32_t sectors, limit;
    int fat32, mode, bigBlock, id45;
    uint32_t root, clusterSize, offset;
  };
  const Case cases[] = {
      {0x85, 0x7FFF, 0, 0, 0, 0, 0, 57, 8, 935},     // FAT12, 32 hidden sectors
      {0x81, 0x8000, 0, 0, 0, 0, 0, 65, 8, 1951},    // FAT16 type 4, 2048-sector boundary
      {0x81, 0x8000, 0, 0, 1, 0, 0, 65, 8, 7},       // mode 1: modulo the cluster size
      {0x76, 0x8000, 0, 0, 0, 0, 0, 65, 8, 927},     // chip 0x76: 1024-sector boundary
      {0x81, 0x8000, 0, 0, 0, 1, 0, 65, 8, 3999},    // big blocks: 4096
      {0x85, 133120, 0, 1, 0, 0, 0, 1129, 2, 1},     // FAT32 by preference: 63 hidden, 32 reserved
      {0x85, 16000000, 0, 0, 0, 0, 0, 31313, 8, 7},  // root beyond the boundary: stepped back by clusters
      {0x85, 16000000, 40000, 0, 0, 0, 0, 15703, 8, 1},  // the size limit (x 200) cuts the size
      {0x92, 4000000, 0, 0, 0, 0, 0, 554, 64, 438},  // chips from 0x90: 63 hidden sectors
      {0x81, 0x8000, 0, 0, 0, 0, 1, 72, 8, 1944},    // ID45: reserved + 2 FATs a multiple of 8
      {0x81, 1000000, 0, 0, 0, 0, 1, 528, 16, 1488},
      // 100 M sectors: more than 65,535 cylinders, counted in full.
      {0x81, 100000000, 0, 0, 0, 1, 0, 24507, 64, 37},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.chip) << std::dec << " " << c.sectors);
    qeltest::ResetSettings();
    g_mpSettings.ID45 = uint8_t(c.id45);
    qeltest::FlashRigOptions o;
    o.chip = c.chip;
    qeltest::FlashRig rig(o);
    CFlashDrive d(rig.handle);
    std::string log;
    d.logText = &log;
    d.bigBlockFlag = c.bigBlock;
    uint32_t f = 0;
    EXPECT_EQ(d.GetRootSector(c.sectors > c.limit * 200 && c.limit ? c.limit * 200 : c.sectors, c.fat32, &f), c.root);
    EXPECT_EQ(f, c.clusterSize);
    EXPECT_EQ(d.GetClusterOffset(c.sectors, c.limit, c.fat32, c.mode), c.offset);
    const uint32_t boundary = (c.bigBlock ? 4096u : 2048u) / (c.chip >= 0x82 || c.chip == 0x76 ? 2 : 1);
    char line[128];
    std::snprintf(line, sizeof line, "\tRootSector=0x%X,ClusterOffset=%u,Sec/Cluster=%u,Boundary=%u\r\n", c.root,
                  c.offset, c.clusterSize, boundary);
    EXPECT_EQ(log, line);
  }
}

TEST_F(ClusterAlignTest, TinySizesDoNotWrap) {
  qeltest::FlashRig rig;
  CFlashDrive d(rig.handle);
  uint32_t f = 0;
  const uint32_t r = d.GetRootSector(100, 0, &f);
  EXPECT_LT(r, 100u);
  EXPECT_LE(d.GetClusterOffset(100, 0, 0, 0), 2048);
}

}  // namespace
