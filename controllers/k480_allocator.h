#pragma once
// CBlockAllocator: the block bookkeeping of the CK480Byte low-level format.
// It hands out blocks of each CE (zone) from a bitmap of usable blocks, one
// cursor per die range, in the forms the firmware's tables use: pair codes,
// split-pair records, block references and external-interleave entries.
// Running out is reported only by a std::runtime_error with a fixed text;
// the trial counts catch it and put the bitmaps back.
//
// The zone bitmaps of drive slot s are the 32 KB at g_allocBitmap[s], so
// sixteen workers allocate at once without a lock. A drive without a slot
// (no status item) gets a private area instead of borrowing another slot's.
//
// CBlockAllocator_D3 is a class of its own for flash whose blocks are
// addressed 256 pages apart: narrower zones, block codes of whole blocks,
// references without the parity bit, orphan blocks first for references
// and a count of the split pairs its trial counts met. The two keep their
// books with the code of one class template, each in its own form; neither
// is a kind of the other and no operation is virtual.
#include <cstdint>
#include <memory>
#include <stdexcept>

constexpr int K480_ALLOC_SLOTS = 16;
constexpr uint32_t K480_ALLOC_ZONES = 8;
constexpr uint32_t K480_ALLOC_ZONE_BYTES = 4096;
constexpr uint32_t K480_ALLOC_SLOT_BYTES = K480_ALLOC_ZONES * K480_ALLOC_ZONE_BYTES;

extern uint8_t g_allocBitmap[K480_ALLOC_SLOTS][K480_ALLOC_SLOT_BYTES];

// Range selectors.
enum : int { K480_RANGE_B = 0, K480_RANGE_A = 1 };

// The forms of the pair allocators: the zone width and what a reference,
// a cursor reference and a trial count do differently.
struct K480PlainPairForm {
  static constexpr uint32_t kZoneBytes = K480_ALLOC_ZONE_BYTES;
  static constexpr bool kParityInReference = true;
  static constexpr bool kOrphanFirstReference = false;  // references take a block whose partner is unusable first
  static constexpr bool kCountSplitPairs = false;       // trial counts keep the number of split pairs they met
};
struct K480WholeBlockPairForm {
  static constexpr uint32_t kZoneBytes = K480_ALLOC_ZONE_BYTES / 2;
  static constexpr bool kParityInReference = false;
  static constexpr bool kOrphanFirstReference = true;
  static constexpr bool kCountSplitPairs = true;
};

template <class Form>
class K480PairAllocator {
 public:
  K480PairAllocator(const K480PairAllocator&) = delete;
  K480PairAllocator& operator=(const K480PairAllocator&) = delete;

  void LoadZone(int zone, const uint8_t* source);
  // First usable block in [start, limit), marked used; 0 (no exception) when none.
  int GetBlockAddress(int zone, uint32_t start, uint32_t limit, uint32_t* pageAddress);
  static uint32_t DecodeBlockAddress(const uint8_t ref[3]);
  uint32_t PageAddress(int zone, uint32_t block) const { return uint32_t(zone) << 24 | block * pagesPerCode_; }
  // The block's code in the tables: the pair number for 128 pages, the
  // block itself for 256.
  uint16_t BlockCode(uint32_t block) const { return uint16_t((block * pagesPerCode_) >> 8); }

  void get6Byte_TypeC(int zone, uint8_t out[3], int rangeSelector);
  void get6Byte_TypeC(int zone, uint8_t out[3], uint32_t start, uint32_t limit);
  // 1: an adjacent pair, its code in out[0..1]; 0: a split pair, in SplitRecord().
  int GetPairEntry(int zone, uint8_t out[2], int rangeSelector);
  int GetPairEntryFrom(int zone, uint8_t out[2], uint32_t start, uint32_t limit);
  int get4Byte_external(int zone, uint8_t out[4], int rangeSelector);
  int GetTypeCEntry(int zone, uint8_t* out, int rangeSelector);
  int GetEntry6(int zone, uint8_t out[6], int rangeSelector);
  int GetEntry8(int zone, uint8_t out[8], int rangeSelector);
  int GetEntry6From(int zone, uint8_t out[6], uint32_t start, uint32_t limit);
  int GetEntry8From(int zone, uint8_t out[8], uint32_t start, uint32_t limit);
  // Trial counts: how many entries the zone (with the next one for external
  // entries) can still give; the allocator is left exactly as it was.
  int GetBlocksWithRollback(int zone, int rangeSelector);
  int GetBlocksWithRollback(int zone, uint32_t start, uint32_t limit);

