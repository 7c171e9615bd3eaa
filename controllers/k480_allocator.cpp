/*
 * Hands out free flash blocks, singly or in pairs, from one bitmap per zone in which a set bit
 * means free. LoadZone must come first: it fills a zone and puts its two range cursors at their
 * starts. A call that takes a block clears its bit and writes the block's code in the layout of
 * the format, and the entry calls throw when blocks run out. The counting calls rely on that: they
 * take entries until the throw, then put the zone back. Allocators given the same slot number
 * share one bitmap area.
 */
#include "controllers/k480_allocator.h"

#include <algorithm>
#include <cstring>

#include "settings/byte_order.h"

uint8_t g_allocBitmap[K480_ALLOC_SLOTS][K480_ALLOC_SLOT_BYTES];

namespace {
[[noreturn]] void Exhausted(const char* text) { throw std::runtime_error(text); }
}  // namespace

template <class F>
K480PairAllocator<F>::K480PairAllocator(int format, uint32_t startA, uint32_t endA, uint32_t startB, uint32_t endB,
                                        uint32_t bitmapLength, uint32_t pagesPerCode, int slot)
    : pagesPerCode_(pagesPerCode ? pagesPerCode : 128),
      format_(format),
      startA_(std::min<uint32_t>(startA, 0xFFFF)),
      endA_(std::min<uint32_t>(endA, kBlocks)),
      startB_(std::min<uint32_t>(startB, 0xFFFF)),
      endB_(std::min<uint32_t>(endB, kBlocks)),
      bitmapLength_(std::min(bitmapLength, F::kZoneBytes)) {
  // A slot in range uses the global area, which outlives this object but is cleared here, so a
  // second allocator on the same slot wipes what the first had loaded. Any other number gets a
  // private area.
  if (slot >= 0 && slot < K480_ALLOC_SLOTS) {
    area_ = g_allocBitmap[slot];
  } else {
    privateArea_ = std::make_unique<uint8_t[]>(K480_ALLOC_SLOT_BYTES);
    area_ = privateArea_.get();
  }
  std::memset(area_, 0, K480_ALLOC_SLOT_BYTES);
  for (auto& c : cursors_) {
    // Until LoadZone runs, the cursors sit at the range ends and the bitmap is all used, so a take
    // finds nothing.
    c[K480_RANGE_A] = uint16_t(endA_);
    c[K480_RANGE_B] = uint16_t(endB_);
  }
}

template <class F>
int K480PairAllocator<F>::CheckedZone(int zone) {
  if (zone < 0 || zone >= int(K480_ALLOC_ZONES)) throw std::out_of_range("zone number out of range");
  return zone;
}

template <class F>
uint8_t* K480PairAllocator<F>::Zone(int zone) { return area_ + size_t(CheckedZone(zone)) * F::kZoneBytes; }
template <class F>
const uint8_t* K480PairAllocator<F>::Zone(int zone) const { return area_ + size_t(CheckedZone(zone)) * F::kZoneBytes; }

template <class F>
typename K480PairAllocator<F>::Range K480PairAllocator<F>::RangeOf(int sel) const {
  return sel ? Range{startA_, endA_} : Range{startB_, endB_};
}

template <class F>
uint32_t K480PairAllocator<F>::Cursor(int zone, int sel) const { return cursors_[CheckedZone(zone)][sel ? 1 : 0]; }

template <class F>
void K480PairAllocator<F>::LoadZone(int zone, const uint8_t* source) {
  // The source must hold bitmapLength_ bytes. Bytes of the zone beyond that are left as they were,
  // which after construction is zero, so those blocks count as used.
  std::memcpy(Zone(zone), source, bitmapLength_);
  cursors_[zone][K480_RANGE_A] = uint16_t(startA_);
  cursors_[zone][K480_RANGE_B] = uint16_t(startB_);
}

template <class F>
bool K480PairAllocator<F>::IsBlockFree(int zone, uint32_t b) const {
  // Numbers past the end count as used, so the pair search can test b + 1 without a check of its
  // own. Below, block 19 is bit 3 of byte 2.
  if (b >= kBlocks) return false;
  return (Zone(zone)[b >> 3] >> (b & 7)) & 1;
}

template <class F>
void K480PairAllocator<F>::MarkBlockUsed(int zone, uint32_t b) {
  if (b >= kBlocks) return;
  Zone(zone)[b >> 3] = uint8_t(Zone(zone)[b >> 3] & ~(1u << (b & 7)));
}

