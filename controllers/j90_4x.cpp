/*
 * Describes this controller to the shared J90 flow through two constant tables, one of messages
 * and flow switches and one locating the flash parameters. The constructor passes both to the base
 * drive, which does the identification, block test and link-area layout.
 */
#include "controllers/j90_4x.h"

const qel::J90Params& CJ90_4X::Params() {
  // With idOffset 0 and a chip code from 0x40 on, the chip map is read at byte 256. sectorVerify
  // makes the block test compare one sector at a time.
  static const qel::J90Params p = {0x4000, 0x10, 0, /*sectorVerify=*/true, /*fiveX=*/false};
  return p;
}

const qel::OldGenRow& CJ90_4X::Row() {
  static const qel::OldGenRow row = {
      "CJ90_4X",
      0x4000,
      /*extendedBlocks=*/false,
      /*accessModeBeforeCheck=*/true,
      /*flashModeAfterIdentify=*/false,
      /*flashModeAfterReset=*/false,
      /*setsBlockCounts=*/true,
      /*goodRuleAlways=*/true,
      /*abortAfterPreformat=*/false,
      /*sortingTableFirst=*/false,
      nullptr,
      "Error: write-protected \r\n",
      "Error: No supported Flash.\r\n",
      nullptr,
      nullptr,
      "\tTotal good blocks after SCAN: %d / %d\r\n",
      nullptr,
      qel::TestBlockForm::Shared,
      qel::WTableForm::K420,
      &qel::J90TakerRules,
      qel::FlashTypeTable::ShortJ90,
      /*noFlashNoteChip=*/0,
      "Error: No supported Flash(0x%02X).\r\n",
      nullptr,
      qel::AsicForm::Standard,
      qel::PageForm::J90Sector512,
      /*endsWithCis=*/true,
  };
  return row;
}

CJ90_4X::CJ90_4X(UdiskHandle handle) : CJ90Drive(handle, Row(), Params()) {}
