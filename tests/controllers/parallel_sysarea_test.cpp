#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "settings/result_codes.h"
#include "controllers/k410ap.h"
#include "controllers/k420_parallel.h"
#include "controllers/k462bp.h"
#include "controllers/k464_parallel.h"
#include "controllers/k46m_parallel.h"
#include "settings/byte_order.h"
#include "sysarea_rig.h"

namespace {

using namespace sysarea_test;

constexpr uint16_t kPerChip = 512;  // two chips of 512 blocks: 1024 in all

struct PairClass {
  const char* name;
  uint8_t chip;
  const ParallelRow& row;
  sim::SysAreaForm firmwareForm;
  uint32_t reserved;         // R with FAT blocks and ID14 0xFF
  uint32_t reservedNoFatNoRate;  // R with ID13 and ID14 0
};

std::vector<PairClass> Classes() {
  return {
      {"CK420ParallelByte", 0x81, CK420ParallelByte::Row(), sim::SysAreaForm::WTable, 10 + 36 + 2 * 10, 10 + 2 * 8},
      {"CK464ParallelByte", 0x86, CK464ParallelByte::Row(), sim::SysAreaForm::WTable, 46 + 2 * 10, 10 + 2 * 8},
      {"CK410AP", 0x75, CK410AP::Row(), sim::SysAreaForm::Relink, 78 + 2 * 10, 42 + 2 * 8},
      {"CK46mParallelByte", 0x71, CK46mParallelByte::Row(), sim::SysAreaForm::Relink, 46 + 2 * 14 + 2 * 2, 10 + 2 * 14},
      {"CK462Bp", 0x76, CK462Bp::Row(), sim::SysAreaForm::Relink, 78 + 2 * 10, 42 + 2 * 8},
  };
}

OldGenOptions Options() {
  OldGenOptions o;
  o.id13 = 1;
  o.id14 = 0xFF;
  return o;
}

WTableResult RunClass(Rig& r, const PairClass& c, const OldGenOptions& opt, WTableFlash f) {
  r.form = c.firmwareForm;
  r.fatPagesByOrder = c.chip != 0x74;
  PairGeometry pg;
  pg.blocksPerChip = kPerChip;
  pg.chipCount = 2;
  pg.window = c.row.wholeChipWindows ? kPerChip : kPerChip / 2;
  pg.extendedWindows = c.row.extendedWindows;
  return r.RunPairs(c.row.base.sysAreaForm, c.row.base.relink, c.row.pairs, pg, opt, f);
}

bool OnChipA(uint16_t b) { return (b / kPerChip) % 2 == 0; }

TEST(ParallelSysArea, EachClassLaysItsAreaOverPairsAndTheFirmwareMapsIt) {
  const std::set<uint32_t> bad = {7, 300, kPerChip + 9, kPerChip + 511};
  for (const PairClass& c : Classes()) {
    for (bool plain : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (plain ? " without FAT blocks or rate" : ""));
      Rig r(2 * kPerChip, kPerChip, bad);
      OldGenOptions o = Options();
      if (plain) o.id13 = o.id14 = 0;
      const WTableResult res = RunClass(r, c, o, Flash(c.chip, 2));
      ASSERT_EQ(res.ok, 1) << r.log << " code " << int(res.errorCode);
      const WTableLayout& L = res.layout;
      EXPECT_EQ(L.reserved, plain ? c.reservedNoFatNoRate : c.reserved);
      // good - R, rounded down to even; the W.Table form maps what its pairs gave.
      const uint32_t logical = (1024 - 4 - L.reserved) & ~1u;
      if (c.firmwareForm == sim::SysAreaForm::Relink) {
        EXPECT_EQ(L.dataBlocks, logical);
      }
      EXPECT_LE(L.dataBlocks, logical);
      EXPECT_EQ(res.cisDataValue, L.dataBlocks * 64 * 4);
      // Blocks named on their own are chip-A blocks; the list holds pairs.
      std::vector<uint16_t> singles = {L.sysbootBlock, L.infoBlock, L.reserveSystemBlock, L.spareBlock};
      singles.insert(singles.end(), L.tableBlocks.begin(), L.tableBlocks.end());
      if (!plain) {
        singles.insert(singles.end(), std::begin(L.fatBlocks), std::end(L.fatBlocks));
        singles.push_back(L.fatTableBlock);
      }
      for (uint16_t b : singles) EXPECT_TRUE(OnChipA(b)) << b;
      ASSERT_EQ(L.spareList.size() % 2, 0u);
      ASSERT_FALSE(L.spareList.empty());
      for (size_t i = 0; i < L.spareList.size(); i += 2) {
        EXPECT_TRUE(OnChipA(L.spareList[i]));
        EXPECT_EQ(L.spareList[i + 1] / kPerChip, 1);
      }

      sim::SysAreaMap m;
      std::string why;
      ASSERT_TRUE(r.Decode(&m, &why)) << why << "\n" << r.log;
      EXPECT_EQ(m.capacitySectors, res.cisDataValue);
      for (size_t l = 0; l < m.logicalToPhysical.size(); ++l) {
        EXPECT_EQ(OnChipA(m.logicalToPhysical[l]), l % 2 == 0);
      }
    }
  }
}