template <class F>
bool K480PairAllocator<F>::FindFree(int zone, uint32_t from, uint32_t limit, uint32_t* found) const {
  const uint8_t* z = Zone(zone);
  limit = std::min(limit, kBlocks);
  for (uint32_t b = from; b < limit;) {
    if ((b & 7) == 0 && z[b >> 3] == 0) {  // a whole byte of used blocks
      b += 8;
      continue;
    }
    if ((z[b >> 3] >> (b & 7)) & 1) {
      *found = b;
      return true;
    }
    ++b;
  }
  return false;
}

template <class F>
bool K480PairAllocator<F>::FindAdjacentPair(int zone, uint32_t from, uint32_t limit, uint32_t* even) const {
  // The limit bounds the even block; its odd partner may be the limit itself.
  uint32_t b = from + (from & 1);
  for (; b < limit; b += 2) {
    if (IsBlockFree(zone, b) && IsBlockFree(zone, b + 1)) {
      *even = b;
      return true;
    }
  }
  return false;
}

template <class F>
uint32_t K480PairAllocator<F>::GetOneBlock(int zone, uint32_t after, uint32_t limit, bool wantOdd) const {
  for (uint32_t b = after + 1; b < limit; ++b)
    if (((b & 1) != 0) == wantOdd && IsBlockFree(zone, b)) return b;
  Exhausted("_getOneBlock: blk not enought");
}

// Makes an entry from an even and an odd block that need not be neighbours and leaves it in
// split_, not in the caller's buffer. Both blocks are found before either is marked, so a throw
// takes nothing.
template <class F>
void K480PairAllocator<F>::TakeSplitPair(int zone, uint32_t start, uint32_t limit) {
  uint32_t first = 0;
  if (!FindFree(zone, start, limit, &first)) Exhausted("_getOneBlock: blk not enought");
  uint32_t even, odd;
  if ((first & 1) == 0) {
    even = first;
    odd = GetOneBlock(zone, first, limit, true);
  } else {
    odd = first;
    even = GetOneBlock(zone, first, limit, false);
  }
  // 12 bits of each code: the controller takes the bits above them from the
  // die of the window, in which both blocks lie.
  const uint32_t e = BlockCode(even), o = BlockCode(odd);
  // Codes 0x123 and 0x456 are packed as 23 14 56.
  split_[0] = uint8_t(e);
  split_[1] = uint8_t(((e >> 8) & 0xF) << 4 | ((o >> 8) & 0xF));
  split_[2] = uint8_t(o);
  MarkBlockUsed(zone, even);
  MarkBlockUsed(zone, odd);
}

// Unlike the entry calls it reports a lack of blocks with 0 instead of a throw, and it moves no
// cursor.
template <class F>
int K480PairAllocator<F>::GetBlockAddress(int zone, uint32_t start, uint32_t limit, uint32_t* pageAddress) {
  uint32_t b;
  if (!FindFree(zone, start, limit, &b)) return 0;
  MarkBlockUsed(zone, b);
  if (pageAddress) *pageAddress = PageAddress(zone, b);
  return 1;
}

template <class F>
uint32_t K480PairAllocator<F>::DecodeBlockAddress(const uint8_t ref[3]) {
  // Reads the layout PutReference writes: the bytes 81 02 34 give 0x01023480, with the zone in the
  // top byte, the code in the middle and 128 added for the high bit of the first byte.
  return uint32_t(ref[0] & 0x7F) << 24 | uint32_t(qel::GetBE16(ref + 1)) << 8 | ((ref[0] & 0x80) ? 128u : 0u);
}

template <class F>
void K480PairAllocator<F>::PutReference(int zone, uint32_t b, uint8_t out[3]) const {
  out[0] = uint8_t(zone | ((F::kParityInReference && (b & 1)) ? 0x80 : 0));
  qel::PutBE16(out + 1, BlockCode(b));
}

template <class F>
bool K480PairAllocator<F>::OrphanBlock(int zone, uint32_t from, uint32_t limit, uint32_t offset, uint32_t* found) const {
  if (from < limit && offset == 0) Exhausted("_getBadBlockOtherOne: planeBlockOffset can not be zero.");
  for (uint32_t p = from; p < limit; p += offset) {
    if (IsBlockFree(zone, p)) continue;
    if ((p & 1) != 0 && p < offset) continue;  // no partner below block 0
    // The partner of an even block lies offset above, that of an odd block offset below. With
    // offset 1, used block 6 and free block 7 give 7.
    const uint32_t partner = (p & 1) == 0 ? p + offset : p - offset;
    if (IsBlockFree(zone, partner)) {
      *found = partner;
      return true;
    }
  }
  return false;
}

