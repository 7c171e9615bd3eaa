#pragma once
// CK450Byte: the drive class of the K450 family (chip codes 0xC0 and 0xC1).
// A K450 controller first runs a 4 KB production firmware (the MP ISP, the
// last 4 KB of the ISP file) from its RAM; it then scans or safe-erases the
// flash itself (FF 28, 256 blocks a call). The low-level format writes a
// pair of ROOT blocks (three boot pages and the controller code of the ISP
// file), a W.Table block, one DTABLE block per window of 512 data blocks
// under a directory page, a Spare block with reserve pairs, the BACKUP block
// (the good-block map and the result record) and four CIS pages.
//
// Files: k450_byte.cpp (the flow, page commands, result record),
// k450_flash.cpp (flash check, scan, safe erase, boot check, BACKUP block),
// k450_preformat.cpp (low-level format), k450_cis.cpp (CIS pages, logical
// units, cluster alignment), k450_boot.cpp (ROOT blocks, ISP code, MP ISP),
// k450_pages.* (the page images as plain functions).
#include <cstdint>
#include <string>
#include <vector>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "controllers/k470_allocator.h"
#include "controllers/k480_boot_header.h"
#include "controllers/k480_family.h"
#include "drive/flash_drive.h"

class CK450Byte : public CFlashDrive {
 public:
  explicit CK450Byte(UdiskHandle handle);

  int Format() override;
  // The ROM takes page A of a ROOT block (page 0 or 1) to boot from.
  bool HoldsBootPage(uint32_t block) override;

  // ---- object fields (all per drive)
  BootBlockHeader bootHeader;
  uint8_t pageTable[64] = {};
  int32_t firstPage = 0;
  uint32_t mapBytesPerCe = 1024;
  int32_t blockSizeKB = 0;
  int32_t diesPerCe = 1;
  int32_t blocksPerDie = 0;
  int32_t sameFlashId = 1;  // the "Different Flash ID" flag: 0 when a CE differs from CE 0
  int32_t maxBadPerPlane = 0;
  // The two plane-workaround flags the flash IDs turn off (see CK470Byte).
  int32_t intelWorkaroundOff = 0, hynixWorkaroundOff = 0;
  uint16_t rootBlocks[2] = {0xFFFF, 0xFFFF};
  uint16_t dirBlock = 0xFFFF;
  uint16_t singleBlock = 0xFFFF;  // the second single block
  uint16_t spareBlock = 0xFFFF;
  uint16_t cisBlock = 0xFFFF;
  uint16_t dtableBlocks[128];
  uint16_t extraBlocks[2] = {0xFFFF, 0xFFFF};  // E0 (the W.Table) and E1
  uint8_t windowCount = 0;     // windows the tables were built for
  uint8_t windowsBuilt = 0;
  int32_t lastTablePairs = 0;
  int32_t superPageSize = 8;
  uint32_t maxLba = 0;
  std::vector<uint16_t> reservePairs;  // first, second, first, second, ...
  uint32_t reserveCounter = 0;         // the Spare page's pair counter n
  uint8_t savedMap[FLASH_MAP_BYTES] = {};
  int32_t savedGood = 0;
  // The settings as this drive is made with them: copied at the start of
  // Format, so the format flag and the ACTL this drive uses stay its own.
  PreformatOptions options{};
  MpSettings settings{};
  qel::K470Allocator allocator;

  // ---- page commands (k450_byte.cpp); addresses are CE-page addresses
  int ReadPageK450(uint32_t address, uint8_t* buffer2560);
  int WritePageK450(uint32_t address, const uint8_t* buffer2560);
  int WritePage4KK450(uint32_t address, const uint8_t* buffer4608);
  int EraseBlock(uint32_t block);
  int BeginFormatK450(bool flag);
  int EndFormatK450();
  int ResetK450();
  uint32_t CePageAddress(uint32_t block, uint32_t page) const;
  uint32_t BlockOfAddress(uint32_t address) const;
  void ClearGoodBit(uint32_t block);
  uint32_t BlockPageAddress(uint32_t block, uint32_t page) const;
  int StoreErrorMsg(uint8_t code, const char* message);

  // ---- flash check, scan, erase, boot check, BACKUP (k450_flash.cpp)
  int CheckFlash(bool log);
  int ScanAll();
  int SafeErase();
  int CheckBoot(bool log);
  int CreateBackup();

  // ---- low-level format (k450_preformat.cpp)
  int Preformat();
  int AllocateRootBlock(uint16_t* block);
  int InitWTableBlock(uint32_t windows, uint16_t block);
  // pairsOut: the pairs the window's table got.
  int InitDTableBlock(uint16_t block, uint32_t window, uint32_t count, uint32_t* pairsOut = nullptr);
  void MarkDataBlocks(const uint16_t* table, uint32_t pairs, uint32_t window);

  // ---- CIS, logical units, alignment (k450_cis.cpp)
  int CreateCis();
  K480LunSizes ComputeLunSizes();
  uint8_t GetClusterAlignment(uint32_t maxLbaValue);

  // ---- ROOT blocks, ISP code, MP ISP (k450_boot.cpp)
  int WriteBootBlock(uint32_t windows);
  int DownloadIspCode();
  int DownloadMpIsp(bool log);
  int CheckIspFileName();

  int HalfPageMode() const { return (sortMode >= 1 && sortMode <= 3) ? sortMode : 0; }
  uint32_t SectorsPerBlock() const { return uint32_t(pagesPerBlock) * uint32_t(pageSizeCode); }
  std::string IspPath() const;
  int DrivesSlot() const;

 private:
  int FailWith(uint8_t code, const char* message);
  bool StopRequested() const;
  int ChunkLoop(bool erase);
  int WriteSystemPage(uint16_t block, uint32_t page, const uint8_t* buffer2560, bool* failed);
  int FinishFailure(uint8_t code, const char* message);
  // The line that names a ROOT block a safe erase could not erase.
  void RootLeftMessage(char* out, size_t size) const;
  // The four map pages of the BACKUP block (at its CE-page address) from
  // backupImage_.
  int WriteBackupPages(uint32_t address);
  // The map as the last BACKUP attempt stored it (a second record rewrites
  // the same), and whether this Format already put a result record beside
  // it (pages are programmed once per erase).
  std::vector<uint8_t> backupImage_;
  bool recordWritten_ = false;
  // Blocks that refused a write in this format attempt: the next attempt
  // starts from a map without them.
  std::vector<uint16_t> refusedBlocks_;
};
