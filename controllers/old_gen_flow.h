#pragma once
// The old-generation byte-bus production flow, written once: every class of
// the family is a row of OldGenRow (captions, messages, which access and
// flash-mode sends, which map source, which good-block rule, which system
// area form) plus its own constructor.
#include <cstdint>
#include <functional>
#include <memory>

#include "controllers/old_gen_options.h"
#include "controllers/old_gen_sysarea_relink.h"
#include "controllers/old_gen_sysarea_wtable.h"
#include "controllers/old_gen_takers.h"
#include "drive/flash_drive.h"

namespace qel {

// What the block test compares of each 2 KB page besides its data: the whole
// 64-byte spare (Shared), bytes 0-5 of each 16-byte slot (SpareSlot), or
// bytes 0-2 of each slot (K430: the rest is the BCH controller's own).
enum class TestBlockForm : uint8_t { Shared, SpareSlot, K430 };

// The controller self-test: the table's ROM sum (and Check_ROM) with the RAM
// test, or the J90 3X's fixed ROM sum and its longer RAM test, both fatal.
enum class AsicForm : uint8_t { Standard, J90Fixed };

// How the flash is addressed by the map, scan, test and BACKUP steps.
enum class PageForm : uint8_t {
  Byte2K,        // 2 KB pages: ScanBlocks / EraseAllBlocks / TestAllBlocks, the Byte-mode BACKUP block
  J90Sector2K,   // J90 3X: 2 KB pages counted in sectors (pagesPerBlock = sectors per block)
  J90Sector512,  // J90 4X/5X: 512-byte pages
};

// Which flash types IdentifyFlash knows and how it sizes them.
enum class FlashTypeTable : uint8_t {
  Full,      // types 6-13 and 15; the plane size of 128-page types from the flash ID
  Short,     // no types 12 and 15; fixed plane sizes, the flash ID not read
  ShortJ90,  // Short, and type 10 is always 512 blocks of 128 pages
};

struct OldGenRow {
  const char* className;
  uint32_t paramPageAddress;    // flash parameter page in controller RAM
  bool extendedBlocks;          // B family: extended blocks counted in the total
  bool accessModeBeforeCheck;   // SetAccessMode(3) before CheckFlash
  bool flashModeAfterIdentify;  // SetFlashMode(flashMode) after IdentifyFlash
  bool flashModeAfterReset;     // SetFlashMode(flashMode) after the reset of the test step
  bool setsBlockCounts;         // CDrive bad/total counts after the scan
  bool goodRuleAlways;          // else only with ID25 bit 0
  bool abortAfterPreformat;
  bool sortingTableFirst;       // a sorting table, when found, supplies the map
  // Null captions and messages: the member shows or logs nothing there.
  const char* checkCaption;
  const char* writeProtectMessage;
  const char* noFlashMessage;
  const char* terminatedMessage;
  const char* shortedMessage;
  const char* goodBlocksMessage;
  const char* tooManyBadMessage;
  TestBlockForm testForm;
  WTableForm sysAreaForm;
  TakerRules (*takerRules)();
  FlashTypeTable flashTypes;
  // A second line after noFlashMessage for one chip code, 0 = every chip
  // (null: none). Both lines may show the chip code (%02X).
  uint8_t noFlashNoteChip;
  const char* noFlashNote;
  // The Relink or Win form; null: the W.Table form of sysAreaForm.
  const RelinkRules* relink;
  // The J90 members (chip codes below 0x60); the defaults are the byte-bus flow.
  AsicForm asicForm = AsicForm::Standard;
  PageForm pageForm = PageForm::Byte2K;
  // The flow ends with the CIS: no captions for it and no BACKUP rewrite.
  bool endsWithCis = false;
};

class COldGenByteDrive : public CFlashDrive {
 public:
  COldGenByteDrive(UdiskHandle handle, const OldGenRow& row);

  int Format() override;
  // 1 = known type, 0 = unknown (geometry as CheckFlash left it), -1 = the
  // controller reported a geometry that cannot be right.
  int IdentifyFlash() override;
  int TestBlock(uint32_t sector) override;
  // The byte-bus firmware boots from the SYSBOOT page; the J90 members'
  // boot forms are their own and not asked here.
  bool HoldsBootPage(uint32_t block) override;

  const OldGenRow& Row() const { return row_; }
  const OldGenWork& Work() const { return work_; }
  const WTableLayout& Layout() const { return layout_; }

  // Working fields (all zero until IdentifyFlash and the Preformat set them).
  uint8_t lastCe = 0;
  uint8_t flashTypeCode = 0;
  uint8_t flashParamByte = 0;
  uint16_t planeUnitBlocks = 0;
  uint16_t extBlocksPerUnit = 0;
  uint16_t extBlocksTotal = 0;
  OldGenOptions options;

  // The low-level format's job over this drive (after the flash workarounds):
  // its maps, its count `good` and the taker, which the job points to.
  void PrepareAreaJob(WTableJob& job, uint32_t* good, std::unique_ptr<BlockTaker>* taker);
  // The count, working values and layout a format left; 0 with its code when
  // it failed.
  int TakeAreaResult(const WTableResult& res, uint32_t good);

 protected:
  virtual int Preformat();
  // The takers the Preformat lays the area out with (the byte bus's).
  virtual std::unique_ptr<BlockTaker> MakeTaker(uint8_t* goodMap, uint8_t* pairMap, uint32_t* good,
                                                const TakerGeometry& g);
  // The two-chip rules of the area; null on the byte bus.
  virtual const PairRules* Pairs() const { return nullptr; }
  // The start of every Format: the settings taken, the working values reset.
  void BeginOldGenFormat();
  // The map after a sorting table was found: its CEs keep its verdict and are
  // erased; mapOthers maps and scans the rest as without a table (the walks
  // see only those CEs then).
  void MapWithSortingTable(const std::function<void()>& mapOthers);
  // A block that held a SYSBOOT page did not erase (bootEraseFailBlock): its
  // first sector, and the failure with 25 and the line naming it.
  uint32_t BootEraseFailSector() const;
  int FailBootEraseFailure();

  const OldGenRow& row_;
  OldGenWork work_;
  WTableLayout layout_;
  uint8_t patternSeed_ = 0;

 private:
  // Steps 6-7: the map from the BACKUP block or all good, then the scan (and
  // the test with [OEM] TEST).
  void MapFromScan(const OldGenRow& r);
  // From the CE-short check to the end.
  int FinishFormat();
  void LogLine(const char* message);
};

}  // namespace qel
