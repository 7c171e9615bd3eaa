// Controller self-test: ROM sums, the RAM test's pattern and pages, and the
// two-plane workarounds.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/settings/result_codes.h"
#include "drive/asic_test.h"
#include "flash_fixture.h"

namespace {

using qeltest::FlashRig;
using qeltest::FlashRigOptions;

TEST(AsicTables, RomSumsAndReadCounts) {
  EXPECT_EQ(qel::ExpectedRomChecksum(0x79), 0xFFFFFFFFu);
  EXPECT_EQ(qel::ExpectedRomChecksum(0x81), 0x752B00u);
  EXPECT_EQ(qel::ExpectedRomChecksum(0x92), 0x725600u);
  EXPECT_EQ(qel::ExpectedRomChecksum(0x95), 0x788000u);
  EXPECT_EQ(qel::ExpectedRomChecksum(0xC1), 0x1C9C92u);
  EXPECT_EQ(qel::RomIndexLimit(0xB3), 64u);  // 32 replies, indexes 0-62
  EXPECT_EQ(qel::RomIndexLimit(0x86), 256u);
  EXPECT_EQ(qel::RomIndexLimit(0xA2), 128u);
}

TEST(AsicTables, RamPatternRunsOnAcrossPages) {
  qel::RamPattern p;
  uint8_t a[10];
  p.Fill(a, 10);
  const uint8_t want[10] = {0x01, 0x0E, 0x10, 0x15, 0x1C, 0x27, 0x2A, 0x3B, 0x3C, 0x49};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(a[i], want[i]) << i;
  uint8_t b[1];
  p.Fill(b, 1);
  EXPECT_EQ(b[0], 0x4B);
}

TEST(AsicTables, RamPagesByChipCode) {
  std::vector<uint32_t> a = qel::RamTestAddresses(0x85, 12);
  const std::vector<uint32_t> want = {0x9000, 0x9200, 0x9400, 0x9600, 0xA000, 0xA200, 0xA400,
                                      0xA600, 0xB000, 0xB200, 0xB400, 0xB600, 0xC400, 0xC600};
  EXPECT_EQ(a, want);
  std::vector<uint32_t> c0 = qel::RamTestAddresses(0xC1, 12);
  EXPECT_EQ(std::set<uint32_t>(c0.begin(), c0.end()).count(0x9000), 0u);
  EXPECT_EQ(std::set<uint32_t>(c0.begin(), c0.end()).count(0xC000), 1u);
  std::vector<uint32_t> old = qel::RamTestAddresses(0x75, 12);
  ASSERT_EQ(old.size(), 11u);
  EXPECT_EQ(old[0], 0x1200u);
  EXPECT_EQ(old[3], 0x2000u);
  EXPECT_EQ(qel::RamTestAddresses(0x54, 20).size(), 18u);  // page 16 skipped
}

class Asic : public qeltest::SettingsTest {};

TEST_F(Asic, RamTestPassesOnSoundRamAndResetsTheController) {
  FlashRigOptions o;
  o.chip = 0x86;
  FlashRig r(o);
  CFlashDrive d(r.handle);
  const int resets = r.dut->ResetCount();
  EXPECT_EQ(qel::TestRam(d, 12), 1);
  EXPECT_EQ(r.dut->ResetCount(), resets + 1);
}

TEST_F(Asic, RomFailureIsFatalOnlyWithCheckRom) {
  for (bool checkRom : {false, true}) {
    FlashRigOptions o;
    o.chip = 0x79;  // no table entry: never matches
    FlashRig r(o);
    CFlashDrive d(r.handle);
    std::string log;
    d.logText = &log;
    r.scripted->rules.push_back({0x06, -1, std::vector<uint8_t>(512, 1)});
    EXPECT_EQ(qel::AsicTest(d, checkRom), checkRom ? 0 : 1) << log;
    EXPECT_EQ(d.errorCode, checkRom ? RESULT_ASIC_TEST_1 : 0);
    EXPECT_NE(log.find("ROM test failed.(It should be 79,FFFFFFFF)"), std::string::npos) << log;
  }
}

TEST_F(Asic, WorkaroundsWithId29ClearAlwaysUseTwoPlanes) {
  FlashRigOptions o;
  o.chip = 0x86;
  FlashRig r(o);
  CFlashDrive d(r.handle);
  std::string log;
  d.logText = &log;
  d.blocksPerCe[0] = 4096;
  d.blocksPerCe[1] = 2048;
  d.bigBlockKind = 1;
  qel::WorkaroundSettings s;
  s.id22 = 0x0C;
  qel::ApplyWorkarounds(d, s);
  EXPECT_EQ(d.multiPlane, 1);
  EXPECT_EQ(d.workaroundFlag, 1);
  EXPECT_EQ(d.bigBlockKind, 0);
  EXPECT_EQ(d.planeBlocks, 1024);
  EXPECT_EQ(d.noCacheProgram, 1);
  EXPECT_EQ(d.cbOption, 0);
  EXPECT_NE(log.find("parameter 2-Plane = 1,0"), std::string::npos);
  // Toshiba flash with ID29 keeps its big-block kind.
  CFlashDrive t(r.handle);
  t.isToshiba = 1;
  t.bigBlockKind = 1;
  s.id29 = true;
  qel::ApplyWorkarounds(t, s);
  EXPECT_EQ(t.bigBlockKind, 1);
  EXPECT_EQ(t.planeBlocks, 0);
}

}  // namespace