  void MarkBlockUsed(int zone, uint32_t block);
  bool IsBlockFree(int zone, uint32_t block) const;
  const uint8_t* SplitRecord() const { return split_; }
  // The split pairs the last trial count met (counted only by the form
  // that keeps the number).
  int TypeBCount() const { return typeBCount_; }
  void SubtractTypeBCount(bool flag, int32_t* value) const {
    if (flag) *value -= typeBCount_;
  }
  uint32_t Cursor(int zone, int rangeSelector) const;

 protected:
  // pagesPerCode: M of the block code and page address.
  K480PairAllocator(int format, uint32_t startA, uint32_t endA, uint32_t startB, uint32_t endB, uint32_t bitmapLength,
                    uint32_t pagesPerCode, int slot);
  ~K480PairAllocator() = default;
  bool OrphanBlock(int zone, uint32_t from, uint32_t limit, uint32_t offset, uint32_t* found) const;

 private:
  struct Range {
    uint32_t start, end;
  };
  static constexpr uint32_t kBlocks = Form::kZoneBytes * 8;
  Range RangeOf(int rangeSelector) const;
  uint8_t* Zone(int zone);
  const uint8_t* Zone(int zone) const;
  static int CheckedZone(int zone);
  // Searches of the model; none marks anything.
  bool FindFree(int zone, uint32_t from, uint32_t limit, uint32_t* found) const;
  bool FindAdjacentPair(int zone, uint32_t from, uint32_t limit, uint32_t* even) const;
  uint32_t GetOneBlock(int zone, uint32_t after, uint32_t limit, bool wantOdd) const;
  void TakeSplitPair(int zone, uint32_t start, uint32_t limit);
  void PutReference(int zone, uint32_t block, uint8_t out[3]) const;
  template <class TakeFn>
  int TrialCount(int zone, TakeFn take);

  uint32_t pagesPerCode_;
  int format_;
  uint32_t startA_, endA_, startB_, endB_;
  uint32_t bitmapLength_;
  uint8_t* area_;
  std::unique_ptr<uint8_t[]> privateArea_;
  uint16_t cursors_[K480_ALLOC_ZONES][2];  // [zone][rangeSelector]
  uint8_t split_[3] = {0xFF, 0xFF, 0xFF};
  int typeBCount_ = 0;
};

extern template class K480PairAllocator<K480PlainPairForm>;
extern template class K480PairAllocator<K480WholeBlockPairForm>;

class CBlockAllocator : public K480PairAllocator<K480PlainPairForm> {
 public:
  // format: 0 plain, 1 internal interleave, 2 external interleave. Block
  // numbers of both die ranges are the same for every zone.
  CBlockAllocator(int format, uint32_t startA, uint32_t endA, uint32_t startB, uint32_t endB, uint32_t bitmapLength,
                  int slot);
};

class CBlockAllocator_D3 : public K480PairAllocator<K480WholeBlockPairForm> {
 public:
  // pagesPerBlock: M, the stride of the block addresses (256 for 192-page
  // blocks); zones are 2048 bytes (16384 blocks).
  CBlockAllocator_D3(int format, uint32_t startA, uint32_t endA, uint32_t startB, uint32_t endB,
                     uint32_t bitmapLength, uint32_t pagesPerBlock, int slot);

  // Walks from *cursor in steps of planeBlockOffset below limit for a block
  // that is unusable while its partner in the other plane is usable; the
  // cursor is left on that partner. 0 at the limit.
  int _getBadBlockOtherOne(int zone, uint32_t* cursor, uint32_t limit, uint32_t planeBlockOffset) const;
};
