#pragma once
// CK470Byte: the drive class of the K470 family (chip codes 0xA0-0xAB) on
// the byte bus. Its Format produces a drive end to end: write-protect and
// ASIC checks, flash identification, the good-block map (a stored map, a
// sorting table or a scan), the flash test, the BACKUP block, the low-level
// format with the ISP code download, and the CIS.
//
// The class is the one of its generation whose controller code is built
// into the program, that can run its flash in a half-page mode, and that
// stores the setting files on the flash (the SETTING page and the setting
// INI copy in the boot block, result lines in the sorting-table block).
//
// Files: k470_byte.cpp (the flow), k470_flash.cpp (flash check, tests,
// erase, BACKUP block, page commands), k470_isp.cpp (ISP download),
// k470_preformat.cpp (low-level format), k470_allocator.* and
// k470_boot_page.* (allocator and boot-page rules).
#include <cstdint>
#include <string>
#include <vector>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "controllers/k470_allocator.h"
#include "drive/flash_drive.h"

class CK470Byte : public CFlashDrive {
 public:
  // flashIds512: the worker's copy of the drive's flash-ID reply (may be
  // null); CheckFlash decodes it when the drive does not answer the read.
  explicit CK470Byte(UdiskHandle handle, const uint8_t* flashIds512 = nullptr);

  int Format() override;
  // The controller takes its boot page from page 0 or page 1 of a block.
  bool HoldsBootPage(uint32_t block) override;

  // ---- object fields
  int32_t ispEnabled = 1;       // 0 for chip code 0xA0: no ISP download
  uint8_t pageTable[64] = {};   // physical page of logical system pages 0, 1, 2, ...
  int32_t pagesInUse = 128;
  int32_t firstPage = 0;
  uint16_t sysBootBlock = 0xFFFF;
  uint16_t ispBlocks[2] = {0xFFFF, 0xFFFF};
  uint16_t infoBlock = 0xFFFF;
  uint16_t spareBlocks[2] = {0xFFFF, 0xFFFF};  // the Spare block, the second Spare block
  uint16_t fatTableBlock = 0xFFFF;
  uint16_t fatBlocks[17];
  uint16_t gdircBlocks[16];
  uint16_t winInfoBlocks[128];
  uint32_t tableCount = 0;
  int32_t lastTablePairs = 0;
  std::vector<uint16_t> reserveList;
  int32_t blockSizeKB = 0;
  int32_t diesPerCe = 1;
  int32_t intelWorkaroundOff = 0, hynixWorkaroundOff = 0;
  uint8_t savedMap[FLASH_MAP_BYTES] = {};
  int32_t savedGood = 0;
  uint32_t lastSector = 0;  // of the user area, as the boot page states it
  // The settings as this drive is made with them: copied at the start of
  // Format; the format flag, the cluster offset and the alternate ACTL of
  // this drive go here, and the SETTING page carries them.
  PreformatOptions options{};
  MpSettings settings{};
  qel::K470Allocator allocator;

  // ---- the ISP code (k470_isp.cpp)
  int FindIspBlocks(uint16_t* first, uint16_t* second);
  int FindSecondIspBlock(uint16_t first, uint16_t* second);
  int DownloadIspCode(uint16_t* first, uint16_t* second);

  // ---- setting files on the flash
  int StoreErrorMsg(uint8_t code, const char* message);
  void SaveSetting();

  // ---- low-level format (k470_preformat.cpp)
  int Preformat();
  uint16_t InitWinInfoBlock(uint32_t index, uint32_t count);
  void MarkDataBlocks(const uint16_t* table, uint32_t pairs);

  // ---- flash check, tests, erase, BACKUP block (k470_flash.cpp)
  int CheckFlash();
  // Size in MB of one entry of the flash-ID table (may clear its ID bytes).
  static int DecodeFlashId(uint8_t* entry6);
  void TestFlash(int32_t level);
  int VerifyFlash();
  void EraseAllBlocks(int mode);
  int CreateBackup();
  int ReadCisDefectMap();
  void ClearGoodBit(uint32_t block);
  uint32_t BlockPageAddress(uint32_t block, uint32_t page) const;
  int WritePageK470(uint32_t sector, const uint8_t* buffer, int flag);
  int ReadPageK470(uint32_t sector, uint8_t* buffer, int flag);
  // One 2 KB system page (2048 data + four spare slots) at a block's page.
  int WriteSystemPage(uint32_t block, uint32_t page, const uint8_t* page2560);
  uint32_t PageBufferSize() const { return uint32_t(pageSizeCode + 1) * 512; }

  int HalfPageMode() const { return (sortMode >= 1 && sortMode <= 3) ? sortMode : 0; }
  // Physical page of logical page k of a system block: the table's entry in
  // half-page mode, else k.
  uint32_t LogicalPage(uint32_t k) const { return HalfPageMode() ? pageTable[k & 63] : k; }

 private:
  // A step that fails: the line on the flash, the code, "\r\n" in the log.
  int FailWith(uint8_t code, const char* message);
  // A boot page an erase left behind: the drive fails with 25.
  int FailOnBootPageLeft();
  void ChoosePageTable(bool preformat);
  void EraseAfterFailure();
  bool StopRequested() const;

  uint8_t flashIdCopy_[512];
  bool haveFlashIdCopy_ = false;
  bool sortingTableFound_ = false;
  // Blocks that refused a write in this format attempt: the next attempt
  // starts from a map without them.
  std::vector<uint16_t> refusedBlocks_;
};