template <class F>
void K480PairAllocator<F>::get6Byte_TypeC(int zone, uint8_t out[3], int sel) {
  const Range r = RangeOf(sel);
  uint16_t& cursor = cursors_[CheckedZone(zone)][sel ? 1 : 0];
  uint32_t b;
  if (F::kOrphanFirstReference && startA_ < endA_ && OrphanBlock(zone, 0, endA_, 1, &b)) {
    // A good block whose plane partner is gone can never be part of a pair:
    // it serves as a reference before any pair is broken up for one.
    MarkBlockUsed(zone, b);
    PutReference(zone, b, out);
    return;
  }
  if (!FindFree(zone, cursor, r.end, &b))
    Exhausted(sel ? "get6Byte_TypeC format: even block not enought" : "get6Byte_TypeC format: odd block not enought");
  cursor = uint16_t(b + 1);
  MarkBlockUsed(zone, b);
  PutReference(zone, b, out);
}

template <class F>
void K480PairAllocator<F>::get6Byte_TypeC(int zone, uint8_t out[3], uint32_t start, uint32_t limit) {
  uint32_t b;
  if (!FindFree(zone, start, limit, &b)) Exhausted("get6Byte_TypeC format: even block not enought");
  MarkBlockUsed(zone, b);
  PutReference(zone, b, out);
}

// Returns 1 with the even block's code in out, or 0 when it had to split: then out is untouched
// and the entry is in split_, where the next split overwrites it.
template <class F>
int K480PairAllocator<F>::GetPairEntry(int zone, uint8_t out[2], int sel) {
  const Range r = RangeOf(sel);
  uint16_t& cursor = cursors_[CheckedZone(zone)][sel ? 1 : 0];
  uint32_t b;
  if (FindAdjacentPair(zone, cursor, r.end, &b)) {
    qel::PutBE16(out, BlockCode(b));
    cursor = uint16_t(b + 2);
    MarkBlockUsed(zone, b);
    MarkBlockUsed(zone, b + 1);
    return 1;
  }
  // Starts again at the range start, because the pair search passed over single free blocks behind
  // the cursor.
  TakeSplitPair(zone, r.start, r.end);
  return 0;
}

// Keeps no cursor: each call searches again from start, and the cleared bits alone keep a block
// from being taken twice.
template <class F>
int K480PairAllocator<F>::GetPairEntryFrom(int zone, uint8_t out[2], uint32_t start, uint32_t limit) {
  uint32_t b;
  if (FindAdjacentPair(zone, start, limit, &b)) {
    qel::PutBE16(out, BlockCode(b));
    MarkBlockUsed(zone, b);
    MarkBlockUsed(zone, b + 1);
    return 1;
  }
  TakeSplitPair(zone, start, limit);
  return 0;
}

// Takes one pair from zone and one from zone + 1, so zone cannot be the last. Both searches start
// at the cursor of zone, and nothing is marked until both succeed.
template <class F>
int K480PairAllocator<F>::get4Byte_external(int zone, uint8_t out[4], int sel) {
  CheckedZone(zone);
  const int partner = CheckedZone(zone + 1);
  const Range r = RangeOf(sel);
  const int s = sel ? 1 : 0;
  const uint32_t c = cursors_[zone][s];
  uint32_t e0, e1;
  if (!FindAdjacentPair(zone, c, r.end, &e0)) Exhausted("get4Byte_external format: block not enought in even CE");
  if (!FindAdjacentPair(partner, c, r.end, &e1)) Exhausted("get4Byte_external format: block not enought in odd CE");
  qel::PutBE16(out, BlockCode(e0));
  qel::PutBE16(out + 2, BlockCode(e1));
  cursors_[zone][s] = uint16_t(e0 + 2);
  cursors_[partner][s] = uint16_t(e1 + 2);
  MarkBlockUsed(zone, e0);
  MarkBlockUsed(zone, e0 + 1);
  MarkBlockUsed(partner, e1);
  MarkBlockUsed(partner, e1 + 1);
  return 1;
}

template <class F>
int K480PairAllocator<F>::GetTypeCEntry(int zone, uint8_t* out, int sel) {
  // In a trial count this throw is caught like any other, so format 1 counts as 0 entries.
  if (format_ == 1) Exhausted("not implement yet");
  if (format_ == 2) get4Byte_external(zone, out, sel);
  return 1;
}

template <class F>
int K480PairAllocator<F>::GetEntry6(int zone, uint8_t out[6], int sel) {
  if (format_ == 0) {
    GetPairEntry(zone, out, sel);
    out[2] = out[3] = 0xFF;
    out[4] = out[5] = 0;
  } else if (format_ == 2) {
    get4Byte_external(zone, out, sel);
    out[4] = out[5] = 0;
  }
  return 1;
}