// CK464ParallelByte on chips 0x83 and 0x87 takes its four reserved blocks
// as its byte-bus twin does, right after the SYSBOOT pair: chip-A blocks of
// same-index pairs from the pair map, filled just before. Two chips of 512,
// blocks 7, 300, 521 (partner of 9) and 1023 (partner of 511) bad: the
// SYSBOOT pair is the highest chip-A block whose partner is free, 510; the
// pair map then holds 0-6, 8, 10-299 and 301-509, so the reserved blocks
// are 0, 1, 2 and 3 and the first FAT block is 4.
TEST(ParallelSysArea, K464ParallelReservedPairsComeRightAfterTheSysbootPair) {
  const PairClass c = Classes()[1];
  Rig r(2 * kPerChip, kPerChip, {7, 300, kPerChip + 9, kPerChip + 511});
  const WTableResult res = RunClass(r, c, Options(), Flash(0x83, 2));
  ASSERT_EQ(res.ok, 1) << r.log << " code " << int(res.errorCode);
  EXPECT_EQ(res.layout.sysbootBlock, 510);
  ASSERT_TRUE(res.work.hasExtraReserved);
  EXPECT_EQ(std::vector<uint16_t>(res.work.extraReserved, res.work.extraReserved + 4),
            (std::vector<uint16_t>{0, 1, 2, 3}));
  EXPECT_EQ(res.layout.fatBlocks[0], 4);
}

