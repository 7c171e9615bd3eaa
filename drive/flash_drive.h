#pragma once
// CFlashDrive: the middle class of every controller class. Flash geometry,
// the good-block bitmaps, the flash option flags and the shared flash
// procedures (identification, scan, erase, test).
#include <cstdint>
#include <vector>

#include "drive/pump.h"
#include "drive/vd_drive.h"

constexpr uint32_t FLASH_MAP_BYTES = 16384;
constexpr uint32_t FLASH_MAP_BLOCKS = FLASH_MAP_BYTES * 8;  // blocks a map can describe
constexpr uint32_t FLASH_MAX_BLOCKS = 32768;                // flashBlocks is clamped to this
constexpr int FLASH_MAX_CE = 8;

class CFlashDrive : public CVDDrive {
 public:
  uint16_t blocksPerChip = 0;
  uint16_t systemBlock1 = 0;
  uint16_t systemBlock2 = 0;
  uint8_t ceCount = 0;
  // The CEs the flash reported before [FLASH] ForceChip left some out
  // (ceCount counts those kept); set by CheckFlash.
  uint8_t reportedCeCount = 0;
  // 32 bits wide: a CE may report 65,536 blocks, which 16 bits would turn into 0.
  uint32_t blocksPerCe[FLASH_MAX_CE] = {};
  uint16_t pagesPerBlock = 0;
  uint8_t goodBlockMap[FLASH_MAP_BYTES] = {};
  uint8_t pairMap[FLASH_MAP_BYTES] = {};
  int32_t flashBlocks = 0;
  int32_t currentBlock = 0;
  int32_t goodBlocks = 0;
  int32_t bigBlockFlag = 0;
  uint8_t bigBlockKind = 0;
  int32_t backupBlock = -1;  // sector address of the BACKUP block, -1 = none
  int32_t singlePlane = 0;
  uint8_t stOrHynixFlash = 0;
  uint16_t chipCount = 0;
  int32_t cisDataValue = 0;
  int32_t ablFlash = 0, parallelMarker = 0, bigBlock2Gb = 0, abl1GbFlash = 0;
  int32_t sortTableUsed = 0;
  uint16_t sortTableBlock[FLASH_MAX_CE];
  // Bit c: CE c's map came from a sorting table (the others are scanned).
  uint8_t sortTableCes = 0;
  // Bit c: the block walks (scans, erases, tests) visit CE c.
  uint8_t walkCeMask = 0xFF;
  int32_t lastSortTableBlock = -1;
  int32_t cmd05E0Off = 0, workaroundFlag = 0;
  int32_t multiPlane = 0, noCacheProgram = 0;
  uint8_t cbOption = 0;
  int32_t auxOption = 0, flashMode = 0, modeOption5 = 0, modeOption4 = 0, extIdBits = 0;
  int32_t hynixMultiChip = 0, isToshiba = 0, isSamsung = 0, isIntel = 0, isMicron = 0;
  uint16_t extendedBlocksPerCe = 0;
  uint8_t tablePlane = 0;
  int32_t pageSizeCode = 4;  // sectors per page
  uint16_t planeBlocks = 0;
  int32_t sortMode = 0, sortAutoEnabled = 0, sortParam2 = 2, sortParam3 = 0;
  int32_t checkCmdStatus = 0;  // [FEATURE_SETTING] ID28

  explicit CFlashDrive(UdiskHandle handle);

  int GetProgress() override;
  virtual int IdentifyFlash();
  // First sector of the block; 1 = good.
  virtual int TestBlock(uint32_t sector);
  // First sectors on chip A and chip B; sets the fail flags of the chips that failed.
  virtual void TestBlockPair(uint32_t sectorA, uint32_t sectorB, int* failA, int* failB);

  // ---- commands with the drive's own rules
  int WritePages(uint32_t sector, uint32_t n, const void* buffer, int flag);
  int EraseBlock(uint32_t sector);
  int ReadFwScanStatus(uint32_t firstBlock, uint32_t count, uint8_t* buffer512);

