/*
 * Finds free blocks in a zone's own bitmap between the bounds of one die range, marks them used
 * and writes them out as table codes. LoadZone has to come first for a zone, as it supplies the
 * bitmap and rewinds both cursors. Plane entries search from the range start every time, while
 * references go on from a cursor that they move forward; both mark the same bitmap, so neither
 * gives out a block the other took. The trial count runs the real plane allocation until it
 * throws, then puts the saved state back.
 */
#include "controllers/k480_allocator_cm.h"

#include <algorithm>
#include <cstring>

#include "controllers/k480_allocator.h"
#include "controllers/k480_zone_bits.h"
#include "settings/byte_order.h"

namespace {
[[noreturn]] void Exhausted(const char* text) { throw std::runtime_error(text); }
constexpr uint32_t kBlocks = CBlockAllocator_CM::kZoneBytes * 8;
}  // namespace

// Bounds are cut to the 16384 blocks of a zone, so cursors fit in 16 bits, and bitmapLength to
// 2048 bytes, so LoadZone stays inside its zone.
CBlockAllocator_CM::CBlockAllocator_CM(uint32_t startA, uint32_t endA, uint32_t startB, uint32_t endB,
                                       uint32_t pagesPerCode, bool parityFlag, uint32_t bitmapLength)
    : startA_(std::min(startA, kBlocks)),
      endA_(std::min(endA, kBlocks)),
      startB_(std::min(startB, kBlocks)),
      endB_(std::min(endB, kBlocks)),
      pagesPerCode_(pagesPerCode ? pagesPerCode : 128),
      parityFlag_(parityFlag),
      bitmapLength_(std::min(bitmapLength, kZoneBytes)) {
  // Until LoadZone runs, a cursor sits at its range end, which leaves a reference nothing to
  // search.
  for (auto& c : cursors_) {
    c[K480_RANGE_A] = uint16_t(endA_);
    c[K480_RANGE_B] = uint16_t(endB_);
  }
}

uint8_t* CBlockAllocator_CM::Zone(int zone) {
  if (zone < 0 || zone >= int(kZones)) throw std::out_of_range("zone number out of range");
  return bitmaps_ + size_t(zone) * kZoneBytes;
}

const uint8_t* CBlockAllocator_CM::Zone(int zone) const { return const_cast<CBlockAllocator_CM*>(this)->Zone(zone); }

void CBlockAllocator_CM::LoadZone(int zone, const uint8_t* source) {
  std::memcpy(Zone(zone), source, bitmapLength_);
  cursors_[zone][K480_RANGE_A] = uint16_t(startA_);
  cursors_[zone][K480_RANGE_B] = uint16_t(startB_);
}

bool CBlockAllocator_CM::IsBlockFree(int zone, uint32_t b) const { return qel::k480::ZoneFree(Zone(zone), kBlocks, b); }

void CBlockAllocator_CM::MarkBlockUsed(int zone, uint32_t b) { qel::k480::ZoneTake(Zone(zone), kBlocks, b); }

// parity: 0 even, 1 odd, -1 either.
bool CBlockAllocator_CM::FindFree(int zone, uint32_t from, uint32_t limit, int parity, uint32_t* found) const {
  return qel::k480::ZoneFindFree(Zone(zone), kBlocks, from, limit, parity, found);
}

void CBlockAllocator_CM::getTypeA(int zone, int sel, bool even, uint8_t out[2]) {
  const uint32_t start = sel ? startA_ : startB_, end = sel ? endA_ : endB_;
  uint32_t b;
  if (!FindFree(zone, start, end, even ? 0 : 1, &b)) Exhausted("getTypeA error");
  MarkBlockUsed(zone, b);
  // With M 128, blocks 6 and 7 both get code 3, so the code alone does not tell the plane; the
  // caller knows it from the even argument.
  qel::PutBE16(out, BlockCode(b));
}

void CBlockAllocator_CM::GetTypeAEntry6(int zone, int sel, bool even, uint8_t out[6]) {
  getTypeA(zone, sel, even, out);
  std::memset(out + 2, 0, 4);
}

void CBlockAllocator_CM::GetTypeAEntry8(int zone, int sel, bool even, uint8_t out[8]) {
  GetTypeAEntry6(zone, sel, even, out);
  out[6] = out[7] = 0;
}

void CBlockAllocator_CM::get6Byte_TypeC(int zone, uint8_t out[3], int sel) {
  Zone(zone);  // checks the zone number
  uint16_t& cursor = cursors_[zone][sel ? 1 : 0];
  const uint32_t end = sel ? endA_ : endB_;
  uint32_t b;
  if (!FindFree(zone, cursor, end, -1, &b))
    Exhausted(sel ? "get6Byte_TypeC format: even block not enought" : "get6Byte_TypeC format: odd block not enought");
  cursor = uint16_t(b + 1);
  MarkBlockUsed(zone, b);
  // With M 128 and parityFlag_ clear, block 7 of zone 2 gives 82 00 03: the top bit tells it from
  // block 6, which has the same code.
  out[0] = uint8_t(zone | ((!parityFlag_ && (b & 1)) ? 0x80 : 0));
  qel::PutBE16(out + 1, BlockCode(b));
}

int CBlockAllocator_CM::GetBlockAddress(int zone, uint32_t start, uint32_t limit, uint32_t* pageAddress) {
  uint32_t b;
  if (!FindFree(zone, start, limit, -1, &b)) return 0;
  MarkBlockUsed(zone, b);
  if (pageAddress) *pageAddress = PageAddress(zone, b);
  return 1;
}

int CBlockAllocator_CM::TrialCount(int zone, int sel, bool even) {
  Zone(zone);
  const bool withNext = zone + 1 < int(kZones);
  uint8_t saved[2][kZoneBytes];
  uint16_t savedCursors[2][2];
  std::memcpy(saved[0], Zone(zone), kZoneBytes);
  std::memcpy(savedCursors[0], cursors_[zone], sizeof savedCursors[0]);
  if (withNext) {
    std::memcpy(saved[1], Zone(zone + 1), kZoneBytes);
    std::memcpy(savedCursors[1], cursors_[zone + 1], sizeof savedCursors[1]);
  }
  int count = 0;
  try {
    uint8_t scratch[2];
    for (;;) {
      // Each pass marks another block, so the loop ends with the exception of an exhausted range.
      getTypeA(zone, sel, even, scratch);
      ++count;
    }
  } catch (const std::exception&) {
  }
  std::memcpy(Zone(zone), saved[0], kZoneBytes);
  std::memcpy(cursors_[zone], savedCursors[0], sizeof savedCursors[0]);
  if (withNext) {
    std::memcpy(Zone(zone + 1), saved[1], kZoneBytes);
    std::memcpy(cursors_[zone + 1], savedCursors[1], sizeof savedCursors[1]);
  }
  return count;
}
