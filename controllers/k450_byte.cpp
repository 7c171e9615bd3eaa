// CK450Byte: construction, the page commands, the result record in the
// BACKUP block and the production flow.
#include "controllers/k450_byte.h"

#include <algorithm>
#include <cstring>

#include "settings/result_codes.h"
#include "controllers/defect_filter.h"
#include "controllers/format_retry.h"
#include "controllers/k450_pages.h"
#include "controllers/k470_boot_page.h"
#include "controllers/k480_error_msg.h"
#include "drive/asic_test.h"
#include "settings/byte_order.h"
#include "drive/pump.h"
#include "drive/sorting_table.h"
#include "drive/storage_host.h"
#include "drive/serial_number.h"

namespace {

// Runs the production of one drive: it loads the MP ISP, identifies the flash, obtains a
// good-block map, makes the BACKUP block and then tries the low-level format up to three times.
// The page commands underneath turn a block and page into a chip-and-page address and send it as a
// vendor command. The good-block map, goodBlocks and errorCode are shared by all steps; a refused
// system page lowers the count and is remembered for the next attempt. Results are logged and,
// once a BACKUP block exists, also stored in its record pages.
constexpr int32_t kStatusSlotBase = 1012;
constexpr uint32_t kResetWaitMs = 200;

enum : uint8_t {
  kWritePage = 0x89,
  kReadPage = 0x8A,
  kWritePage4K = 0xA2,
  kErase = 0x66,
  kBeginFormat = 0x42,
  kEndFormat = 0x43,
};

void Sleep(uint32_t ms) {
  if (IStorageHost* h = udisk_Host()) h->Sleep(ms);
}

// The address goes big-endian into command bytes 3 to 6, so the chip number in its top byte lands
// in byte 3.
CommandBlock PageCommand(uint8_t op, uint32_t address) {
  CommandBlock c = CommandBlock::Vendor(op);
  qel::PutBE32(&c[3], address);
  return c;
}

}  // namespace

// The allocator gets the addresses of this object's maps and of goodBlocks, so blocks it takes and
// blocks ClearGoodBit drops are counted in one place. The page table set here is only a start
// value; Format chooses it anew.
CK450Byte::CK450Byte(UdiskHandle handle) : CFlashDrive(handle), allocator(goodBlockMap, pairMap, &goodBlocks) {
  SetClassName("CK450Byte");
  deviceHandle = handle;
  asicCode = GetAsicCode();
  backupBlock = -1;
  std::fill(std::begin(dtableBlocks), std::end(dtableBlocks), uint16_t(0xFFFF));
  std::memcpy(pageTable, qel::K470PageTable(qel::K470PageOrder::Paired0), sizeof pageTable);
}

bool CK450Byte::StopRequested() const { return g_abortFlag.load(std::memory_order_relaxed) != 0; }

std::string CK450Byte::IspPath() const {
  // strnlen keeps the read inside the fixed-size field when the path fills it without a
  // terminating zero.
  return std::string(settings.IspCode, strnlen(settings.IspCode, sizeof settings.IspCode));
}

// Maps status items 1012 to 1027 to slots 0 to 15; other ids give -1.
int CK450Byte::DrivesSlot() const {
  if (statusItemId < kStatusSlotBase || statusItemId >= kStatusSlotBase + 16) return -1;
  return statusItemId - kStatusSlotBase;
}

// ---- page commands

uint32_t CK450Byte::CePageAddress(uint32_t block, uint32_t page) const {
  // The chip number goes into the top byte and the page within that chip into the low 24 bits.
  // With 4096 blocks per chip and 128 pages per block, block 5000 page 3 is chip 1, block 904: 904
  // * 128 + 3 = 0x1C403, so the address is 0x0101C403. An unset block count is taken as 1 to avoid
  // dividing by zero.
  const uint32_t perCe = blocksPerCe[0] ? blocksPerCe[0] : 1;
  const uint32_t ce = block / perCe;
  return ce << 24 | (((block % perCe) * uint32_t(pagesPerBlock) + page) & 0xFFFFFF);
}

// Inverse of CePageAddress with the page dropped: 0x0101C403 gives 904 + 1 * 4096 = 5000 for the
// same geometry.
uint32_t CK450Byte::BlockOfAddress(uint32_t address) const {
  const uint32_t ppb = pagesPerBlock ? pagesPerBlock : 1;
  return (address & 0xFFFFFF) / ppb + (address >> 24) * blocksPerCe[0];
}

