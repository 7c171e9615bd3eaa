#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "settings/result_codes.h"
#include "controllers/j90_6x.h"
#include "controllers/k410a.h"
#include "controllers/k462b.h"
#include "controllers/k46m.h"
#include "settings/byte_order.h"
#include "sysarea_rig.h"

using namespace sysarea_test;

namespace {

// One class of the Relink and Win forms: its rules, its takers and the
// firmware's view of its area.
struct Form {
  const char* name;
  const RelinkRules& rules;
  TakerRules (*takers)();
  uint8_t chip;
};

const Form kK410A = {"CK410A", CK410A::Rules(), &K410ATakerRules, 0x75};
const Form kK46m = {"CK46m", CK46m::Rules(), &K46mTakerRules, 0x71};
const Form kJ90 = {"CJ90_6X", CJ90_6X::Rules(), &J90TakerRules, 0x62};
const Form kK462B = {"CK462B", CK462B::Rules(), &K462BTakerRules, 0x76};
const Form* const kForms[] = {&kK410A, &kK46m, &kJ90, &kK462B};

std::set<uint32_t> Spread(uint32_t count, uint32_t step, uint32_t first) {
  std::set<uint32_t> s;
  for (uint32_t i = 0; i < count; ++i) s.insert(first + i * step);
  return s;
}

WTableResult RunForm(Rig& rig, const Form& f, const OldGenOptions& o, WTableFlash flash) {
  rig.form = sim::SysAreaForm::Relink;
  rig.fatPagesByOrder = flash.chipCode != 0x74;
  return rig.RunRelink(f.rules, f.takers(), o, flash);
}

uint16_t Word(const std::vector<uint8_t>& page, size_t at) { return GetBE16(page.data() + at); }

}  // namespace

TEST(RelinkMath, FixedZoneCapacityByMode) {
  struct Case {
    uint8_t mode;
    bool fat;
    uint32_t total, bad;
    bool ok;
    uint32_t R, logical;
  } cases[] = {
      // Z = 978 per 1024; F = 1024 - 978 - 16 - 22 = 8 spare blocks.
      {0, true, 1024, 0, true, 22, 978},
      {0, true, 1024, 8, true, 22, 978},
      {0, true, 1024, 20, true, 22, 966},
      {0, false, 1024, 0, true, 4, 978},
      // Mode 1: 966 per 1024, 7 per 512, one more reserved.
      {1, true, 2048, 0, true, 23, 1932},
      {1, true, 2048, 100, true, 23, 1932 - (100 - (2048 - 1932 - 28 - 23))},
      // Any other mode: 978 per 1024 with 7 per 512.
      {2, true, 4096, 200, true, 23, 3912 - (200 - (4096 - 3912 - 56 - 23))},
      // Under 1024 blocks there is no zone: nothing to give, not a wrap.
      {0, true, 512, 0, false, 22, 0},
      {1, false, 1023, 3, false, 5, 0},
  };
  for (const Case& c : cases) {
    uint32_t R = 0, L = 0;
    EXPECT_EQ(FixedZoneCapacity(c.mode, c.fat, c.total, c.bad, &R, &L), c.ok) << c.total << "/" << c.bad;
    EXPECT_EQ(R, c.R) << c.total;
    EXPECT_EQ(L, c.logical) << c.total << "/" << c.bad;
  }
  EXPECT_EQ(FixedZoneMode(0x60), 0);
  EXPECT_EQ(FixedZoneMode(0x61), 1);
  EXPECT_EQ(FixedZoneMode(0x62), 2);
}

// 4096 blocks, 100 bad, FAT blocks on, ID14 0xFF: R = 25 + 8 = 33,
// L = 3996 - 33 - 72 = 3891, N = 3890 in eight W.Tables, the last of 306.
TEST(RelinkPreformat, Ck46mWorkedExample) {
  Rig rig(4096, 4096, Spread(100, 37, 5));
  WTableFlash f = Flash(0x77, 1);
  WTableResult r = RunForm(rig, kK46m, OldGenOptions(), f);
  ASSERT_EQ(r.ok, 1) << rig.log << int(r.errorCode);
  const WTableLayout& L = r.layout;
  EXPECT_EQ(L.reserved, 33u);
  EXPECT_EQ(L.dataBlocks, 3890u);
  EXPECT_EQ(r.cisDataValue, 3890u * 256);
  ASSERT_EQ(L.tableBlocks.size(), 8u);
  const std::vector<uint8_t>& boot = *rig.flash.Page(L.sysbootBlock, 0);
  EXPECT_EQ(boot[21], 8);
  EXPECT_EQ(boot[22], 0);
  EXPECT_EQ(boot[23], 0x99);  // 1945 modulo 256
  EXPECT_EQ(boot[43], 0x72);  // 0x77 is written as 0x72
  const std::vector<uint8_t>& last = *rig.flash.Page(L.tableBlocks[7], 0);
  EXPECT_NE(Word(last, 2 * 305), NO_BLOCK);
  EXPECT_EQ(Word(last, 2 * 306), NO_BLOCK);
  sim::SysAreaMap m;
  std::string why;
  ASSERT_TRUE(rig.Decode(&m, &why)) << why;
  EXPECT_EQ(m.capacitySectors, 3890u * 256);
  EXPECT_EQ(m.logicalToPhysical.size(), 3890u);
}

