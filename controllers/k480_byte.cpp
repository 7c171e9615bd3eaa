/*
 * Runs the production of a drive from the turbo check to the final remount. Format identifies the
 * hardware and settles where the defect map comes from, either a sorting-board table or
 * FromBootCheck; FinishFormat then erases, formats and records the outcome. The steps communicate
 * through members, chiefly goodBlockMap, goodBlocks and errorCode, so their order matters.
 * ReadCardInfo uses the same identification steps but stops at reporting the counts.
 */
#include "controllers/k480_byte.h"

#include <cstdlib>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "settings/result_codes.h"
#include "drive/asic_test.h"
#include "drive/pump.h"
#include "drive/sorting_table.h"

namespace {
// Relaxed order is enough, since the flag is only polled and no other data is read on the strength
// of it.
bool Stop() { return g_abortFlag.load(std::memory_order_relaxed) != 0; }

std::string IspVersionText() {
  // The length is bounded because the version may fill its field without a terminator.
  return std::string(g_mpSettings.IspVersion, strnlen(g_mpSettings.IspVersion, sizeof g_mpSettings.IspVersion));
}
}  // namespace

CK480Byte::CK480Byte(UdiskHandle handle) : CK480Family(handle) {
  SetClassName("CK480Byte");
  // Must come before IsTurboCapable below, which reads asicCode.
  asicCode = GetAsicCode();
  interleaveMode = 0;
  windowBlocks = 1908;
  windowParam = 64;
  bootHeader.thisBlock = -1;
  maxBadPerPlane = 0;
  bigDie = 0;
  mapRowBytes = 1024;
  zonesPerDie = 1;
  largePageCmd = 0;
  turboCapable = IsTurboCapable();
  preformatAborted = 0;
}

CK480Byte::~CK480Byte() = default;

// Chips 0xB0 and 0xB1 are capable whatever the version. For others an '8' as the fifth character
// of the version rules it out; a shorter version counts as capable.
int CK480Byte::IsTurboCapable() {
  if (asicCode == 0xB0 || asicCode == 0xB1) return 1;
  const std::string v = IspVersionText();
  return (v.size() >= 5 && v[4] == '8') ? 0 : 1;
}

// The return value tells whether the chip may run this ISP, and *turbo whether the mode is on. For
// chips 0xB2 to 0xBF, version 01231 turns it on unless option bit 0x10 is set, which returns 0.
// For older chips, 180 lies within 0x172 to 0x1C9 and turns it on. A version that is too short
// returns 1 with turbo off.
int CK480Byte::CheckTurboMode(uint8_t* turbo) {
  *turbo = 0;
  const bool newer = asicCode >= 0xB2 && asicCode <= 0xBF;
  const size_t L = newer ? 5 : 3;
  const std::string v = IspVersionText();
  if (v.size() < L) return 1;
  const std::string code = newer ? v.substr(1, 4) : v.substr(0, 3);
  const uint16_t n = uint16_t(std::strtoul(code.c_str(), nullptr, 16));
  if (newer) {
    if (code[0] == '1') {
      if (code[3] == '1') {
        if (asicOptions & 0x10) return 0;
        *turbo = 1;
      } else if (code[3] == '2') {
        if (asicOptions & 0x20) return 0;
        *turbo = 1;
      }
    }
  } else if (n >= 0x172 && n <= 0x1C9) {
    *turbo = 1;
  }
  return 1;
}

int CK480Byte::Format() {
  auto fail = [&](uint8_t code, const char* text) {
    StoreErrorMsg(code, text);
    Log("\r\n");
    return 0;
  };
  BeginFormat();
  errorCode = 0;
  if (!CheckTurboMode(&turboMode)) return fail(RESULT_NOT_TURBO, "No support Turbo mode");
  if (g_preformatOptions.ID38) {
    if (!DownloadMpIsp(1)) return fail(RESULT_MP_ISP_INSTALL, "Download MP ISP");
    if (!FtNandTest()) return fail(RESULT_FT_NAND_TEST, "FT NAND Test fail");
  }
  // Loaded again even when ID38 has just loaded it, because the factory test in between runs the
  // FT code from the ISP file.
  if (!DownloadMpIsp(1)) return fail(RESULT_MP_ISP_INSTALL, "Download MP ISP");
  if (!qel::AsicTest(*this, g_mpSettings.Check_ROM != 0)) return 0;
  ShowStatus("Check FLASH");
  if (!CheckFlash(1)) return fail(RESULT_NO_FLASH, "Not supported Flash");
  if (!sameFlash) return fail(RESULT_NO_FLASH, "Different Flash ID");
  bool fromSorting = false;
  if (g_preformatOptions.ID44 > 0) {
    if (!SearchSortingBoardTable()) return fail(RESULT_NO_DOWNGRADE_TABLE, "Downgrade Defect Table not found");
    fromSorting = true;
  }
  backupBlock = -1;
  bool erase = true;
  // A sorting-board table makes the boot check unnecessary; erase then stays true and FinishFormat
  // starts with a safe erase.
  if (!fromSorting) {
    int result = 0;
    if (FromBootCheck(true, &erase, &result) == BootBranch::Done) return result;
  }
  return FinishFormat(erase);
}

