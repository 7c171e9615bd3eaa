#pragma once
// CK480Byte: the drive class of the K480 family (chip codes 0xB0-0xB8) when
// the ISP file name carries no class tag. Its Format produces a drive end to
// end: MP code download, ASIC test, flash identification, the defect source
// (sorting-board table, an earlier production's defect table, a scan or a
// safe erase), the low-level format with its retries, the error-message
// record and the remount.
//
// The classes that run this flow with other tables (the D3 form) derive from
// it and override the virtual steps: the flash table, the page map, the
// scan command's flag and the half-page writer.
#include <cstdint>
#include <span>

#include "controllers/k480_family.h"

class CBlockAllocator;

// One row of the table of known flash types.
struct K480FlashRow {
  uint8_t compareLength;
  uint8_t id[8];
  uint16_t capacity128Mb;  // one CE, in units of 128 MB
  uint16_t pagesPerBlock;
  uint16_t blocksPerCe;
  uint16_t dies;
  uint16_t range1Start, range1End, range2Start, range2End;
};
extern const K480FlashRow g_knownFlashTable[24];
// Tried for rows 0-3 when [FEATURE_SETTING] ID38 is 1.
extern const uint8_t g_knownFlashAlternateIds[4][6];

class CK480Byte : public CK480Family {
 public:
  explicit CK480Byte(UdiskHandle handle);
  ~CK480Byte() override;

  int Format() override;

  // ---- identification
  int CheckFlash(int verbose);
  // The row's capacity in 128 MB units; 0 when no row matches.
  int DecodeFlashId(const uint8_t id[8], uint32_t* blocksPerCeOut, uint32_t* pagesPerBlockOut);
  int CheckTurboMode(uint8_t* turbo);
  int IsTurboCapable();
  // The family's CE-short check: the controller guards its enables itself.
  int CheckCeShort() { return 1; }
  // The factory NAND test run from the ISP file's FT code; this class has
  // none of its own and fails the step.
  virtual int FtNandTest();

  // ---- defect sources
  int ScanAll();
  int SafeErase();
  void FilterDefectTable(int32_t mode);
  int SearchSortingBoardTable();
  int CheckBoot(int verbose);
  int ReadDefectSignature(const uint8_t* page9216);

  // ---- low-level format and its system area
  int Preformat();
  int SplitSurplusBlocks(int32_t available, int32_t needed, int32_t* extraUnitsInOut);
  int AllocateBootBlocks(CBlockAllocator& allocator);
  int AllocateBootBlock(CBlockAllocator& allocator, uint32_t* pageAddress);
  int WriteBootPages(const uint8_t* ceTable, const uint8_t* pageMapTable, const uint8_t* rootTableA,
                     const uint8_t* rootTableB, const uint8_t* programTable);
  int WriteTablePage(uint32_t pageAddress, const uint8_t* source8192);
  int DownloadIspCode();
  int ChangeBootBlock();
  int WriteDefectTable(CBlockAllocator& allocator);
  int WriteDefectSignature();
  void ReplicateCeTable(uint8_t* out1024) const;
  void ReplicatePageMap(uint8_t* out1024) const;
  void BuildProgramTable(uint8_t* out1024) const;
  void CreateCis(uint8_t* page8192);
  uint8_t GetClusterAlignment(uint32_t sectors);

  // ---- card information
  int ReadCardInfo(int32_t* totalBlocksOut, int32_t* badBlocksOut, int32_t* largePageOut);
  void GetPageMap(uint8_t out[64]) const;

  const uint8_t* PageMap() const override;
  static const uint8_t kPageMap[64];

 protected:
  // Extension points of the classes that follow this flow.
  virtual std::span<const K480FlashRow> FlashTable() const;
  virtual uint8_t ScanCommandFlag() const { return largePageCmd ? 0x20 : 0; }
  // The byte-2 form of the scan/erase command, the parameter block, the
  // result page; shared by the scan and the erase walks.
  int ScanOrEraseWalk(bool erase);
  // Window i's zone and die selection for the layout.
  struct WindowPlace {
    int zone;
    int range;      // range selector (1: die range A) or, with four dies, the die index
    bool fourDies;
  };
  WindowPlace PlaceWindow(int window) const;
  // CD-ROM rule of the CIS for this class.
  virtual bool CdromInLun0() const { return asicCode >= 0xB4; }
};