// The capacity checks of each class give code 8 before anything is written.
TEST(RelinkPreformat, CapacityChecksOfEachClass) {
  struct Case {
    const char* name;
    const Form& form;
    uint32_t total, bad;
    bool toshiba;
    uint16_t id18, id19;
    uint8_t id17;
    int ok;
    const char* logged;
  } cases[] = {
      // Toshiba, 2048 blocks: 37 allowed, 40 bad.
      {"CK410A Toshiba allowance", kK410A, 2048, 40, true, 0, 0, 0, 0, "\tMax. Bad Block Allowed = 37(40)\r\n"},
      {"CK410A Toshiba within the allowance", kK410A, 2048, 37, true, 0, 0, 0, 1, "= 37(37)"},
      {"CK410A ID18 below the bad count", kK410A, 2048, 40, false, 39, 0, 0, 0, "### Error: Too many bad block."},
      {"CK410A ID17 allows what is bad", kK410A, 2048, 300, true, 0, 0, 1,
       1, "\t=>Max Card Size Enable, Bad Block Allowed=300(300)\r\n"},
      {"CK410A ID19 too large", kK410A, 2048, 0, false, 0, 2000, 0, 0, "\t### Error: ID19 setting too large.\r\n"},
      {"CK46m ID18 below the bad count", kK46m, 2048, 40, false, 39, 0, 0, 0, "\t=>Max. Bad Block Allowed=39(40)"},
      {"CK46m ID19 too large", kK46m, 2048, 0, false, 0, 2000, 0, 0, "\t### Error: Too many bad block.\r\n"},
      {"CK46m fewer good blocks than it keeps", kK46m, 1024, 1000, false, 0, 0, 0, 0, "Too many bad block"},
      {"CJ90_6X under one zone", kJ90, 1000, 0, false, 0, 0, 0, 0, "Too many bad block"},
      {"CK462B allowance passes one over", kK462B, 2000, 38, true, 0, 0, 0, 1, "\tMax. Bad Block Allowed = 37(37)\r\n"},
      {"CK462B allowance", kK462B, 2000, 39, true, 0, 0, 0, 0, "### Error: Too many bad block.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.total, uint16_t(c.total), Spread(c.bad, c.bad * 3 < c.total ? 3 : 1, 1));
    OldGenOptions o;
    o.id17 = c.id17;
    o.id18 = c.id18;
    o.id19 = c.id19;
    WTableFlash f = Flash(c.form.chip, 1);
    f.isToshiba = c.toshiba;
    WTableResult r = RunForm(rig, c.form, o, f);
    EXPECT_EQ(r.ok, c.ok) << rig.log;
    EXPECT_NE(rig.log.find(c.logged), std::string::npos) << rig.log;
    if (!c.ok) {
      EXPECT_EQ(r.errorCode, RESULT_BOUNDARY_MISMATCH);
      EXPECT_EQ(rig.flash.writes, 0);
    }
  }
}

TEST(RelinkPreformat, Ck410aSysbootRecordByteByByte) {
  Rig rig(1024, 1024);
  OldGenOptions o;  // ID13 1, ID14 0xFF, ID1 0x42 (no 0x42 rule here), ID2 0x26, ID3 0xFFFF
  WTableFlash f = Flash(0x75, 1);
  f.cbOption = 0x3C;
  f.noCacheProgram = true;
  WTableResult r = RunForm(rig, kK410A, o, f);
  ASSERT_EQ(r.ok, 1) << rig.log;
  const WTableLayout& L = r.layout;
  // R = 31 + 2 x 7 = 45; L = 1024 - 0 - 45 = 979; N = 978.
  EXPECT_EQ(L.reserved, 45u);
  EXPECT_EQ(L.dataBlocks, 978u);
  uint8_t want[64];
  std::memset(want, 0xFF, 64);
  const uint8_t head[] = {0x5A, 0xA5, 0xA5, 0x5A, 0, 0, 0, 0};
  std::memcpy(want, head, 8);
  PutBE32(want + 8, 978 * 256);
  PutBE16(want + 12, L.reserveSystemBlock);
  want[20] = 0;
  want[21] = 2;
  want[22] = 0;
  want[23] = uint8_t(489);
  want[30] = 0;
  want[31] = 0x33;
  want[32] = 0x42;
  want[33] = 0x12;  // timing of 0x26
  PutBE16(want + 34, L.infoBlock);
  PutBE16(want + 36, 64 * 32 - 0x20);
  want[38] = 0;
  want[39] = 1;
  want[40] = 7;  // ID4 0xFF
  want[41] = 0;
  want[42] = 0;
  want[43] = 0x75;
  want[44] = 0x14 | 0x80 | 0x01 | 0x02 | 0x20;  // enable byte 0xFF from ID3
  want[45] = 0x26;
  PutBE16(want + 46, L.spareBlock);
  want[50] = 0xCF | 0x20;  // auxOption clear; no-cache set; multi-plane clear
  want[51] = 0x3C;
  const std::vector<uint8_t>& boot = *rig.flash.Page(L.sysbootBlock, 0);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(boot[i], want[i]) << "byte " << i;
  for (int c = 1; c < 8; ++c) EXPECT_EQ(0, std::memcmp(boot.data(), boot.data() + 64 * c, 64));
  const uint8_t marks[6] = {0x80, 0, 0, 0, 0x80, 0xF0};
  EXPECT_EQ(0, std::memcmp(boot.data() + 2048, marks, 6));
  EXPECT_EQ(rig.flash.Page(L.sysbootBlock, 1), nullptr);
  EXPECT_EQ(r.work.timingByte, 0x12);
  sim::SysAreaMap m;
  std::string why;
  ASSERT_TRUE(rig.Decode(&m, &why)) << why;
  EXPECT_EQ(m.capacitySectors, 978u * 256);
}

// The DPLL bytes: ID7 to ID11 from ID6's CE count on, ID9 the enable byte
// (SYSBOOT byte 44 bit 0x20); none of it on the non-C chips.
TEST(RelinkPreformat, DpllBytesAndTheCeCountOverride) {
  struct Case {
    const char* name;
    const Form& form;
    uint8_t ce;
    uint8_t b32, b33, b40, b41, b45;
    bool enable;
  } cases[] = {
      {"one CE: ID1/ID2/ID4/ID5", kK410A, 1, 0x11, TimingByteFromDpll(0x26), 3, 4, 0x26, false},
      {"two CEs: ID7/ID8/ID9/ID10/ID11", kK410A, 2, 0x55, TimingByteFromDpll(0x44), 9, 8, 0x44, true},
      {"Win form, two CEs", kK462B, 2, 0x55, TimingByteFromDpll(0x44), 9, 8, 0x44, true},
      {"CJ90_6X never writes them", kJ90, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(2048, 1024);
    OldGenOptions o;
    o.id1 = 0x111;
    o.id3 = 0;
    o.id4 = 3;
    o.id5 = 4;
    o.id6 = 2;
    o.id7 = 0x255;
    o.id8 = 0x44;
    o.id9 = 1;
    o.id10 = 9;
    o.id11 = 8;
    WTableResult r = RunForm(rig, c.form, o, Flash(c.form.chip, c.ce));
    ASSERT_EQ(r.ok, 1) << rig.log;
    const std::vector<uint8_t>& boot = *rig.flash.Page(r.layout.sysbootBlock, 0);
    EXPECT_EQ(boot[32], c.b32);
    EXPECT_EQ(boot[33], c.b33);
    EXPECT_EQ(boot[40], c.b40);
    EXPECT_EQ(boot[41], c.b41);
    EXPECT_EQ(boot[45], c.b45);
    EXPECT_EQ((boot[44] & 0x20) != 0, c.enable);
    EXPECT_EQ(boot[48], 0xFF);
  }
}

// CJ90_6X's SYSBOOT has none of the C bytes, its Relink page names the FAT
// blocks as 0x0000 when they are off and still its FAT-Table block.
TEST(RelinkPreformat, Cj90SysbootAndRelinkPage) {
  for (bool fat : {true, false}) {
    SCOPED_TRACE(fat);
    Rig rig(2048, 1024, {3, 1500});
    OldGenOptions o;
    o.id13 = fat;
    WTableFlash f = Flash(0x60, 2);
    f.ablFlash = true;
    f.cbOption = 0x3C;
    WTableResult r = RunForm(rig, kJ90, o, f);
    ASSERT_EQ(r.ok, 1) << rig.log;
    const WTableLayout& L = r.layout;
    const std::vector<uint8_t>& boot = *rig.flash.Page(L.sysbootBlock, 0);
    for (int i : {32, 33, 36, 37, 38, 39, 40, 41, 45, 48, 49, 50, 51}) EXPECT_EQ(boot[i], 0xFF) << i;
    EXPECT_EQ(boot[42], 0);
    EXPECT_EQ(boot[43], 0x14);
    // 2 CEs: 0x14; 0x80 although the flash is ABL (not a C chip).
    EXPECT_EQ(boot[44], 0x14 | 0x80 | (fat ? 0x01 : 0) | 0x02 | 0x20);
    // Mode 0: R = 22 (4 without FAT blocks), Z = 2 x 978.
    EXPECT_EQ(L.dataBlocks, 1956u);
    const std::vector<uint8_t>& relink = *rig.flash.Page(L.spareBlock, 0);
    EXPECT_EQ(relink[2048], 0x20);
    EXPECT_NE(L.fatTableBlock, NO_BLOCK);
    EXPECT_EQ(Word(relink, 46), L.fatTableBlock);
    for (unsigned i = 0; i < 17; ++i) EXPECT_EQ(Word(relink, 12 + 2 * i), fat ? L.fatBlocks[i] : 0x0000) << i;
    EXPECT_EQ(0, std::memcmp(relink.data(), relink.data() + 64 * 7, 64));
    EXPECT_EQ(Word(relink, 2), L.spareList.size());
    for (size_t i = 0; i < L.spareList.size(); ++i) EXPECT_EQ(Word(relink, 512 + 2 * i), L.spareList[i]);
    if (!fat) {
      // The SYSBOOT page's upper bytes keep the Relink page's list.
      EXPECT_EQ(0, std::memcmp(boot.data() + 512, relink.data() + 512, 1536));
    }
    // Booting shows the seventeen 0x0000 entries are not taken for blocks.
    sim::SysAreaMap m;
    std::string why;
    ASSERT_TRUE(rig.Decode(&m, &why)) << why;
    EXPECT_EQ(m.capacitySectors, 1956u * 256);
  }
}

// The pages of the Relink form are zero where the W.Table form has 0xFF.
TEST(RelinkPreformat, InfoAndWTablePagesZeroFilled) {
  Rig rig(1024, 1024);
  WTableResult r = RunForm(rig, kK46m, OldGenOptions(), Flash(0x71, 1));
  ASSERT_EQ(r.ok, 1) << rig.log;
  const WTableLayout& L = r.layout;
  const std::vector<uint8_t>& info = *rig.flash.Page(L.infoBlock, 0);
  EXPECT_EQ(Word(info, 0), L.tableBlocks[0]);
  EXPECT_EQ(Word(info, 2), L.tableBlocks[1]);
  for (int i = 4; i < 2048; ++i) ASSERT_EQ(info[i], 0) << i;
  EXPECT_EQ(info[2048], 0x40);
  EXPECT_EQ(info[2048 + 6], 0);
  const std::vector<uint8_t>& wt = *rig.flash.Page(L.tableBlocks[0], 0);
  for (int i = 1024; i < 1536; ++i) ASSERT_EQ(wt[i], 0) << i;
  EXPECT_EQ(wt[1536], 0xFF);
  EXPECT_EQ(wt[1998], 0);
  EXPECT_EQ(wt[2032], 0);
  EXPECT_EQ(wt[2048], 0x10);
  EXPECT_EQ(wt[2048 + 8], 0);
  // ID14 0xFF: the second reserve block is named.
  EXPECT_NE(Word(wt, 2014), NO_BLOCK);
  // Every data block's first page carries its index within its table.
  const uint16_t first = Word(wt, 2 * 10);
  const std::vector<uint8_t>* mark = rig.flash.Page(first, 0);
  ASSERT_NE(mark, nullptr);
  const uint8_t want[6] = {0, 5, 0xFF, 0, 5 ^ 0xFF, 0xF0};
  EXPECT_EQ(0, std::memcmp(mark->data() + 2048, want, 6));
}

// Win form on chip 0x74: FAT pages on page 0, the FAT-Table and W.Table
// pages on the page-order table's first page, bytes 36-37 by 32 pages;
// chip 0x76 by 16 with its FAT pages on the order's page too.
TEST(WinPreformat, PageOrderAndChipRules) {
  struct Case {
    uint8_t chip;
    uint8_t fatPage;
  } cases[] = {{0x74, 0}, {0x76, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.chip));
    Rig rig(2048, 1024, {7, 900});
    WTableFlash f = Flash(c.chip, 2);
    f.ablFlash = true;  // order 2, 3, 6, 7, ...
    f.modeOption5 = true;
    OldGenOptions o;
    o.id12 = 0x30;
    WTableResult r = RunForm(rig, kK462B, o, f);
    ASSERT_EQ(r.ok, 1) << rig.log;
    const WTableLayout& L = r.layout;
    for (unsigned v = 0; v < 8; ++v) {
      EXPECT_NE(rig.flash.Page(L.fatBlocks[2 * v], c.fatPage), nullptr) << v;
      if (c.fatPage) {
        EXPECT_EQ(rig.flash.Page(L.fatBlocks[2 * v], 0), nullptr) << v;
      }
    }
    EXPECT_NE(rig.flash.Page(L.fatTableBlock, 2), nullptr);
    EXPECT_NE(rig.flash.Page(L.tableBlocks[0], 2), nullptr);
    EXPECT_EQ(rig.flash.Page(L.tableBlocks[0], 0), nullptr);
    const std::vector<uint8_t>& boot = *rig.flash.Page(L.sysbootBlock, 0);
    EXPECT_EQ(Word(boot, 36), 64 * (c.chip == 0x76 ? 16 : 32) - 0x30);
    EXPECT_EQ(boot[38], 0);
    EXPECT_EQ(boot[39], 1);
    EXPECT_EQ(boot[43], c.chip);
    EXPECT_EQ(Word(boot, 24), L.extraSystem[0]);
    EXPECT_EQ(Word(boot, 26), L.extraSystem[1]);
    // Flash mode clear 0xF3, modeOption4 clear 0x04, modeOption5 set.
    EXPECT_EQ(boot[50], 0xF7);
    EXPECT_EQ(boot[44] & 0x80, 0);  // ABL flash
    const std::vector<uint8_t>& order = *rig.flash.Page(L.sysbootBlock, 1);
    EXPECT_EQ(order[0], 2);
    EXPECT_EQ(order[1], 3);
    EXPECT_EQ(order[63], 127);
    EXPECT_EQ(order[64], 0xFF);
    // R = 23 + 4 x 7 + 2 = 53.
    EXPECT_EQ(L.reserved, 53u);
    sim::SysAreaMap m;
    std::string why;
    ASSERT_TRUE(rig.Decode(&m, &why)) << why;
    // A firmware that looks for the FAT pages elsewhere does not boot.
    rig.fatPagesByOrder = !rig.fatPagesByOrder;
    EXPECT_FALSE(rig.Decode(&m, &why));
  }
}

// The page order is the one the flash was identified with: the workarounds
// clear bigBlockKind for the takers, not for the order.
TEST(WinPreformat, PageOrderFromTheIdentifiedFlash) {
  Rig rig(1024, 1024);
  WTableFlash f = Flash(0x76, 1);
  f.bigBlockKind = false;
  f.bigBlockAtIdentify = true;
  WTableResult r = RunForm(rig, kK462B, OldGenOptions(), f);
  ASSERT_EQ(r.ok, 1) << rig.log;
  EXPECT_EQ((*rig.flash.Page(r.layout.sysbootBlock, 1))[0], 1);
  EXPECT_NE(rig.flash.Page(r.layout.tableBlocks[0], 1), nullptr);
}

TEST(WinPreformat, HundredDataBlocksGiveOneTableUnderItsCaption) {
  Rig rig(1024, 1024);
  OldGenOptions o;
  o.id19 = 100;
  WTableResult r = RunForm(rig, kK462B, o, Flash(0x74, 1));
  ASSERT_EQ(r.ok, 1) << rig.log;
  ASSERT_EQ(r.layout.tableBlocks.size(), 1u);
  EXPECT_EQ(rig.captions.front(), "Set Win-0");
  EXPECT_EQ(std::count(rig.captions.begin(), rig.captions.end(), std::string("Set Win-0")), 1);
  EXPECT_EQ(rig.captions[1], "Set Relink-0");
  const std::vector<uint8_t>& wt = *rig.flash.Page(r.layout.tableBlocks[0], 0);
  EXPECT_NE(Word(wt, 2 * 99), NO_BLOCK);
  EXPECT_EQ(Word(wt, 2 * 100), NO_BLOCK);
  const std::vector<uint8_t>& boot = *rig.flash.Page(r.layout.sysbootBlock, 0);
  EXPECT_EQ(boot[21], 1);
  EXPECT_EQ(boot[23], 50);
  EXPECT_NE(rig.log.find("\tData block = 100 / "), std::string::npos) << rig.log;
  sim::SysAreaMap m;
  std::string why;
  ASSERT_TRUE(rig.Decode(&m, &why)) << why;
  EXPECT_EQ(m.logicalToPhysical.size(), 100u);
}

// A failed page write stops the Preformat with 25 in every class (CJ90_6X
// included), and what was left on the flash does not boot. Each class logs
// its line for it, but CJ90_6X, which logs none. A W.Table page or a
// data-block mark that does not take lets the later tables be written; the
// Info page is not.
TEST(RelinkPreformat, FailedPageWritesGiveCode25) {
  enum Target { Info, Relink, Sysboot, Table, Fat, FatTable, OrderPage, Mark };
  struct Case {
    const Form& form;
    Target target;
    const char* logged;  // null: no line
  } cases[] = {
      {kK410A, Info, "\t### Error: Info-block write failed.\r\n"},
      {kK410A, Relink, "\t### Error: Relink-block write failed.\r\n"},
      {kK410A, Sysboot, "\t### Error: SysBoot-block write failed.\r\n"},
      {kK410A, Table, "\t### Error: Init WinInfo-block write failed.(Addr="},
      {kK46m, Sysboot, "### Error: Boot-block(page-2) write failed.\r\n"},
      {kK46m, Table, "\t### Error: Init WinInfo-block write failed.\r\n"},
      {kJ90, Info, nullptr},
      {kJ90, Relink, nullptr},
      {kJ90, Table, nullptr},
      {kJ90, Fat, nullptr},
      {kJ90, FatTable, nullptr},
      {kJ90, Sysboot, nullptr},
      {kK462B, Table, "\t### Error: Init WinInfo-block write failed.\r\n"},
      {kK462B, Sysboot, "### Error: Boot-block write failed.\r\n"},
      {kK462B, OrderPage, "### Error: Boot-block(page-2) write failed.\r\n"},
      {kK410A, Mark, "\t### Write Error: data block 0x"},
      {kK46m, Mark, "\t### Write Error: data block 0x"},
      {kJ90, Mark, nullptr},
      {kK462B, Mark, "\t### Write Error: data block 0x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.form.name) + " " + std::to_string(int(c.target)));
    Rig probe(1024, 1024);
    WTableResult p = RunForm(probe, c.form, OldGenOptions(), Flash(c.form.chip, 1));
    ASSERT_EQ(p.ok, 1) << probe.log;
    const WTableLayout& L = p.layout;
    ASSERT_GE(L.tableBlocks.size(), 2u);
    sim::SysAreaMap pm;
    std::string pwhy;
    ASSERT_TRUE(probe.Decode(&pm, &pwhy)) << pwhy;
    // Mark: the first block of data pair 1.
    const uint16_t targets[] = {L.infoBlock,    L.spareBlock,     L.sysbootBlock, L.tableBlocks[0],
                                L.fatBlocks[4], L.fatTableBlock, L.sysbootBlock, pm.logicalToPhysical[2]};
    Rig rig(1024, 1024);
    if (c.target == OrderPage)
      rig.flash.failPages.insert({targets[c.target], 1});
    else
      rig.flash.failWritesTo.insert(targets[c.target]);
    WTableResult r = RunForm(rig, c.form, OldGenOptions(), Flash(c.form.chip, 1));
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.errorCode, RESULT_PREFORMAT);
    if (c.logged) {
      EXPECT_NE(rig.log.find(c.logged), std::string::npos) << rig.log;
    } else {
      EXPECT_EQ(rig.log.find("### "), std::string::npos) << rig.log;
    }
    if (c.target == Mark && c.logged) {
      char line[64];
      std::snprintf(line, sizeof line, "\t### Write Error: data block 0x%04X\r\n", unsigned(targets[Mark]));
      EXPECT_NE(rig.log.find(line), std::string::npos) << rig.log;
    }
    if (c.target == Table || c.target == Mark) {
      // The first table failed; the second was still written, the Info page not.
      EXPECT_NE(rig.flash.Page(L.tableBlocks[1], 0), nullptr);
      EXPECT_EQ(rig.flash.Page(L.infoBlock, 0), nullptr);
    }
    sim::SysAreaMap m;
    std::string why;
    if (c.target != OrderPage) {
      EXPECT_FALSE(rig.Decode(&m, &why));
    }
  }
}

// The allowance forms size the drive by the bad blocks they allow: L =
// total - A - R, even where the check lets A be one below the blocks
// really bad. 1024 blocks, 10 bad, ID18 = 9:
// - CK464Byte (chip 0x86): R = 5 + 18 + 8 + 2 units x 7 = 45; L = 1024 - 9
//   - 45 = 970, N = 970 (good - R = 969 would give 968);
// - CK462B: R = 23 + 2 units x 7 = 37; L = 1024 - 9 - 37 = 978, N = 978.
// Both log the allowance against the count less one: "= 9(9)".
TEST(AllowancePreformat, OneBelowTheBadCountSizesByTheAllowance) {
  struct Case {
    const char* name;
    const Form* form;  // null: CK464Byte's W.Table form
    uint8_t chip;
    const char* dataLine;
    uint32_t N;
  } cases[] = {
      {"CK464Byte", nullptr, 0x86, "\tData block = 970 / 45 / 1024\r\n", 970},
      {"CK462B", &kK462B, 0x76, "\tData block = 978 / 37 / 1024\r\n", 978},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(1024, 1024, Spread(10, 50, 100));
    OldGenOptions o;
    o.id18 = 9;
    const WTableResult r = c.form ? RunForm(rig, *c.form, o, Flash(c.chip, 1))
                                  : rig.Run(WTableForm::K464, o, Flash(c.chip, 1));
    ASSERT_EQ(r.ok, 1) << rig.log;
    EXPECT_NE(rig.log.find("\tMax. Bad Block Allowed = 9(9)\r\n"), std::string::npos) << rig.log;
    EXPECT_NE(rig.log.find(c.dataLine), std::string::npos) << rig.log;
    EXPECT_EQ(r.layout.dataBlocks, c.N);
    EXPECT_EQ(r.cisDataValue, c.N * 64 * 4);
    sim::SysAreaMap m;
    std::string why;
    ASSERT_TRUE(rig.Decode(&m, &why)) << why;
    EXPECT_EQ(m.capacitySectors, c.N * 64 * 4);
  }
}

// A map that has fewer usable blocks than the counts say: no block left for
// the SYSBOOT page, for the system blocks after it (FAT, FAT-Table, Info,
// reserve, Relink), or (the system blocks and the first table's pairs
// taken) for the first W.Table page. Code 25, no page of the area written
// (only the marks of the data blocks the table took), and each class's
// line; CJ90_6X logs none.
TEST(RelinkPreformat, NoBlockLeftForASystemPage) {
  struct Case {
    const Form& form;
    uint32_t usable;     // blocks 0 to usable - 1 stay in the map
    int writes;          // 40 usable: 1 SYSBOOT and 21 system blocks, 9 data pairs
    const char* logged;  // null: no line
    uint8_t id13 = 1;    // 0: no FAT blocks to take
  } cases[] = {
      {kK410A, 0, 0, "\t### Error: Info-block write failed.\r\n"},
      {kK46m, 0, 0, "### Error: Not enough good block for system boot.\r\n"},
      {kJ90, 0, 0, nullptr},
      {kK410A, 1, 0, "\t### Error: no good block left for the system area.\r\n"},
      {kK46m, 1, 0, "\t### Error: no good block left for the system area.\r\n"},
      {kJ90, 1, 0, nullptr},
      {kJ90, 10, 0, nullptr},
      {kJ90, 4, 0, nullptr, 0},
      {kK410A, 40, 9, "\t### Error: Init WinInfo-block write failed.\r\n"},
      {kK46m, 40, 9, "\t### Error: Init WinInfo-block write failed.\r\n"},
      {kJ90, 40, 9, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.form.name) + " with " + std::to_string(c.usable) + " usable blocks");
    Rig rig(2048, 2048);
    std::fill(rig.good.begin(), rig.good.end(), uint8_t(0));
    for (uint32_t b = 0; b < c.usable; ++b) rig.good[b >> 3] |= uint8_t(1u << (b & 7));
    OldGenOptions o;
    o.id13 = c.id13;
    WTableResult r = RunForm(rig, c.form, o, Flash(c.form.chip, 1));
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.errorCode, RESULT_PREFORMAT);
    EXPECT_EQ(rig.flash.writes, c.writes);
    EXPECT_EQ(r.layout.tableBlocks.size(), 0u);
    if (c.logged) {
      EXPECT_NE(rig.log.find(c.logged), std::string::npos) << rig.log;
    } else {
      EXPECT_EQ(rig.log.find("### Error"), std::string::npos) << rig.log;
    }
  }
}

