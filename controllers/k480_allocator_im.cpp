/*
 * Allocates whole units of two or four blocks from zone bitmaps and falls back on split pairs, an
 * even and an odd block found separately, when no unit is left. LoadZone fills a zone and rewinds
 * its cursors before anything is taken from it. Unit searches run forward from a cursor, but split
 * pairs are sought from the range start and leave the cursor alone, so they use up single blocks
 * that the unit search passed over. A result of 0 means the entry is in the record buffers, which
 * the next split overwrites, so they must be read before it.
 */
#include "controllers/k480_allocator_im.h"

#include <algorithm>
#include <cstring>

#include "controllers/k480_allocator.h"
#include "controllers/k480_zone_bits.h"
#include "settings/byte_order.h"

namespace {
[[noreturn]] void Exhausted(const char* text) { throw std::runtime_error(text); }
constexpr uint32_t kBlocks = CBlockAllocator_IM::kZoneBytes * 8;
using qel::k480::ZoneFindFree;
using qel::k480::ZoneFree;
using qel::k480::ZoneTake;
}  // namespace

CBlockAllocator_IM::CBlockAllocator_IM(int format, uint32_t startA, uint32_t endA, uint32_t startB, uint32_t endB,
                                       uint32_t pagesPerBlock, bool pairUnits, int slot)
    : format_(format),
      startA_(std::min(startA, kBlocks)),
      endA_(std::min(endA, kBlocks)),
      startB_(std::min(startB, kBlocks)),
      endB_(std::min(endB, kBlocks)),
      pagesPerCode_(pagesPerBlock ? pagesPerBlock : 128),
      pairUnits_(pairUnits) {
  if (slot >= 0 && slot < K480_ALLOC_SLOTS) {
    area_ = g_allocBitmap[slot];
  } else {
    privateArea_ = std::make_unique<uint8_t[]>(K480_ALLOC_SLOT_BYTES);
    area_ = privateArea_.get();
  }
  // The slot's area outlives this object, so zones left by an earlier user of the slot are wiped
  // here.
  std::memset(area_, 0, kZones * kZoneBytes);
  for (auto& c : cursors_) {
    c[K480_RANGE_A] = uint16_t(endA_);
    c[K480_RANGE_B] = uint16_t(endB_);
  }
  std::memset(pairRecords_, 0xFF, sizeof pairRecords_);
  std::memset(externalRecords_, 0xFF, sizeof externalRecords_);
}

uint8_t* CBlockAllocator_IM::Zone(int zone) {
  if (zone < 0 || zone >= int(kZones)) throw std::out_of_range("zone number out of range");
  return area_ + size_t(zone) * kZoneBytes;
}

const uint8_t* CBlockAllocator_IM::Zone(int zone) const { return const_cast<CBlockAllocator_IM*>(this)->Zone(zone); }

uint32_t CBlockAllocator_IM::Cursor(int zone, int sel) const {
  Zone(zone);
  return cursors_[zone][sel ? 1 : 0];
}

void CBlockAllocator_IM::LoadZone(int zone, const uint8_t* source) {
  std::memcpy(Zone(zone), source, kZoneBytes);
  cursors_[zone][K480_RANGE_A] = uint16_t(startA_);
  cursors_[zone][K480_RANGE_B] = uint16_t(startB_);
}

bool CBlockAllocator_IM::IsBlockFree(int zone, uint32_t b) const { return ZoneFree(Zone(zone), kBlocks, b); }
void CBlockAllocator_IM::MarkBlockUsed(int zone, uint32_t b) { ZoneTake(Zone(zone), kBlocks, b); }

// Units start at any even block, even those of four: from 5 with limit 10, block 6 is tried and
// fits, as 6 + 4 = 10. If block 8 is used, the search moves on by 2, not by 4. Nothing is marked,
// and *first is written only on success.
bool CBlockAllocator_IM::FindUnit(int zone, uint32_t from, uint32_t limit, uint32_t* first) const {
  const uint32_t u = UnitBlocks();
  limit = std::min(limit, kBlocks);
  for (uint32_t b = from + (from & 1); b + u <= limit; b += 2) {
    uint32_t k = 0;
    while (k < u && IsBlockFree(zone, b + k)) ++k;
    if (k == u) {
      *first = b;
      return true;
    }
  }
  return false;
}

