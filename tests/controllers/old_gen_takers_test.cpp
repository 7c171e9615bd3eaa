#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "controllers/old_gen_takers.h"

using namespace qel;

namespace {

struct Maps {
  std::vector<uint8_t> good = std::vector<uint8_t>(BLOCK_MAP_BYTES, 0);
  std::vector<uint8_t> pair = std::vector<uint8_t>(BLOCK_MAP_BYTES, 0);
  uint32_t count = 0;
  void SetAll(uint32_t total) {
    for (uint32_t b = 0; b < total; ++b) Set(b);
  }
  void Set(uint32_t b) {
    if (!(good[b >> 3] >> (b & 7) & 1)) ++count;
    good[b >> 3] |= uint8_t(1u << (b & 7));
  }
  void Clear(uint32_t b) {
    if (good[b >> 3] >> (b & 7) & 1) --count;
    good[b >> 3] &= uint8_t(~(1u << (b & 7)));
  }
  bool IsSet(uint32_t b) const { return good[b >> 3] >> (b & 7) & 1; }
};

TakerGeometry ChipGeo(uint32_t total, uint16_t perChip) {
  TakerGeometry g;
  g.totalBlocks = total;
  g.blocksPerChip = perChip;
  g.planeUnitBlocks = perChip;
  return g;
}

}  // namespace

TEST(BlockTaker, ChipPlanesAlternateAndFallBackWhenAPlaneIsEmpty) {
  Maps m;
  m.SetAll(256);
  // Chip 1 (blocks 128-255) has nothing left.
  for (uint32_t b = 128; b < 256; ++b) m.Clear(b);
  BlockTaker t(m.good.data(), m.pair.data(), &m.count, ChipGeo(256, 128), K420TakerRules());
  uint16_t a = t.GetGoodBlock(0);
  uint16_t b = t.GetGoodBlock(1);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);  // plane 1 empty: a plane-0 block
  EXPECT_EQ(m.count, 126u);
  EXPECT_FALSE(m.IsSet(0));
  EXPECT_FALSE(m.IsSet(1));
}

TEST(BlockTaker, ChipPlanesTakeFromTheirOwnChips) {
  Maps m;
  m.SetAll(512);
  BlockTaker t(m.good.data(), m.pair.data(), &m.count, ChipGeo(512, 128), K420TakerRules());
  // Plane 1 = chips 1 and 3.
  EXPECT_EQ(t.GetGoodBlock(1), 128);
  EXPECT_EQ(t.GetGoodBlock(0), 0);
  for (uint32_t b = 129; b < 256; ++b) m.Clear(b);
  EXPECT_EQ(t.GetGoodBlock(1), 384);  // jumps over chip 2
}

TEST(BlockTaker, EveryBlockHandedOutOnceUntilNone) {
  Maps m;
  m.SetAll(1024);
  for (uint32_t b : {3u, 17u, 500u, 1023u}) m.Clear(b);
  for (bool multi : {false, true}) {
    Maps w = m;
    TakerGeometry g = ChipGeo(1024, 512);
    g.multiPlane = multi;
    BlockTaker t(w.good.data(), w.pair.data(), &w.count, g, K420TakerRules());
    if (multi) t.MovePairsToPairMap();
    std::set<uint16_t> seen;
    for (int i = 0; i < 2000; ++i) {
      uint16_t b = t.GetGoodBlock(i & 1);
      if (b == NO_BLOCK) break;
      EXPECT_TRUE(m.IsSet(b)) << b;
      EXPECT_TRUE(seen.insert(b).second) << "twice: " << b;
    }
    EXPECT_EQ(seen.size(), 1020u) << multi;
    EXPECT_EQ(w.count, 0u);
  }
}

TEST(BlockTaker, TwoPlaneBranchReturnsPendingPartnerAfterPair) {
  Maps m;
  m.SetAll(64);
  m.Clear(1);  // block 0 stays single
  TakerGeometry g = ChipGeo(64, 64);
  g.multiPlane = true;
  BlockTaker t(m.good.data(), m.pair.data(), &m.count, g, K420TakerRules());
  t.MovePairsToPairMap();
  EXPECT_EQ(t.GetGoodBlock(0), 0);   // the single first
  EXPECT_EQ(t.GetGoodBlock(1), 2);   // then a pair's even block
  EXPECT_EQ(t.pendingBlock, 3);
  EXPECT_EQ(t.GetGoodBlock(0), 3);   // and its partner
  uint16_t a, b;
  t.GetGoodBlockPair(&a, &b);
  EXPECT_EQ(a, 4);
  EXPECT_EQ(b, 5);
  EXPECT_EQ(m.count, 63u - 5u);
}