// A linear address in units of pageSizeCode, without the chip split of CePageAddress, so the two
// forms must not be mixed. Block 2 page 3 with 128 pages per block and a code of 4 gives 259 * 4 =
// 1036.
uint32_t CK450Byte::BlockPageAddress(uint32_t block, uint32_t page) const {
  return (page + block * uint32_t(pagesPerBlock)) * uint32_t(pageSizeCode);
}

// The count drops only when the bit was still set, so clearing a block twice keeps goodBlocks
// equal to the map. Blocks beyond the map are ignored.
void CK450Byte::ClearGoodBit(uint32_t block) {
  if (block >= FLASH_MAP_BLOCKS || !MapBit(block, goodBlockMap)) return;
  ClearMapBit(block, goodBlockMap);
  --goodBlocks;
}

int CK450Byte::ReadPageK450(uint32_t address, uint8_t* buffer) {
  if (!buffer) return 0;
  return SendCommand(PageCommand(kReadPage, address), buffer, qel::k450::PAGE_BUFFER, DATA_IN);
}

int CK450Byte::WritePageK450(uint32_t address, const uint8_t* buffer) {
  if (!buffer) return 0;
  // SendCommand takes one non-const pointer for both directions, hence the cast. The buffer must
  // hold PAGE_BUFFER bytes, spare included.
  return SendCommand(PageCommand(kWritePage, address), const_cast<uint8_t*>(buffer), qel::k450::PAGE_BUFFER,
                     DATA_OUT);
}

// Has its own opcode and the larger PAGE4K_BUFFER transfer; DownloadIspCode writes the controller
// code through it.
int CK450Byte::WritePage4KK450(uint32_t address, const uint8_t* buffer) {
  if (!buffer) return 0;
  return SendCommand(PageCommand(kWritePage4K, address), const_cast<uint8_t*>(buffer), qel::k450::PAGE4K_BUFFER,
                     DATA_OUT);
}

int CK450Byte::EraseBlock(uint32_t block) {
  const uint32_t a = CePageAddress(block, 0);
  CommandBlock c = CommandBlock::Vendor(kErase);
  c[3] = uint8_t(a >> 24);
  c[4] = uint8_t(a >> 16);
  c[5] = uint8_t(a >> 8);
  c[6] = uint8_t(a);
  Log("\tErase block (CE-%d,Block-%d)\r\n", a >> 24, (a & 0xFFFFFF) / std::max<uint32_t>(pagesPerBlock, 1));
  const int r = SendCommand(c, nullptr, 0, DATA_NONE);
  // A refused erase is reported only while checkCmdStatus is set; otherwise the result is 1
  // whatever the drive answered.
  return (!r && checkCmdStatus) ? 0 : 1;
}

int CK450Byte::BeginFormatK450(bool flag) {
  CommandBlock c = CommandBlock::Vendor(kBeginFormat);
  c[2] = flag ? 0x80 : 0;
  return SendCommand(c, nullptr, 0, DATA_NONE);
}

int CK450Byte::EndFormatK450() { return SendCommand(CommandBlock::Vendor(kEndFormat), nullptr, 0, DATA_NONE); }

int CK450Byte::ResetK450() {
  const int r = SendCommand(CommandBlock::Vendor(VC_RESET), nullptr, 0, DATA_NONE);
  // The wait follows a refused reset as well, so the caller's next command comes no sooner in
  // either case.
  Sleep(kResetWaitMs);
  // A controller that does not take the reset has not started the code
  // just written.
  if (!r) errorCode = RESULT_NOT_RECOGNIZED;
  return r;
}

// An unassigned block (0xFFFF) or a page past the block's end returns 0 without touching the map
// or *failed, so a caller that must notice these has to test the return value. A refused write
// drops the block from the map and puts it on the list that Format hands to RestartFromFlash.
int CK450Byte::WriteSystemPage(uint16_t block, uint32_t page, const uint8_t* buffer, bool* failed) {
  if (block == 0xFFFF || page >= pagesPerBlock) return 0;
  if (WritePageK450(CePageAddress(block, page), buffer)) return 1;
  ClearGoodBit(block);
  refusedBlocks_.push_back(block);
  if (failed) *failed = true;
  return 0;
}

// ---- the result record

