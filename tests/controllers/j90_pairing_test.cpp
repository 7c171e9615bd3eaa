// Partial-block pairing of the J90 4X/5X: link entries, flash kinds, the
// classification of a map into whole groups, link entries and single blocks,
// and the takers that hand them out.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "controllers/j90_pairing.h"

namespace {

using namespace qel::j90;

using Blocks = std::array<uint32_t, 4>;

TEST(J90Pairing, LinkEntriesOnTheFlashAndTheirUnits) {
  struct Case {
    const char* name;
    LinkEntry entry;
    std::array<uint8_t, 4> bytes;
    Blocks blocks;
  } cases[] = {
      // B0 {0,1} at group 10 with B5 {2,3} at 137 (distance 127, partner above).
      {"B0+B5", PairEntry(10, 0, 137, 5), {0x80, 0x0A, 0xEE, 0x7F}, {40, 41, 550, 551}},
      // B3 {1,2} at 300 with B2 {0,3} at 250 (partner below: bit 7 of byte 3).
      {"B3+B2 below", PairEntry(300, 3, 250, 2), {0x81, 0x2C, 0xCC, 0xB2}, {1201, 1202, 1000, 1003}},
      // Same-class pair of B4 {1,3}: its own codes 0x80 and 0x0D.
      {"B4+B4", PairEntry(70, 4, 71, 4), {0x80, 0x46, 0x8D, 0x01}, {281, 283, 285, 287}},
      // C2 (bad block 2) at 600 with the single block 2 of group 100, 500 below.
      {"C2+A2", QuarterEntry(600, 2, 100, 2, false), {0x02, 0x58, 0xA5, 0xF4}, {2400, 2401, 2403, 402}},
      // A back-area entry (bit 3): C0 at 5 with block 3 of group 1000 above.
      {"C0+A3 back", QuarterEntry(5, 0, 1000, 3, true), {0x00, 0x05, 0x3B, 0xE3}, {21, 22, 23, 4003}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.entry.b, c.bytes);
    EXPECT_EQ(ExpandLinkEntry(c.entry), c.blocks);
  }
}

TEST(J90Pairing, FlashKindsGiveTheirRuns) {
  struct Case {
    Variant v;
    uint8_t f, maker, device;
    uint32_t bytes, runs;
  } cases[] = {
      {Variant::K4X, 0x20, 0xEC, 0x76, 512, 1},  // kind 1
      {Variant::K4X, 0x20, 0xEC, 0x79, 512, 2},  // kind 2
      {Variant::K4X, '$', 0xEC, 0x75, 128, 1},   // kind 3
      {Variant::K4X, 0x00, 0xEC, 0x75, 0, 0},    // kind 0: not classified
      {Variant::K4X, '$', 0xEC, 0x76, 256, 1},   // kind 4
      {Variant::K4X, '$', 0xEC, 0x79, 512, 1},   // kind 5
      {Variant::K4X, '$', 0xEC, 0xDA, 512, 2},   // kind 6
      {Variant::K4X, '$', 0xEC, 0xDC, 512, 4},   // kind 7
      {Variant::K4X, 0x20, 0xEC, 0xDA, 0, 0},    // bit 2 clear: as any other code
      {Variant::K4X, '%', 0xEC, 0x99, 512, 2},   // any other code with '%': kind 6
      {Variant::K5X, 0x00, 0xEC, 0x73, 128, 1},
      {Variant::K5X, 0x00, 0xEC, 0x75, 256, 1},
      {Variant::K5X, '$', 0xEC, 0x75, 128, 1},
      {Variant::K5X, 0x20, 0xEC, 0x76, 512, 1},
      {Variant::K5X, '$', 0xEC, 0x76, 256, 1},
      {Variant::K5X, '!', 0xEC, 0x79, 512, 2},   // kind 10: mode 3 twice
      {Variant::K5X, 0x20, ' ', 0x79, 512, 2},   // ST: kind 10
      {Variant::K5X, '$', 0xEC, 0x79, 512, 1},   // kind 9
      {Variant::K5X, 'd', 0xEC, 0x79, 512, 1},
      {Variant::K5X, 0x20, 0xEC, 0x79, 512, 2},  // kind 4: 1024 bytes, as two halves
      {Variant::K5X, '$', 0xEC, 0xDA, 512, 2},
      {Variant::K5X, '$', 0xEC, 0xDC, 512, 4},
      {Variant::K5X, '$', 0xEC, 0xD3, 512, 8},
      {Variant::K5X, '$', 0xEC, 0xEE, 0, 0},
  };
  for (const Case& c : cases) {
    const uint8_t e[4] = {0, c.f, c.maker, c.device};
    const RunPlan p = PlanRuns(c.v, e);
    SCOPED_TRACE(std::to_string(int(c.v)) + " device " + std::to_string(c.device) + " f " + std::to_string(c.f));
    EXPECT_EQ(p.bytes, c.bytes);
    EXPECT_EQ(p.runs, c.runs);
  }
}

// A 4X flash of 4096 blocks in one run (Samsung 0x76, third ID byte 0x20).
struct Flash4096 {
  std::vector<uint8_t> map = std::vector<uint8_t>(16384, 0);
  uint8_t ids[512];
  explicit Flash4096(uint8_t device = 0x76, uint8_t f = 0x20) {
    std::memset(ids, 0xFF, sizeof ids);
    const uint8_t e[4] = {0, f, 0xEC, device};
    std::memcpy(ids, e, 4);
    ids[4] = 0x55;
    ids[5] = 0xAA;
    std::fill(map.begin(), map.begin() + 512, 0xFF);
  }
  // Group g's nibble (bit q = block 4g + q good).
  void Group(uint32_t g, uint8_t nibble) {
    uint8_t& b = map[g / 2];
    b = uint8_t(g % 2 ? (b & 0x0F) | nibble << 4 : (b & 0xF0) | nibble);
  }
  bool Has(const std::vector<uint32_t>& v, uint32_t b) const { return std::find(v.begin(), v.end(), b) != v.end(); }
};

std::vector<uint32_t> AllUnitBlocks(const PartialBlockPool& p) {
  std::vector<uint32_t> out;
  for (const auto* area : {&p.FrontArea(), &p.BackArea()})
    for (const LinkEntry& e : *area) {
      const Blocks b = ExpandLinkEntry(e);
      out.insert(out.end(), b.begin(), b.end());
    }
  return out;
}

// B0 and B5 pair within a distance of 127 groups, not beyond; unpaired
// halves end as single blocks. The map's last byte is held back, a whole
// group tops the single list up to five, and the two highest blocks are kept
// for the information block.
TEST(J90Pairing, ComplementaryPairsWithinReachAndTheHeldBlocks) {
  for (uint32_t partner : {137u, 140u}) {
    SCOPED_TRACE(partner);
    Flash4096 f;
    f.Group(10, 0x3);       // B0: blocks 0, 1
    f.Group(partner, 0xC);  // B5: blocks 2, 3
    PartialBlockPool p(Variant::K4X, 4096, 4096, 1);
    ASSERT_TRUE(p.Classify(f.map.data(), f.ids));
    EXPECT_EQ(f.map[511], 0);  // held back
    EXPECT_EQ(p.HeldLast(), 4095u);
    EXPECT_EQ(p.HeldBefore(), 4094u);
    EXPECT_TRUE(p.BackArea().empty());
    std::vector<uint32_t> items;
    if (partner == 137) {
      ASSERT_EQ(p.FrontArea().size(), 1u);
      EXPECT_EQ(p.FrontArea()[0], PairEntry(10, 0, 137, 5));
      // No singles: the list is topped up from the front area's last entry,
      // then the held byte's own blocks follow.
      EXPECT_EQ(p.FrontLeft(), 0u);
      items = {40, 41, 550, 551, 4088, 4089, 4090, 4091, 4092, 4093};
      EXPECT_EQ(p.FullGroups(), 1024u - 2 - 2);
    } else {
      EXPECT_TRUE(p.FrontArea().empty());
      // Each half is split into singles, A0 to A3, highest group first; the
      // list is topped up with the lowest whole group of the held byte's
      // full-map byte (1016).
      items = {40, 41, 4 * partner + 2, 4 * partner + 3, 4064, 4065, 4066, 4067, 4088, 4089, 4090, 4091, 4092, 4093};
      EXPECT_EQ(p.FullGroups(), 1024u - 2 - 2 - 1);
    }
    EXPECT_EQ(p.Items(), items);
  }
}

// Whole groups (nibble F) are never split or paired and empty groups (nibble
// 0) never used: their blocks appear in no entry and no single.
TEST(J90Pairing, WholeAndEmptyGroupsStayOut) {
  Flash4096 f;
  for (uint32_t g = 0; g < 200; g += 2) f.Group(g, 0x0);
  f.Group(301, 0x7);  // C3
  f.Group(302, 0x8);  // A3
  PartialBlockPool p(Variant::K4X, 4096, 4096, 1);
  ASSERT_TRUE(p.Classify(f.map.data(), f.ids));
  EXPECT_EQ(p.FullGroups(), 1024u - 100 - 2 - 2);
  ASSERT_EQ(p.FrontArea().size(), 1u);
  EXPECT_EQ(p.FrontArea()[0], QuarterEntry(301, 3, 302, 3, false));
  std::vector<uint32_t> used = AllUnitBlocks(p);
  used.insert(used.end(), p.Items().begin(), p.Items().end());
  for (uint32_t b : used) {
    EXPECT_FALSE(b < 800 && (b / 4) % 2 == 0) << b;      // an empty group
    EXPECT_FALSE(b / 4 == 1 || b / 4 == 999) << b;       // a whole group split
  }
}

// With no single-block groups, the groups of three good blocks are completed
// only after the largest class (C0 here) gave up groups as singles.
TEST(J90Pairing, ThreeGoodGroupsCompletedFromTheDominantClass) {
  for (Variant v : {Variant::K4X, Variant::K5X}) {
    SCOPED_TRACE(int(v));
    Flash4096 f;
    for (uint32_t g : {20u, 22u, 24u, 26u}) f.Group(g, 0xE);  // C0: bad block 0
    for (uint32_t g : {30u, 32u}) f.Group(g, 0xD);            // C1: bad block 1
    PartialBlockPool p(v, 4096, 4096, 1);
    ASSERT_TRUE(p.Classify(f.map.data(), f.ids));
    // All four C0 groups were split (b = 2, raised to 5 by the shortfall):
    // C1 takes the single block 1 of the first two, in list order.
    ASSERT_EQ(p.FrontArea().size(), 2u);
    EXPECT_EQ(p.FrontArea()[0], QuarterEntry(30, 1, 20, 1, false));
    EXPECT_EQ(p.FrontArea()[1], QuarterEntry(32, 1, 22, 1, false));
    EXPECT_EQ(ExpandLinkEntry(p.FrontArea()[0]), (Blocks{120, 122, 123, 81}));
    EXPECT_TRUE(p.BackArea().empty());
    for (uint32_t b : AllUnitBlocks(p)) EXPECT_NE(b, 121u);  // a C group's bad block is never in its unit
  }
}

// 4X pairs leftover two-good groups within their class into the back area;
// groups too far apart to pair end the loop instead of repeating it.
TEST(J90Pairing, SameClassPairsAndNoEndlessLoop) {
  {
    Flash4096 f;
    for (uint32_t g : {50u, 60u, 70u}) f.Group(g, 0x3);  // three B0
    PartialBlockPool p(Variant::K4X, 4096, 4096, 1);
    ASSERT_TRUE(p.Classify(f.map.data(), f.ids));
    ASSERT_EQ(p.BackArea().size(), 1u);
    EXPECT_EQ(p.BackArea()[0], PairEntry(50, 0, 60, 0));
    EXPECT_EQ(p.BackArea()[0].b[2], 0xE4);
    EXPECT_EQ(p.Items()[0], 280u);  // group 70 split: its block 0, then block 1
    EXPECT_EQ(p.Items()[1], 281u);
  }
  {
    Flash4096 f;
    for (uint32_t g : {0u, 200u, 400u, 600u}) f.Group(g, 0x3);  // four B0, 200 apart
    PartialBlockPool p(Variant::K4X, 4096, 4096, 1);
    ASSERT_TRUE(p.Classify(f.map.data(), f.ids));  // returns: nothing could pair
    EXPECT_TRUE(p.BackArea().empty());
    EXPECT_TRUE(f.Has(p.Items(), 4 * 600u + 1));
  }
}

// 4X: groups of three left after the mixed pairing take singles of any class
// into the back area; the 5X leaves them unused.
TEST(J90Pairing, BackAreaTakesSinglesOfAnyClass) {
  for (Variant v : {Variant::K4X, Variant::K5X}) {
    SCOPED_TRACE(int(v));
    Flash4096 f;
    for (uint32_t g = 100; g < 120; ++g) f.Group(g, 0xE);  // twenty C0, no singles
    PartialBlockPool p(v, 4096, 4096, 1);
    ASSERT_TRUE(p.Classify(f.map.data(), f.ids));
    // No other C class: b = 0, raised by (8 + 20) / 4 + 1 to 8 groups split
    // into A1-A3 (eight each); no C1-C3 pairs them in front.
    EXPECT_TRUE(p.FrontArea().empty());
    if (v == Variant::K5X) {
      EXPECT_TRUE(p.BackArea().empty());
      continue;
    }
    ASSERT_EQ(p.BackArea().size(), 12u);  // the twelve C0 left, singles of A1 first
    EXPECT_EQ(p.BackArea()[0], QuarterEntry(108, 0, 100, 1, true));
    EXPECT_EQ(p.BackArea()[8], QuarterEntry(116, 0, 100, 2, true));
    EXPECT_EQ(p.BackArea()[0].b[2] & 0x0C, 0x0C);  // back area, partner below
  }
}

// Refills and zone-table sources hand every unit out once: the front area
// from both ends, the back area newest first, whole groups from the top.
TEST(J90Pairing, SourcesHandEachUnitOutOnce) {
  Flash4096 f;
  for (uint32_t g = 0; g < 40; g += 2) {
    f.Group(g, 0x3);
    f.Group(g + 1, 0xC);
  }
  PartialBlockPool p(Variant::K4X, 4096, 4096, 1);
  ASSERT_TRUE(p.Classify(f.map.data(), f.ids));
  ASSERT_EQ(p.FrontArea().size(), 20u);
  std::vector<LinkEntry> got;
  for (int i = 0; i < 5; ++i) {
    const Source s = p.TakeLinkSource(true);
    ASSERT_EQ(s.kind, Source::Link);
    got.push_back(s.entry);
  }
  EXPECT_EQ(got[0], p.FrontArea()[0]);
  EXPECT_EQ(got[4], p.FrontArea()[4]);
  // The list was topped up with the front area's last entry; the next refill
  // takes the one before it.
  p.ClearItems();
  const int64_t b = p.NextBlock();
  EXPECT_EQ(uint32_t(b), ExpandLinkEntry(p.FrontArea()[18])[3]);
  EXPECT_EQ(p.FrontLeft(), 13u);
  EXPECT_EQ(p.UnassignedEntries().front(), p.FrontArea()[5]);
  EXPECT_EQ(p.UnassignedEntries().back(), p.FrontArea()[17]);
  // Once the link areas are empty a source is a whole group from the top.
  for (int i = 0; i < 13; ++i) ASSERT_EQ(p.TakeLinkSource(true).kind, Source::Link);
  const Source s = p.TakeLinkSource(true);
  ASSERT_EQ(s.kind, Source::Group);
  EXPECT_EQ(s.group, 1016u);
  EXPECT_EQ(p.TakeDirectGroup(0), 40);  // the direct takes start at the bottom
}

// 5X whole groups by chip parity: the even chips first for parity 0, the odd
// ones for parity 1, the other parity when one side has none left.
TEST(J90Pairing, WholeGroupsByChipParity) {
  std::vector<uint8_t> map(16384, 0);
  std::fill(map.begin(), map.begin() + 256, 0xFF);  // two chips of 1024 blocks
  map[200] = 0x0F;                                  // group 401 on chip 1 empty
  uint8_t ids[512];
  std::memset(ids, 0xFF, sizeof ids);
  const uint8_t e[8] = {0, 0x00, 0xEC, 0x73, 0, 0x00, 0xEC, 0x73};  // 1024 blocks each
  std::memcpy(ids, e, 8);
  PartialBlockPool p(Variant::K5X, 2048, 1024, 2);
  ASSERT_TRUE(p.Classify(map.data(), ids));
  EXPECT_EQ(p.TakeFullGroup(1), 256);
  EXPECT_EQ(p.TakeFullGroup(0), 0);
  EXPECT_EQ(p.TakeFullGroup(1), 257);
  // Chip 0 emptied: parity 0 falls back to chip 1.
  for (uint32_t g = 1; g < 256; ++g) ASSERT_EQ(p.TakeFullGroup(0), int64_t(g));
  EXPECT_EQ(p.TakeFullGroup(0), 258);
}

}  // namespace
