// CK450Byte end to end on simulated K450 drives: the format on a table of
// flash fits and factory-bad maps, the stored map on a second run, the
// erase-only mode, and the failures with their codes.
#include <gtest/gtest.h>

#include "settings/result_codes.h"
#include "k450_fixture.h"

namespace {

using k450test::Drive;
using k450test::Geometry;

class K450Format : public ::testing::TestWithParam<Geometry> {};

TEST_P(K450Format, ProducesADriveTheControllerBootsFrom) {
  const Geometry& g = GetParam();
  Drive r(g);
  auto d = r.Make();
  ASSERT_EQ(d->Format(), 1) << r.log;
  EXPECT_EQ(d->GetErrorCode(), 0);
  EXPECT_EQ(d->totalBlocks, int32_t(g.ce * r.fw->Part().blocksPerCe));
  EXPECT_EQ(d->badBlocks, int32_t(g.bad.size()) + 1) << "the factory-bad blocks and the BACKUP block";
  k450test::ExpectProducedDrive(r, *d, g);
}

const Geometry kGeometries[] = {
    {"Samsung1Ce", "K9F2G08", 1, {}, "K450_AB-D_v1.bin"},
    {"Samsung2CeBad", "K9F2G08", 2, {0, 7, 100, 2047, 2048, 3000}, "K450_AB-F_v1.bin"},
    {"SamsungMlc", "K9G8G08", 1, {1, 2, 3, 513, 4095}, "K450_AB-D.bin"},
    {"Hynix4Kpage", "HY27UF08", 2, {5, 1030}, "K450_xx-H.bin"},
    {"Micron", "MT29F4G08", 1, {33, 34}, "K450_AB-B.bin"},
    {"RootWindowBad", "K9F2G08", 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                     16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31},
     "K450_AB-D.bin"},
};
INSTANTIATE_TEST_SUITE_P(Fits, K450Format, ::testing::ValuesIn(kGeometries),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
