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

#include <memory>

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

// Where the window layout of the classes that share CK480Byte's low-level
// format differs.
struct K480LayoutForm {
  int32_t systemPerWindow = 46;   // blocks every window keeps for itself
  int32_t systemBlocks = 4;       // R
  uint32_t pagesUsed = 128;       // pages of a block that hold data
  int32_t maxWindows = 0x7FE;     // logical blocks of one window at most
  bool cutTableTo1024 = true;
  int recordEntries = 9;          // allocator entries of the window record
  uint32_t rootZeroEnd = 6144;    // root page bytes 4096 up to here are 0x00
  bool tablePerWindow = false;    // a 4 KB table of its own for every window
  bool subtractSplitPairs = false;  // split pairs are not counted as available
};
// Tried for rows 0-3 when [FEATURE_SETTING] ID38 is 1.
extern const uint8_t g_knownFlashAlternateIds[4][6];

// The factory NAND test: where its blocks are searched, and one test of a
// class's set.
struct K480FtArea {
  uint32_t first, last;  // searched from first towards last
  int32_t step;          // +2 or -2
  uint32_t sourceLast;   // copy tests that split the area: the source's part ends here,
  uint32_t targetFirst;  // the destination's part starts here (0: no split)
};
struct K480FtTest {
  int number;  // as logged
  int bit;     // bit of [FEATURE_SETTING] ID39
  enum Kind : uint8_t { Write, SelfTest, Copy } kind;
  uint8_t writeByte2, writeByte10, readByte2;
  int fullLimit, lastLimit;
  bool okLine;        // logs the block each area search found
  bool successBlank;  // the success line has a blank before its end
  // When an area has no erasable block: the line naming the plane and
  // the end of the test; null for both skips the area instead.
  const char* evenAllError;
  const char* oddAllError;
  bool waitBeforeRead;
  // The 8568 pattern bytes of page p of a test block (of the source for
  // copy tests, what the controller itself writes for self tests); false
  // when the test leaves the page alone.
  bool (*pattern)(uint32_t page, uint32_t pages, uint8_t* out);
  // Copy tests: which source page a destination page must hold (-1: not
  // compared).
  int (*sourceOf)(uint32_t destinationPage, uint32_t pages);
  const char* commandError;  // the self test's failure line
};
// The D3 class's set of tests.
std::span<const K480FtTest> K480D3FtTests();

class CK480Byte : public CK480Family {
 public:
  explicit CK480Byte(UdiskHandle handle);
  ~CK480Byte() override;

  int Format() override;

  // ---- identification
  virtual int CheckFlash(int verbose);
  // The row's capacity in 128 MB units; 0 when no row matches.
  virtual int DecodeFlashId(const uint8_t id[8], uint32_t* blocksPerCeOut, uint32_t* pagesPerBlockOut);
  virtual int CheckTurboMode(uint8_t* turbo);
  int IsTurboCapable();
  // The family's CE-short check: the controller guards its enables itself.
  int CheckCeShort() { return 1; }
  // The factory NAND test run from the ISP file's FT code (classes with a
  // test set of their own override FtTests()).
  int FtNandTest();
  int FtSizeClass();

  // ---- defect sources
  virtual int ScanAll();
  virtual int SafeErase();
  void FilterDefectTable(int32_t mode);
  virtual int SearchSortingBoardTable();
  virtual int CheckBoot(int verbose);
  virtual int ReadDefectSignature(const uint8_t* page9216);

  // ---- low-level format and its system area
  virtual int Preformat();
  int SplitSurplusBlocks(int32_t available, int32_t needed, int32_t* extraUnitsInOut);
  // The allocator is the class's own: CBlockAllocator, or CBlockAllocator_D3
  // for CK480B_D3.
  template <class Allocator>
  int AllocateBootBlocks(Allocator& allocator);
  template <class Allocator>
  int AllocateBootBlock(Allocator& allocator, uint32_t* pageAddress);
  int WriteBootPages(const uint8_t* ceTable, const uint8_t* pageMapTable, const uint8_t* rootTableA,
                     const uint8_t* rootTableB, const uint8_t* programTable);
  int WriteTablePage(uint32_t pageAddress, const uint8_t* source8192);
  int DownloadIspCode();
  virtual int ChangeBootBlock();
  template <class Allocator>
  int WriteDefectTable(Allocator& allocator);
  int WriteDefectSignature();
  void ReplicateCeTable(uint8_t* out1024) const;
  void ReplicatePageMap(uint8_t* out1024) const;
  virtual void BuildProgramTable(uint8_t* out1024) const;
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