// The firmware refuses an area whose pairs do not hold, or a data pair
// whose mark lost its chip-B half (it finds its data pairs by the mark over
// both chips' page 0).
TEST(ParallelSysArea, FirmwareRefusesAreasThatBreakThePairRules) {
  const PairClass c = Classes()[0];
  struct Case {
    const char* name;
    const char* why;
  } cases[] = {
      {"data pair on one chip", "not across the chips"},
      {"Info block on chip B", "on chip B"},
      {"data block is the partner of a system block", "system block in the data map"},
      {"spare list of half a pair", "half a pair"},
      {"chip-B half of pair 1's mark erased", "of pair 1 not marked"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Rig r(2 * kPerChip, kPerChip);
    const WTableResult res = RunClass(r, c, Options(), Flash(c.chip, 2));
    ASSERT_EQ(res.ok, 1) << r.log;
    const WTableLayout& L = res.layout;
    sim::SysAreaMap m;
    std::string why;
    ASSERT_TRUE(r.Decode(&m, &why)) << why;
    auto page = [&](uint16_t block, unsigned p) { return r.flash.pages.at(uint64_t(block) * 64 + p).data(); };
    const std::string name = k.name;
    if (name == "data pair on one chip") {
      // Pair 1's chip-A block in place of the chip-B half of pair 0 (pages
      // are set outright here, not programmed).
      PutBE16(page(L.tableBlocks[0], 0) + 2, m.logicalToPhysical[2]);
    } else if (name == "Info block on chip B") {
      uint8_t* s = page(L.sysbootBlock, 0);
      for (int i = 0; i < 8; ++i) PutBE16(s + 64 * i + 34, uint16_t(L.infoBlock + kPerChip));
    } else if (name == "data block is the partner of a system block") {
      PutBE16(page(L.tableBlocks[0], 0) + 2, uint16_t(L.spareBlock + kPerChip));
    } else if (name == "chip-B half of pair 1's mark erased") {
      std::memset(page(m.logicalToPhysical[3], 0) + 2048, 0xFF, 512);
    } else {
      uint8_t* s = page(L.spareBlock, 0);
      for (int i = 0; i < 8; ++i) PutBE16(s + 64 * i + 2, uint16_t(L.spareList.size() - 1));
    }
    EXPECT_FALSE(r.Decode(&m, &why));
    EXPECT_NE(why.find(k.why), std::string::npos) << why;
  }
}

TEST(ParallelSysArea, ListCaptionsByClass) {
  struct Case {
    size_t cls;
    const char* first;   // the first list caption, null: none
    const char* second;
  } cases[] = {
      {0, "Set Spare-2", "Set Spare-4"},  // after the first pair only
      {1, "Set Spare-0", "Set Spare-2"},
      {2, nullptr, nullptr},
      {3, nullptr, nullptr},
      {4, "Set Relink-0", "Set Relink-2"},
  };
  for (const Case& k : cases) {
    const PairClass c = Classes()[k.cls];
    SCOPED_TRACE(c.name);
    Rig r(2 * kPerChip, kPerChip);
    OldGenOptions o = Options();
    o.id19 = 800;  // a smaller disk leaves pairs for the list
    ASSERT_EQ(RunClass(r, c, o, Flash(c.chip, 2)).ok, 1) << r.log;
    std::vector<std::string> list;
    for (const std::string& s : r.captions)
      if (s.rfind("Set Spare-", 0) == 0 || s.rfind("Set Relink-", 0) == 0) list.push_back(s);
    if (!k.first) {
      EXPECT_TRUE(list.empty()) << list.front();
      continue;
    }
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(list[0], k.first);
    EXPECT_EQ(list[1], k.second);
  }
}

TEST(ParallelSysArea, FailuresGiveTheClassesLinesAndCodes) {
  struct Case {
    const char* name;
    size_t cls;
    int setup;  // 0: FAT block 0 fails; 1: no chip-B block at all; 2: too many bad
    uint8_t code;
    const char* line;
  } cases[] = {
      {"FAT page, W.Table form", 0, 0, RESULT_PREFORMAT, "\t### Error: FAT-block write failed.\r\n"},
      {"FAT page, CK464ParallelByte", 1, 0, RESULT_PREFORMAT, "### Error: FAT block write failed.\r\n"},
      {"no SYSBOOT pair", 0, 1, RESULT_PREFORMAT, "\t### Error: Info-block write failed.\r\n"},
      {"no SYSBOOT pair, CK464ParallelByte", 1, 1, RESULT_PREFORMAT,
       "### Error: Not enough good block for system boot.\r\n"},
      {"no SYSBOOT pair, Relink form", 3, 1, RESULT_PREFORMAT, "\t### Error: Info-block write failed.\r\n"},
      {"ID18 exceeded", 2, 2, RESULT_BOUNDARY_MISMATCH, "\t### Error: Too many bad block.\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const PairClass c = Classes()[k.cls];
    std::set<uint32_t> bad;
    if (k.setup == 1)
      for (uint32_t b = kPerChip; b < 2 * kPerChip; ++b) bad.insert(b);
    if (k.setup == 2) bad = {1, 2, 3};
    Rig r(2 * kPerChip, kPerChip, bad);
    if (k.setup == 0) r.flash.failWritesTo = {0};  // the first FAT block
    OldGenOptions o = Options();
    if (k.setup == 2) o.id18 = 2;
    const WTableResult res = RunClass(r, c, o, Flash(c.chip, 2));
    EXPECT_EQ(res.ok, 0);
    EXPECT_EQ(res.errorCode, k.code);
    EXPECT_NE(r.log.find(k.line), std::string::npos) << r.log;
  }
}

TEST(ParallelSysArea, K464ParallelChip88NeverUsesGlobalDirc) {
  const PairClass c = {"CK464ParallelByte 0x88", 0x88, CK464ParallelByte::Row(), sim::SysAreaForm::WTable, 0, 0};
  for (uint8_t id14 : {uint8_t(0xFF), uint8_t(2), uint8_t(0)}) {
    SCOPED_TRACE(int(id14));
    Rig r(2 * kPerChip, kPerChip);
    OldGenOptions o = Options();
    o.id14 = id14;
    const WTableResult res = RunClass(r, c, o, Flash(0x88, 2));
    ASSERT_EQ(res.ok, 1) << r.log;
    EXPECT_TRUE(res.layout.globalDirc.empty());
    EXPECT_EQ(r.log.find("GLOBAL DIRC"), std::string::npos);
    // Any nonzero rate is rate 1: ten reserved per 512 and the second reserve block.
    EXPECT_EQ(res.layout.reserved, id14 ? 46u + 20 : 46u + 16);
    const uint8_t* sysboot = r.flash.Page(res.layout.sysbootBlock, 0)->data();
    EXPECT_EQ(sysboot[14], 0xFF);
    EXPECT_EQ((sysboot[44] & 0x02) != 0, id14 != 0);
  }
}

TEST(ParallelSysArea, K46mParallelOptionByteFollowsAblAndAux) {
  struct Case {
    bool abl, aux;
    uint8_t byte50;
  } cases[] = {{false, false, 0xFF}, {true, false, 0xFF}, {false, true, 0xFF}, {true, true, 0xFE}};
  for (const Case& k : cases) {
    const PairClass c = Classes()[3];
    Rig r(2 * kPerChip, kPerChip);
    WTableFlash f = Flash(0x77, 2);
    f.ablFlash = k.abl;
    f.auxOption = k.aux;
    const WTableResult res = RunClass(r, c, Options(), f);
    ASSERT_EQ(res.ok, 1) << r.log;
    const uint8_t* sysboot = r.flash.Page(res.layout.sysbootBlock, 0)->data();
    EXPECT_EQ(sysboot[50], k.byte50) << k.abl << k.aux;
    EXPECT_EQ(sysboot[43], 0x72);  // 0x77 is written as 0x72
  }
}

}  // namespace
