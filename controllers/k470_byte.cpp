// CK470Byte: construction, the production flow and the setting files it
// keeps on the flash.
#include "controllers/k470_byte.h"

#include <cstdio>
#include <cstring>

#include "settings/result_codes.h"
#include "controllers/defect_filter.h"
#include "controllers/format_retry.h"
#include "controllers/k470_boot_page.h"
#include "controllers/setting_page.h"
#include "drive/asic_test.h"
#include "drive/cis_page.h"
#include "drive/pump.h"
#include "drive/sorting_table.h"
#include "drive/serial_number.h"

// The allocator gets pointers to this drive's own maps and count, so each block it hands out also
// lowers goodBlocks.
CK470Byte::CK470Byte(UdiskHandle handle, const uint8_t* flashIds512)
    : CFlashDrive(handle), allocator(goodBlockMap, pairMap, &goodBlocks) {
  SetClassName("CK470Byte");
  deviceHandle = handle;
  asicCode = GetAsicCode();
  // 0xFFFF marks an entry without a block, the same value as K470_NO_BLOCK.
  std::fill(std::begin(fatBlocks), std::end(fatBlocks), uint16_t(0xFFFF));
  std::fill(std::begin(gdircBlocks), std::end(gdircBlocks), uint16_t(0xFFFF));
  std::fill(std::begin(winInfoBlocks), std::end(winInfoBlocks), uint16_t(0xFFFF));
  std::memcpy(pageTable, qel::K470PageTable(qel::K470PageOrder::Paired0), sizeof pageTable);
  std::memset(flashIdCopy_, 0xFF, sizeof flashIdCopy_);
  // A null pointer is accepted and leaves the copy filled with 0xFF; otherwise the source must
  // supply the full size of the copy.
  if (flashIds512) {
    std::memcpy(flashIdCopy_, flashIds512, sizeof flashIdCopy_);
    haveFlashIdCopy_ = true;
  }
}

bool CK470Byte::StopRequested() const { return g_abortFlag.load(std::memory_order_relaxed) != 0; }

int CK470Byte::StoreErrorMsg(uint8_t code, const char* message) {
  // Half-page mode 1 (ID27 = 1) keeps the area one page further on.
  const uint32_t page = (options.ID27Flags & PFO5A_ID27_MASK) == 1 ? qel::ERROR_MSG_PAGE + 1 : qel::ERROR_MSG_PAGE;
  return qel::StoreErrorMsgOldForm(*this, code, message, page, uint32_t(pageSizeCode));
}

// Returns 0 in every case so that Format can report and leave in one statement. It does not set
// errorCode itself.
int CK470Byte::FailWith(uint8_t code, const char* message) {
  StoreErrorMsg(code, message);
  Log("\r\n");
  return 0;
}

bool CK470Byte::HoldsBootPage(uint32_t block) { return BootPageAt(block, 0) || BootPageAt(block, 1); }

// A negative bootEraseFailBlock means no boot page was left behind, and the result is 1. Otherwise
// the failure is reported and the result is 0.
int CK470Byte::FailOnBootPageLeft() {
  if (bootEraseFailBlock < 0) return 1;
  char message[64];
  std::snprintf(message, sizeof message, "SYSTEM:BOOT erase fail at %08X",
                BlockPageAddress(uint32_t(bootEraseFailBlock), 0));
  return FailWith(RESULT_PREFORMAT, message);
}

void CK470Byte::SaveSetting() {
  const uint32_t page = HalfPageMode() == 2 ? 10 : 11;
  const uint32_t sector = BlockPageAddress(sysBootBlock, page);
  Log("\tSave SETTING to %08X\r\n", sector);
  uint8_t buf[qel::SYS_PAGE_BUFFER];
  // Bytes that are not filled later keep the erased state of flash.
  std::memset(buf, 0xFF, sizeof buf);
  // Without a readable copy of the settings the page is left unwritten, although the log line has
  // already appeared.
  if (!qel::ReadSettingIniCopy(settingIniPath, buf)) return;
  qel::FillSpare(buf, qel::SETTING_PAGE_SPARE, qel::SETTING_PAGE_SPARE);
  WriteSystemPage(sysBootBlock, page, buf);
}