  // The batch scan and erase. A walk sends one parameter block per run and
  // reads the result bitmap back; the classes differ in the run length and
  // in a few bytes of the block.
  enum class WalkKind { Scan, ExtraScan, Erase };
  int ScanOrEraseWalk(WalkKind kind);
  virtual uint32_t WalkRunBlocks() const { return 256; }
  virtual void FillWalkParameters(WalkKind kind, uint8_t* param2048) const;
  virtual bool LongWalkCaption(uint32_t done, uint32_t runStart) const { return (void)runStart, done >= 10000; }
  // Whether an erase reads its result back into the map.
  virtual bool EraseReadsBack() const { return true; }
  virtual void PlaneCounts(int32_t* even, int32_t* odd) const;

  // The steps from the defect source on (safe erase, the user's bad blocks,
  // the low-level format and its retries, the done record, the remount),
  // shared by the classes whose flows differ only before them.
  int FinishFormat(bool erase);
  // The defect source when no sorting-board table gave the map: an earlier
  // production's table, a scan of a blank drive, or the in-place refresh
  // of a produced drive's boot block (refreshByName: the device-name
  // serial asks for it).
  enum class BootBranch { GoOn, Done };
  BootBranch FromBootCheck(bool refreshByName, bool* erase, int* result);
  // After the safe erase (CK480B_CM scans once more).
  virtual int AfterSafeErase() { return 1; }
  // The result of the flow once the done record is stored.
  virtual int RemountAfterFormat();

  // The low-level format, with the class's own allocator made on its stack;
  // the layout of its windows.
  template <class Allocator>
  int PreformatWith();
  virtual K480LayoutForm LayoutForm() const;
  virtual int32_t AllowedBadBlocks(uint32_t totalBlocks, int32_t windows, int32_t systemBlocks) const;
  // Boot-block places on CE 0 ([start, end) pairs) and the class's last
  // touches to the header.
  virtual std::span<const uint32_t[2]> BootBlockRanges() const;
  virtual void FinishBootHeader(BootBlockHeader&) {}
  // The page map the boot check searches with; 0 when the controller says
  // there is nothing to find.
  virtual int CheckBootMap(uint8_t map[64]);
  // The block a search position of the boot check and the sorting-board
  // search stands for (their positions count 128 pages).
  virtual uint32_t SearchUnitBlock(uint32_t unit) const { return unit; }
  // CIS bytes a class sets beyond the common page.
  virtual void FinishCis(uint8_t*) {}
  // Whether SN_Format 5 takes the drive's device name as its serial.
  virtual bool SerialByDeviceName() const { return true; }
  // Sectors per page before the flash check decides (the flash-ID decoder
  // of a class may change it).
  virtual int32_t InitialPageSizeCode() const { return 16; }
  // The ISP writer's last touch to chunk k before it is written.
  virtual void PatchIspChunk(uint32_t, uint8_t*) const {}
  // The 64 page numbers as the boot page and the window records carry them.
  virtual void StoredPageMap(uint8_t out[64]) const { std::memcpy(out, PageMap(), 64); }

  // The FT NAND test's set of tests and their forms.
  using FtArea = K480FtArea;
  using FtTest = K480FtTest;
  virtual std::span<const FtTest> FtTests() const;
  virtual uint8_t FtFuseBytes45() const { return 2; }
  virtual uint8_t FtModeByte11() const { return 0x80; }
  virtual std::span<const FtArea> FtAreas() const;
  virtual uint32_t FtPages() const { return 128; }
  int RunFtTest(const FtTest& test, bool eraseAfter);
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

// The program table of the boot page (1 KB): the 128-byte table of the
// flash's page count, its halves each repeated 8 times.
void K480ProgramTable(uint32_t pagesPerBlock, uint8_t* out1024);
// The table of any page count without a table of its own.
void K480DefaultProgramTable(uint8_t* out1024);
void K480SpreadProgramTable(const uint8_t table[128], uint8_t* out1024);

// A root (or relink) table as the boot page carries it: 48-byte parts with
// 16 bytes of 0xFF, each repeated 8 times in 512 bytes.
void K480CutRootTable(const uint8_t* table1024, uint8_t* out1024);

// The factory test's compare: 8568 bytes in 1 KB chunks (the last one 376
// bytes), each allowed up to fullLimit (lastLimit) differing bits.
bool FtCompare(const uint8_t* expected, const uint8_t* read, int fullLimit, int lastLimit);