// Half-unit planes whose zone groups cover only the first blocks: the pairs
// run out while blocks remain. The Relink form cannot shrink its capacity
// (the SYSBOOT counts the data blocks), so the Preformat fails with 25
// rather than leave logical blocks unmapped.
TEST(RelinkPreformat, PairsRunningOutFailRatherThanLeaveBlocksUnmapped) {
  for (const Form* f : kForms) {
    SCOPED_TRACE(f->name);
    Rig rig(1024, 1024);
    rig.geo.bigBlockKind = true;
    rig.geo.planeUnitBlocks = 32;
    WTableFlash fl = Flash(f->chip, 1);
    WTableResult r = RunForm(rig, *f, OldGenOptions(), fl);
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.errorCode, RESULT_PREFORMAT);
    EXPECT_NE(rig.log.find("not enough good blocks to pair the data blocks"), std::string::npos) << rig.log;
    sim::SysAreaMap m;
    std::string why;
    EXPECT_FALSE(rig.Decode(&m, &why));
  }
}

// Every class on a table of maps: the area boots, maps the capacity with no
// block twice, no bad block and no system block.
TEST(RelinkPreformat, EveryClassBootsOnATableOfMaps) {
  struct Map {
    uint32_t total;
    uint16_t perChip;
    uint8_t ce;
    std::set<uint32_t> bad;
    bool multiPlane;
  } maps[] = {
      {1024, 1024, 1, {}, false},
      {2048, 1024, 2, {0, 1, 1023, 1024, 2047}, false},
      {4096, 1024, 4, Spread(90, 41, 2), false},
      {2048, 2048, 1, Spread(40, 50, 7), true},
  };
  for (const Form* f : kForms) {
    for (const Map& mp : maps) {
      SCOPED_TRACE(std::string(f->name) + " " + std::to_string(mp.total) + (mp.multiPlane ? " multi-plane" : ""));
      Rig rig(mp.total, mp.perChip, mp.bad);
      rig.form = sim::SysAreaForm::Relink;
      WTableFlash fl = Flash(f->chip, mp.ce);
      WTableResult r = rig.RunRelink(f->rules, f->takers(), OldGenOptions(), fl, mp.multiPlane);
      ASSERT_EQ(r.ok, 1) << rig.log << int(r.errorCode);
      sim::SysAreaMap m;
      std::string why;
      ASSERT_TRUE(rig.Decode(&m, &why)) << why;
      EXPECT_EQ(m.capacitySectors, r.cisDataValue);
      EXPECT_EQ(m.logicalToPhysical.size(), r.layout.dataBlocks);
      std::set<uint16_t> sys(m.systemBlocks.begin(), m.systemBlocks.end());
      std::set<uint16_t> seen;
      for (uint16_t b : m.logicalToPhysical) {
        EXPECT_TRUE(seen.insert(b).second);
        EXPECT_EQ(mp.bad.count(b), 0u);
        EXPECT_EQ(sys.count(b), 0u);
      }
    }
  }
}

