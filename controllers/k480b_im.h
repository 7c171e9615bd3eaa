#pragma once
// CK480B_IM: the K480-family class chosen by the ISP file-name tag "-IM_" or
// "-D_", for Intel/Micron (and a few other) flash of 128 and 256 pages per
// block with 4 KB or 8 KB pages. Before anything is written it checks that
// the ISP code was built for the flash's page count and, for
// external-interleave code, for the CE wiring; it sets the controller's
// interleave, and produces the drive with a low-level format of plane-pair
// units (four-block units on chips 0xB0 and 0xB1) whose windows may span two
// CEs.
#include <cstdint>
#include <span>
#include <string>

#include "controllers/k480_byte.h"

class CBlockAllocator_IM;

class CK480B_IM : public CK480Byte {
 public:
  explicit CK480B_IM(UdiskHandle handle);
  ~CK480B_IM() override;

  int Format() override;

  int32_t newChip = 1;    // every chip code but 0xB0 and 0xB1
  uint8_t pairUnits = 1;  // units are plane pairs (else four blocks)
  int32_t smallDie = 0;   // at most 2 GB a die: the small-die page map

  int CheckTurboMode(uint8_t* turbo) override;
  int CheckIspVersion();
  int SetInterleaveMode(int send);
  int RemountDisk() override;
  int DecodeFlashId(const uint8_t id[8], uint32_t* blocksPerCeOut, uint32_t* pagesPerBlockOut) override;
  int SearchSortingBoardTable() override;
  int CheckBoot(int verbose) override;
  int ReadDefectSignature(const uint8_t* page9216) override;
  int ChangeBootBlock() override;
  int Preformat() override;
  int SplitSurplusBlocks(int32_t available, int32_t needed, int32_t* extraUnitsInOut) const;
  // 128 bytes of the 256-page map, else 64 of the map in use.
  void GetPageMap(uint8_t out[128]);

  const uint8_t* PageMap() const override { return pageMap_; }
  uint32_t PageStride() const override { return pagesPerBlock ? pagesPerBlock : 128; }
  void BuildProgramTable(uint8_t* out1024) const override;
  void StoredPageMap(uint8_t out[64]) const override;

  static const uint8_t kDefaultPageMap[64];
  static const uint8_t kSmallDiePageMap[64];
  static const uint8_t kPageMap256[128];
  static const K480FlashRow kFlashTable[22];

 protected:
  void FillWalkParameters(WalkKind kind, uint8_t* param2048) const override;
  bool LongWalkCaption(uint32_t, uint32_t runStart) const override { return runStart >= 10000; }
  void PlaneCounts(int32_t* even, int32_t* odd) const override;
  void FinishCis(uint8_t* page) override;
  int32_t InitialPageSizeCode() const override { return 8; }
  void PatchIspChunk(uint32_t chunk, uint8_t* data) const override;

 private:
  struct Place {
    int zone;
    int range;
  };
  Place PlaceWindow(int32_t window) const;
  uint8_t InterleaveByte() const;
  bool HynixOrSamsung() const { return stOrHynixFlash || isSamsung; }
  std::string CodeText() const;
  int AllocateBootBlocksIm(CBlockAllocator_IM& allocator);
  int AllocateBootBlockIm(CBlockAllocator_IM& allocator, uint32_t* pageAddress);
  int WriteDefectTableIm(CBlockAllocator_IM& allocator);
  void BuildWindowHeader(int zone, CBlockAllocator_IM& allocator, uint8_t* header2048, uint16_t extra,
                         uint16_t entriesTimesTwo, int range, int32_t window);

  const uint8_t* pageMap_ = kDefaultPageMap;
  uint8_t bootCheckMap_[64] = {};  // the page map the last boot check searched with
};
