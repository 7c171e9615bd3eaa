#pragma once
// CBlockAllocator_IM: the block bookkeeping of the CK480B_IM low-level
// format. Its units are plane pairs (b, b + 1), or on the family's first
// chips four consecutive blocks from an even one; a window can span two CEs
// (external interleave), whose units must then sit at the same block in
// both. Split pairs taken where no unit is left are kept in split-pair
// records (two per entry where a unit needs two pairs, or one per CE of an
// external entry), and the trial counts keep the number of them.
//
// The zone bitmaps are 8 x 2048 bytes of the drive slot's area of
// g_allocBitmap (a private area without a slot). Exhaustion is reported by
// a std::runtime_error with a fixed text.
#include <cstdint>
#include <memory>
#include <stdexcept>

class CBlockAllocator_IM {
 public:
  static constexpr uint32_t kZones = 8;
  static constexpr uint32_t kZoneBytes = 2048;

  // format: 0 plain, 1 internal interleave, 2 external interleave;
  // pagesPerBlock: M of codes and addresses; pairUnits: a unit is a pair
  // (else four blocks).
  CBlockAllocator_IM(int format, uint32_t startA, uint32_t endA, uint32_t startB, uint32_t endB,
                     uint32_t pagesPerBlock, bool pairUnits, int slot);
  CBlockAllocator_IM(const CBlockAllocator_IM&) = delete;
  CBlockAllocator_IM& operator=(const CBlockAllocator_IM&) = delete;

  void LoadZone(int zone, const uint8_t* source2048);
  // An adjacent pair with start <= b <= limit (both ends included); both
  // blocks marked; the page address of b. 0 when there is none.
  int GetBlockAddress(int zone, uint32_t start, uint32_t limit, uint32_t* pageAddress);
  // A reference to an adjacent pair from the range's cursor.
  void get6Byte_TypeC(int zone, uint8_t out[3], int rangeSelector);
  // 1: a unit, its code in out[0..1]; 0: split pair(s) in the records.
  int GetPairEntry(int zone, uint8_t out[2], int rangeSelector, bool forceSplit = false);
  // A unit at the same block of zones n and n + 1 (1), or what each zone
  // could give in the two external records (0).
  int GetExternalEntry(int zone, uint8_t out[2], int rangeSelector, bool forceSplit = false);
  int get4Byte_external(int zone, uint8_t out[4], int rangeSelector);
  int GetTypeCEntry(int zone, uint8_t* out, int rangeSelector);
  int GetEntry6(int zone, uint8_t out[6], int rangeSelector);
  int GetEntry8(int zone, uint8_t out[8], int rangeSelector);
  // Trial counts of GetPairEntry (plain) or GetTypeCEntry, and of
  // GetPairEntry or GetExternalEntry; nothing changes.
  int GetBlocksWithRollback(int zone, int rangeSelector);
  int GetExternalBlocksWithRollback(int zone, int rangeSelector);
  // The split-pair entries the last trial count met.
  int TypeBCount() const { return typeBCount_; }
  void SubtractTypeBCount(bool flag, int32_t* value) const {
    if (flag) *value -= typeBCount_;
  }
  // Whether window `index` of `windows` must take some split pairs of its
  // own (out: how many); throws "Too much Typeb_block!" when there are too
  // many for all of them.
  int CheckTypeBCount(int32_t* perWindow, int32_t index, int32_t windows, bool flag) const;

  void MarkBlockUsed(int zone, uint32_t block);
  bool IsBlockFree(int zone, uint32_t block) const;
  uint16_t BlockCode(uint32_t block) const { return uint16_t((block * pagesPerCode_) >> 8); }
  uint32_t PageAddress(int zone, uint32_t block) const { return uint32_t(zone) << 24 | block * pagesPerCode_; }
  uint32_t UnitBlocks() const { return pairUnits_ ? 2 : 4; }
  // Two records of 3 bytes: GetPairEntry's first and second split pair.
  const uint8_t* PairRecords() const { return pairRecords_; }
  // Two records: zone n's and zone n + 1's part of an external entry.
  const uint8_t* ExternalRecords() const { return externalRecords_; }
  uint32_t Cursor(int zone, int rangeSelector) const;

 private:
  struct Range {
    uint32_t start, end;
  };
  Range RangeOf(int sel) const { return sel ? Range{startA_, endA_} : Range{startB_, endB_}; }
  uint8_t* Zone(int zone);
  const uint8_t* Zone(int zone) const;
  bool FindUnit(int zone, uint32_t from, uint32_t limit, uint32_t* first) const;
  void TakeUnit(int zone, uint32_t first);
  // A split pair from `start`, marked, written into the 3-byte record.
  void TakeSplitPair(int zone, uint32_t start, uint32_t limit, uint8_t record[3]);
  void PutRecord(uint32_t even, uint32_t odd, uint8_t record[3]) const;
  template <class TakeFn>
  int TrialCount(int zone, TakeFn take);

  int format_;
  uint32_t startA_, endA_, startB_, endB_;
  uint32_t pagesPerCode_;
  bool pairUnits_;
  uint8_t* area_;
  std::unique_ptr<uint8_t[]> privateArea_;
  uint16_t cursors_[kZones][2];
  uint8_t pairRecords_[6];
  uint8_t externalRecords_[6];
  int typeBCount_ = 0;
};