TEST(BlockTaker, HalfUnitGroupsMoveOnAndEndPastGroupSeven) {
  Maps m;
  TakerGeometry g = ChipGeo(1024, 1024);
  g.planeUnitBlocks = 128;  // units of 64 blocks (8 bytes)
  g.bigBlockKind = true;
  // Group 0: one free block in the low unit only.
  m.Set(5);
  // Group 1: low unit 128.., high unit 192..
  m.Set(130);
  m.Set(200);
  // Group 3: again a lone block.
  m.Set(385);
  BlockTaker t(m.good.data(), m.pair.data(), &m.count, g, K420TakerRules());
  uint16_t a, b;
  t.GetGoodBlockPair(&a, &b);
  EXPECT_EQ(a, 130);
  EXPECT_EQ(b, 200);
  EXPECT_EQ(t.groupIndex, 1);
  EXPECT_FALSE(m.IsSet(5));  // the lone block of group 0 is lost
  t.GetGoodBlockPair(&a, &b);
  EXPECT_EQ(a, NO_BLOCK);
  EXPECT_EQ(b, NO_BLOCK);
  EXPECT_EQ(t.groupIndex, 8);
  EXPECT_FALSE(m.IsSet(385));
  t.FillBlockPairTable(4);
  EXPECT_TRUE(t.tableExhausted);
  EXPECT_EQ(t.lastTablePairs, 0);
}

TEST(BlockTaker, HynixMultiChipPairingEndsWhenBlocksRunOut) {
  Maps m;
  TakerGeometry g = ChipGeo(256, 128);
  g.hynixMultiChip = true;
  // Every block on its own chip: no pair on one chip can ever be formed.
  m.Set(0);
  m.Set(128);
  BlockTaker t(m.good.data(), m.pair.data(), &m.count, g, K420TakerRules());
  uint16_t a, b;
  t.GetGoodBlockPair(&a, &b);
  EXPECT_EQ(a, NO_BLOCK);
  EXPECT_EQ(b, NO_BLOCK);
  // And with a partner on the same chip the pair is found.
  Maps n;
  n.Set(0);
  n.Set(128);
  n.Set(129);
  BlockTaker u(n.good.data(), n.pair.data(), &n.count, g, K420TakerRules());
  u.GetGoodBlockPair(&a, &b);
  EXPECT_EQ(a / 128, b / 128);
}

TEST(BlockTaker, StHynixPairsStayInOneHalfOfTheCe) {
  Maps m;
  TakerGeometry g = ChipGeo(1024, 1024);
  g.stOrHynixFlash = true;
  g.planeBlocks = 512;
  m.Set(10);
  m.Set(600);
  m.Set(700);
  BlockTaker t(m.good.data(), m.pair.data(), &m.count, g, K420TakerRules());
  t.FillBlockPairTable(2);
  EXPECT_FALSE(t.tableExhausted);
  EXPECT_EQ(t.lastTablePairs, 1);
  EXPECT_EQ(t.pairTable[0] & 512, t.pairTable[1] & 512);
  // Blocks that never pair up end the table as exhausted.
  Maps n;
  n.Set(10);
  n.Set(600);
  BlockTaker u(n.good.data(), n.pair.data(), &n.count, g, K420TakerRules());
  u.FillBlockPairTable(2);
  EXPECT_TRUE(u.tableExhausted);
  EXPECT_EQ(u.lastTablePairs, 0);
}

