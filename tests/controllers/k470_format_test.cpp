// CK470Byte produced end to end on simulated drives: the controller must boot
// from what was written (its code from the ISP blocks, its map from the
// W.Tables) and serve the capacity the low-level format decided; the
// failures of the flow give their result codes.
#include <gtest/gtest.h>

#include "app/settings/result_codes.h"
#include "controllers/k470_boot_page.h"
#include "tests/controllers/k470_fixture.h"

namespace {
using namespace k470test;

class K470Format : public ::testing::Test {
 protected:
  void SetUp() override { DefaultSettings(); }
  void TearDown() override { DefaultSettings(); }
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
    EXPECT_NE(r.log.find("Low Level Format DONE"), std::string::npos);
  }
}

}  // namespace