void CBlockAllocator_IM::TakeUnit(int zone, uint32_t first) {
  for (uint32_t k = 0; k < UnitBlocks(); ++k) MarkBlockUsed(zone, first + k);
}

// A record keeps 12 bits of each code: a window's pairs all lie in one die
// of 4096 codes at most, and the controller takes the bits above from the
// die that holds the window's own page, which comes from the same range.
void CBlockAllocator_IM::PutRecord(uint32_t even, uint32_t odd, uint8_t record[3]) const {
  // Codes 0x3A5 (even) and 0x4C7 (odd) become A5 34 C7. The even block must come first: with M 128
  // a code does not show the parity, only its place in the record does.
  const uint32_t e = BlockCode(even), o = BlockCode(odd);
  record[0] = uint8_t(e);
  record[1] = uint8_t(((e >> 8) & 0xF) << 4 | ((o >> 8) & 0xF));
  record[2] = uint8_t(o);
}

// Both blocks are found before either is marked, so a throw here leaves bitmap and record as they
// were.
void CBlockAllocator_IM::TakeSplitPair(int zone, uint32_t start, uint32_t limit, uint8_t record[3]) {
  const uint8_t* z = Zone(zone);
  uint32_t first = 0;
  if (!ZoneFindFree(z, kBlocks, start, limit, -1, &first)) Exhausted("_getOneBlock: blk not enough");
  // first is the lowest free block of either parity, so its partner can only lie above it. With 5,
  // 7 and 12 free, 5 is odd, the even search gives 12, and 7 stays free.
  const int wantOdd = (first & 1) ? 0 : 1;
  uint32_t other = 0;
  if (!ZoneFindFree(z, kBlocks, first + 1, limit, wantOdd, &other)) Exhausted("_getOneBlock: blk not enough");
  const uint32_t even = (first & 1) ? other : first, odd = (first & 1) ? first : other;
  PutRecord(even, odd, record);
  MarkBlockUsed(zone, even);
  MarkBlockUsed(zone, odd);
}

int CBlockAllocator_IM::GetBlockAddress(int zone, uint32_t start, uint32_t limit, uint32_t* pageAddress) {
  // An odd start is rounded up. The limit applies to b alone: with limit 10 the pair 10, 11 is
  // still allowed. Cursors are neither used nor moved.
  for (uint32_t b = start + (start & 1); b <= limit && b + 1 < kBlocks; b += 2) {
    if (!IsBlockFree(zone, b) || !IsBlockFree(zone, b + 1)) continue;
    MarkBlockUsed(zone, b);
    MarkBlockUsed(zone, b + 1);
    if (pageAddress) *pageAddress = PageAddress(zone, b);
    return 1;
  }
  return 0;
}

void CBlockAllocator_IM::get6Byte_TypeC(int zone, uint8_t out[3], int sel) {
  const Range r = RangeOf(sel);
  Zone(zone);
  uint16_t& cursor = cursors_[zone][sel ? 1 : 0];
  const char* text = sel ? "get6Byte_TypeC format: even block not enought" : "get6Byte_TypeC format: odd block not enought";
  // From cursor 4 with 5, 8 and 9 free, block 5 is odd and moves the cursor to 6; then 8 is found,
  // 9 is free, and the pair is taken with the cursor at 10.
  for (;;) {
    uint32_t b = 0;
    if (!ZoneFindFree(Zone(zone), kBlocks, cursor, r.end, -1, &b)) Exhausted(text);
    if (b & 1) {
      cursor = uint16_t(b + 1);
      continue;
    }
    if (b + 1 >= r.end) Exhausted(text);
    // The cursor moves before the partner is checked, so a pair with a used odd block is passed
    // and not found again.
    cursor = uint16_t(b + 2);
    if (!IsBlockFree(zone, b + 1)) continue;
    MarkBlockUsed(zone, b);
    MarkBlockUsed(zone, b + 1);
    out[0] = uint8_t(zone);
    qel::PutBE16(out + 1, BlockCode(b));
    return;
  }
}

