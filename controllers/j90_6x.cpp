#include "controllers/j90_6x.h"

// Failed page writes end the Preformat with code 25 and the Format with 0,
// as in the other members: a drive whose system area did not take is never
// reported as produced. This controller's format logs no line for them, nor
// for a flash without a block left for its SYSBOOT page.
const qel::RelinkRules& CJ90_6X::Rules() {
  static const qel::RelinkRules rules = {
      qel::RelinkCapacity::FixedZones,
      /*winForm=*/false,
      /*movePairs=*/false,
      /*fatFiller=*/0x0000,
      /*chip77As72=*/false,
      qel::Option50Form::None,
      qel::CbOptionForm::None,
      /*winInfoFailNamesAddress=*/false,
      "\tTotal good block = 0x%0#8x\r\n",
      /*noSysbootMessage=*/nullptr,
      /*sysbootFailMessage=*/nullptr,
      /*logsWriteFailures=*/false,
  };
  return rules;
}

const qel::OldGenRow& CJ90_6X::Row() {
  static const qel::OldGenRow row = {
      "CJ90_6X",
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
      "\tTotal good blocks after scan test : %0#8x/%0#8x\r\n",
      "Error: too many bad blocks found.\r\n",
      qel::TestBlockForm::Shared,
      qel::WTableForm::K420,
      &qel::J90TakerRules,
      qel::FlashTypeTable::ShortJ90,
      /*noFlashNoteChip=*/0x60,
      "J90M Only support 90nm LB MLC/SLC 4Bbit Flash",
      &Rules(),
  };
  return row;
}

CJ90_6X::CJ90_6X(UdiskHandle handle) : COldGenByteDrive(handle, Row()) {}
