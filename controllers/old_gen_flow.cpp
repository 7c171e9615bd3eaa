#include "controllers/old_gen_flow.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "settings/result_codes.h"
#include "drive/asic_test.h"
#include "drive/backup_block.h"
#include "drive/cis_page.h"
#include "drive/pump.h"
#include "drive/sorting_table.h"

namespace qel {

COldGenByteDrive::COldGenByteDrive(UdiskHandle handle, const OldGenRow& row) : CFlashDrive(handle), row_(row) {
  SetClassName(row.className);
  // Every leaf class takes the handle and asks the chip code once more.
  deviceHandle = handle;
  asicCode = GetAsicCode();
}

int COldGenByteDrive::IdentifyFlash() {
  const bool full = row_.flashTypes == FlashTypeTable::Full;
  uint32_t P = 1024;
  if (full) {
    uint8_t ids[FLASH_ID_TABLE_SIZE];
    if (ReadFlashIdTable(ids)) {
      const uint8_t fifth = ids[5] & 0x70;
      P = fifth == 0x50 ? 2048 : fifth == 0x60 ? 4096 : 1024;
    }
  }
  uint8_t page[512];
  if (!ReadRam(row_.paramPageAddress, page)) return 0;
  const uint8_t ce = page[401];
  const uint8_t type = page[402] & 0x7F;
  // The counts come from the device: a CE count beyond the eight the maps
  // know, or one the flash did not report, is not believed. A deliberate
  // [FLASH] ForceChip limit is no contradiction: the count is the flash's
  // from before it.
  if (ce > 7 || uint32_t(ce) + 1 != reportedCeCount) {
    Log("\t### Error: flash parameter page reports %d CEs, %d found.\r\n", int(ce) + 1, int(reportedCeCount));
    return -1;
  }
  lastCe = ce;
  flashTypeCode = type;
  flashParamByte = page[400];
  bigBlockKind = 0;
  extendedBlocksPerCe = extBlocksPerUnit = extBlocksTotal = 0;
  // unit 0: the plane size (full table) or shortUnit (short tables).
  struct Row {
    uint8_t type;
    uint16_t blocks, unit, pages;
    bool big, inShort;
    uint16_t ext, extUnit, shortUnit;
  } rows[] = {
      {6, 1024, 1024, 64, false, true, 0, 0, 0},       {7, 2048, 2048, 64, false, true, 0, 0, 0},
      {8, 4096, 4096, 64, false, true, 64, 64, 0},     {9, 2048, 0, 128, true, true, 0, 0, 2048},
      {10, 512, 512, 128, true, true, 0, 0, 0},        {11, 1024, 0, 128, true, true, 0, 0, 1024},
      {12, 8192, 4096, 64, false, false, 128, 64, 0},  {13, 4096, 0, 128, true, true, 64, 64, 2048},
      {15, 8192, 0, 128, true, false, 128, 64, 0},
  };
  const Row* r = nullptr;
  for (const Row& x : rows)
    if (x.type == type && (full || x.inShort)) r = &x;
  if (!r) {
    Log("Unknown flash type \r\n");
    return 0;
  }
  uint16_t blocks = r->blocks, unit = r->unit ? r->unit : full ? uint16_t(P) : r->shortUnit, pages = r->pages;
  if (type == 10 && abl1GbFlash && row_.flashTypes != FlashTypeTable::ShortJ90) {
    blocks = 1024;
    unit = 1024;
    pages = 64;
  }
  const uint32_t n = uint32_t(lastCe) + 1;
  uint32_t ext = 0;
  if (row_.extendedBlocks && flashMode) ext = n * r->ext;
  const uint32_t total = n * blocks + ext;
  if (total > 0xFFFF || total > FLASH_MAP_BLOCKS) {
    Log("\t### Error: Block number too large to support.\r\n");
    return -1;
  }
  blocksPerChip = blocks;
  pagesPerBlock = pages;
  planeUnitBlocks = unit;
  bigBlockKind = r->big ? 1 : 0;
  if (row_.extendedBlocks && flashMode) {
    extendedBlocksPerCe = r->ext;
    extBlocksPerUnit = r->extUnit;
    extBlocksTotal = uint16_t(ext);
  } else {
    extendedBlocksPerCe = 0;
  }
  chipCount = uint16_t(n);
  // The scans number blocks by blocksPerCe: keep them the same geometry.
  for (uint32_t i = 0; i < uint32_t(FLASH_MAX_CE); ++i) blocksPerCe[i] = i < n ? blocks : 0;
  flashBlocks = int32_t(total);
  goodBlocks = int32_t(total);
  return 1;
}

int COldGenByteDrive::TestBlock(uint32_t sector) {
  static constexpr uint8_t kStep[8] = {0x63, 0x3D, 0x72, 0x26, 0x50, 0x71, 0x96, 0xF3};
  std::vector<uint8_t> pattern(20480), back(20480);
  uint8_t c = uint8_t(std::chrono::steady_clock::now().time_since_epoch().count() + patternSeed_++);
  for (size_t i = 0; i < pattern.size(); ++i) {
    c = uint8_t(c + kStep[i % 8]);
    pattern[i] = c;
  }
  if (pagesPerBlock == 0) {
    EraseBlock(sector);
    return 1;
  }
  unsigned errors = 0;
  for (uint32_t page = 0; page < pagesPerBlock; page += 8, sector += 32) {
    if (!WritePages(sector, 32, pattern.data(), 0)) return 0;
    if (!ReadPages(sector, 32, back.data(), 0)) return 0;
    for (int part = 0; part < 8; ++part) {
      const uint8_t* w = pattern.data() + part * 2560;
      const uint8_t* r = back.data() + part * 2560;
      auto check = [&](size_t i) {
        // The sum stops at 255 rather than wrap: 256 bad bits must not
        // count as none.
        if (w[i] != r[i]) errors = std::min(errors + unsigned(CountBitErrors(r[i], w[i])), 255u);
      };
      if (row_.testForm == TestBlockForm::Shared) {
        for (size_t i = 0; i < 2112; ++i) check(i);
      } else {
        const size_t slotBytes = row_.testForm == TestBlockForm::K430 ? 3 : 6;
        for (size_t i = 0; i < 2048; ++i) check(i);
        for (size_t slot = 0; slot < 4; ++slot)
          for (size_t i = 0; i < slotBytes; ++i) check(2048 + 16 * slot + i);
      }
      if (errors > 4) return 0;
    }
  }
  EraseBlock(sector - 32 * ((pagesPerBlock + 7) / 8));
  return 1;
}

void COldGenByteDrive::PrepareAreaJob(WTableJob& job, uint32_t* good, std::unique_ptr<BlockTaker>* taker) {
  const OldGenOptions& o = options;
  WorkaroundSettings ws;
  ws.id13 = o.id13;
  ws.id14 = o.id14;
  ws.id15 = o.id15;
  ws.id16 = o.id16;
  ws.id17 = o.id17;
  ws.id18 = o.id18;
  ws.id19 = o.id19;
  ws.id20 = o.id20;
  ws.id22 = o.id22;
  ws.id29 = o.id29 != 0;
  const bool bigAtIdentify = bigBlockKind != 0;
  ApplyWorkarounds(*this, ws);

  TakerGeometry g;
  g.totalBlocks = uint32_t(flashBlocks);
  g.blocksPerChip = blocksPerChip;
  g.planeUnitBlocks = planeUnitBlocks;
  g.planeBlocks = planeBlocks;
  g.extendedBlocksPerCe = extendedBlocksPerCe;
  g.extBlocksPerUnit = extBlocksPerUnit;
  g.extBlocksTotal = extBlocksTotal;
  g.bigBlockKind = bigBlockKind != 0;
  g.singlePlane = singlePlane != 0;
  g.multiPlane = multiPlane != 0;
  g.hynixMultiChip = hynixMultiChip != 0;
  g.stOrHynixFlash = stOrHynixFlash != 0;
  g.flashMode = flashMode != 0;
  *good = uint32_t(std::max<int32_t>(goodBlocks, 0));
  *taker = MakeTaker(goodBlockMap, pairMap, good, g);

  job.form = row_.sysAreaForm;
  WTableFlash& f = job.flash;
  f.chipCode = asicCode;
  f.ceCount = ceCount;
  f.lastCe = lastCe;
  f.flashParamByte = flashParamByte;
  f.pagesPerBlock = pagesPerBlock;
  f.ablFlash = ablFlash != 0;
  f.noCacheProgram = noCacheProgram != 0;
  f.multiPlane = multiPlane != 0;
  f.cbOption = cbOption;
  f.flashMode = flashMode != 0;
  f.modeOption4 = modeOption4 != 0;
  f.modeOption5 = modeOption5 != 0;
  f.isToshiba = isToshiba != 0;
  f.extIdBits = uint8_t(extIdBits);
  f.bigBlockKind = bigBlockKind != 0;
  f.bigBlockFlag = bigBlockFlag != 0;
  f.bigBlockAtIdentify = bigAtIdentify;
  f.auxOption = auxOption != 0;
  job.opt = o;
  job.goodMap = goodBlockMap;
  job.pairMap = pairMap;
  job.goodBlocks = good;
  job.totalBlocks = uint32_t(flashBlocks);
  job.taker = taker->get();
  job.pairs = Pairs();
  job.tablePlane = &tablePlane;
  job.write = [this](uint32_t sector, const uint8_t* page) { return WritePages(sector, 4, page, 1) == 1; };
  job.log = [this](const std::string& s) { Log("%s", s); };
  job.caption = [this](const std::string& s) { ShowStatus("%s", s); };
  job.clusterOffset = [this](uint32_t sectors, int32_t clip, bool fat32, int mode) {
    return GetClusterOffset(sectors, uint32_t(std::max(clip, 0)), fat32 ? 1 : 0, mode);
  };
  job.abortFlag = nullptr;
  job.verboseLog = g_verboseBadBlockLog.load() != 0;
}

int COldGenByteDrive::TakeAreaResult(const WTableResult& res, uint32_t good) {
  goodBlocks = int32_t(good);
  work_ = res.work;
  layout_ = res.layout;
  if (!res.ok) return Fail(res.errorCode ? res.errorCode : uint8_t(RESULT_PREFORMAT));
  cisDataValue = int32_t(res.cisDataValue);
  return 1;
}

int COldGenByteDrive::Preformat() {
  WTableJob job;
  uint32_t good = 0;
  std::unique_ptr<BlockTaker> taker;
  PrepareAreaJob(job, &good, &taker);
  const WTableResult res = row_.relink ? RunRelinkPreformat(job, *row_.relink, work_) : RunWTablePreformat(job, work_);
  return TakeAreaResult(res, good);
}

void COldGenByteDrive::LogLine(const char* message) {
  if (message) Log(message, asicCode);
}

std::unique_ptr<BlockTaker> COldGenByteDrive::MakeTaker(uint8_t* goodMap, uint8_t* pairs, uint32_t* good,
                                                         const TakerGeometry& g) {
  return std::make_unique<BlockTaker>(goodMap, pairs, good, g, row_.takerRules());
}

void COldGenByteDrive::BeginOldGenFormat() {
  BeginFormat();
  bootEraseFailBlock = -1;
  options = SnapshotOldGenOptions();
  work_ = OldGenWork();
  work_.formatFlag = 1;  // this drive's own "format started" flag
  layout_ = WTableLayout();
}

int COldGenByteDrive::Format() {
  BeginOldGenFormat();
  const OldGenRow& r = row_;

  ShowStatus("Check Protect");
  if (IsWriteProtected()) {
    LogLine(r.writeProtectMessage);
    return Fail(RESULT_WRITE_PROTECT);
  }
  if (r.asicForm == AsicForm::J90Fixed) {
    // The J90 3X ROM carries one sum whatever the setting; both checks are fatal.
    ShowStatus("ASIC test");
    if (!CheckRomChecksum(*this, 0x4C3A0C)) return Fail(RESULT_ASIC_TEST_1);
    if (!TestRam(*this, 20)) return Fail(RESULT_ASIC_TEST_2);
  } else if (!AsicTest(*this, options.checkRom)) {
    return 0;
  }

  if (r.checkCaption) ShowStatus("%s", r.checkCaption);
  if (r.accessModeBeforeCheck) SetAccessMode(3);
  auto noFlash = [&] {
    LogLine(r.noFlashMessage);
    if (r.noFlashNote && (r.noFlashNoteChip == 0 || asicCode == r.noFlashNoteChip)) LogLine(r.noFlashNote);
    return Fail(RESULT_NO_FLASH);
  };
  if (!CheckFlash()) return noFlash();
  if (IdentifyFlash() < 0) {
    LogLine(r.noFlashMessage);
    return Fail(RESULT_NO_FLASH);
  }
  if (r.flashModeAfterIdentify) SetFlashMode(flashMode);

  backupBlock = -1;
  SortingSettings sorting;
  sorting.defectTableFormat = options.defectTableFormat;
  sorting.id25 = options.id25;
  sorting.id33 = options.id33 != 0;
  sorting.id27 = options.id27;
  if (r.sortingTableFirst && CheckSortingTable(*this, sorting)) MapWithSortingTable([&] { MapFromScan(r); });
  else MapFromScan(r);
  // The counts stand before the stop test: a stopped drive still shows what
  // its scan found.
  if (r.setsBlockCounts) {
    CDrive::totalBlocks = flashBlocks;
    badBlocks = flashBlocks - goodBlocks;
  }
  if (g_abortFlag.load()) {
    LogLine(r.terminatedMessage);
    return Fail(RESULT_TERMINATED);
  }
  if (bootEraseFailBlock >= 0) return FailBootEraseFailure();
  return FinishFormat();
}

uint32_t COldGenByteDrive::BootEraseFailSector() const {
  return uint32_t(std::max(bootEraseFailBlock, int32_t(0))) * pagesPerBlock * uint32_t(pageSizeCode);
}

int COldGenByteDrive::FailBootEraseFailure() {
  // The firmware could start from an old SYSBOOT page that did not erase.
  Log("\t### Error: SYSBOOT erase fail at %08X\r\n", BootEraseFailSector());
  return Fail(RESULT_PREFORMAT);
}

bool COldGenByteDrive::HoldsBootPage(uint32_t block) {
  return row_.pageForm == PageForm::Byte2K && CFlashDrive::HoldsBootPage(block);
}

void COldGenByteDrive::MapFromScan(const OldGenRow& r) {
  // The J90 members count their pages per block in sectors, so every walk
  // and the BACKUP block address blocks by pagesPerBlock sectors.
  const PageForm form = r.pageForm;
  int loaded = 0;
  if (!(testEnabled && testAllBlocks)) {
    if (form == PageForm::J90Sector2K) loaded = LoadBackupBlock512(*this);
    else if (form == PageForm::J90Sector512) loaded = LoadBackupBlock(*this, pagesPerBlock);
    else loaded = LoadBackupBlock(*this);
  }
  if (!loaded) {
    backupBlock = -1;
    FillMapAllGood();
  }
  goodBlocks = int32_t(flashBlocks);
  auto scan = [&] {
    if (form == PageForm::J90Sector2K) ScanBlocks2K();
    else if (form == PageForm::J90Sector512) ScanBlocks512();
    else ScanBlocks();
  };
  if (testEnabled) {
    if (testAllBlocks) {
      if (form == PageForm::Byte2K) EraseAllBlocks();
      else EraseAllBlocks512();
    } else {
      scan();
    }
    ResetController();
    SetAccessMode(3);
    if (r.flashModeAfterReset) SetFlashMode(flashMode);
    goodBlocks = int32_t(flashBlocks);
    if (form == PageForm::Byte2K) TestAllBlocks();
    else TestAllBlocks512();
  } else {
    scan();
  }
}

void COldGenByteDrive::MapWithSortingTable(const std::function<void()>& mapOthers) {
  const uint8_t tabled = sortTableCes;
  uint8_t present = 0;
  for (int ce = 0; ce < FLASH_MAX_CE; ++ce)
    if (blocksPerCe[ce]) present = uint8_t(present | 1u << ce);
  goodBlocks = flashBlocks;
  if (present & ~tabled) {
    // The CEs without a verdict are mapped and scanned as a drive without a
    // table is; whatever that does to the map, the table's CEs keep its own.
    const std::vector<uint8_t> table(goodBlockMap, goodBlockMap + FLASH_MAP_BYTES);
    walkCeMask = uint8_t(present & ~tabled);
    mapOthers();
    for (int ce = 0; ce < FLASH_MAX_CE; ++ce)
      if (tabled >> ce & 1) CopyCeBits(*this, ce, table.data(), goodBlockMap);
  }
  // The blocks the table calls good are still erased, as the system pages
  // are programmed over them next; the erase walk counts the others down.
  walkCeMask = tabled;
  EraseAllBlocks();
  walkCeMask = 0xFF;
}

int COldGenByteDrive::FinishFormat() {
  const OldGenRow& r = row_;
  if (!CheckCEShort(asicCode)) {
    LogLine(r.shortedMessage);
    return Fail(RESULT_CE_SHORTED);
  }
  Log(r.goodBlocksMessage, goodBlocks, flashBlocks);
  ShowStatus("Build FAT");
  if ((r.goodRuleAlways || (options.id25 & 1)) &&
      uint32_t(std::max(goodBlocks, 0)) * 4u < uint32_t(flashBlocks) * 3u) {
    LogLine(r.tooManyBadMessage);
    return Fail(RESULT_TOO_MANY_BAD_BLOCKS);
  }
  // A BACKUP block that did not take leaves a drive that is still good: it
  // has no BACKUP block then, and is only scanned again next time.
  const int backup = r.pageForm == PageForm::Byte2K ? CreateBackup(*this, nullptr, nullptr)
                                                     : CreateBackup512(*this, nullptr, nullptr);
  if (!backup) Log("\t### Err: BACKUP block write failed.\r\n");
  if (!Preformat() || errorCode) return 0;
  if (r.abortAfterPreformat && g_abortFlag.load()) {
    LogLine(r.terminatedMessage);
    return Fail(RESULT_TERMINATED);
  }
  if (r.endsWithCis) {
    // A CIS that did not take leaves a drive the controller cannot start:
    // that is a failed drive, not a produced one.
    ResetController();
    if (!CreateCis(*this)) return 0;
    ResetController();
    return 1;
  }
  ShowStatus("Create CIS");
  ResetController();
  if (!CreateCis(*this, work_.hasExtraReserved ? work_.extraReserved : nullptr)) return 0;
  // The rewrite only adds the CIS to the BACKUP block; its result decides
  // nothing: the drive is complete by now, and a BACKUP block the rewrite
  // left without its map only makes the next production scan afresh.
  ShowStatus("Write BackUP");
  ResetController();
  if (backupBlock >= 0) WriteBackup(*this);
  ResetController();
  return 1;
}

}  // namespace qel
