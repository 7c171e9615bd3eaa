/*
 * Describes a CK464ParallelByte to the shared two-chip drive class as one constant row, which the
 * constructor passes on. The relink pointer is null, so this drive brings no relink rules of its
 * own.
 */
#include "controllers/k464_parallel.h"

// Shares the K464 table form and taker rules with CK464Byte, but clears the abort-after-preformat
// and sorting-table-first flags which that row sets. Message texts are format strings: the
// good-block total needs two integers and the boot address line one, so edited wording must keep
// the same conversions.
const qel::ParallelRow& CK464ParallelByte::Row() {
  static const qel::ParallelRow row = {
      {
          "CK464ParallelByte",
          0xB000,
          /*extendedBlocks=*/true,
          /*accessModeBeforeCheck=*/true,
          /*flashModeAfterIdentify=*/true,
          /*flashModeAfterReset=*/true,
          // The counts the worker shows are set as for the other members.
          /*setsBlockCounts=*/true,
          /*goodRuleAlways=*/false,
          /*abortAfterPreformat=*/false,
          /*sortingTableFirst=*/false,
          "Check FLASH",
          "\t### Error: write-protected \r\n",
          "Error: No supported Flash.\r\n",
          "Error: process terminated.\r\n",
          "",
          "\tTotal good blocks after SCAN: %d / %d\r\n",
          "\t### Err: too many bad blocks found.\r\n",
          qel::TestBlockForm::SpareSlot,
          qel::WTableForm::K464,
          &qel::K464TakerRules,
          qel::FlashTypeTable::Full,
          /*noFlashNoteChip=*/0,
          /*noFlashNote=*/nullptr,
          /*relink=*/nullptr,
      },
      {
          qel::PairReserve::K464P,
          /*reserveModeOption5=*/true,
          /*allowance=*/true,
          "### Error: Not enough good block for system boot.\r\n",
          "Set Spare-%d",
          /*captionFromFirstPair=*/true,
          "### Error: FAT block write failed.\r\n",
          "### Error: FAT Table write failed.\r\n",
          "\tBootBlock Addr is 0x%04X\r\n",
      },
      /*checkProtectCaption=*/true,
      /*accessMode=*/1,
      qel::FlashModeSend::Flag,
      qel::GoodBlockRule::ThreeQuartersWithId25,
      /*earlyCountsLine=*/nullptr,
      /*wholeChipWindows=*/false,
      /*extendedWindows=*/true,
  };
  return row;
}

// Row() is static, so it can run before the base class is constructed, and its static local
// outlives the call that returns the reference.
CK464ParallelByte::CK464ParallelByte(UdiskHandle handle) : COldGenParallelDrive(handle, Row()) {}
