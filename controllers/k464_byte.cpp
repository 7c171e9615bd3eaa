#include "controllers/k464_byte.h"

const qel::OldGenRow& CK464Byte::Row() {
  static const qel::OldGenRow row = {
      "CK464Byte",
      0xB000,
      /*extendedBlocks=*/true,
      /*accessModeBeforeCheck=*/true,
      /*flashModeAfterIdentify=*/true,
      /*flashModeAfterReset=*/true,
      // The counts the worker shows are set as for the other members.
      /*setsBlockCounts=*/true,
      /*goodRuleAlways=*/false,
      /*abortAfterPreformat=*/true,
      /*sortingTableFirst=*/true,
      "Check FLASH",
      "\t### Error: write-protected \r\n",
      "\t### Error: No supported Flash.\r\n",
      "\t### Error: process terminated.\r\n",
      "Error: some CEs are shorted together.\r\n",
      "\tTotal good blocks after SCAN: %d / %d\r\n",
      "\t### Err: too many bad blocks found.\r\n",
      qel::TestBlockForm::SpareSlot,
      qel::WTableForm::K464,
      &qel::K464TakerRules,
      qel::FlashTypeTable::Full,
      /*noFlashNoteChip=*/0,
      /*noFlashNote=*/nullptr,
      /*relink=*/nullptr,
  };
  return row;
}

CK464Byte::CK464Byte(UdiskHandle handle) : COldGenByteDrive(handle, Row()) {}
