#pragma once
// The old-generation production flow on the two-chip (parallel) bus: two
// 8-bit chips side by side on each chip enable, every data access a page
// pair (chip A on the even bytes, chip B on the odd ones). The flow is the
// byte-bus one with pair scans, pair tests and a pair BACKUP block, and the
// system area is the byte-bus twin's form laid out over block pairs. Every
// class of the family is a ParallelRow.
#include <cstdint>
#include <memory>

#include "controllers/old_gen_flow.h"
#include "controllers/parallel_takers.h"

namespace qel {

enum class FlashModeSend : uint8_t {
  None,          // the flash mode is never sent
  Flag,          // SetFlashMode(flashMode)
  NonzeroAsOne,  // SetFlashMode(1) for any nonzero flashMode
};

enum class GoodBlockRule : uint8_t {
  Half,                   // good x 2 >= total, always
  ThreeQuartersWithId25,  // good x 4 >= total x 3 while ID25 bit 0 is set
};

struct ParallelRow {
  // Class name, parameter page, flash types, messages (write protect, no
  // flash, good-block line, too many bad) and the twin's area form.
  OldGenRow base;
  PairRules pairs;
  bool checkProtectCaption;
  uint8_t accessMode;  // SetAccessMode before CheckFlash
  FlashModeSend flashModeSend;
  GoodBlockRule goodRule;
  // The good-block line goes with the counts, before the stop test (and the
  // base row's line is not logged).
  const char* earlyCountsLine;
  // Pair-walk windows of a whole chip (else half a plane unit).
  bool wholeChipWindows;
  // The pair walk goes on through the extended region.
  bool extendedWindows;
};

// The pattern test of one block pair through page pairs: sets the fail flag
// of each chip whose block did not read back what was written (both when a
// pair command fails, and then the pair is left as it is); erases the pair
// at the end unless both chips failed.
void TestBlockPairPattern(CVDDrive& d, uint16_t pagesPerBlock, uint32_t sectorA, uint32_t sectorB, int* failA,
                          int* failB, uint8_t seed);

class COldGenParallelDrive : public COldGenByteDrive {
 public:
  COldGenParallelDrive(UdiskHandle handle, const ParallelRow& row);

  int Format() override;
  // Never called on this bus: the pair test stands in for it.
  int TestBlock(uint32_t) override { return 1; }
  void TestBlockPair(uint32_t sectorA, uint32_t sectorB, int* failA, int* failB) override;
  // The firmware searches the chip-A blocks for its SYSBOOT page.
  bool HoldsBootPage(uint32_t block) override;

  const ParallelRow& ParRow() const { return prow_; }

 protected:
  std::unique_ptr<BlockTaker> MakeTaker(uint8_t* goodMap, uint8_t* pairMap, uint32_t* good,
                                        const TakerGeometry& g) override;
  const PairRules* Pairs() const override { return &prow_.pairs; }
  // IdentifyFlash did not know the type: the geometry CheckFlash found.
  void KeepCheckedGeometry();

 private:
  void SendFlashMode();
  // Step 3-4: the map from the pair BACKUP block or all good, then the pair
  // scan (and the pair test with [OEM] TEST).
  void MapFromPairScan();

  const ParallelRow& prow_;
};

}  // namespace qel
