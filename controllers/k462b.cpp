/*
 * Supplies the constant settings that turn the shared byte-bus drive class into a CK462B. The
 * constructor passes the row to the base class, and the row holds a pointer to the relink rules,
 * so the first Row() call also builds the rules.
 */
#include "controllers/k462b.h"

// Values are matched to fields by position and the names in comments are not checked, so a field
// inserted in RelinkRules needs its value at the same place here.
const qel::RelinkRules& CK462B::Rules() {
  static const qel::RelinkRules rules = {
      qel::RelinkCapacity::WinAllowance,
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

const qel::OldGenRow& CK462B::Row() {
  static const qel::OldGenRow row = {
      "CK462B",
      0x3000,
      /*extendedBlocks=*/true,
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
      "Error: some CEs are shorted together.\r\n",
      "\tTotal good blocks after SCAN: %d / %d\r\n",
      "\t### Err: too many bad blocks found.\r\n",
      qel::TestBlockForm::SpareSlot,
      qel::WTableForm::K464,
      &qel::K462BTakerRules,
      qel::FlashTypeTable::Full,
      /*noFlashNoteChip=*/0,
      /*noFlashNote=*/nullptr,
      &Rules(),
  };
  return row;
}

CK462B::CK462B(UdiskHandle handle) : COldGenByteDrive(handle, Row()) {}