template <class F>
int K480PairAllocator<F>::GetEntry8(int zone, uint8_t out[8], int sel) {
  GetEntry6(zone, out, sel);
  if (format_ != 1) out[6] = out[7] = 0;
  return 1;
}

template <class F>
int K480PairAllocator<F>::GetEntry6From(int zone, uint8_t out[6], uint32_t start, uint32_t limit) {
  GetPairEntryFrom(zone, out, start, limit);
  out[2] = out[3] = 0xFF;
  out[4] = out[5] = 0;
  return 1;
}

template <class F>
int K480PairAllocator<F>::GetEntry8From(int zone, uint8_t out[8], uint32_t start, uint32_t limit) {
  GetEntry6From(zone, out, start, limit);
  out[6] = out[7] = 0;
  return 1;
}

template <class F>
template <class TakeFn>
int K480PairAllocator<F>::TrialCount(int zone, TakeFn take) {
  CheckedZone(zone);
  // Format 2 also draws on the next zone, so that one is saved and restored too.
  const bool withNext = zone < int(K480_ALLOC_ZONES) - 1;
  uint8_t saved[2][K480_ALLOC_ZONE_BYTES];
  uint16_t savedCursors[2][2];
  const uint8_t savedSplit[3] = {split_[0], split_[1], split_[2]};
  std::memcpy(saved[0], Zone(zone), bitmapLength_);
  std::memcpy(savedCursors[0], cursors_[zone], sizeof savedCursors[0]);
  if (withNext) {
    std::memcpy(saved[1], Zone(zone + 1), bitmapLength_);
    std::memcpy(savedCursors[1], cursors_[zone + 1], sizeof savedCursors[1]);
  }
  int count = 0, splits = 0;
  // The throw is the normal end of the count. With blocks 4, 5, 8 and 11 free in format 0, the
  // first take is the pair 4-5, the second the split 8 and 11, and the third throws: count 2,
  // splits 1.
  try {
    uint8_t scratch[8];
    for (;;) {
      if (take(scratch) == 0) ++splits;
      ++count;
    }
  } catch (const std::exception&) {
  }
  if (F::kCountSplitPairs) typeBCount_ = splits;
  // Bitmaps, cursors and split_ go back to their state before the count; typeBCount_ keeps its new
  // value.
  std::memcpy(Zone(zone), saved[0], bitmapLength_);
  std::memcpy(cursors_[zone], savedCursors[0], sizeof savedCursors[0]);
  if (withNext) {
    std::memcpy(Zone(zone + 1), saved[1], bitmapLength_);
    std::memcpy(cursors_[zone + 1], savedCursors[1], sizeof savedCursors[1]);
  }
  std::memcpy(split_, savedSplit, 3);
  return count;
}

template <class F>
int K480PairAllocator<F>::GetBlocksWithRollback(int zone, int sel) {
  if (format_ == 0) return TrialCount(zone, [&](uint8_t* out) { return GetPairEntry(zone, out, sel); });
  return TrialCount(zone, [&](uint8_t* out) { return GetTypeCEntry(zone, out, sel); });
}

template <class F>
int K480PairAllocator<F>::GetBlocksWithRollback(int zone, uint32_t start, uint32_t limit) {
  return TrialCount(zone, [&](uint8_t* out) { return GetPairEntryFrom(zone, out, start, limit); });
}

// The member bodies are defined in this source file, so a further form needs its own line here to
// link.
template class K480PairAllocator<K480PlainPairForm>;
template class K480PairAllocator<K480WholeBlockPairForm>;

CBlockAllocator::CBlockAllocator(int format, uint32_t startA, uint32_t endA, uint32_t startB, uint32_t endB,
                                 uint32_t bitmapLength, int slot)
    : K480PairAllocator(format, startA, endA, startB, endB, bitmapLength, 128, slot) {}

CBlockAllocator_D3::CBlockAllocator_D3(int format, uint32_t startA, uint32_t endA, uint32_t startB, uint32_t endB,
                                       uint32_t bitmapLength, uint32_t pagesPerBlock, int slot)
    : K480PairAllocator(format, startA, endA, startB, endB, bitmapLength, pagesPerBlock, slot) {}

// Takes nothing: the caller has to mark the block used before it calls again. With offset 1, block
// 7 used and 6 free, the cursor moves back to 6 and the next call would find 6 again. When no
// orphan is left the cursor moves to limit, which ends later searches at once.
int CBlockAllocator_D3::_getBadBlockOtherOne(int zone, uint32_t* cursor, uint32_t limit, uint32_t offset) const {
  uint32_t found = 0;
  if (!OrphanBlock(zone, *cursor, limit, offset, &found)) {
    if (*cursor < limit) *cursor = limit;
    return 0;
  }
  *cursor = found;
  return 1;
}
