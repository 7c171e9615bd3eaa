#pragma once
// CK480B_CM: the K480-family class chosen by the ISP file-name tag "-CM_" or
// "-C_". It runs the family's flow with a flash table of 128-, 192- and
// 256-page flash, batch scans of 128 blocks with an extra re-scan, and a
// low-level format of its own: single blocks of one plane per window,
// relink blocks tested before use, an erase-skip reserve, a count page,
// every system page written and read back, and two boot blocks each whole
// in itself.
#include <cstdint>
#include <span>

#include "controllers/k480_byte.h"

class CBlockAllocator_CM;

class CK480B_CM : public CK480Byte {
 public:
  explicit CK480B_CM(UdiskHandle handle);
  ~CK480B_CM() override;

  int Format() override;

  // The multiplier of block codes and page addresses: 128, or 256 for flash
  // of 192 and 256 pages per block.
  uint32_t blockMultiplier = 128;
  int32_t eraseSkipCount = -1;  // the erase-skip reserve per window, once chosen
  int32_t tlc192 = 0;           // the flash has 192 pages per block

  int CheckFlash(int verbose) override;
  int DecodeFlashId(const uint8_t id[8], uint32_t* blocksPerCeOut, uint32_t* pagesPerBlockOut) override;
  int ScanAll() override;
  int ScanAll(int extra);
  int SetVendorMode(int on) override;
  int SetInterleaveMode(int send);
  int StoreErrorMsg(uint8_t code, const char* message) override;
  int Preformat() override;
  // Writes a page and reads it back; a failure or a difference sets 41
  // (when no code is set yet) and returns 0.
  int WritePageVerified(uint32_t page, const uint8_t* data8192, const uint8_t* spare1024);
  // Erases the block, writes and checks `pages` pages of 0xFF, erases again.
  int TestRelinkBlock(uint32_t pageAddress, uint32_t pages);
  int DownloadIspCode(uint32_t bootBlock);
  void FillIspParameters(uint8_t* chunk4096) const;
  int ReadCardInfo(int32_t* totalBlocksOut, int32_t* badBlocksOut);
  int GetPageMap(uint8_t out[64]);

  const uint8_t* PageMap() const override { return pageMap_; }
  uint32_t PageStride() const override { return blockMultiplier; }
  void BuildProgramTable(uint8_t* out1024) const override;

  static const uint8_t kPageMap192[64];
  static const uint8_t kPageMap256[64];

 protected:
  uint32_t WalkRunBlocks() const override { return 128; }
  void FillWalkParameters(WalkKind kind, uint8_t* param2048) const override;
  bool LongWalkCaption(uint32_t, uint32_t runStart) const override { return runStart > 9999; }
  bool EraseReadsBack() const override;
  int AfterSafeErase() override;
  int RemountAfterFormat() override;
  int CheckBootMap(uint8_t map[64]) override;
  uint32_t SearchUnitBlock(uint32_t unit) const override { return pagesPerBlock > 128 ? unit / 2 : unit; }
  void FinishCis(uint8_t* page) override;
  bool SerialByDeviceName() const override { return false; }
  // The page map as the boot page and the window headers carry it: in
  // pairs of pages for 256-page flash.
  void StoredPageMap(uint8_t out[64]) const override;

 private:
  struct Layout;
  bool IntelMicronHynix() const { return isIntel || isMicron || stOrHynixFlash; }
  bool Later() const { return asicCode >= 0xB2 && asicCode <= 0xBF; }
  int AllocateBootBlocksCm(CBlockAllocator_CM& allocator);
  int AllocateBlockCm(CBlockAllocator_CM& allocator, uint32_t* pageAddress);
  int AllocateRelinkBlocks(CBlockAllocator_CM& allocator, Layout& layout, int ce, uint32_t window, int range);
  int WriteDefectTableCm(CBlockAllocator_CM& allocator);
  int WriteDefectSignatureCm(uint32_t bootBlock);
  void BuildWindowHeader(CBlockAllocator_CM& allocator, int ce, int range, bool even, int32_t reserveFactor,
                         uint8_t* header2048);
  int WriteBootPagesCm(const Layout& layout, uint32_t bootBlock);

  const uint8_t* pageMap_ = CK480Byte::kPageMap;
};