TEST(BlockTaker, MarkDataBlocksWritesIndexPagesAndNeverBlockFFFF) {
  Maps m;
  BlockTaker t(m.good.data(), m.pair.data(), &m.count, ChipGeo(2048, 2048), K420TakerRules());
  for (unsigned i = 0; i < PAIR_TABLE_ENTRIES; ++i) t.pairTable[i] = uint16_t(2 + i);
  std::map<uint32_t, std::vector<uint8_t>> pages;
  // One table maps 512 logical blocks: a larger count stops at its end.
  const std::vector<uint16_t> refused = t.MarkDataBlocks(1000, 64, [&](uint32_t sector, const uint8_t* p) {
    pages[sector].assign(p, p + 2560);
    return true;
  });
  EXPECT_TRUE(refused.empty());
  ASSERT_EQ(pages.size(), 256u);
  const std::vector<uint8_t>& first = pages.at(2u * 64 * 4);
  const uint8_t idx0[6] = {0x00, 0x00, 0xFF, 0x00, 0xFF, 0xF0};
  EXPECT_EQ(0, std::memcmp(first.data() + 2048, idx0, 6));
  const std::vector<uint8_t>& last = pages.at(uint32_t(2 + 510) * 64 * 4);
  const uint8_t idx255[6] = {0x00, 0xFF, 0xFF, 0x00, 0x00, 0xF0};
  for (int slot = 0; slot < 4; ++slot) EXPECT_EQ(0, std::memcmp(last.data() + 2048 + 16 * slot, idx255, 6)) << slot;
  EXPECT_EQ(last[0], 0xFF);

  // A table cut short: nothing is addressed past the last pair.
  t.pairTable[4] = NO_BLOCK;
  pages.clear();
  t.MarkDataBlocks(1000, 64, [&](uint32_t sector, const uint8_t* p) {
    EXPECT_NE(sector, uint32_t(NO_BLOCK) * 64 * 4);
    pages[sector].assign(p, p + 2560);
    return true;
  });
  EXPECT_EQ(pages.size(), 2u);
}

// A mark that does not take names its block, which leaves the map; the
// secure generation's two-byte marks of pair 1 are F0 01 F0, then F0 01 F1
// in slots 1 and 2, and F0 01 00 in slot 3.
TEST(BlockTaker, ARefusedMarkIsNamedAndTheSecureMarksAreTwoByte) {
  Maps m;
  m.SetAll(64);
  TakerRules rules = K420TakerRules();
  rules.dataMark = TakerRules::DataMark::TwoByteMarks;
  BlockTaker t(m.good.data(), m.pair.data(), &m.count, ChipGeo(64, 64), rules);
  const uint16_t table[6] = {4, 5, 6, 7, 8, 9};
  std::copy(std::begin(table), std::end(table), t.pairTable);
  std::map<uint32_t, std::vector<uint8_t>> pages;
  const std::vector<uint16_t> refused = t.MarkDataBlocks(6, 64, [&](uint32_t sector, const uint8_t* p) {
    pages[sector].assign(p, p + 2560);
    return sector != 8u * 256;
  });
  EXPECT_EQ(refused, std::vector<uint16_t>{8});
  EXPECT_FALSE(m.IsSet(8));
  EXPECT_TRUE(m.IsSet(9));
  EXPECT_EQ(m.count, 63u);
  const std::vector<uint8_t>& p = pages.at(6u * 256);
  const uint8_t want[4][3] = {{0xF0, 0x01, 0xF0}, {0xF0, 0x01, 0xF1}, {0xF0, 0x01, 0xF1}, {0xF0, 0x01, 0x00}};
  for (int slot = 0; slot < 4; ++slot) EXPECT_EQ(0, std::memcmp(p.data() + 2048 + 16 * slot, want[slot], 3)) << slot;
  EXPECT_EQ(p[0], 0xFF);
}

TEST(BlockTaker, ExtendedRegionServesPlanesOnceThePlainRegionIsEmpty) {
  Maps m;
  TakerGeometry g;
  // Two CEs of 4096 blocks plus 64 extended blocks each, at the end of the map.
  g.totalBlocks = 2 * 4096 + 128;
  g.blocksPerChip = 4096;
  g.planeUnitBlocks = 4096;
  g.extendedBlocksPerCe = 64;
  g.extBlocksPerUnit = 64;
  g.extBlocksTotal = 128;
  g.flashMode = true;
  for (uint32_t b = 8192; b < 8320; ++b) m.Set(b);
  BlockTaker t(m.good.data(), m.pair.data(), &m.count, g, K464TakerRules());
  EXPECT_EQ(t.GetGoodBlock(0), 8192);  // even extended unit
  EXPECT_EQ(t.GetGoodBlock(1), 8256);  // odd extended unit
  g.flashMode = false;
  Maps n;
  for (uint32_t b = 8192; b < 8320; ++b) n.Set(b);
  BlockTaker u(n.good.data(), n.pair.data(), &n.count, g, K464TakerRules());
  EXPECT_EQ(u.GetGoodBlock(0), NO_BLOCK);
}

