/*
 * Holds the constant tables that steer the shared J90 drive for this controller, which differs
 * from its siblings in where the parameter page lies and which flash sizes it accepts. The
 * constructor only forwards them.
 */
#include "controllers/j90_5x.h"

const qel::J90Params& CJ90_5X::Params() {
  // The three parameter bytes sit at 400 to 402 and the chip map at 320 to 351, so the nonzero
  // idOffset overrides the choice by chip code.
  static const qel::J90Params p = {0x2000, 400, 320, /*sectorVerify=*/false, /*fiveX=*/true};
  return p;
}

const qel::OldGenRow& CJ90_5X::Row() {
  static const qel::OldGenRow row = {
      "CJ90_5X",
      0x2000,
      /*extendedBlocks=*/false,
      /*accessModeBeforeCheck=*/true,
      /*flashModeAfterIdentify=*/false,
      /*flashModeAfterReset=*/false,
      /*setsBlockCounts=*/true,
      /*goodRuleAlways=*/true,
      /*abortAfterPreformat=*/false,
      /*sortingTableFirst=*/false,
      "Get FLASH",
      nullptr,
      "Error: No supported Flash.\r\n",
      nullptr,
      nullptr,
      "\tTotal good blocks after scan test : %0#8x/%0#8x\r\n",
      nullptr,
      qel::TestBlockForm::Shared,
      qel::WTableForm::K420,
      &qel::J90TakerRules,
      qel::FlashTypeTable::ShortJ90,
      /*noFlashNoteChip=*/0,
      nullptr,
      nullptr,
      qel::AsicForm::Standard,
      qel::PageForm::J90Sector512,
      /*endsWithCis=*/true,
  };
  return row;
}

CJ90_5X::CJ90_5X(UdiskHandle handle) : CJ90Drive(handle, Row(), Params()) {}