// What the firmware refuses in a Relink area: counts that disagree with the
// capacity, a logical block the tables do not map, a data pair without its
// mark (the firmware finds its data pairs by it, as in a W.Table area); and
// a W.Table reading of an area whose last table is full (its pair count
// would be 256, the Relink byte 23 is 0).
TEST(SysAreaDecoder, RefusesInconsistentRelinkAreas) {
  struct Case {
    const char* name;
    int kind;
  } cases[] = {{"byte 23 disagrees", 0}, {"table count disagrees", 1}, {"a table entry erased", 2},
               {"read as a W.Table area", 3}, {"the mark of data pair 1 erased", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(1024, 1024);
    OldGenOptions o;
    o.id19 = 512;
    WTableResult r = RunForm(rig, kK46m, o, Flash(0x71, 1));
    ASSERT_EQ(r.ok, 1);
    sim::SysAreaMap m;
    std::string why;
    ASSERT_TRUE(rig.Decode(&m, &why)) << why;
    const WTableLayout& L = r.layout;
    std::vector<uint8_t>& boot = rig.flash.pages[uint64_t(L.sysbootBlock) * 64];
    if (c.kind == 0 || c.kind == 1) {
      for (int copy = 0; copy < 8; ++copy) boot[64 * copy + (c.kind == 0 ? 23 : 21)] ^= 1;
    } else if (c.kind == 2) {
      std::vector<uint8_t>& wt = rig.flash.pages[uint64_t(L.tableBlocks[0]) * 64];
      wt[20] = wt[21] = 0xFF;
    } else if (c.kind == 3) {
      rig.form = sim::SysAreaForm::WTable;
    } else {
      std::vector<uint8_t>& mark = rig.flash.pages[uint64_t(m.logicalToPhysical[2]) * 64];
      std::fill(mark.begin() + 2048, mark.end(), uint8_t(0xFF));
    }
    EXPECT_FALSE(rig.Decode(&m, &why));
    EXPECT_FALSE(why.empty());
    if (c.kind == 4) {
      EXPECT_NE(why.find("of pair 1 not marked"), std::string::npos) << why;
    }
  }
}
