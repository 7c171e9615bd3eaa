#include "controllers/k420_parallel.h"

const qel::ParallelRow& CK420ParallelByte::Row() {
  static const qel::ParallelRow row = {
      {
          "CK420ParallelByte",
          0xB000,
          /*extendedBlocks=*/false,
          /*accessModeBeforeCheck=*/true,
          /*flashModeAfterIdentify=*/true,
          /*flashModeAfterReset=*/true,
          /*setsBlockCounts=*/true,
          /*goodRuleAlways=*/false,
          /*abortAfterPreformat=*/false,
          /*sortingTableFirst=*/false,
          "Get FLASH",
          "Error: write-protected \r\n",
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
          "\t### Error: Info-block write failed.\r\n",
          "Set Spare-%d",
          /*captionFromFirstPair=*/false,
          /*fatFailMessage=*/nullptr,
          /*fatTableFailMessage=*/nullptr,
          /*bootAddressLine=*/nullptr,
      },
      /*checkProtectCaption=*/false,
      /*accessMode=*/3,
      qel::FlashModeSend::Flag,
      qel::GoodBlockRule::ThreeQuartersWithId25,
      /*earlyCountsLine=*/nullptr,
      /*wholeChipWindows=*/false,
      /*extendedWindows=*/true,
  };
  return row;
}

CK420ParallelByte::CK420ParallelByte(UdiskHandle handle) : COldGenParallelDrive(handle, Row()) {}
