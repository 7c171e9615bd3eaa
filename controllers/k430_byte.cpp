// CK430Byte: the production flow, the block test, the BACKUP block and the
// low-level format glue shared with CK430ParallelByte.
#include "controllers/k430_byte.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "settings/result_codes.h"
#include "controllers/setting_page.h"
#include "drive/asic_test.h"
#include "drive/backup_block.h"
#include "drive/cis_page.h"
#include "drive/pump.h"
#include "drive/serial_number.h"

namespace qel {

void K430DriveState::Begin() {
  preformat = g_preformatOptions;
  settings = qel::SettingsSnapshot();
  preformat.FormatFlag = 1;
  area = K430Result();
  if (!seedSet) seed = uint32_t(std::chrono::steady_clock::now().time_since_epoch().count());
}

int RunK430Preformat(COldGenByteDrive& d, K430DriveState& s,
                     const std::function<void(uint8_t, const char*)>& storeErrorMsg) {
  K430Job job;
  uint32_t good = 0;
  std::unique_ptr<BlockTaker> taker;
  d.PrepareAreaJob(job.base, &good, &taker);
  const PreformatOptions& p = s.preformat;
  job.id19 = int32_t(p.ID19);
  job.id30 = (p.ID25Flags & PFO58_ID30) != 0;
  job.fastInit = s.settings.FastInit != 0;
  job.cmd05E0Off = d.cmd05E0Off != 0;
  std::copy(std::begin(s.settings.DiskSize), std::end(s.settings.DiskSize), job.diskSize);
  job.options = &s.preformat;
  job.settings = &s.settings;
  job.randomSeed = s.seed;
  job.storeErrorMsg = storeErrorMsg;
  job.resetController = [&d] { d.ResetController(); };
  job.writePasswordBlock = [&d](uint16_t block, const uint8_t* data) { return d.WritePasswordBlock(block, data) == 1; };
  s.area = RunK430Preformat(job, d.Work());
  return d.TakeAreaResult(s.area.area, good);
}

}  // namespace qel

const qel::OldGenRow& CK430Byte::Row() {
  // The shared flow reads only the identification and test rows: this class
  // runs its own Format.
  static const qel::OldGenRow row = {
      "CK430Byte",
      0xB000,
      /*extendedBlocks=*/true,
      /*accessModeBeforeCheck=*/false,
      /*flashModeAfterIdentify=*/true,
      /*flashModeAfterReset=*/true,
      /*setsBlockCounts=*/true,
      /*goodRuleAlways=*/false,
      /*abortAfterPreformat=*/true,
      /*sortingTableFirst=*/true,
      "Check FLASH",
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      "\tTotal good blocks after SCAN: %d / %d\r\n",
      nullptr,
      qel::TestBlockForm::K430,
      qel::WTableForm::K420,
      &qel::K420TakerRules,
      qel::FlashTypeTable::Full,
      /*noFlashNoteChip=*/0,
      /*noFlashNote=*/nullptr,
      /*relink=*/nullptr,
  };
  return row;
}

CK430Byte::CK430Byte(UdiskHandle handle) : COldGenByteDrive(handle, Row()) {}

int CK430Byte::StoreErrorMsg(uint8_t code, const char* message) {
  return qel::StoreErrorMsgOldForm(*this, code, message, qel::ERROR_MSG_PAGE, uint32_t(pageSizeCode));
}

int CK430Byte::FailWith(uint8_t code, const char* message) {
  StoreErrorMsg(code, message);
  Log("\r\n");
  return 0;
}

qel::SortingSettings CK430Byte::Sorting() const {
  qel::SortingSettings s;
  s.defectTableFormat = options.defectTableFormat;
  s.id25 = options.id25;
  s.id33 = options.id33 != 0;
  s.id27 = options.id27;
  return s;
}

std::unique_ptr<qel::BlockTaker> CK430Byte::MakeTaker(uint8_t* goodMap, uint8_t* pairs, uint32_t* good,
                                                      const qel::TakerGeometry& g) {
  qel::K470AllocGeometry ag;
  ag.totalBlocks = uint32_t(std::max(flashBlocks, 0));
  for (int ce = 0; ce < FLASH_MAX_CE; ++ce) ag.blocksPerCe[ce] = blocksPerCe[ce];
  ag.extendedBlocksPerCe = flashMode ? extendedBlocksPerCe : 0;
  ag.diesPerCe = 1;
  ag.multiPlane = multiPlane != 0;
  ag.workaroundFlag = false;
  ag.bigBlockKind = bigBlockKind != 0;
  ag.singlePlane = singlePlane != 0;
  ag.hynixMultiChip = hynixMultiChip != 0;
  ag.planeBlocks = planeBlocks;
  ag.planeRuleOff = isToshiba && options.id29;
  qel::TakerGeometry tg = g;
  // The pair table keeps both blocks of a pair in one half of a CE whenever
  // the flash has halves, as the allocator's own rule does.
  tg.stOrHynixFlash = planeBlocks != 0 && !ag.planeRuleOff;
  return std::make_unique<qel::K430Taker>(goodMap, pairs, good, tg, ag);
}

int CK430Byte::TestOneBlock(uint32_t sector) {
  const int ok = COldGenByteDrive::TestBlock(sector);
  if (!ok) EraseBlock(sector);
  return ok;
}