// The first matching test wins, so Toshiba flash with extended ID 2 or 3 keeps Paired0 even when
// ablFlash is set. Without preformat the function stops after copying the table and leaves
// firstPage alone.
void CK470Byte::ChoosePageTable(bool preformat) {
  using qel::K470PageOrder;
  K470PageOrder order = K470PageOrder::Linear;
  if (isToshiba && (extIdBits == 2 || extIdBits == 3)) order = K470PageOrder::Paired0;
  else if (ablFlash) order = K470PageOrder::Paired2;
  else if (bigBlockKind) order = K470PageOrder::Paired0;
  std::memcpy(pageTable, qel::K470PageTable(order), sizeof pageTable);
  // Older codes use page 0 for logical page 0 whatever the table: Paired2 then runs 0, 3, 6, 7
  // instead of 2, 3, 6, 7.
  if (preformat && asicCode <= 0xA3) pageTable[0] = 0;
  if (!preformat) return;
  static constexpr K470PageOrder kHalf[4] = {K470PageOrder::Linear, K470PageOrder::Odd, K470PageOrder::Even,
                                             K470PageOrder::Paired0};
  // A half-page mode overrides everything chosen above, and firstPage must follow the new table.
  if (const int mode = HalfPageMode()) {
    std::memcpy(pageTable, qel::K470PageTable(kHalf[mode]), sizeof pageTable);
    pagesInUse = 64;
    firstPage = pageTable[0];
  }
}

// Relies on the flag that Format sets during its sorting-table check, so it is meant for failures
// after that point.
void CK470Byte::EraseAfterFailure() { EraseAllBlocks(sortingTableFound_ ? 1 : 2); }