int CK450Byte::StoreErrorMsg(uint8_t code, const char* message) {
  errorCode = code;
  if (code) Log("\t### Error: %s ###\r\n", message);
  else Log("\t%s\r\n", message);
  // Without a BACKUP block the message is only logged. backupBlock holds a page address rather
  // than a block number: BlockOfAddress recovers the block, and record pages are reached by adding
  // page numbers to it.
  if (backupBlock < 0 || pagesPerBlock == 0) return 1;
  const uint32_t base = uint32_t(backupBlock);
  Log("\tStore INI/ERROR MSG to Block-0x%04X:%d.\r\n", BlockOfAddress(base), pageTable[qel::k450::ERROR_MSG_ENTRY]);
  std::vector<uint8_t> record(8192);
  static const std::string kNoLog;
  qel::k480::BuildErrorMsgPage(record.data(), code, message, logText ? *logText : kNoLog,
                               settingIniPath);
  // A second record of this Format would be programmed over the first:
  // the block is erased and takes its map again first.
  if (recordWritten_) {
    EraseBlock(BlockOfAddress(base));
    WriteBackupPages(base);
  }
  recordWritten_ = true;
  uint8_t page[qel::k450::PAGE_BUFFER];
  // The 8192-byte record is cut into four 2048-byte pieces, each behind its own spare area marked
  // "KLN". Their pages come from four successive page-table entries and need not be adjacent.
  for (uint32_t j = 0; j < 4; ++j) {
    std::memset(page, 0xFF, qel::k450::SPARE);
    std::memcpy(page, "KLN", 3);
    std::memcpy(page + qel::k450::SPARE, record.data() + 2048 * j, 2048);
    WritePageK450(base + pageTable[qel::k450::ERROR_MSG_ENTRY + j], page);
  }
  return 1;
}

// Returns 0 so that Format can record the failure and leave in one statement. It does not erase;
// that is the difference from FinishFailure.
int CK450Byte::FailWith(uint8_t code, const char* message) {
  StoreErrorMsg(code, message);
  Log("\r\n");
  return 0;
}

int CK450Byte::FinishFailure(uint8_t code, const char* message) {
  StoreErrorMsg(code, message);
  SafeErase();
  // Set again so that the code reported is the one passed in, whatever the erase did to errorCode.
  errorCode = code;
  return 0;
}

// ---- the flow