void CK430Byte::TestBlocks() {
  const int32_t backup = BackupBlockNumber(uint32_t(pagesPerBlock) * 4);
  const uint32_t spb = uint32_t(pagesPerBlock) * 4;
  for (int k = 0; k < 16; ++k) {
    const int ce = k % 8;
    const bool extended = k >= 8;
    const uint32_t count = extended ? (flashMode ? extendedBlocksPerCe : 0u) : blocksPerCe[ce];
    if (count == 0 || (extended && blocksPerCe[ce] == 0) || !WalksCe(ce)) continue;
    const uint32_t first = extended ? CeFirstExtendedBlock(ce) : CeFirstBlock(ce);
    const uint32_t shown = blocksPerCe[ce] + (flashMode ? extendedBlocksPerCe : 0u);
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t block = first + i;
      if (i % 16 == 0) {
        ShowStatus("Test \nBank %d\n%4d//%4d", k + 1, int(i), int(shown));
        PumpMessages();
        if (Stopped()) return;
      }
      if (block >= uint32_t(flashBlocks) || block >= FLASH_MAP_BLOCKS) return;
      if (!Usable(block)) {
        --goodBlocks;
        continue;
      }
      if (int32_t(block) == backup) continue;
      const uint32_t sector = block * spb;
      if (!EraseBlock(sector) || !TestOneBlock(sector)) {
        Log("Block-%08X : Test failed\r\n", sector);
        MarkBadBlock(sector);
        ClearMapBit(block, goodBlockMap);
        --goodBlocks;
      }
    }
  }
}

int CK430Byte::CreateBackup() {
  // The writes decide nothing: a drive without its BACKUP block is still
  // produced, it is only scanned again next time.
  if (!qel::CreateBackup(*this, nullptr, nullptr)) Log("\t### Err: BACKUP block write failed.\r\n");
  return 1;
}

int CK430Byte::Preformat() {
  return qel::RunK430Preformat(*this, k430, [this](uint8_t code, const char* m) { StoreErrorMsg(code, m); });
}

int CK430Byte::Format() {
  BeginOldGenFormat();
  k430.Begin();

  ShowStatus("Check Protect");
  if (IsWriteProtected()) return FailWith(RESULT_WRITE_PROTECT, "Write-Protected");
  if (!qel::AsicTest(*this, options.checkRom)) return 0;

  ShowStatus("Check FLASH");
  SetAccessMode((options.id25 & 0x02) ? 3 : 2);
  if (!CheckFlash()) return FailWith(RESULT_NO_FLASH, "Not supported Flash");
  if (pageSizeCode != 4) return FailWith(RESULT_NO_FLASH, "Supported 2K/Page Flash only");
  // A parameter page that contradicts the flash IDs is no flash to format.
  if (IdentifyFlash() < 0) return FailWith(RESULT_NO_FLASH, "Not supported Flash");
  SetFlashMode(flashMode);
  backupBlock = -1;

  if ((testEnabled && testAllBlocks) || !qel::LoadBackupBlock(*this)) {
    backupBlock = -1;
    FillMapAllGood();
  }
  if (k430.settings.EraseAllFirst) {
    goodBlocks = flashBlocks;
    EraseAllBlocks();
  }
  auto scan = [this] {
    goodBlocks = flashBlocks;
    if (testEnabled) {
      if (testAllBlocks) EraseAllBlocks();
      else ScanBlocks();
      ResetController();
      SetFlashMode(flashMode);
      SetAccessMode(3);
      goodBlocks = flashBlocks;
      TestBlocks();
    } else {
      ScanBlocks();
    }
  };
  if (qel::CheckSortingTable(*this, Sorting())) MapWithSortingTable(scan);
  else scan();
  if (g_abortFlag.load()) return FailWith(RESULT_TERMINATED, "Process Terminated");
  if (bootEraseFailBlock >= 0) {
    // The firmware could start from an old SYSBOOT page that did not erase.
    char message[40];
    std::snprintf(message, sizeof message, "SYSBOOT erase fail at %08X", BootEraseFailSector());
    return FailWith(RESULT_PREFORMAT, message);
  }
  if (!CheckCEShort(asicCode)) return FailWith(RESULT_CE_SHORTED, "Some CEs are shorted together");
  CDrive::totalBlocks = flashBlocks;
  badBlocks = flashBlocks - goodBlocks;
  Log("\tTotal good blocks after SCAN: %d / %d\r\n", goodBlocks, flashBlocks);
  if ((options.id25 & 1) && uint64_t(std::max(goodBlocks, 0)) * 4 < uint64_t(std::max(flashBlocks, 0)) * 3)
    return FailWith(RESULT_TOO_MANY_BAD_BLOCKS, "Too many bad blocks");

  CreateBackup();
  Preformat();
  if (g_abortFlag.load() || errorCode) {
    StoreErrorMsg(RESULT_PREFORMAT, "Low level format failed");
    qel::SafeErase(*this, Sorting());
    return 0;
  }

  ShowStatus("Create CIS");
  ResetController();
  const int cis = qel::CreateCis(*this);
  ResetController();
  if (cis && !errorCode) {
    StoreErrorMsg(0, "Low Level Format DONE");
    return 1;
  }
  StoreErrorMsg(RESULT_PREFORMAT, "CIS write failed");
  qel::SafeErase(*this, Sorting());
  return 0;
}