  // ---- a page the controller boots from that did not erase
  // A block whose erase failed keeps its pages. When one of them is a page
  // the controller's boot search takes, the controller may start from it
  // instead of the new system area: such a drive cannot be produced. The
  // walks and erases report every failed erase here; the Format asks
  // bootEraseFailBlock (-1 while no such block was seen) before it writes.
  void NoteEraseFailure(uint32_t block);
  // Whether the block holds a page this family's controller boots from:
  // here the SYSBOOT page (the boot signature on page 0, spare mark 0x80).
  virtual bool HoldsBootPage(uint32_t block);
  // The pair erase of two blocks (chip A, chip B) by number, its failure
  // reported for both.
  int EraseBlockPairNoted(uint32_t blockA, uint32_t blockB);
  int32_t bootEraseFailBlock = -1;

  // ---- flash identification
  int CheckFlash();
  void DecodeFlashOptionsLegacy(const uint8_t* table);
  void DecodeFlashOptions(const uint8_t* table);
  void CheckToshibaSlcAbl(const uint8_t* table);
  int HasSmallBlockFlash();
  int CountKnownMakerChips();

  // ---- block scan, erase and test; 1 when the walk completed, 0 when a
  // stop request or a missing buffer ended it
  int ScanBlocks();
  int FwScanBlocks();
  int ScanBlocks512();
  int ScanBlocks2K();
  int EraseAllBlocks();
  int EraseAllBlocks512();
  int TestAllBlocks();
  int TestAllBlocks512();
  int CheckCEShort(uint8_t chipCode);
  int CheckBlockPage(uint32_t sector, uint8_t* pageBuffer2560, const uint8_t* ffPattern);
  int CheckBlockPage512(uint32_t sector, uint8_t* buffer1024);
  // Parallel mode
  int CheckBlankPair(int readFirst, uint8_t* buffer4608, uint32_t sectorA, uint32_t sectorB, int* flagA, int* flagB);
  // k430Form: the secure-drive controllers' scan, which knows the pages an
  // earlier format wrote (0xF0 at pair byte 4098) and its "BAK" BACKUP pages.
  int ScanAllBlock();
  int EraseAllBlocksParallel();
  int ReadWriteTestParallel();

  // ---- where a standard format of the user will put the data area
  // First sector of the root directory of a disk of `sectors`; the cluster
  // size it would use goes to *clusterSize.
  uint32_t GetRootSector(uint32_t sectors, int fat32Preference, uint32_t* clusterSize);
  // Sectors by which the data area must move to start clusters on a flash
  // block boundary (mode 1: modulo the cluster size). Logs the layout.
  uint16_t GetClusterOffset(uint32_t sectors, uint32_t sizeLimit, int fat32Preference, int mode);

  // ---- small operations
  static void ClearMapBit(uint32_t block, uint8_t* map);
  static void SetMapBit(uint32_t block, uint8_t* map);
  static bool MapBit(uint32_t block, const uint8_t* map);
  static int CountBitErrors(uint8_t a, uint8_t b);
  static void FindWrittenLanes(const uint8_t* buffer4224, int* flagA, int* flagB);

  // Sets the whole map usable, as a fresh scan expects it.
  void FillMapAllGood();
  // Usable blocks in the map among the flash's blocks.
  int32_t CountMapGood() const;
  // First block of CE ce, and the first extended block of CE ce.
  uint32_t CeFirstBlock(int ce) const;
  uint32_t CeFirstExtendedBlock(int ce) const;
  // Blocks the numbering covers (normal plus extended when flashMode).
  uint32_t NumberedBlocks() const;
  // BACKUP block number for a sector-per-block factor, -1 when none.
  int32_t BackupBlockNumber(uint32_t sectorsPerBlock) const;

 protected:
  bool Usable(uint32_t block) const { return block < FLASH_MAP_BLOCKS && MapBit(block, goodBlockMap); }
  bool WalksCe(int ce) const { return (walkCeMask >> ce & 1) != 0; }
  // A usable block found bad: cleared and counted once.
  void DropBlock(uint32_t block);
  bool Stopped() const;
  // The boot signature and the boot pages' spare mark on a page of the block
  // (data and spare read as the system pages are written).
  bool BootPageAt(uint32_t block, uint32_t page);
  // Shape of the walk: false when the geometry does not fit the map.
  bool GeometryFits() const;
  bool ParallelGeometryFits() const;

 private:
  int ScanByteMode(int mode);  // ScanBlocks / ScanBlocks512 / ScanBlocks2K body
  int EraseWalk(bool page512);
  int TestWalk(bool page512);
  // WritePages' read-back, kept for the drive's life: a buffer taken and
  // given back on every page write grew and shrank the heap each time,
  // which stalls every other worker of the process with it.
  std::vector<uint8_t> pageReadBack_;
};

