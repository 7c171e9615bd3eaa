#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "controllers/parallel_takers.h"

namespace {

using namespace qel;

// chips x perChip blocks (plus ext extended blocks per chip), all good but
// `bad`; the taker over them.
struct PairMaps {
  std::vector<uint8_t> good = std::vector<uint8_t>(BLOCK_MAP_BYTES, 0);
  std::vector<uint8_t> pair = std::vector<uint8_t>(BLOCK_MAP_BYTES, 0);
  uint32_t count = 0;
  std::vector<std::pair<uint32_t, uint32_t>> writes;  // sector addresses of page-pair writes
  std::vector<std::vector<uint8_t>> pages;
  uint32_t refusing = 0xFFFFFFFFu;  // sector address of a chip whose page refuses

  ParallelTaker Make(uint16_t chips, uint16_t perChip, uint16_t window, std::set<uint32_t> bad = {},
                     uint16_t ext = 0, bool extWindows = false) {
    TakerGeometry g;
    g.totalBlocks = uint32_t(chips) * (perChip + ext);
    g.blocksPerChip = perChip;
    for (uint32_t b = 0; b < g.totalBlocks; ++b)
      if (!bad.count(b)) {
        good[b >> 3] |= uint8_t(1u << (b & 7));
        ++count;
      }
    PairGeometry p;
    p.blocksPerChip = perChip;
    p.chipCount = chips;
    p.extendedBlocksPerCe = ext;
    p.window = window;
    p.extendedWindows = extWindows;
    p.extendedPairMap = ext != 0;
    return ParallelTaker(good.data(), pair.data(), &count, g, p, [this](uint32_t a, uint32_t b, const uint8_t* d) {
      writes.emplace_back(a, b);
      pages.emplace_back(d, d + PAIR_PAGE_BYTES);
      return a != refusing && b != refusing;
    });
  }
  bool Good(uint32_t b) const { return good[b >> 3] >> (b & 7) & 1; }
  bool InPairMap(uint32_t b) const { return pair[b >> 3] >> (b & 7) & 1; }
};

TEST(ParallelTakers, PairMapHoldsSameIndexPairsAndTakesThemInOrder) {
  PairMaps m;
  // Chip A block 3 and chip B block 64 + 5 are bad: blocks 5 and 67 lose
  // their partners.
  ParallelTaker t = m.Make(2, 64, 32, {3, 64 + 5});
  t.MovePairsToPairMap();
  EXPECT_TRUE(m.InPairMap(0));
  EXPECT_FALSE(m.InPairMap(3));
  EXPECT_FALSE(m.InPairMap(5));
  EXPECT_FALSE(m.InPairMap(64));  // the bit of a pair is its chip-A block's
  EXPECT_TRUE(m.Good(5));
  EXPECT_TRUE(m.Good(64 + 3));
  EXPECT_FALSE(m.Good(0));
  EXPECT_FALSE(m.Good(64));
  EXPECT_EQ(m.count, 126u);  // moving takes nothing

  const uint16_t expect[] = {0, 1, 2, 4, 6, 7};
  for (uint16_t b : expect) {
    const uint32_t before = m.count;
    EXPECT_EQ(t.GetGoodBlock(1), b);  // the plane does not matter
    EXPECT_EQ(t.Partner(b), b + 64);
    EXPECT_EQ(m.count, before - 2);
  }
  EXPECT_EQ(t.Partner(64 + 6), NO_BLOCK);
}

TEST(ParallelTakers, PairMapSkipsChipBRangesOnFourChips) {
  PairMaps m;
  ParallelTaker t = m.Make(4, 16, 8);
  t.MovePairsToPairMap();
  std::vector<uint16_t> got;
  for (uint16_t b; (b = t.TakePairFromMap()) != NO_BLOCK;) got.push_back(b);
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(got[15], 15);
  EXPECT_EQ(got[16], 32);  // chip 1 (chip B of CE 0) is passed over
  EXPECT_EQ(t.Partner(got[16]), 48);
  EXPECT_EQ(m.count, 0u);
}

// The walk pairs blocks whose same-index partner is gone: a chip-A and a
// chip-B block of the same window of one CE; when it reaches the end of the
// map the same-index pairs follow.
TEST(ParallelTakers, PairWalkMatchesLoneBlocksWithinAWindow) {
  struct Case {
    const char* name;
    uint16_t chips, window;
    std::set<uint32_t> bad;
    std::vector<std::pair<uint16_t, uint16_t>> pairs;  // the first pairs given
  } cases[] = {
      // Chip A 3 loses its partner (67 bad), chip B 71 loses its (7 bad).
      {"one window", 2, 16, {67, 7}, {{3, 71}, {0, 64}, {1, 65}}},
      {"lone blocks in different windows stay apart", 2, 16, {67, 7 + 16}, {{0, 64}, {1, 65}}},
      {"a whole-chip window joins them", 2, 64, {67, 47}, {{3, 64 + 47}, {0, 64}}},
      {"two lone chip-A blocks, one chip-B block", 2, 16, {64 + 3, 64 + 5, 9}, {{3, 73}, {0, 64}}},
      {"the walk goes on to the second CE", 4, 16, {128 + 64 + 2, 128 + 5}, {{128 + 2, 128 + 64 + 5}, {0, 64}}},
      // Chip A of CE 0 and chip B of CE 1: never one pair.
      {"never across chip enables", 4, 64, {64 + 1, 128 + 2}, {{0, 64}, {2, 66}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PairMaps m;
    ParallelTaker t = m.Make(c.chips, 64, c.window, c.bad);
    t.MovePairsToPairMap();
    for (auto [a, b] : c.pairs) {
      uint16_t x, y;
      const uint32_t before = m.count;
      t.GetGoodBlockPair(&x, &y);
      EXPECT_EQ(x, a);
      EXPECT_EQ(y, b);
      EXPECT_EQ(m.count, before - 2);
    }
  }
}

TEST(ParallelTakers, PairWalkEndsWithNoneWhenEverythingIsTaken) {
  PairMaps m;
  ParallelTaker t = m.Make(2, 16, 8, {16 + 4});
  t.MovePairsToPairMap();
  unsigned n = 0;
  for (;;) {
    uint16_t a, b;
    t.GetGoodBlockPair(&a, &b);
    if (a == NO_BLOCK) {
      EXPECT_EQ(b, NO_BLOCK);
      break;
    }
    EXPECT_LT(a, 16);
    EXPECT_GE(b, 16);
    ++n;
  }
  // 15 same-index pairs; chip A block 4 has no chip-B block left to go with.
  EXPECT_EQ(n, 15u);
  EXPECT_TRUE(m.Good(4));
  EXPECT_EQ(m.count, 1u);
}

TEST(ParallelTakers, ExtendedRegionIsWalkedAndPairedByItsOwnPartners) {
  PairMaps m;
  // Two chips of 16 blocks and 8 extended blocks each: extended blocks
  // 32-39 (chip A) and 40-47 (chip B).
  ParallelTaker t = m.Make(2, 16, 8, {33 + 8, 16 + 2, 34}, 8, true);
  EXPECT_TRUE(t.IsChipA(33));
  EXPECT_FALSE(t.IsChipA(41));
  EXPECT_EQ(t.Partner(33), 41);
  t.MovePairsToPairMap();
  uint16_t a, b;
  // Chip A 2 (partner 18 bad) meets no lone chip-B block in the normal
  // region; the extended walk pairs 33 (partner 41 bad) with 42 (34 bad).
  t.GetGoodBlockPair(&a, &b);
  EXPECT_EQ(a, 33);
  EXPECT_EQ(b, 42);
  t.GetGoodBlockPair(&a, &b);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 16);
}

TEST(ParallelTakers, SysbootPairIsTheHighestChipABlockWithItsPartner) {
  struct Case {
    const char* name;
    uint16_t chips;
    std::set<uint32_t> bad;
    uint16_t expect;
  } cases[] = {
      {"top of chip A", 2, {}, 63},
      {"partner of the top block bad", 2, {64 + 63, 62}, 61},
      {"four chips: chip A of the last CE", 4, {}, 128 + 63},
      // CE 1's chip A has no pair: CE 0's chip A, never chip B of CE 0.
      {"last CE without a pair", 4, {}, 63},
      {"block 0 is never the SYSBOOT block", 2, {}, NO_BLOCK},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "last CE without a pair")
      for (uint32_t b = 128; b < 192; ++b) c.bad.insert(b);
    if (std::string(c.name) == "block 0 is never the SYSBOOT block")
      for (uint32_t b = 1; b < 64; ++b) c.bad.insert(b);
    PairMaps m;
    ParallelTaker t = m.Make(c.chips, 64, 32, c.bad);
    const uint32_t before = m.count;
    EXPECT_EQ(t.TakeHighestBlock(), c.expect);
    if (c.expect != NO_BLOCK) {
      EXPECT_FALSE(m.Good(c.expect));
      EXPECT_FALSE(m.Good(c.expect + 64u));
      EXPECT_EQ(m.count, before - 2);
    } else {
      EXPECT_EQ(m.count, before);
    }
  }
}

TEST(ParallelTakers, DataMarksGoToBothBlocksOfEachPairAsPagePairs) {
  PairMaps m;
  ParallelTaker t = m.Make(2, 64, 32);
  t.pairTable[0] = 10;
  t.pairTable[1] = 74;
  t.pairTable[2] = 11;
  t.pairTable[3] = 80;
  t.pairTable[4] = NO_BLOCK;  // the table ends here
  EXPECT_TRUE(t.MarkDataBlocks(8, 64, nullptr).empty());
  ASSERT_EQ(m.writes.size(), 2u);
  EXPECT_EQ(m.writes[0], std::make_pair(10u * 256, 74u * 256));
  EXPECT_EQ(m.writes[1], std::make_pair(11u * 256, 80u * 256));
  const uint8_t second[6] = {0x00, 0x01, 0xFF, 0x00, 0xFE, 0xF0};
  for (unsigned slot = 0; slot < 8; ++slot)
    EXPECT_EQ(0, std::memcmp(m.pages[1].data() + 4096 + 16 * slot, second, 6)) << slot;
  EXPECT_EQ(m.pages[1][4096 + 6], 0xFF);
  EXPECT_EQ(m.pages[1][0], 0xFF);
}

}  // namespace

namespace {

// A pair whose mark does not take, on either chip, is named by its chip-A
// block and leaves the map with both blocks; the later pairs are still
// marked.
TEST(ParallelTakers, ARefusedMarkDropsBothBlocksOfItsPair) {
  PairMaps m;
  ParallelTaker t = m.Make(2, 64, 32);
  const uint16_t table[6] = {10, 74, 11, 80, 12, 90};
  std::copy(std::begin(table), std::end(table), t.pairTable);
  m.refusing = 80u * 256;  // chip B of pair 1
  const uint32_t before = m.count;
  EXPECT_EQ(t.MarkDataBlocks(6, 64, nullptr), std::vector<uint16_t>{11});
  EXPECT_EQ(m.writes.size(), 3u);
  EXPECT_FALSE(m.Good(11));
  EXPECT_FALSE(m.Good(80));
  EXPECT_TRUE(m.Good(10));
  EXPECT_TRUE(m.Good(90));
  EXPECT_EQ(m.count, before - 2);
}

}  // namespace
