#pragma once
// Block takers of the old-generation low-level formats: they hand out free
// good blocks one or two at a time, spread over two planes, and remove every
// block they return from the good-block map. One mechanism serves every
// Byte-bus and B-family class; what differs between the classes is a row of
// TakerRules.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace qel {

constexpr uint16_t NO_BLOCK = 0xFFFF;
constexpr size_t BLOCK_MAP_BYTES = 16384;  // 131,072 blocks at most
constexpr size_t PAIR_TABLE_ENTRIES = 512;
// A page pair of the two-chip bus: one page of each chip, byte-interleaved
// (chip A on the even bytes), the spare slots from byte 4096.
constexpr uint32_t PAIR_PAGE_BYTES = 4608;
constexpr uint32_t PAIR_SPARE_OFFSET = 4096;

// How one class's takers differ from the others.
struct TakerRules {
  // GetGoodBlock/GetGoodBlockPair use the ascending two-plane takers when
  // multiPlane is set.
  bool twoPlaneBranch = true;
  // FillBlockPairTable keeps both blocks of an ST/Hynix pair in one half of
  // a CE.
  bool planeMatchStep = true;
  // The extended blocks (flash mode) occupy the end of the map and are taken
  // once the plain region is empty.
  bool extendedRegion = false;
  // TakePairFromPairMap with a missing pair fills each missing half with
  // GetGoodBlock(0) rather than taking two singles.
  bool fillMissingPairHalf = false;
  // GetGoodBlockPair on chip planes takes one block of each plane as they
  // come: no same-unit rule for single-plane flash, no one-chip rule for
  // Hynix multi-chip flash.
  bool plainChipPairs = false;
  // The same-unit rule of single-plane flash is met as soon as either block
  // of the pair lies in the extended region.
  bool extendedMeetsUnitRule = false;
  // The spare marks of the data-block index page.
  enum class DataMark : uint8_t {
    // k high, k low, FF, 00, the check byte, F0 in the first six bytes of
    // every 16-byte spare slot.
    SixByteSlots,
    // The secure generation's two-byte marks (FillSpare): slot 0 names
    // k << 8 | F0, slots 1-3 (k & FF) << 8 | F0; byte 2 of slot 3 is 0.
    TwoByteMarks,
  } dataMark = DataMark::SixByteSlots;
};

TakerRules K420TakerRules();
TakerRules K464TakerRules();
TakerRules K410ATakerRules();
TakerRules K46mTakerRules();
TakerRules J90TakerRules();
TakerRules K462BTakerRules();

// Geometry and flash properties the takers read.
struct TakerGeometry {
  uint32_t totalBlocks = 0;
  uint16_t blocksPerChip = 0;
  uint16_t planeUnitBlocks = 0;
  uint16_t planeBlocks = 0;  // half a CE's block count (ApplyWorkarounds)
  uint16_t extendedBlocksPerCe = 0;
  uint16_t extBlocksPerUnit = 0;
  uint16_t extBlocksTotal = 0;
  bool bigBlockKind = false;
  bool singlePlane = false;
  bool multiPlane = false;
  bool hynixMultiChip = false;
  bool stOrHynixFlash = false;
  bool flashMode = false;
};

// Writes one 2560-byte page (2048 data + 512 spare) at a 512-byte sector
// address; true when the write held.
using PageWriter = std::function<bool(uint32_t sector, const uint8_t* page)>;

// Spare bytes 0-5 of each of the four 16-byte slots of a 2048-byte page.
void SetSpareBytes(uint8_t* page2560, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4, uint8_t b5);

class BlockTaker {
 public:
  // The maps are the drive's (16 KB each); goodBlocks is the drive's count.
  BlockTaker(uint8_t* goodMap, uint8_t* pairMap, uint32_t* goodBlocks, const TakerGeometry& geo,
             const TakerRules& rules);
  virtual ~BlockTaker() = default;

  // Allocation state as a Preformat sets it before its first take.
  virtual void Reset();

  // The two-chip takers (parallel bus) replace the roles below; the system
  // area writers only ever call them through this class.
  virtual uint16_t GetGoodBlock(int plane);
  virtual void GetGoodBlockPair(uint16_t* first, uint16_t* second);
  void FillBlockPairTable(unsigned entries);
  // Writes the index page of every data pair of pairTable (page 0 of its
  // first block, or of both blocks as one page pair on the two-chip bus); a
  // block number of 0xFFFF is never addressed. A mark that does not take
  // leaves the pair's blocks out of both maps: the first block of each such
  // pair is returned, in table order.
  std::vector<uint16_t> MarkDataBlocks(unsigned entries, uint16_t pagesPerBlock, const PageWriter& write);

  // The highest free good block of the plain region, removed; NO_BLOCK when
  // none.
  virtual uint16_t TakeHighestBlock();
  // Moves every even block whose pair partner is also free into the pair map.
  virtual void MovePairsToPairMap();

  // Ascending takers of the two-plane branch.
  uint16_t TakeNextGoodBlock();
  uint16_t TakeNextPair();
  bool TakePairFromPairMap(uint16_t* first, uint16_t* second);

  // Plane takers (exposed for tests).
  uint16_t TakeZoneBlock(int plane);
  uint16_t TakeHalfBlock(int plane);
  uint16_t TakeGroupBlock(unsigned group, bool high);

  bool ChipPlanes() const { return !geo_.bigBlockKind || geo_.singlePlane; }
  uint32_t PlainEndByte() const;  // first map byte after the plain region
  // True for a block of the extended region (flash mode, extended rules).
  bool IsExtendedBlock(uint16_t block) const;

  // State (public: the Preformat and tests read it).
  uint16_t lastMapByte = 0;
  uint32_t evenCursor = 0;
  uint32_t oddCursor = 0;
  uint8_t groupIndex = 0;
  uint32_t nextGoodCursor = 0;
  uint32_t pairCursor = 0;
  uint16_t pendingBlock = NO_BLOCK;
  bool tableExhausted = false;
  uint16_t lastTablePairs = 0;
  uint16_t pairTable[PAIR_TABLE_ENTRIES] = {};

  const TakerGeometry& Geometry() const { return geo_; }

 protected:
  bool IsFree(const uint8_t* map, uint32_t block) const;
  // The two-chip bus: each data pair's mark is one page pair over both
  // blocks.
  virtual bool PairBus() const { return false; }
  virtual bool WriteMarkPair(uint32_t sectorA, uint32_t sectorB, const uint8_t* pair) {
    (void)sectorA, (void)sectorB, (void)pair;
    return false;
  }
  // A block whose page did not take: out of the good-block map and the pair
  // map (counted once, only if it was still counted).
  void DropBlock(uint16_t block);

 private:
  uint16_t TakeLowestBit(uint32_t byteIndex);
  uint16_t TakePlaneBlock(int plane, uint32_t zoneBytes, uint32_t extUnitBytes);
  uint16_t TakeFromGroupUnit(uint32_t first, uint32_t count);

 protected:
  uint8_t* map_;
  uint8_t* pairMap_;
  uint32_t* goodBlocks_;
  TakerGeometry geo_;
  TakerRules rules_;
};

}  // namespace qel
