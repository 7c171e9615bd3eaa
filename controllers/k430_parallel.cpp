#include "controllers/k430_parallel.h"

#include <algorithm>
#include <cstring>

#include "settings/result_codes.h"
#include "controllers/parallel_takers.h"
#include "controllers/setting_page.h"
#include "drive/asic_test.h"
#include "drive/backup_block.h"
#include "drive/cis_page.h"

const qel::ParallelRow& CK430ParallelByte::Row() {
  // The identification, the pair test and the pair takers read this row;
  // the flow is the class's own.
  static const qel::ParallelRow row = {
      {
          "CK430ParallelByte",
          0xB000,
          /*extendedBlocks=*/true,
          /*accessModeBeforeCheck=*/true,
          /*flashModeAfterIdentify=*/true,
          /*flashModeAfterReset=*/true,
          /*setsBlockCounts=*/true,
          /*goodRuleAlways=*/false,
          /*abortAfterPreformat=*/false,
          /*sortingTableFirst=*/false,
          "Check FLASH",
          "\t### Error: write-protected \r\n",
          "Error: No supported Flash.\r\n",
          "Error: process terminated.\r\n",
          "",
          "\tTotal good blocks after SCAN: %d / %d\r\n",
          "\t### Err: too many bad blocks found.\r\n",
          qel::TestBlockForm::Shared,
          qel::WTableForm::K420,
          &qel::K420TakerRules,
          qel::FlashTypeTable::Full,
          /*noFlashNoteChip=*/0,
          /*noFlashNote=*/nullptr,
          /*relink=*/nullptr,
      },
      {
          qel::PairReserve::K420P,
          /*reserveModeOption5=*/false,
          /*allowance=*/false,
          "### Error: Not enough good block for system boot.\r\n",
          "Set Spare-%d",
          /*captionFromFirstPair=*/true,
          "### Error: FAT block write failed.\r\n",
          "### Error: FAT Table write failed.\r\n",
          /*bootAddressLine=*/nullptr,
      },
      /*checkProtectCaption=*/true,
      /*accessMode=*/3,
      qel::FlashModeSend::Flag,
      qel::GoodBlockRule::Half,
      /*earlyCountsLine=*/nullptr,
      /*wholeChipWindows=*/false,
      /*extendedWindows=*/true,
  };
  return row;
}

CK430ParallelByte::CK430ParallelByte(UdiskHandle handle) : COldGenParallelDrive(handle, Row()) {}

std::unique_ptr<qel::BlockTaker> CK430ParallelByte::MakeTaker(uint8_t* goodMap, uint8_t* pairs, uint32_t* good,
                                                              const qel::TakerGeometry& g) {
  qel::PairGeometry pg;
  pg.blocksPerChip = blocksPerChip;
  pg.chipCount = chipCount;
  pg.extendedBlocksPerCe = extendedBlocksPerCe;
  pg.window = uint16_t(std::max<uint32_t>(planeUnitBlocks / 2u, 1));
  pg.extendedWindows = true;
  pg.extendedPairMap = flashMode && extendedBlocksPerCe;
  // The data-block marks are the secure generation's two-byte marks, over
  // both chips' spare bytes.
  return std::make_unique<qel::ParallelTaker>(
      goodMap, pairs, good, g, pg,
      [this](uint32_t sa, uint32_t sb, const uint8_t* pair) { return WritePagePair(sa, sb, pair, 1) == 1; },
      qel::TakerRules::DataMark::TwoByteMarks);
}

int CK430ParallelByte::CreateBackup() {
  // The pair BACKUP block of the family, with this family's "BAK" marks on
  // chip A (backup_block.cpp keys the marks on the chip code).
  if (!qel::CreateBackupParallel(*this, nullptr, nullptr)) Log("\t### Err: BACKUP block write failed.\r\n");
  return 1;
}

int CK430ParallelByte::Preformat() { return qel::RunK430Preformat(*this, k430, nullptr); }

int CK430ParallelByte::Format() {
  BeginOldGenFormat();
  k430.Begin();

  ShowStatus("Check Protect");
  if (IsWriteProtected()) {
    Log("\t### Error: write-protected \r\n");
    return Fail(RESULT_WRITE_PROTECT);
  }
  if (!qel::AsicTest(*this, options.checkRom)) return 0;
  SetAccessMode(3);
  if (!CheckFlash()) {
    Log("Error: No supported Flash.\r\n");
    return Fail(RESULT_NO_FLASH);
  }
  if (pageSizeCode != 4) {
    Log("\t### Error: No supported Flash with %d K/Page.\r\n", pageSizeCode / 2);
    return Fail(RESULT_NO_FLASH);
  }
  const int known = IdentifyFlash();
  if (known == 0) KeepCheckedGeometry();
  // Chip A needs its chip B: an odd chip count, or a geometry the maps
  // cannot hold, is no flash this bus can use.
  if (known < 0 || chipCount % 2 != 0 || !ParallelGeometryFits()) {
    Log("\t### Error: %d flash chips cannot be driven as pairs.\r\n", int(chipCount));
    Log("Error: No supported Flash.\r\n");
    return Fail(RESULT_NO_FLASH);
  }
  SetFlashMode(flashMode);

  backupBlock = -1;
  if ((testEnabled && testAllBlocks) || !qel::LoadBackupBlockParallel(*this)) {
    backupBlock = -1;
    FillMapAllGood();
  }
  goodBlocks = flashBlocks;
  if (k430.settings.EraseAllFirst) EraseAllBlocksParallel();
  goodBlocks = flashBlocks;
  if (testEnabled) {
    if (testAllBlocks) EraseAllBlocksParallel();
    else ScanAllBlock();
    ResetController();
    SetFlashMode(flashMode);
    SetAccessMode(3);
    goodBlocks = flashBlocks;
    ReadWriteTestParallel();
    // The pair test walks the normal blocks only.
    if (extendedBlocksPerCe) goodBlocks = CountMapGood();
  } else {
    ScanAllBlock();
  }
  CDrive::totalBlocks = flashBlocks;
  badBlocks = flashBlocks - goodBlocks;
  if (g_abortFlag.load()) {
    Log("Error: process terminated.\r\n");
    return Fail(RESULT_TERMINATED);
  }
  if (bootEraseFailBlock >= 0) return FailBootEraseFailure();
  Log("\tTotal good blocks after SCAN: %d / %d\r\n", goodBlocks, flashBlocks);
  ShowStatus("Build FAT");
  if ((options.id25 & 1) && uint64_t(std::max(goodBlocks, 0)) * 2 < uint64_t(std::max(flashBlocks, 0))) {
    Log("\t### Err: too many bad blocks found.\r\n");
    return Fail(RESULT_TOO_MANY_BAD_BLOCKS);
  }
  // A stop raised while the system area is written does not stop the
  // drive: the area is complete, and the CIS finishes it.
  CreateBackup();
  if (!Preformat() || errorCode) return 0;
  ResetController();
  // A CIS that did not take leaves a drive the controller cannot start.
  if (!qel::CreateCis(*this)) return errorCode ? 0 : Fail(RESULT_PREFORMAT);
  ResetController();
  return 1;
}
