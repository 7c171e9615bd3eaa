#include "controllers/k410ap.h"

const qel::RelinkRules& CK410AP::Rules() {
  static const qel::RelinkRules rules = {
      qel::RelinkCapacity::Allowance,  // only its ID19 line: the pairs size the drive
      /*winForm=*/false,
      /*movePairs=*/false,
      /*fatFiller=*/0xFFFF,
      /*chip77As72=*/false,
      qel::Option50Form::Relink,
      qel::CbOptionForm::Always,
      /*winInfoFailNamesAddress=*/false,
      "\t\tTotal good block = 0x%0#8x\r\n",
      "\t### Error: Info-block write failed.\r\n",
      "\t### Error: SysBoot-block write failed.\r\n",
      /*logsWriteFailures=*/true,
  };
  return rules;
}

const qel::ParallelRow& CK410AP::Row() {
  static const qel::ParallelRow row = {
      {
          "CK410AP",
          0x3000,
          /*extendedBlocks=*/false,
          /*accessModeBeforeCheck=*/true,
          /*flashModeAfterIdentify=*/false,
          /*flashModeAfterReset=*/false,
          /*setsBlockCounts=*/true,
          /*goodRuleAlways=*/true,
          /*abortAfterPreformat=*/false,
          /*sortingTableFirst=*/false,
          "Get FLASH",
          "Error: write-protected \r\n",
          "Error: No supported Flash.\r\n",
          "Error: process terminated.\r\n",
          "",
          "\tTotal good blocks after SCAN: %d / %d\r\n",
          "Error: too many bad blocks found.\r\n",
          qel::TestBlockForm::Shared,
          qel::WTableForm::K420,
          &qel::K410ATakerRules,
          qel::FlashTypeTable::Full,
          /*noFlashNoteChip=*/0,
          /*noFlashNote=*/nullptr,
          &Rules(),
      },
      {
          qel::PairReserve::K410AP,
          /*reserveModeOption5=*/false,
          /*allowance=*/false,
          "\t### Error: Info-block write failed.\r\n",
          /*listCaption=*/nullptr,
          /*captionFromFirstPair=*/true,
          /*fatFailMessage=*/nullptr,
          /*fatTableFailMessage=*/nullptr,
          /*bootAddressLine=*/nullptr,
      },
      /*checkProtectCaption=*/false,
      /*accessMode=*/3,
      qel::FlashModeSend::None,
      qel::GoodBlockRule::Half,
      /*earlyCountsLine=*/nullptr,
      /*wholeChipWindows=*/false,
      /*extendedWindows=*/false,
  };
  return row;
}

CK410AP::CK410AP(UdiskHandle handle) : COldGenParallelDrive(handle, Row()) {}
