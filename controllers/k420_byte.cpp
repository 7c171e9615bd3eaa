#include "controllers/k420_byte.h"

const qel::OldGenRow& CK420Byte::Row() {
  static const qel::OldGenRow row = {
      "CK420Byte",
      0xB000,
      /*extendedBlocks=*/false,
      /*accessModeBeforeCheck=*/false,
      /*flashModeAfterIdentify=*/false,
      /*flashModeAfterReset=*/false,
      /*setsBlockCounts=*/true,
      /*goodRuleAlways=*/false,
      /*abortAfterPreformat=*/false,
      /*sortingTableFirst=*/false,
      "Get FLASH",
      "Error: write-protected \r\n",
      "Error: No supported Flash.\r\n",
      "### Error: process terminated by user. ###\r\n",
      "\t### Error: some CEs are shorted together.\r\n",
      "\tTotal good blocks after SCAN: %d / %d\r\n",
      "\t### Err: too many bad blocks found.\r\n",
      qel::TestBlockForm::Shared,
      qel::WTableForm::K420,
      &qel::K420TakerRules,
      qel::FlashTypeTable::Full,
      /*noFlashNoteChip=*/0,
      /*noFlashNote=*/nullptr,
      /*relink=*/nullptr,
  };
  return row;
}

CK420Byte::CK420Byte(UdiskHandle handle) : COldGenByteDrive(handle, Row()) {}
