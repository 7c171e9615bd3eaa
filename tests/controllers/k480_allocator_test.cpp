// The K480 block allocator: entries in the firmware's forms, exhaustion only
// by exception with its fixed text, trial counts that leave everything as it
// was, and one bitmap area per drive slot.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "controllers/k480_allocator.h"
#include "controllers/k480_allocator_cm.h"
#include "controllers/k480_allocator_im.h"
#include "settings/byte_order.h"

namespace {

// Each drive class's allocator is a class of its own: none is a kind of
// another, and none has a virtual operation.
static_assert(!std::is_base_of_v<CBlockAllocator, CBlockAllocator_D3> &&
              !std::is_base_of_v<CBlockAllocator_D3, CBlockAllocator>);
static_assert(!std::is_polymorphic_v<CBlockAllocator> && !std::is_polymorphic_v<CBlockAllocator_D3> &&
              !std::is_polymorphic_v<CBlockAllocator_IM> && !std::is_polymorphic_v<CBlockAllocator_CM>);

// A zone bitmap of `blocks` usable blocks with the given ones bad.
std::vector<uint8_t> Bitmap(uint32_t blocks, std::initializer_list<uint32_t> bad = {}) {
  std::vector<uint8_t> m(4096, 0);
  for (uint32_t b = 0; b < blocks; ++b) m[b / 8] |= uint8_t(1u << (b % 8));
  for (uint32_t b : bad) m[b / 8] &= uint8_t(~(1u << (b % 8)));
  return m;
}

std::string Thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(K480Allocator, ExhaustionIsReportedByItsFixedText) {
  const auto full = Bitmap(64);
  struct Row {
    const char* name;
    std::function<void(CBlockAllocator&)> run;
    const char* text;
  };
  const std::vector<Row> rows = {
      {"never-loaded zone, cursor form A", [](CBlockAllocator& a) { uint8_t o[3]; a.get6Byte_TypeC(3, o, K480_RANGE_A); },
       "get6Byte_TypeC format: even block not enought"},
      {"empty range B", [&](CBlockAllocator& a) { a.LoadZone(0, full.data()); uint8_t o[3]; a.get6Byte_TypeC(0, o, K480_RANGE_B); },
       "get6Byte_TypeC format: odd block not enought"},
      {"start form past every free block",
       [&](CBlockAllocator& a) { a.LoadZone(0, full.data()); uint8_t o[3]; a.get6Byte_TypeC(0, o, 64, 64); },
       "get6Byte_TypeC format: even block not enought"},
      {"pairs used up", [&](CBlockAllocator& a) {
         a.LoadZone(0, full.data());
         uint8_t o[2];
         for (int i = 0; i < 33; ++i) a.GetPairEntry(0, o, K480_RANGE_A);
       }, "_getOneBlock: blk not enought"},
      {"internal interleave", [&](CBlockAllocator& a) { uint8_t o[8]; a.GetTypeCEntry(0, o, K480_RANGE_A); }, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CBlockAllocator a(0, 0, 64, 0, 0, 8, 0);
    EXPECT_EQ(Thrown([&] { r.run(a); }), r.text ? r.text : "");
  }
  CBlockAllocator interleave(1, 0, 64, 0, 0, 8, 0);
  uint8_t o[8];
  EXPECT_EQ(Thrown([&] { interleave.GetTypeCEntry(0, o, K480_RANGE_A); }), "not implement yet");
  CBlockAllocator external(2, 0, 64, 0, 0, 8, 0);
  external.LoadZone(0, full.data());
  EXPECT_EQ(Thrown([&] { external.get4Byte_external(0, o, K480_RANGE_A); }),
            "get4Byte_external format: block not enought in odd CE");
  external.LoadZone(1, full.data());
  external.MarkBlockUsed(0, 0);
  EXPECT_EQ(Thrown([&] { external.get4Byte_external(0, o, K480_RANGE_A); }), "");
}

TEST(K480Allocator, PairsSplitPairsAndReferencesInTheFirmwaresForms) {
  // Blocks 0-15 usable except 3 and 6.
  const auto map = Bitmap(16, {3, 6});
  CBlockAllocator a(0, 0, 16, 0, 0, 2, 0);
  a.LoadZone(0, map.data());
  uint8_t e[2];
  ASSERT_EQ(a.GetPairEntry(0, e, K480_RANGE_A), 1);
  EXPECT_EQ(qel::GetBE16(e), 0u);  // blocks 0, 1
  ASSERT_EQ(a.GetPairEntry(0, e, K480_RANGE_A), 1);
  EXPECT_EQ(qel::GetBE16(e), 2u);  // blocks 4, 5 (2, 3 broken by 3)
  EXPECT_EQ(a.Cursor(0, K480_RANGE_A), 6u);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(a.GetPairEntry(0, e, K480_RANGE_A), 1);  // 8/9 .. 14/15
  // Left: 2 (even) and 7 (odd): a split pair from the range start.
  e[0] = e[1] = 0xEE;
  ASSERT_EQ(a.GetPairEntry(0, e, K480_RANGE_A), 0);
  EXPECT_EQ(e[0], 0xEE) << "a split pair leaves the entry untouched";
  const uint8_t* rec = a.SplitRecord();
  EXPECT_EQ(rec[0], 1);     // code of block 2
  EXPECT_EQ(rec[1], 0x00);  // high nibbles
  EXPECT_EQ(rec[2], 3);     // code of block 7
  EXPECT_FALSE(a.IsBlockFree(0, 2));
  EXPECT_FALSE(a.IsBlockFree(0, 7));
  // The limit bounds the even block of a pair: below an odd limit the last
  // even block still pairs with its neighbour.
  CBlockAllocator odd(0, 0, 16, 0, 0, 2, 3);
  const auto tail = Bitmap(6, {0, 1, 2, 3});
  odd.LoadZone(0, tail.data());
  ASSERT_EQ(odd.GetPairEntryFrom(0, e, 0, 5), 1);
  EXPECT_EQ(qel::GetBE16(e), 2u);  // blocks 4, 5

  // Block references carry the plane in bit 7 and decode to page addresses.
  CBlockAllocator b(0, 0, 4096, 0, 0, 512, 1);
  const auto big = Bitmap(4096, {0, 1, 2});
  b.LoadZone(5, big.data());
  uint8_t ref[3];
  b.get6Byte_TypeC(5, ref, K480_RANGE_A);
  EXPECT_EQ(ref[0], 0x85);
  EXPECT_EQ(qel::GetBE16(ref + 1), 1u);
  EXPECT_EQ(CBlockAllocator::DecodeBlockAddress(ref), 5u << 24 | 3u * 128);
  // A split record with codes above 0xFF keeps their high nibbles.
  CBlockAllocator c(0, 0, 4096, 0, 0, 512, 2);
  auto sparse = Bitmap(0);
  for (uint32_t blk : {0x250u, 0x3A3u}) sparse[blk / 8] |= uint8_t(1u << (blk % 8));
  c.LoadZone(0, sparse.data());
  ASSERT_EQ(c.GetPairEntry(0, e, K480_RANGE_A), 0);
  EXPECT_EQ(c.SplitRecord()[0], 0x28);  // 0x128 low byte
  EXPECT_EQ(c.SplitRecord()[1], 0x11);  // 0x128 >> 8 = 1, 0x1D1 >> 8 = 1
  EXPECT_EQ(c.SplitRecord()[2], 0xD1);
}

TEST(K480Allocator, EntrySixAfterASplitPairStillFillsItsTail) {
  const auto map = Bitmap(8, {1, 2});  // 0 even, 3 odd: only a split pair at first
  CBlockAllocator a(0, 0, 4, 0, 0, 1, 0);
  a.LoadZone(0, map.data());
  uint8_t out[8];
  std::memset(out, 0x77, sizeof out);
  EXPECT_EQ(a.GetEntry8(0, out, K480_RANGE_A), 1);
  const uint8_t want[8] = {0x77, 0x77, 0xFF, 0xFF, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(out, want, 8));
}

TEST(K480Allocator, TrialCountRestoresBitmapsCursorsAndTheNextEntry) {
  auto map = Bitmap(200, {10, 33, 34, 91});
  for (int fmt : {0, 2}) {
    SCOPED_TRACE(fmt);
    CBlockAllocator a(fmt, 0, 200, 0, 0, 25, 0);
    a.LoadZone(0, map.data());
    a.LoadZone(1, map.data());
    uint8_t first[8];
    a.GetEntry6(0, first, K480_RANGE_A);
    const uint32_t cursor = a.Cursor(0, K480_RANGE_A), cursor1 = a.Cursor(1, K480_RANGE_A);
    std::vector<bool> before;
    for (uint32_t b = 0; b < 200; ++b) before.push_back(a.IsBlockFree(0, b) && a.IsBlockFree(1, b));
    const int n = a.GetBlocksWithRollback(0, K480_RANGE_A);
    // Format 0: every remaining pair entry, split ones included; format 2:
    // pairs present in both CEs from the cursor.
    EXPECT_EQ(n, fmt == 0 ? 97 : 95);  // 95 pairs left (+2 split: 11/32, 35/90)
    EXPECT_EQ(a.Cursor(0, K480_RANGE_A), cursor);
    EXPECT_EQ(a.Cursor(1, K480_RANGE_A), cursor1);
    for (uint32_t b = 0; b < 200; ++b) ASSERT_EQ(a.IsBlockFree(0, b) && a.IsBlockFree(1, b), bool(before[b])) << b;
    // The counted entries are exactly there to be taken, and not one more.
    uint8_t out[8];
    for (int i = 0; i < n; ++i) a.GetEntry6(0, out, K480_RANGE_A);
    EXPECT_FALSE(Thrown([&] { a.GetEntry6(0, out, K480_RANGE_A); }).empty());
  }
  // External entries of the last zone have no odd CE to pair with: the
  // count is 0 and the zone stays as it was.
  CBlockAllocator last(2, 0, 200, 0, 0, 25, 0);
  last.LoadZone(7, map.data());
  EXPECT_EQ(last.GetBlocksWithRollback(7, K480_RANGE_A), 0);
  EXPECT_EQ(last.Cursor(7, K480_RANGE_A), 0u);
  EXPECT_TRUE(last.IsBlockFree(7, 0));
  // The start form counts from its own start without moving a cursor.
  CBlockAllocator s(0, 0, 200, 0, 0, 25, 0);
  s.LoadZone(0, map.data());
  EXPECT_EQ(s.GetBlocksWithRollback(0, 100, 200), 50);
  EXPECT_EQ(s.Cursor(0, K480_RANGE_A), 0u);
}

TEST(K480Allocator, SlotsKeepTheirOwnBitmapArea) {
  const auto full = Bitmap(100);
  CBlockAllocator a(0, 0, 100, 0, 0, 13, 3);
  a.LoadZone(0, full.data());
  {
    CBlockAllocator b(0, 0, 100, 0, 0, 13, 4);
    b.LoadZone(0, Bitmap(0).data());
    uint32_t page;
    EXPECT_EQ(b.GetBlockAddress(0, 0, 100, &page), 0);
  }
  uint32_t page = 0;
  ASSERT_EQ(a.GetBlockAddress(0, 1, 64, &page), 1);
  EXPECT_EQ(page, 1u * 128);
  EXPECT_EQ(g_allocBitmap[3][0], 0xFD) << "slot 3's area holds slot 3's zone 0";
  // A drive without a slot never writes into a slot's area.
  const uint8_t slot0 = g_allocBitmap[0][0];
  CBlockAllocator none(0, 0, 100, 0, 0, 13, -1);
  none.LoadZone(0, full.data());
  none.MarkBlockUsed(0, 0);
  EXPECT_EQ(g_allocBitmap[0][0], slot0);
}

}  // namespace
