#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/settings/result_codes.h"
#include "parallel_rig.h"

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