int CBlockAllocator_IM::GetPairEntry(int zone, uint8_t out[2], int sel, bool force) {
  const Range r = RangeOf(sel);
  Zone(zone);
  uint16_t& cursor = cursors_[zone][sel ? 1 : 0];
  uint32_t b = 0;
  if (!force && FindUnit(zone, cursor, r.end, &b)) {
    qel::PutBE16(out, BlockCode(b));
    cursor = uint16_t(b + UnitBlocks());
    TakeUnit(zone, b);
    return 1;
  }
  TakeSplitPair(zone, r.start, r.end, pairRecords_);
  // A four-block unit needs two split pairs. The first is already marked, so the second cannot
  // name the same blocks.
  if (!pairUnits_) TakeSplitPair(zone, r.start, r.end, pairRecords_ + 3);
  return 0;
}

int CBlockAllocator_IM::GetExternalEntry(int n, uint8_t out[2], int sel, bool force) {
  const Range r = RangeOf(sel);
  Zone(n);
  Zone(n + 1);
  const int s = sel ? 1 : 0;
  // The lower cursor is used so that no unit of the zone that is behind gets skipped.
  const uint32_t from = std::min(cursors_[n][s], cursors_[n + 1][s]);
  const uint32_t u = UnitBlocks();
  uint32_t b0 = 0, b1 = 0;
  bool have0 = false, have1 = false, searched1 = false;
  if (!force) {
    have0 = FindUnit(n, from, r.end, &b0);
    if (have0) {
      have1 = FindUnit(n + 1, from, r.end, &b1);
      searched1 = true;
    }
    // The CE that is behind searches again from the other's unit until
    // both give one at the same block.
    while (have0 && have1 && b0 != b1) {
      // Suppose zone n has units at 10 and 16, zone n + 1 at 12 and 16. Zone n searches from 12
      // and gets 16, then zone n + 1 searches from 16 and gets 16 too. Each search moves forward,
      // so the loop ends at a match or at the range end.
      if (b0 < b1) have0 = FindUnit(n, b1, r.end, &b0);
      else have1 = FindUnit(n + 1, b0, r.end, &b1);
    }
    if (have0 && have1) {
      qel::PutBE16(out, BlockCode(b0));
      cursors_[n][s] = uint16_t(b0 + u);
      cursors_[n + 1][s] = uint16_t(b1 + u);
      TakeUnit(n, b0);
      TakeUnit(n + 1, b1);
      return 1;
    }
  }
  if (!searched1) have1 = FindUnit(n + 1, from, r.end, &b1);
  if (!force && have0) {
    // A record holds the unit's first and last block. Four blocks from 8 give blocks 8 and 11,
    // with M 128 codes 4 and 5; a pair gives the same code twice.
    PutRecord(b0, b0 + u - 1, externalRecords_);
    TakeUnit(n, b0);
  } else {
    TakeSplitPair(n, r.start, r.end, externalRecords_);
  }
  if (have1) {
    PutRecord(b1, b1 + u - 1, externalRecords_ + 3);
    TakeUnit(n + 1, b1);
  } else {
    TakeSplitPair(n + 1, r.start, r.end, externalRecords_ + 3);
  }
  return 0;
}

int CBlockAllocator_IM::get4Byte_external(int n, uint8_t out[4], int sel) {
  const Range r = RangeOf(sel);
  Zone(n);
  Zone(n + 1);
  const int s = sel ? 1 : 0;
  const uint32_t c = cursors_[n][s];
  uint32_t e0 = 0, e1 = 0;
  // Both units are found before anything is written or marked. Unlike GetExternalEntry, the two
  // need not sit at the same block, so each gets its own code.
  if (!FindUnit(n, c, r.end, &e0)) Exhausted("get4Byte_external format: block not enought in even CE");
  if (!FindUnit(n + 1, c, r.end, &e1)) Exhausted("get4Byte_external format: block not enought in odd CE");
  qel::PutBE16(out, BlockCode(e0));
  qel::PutBE16(out + 2, BlockCode(e1));
  cursors_[n][s] = uint16_t(e0 + UnitBlocks());
  cursors_[n + 1][s] = uint16_t(e1 + UnitBlocks());
  TakeUnit(n, e0);
  TakeUnit(n + 1, e1);
  return 1;
}

