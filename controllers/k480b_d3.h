#pragma once
// CK480B_D3: the K480-family class for flash with 192-page blocks, addressed
// 256 pages apart (ISP file-name tag "-D3_" or "-B_"). It runs CK480Byte's
// flow step for step with a flash table and page maps of its own, the D3
// block allocator, whole-block codes, a 4 KB zone table per window, its own
// factory NAND tests and boot-block places.
#include <cstdint>
#include <span>

#include "controllers/k480_byte.h"

class CK480B_D3 : public CK480Byte {
 public:
  explicit CK480B_D3(UdiskHandle handle);
  ~CK480B_D3() override;

  // The pages of a block the firmware uses (189 on Samsung flash with
  // [FEATURE_SETTING] ID54, else the flash's pages per block).
  uint16_t pagesUsed = 192;

  int CheckFlash(int verbose) override;
  int DecodeFlashId(const uint8_t id[8], uint32_t* blocksPerCeOut, uint32_t* pagesPerBlockOut) override;
  int CheckTurboMode(uint8_t* turbo) override;
  int Preformat() override;
  const uint8_t* PageMap() const override { return pageMap_; }
  uint32_t PageStride() const override { return 256; }
  // The card-information probe's page map: the MP code and the flash check
  // come first, since the map depends on the flash.
  void GetPageMap(uint8_t out[64]);
  void BuildProgramTable(uint8_t* out1024) const override;

  static const uint8_t kPageMap[64];
  static const uint8_t kSamsungPageMap[64];
  static const K480FlashRow kFlashTable[13];

 protected:
  std::span<const K480FlashRow> FlashTable() const override { return kFlashTable; }
  uint8_t ScanCommandFlag() const override { return 0; }
  bool UsesLargePageForm() const override { return false; }
  K480LayoutForm LayoutForm() const override;
  int32_t AllowedBadBlocks(uint32_t totalBlocks, int32_t windows, int32_t systemBlocks) const override;
  std::span<const uint32_t[2]> BootBlockRanges() const override;
  void FinishBootHeader(BootBlockHeader& header) override;
  uint32_t SearchUnitBlock(uint32_t unit) const override { return unit / 2; }
  void FinishCis(uint8_t* page) override;
  bool CdromInLun0() const override;
  std::span<const FtTest> FtTests() const override { return K480D3FtTests(); }
  std::span<const FtArea> FtAreas() const override;
  uint8_t FtFuseBytes45() const override { return 0; }
  uint8_t FtModeByte11() const override { return uint8_t(pagesPerBlock); }
  uint32_t FtPages() const override { return pagesPerBlock ? pagesPerBlock : 192; }

 private:
  bool SamsungFlash() const { return isSamsung != 0; }
  bool LaterChip() const { return asicCode >= 0xB4 && asicCode <= 0xBF; }
  int32_t SparePerWindow() const;

  const uint8_t* pageMap_ = kPageMap;
};
