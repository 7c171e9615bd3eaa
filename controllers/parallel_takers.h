#pragma once
// Block takers of the two-chip (parallel bus) low-level formats. The good-
// block map holds, chip by chip, the blocks of chip A of a CE followed by
// those of its chip B (extended blocks after all normal ones, chip by chip).
// A data pair is one chip-A block and one chip-B block of the same CE, moved
// together through page pairs; a system block is the chip-A block of a
// same-index pair, whose partner on chip B stays with it.
#include <cstdint>
#include <functional>

#include "controllers/old_gen_takers.h"

namespace qel {


// Writes one 4608-byte page pair to the pages at two sector addresses (chip
// A, chip B); true when the write held.
using PagePairWriter = std::function<bool(uint32_t sectorA, uint32_t sectorB, const uint8_t* pair)>;

struct PairGeometry {
  uint16_t blocksPerChip = 0;
  uint16_t chipCount = 0;            // both chips of every CE
  uint16_t extendedBlocksPerCe = 0;  // per chip, numbered after every normal block
  // Blocks of one window of the pair walk (a whole chip, or half a plane
  // unit).
  uint16_t window = 0;
  bool extendedWindows = false;  // the walk goes on through the extended region
  bool extendedPairMap = false;  // the same-index pairs of the extended region count too
};

class ParallelTaker : public BlockTaker {
 public:
  ParallelTaker(uint8_t* goodMap, uint8_t* pairMap, uint32_t* goodBlocks, const TakerGeometry& geo,
                const PairGeometry& pairs, PagePairWriter writePair,
                TakerRules::DataMark marks = TakerRules::DataMark::SixByteSlots);

  void Reset() override;
  // The system-block role: the chip-A block of the next same-index pair.
  uint16_t GetGoodBlock(int plane) override;
  // A chip-A block and a chip-B block of one CE: first the blocks whose
  // same-index partner is gone, window by window, then same-index pairs.
  void GetGoodBlockPair(uint16_t* first, uint16_t* second) override;
  // The SYSBOOT pair: the highest chip-A block (block 0 aside) whose partner
  // is free too; both are taken, the chip-A block returned.
  uint16_t TakeHighestBlock() override;
  // Every same-index pair of free blocks leaves the good-block map for the
  // pair map (bit of its chip-A block).
  void MovePairsToPairMap() override;

  uint16_t TakePairFromMap();

  // NO_BLOCK for a chip-B block or one past the map.
  uint16_t Partner(uint32_t chipABlock) const;
  bool IsChipA(uint32_t block) const;
  const PairGeometry& Pairs() const { return pg_; }

 protected:
  bool PairBus() const override { return true; }
  bool WriteMarkPair(uint32_t sectorA, uint32_t sectorB, const uint8_t* pair) override {
    return writePair_ && writePair_(sectorA, sectorB, pair);
  }

 private:
  struct Region {
    uint32_t base, chipBlocks, window;
  };
  // Cursors of the pair walk: region, CE, and the in-chip offsets of the
  // chip-A and chip-B cursors.
  struct Walk {
    unsigned region = 0;
    uint32_t ce = 0;
    uint32_t windowStart = 0;
    uint32_t offA = 0, offB = 0;
    bool done = false;
  };
  unsigned RegionCount() const;
  Region RegionAt(unsigned i) const;
  // Both cursors to the start of the next window.
  void NextWindow();
  void TakeBit(uint32_t block);

  PairGeometry pg_;
  PagePairWriter writePair_;
  Walk walk_;
  uint32_t pairMapCursor_ = 0;
};

}  // namespace qel
