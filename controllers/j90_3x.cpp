/*
 * Supplies the fixed settings and parameter-page location this controller needs in the shared J90
 * flow, and hands its system area to the zone-table writer. Preformat copies the geometry and
 * block maps already held by the drive into a job, so identification and the block scan have to
 * come first. The job reaches the flash and the log through callbacks into this object.
 */
#include "controllers/j90_3x.h"

#include <algorithm>

const qel::J90Params& CJ90_3X::Params() {
  // The base class keeps a reference to this, so it has to outlive the drive; a function-local
  // static does. The zero idOffset puts the chip map at byte 192 for chip codes below 0x40.
  static const qel::J90Params p = {0x4000, 0x10, 0, /*sectorVerify=*/false, /*fiveX=*/false};
  return p;
}

const qel::OldGenRow& CJ90_3X::Row() {
  static const qel::OldGenRow row = {
      "CJ90_3X",
      0x4000,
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
      "Error: No supported Flash(0x%02X).\r\n",
      "Error: process terminated.\r\n",
      "Error: some CEs are shorted together.\r\n",
      "\tTotal good blocks after scan test : %0#8x/%0#8x\r\n",
      "Error: too many bad blocks found.\r\n",
      qel::TestBlockForm::Shared,
      qel::WTableForm::K420,
      &qel::J90TakerRules,
      qel::FlashTypeTable::ShortJ90,
      /*noFlashNoteChip=*/0,
      nullptr,
      nullptr,
      qel::AsicForm::J90Fixed,
      qel::PageForm::J90Sector2K,
      /*endsWithCis=*/true,
  };
  return row;
}

CJ90_3X::CJ90_3X(UdiskHandle handle) : CJ90Drive(handle, Row(), Params()) {}

int CJ90_3X::Preformat() {
  qel::j90::ZoneAreaJob job;
  job.chipCode = asicCode;
  job.pagesPerBlock = pagesPerBlock;
  job.blocksPerChip = blocksPerChip;
  job.lastCe = lastCe;
  job.param0 = flashParamByte;
  job.sizeCode = flashTypeCode;
  job.chipMap = chipMap;
  job.goodMap = goodBlockMap;
  job.goodBlocks = &goodBlocks;
  // A negative count would turn into a huge unsigned one, so it becomes 0.
  job.totalBlocks = uint32_t(std::max(flashBlocks, 0));
  job.writePage = [this](uint32_t sector, const uint8_t* page) { return WritePage2K(sector, page, 0) == 1; };
  job.log = [this](const std::string& s) { Log("%s", s); };
  area_ = qel::j90::WriteZoneArea(job);
  if (!area_.ok) return Fail(area_.errorCode);
  // Reached only after a successful layout, so a failed run leaves the earlier capacity value in
  // place.
  cisDataValue = int32_t(area_.capacitySectors);
  return 1;
}
