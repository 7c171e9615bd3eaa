/*
 * Holds the constant rules that set up the shared two-chip drive for this family. The constructor
 * passes Row() down to the base class; Row() nests a single-bus style row, a group for block pairs
 * and some trailing bus values, and links to Rules() by address. Nothing here changes at run time.
 */
#include "controllers/k46m_parallel.h"

const qel::RelinkRules& CK46mParallelByte::Rules() {
  // Differs from the byte-bus twin in the 50 option form and the info-block message; a change to a
  // common value has to be made in both classes.
  static const qel::RelinkRules rules = {
      qel::RelinkCapacity::GoodMinusReserve,  // only its ID19 line: the pairs size the drive
      /*winForm=*/false,
      /*movePairs=*/false,
      /*fatFiller=*/0x0000,
      /*chip77As72=*/true,
      qel::Option50Form::AblAux,
      qel::CbOptionForm::WithAbl,
      /*winInfoFailNamesAddress=*/false,
      "Total good block = 0x%0#8x\r\n",
      "\t### Error: Info-block write failed.\r\n",
      "### Error: Boot-block(page-2) write failed.\r\n",
      /*logsWriteFailures=*/true,
  };
  return rules;
}

const qel::ParallelRow& CK46mParallelByte::Row() {
  // Brace nesting decides which sub-structure a value lands in, so a new field must go inside the
  // right group. Unlike the byte-bus twin, flashModeAfterReset is false here, and the scan message
  // exists twice with different spacing around the slash.
  static const qel::ParallelRow row = {
      {
          "CK46m",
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
          &qel::K46mTakerRules,
          qel::FlashTypeTable::Short,
          /*noFlashNoteChip=*/0,
          /*noFlashNote=*/nullptr,
          &Rules(),
      },
      {
          qel::PairReserve::K46mP,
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
      "\tTotal good blocks after SCAN: %d/%d\r\n",
      /*wholeChipWindows=*/true,
      /*extendedWindows=*/false,
  };
  return row;
}

CK46mParallelByte::CK46mParallelByte(UdiskHandle handle) : COldGenParallelDrive(handle, Row()) {}