int CBlockAllocator_IM::GetTypeCEntry(int zone, uint8_t* out, int sel) {
  if (format_ == 1) Exhausted("not implement yet");
  if (format_ == 2) get4Byte_external(zone, out, sel);
  return 1;
}

int CBlockAllocator_IM::GetEntry6(int zone, uint8_t out[6], int sel) {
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

int CBlockAllocator_IM::GetEntry8(int zone, uint8_t out[8], int sel) {
  GetEntry6(zone, out, sel);
  if (format_ != 1) out[6] = out[7] = 0;
  return 1;
}

// Takes real entries until one throws, then restores bitmaps, cursors and records. The next zone
// is saved too, since external entries mark blocks in both. For the last zone an external take
// throws at once on the zone number, which gives a count of 0.
template <class TakeFn>
int CBlockAllocator_IM::TrialCount(int zone, TakeFn take) {
  Zone(zone);
  const bool withNext = zone + 1 < int(kZones);
  uint8_t saved[2 * kZoneBytes];
  uint16_t savedCursors[2][2];
  uint8_t savedRecords[12];
  std::memcpy(saved, Zone(zone), kZoneBytes);
  std::memcpy(savedCursors[0], cursors_[zone], sizeof savedCursors[0]);
  if (withNext) {
    std::memcpy(saved + kZoneBytes, Zone(zone + 1), kZoneBytes);
    std::memcpy(savedCursors[1], cursors_[zone + 1], sizeof savedCursors[1]);
  }
  std::memcpy(savedRecords, pairRecords_, 6);
  std::memcpy(savedRecords + 6, externalRecords_, 6);
  int count = 0, splits = 0;
  try {
    uint8_t scratch[8];
    for (;;) {
      if (take(scratch) == 0) ++splits;
      ++count;
    }
  } catch (const std::exception&) {
  }
  std::memcpy(Zone(zone), saved, kZoneBytes);
  std::memcpy(cursors_[zone], savedCursors[0], sizeof savedCursors[0]);
  if (withNext) {
    std::memcpy(Zone(zone + 1), saved + kZoneBytes, kZoneBytes);
    std::memcpy(cursors_[zone + 1], savedCursors[1], sizeof savedCursors[1]);
  }
  std::memcpy(pairRecords_, savedRecords, 6);
  std::memcpy(externalRecords_, savedRecords + 6, 6);
  // The split count is kept on purpose after the rollback; CheckTypeBCount and SubtractTypeBCount
  // work from it.
  typeBCount_ = splits;
  return count;
}

int CBlockAllocator_IM::GetBlocksWithRollback(int zone, int sel) {
  // The plain format must not go through GetTypeCEntry, which takes nothing and never throws
  // there, so the trial loop would not end.
  if (format_ == 0) return TrialCount(zone, [&](uint8_t* out) { return GetPairEntry(zone, out, sel); });
  return TrialCount(zone, [&](uint8_t* out) { return GetTypeCEntry(zone, out, sel); });
}

int CBlockAllocator_IM::GetExternalBlocksWithRollback(int zone, int sel) {
  if (format_ == 0) return TrialCount(zone, [&](uint8_t* out) { return GetPairEntry(zone, out, sel); });
  return TrialCount(zone, [&](uint8_t* out) { return GetExternalEntry(zone, out, sel); });
}

int CBlockAllocator_IM::CheckTypeBCount(int32_t* perWindow, int32_t index, int32_t windows, bool flag) const {
  const int32_t limit = flag ? 42 : 84;
  if (windows < 1) windows = 1;
  if (typeBCount_ > limit * windows) Exhausted("Too much Typeb_block!");
  // Tests whether the windows after this one could hold all split pairs. With limit 42, index 0 of
  // 4 windows and 150 splits, rest is 3 and 150 / 3 = 50 is too many, so this window takes 150 / 4
  // = 37. With 120 splits, 40 fits and the result is 0, with *perWindow untouched. The remainder
  // is below windows, so rest is at least 1.
  const int32_t rest = windows - (index + 1) % windows;
  if (typeBCount_ / rest <= limit) return 0;
  *perWindow = typeBCount_ / (windows - index % windows);
  return 1;
}
