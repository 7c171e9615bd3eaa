/*
 * Configures the shared two-chip drive class as a CK462Bp purely through constant tables. The
 * constructor gives the row to the base class, and the first inner group of that row points to the
 * relink rules, so both are built once, on first use.
 */
#include "controllers/k462bp.h"

// The values equal those of CK462B, but they sit in a separate object: a change made to one does
// not reach the other.
const qel::RelinkRules& CK462Bp::Rules() {
  static const qel::RelinkRules rules = {
      qel::RelinkCapacity::WinAllowance,  // only its ID19 line: the pairs size the drive
      /*winForm=*/true,
      /*movePairs=*/false,
      /*fatFiller=*/0xFFFF,
      /*chip77As72=*/false,
      qel::Option50Form::Win,
      qel::CbOptionForm::Always,
      /*winInfoFailNamesAddress=*/false,
      /*totalGoodLine=*/nullptr,
      "\t### Error: Info-block write failed.\r\n",
      "### Error: Boot-block write failed.\r\n",
      /*logsWriteFailures=*/true,
  };
  return rules;
}

// The nested braces matter: the first group follows the field order of the byte-bus row, the
// second holds the pair settings, and the rest belong to the row itself. Extended blocks are off
// in the first group while extended windows are on at the end, so the two flags are set
// independently.
const qel::ParallelRow& CK462Bp::Row() {
  static const qel::ParallelRow row = {
      {
          "CK462Bp",
          0x3000,
          /*extendedBlocks=*/false,
          /*accessModeBeforeCheck=*/true,
          /*flashModeAfterIdentify=*/true,
          /*flashModeAfterReset=*/true,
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
          "\t### Err: too many bad blocks found.\r\n",
          qel::TestBlockForm::SpareSlot,
          qel::WTableForm::K464,
          &qel::K462BTakerRules,
          qel::FlashTypeTable::Full,
          /*noFlashNoteChip=*/0,
          /*noFlashNote=*/nullptr,
          &Rules(),
      },
      {
          qel::PairReserve::K410AP,
          /*reserveModeOption5=*/true,
          /*allowance=*/true,
          "\t### Error: Info-block write failed.\r\n",
          "Set Relink-%d",
          /*captionFromFirstPair=*/true,
          /*fatFailMessage=*/nullptr,
          /*fatTableFailMessage=*/nullptr,
          /*bootAddressLine=*/nullptr,
      },
      /*checkProtectCaption=*/false,
      /*accessMode=*/3,
      qel::FlashModeSend::NonzeroAsOne,
      qel::GoodBlockRule::Half,
      /*earlyCountsLine=*/nullptr,
      /*wholeChipWindows=*/false,
      /*extendedWindows=*/true,
  };
  return row;
}

CK462Bp::CK462Bp(UdiskHandle handle) : COldGenParallelDrive(handle, Row()) {}