int CK450Byte::Format() {
  using qel::K470PageOrder;
  BeginFormat();
  bootEraseFailBlock = -1;
  // Working copies for this run: FormatFlag and the ACTL default are written into them, not into
  // the global records.
  options = g_preformatOptions;
  settings = qel::SettingsSnapshot();
  backupBlock = -1;
  backupImage_.clear();
  recordWritten_ = false;

  // 1. Half-page mode, the page order, this drive's format flag.
  errorCode = 0;
  sortMode = options.ID27Flags & PFO5A_ID27_MASK;
  static constexpr K470PageOrder kHalf[4] = {K470PageOrder::Paired0, K470PageOrder::Odd, K470PageOrder::Even,
                                             K470PageOrder::Paired0};
  if (sortMode) Log("\t--> Half.Page Mode (%d) Activated\r\n", sortMode);
  // The low two bits choose the order: 1 gives Odd, 2 gives Even, 0 and 3 give Paired0. Outside
  // half-page mode this is provisional and is replaced once CheckFlash has identified the flash.
  std::memcpy(pageTable, qel::K470PageTable(kHalf[sortMode & 3]), sizeof pageTable);
  firstPage = pageTable[0];
  options.FormatFlag = 1;
  allocator.ResetCursors();

  // 2-4.
  if (!DownloadMpIsp(true)) return FailWith(RESULT_MP_ISP_INSTALL, "Download MP ISP");
  if (!qel::AsicTest(*this, settings.Check_ROM != 0)) return 0;
  ShowStatus("Check FLASH");
  if (!CheckFlash(true)) return FailWith(RESULT_NO_FLASH, "Not supported Flash");
  if (!sameFlashId) return FailWith(RESULT_NO_FLASH, "Different Flash ID");
  if (!CheckIspFileName()) return FailWith(RESULT_NO_FLASH, "Wrong ISP code");

  // 5. The page order of the system pages outside half-page mode.
  if (!HalfPageMode()) {
    K470PageOrder order = K470PageOrder::Linear;
    // The tests run in priority order: a Toshiba flash with extIdBits 2 or 3 gets Paired0 even if
    // ablFlash is set, and Linear remains when none applies.
    if (isToshiba && (extIdBits == 2 || extIdBits == 3)) order = K470PageOrder::Paired0;
    else if (ablFlash) order = K470PageOrder::Paired2;
    else if (bigBlockKind) order = K470PageOrder::Paired0;
    std::memcpy(pageTable, qel::K470PageTable(order), sizeof pageTable);
  }
  backupBlock = -1;

  // 6-7. The good-block map: the stored one (then a safe erase), or a scan.
  if (!CheckBoot(true)) {
    if (settings.EraseAllFirst == 2) {
      errorCode = RESULT_ERASE_ONLY_DONE;
      return 0;
    }
    if (settings.EraseAllFirst) {
      if (!SafeErase()) return FailWith(RESULT_DEFECT_SCAN, "SafeErase() Fail");
    } else if (!ScanAll()) {
      return FailWith(RESULT_DEFECT_SCAN, "ScanAll() Fail");
    }
  } else {
    // The stored map still names the old BACKUP block: its address is
    // taken again by CreateBackup.
    const int32_t found = backupBlock;
    if (!SafeErase()) return FailWith(RESULT_DEFECT_SCAN, "SafeErase() Fail");
    backupBlock = found;
  }
  // A ROOT block that kept its pages would still be booted from.
  if (bootEraseFailBlock >= 0) {
    char message[64];
    RootLeftMessage(message, sizeof message);
    return FailWith(RESULT_PREFORMAT, message);
  }
  // Value 2 ends the run before any formatting. Only the stored-map path gets here with it, after
  // its safe erase; the other path has already returned.
  if (settings.EraseAllFirst == 2) return 1;

  // 8-9.
  if (StopRequested()) return FailWith(RESULT_TERMINATED, "Process Terminated");
  if (g_doNotUseBlock0) {
    Log("\t### Block-0 was reserved ###\r\n");
    ClearGoodBit(0);
  }
  qel::MarkUserBadBlocks(*this, settings.MarkBadFirst, settings.MarkBadLast, 10);
  if (StopRequested()) return FailWith(RESULT_TERMINATED, "Process Terminated");
  Log("\tTotal good blocks after SCAN: %d / %d, Bad block=%d\r\n", goodBlocks, flashBlocks, flashBlocks - goodBlocks);
  CreateBackup();
  if (settings.DefectTableFilterMode) {
    Log("\t--> Defect Table Filer ... %d\r\n", settings.DefectTableFilterMode);
    // The length is in bytes at one bit per block, so 4096 blocks give 512 bytes, capped at the
    // size of the map.
    qel::FilterDefectBytes(*this, goodBlockMap, std::min<uint32_t>(uint32_t(flashBlocks) / 8, FLASH_MAP_BYTES), 0,
                           settings.DefectTableFilterMode);
  }
  badBlocks = flashBlocks - goodBlocks;
  totalBlocks = flashBlocks;
  // Taken after the user's bad blocks, the BACKUP block and the filter have been applied, so that
  // each attempt starts from a state that includes them.
  std::memcpy(savedMap, goodBlockMap, sizeof savedMap);
  savedGood = goodBlocks;

  // 10. The low-level format, three attempts.
  refusedBlocks_.clear();
  for (int attempt = 0; attempt < 3; ++attempt) {
    goodBlocks = savedGood;
    errorCode = 0;
    allocator.ResetCursors();
    // The outcome is read from errorCode, which is why it is zeroed before each attempt.
    Preformat();
    const bool stopped = StopRequested();
    if (errorCode == 0 && !stopped && bootEraseFailBlock >= 0) {
      // A retry's safe erase left an earlier attempt's ROOT pages behind.
      char message[64];
      RootLeftMessage(message, sizeof message);
      return FinishFailure(RESULT_PREFORMAT, message);
    }
    if (errorCode == 0 && !stopped) {
      // This also sets errorCode to 0, so the test after the reset sees only a reset failure. In
      // that case FinishFailure finds a record already written, and StoreErrorMsg erases the
      // BACKUP block before storing the new one.
      StoreErrorMsg(0, "Low Level Format DONE");
      EndFormatK450();
      ResetK450();
      if (errorCode) return FinishFailure(errorCode, "Reset Fail");
      return 1;
    }
    // Only RESULT_PREFORMAT is worth another attempt. Leaving at attempt 2 skips a restart that no
    // attempt would follow, so there are at most two restarts.
    if (errorCode != RESULT_PREFORMAT || stopped || attempt == 2) break;
    // savedGood is passed by address because the restart can change it; the loop then copies it
    // back into goodBlocks.
    qel::RestartFromFlash(*this, savedMap, &savedGood, &refusedBlocks_, [this] { SafeErase(); });
    // The count the next attempt starts from, after what the erase lost.
    Log("\r\n\r\n\r\n\t*** Re-try %d (%d) ***\r\n", attempt, savedGood);
  }
  // A stop that left no code of its own is still no produced drive.
  const uint8_t code = errorCode ? errorCode : uint8_t(RESULT_TERMINATED);
  return FinishFailure(code, "Low level format failed");
}
