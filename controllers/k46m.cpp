/*
 * Supplies the fixed rule sets that configure the shared byte-bus drive for this chip family. The
 * constructor hands Row() to the base class, and Row() in turn points at Rules(), so both sets
 * reach the base through one reference.
 */
#include "controllers/k46m.h"

const qel::RelinkRules& CK46m::Rules() {
  // Lives for the whole program once built on the first call, so the pointer that Row() stores to
  // it does not dangle.
  static const qel::RelinkRules rules = {
      qel::RelinkCapacity::GoodMinusReserve,
      /*winForm=*/false,
      /*movePairs=*/false,
      /*fatFiller=*/0x0000,
      /*chip77As72=*/true,
      qel::Option50Form::None,
      qel::CbOptionForm::WithAbl,
      /*winInfoFailNamesAddress=*/false,
      "Total good block = 0x%0#8x\r\n",
      "### Error: Not enough good block for system boot.\r\n",
      "### Error: Boot-block(page-2) write failed.\r\n",
      /*logsWriteFailures=*/true,
  };
  return rules;
}

const qel::OldGenRow& CK46m::Row() {
  // The values fill the fields by position; the inline labels are not checked, so an inserted or
  // swapped entry of a compatible type shifts the meaning silently.
  static const qel::OldGenRow row = {
      "CK46m",
      0x3000,
      /*extendedBlocks=*/false,
      /*accessModeBeforeCheck=*/true,
      /*flashModeAfterIdentify=*/false,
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
      "\tTotal good blocks after scan test: %d/%d\r\n",
      "\t### Error: too many bad blocks found.\r\n",
      qel::TestBlockForm::Shared,
      qel::WTableForm::K420,
      &qel::K46mTakerRules,
      qel::FlashTypeTable::Short,
      /*noFlashNoteChip=*/0,
      /*noFlashNote=*/nullptr,
      &Rules(),
  };
  return row;
}

// Row() is static, so it can run before the base class is constructed.
CK46m::CK46m(UdiskHandle handle) : COldGenByteDrive(handle, Row()) {}
