// Controller self-test: ROM sums, the RAM test's pattern and pages, and the
// two-plane workarounds.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "settings/result_codes.h"
#include "drive/asic_test.h"
#include "flash_fixture.h"

namespace {

using qeltest::FlashRig;
using qeltest::FlashRigOptions;

TEST(AsicTables, RomSumsAndReadCounts) {
  // A chip code without a table entry gives all ones, which the ROM failure test below relies on.
  EXPECT_EQ(qel::ExpectedRomChecksum(0x79), 0xFFFFFFFFu);
  EXPECT_EQ(qel::ExpectedRomChecksum(0x81), 0x752B00u);
  EXPECT_EQ(qel::ExpectedRomChecksum(0x92), 0x725600u);
  EXPECT_EQ(qel::ExpectedRomChecksum(0x95), 0x788000u);
  EXPECT_EQ(qel::ExpectedRomChecksum(0xC1), 0x1C9C92u);
  // The limit is exclusive and the index advances by 2, so 64 stands for 32 replies.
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
  // The second Fill must continue the sequence with its eleventh byte. A pattern that restarted on
  // each call would give 0x01 here.
  p.Fill(b, 1);
  EXPECT_EQ(b[0], 0x4B);
}

TEST(AsicTables, RamPagesByChipCode) {
  // The second argument is not the number of addresses: 12 yields 14 pages here and 11 for chip
  // 0x75. The pages step by 0x200 within each group, and the last group holds only two.
  std::vector<uint32_t> a = qel::RamTestAddresses(0x85, 12);
  const std::vector<uint32_t> want = {0x9000, 0x9200, 0x9400, 0x9600, 0xA000, 0xA200, 0xA400,
                                      0xA600, 0xB000, 0xB200, 0xB400, 0xB600, 0xC400, 0xC600};
  EXPECT_EQ(a, want);
  std::vector<uint32_t> c0 = qel::RamTestAddresses(0xC1, 12);
  // The set is used for membership only, so these two checks say nothing about order or repeats.
  EXPECT_EQ(std::set<uint32_t>(c0.begin(), c0.end()).count(0x9000), 0u);
  EXPECT_EQ(std::set<uint32_t>(c0.begin(), c0.end()).count(0xC000), 1u);
  std::vector<uint32_t> old = qel::RamTestAddresses(0x75, 12);
  // Stops the test before the indexing below could run past a shorter list.
  ASSERT_EQ(old.size(), 11u);
  EXPECT_EQ(old[0], 0x1200u);
  // The list is not one even run: steps of 0x200 from 0x1200 would put 0x1800 at this index.
  EXPECT_EQ(old[3], 0x2000u);
  EXPECT_EQ(qel::RamTestAddresses(0x54, 20).size(), 18u);  // page 16 skipped
}

class Asic : public qeltest::SettingsTest {};

TEST_F(Asic, RamTestPassesOnSoundRamAndResetsTheController) {
  FlashRigOptions o;
  o.chip = 0x86;
  FlashRig r(o);
  CFlashDrive d(r.handle);
  // Taken after the rig and drive are built, so that a reset during setup does not count toward
  // the one expected from TestRam.
  const int resets = r.dut->ResetCount();
  EXPECT_EQ(qel::TestRam(d, 12), 1);
  EXPECT_EQ(r.dut->ResetCount(), resets + 1);
}

// Runs the same mismatch with and without the check. The failure line is logged both times, so
// only the return value and errorCode tell whether it was fatal.
TEST_F(Asic, RomFailureIsFatalOnlyWithCheckRom) {
  for (bool checkRom : {false, true}) {
    FlashRigOptions o;
    o.chip = 0x79;  // no table entry: never matches
    FlashRig r(o);
    CFlashDrive d(r.handle);
    std::string log;
    d.logText = &log;
    // Every reply is 512 bytes of 1, while the expected sum is 0xFFFFFFFF, so the comparison fails
    // in both passes.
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
  // Starts nonzero so that the 0 expected below proves ApplyWorkarounds cleared it.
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
  // The second number is the inverse of workaroundFlag: flag 1 prints as 0.
  EXPECT_NE(log.find("parameter 2-Plane = 1,0"), std::string::npos);
  // Toshiba flash with ID29 keeps its big-block kind.
  CFlashDrive t(r.handle);
  // A fresh drive, so nothing set by the first call carries over; planeBlocks staying 0 shows that
  // this path leaves it alone.
  t.isToshiba = 1;
  t.bigBlockKind = 1;
  s.id29 = true;
  qel::ApplyWorkarounds(t, s);
  EXPECT_EQ(t.bigBlockKind, 1);
  EXPECT_EQ(t.planeBlocks, 0);
}

// Every workaround branch by chip code and flash maker (ID29 set, so that
// only the branches decide the two planes), with the lines each logs.
TEST_F(Asic, WorkaroundsByChipCodeAndMaker) {
  // Other sets none of the maker flags below, which is how the "others" branch is reached.
  enum Maker { Samsung, Intel, Micron, Hynix, Other, Toshiba };
  struct Case {
    const char* name;
    uint8_t chip;
    Maker maker;
    bool intelOff, hynixOff;
    int multiPlane, workaround;
    // Listed in the order they are logged, since the lines are joined and compared as one prefix.
    std::vector<const char*> logged;
  } cases[] = {
      {"K440A2 Samsung", 0xA1, Samsung, false, false, 1, 1, {"\tActivate K440A2-Samsung workaround\r\n"}},
      {"K440A2 Intel", 0xA2, Intel, false, false, 1, 1, {"\tActivate K440A2-Intel/Micron workaround\r\n"}},
      {"K440A2 Micron, switched off", 0xA0, Micron, true, false, 0, 0, {}},
      {"K440A2 Hynix", 0xA3, Hynix, false, false, 1, 1,
       {"\tActivate K440A2-Hynix and others workaround\r\n", "\tActivate K440A+Hynix workaround\r\n"}},
      {"K440A2 others, Hynix off", 0xA0, Other, false, true, 1, 0,
       {"\tActivate K440A2-Hynix and others workaround\r\n"}},
      {"K440A2 Toshiba: none", 0xA2, Toshiba, false, false, 0, 0, {}},
      {"K450 Hynix", 0xC1, Hynix, false, false, 1, 1, {"\tActivate K450+Hynix workaround\r\n"}},
      {"K450 Hynix, off", 0xC0, Hynix, false, true, 1, 0, {"\tActivate K450+Hynix workaround\r\n"}},
      {"K450 Intel", 0xC1, Intel, false, false, 1, 0, {"\tActivate K450+Intel/Micron workaround\r\n"}},
      {"K440 Micron", 0xA5, Micron, false, false, 1, 0, {"\tActivate K440+Intel/Micron workaround\r\n"}},
      {"K464 Samsung: none", 0x86, Samsung, false, false, 0, 0, {}},
  };
  // One fragment for each activation line, none of them contained in another line. A new
  // workaround line needs its fragment here, or its appearing in the wrong case would go
  // unnoticed.
  static const char* const kAll[] = {
      "K440A2-Samsung", "K440A2-Intel/Micron", "K440A2-Hynix", "K440A+Hynix", "K450+Hynix", "K450+Intel", "K440+Intel"};
  FlashRig r;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CFlashDrive d(r.handle);
    std::string log;
    d.logText = &log;
    // Replaces the chip code on the drive, so one rig can serve all the cases.
    d.asicCode = c.chip;
    d.blocksPerCe[0] = 2048;
    d.isSamsung = c.maker == Samsung;
    d.isIntel = c.maker == Intel;
    d.isMicron = c.maker == Micron;
    d.isToshiba = c.maker == Toshiba;
    d.stOrHynixFlash = c.maker == Hynix;
    qel::WorkaroundSettings s;
    s.id29 = true;
    s.intelWorkaroundOff = c.intelOff;
    s.hynixWorkaroundOff = c.hynixOff;
    qel::ApplyWorkarounds(d, s);
    EXPECT_EQ(d.multiPlane, c.multiPlane);
    EXPECT_EQ(d.workaroundFlag, c.workaround);
    std::string expected;
    for (const char* l : c.logged) expected += l;
    // Only the start of the log is compared, because the parameter and option lines follow the
    // activations.
    EXPECT_EQ(log.substr(0, expected.size()), expected) << log;
    size_t activations = 0;
    // Adds 1 for each fragment found, so an unexpected activation further down the log makes the
    // count differ from the listed lines.
    for (const char* k : kAll) activations += log.find(k) != std::string::npos;
    EXPECT_EQ(activations, c.logged.size()) << log;
    const bool c0 = (c.chip & 0xF0) == 0xC0;
    // For "K440A2 others, Hynix off", two planes with workaround 0 give "1,1".
    const std::string plane = "\tparameter 2-Plane = " + std::to_string(c.multiPlane) + "," +
                              std::to_string(1 - c.workaround) + "\r\n";
    // Comparing two booleans checks both directions: the line must appear for the other chips and
    // must be absent for the 0xC0 family.
    EXPECT_EQ(log.find(plane) != std::string::npos, !c0) << log;
  }
}

// The option line of the low-level format, in both forms, from the settings
// and the flash flags.
TEST_F(Asic, PreformatOptionLines) {
  FlashRig r;
  qel::WorkaroundSettings s;
  s.id13 = 1;
  s.id14 = 255;
  // Printed in hex, as 8A, while its neighbours 255 and 30 appear in decimal.
  s.id15 = 0x8A;
  s.id16 = 0;
  s.id17 = 1;
  s.id18 = 30;
  s.id19 = 0;
  s.id20 = 2;
  // With ID29 set and no maker flag on the drive, nothing turns on two planes, hence "0,1" in the
  // first expected line.
  s.id29 = true;
  struct Case {
    uint8_t chip;
    const char* line;
  } cases[] = {
      {0x86, "\tparameter 2-Plane = 0,1\r\n\tPreFormat Option=ID1,255,8A,0,1,30,0,2-S011-T0101\r\n"},
      {0xC1, "\tPreFormat Option=ID17~20(1,30,0,2)-S0-T1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.chip));
    CFlashDrive d(r.handle);
    std::string log;
    d.logText = &log;
    d.asicCode = c.chip;
    d.blocksPerCe[0] = 1024;
    // These flags must be set before the call, as the digits after S and T are printed from the
    // drive's state.
    d.noCacheProgram = 0;
    d.cbOption = 0xFF;
    d.ablFlash = 0;
    d.flashMode = 1;
    d.modeOption5 = 0;
    d.modeOption4 = 1;
    qel::ApplyWorkarounds(d, s);
    // Compares the whole log, so an activation line or any other extra output fails the case.
    EXPECT_EQ(log, c.line);
  }
}

}  // namespace
