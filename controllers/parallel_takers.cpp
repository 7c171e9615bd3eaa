/*
 * Takes blocks in pairs, one from each chip of a two-chip set, where an even-numbered chip is chip
 * A and the next one is chip B. GetGoodBlockPair walks the good map window by window, chip pair by
 * chip pair, then through the extended region if enabled, and turns to the pair map when that walk
 * is done. In the pair map a single chip-A bit stands for both blocks, and Partner supplies the
 * chip-B number. The walk position and the pair-map cursor last between calls and start over with
 * Reset.
 */
#include "controllers/parallel_takers.h"

#include <algorithm>
#include <cstring>

namespace qel {

ParallelTaker::ParallelTaker(uint8_t* goodMap, uint8_t* pairMap, uint32_t* goodBlocks, const TakerGeometry& geo,
                             const PairGeometry& pairs, PagePairWriter writePair, TakerRules::DataMark marks)
    : BlockTaker(goodMap, pairMap, goodBlocks, geo, [marks] {
        TakerRules r;
        r.twoPlaneBranch = false;
        r.planeMatchStep = false;  // both blocks of a pair come from one window
        r.dataMark = marks;
        return r;
      }()),
      pg_(pairs),
      writePair_(std::move(writePair)) {
  // An odd last chip has no partner: only whole chip pairs are walked.
  pg_.chipCount = uint16_t(pg_.chipCount & ~1u);
  // Nothing past the map or the 16-bit block numbers is ever walked.
  const uint32_t normal = uint32_t(pg_.blocksPerChip) * pg_.chipCount;
  // With no chips left, RegionCount is 0 and the walk is done from the start. The next test still
  // uses the old product, so it switches the extended region off as well.
  if (normal > Geometry().totalBlocks) pg_.chipCount = 0;
  if (normal + uint32_t(pg_.extendedBlocksPerCe) * pg_.chipCount > Geometry().totalBlocks) {
    pg_.extendedBlocksPerCe = 0;
    pg_.extendedWindows = pg_.extendedPairMap = false;
  }
  // A window of at least one block guarantees that NextWindow moves forward.
  pg_.window = uint16_t(std::clamp<uint32_t>(pg_.window, 1, std::max<uint32_t>(pg_.blocksPerChip, 1)));
  // The base constructor ran only its own Reset; the walk state has to be set here, after the
  // geometry has been corrected.
  Reset();
}

unsigned ParallelTaker::RegionCount() const {
  if (pg_.chipCount < 2 || pg_.blocksPerChip == 0) return 0;
  return pg_.extendedWindows && pg_.extendedBlocksPerCe ? 2 : 1;
}

ParallelTaker::Region ParallelTaker::RegionAt(unsigned i) const {
  if (i == 0) return {0, pg_.blocksPerChip, pg_.window};
  // Extended blocks follow the normal blocks of all chips, and each chip's share of them is a
  // single window.
  return {uint32_t(pg_.blocksPerChip) * pg_.chipCount, pg_.extendedBlocksPerCe, pg_.extendedBlocksPerCe};
}

void ParallelTaker::Reset() {
  BlockTaker::Reset();
  walk_ = Walk();
  walk_.done = RegionCount() == 0;
  pairMapCursor_ = 0;
}

// With 2048 blocks per chip and 4 chips, block 5000 is on chip 2, an A chip. With 64 extended
// blocks per chip, block 8260 is extended block 68, on chip 1, a B chip.
bool ParallelTaker::IsChipA(uint32_t block) const {
  const uint32_t normal = uint32_t(pg_.blocksPerChip) * pg_.chipCount;
  if (pg_.blocksPerChip == 0) return false;
  if (block < normal) return (block / pg_.blocksPerChip) % 2 == 0;
  if (!pg_.extendedBlocksPerCe) return false;
  const uint32_t e = block - normal;
  if (e >= uint32_t(pg_.extendedBlocksPerCe) * pg_.chipCount) return false;
  return (e / pg_.extendedBlocksPerCe) % 2 == 0;
}

// The partner has the same index on the next chip: block 5000 gives 7048 with 2048 blocks per
// chip. Chip-B blocks give NO_BLOCK, so a pair can be named only by its A half.
uint16_t ParallelTaker::Partner(uint32_t a) const {
  if (!IsChipA(a)) return NO_BLOCK;
  const uint32_t normal = uint32_t(pg_.blocksPerChip) * pg_.chipCount;
  return uint16_t(a < normal ? a + pg_.blocksPerChip : a + pg_.extendedBlocksPerCe);
}

void ParallelTaker::TakeBit(uint32_t block) {
  map_[block >> 3] = uint8_t(map_[block >> 3] & ~(1u << (block & 7)));
  if (*goodBlocks_) --*goodBlocks_;
}

// Moves to the next window, then the next chip pair, then the next region. Both offsets restart
// together, which keeps the two blocks of a pair in the same window.
void ParallelTaker::NextWindow() {
  const Region r = RegionAt(walk_.region);
  uint32_t next = walk_.windowStart + r.window;
  if (next >= r.chipBlocks) {
    next = 0;
    if (++walk_.ce >= pg_.chipCount / 2u) {
      walk_.ce = 0;
      if (++walk_.region >= RegionCount()) walk_.done = true;
    }
  }
  walk_.windowStart = walk_.offA = walk_.offB = next;
}

void ParallelTaker::GetGoodBlockPair(uint16_t* first, uint16_t* second) {
  *first = *second = NO_BLOCK;
  if (*goodBlocks_ == 0) return;
  while (!walk_.done) {
    const Region r = RegionAt(walk_.region);
    const uint32_t end = std::min(walk_.windowStart + r.window, r.chipBlocks);
    // One side running out ends the window for both; free blocks left on the other side stay in
    // the good map.
    if (walk_.offA >= end || walk_.offB >= end) {
      NextWindow();
      continue;
    }
    const uint32_t a = r.base + 2 * walk_.ce * r.chipBlocks + walk_.offA;
    const uint32_t b = r.base + (2 * walk_.ce + 1) * r.chipBlocks + walk_.offB;
    const bool freeA = IsFree(map_, a), freeB = IsFree(map_, b);
    if (freeA && freeB) {
      TakeBit(a);
      TakeBit(b);
      ++walk_.offA;
      ++walk_.offB;
      *first = uint16_t(a);
      *second = uint16_t(b);
      return;
    }
    // Each side skips its own bad blocks, so the indexes may differ within a window. If only A's
    // block 0 is bad in a window of 4, the pairs are A1-B0, A2-B1 and A3-B2, and B3 is left over.
    if (!freeA && ++walk_.offA >= end) continue;
    if (!freeB) ++walk_.offB;
  }
  // Past the end of the map: the same-index pairs.
  const uint16_t a = TakePairFromMap();
  if (a == NO_BLOCK) return;
  *first = a;
  *second = Partner(a);
}

uint16_t ParallelTaker::TakePairFromMap() {
  const uint32_t normal = uint32_t(pg_.blocksPerChip) * pg_.chipCount;
  const uint32_t end = pg_.extendedPairMap ? normal + uint32_t(pg_.extendedBlocksPerCe) * pg_.chipCount : normal;
  uint32_t b = pairMapCursor_;
  while (b < end) {
    if (!IsChipA(b)) {
      // Over the chip-B range to the next chip A.
      const uint32_t chip = b < normal ? pg_.blocksPerChip : pg_.extendedBlocksPerCe;
      const uint32_t base = b < normal ? 0 : normal;
      // With 2048 blocks per chip, a cursor at 2048 moves to 4096, the start of the next chip A.
      b = base + ((b - base) / chip + 1) * chip;
      continue;
    }
    if (pairMap_[b >> 3] == 0 && (b & 7) == 0) {
      b += 8;
      continue;
    }
    if (IsFree(pairMap_, b)) {
      // One bit is cleared but two blocks leave the count, since the chip-B partner has no bit of
      // its own here.
      pairMap_[b >> 3] = uint8_t(pairMap_[b >> 3] & ~(1u << (b & 7)));
      *goodBlocks_ -= std::min<uint32_t>(*goodBlocks_, 2);
      pairMapCursor_ = b + 1;
      return uint16_t(b);
    }
    ++b;
  }
  pairMapCursor_ = end;
  return NO_BLOCK;
}

// The plane is ignored. The result is the chip-A half of a pair, and its partner is taken with it.
uint16_t ParallelTaker::GetGoodBlock(int) { return TakePairFromMap(); }

// Pairs equal indexes on chips A and B, unlike the base version, which pairs neighbouring numbers.
// Both good-map bits are cleared and only A's pair bit is set, with the count unchanged. The
// pair-map cursor is not rewound.
void ParallelTaker::MovePairsToPairMap() {
  std::memset(pairMap_, 0, BLOCK_MAP_BYTES);
  const uint32_t normal = uint32_t(pg_.blocksPerChip) * pg_.chipCount;
  const uint32_t end = pg_.extendedPairMap ? normal + uint32_t(pg_.extendedBlocksPerCe) * pg_.chipCount : normal;
  for (uint32_t b = 0; b < end; ++b) {
    const uint16_t p = Partner(b);
    if (p == NO_BLOCK || !IsFree(map_, b) || !IsFree(map_, p)) continue;
    map_[b >> 3] = uint8_t(map_[b >> 3] & ~(1u << (b & 7)));
    map_[p >> 3] = uint8_t(map_[p >> 3] & ~(1u << (p & 7)));
    pairMap_[b >> 3] = uint8_t(pairMap_[b >> 3] | (1u << (b & 7)));
  }
}

uint16_t ParallelTaker::TakeHighestBlock() {
  // Chip-A blocks only, from the top of the last CE down; block 0 is never
  // the SYSBOOT block.
  for (uint32_t ce = pg_.chipCount / 2u; ce-- > 0;) {
    const uint32_t first = 2 * ce * pg_.blocksPerChip;
    // The test precedes the decrement, so b runs from the chip's last block down to its first, or
    // down to 1 on chip 0.
    for (uint32_t b = first + pg_.blocksPerChip; b-- > std::max<uint32_t>(first, 1);) {
      const uint32_t p = b + pg_.blocksPerChip;
      // Both halves must be free and both are taken, so the count drops by two although one number
      // is returned.
      if (IsFree(map_, b) && IsFree(map_, p)) {
        TakeBit(b);
        TakeBit(p);
        return uint16_t(b);
      }
    }
  }
  return NO_BLOCK;
}

}  // namespace qel