TEST(BlockTaker, SetSpareBytesFillsAllFourSlots) {
  uint8_t page[2560];
  std::memset(page, 0xAB, sizeof page);
  SetSpareBytes(page, 1, 2, 3, 4, 5, 6);
  for (int slot = 0; slot < 4; ++slot) {
    for (int i = 0; i < 6; ++i) EXPECT_EQ(page[2048 + 16 * slot + i], i + 1);
    EXPECT_EQ(page[2048 + 16 * slot + 6], 0xAB);
  }
  EXPECT_EQ(page[2047], 0xAB);
}

// How the pair and block takers of the Relink and Win classes differ from
// the W.Table classes' on the same map.
TEST(BlockTaker, ClassRulesOnTheSameMap) {
  enum Map { SinglePlaneUnits, ExtendedUnits, MultiPlane, StHalves };
  struct Case {
    const char* name;
    TakerRules (*rules)();
    Map map;
    uint16_t first, second;
  } cases[] = {
      // Single-plane flash, chip 1 empty: the second block falls back to
      // chip 0's other unit; the W.Table form replaces the first until both
      // share a unit, CJ90_6X takes them as they come.
      {"K420 same-unit rule", &K420TakerRules, SinglePlaneUnits, 33, 32},
      {"K462B same-unit rule outside the extended region", &K462BTakerRules, SinglePlaneUnits, 33, 32},
      {"CJ90_6X plain pairs", &J90TakerRules, SinglePlaneUnits, 0, 32},
      // Only extended blocks left: CK462B accepts a pair with an extended
      // block at once, CK464Byte looks for one unit.
      {"K464 in the extended region", &K464TakerRules, ExtendedUnits, 137, 136},
      {"K462B in the extended region", &K462BTakerRules, ExtendedUnits, 128, 136},
      // Multi-plane flash: the two-plane branch takes even/odd pairs from the
      // pair map; CK46m has none and takes one block of each chip plane.
      {"K410A two-plane branch", &K410ATakerRules, MultiPlane, 0, 1},
      {"K46m without it", &K46mTakerRules, MultiPlane, 0, 64},
      // ST flash, pair across the halves of a CE: the W.Table form looks for
      // a block of the first's half; the Relink classes keep the pair.
      {"K420 plane-match step", &K420TakerRules, StHalves, 0, 1},
      {"K410A without it", &K410ATakerRules, StHalves, 0, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Maps m;
    TakerGeometry g = ChipGeo(128, 64);
    switch (c.map) {
      case SinglePlaneUnits:
        g.bigBlockKind = true;
        g.singlePlane = true;
        g.planeUnitBlocks = 32;
        m.Set(0);
        for (uint32_t b = 32; b < 64; ++b) m.Set(b);
        break;
      case ExtendedUnits:
        g.totalBlocks = 144;
        g.bigBlockKind = true;
        g.singlePlane = true;
        g.planeUnitBlocks = 8;
        g.flashMode = true;
        g.extendedBlocksPerCe = 8;
        g.extBlocksPerUnit = 8;
        g.extBlocksTotal = 16;
        for (uint32_t b = 128; b < 144; ++b) m.Set(b);
        break;
      case MultiPlane:
        g.multiPlane = true;
        m.SetAll(128);
        break;
      case StHalves:
        g.stOrHynixFlash = true;
        g.planeBlocks = 64;
        m.SetAll(128);
        break;
    }
    BlockTaker t(m.good.data(), m.pair.data(), &m.count, g, c.rules());
    // Only the classes with the two-plane branch keep a pair map.
    if (c.map == MultiPlane && c.rules().twoPlaneBranch) t.MovePairsToPairMap();
    t.FillBlockPairTable(2);
    EXPECT_EQ(t.pairTable[0], c.first);
    EXPECT_EQ(t.pairTable[1], c.second);
    EXPECT_FALSE(m.IsSet(c.first));
    EXPECT_FALSE(m.IsSet(c.second));
  }
}
