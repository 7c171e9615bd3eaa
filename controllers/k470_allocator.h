#pragma once
// The block allocator of the K470 low-level format: it hands out usable
// blocks of the good-block map one at a time or in pairs and takes each block
// it returns out of the map. Multi-plane flash is served from a pair map of
// partner blocks; other flash from two bank cursors that walk alternate
// units of the map (one CE, or half a die of big-block flash), so that the
// blocks of a pair come from different banks.
#include <cstdint>

namespace qel {

constexpr uint16_t K470_NO_BLOCK = 0xFFFF;
constexpr uint32_t K470_TABLE_ENTRIES = 512;

struct K470AllocGeometry {
  uint32_t totalBlocks = 0;        // normal and extended
  uint32_t blocksPerCe[8] = {};
  uint32_t extendedBlocksPerCe = 0;  // 0 without extended blocks
  uint32_t diesPerCe = 1;
  bool multiPlane = false;
  bool workaroundFlag = false;
  bool bigBlockKind = false;
  bool singlePlane = false;
  bool hynixMultiChip = false;
  uint16_t planeBlocks = 0;
  bool planeRuleOff = false;  // Toshiba flash with ID29
};

class K470Allocator {
 public:
  // The drive's 16 KB maps and its good-block count.
  K470Allocator(uint8_t* goodMap, uint8_t* pairMap, int32_t* goodBlocks);

  void SetGeometry(const K470AllocGeometry& g);
  const K470AllocGeometry& Geometry() const { return g_; }
  // The three cursors as a low-level format attempt starts.
  void ResetCursors();
  // The two bank cursors (the first at byte 0, the second at the first byte
  // of the second unit, or past the map when there is one unit).
  void SetBankCursors();
  // Multi-plane flash: usable partner blocks move into the pair map.
  void MovePairsToPairMap();

  uint16_t TakeNextGoodBlock();
  uint16_t TakeNextPair();
  void TakePairFromPairMap(uint16_t* first, uint16_t* second);
  uint16_t GetGoodBlock(int side);
  void GetGoodBlockPair(uint16_t* first, uint16_t* second);
  // Fills table[0 .. count) with count / 2 pairs (first, second); the pairs
  // actually filled. Sets the exhausted flag when the blocks run out.
  uint32_t FillBlockPairTable(uint32_t count, uint16_t* table);

  // ---- state (read by the low-level format and by tests)
  uint32_t linearCursor = 0;
  uint32_t pairCursor = 0;
  uint16_t pendingPartner = K470_NO_BLOCK;
  uint32_t bankCursor[2] = {};
  uint32_t lastMapByte = 0;
  uint8_t dieCounter = 0;
  bool exhausted = false;
  uint32_t unitBlocks = 0;

  uint32_t NormalBlocks() const;
  uint32_t CeFirstBlock(int ce) const;
  int CeOf(uint32_t block) const;    // -1: extended region or out of range
  int DieOf(uint32_t block) const;   // within its CE
  bool Usable(const uint8_t* map, uint32_t block) const;

 private:
  void Take(uint8_t* map, uint32_t block);
  uint16_t TakeLowestBit(uint32_t byteIndex);
  uint16_t WalkBank(int side);
  bool TakeDiePair(uint16_t* first, uint16_t* second);

  uint8_t* map_;
  uint8_t* pairMap_;
  int32_t* good_;
  K470AllocGeometry g_;
};

}  // namespace qel
