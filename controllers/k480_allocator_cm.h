#pragma once
// CBlockAllocator_CM: the block bookkeeping of the CK480B_CM low-level
// format. It hands out single blocks of one plane (even or odd blocks), block
// references and boot-block places; it keeps its zone bitmaps inside itself
// (8 zones of 2048 bytes), so it needs no drive slot. Exhaustion is reported
// by a std::runtime_error with a fixed text; the trial count catches it and
// puts the bitmaps back.
#include <cstdint>
#include <stdexcept>

class CBlockAllocator_CM {
 public:
  static constexpr uint32_t kZones = 8;
  static constexpr uint32_t kZoneBytes = 2048;

  // pagesPerCode: M of the block codes and page addresses; parityFlag set:
  // references carry no parity bit (whole-block codes name the block).
  CBlockAllocator_CM(uint32_t startA, uint32_t endA, uint32_t startB, uint32_t endB, uint32_t pagesPerCode,
                     bool parityFlag, uint32_t bitmapLength);

  void LoadZone(int zone, const uint8_t* source);
  // First usable block of the wanted plane from the start of the range;
  // its code into out[0..1], marked used; none: throws "getTypeA error".
  void getTypeA(int zone, int rangeSelector, bool even, uint8_t out[2]);
  void GetTypeAEntry6(int zone, int rangeSelector, bool even, uint8_t out[6]);
  void GetTypeAEntry8(int zone, int rangeSelector, bool even, uint8_t out[8]);
  // Cursor form of a block reference, as the plain allocator's.
  void get6Byte_TypeC(int zone, uint8_t out[3], int rangeSelector);
  int GetBlockAddress(int zone, uint32_t start, uint32_t limit, uint32_t* pageAddress);
  // How many getTypeA entries the zone can still give; nothing changes.
  int TrialCount(int zone, int rangeSelector, bool even);

  void MarkBlockUsed(int zone, uint32_t block);
  bool IsBlockFree(int zone, uint32_t block) const;
  uint16_t BlockCode(uint32_t block) const { return uint16_t((block * pagesPerCode_) >> 8); }
  uint32_t PageAddress(int zone, uint32_t block) const { return uint32_t(zone) << 24 | block * pagesPerCode_; }

 private:
  uint8_t* Zone(int zone);
  const uint8_t* Zone(int zone) const;
  bool FindFree(int zone, uint32_t from, uint32_t limit, int parity, uint32_t* found) const;

  uint32_t startA_, endA_, startB_, endB_;
  uint32_t pagesPerCode_;
  bool parityFlag_;
  uint32_t bitmapLength_;
  uint16_t cursors_[kZones][2];
  uint8_t bitmaps_[kZones * kZoneBytes] = {};
};