// On Done, *result is the result of the whole flow; on GoOn, *erase tells FinishFormat whether to
// erase first. Without a boot block, EraseAllFirst 2 stops here, 0 scans and skips the erase, and
// other values go on to the erase.
CK480Byte::BootBranch CK480Byte::FromBootCheck(bool refreshByName, bool* erase, int* result) {
  *erase = true;
  if (!CheckBoot(1)) {
    if (g_mpSettings.EraseAllFirst == 2) {
      *result = Fail(RESULT_ERASE_ONLY_DONE);
      return BootBranch::Done;
    }
    if (g_mpSettings.EraseAllFirst == 0) {
      if (!ScanAll()) {
        StoreErrorMsg(RESULT_DEFECT_SCAN, "ScanAll() Fail");
        Log("\r\n");
        *result = 0;
        return BootBranch::Done;
      }
      *erase = false;
    }
    return BootBranch::GoOn;
  }
  if (refreshByName && g_mpSettings.SN_Format == 5) {
    if (ChangeBootBlock()) {
      SetVendorMode(0);
      RemountDisk();
      *result = 1;
      return BootBranch::Done;
    }
    Log("\t### Error: Change boot block !\r\n");
    // Erases only after a failure that left this code; any other failure leaves the blocks as they
    // are.
    if (errorCode == RESULT_PREFORMAT) SafeErase();
    *result = 0;
    return BootBranch::Done;
  }
  return BootBranch::GoOn;
}

int CK480Byte::FinishFormat(bool erase) {
  auto fail = [&](uint8_t code, const char* text) {
    StoreErrorMsg(code, text);
    Log("\r\n");
    return 0;
  };
  if (erase) {
    if (!SafeErase()) return fail(RESULT_DEFECT_SCAN, "SafeErase() Fail");
    if (!AfterSafeErase()) return 0;
  }
  // In erase-only mode the work is complete at this point, so no low-level format follows.
  if (g_mpSettings.EraseAllFirst == 2) return 1;
  if (Stop()) return fail(RESULT_TERMINATED, "Process Terminated");
  qel::MarkUserBadBlocks(*this, g_mpSettings.MarkBadFirst, g_mpSettings.MarkBadLast, 10);
  CheckCeShort();
  if (Stop()) return fail(RESULT_TERMINATED, "Process Terminated");
  Log("\tTotal good blocks after SCAN: %d / %d, Bad block=%d\r\n", goodBlocks, flashBlocks, flashBlocks - goodBlocks);
  if (goodBlocks < 16) return fail(RESULT_TOO_MANY_BAD_BLOCKS, "Too many bad blocks");
  if (g_mpSettings.DefectTableFilterMode) FilterDefectTable(g_mpSettings.DefectTableFilterMode);
  // Counted again because the filter may have changed goodBlocks.
  badBlocks = flashBlocks - goodBlocks;
  totalBlocks = flashBlocks;
  // Taken after the user's bad blocks and the filter have been applied, so that every retry starts
  // from the same map.
  std::memcpy(savedGoodMap, goodBlockMap, sizeof savedGoodMap);
  savedGoodCount = goodBlocks;

  for (int attempt = 0; attempt < 3; ++attempt) {
    goodBlocks = savedGoodCount;
    errorCode = 0;
    Preformat();
    SetVendorMode(0);
    // Preformat reports through errorCode, cleared before each attempt. Only RESULT_PREFORMAT is
    // tried again, up to three runs in all; success or another code leaves the loop.
    if (errorCode != RESULT_PREFORMAT) break;
    if (Stop() || preformatAborted) break;
    // The last attempt cleans up like the others: the drive goes on to the
    // failure record with its map restored and its blocks erased.
    Log("\r\n\r\n\r\n\t*** Re-try %d (%d) ***\r\n", attempt, savedGoodCount);
    std::memcpy(goodBlockMap, savedGoodMap, sizeof savedGoodMap);
    SafeErase();
  }
  // errorCode can still be 0 after a stop, so the abort flags are tested too before the drive is
  // recorded as done.
  if (!Stop() && !preformatAborted && errorCode == 0) {
    StoreErrorMsg(0, "Low Level Format DONE");
    ShowStatus("ReMount Disk");
    return RemountAfterFormat();
  }
  StoreErrorMsg(errorCode, "Low level format failed");
  SafeErase();
  return 0;
}

int CK480Byte::RemountAfterFormat() {
  // A drive whose controller does not come back from the remount is not
  // known to boot from what was written: it is not reported as produced.
  if (RemountDisk()) return 1;
  StoreErrorMsg(RESULT_PREFORMAT, "Reset Fail");
  SafeErase();
  return 0;
}

// The outputs are set only after all three checks pass, and a null pointer skips its value. A
// drive without a boot block is refused, not scanned.
int CK480Byte::ReadCardInfo(int32_t* totalOut, int32_t* badOut, int32_t* largeOut) {
  if (!DownloadMpIsp(0)) return 0;
  if (!CheckFlash(0)) return 0;
  if (!CheckBoot(0)) {
    Log(" ### Error: No found boot block (non-MPed disk)\r\n");
    return 0;
  }
  if (totalOut) *totalOut = flashBlocks;
  if (badOut) *badOut = flashBlocks - goodBlocks;
  if (largeOut) *largeOut = largePageCmd;
  return 1;
}
