/*
 * Supplies the tables of settings and message texts that make the shared drive class
 * COldGenByteDrive behave as a CK410A; no logic of its own is added. The constructor passes Row()
 * to the base, and the row in turn points to Rules().
 */
#include "controllers/k410a.h"

const qel::RelinkRules& CK410A::Rules() {
  // Built on the first call and kept until the program ends, so the pointer stored in the row
  // stays valid. The values are positional: swapping two neighbouring flags would still compile.
  static const qel::RelinkRules rules = {
      qel::RelinkCapacity::Allowance,
      /*winForm=*/false,
      /*movePairs=*/true,
      /*fatFiller=*/0xFFFF,
      /*chip77As72=*/false,
      qel::Option50Form::Relink,
      qel::CbOptionForm::Always,
      /*winInfoFailNamesAddress=*/true,
      "\t\tTotal good block = 0x%0#8x\r\n",
      "\t### Error: Info-block write failed.\r\n",
      "\t### Error: SysBoot-block write failed.\r\n",
      /*logsWriteFailures=*/true,
  };
  return rules;
}

const qel::OldGenRow& CK410A::Row() {
  static const qel::OldGenRow row = {
      "CK410A",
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
      "Error: some CEs are shorted together.\r\n",
      "\tTotal good blocks after SCAN: %d / %d\r\n",
      "Error: too many bad blocks found.\r\n",
      qel::TestBlockForm::Shared,
      qel::WTableForm::K420,
      &qel::K410ATakerRules,
      qel::FlashTypeTable::Full,
      /*noFlashNoteChip=*/0,
      /*noFlashNote=*/nullptr,
      &Rules(),
  };
  return row;
}

CK410A::CK410A(UdiskHandle handle) : COldGenByteDrive(handle, Row()) {}