// Runs the whole production sequence and returns 1 on success, 0 on failure. Checks come first,
// then the good-block map is loaded or scanned, then up to three low-level format attempts run
// from one saved map, and the CIS is written last. Stop requests are polled between the long
// steps.
int CK470Byte::Format() {
  using qel::K470PageOrder;
  BeginFormat();
  bootEraseFailBlock = -1;
  // The drive works on its own copy of the options, so the FormatFlag change below does not reach
  // the global ones.
  options = g_preformatOptions;
  settings = qel::SettingsSnapshot();
  sortingTableFound_ = false;

  // 1. ISP and half-page mode.
  ispEnabled = asicCode != 0xA0 ? 1 : 0;
  // Other chip codes ignore the ID27 setting. The masked value also indexes the four-entry table
  // below, so it must stay within 0 to 3.
  sortMode = (asicCode == 0xA6 || asicCode == 0xA7) ? (options.ID27Flags & PFO5A_ID27_MASK) : 0;
  if (sortMode) {
    Log("\t--> Half.Page Mode (%d) Activated\r\n", sortMode);
    static constexpr K470PageOrder kHalf[4] = {K470PageOrder::Paired0, K470PageOrder::Odd, K470PageOrder::Even,
                                               K470PageOrder::Paired0};
    std::memcpy(pageTable, qel::K470PageTable(kHalf[sortMode]), sizeof pageTable);
    pagesInUse = 64;
  } else {
    std::memcpy(pageTable, qel::K470PageTable(K470PageOrder::Paired0), sizeof pageTable);
    pagesInUse = 128;
  }
  // Page 1 for the odd order, page 0 for the other tables chosen here.
  firstPage = pageTable[0];

  // 2. This drive's own format flag; the allocation cursors.
  options.FormatFlag = 1;
  errorCode = 0;
  allocator.ResetCursors();

  // 3-5.
  ShowStatus("Check Protect");
  if (IsWriteProtected()) return FailWith(RESULT_WRITE_PROTECT, "Write-Protected");
  if (!qel::AsicTest(*this, settings.Check_ROM != 0)) return 0;
  ShowStatus("Check FLASH");
  SetAccessMode(2);
  if (!CheckFlash()) return FailWith(RESULT_NO_FLASH, "Not supported Flash");
  // Must precede the steps that rely on the geometry; a zero page count or page size code ends the
  // run here.
  if (pagesPerBlock == 0 || pageSizeCode == 0 || !GeometryFits())
    return FailWith(RESULT_NO_FLASH, "Flash Parameter Error");
  // 6. The page order of the system pages.
  if (!HalfPageMode()) ChoosePageTable(false);
  // 7.
  if (pageSizeCode == 8 && pagesPerBlock == 64 && asicCode <= 0xA3)
    return FailWith(RESULT_NO_FLASH, "Not support SLC Flash");
  // 8-9. The good-block map: the stored one, or all usable until scanned.
  SetFlashMode(flashMode);
  backupBlock = -1;
  // A test of all blocks skips the stored map through the short-circuit. Either way into this
  // branch leaves backupBlock at -1, which also disables the boot scan further down.
  if ((testEnabled && testAllBlocks) || !ReadCisDefectMap()) {
    backupBlock = -1;
    FillMapAllGood();
  }
  // 10-11.
  qel::SortingSettings sorting;
  sorting.defectTableFormat = settings.DefectTableFormat;
  sorting.id25 = options.ID25Flags;
  sorting.id33 = (options.ID25Flags & PFO58_ID33) != 0;
  sorting.id27 = options.ID27Flags & PFO5A_ID27_MASK;
  sortingTableFound_ = qel::CheckSortingTable(*this, sorting) != 0;
  if ((options.ID25Flags & 0x02) && settings.TestFlash == 0 && settings.EraseAllFirst == 0 && !sortingTableFound_)
    return FailWith(RESULT_NO_DOWNGRADE_TABLE, "Sorting Table not found");
  // 12. An old boot page found and erased: the controller restarted.
  if (backupBlock >= 0 && qel::ScanBoot(*this, (options.ID25Flags & 0x02) != 0)) {
    // The count belongs to the map already loaded, so it is kept across the second CheckFlash
    // whatever that call does to it.
    const int32_t good = goodBlocks;
    if (!CheckFlash()) return FailWith(RESULT_NO_FLASH, "Not supported Flash");
    goodBlocks = good;
  }
  // Asked again after the scan and test below, so a boot page that could not be erased stops the
  // run before the low-level format.
  if (!FailOnBootPageLeft()) return 0;
  // 13.
  if (sortingTableFound_ || settings.EraseAllFirst) EraseAllBlocks(1);
  // With a sorting table the scan is skipped, and the map and count stand as they are.
  if (!sortingTableFound_) {
    // The scan counts every unusable block itself.
    goodBlocks = flashBlocks;
    ScanBlocks();
  }
  // 14-16.
  if (StopRequested()) return FailWith(RESULT_TERMINATED, "Process Terminated");
  if (g_doNotUseBlock0) {
    Log("\t### Block-0 was reserved ###\r\n");
    // Done after the scan and before the map is saved, so that every retry also keeps block 0
    // reserved.
    ClearGoodBit(0);
  }
  qel::MarkUserBadBlocks(*this, settings.MarkBadFirst, settings.MarkBadLast, 10);
  // The value of the setting is passed on as the kind of test. The check for shorted CEs runs only
  // when no flash test is selected.
  if (settings.TestFlash) {
    TestFlash(settings.TestFlash);
  } else if (!VerifyFlash()) {
    return FailWith(RESULT_CE_SHORTED, "Some CEs are shorted together");
  }
  if (StopRequested()) return FailWith(RESULT_TERMINATED, "Process Terminated");
  if (!FailOnBootPageLeft()) return 0;
  Log("\tTotal good blocks after SCAN: %d / %d\r\n", goodBlocks, flashBlocks);
  CreateBackup();
  if (settings.DefectTableFilterMode) {
    Log("\t--> Defect Table Filer ... %d\r\n", settings.DefectTableFilterMode);
    // The length is in map bytes, eight blocks each: 4096 blocks give 512 bytes, capped at the
    // size of the map.
    qel::FilterDefectBytes(*this, goodBlockMap, std::min<uint32_t>(uint32_t(flashBlocks) / 8, FLASH_MAP_BYTES), 0,
                           settings.DefectTableFilterMode);
  }
  // Computed after the filter, so that it reflects any change the filter made to the count.
  badBlocks = flashBlocks - goodBlocks;
  totalBlocks = flashBlocks;
  if (StopRequested()) return FailWith(RESULT_TERMINATED, "Process Terminated");
  // The allocator clears map bits and lowers goodBlocks during an attempt, so retries need this
  // copy. Map and count must be saved together.
  std::memcpy(savedMap, goodBlockMap, sizeof savedMap);
  savedGood = goodBlocks;

  // 17. The low-level format, three attempts.
  refusedBlocks_.clear();
  for (int attempt = 0; attempt < 3; ++attempt) {
    goodBlocks = savedGood;
    errorCode = 0;
    // Without this a retry would continue its search where the last attempt stopped and miss the
    // blocks before it.
    allocator.ResetCursors();
    Preformat();
    // Preformat reports through errorCode. The third failure leaves before the restart, so its
    // code survives for the handling below.
    if (errorCode == 0 || StopRequested() || attempt == 2) break;
    qel::RestartFromFlash(*this, savedMap, &savedGood, &refusedBlocks_, [this] { EraseAllBlocks(2); });
    // The count the next attempt starts from, after what the erase lost.
    Log("\r\n\r\n\r\n\t*** Re-try %d (%d) ***\r\n", attempt, savedGood);
  }
  // Turns a stop into a failure so that it takes the erase path too, while a real error code is
  // kept.
  if (errorCode == 0 && StopRequested()) errorCode = RESULT_TERMINATED;
  if (errorCode) {
    StoreErrorMsg(errorCode, "Low level format failed");
    EraseAfterFailure();
    return 0;
  }

  // A retry's erase may have left a boot page of an earlier attempt.
  if (bootEraseFailBlock >= 0) {
    FailOnBootPageLeft();
    EraseAfterFailure();
    return 0;
  }

  // 18-19.
  ShowStatus("Create CIS");
  ResetController();
  qel::CreateCis(*this);
  ResetController();
  // errorCode was 0 before the CIS steps, so a nonzero value here comes from them.
  if (errorCode) {
    StoreErrorMsg(errorCode, "CIS write failed");
    EraseAfterFailure();
    return 0;
  }
  // Success is recorded through the same routine as failures, with code 0.
  StoreErrorMsg(0, "Low Level Format DONE");
  return 1;
}
