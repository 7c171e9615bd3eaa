/*
 * Runs the production flow for flash chips that are driven two at a time. Format checks write
 * protection, the controller and the flash, builds the good-block map by scan or test, then writes
 * the BACKUP block, the system area and the CIS in that order. The map and goodBlocks carry the
 * scan's verdict into the good-block rule and on to the Preformat, whose taker comes from
 * MakeTaker here. A failing step ends the flow with 0, except the BACKUP write, which is only
 * logged.
 */
#include "controllers/old_gen_parallel.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "settings/result_codes.h"
#include "drive/asic_test.h"
#include "drive/backup_block.h"
#include "drive/cis_page.h"

namespace qel {

namespace {
// Both chips' 2048 data and 64 spare bytes of a page pair.
constexpr uint32_t kPairCompared = 4224;
}  // namespace

// The flags are set but not cleared here, so the caller must zero both before the call.
void TestBlockPairPattern(CVDDrive& d, uint16_t pagesPerBlock, uint32_t a, uint32_t b, int* failA, int* failB,
                          uint8_t seed) {
  static constexpr uint8_t kStep[8] = {0x63, 0x3D, 0x72, 0x26, 0x50, 0x71, 0x96, 0xF3};
  std::vector<uint8_t> pattern(PAIR_PAGE_BYTES), back(PAIR_PAGE_BYTES);
  uint8_t c = seed;
  // Each byte adds the next of eight steps to the running value, modulo 256. Seed 0 gives 0x63,
  // 0xA0, then 0x12, because 0xA0 + 0x72 = 0x112 loses its carry.
  for (size_t i = 0; i < pattern.size(); ++i) {
    c = uint8_t(c + kStep[i % 8]);
    pattern[i] = c;
  }
  // With no page count there is nothing to compare: the pair is erased and the flags stay as they
  // were.
  if (pagesPerBlock == 0) {
    d.EraseBlockPair(a, b);
    return;
  }
  for (uint32_t page = 0; page < pagesPerBlock; ++page) {
    // Addresses count 512-byte sectors, so each 2 KB page moves both chips on by four.
    const uint32_t pa = a + 4 * page, pb = b + 4 * page;
    // A failed pair command does not tell which chip caused it, so both blocks are blamed.
    if (!d.WritePagePair(pa, pb, pattern.data(), 0) || !d.ReadPagePair(pa, pb, back.data(), 0)) {
      *failA = *failB = 1;
      return;
    }
    for (uint32_t i = 0; i < kPairCompared; ++i)
      if (back[i] != pattern[i]) *(i % 2 ? failB : failA) = 1;
    // One bad chip does not stop the test, since its partner still needs a verdict on the
    // remaining pages.
    if (*failA && *failB) return;
  }
  d.EraseBlockPair(a, b);
}

COldGenParallelDrive::COldGenParallelDrive(UdiskHandle handle, const ParallelRow& row)
    : COldGenByteDrive(handle, row.base), prow_(row) {}

void COldGenParallelDrive::TestBlockPair(uint32_t a, uint32_t b, int* failA, int* failB) {
  // The counter changes the seed even when two tests read the same clock value; only the low byte
  // of the sum is kept.
  const uint8_t seed = uint8_t(std::chrono::steady_clock::now().time_since_epoch().count() + patternSeed_++);
  TestBlockPairPattern(*this, pagesPerBlock, a, b, failA, failB, seed);
}

bool COldGenParallelDrive::HoldsBootPage(uint32_t block) {
  // Chips with an even index are chip A. With 1024 blocks per chip, block 1500 is on chip 1 and is
  // refused, while block 2100 on chip 2 goes to the base test. Extended blocks lie past `normal`
  // and are refused; the zero test must come first because of the division.
  const uint32_t normal = uint32_t(blocksPerChip) * chipCount;
  return blocksPerChip && block < normal && (block / blocksPerChip) % 2 == 0 &&
         COldGenByteDrive::HoldsBootPage(block);
}

std::unique_ptr<BlockTaker> COldGenParallelDrive::MakeTaker(uint8_t* goodMap, uint8_t* pairs, uint32_t* good,
                                                            const TakerGeometry& g) {
  PairGeometry pg;
  pg.blocksPerChip = blocksPerChip;
  pg.chipCount = chipCount;
  pg.extendedBlocksPerCe = extendedBlocksPerCe;
  // Half a plane unit, but at least 1: 1024 blocks give a window of 512, and 0 or 1 still gives 1.
  pg.window = prow_.wholeChipWindows ? blocksPerChip : uint16_t(std::max<uint32_t>(planeUnitBlocks / 2u, 1));
  pg.extendedWindows = prow_.extendedWindows;
  pg.extendedPairMap = flashMode && extendedBlocksPerCe;
  // The lambda holds this drive's pointer, so the taker must not outlive the drive.
  return std::make_unique<ParallelTaker>(goodMap, pairs, good, g, pg,
                                         [this](uint32_t sa, uint32_t sb, const uint8_t* pair) {
                                           return WritePagePair(sa, sb, pair, 1) == 1;
                                         });
}

void COldGenParallelDrive::SendFlashMode() {
  switch (prow_.flashModeSend) {
    case FlashModeSend::None:
      break;
    case FlashModeSend::Flag:
      SetFlashMode(flashMode);
      break;
    case FlashModeSend::NonzeroAsOne:
      SetFlashMode(flashMode != 0 ? 1 : 0);
      break;
  }
}

void COldGenParallelDrive::MapFromPairScan() {
  // A test of all blocks starts from an all-good map and does not even try to load the BACKUP
  // block.
  if ((testEnabled && testAllBlocks) || !LoadBackupBlockParallel(*this)) {
    backupBlock = -1;
    FillMapAllGood();
  }
  goodBlocks = flashBlocks;
  if (testEnabled) {
    if (testAllBlocks)
      EraseAllBlocksParallel();
    else
      ScanAllBlock();
    ResetController();
    SendFlashMode();
    SetAccessMode(3);
    goodBlocks = flashBlocks;
    ReadWriteTestParallel();
    // The pair test walks the normal blocks only: the extended ones count
    // as the scan left them in the map.
    if (extendedBlocksPerCe) goodBlocks = CountMapGood();
  } else {
    ScanAllBlock();
  }
}

void COldGenParallelDrive::KeepCheckedGeometry() {
  // A flash type the parameter page names but the class does not know: the
  // chips are the ones the flash IDs showed, all of one size.
  chipCount = ceCount;
  // blocksPerChip has 16 bits; without the clamp a count of 65536 would become 0.
  blocksPerChip = uint16_t(std::min<uint32_t>(blocksPerCe[0], 0xFFFF));
  // Unequal chips give a chip count of 0. Zero is even, so it passes the parity test in Format and
  // the decision falls to ParallelGeometryFits.
  for (int i = 1; i < ceCount && i < FLASH_MAX_CE; ++i)
    if (blocksPerCe[i] != blocksPerCe[0]) chipCount = 0;
  planeUnitBlocks = blocksPerChip;
}

int COldGenParallelDrive::Format() {
  BeginOldGenFormat();
  const ParallelRow& r = prow_;
  const OldGenRow& b = r.base;

  if (r.checkProtectCaption) ShowStatus("Check Protect");
  if (IsWriteProtected()) {
    Log("%s", b.writeProtectMessage);
    return Fail(RESULT_WRITE_PROTECT);
  }
  if (!AsicTest(*this, options.checkRom)) return 0;
  SetAccessMode(r.accessMode);
  if (!CheckFlash()) {
    Log("%s", b.noFlashMessage);
    return Fail(RESULT_NO_FLASH);
  }
  const int known = IdentifyFlash();
  if (known == 0) KeepCheckedGeometry();
  // The pairs need whole chip pairs: a chip without its partner, or a
  // geometry the maps cannot hold, is no flash this bus can use.
  if (known < 0 || chipCount % 2 != 0 || !ParallelGeometryFits()) {
    Log("\t### Error: %d flash chips cannot be driven as pairs.\r\n", int(chipCount));
    Log("%s", b.noFlashMessage);
    return Fail(RESULT_NO_FLASH);
  }
  SendFlashMode();

  backupBlock = -1;
  MapFromPairScan();
  if (b.setsBlockCounts) {
    CDrive::totalBlocks = flashBlocks;
    badBlocks = flashBlocks - goodBlocks;
  }
  if (r.earlyCountsLine) Log(r.earlyCountsLine, goodBlocks, flashBlocks);
  if (g_abortFlag.load()) {
    Log("%s", b.terminatedMessage);
    return Fail(RESULT_TERMINATED);
  }
  if (bootEraseFailBlock >= 0) return FailBootEraseFailure();
  if (!r.earlyCountsLine) Log(b.goodBlocksMessage, goodBlocks, flashBlocks);
  ShowStatus("Build FAT");
  // Negative counts become 0 and the products are taken in 64 bits. Of 2048 blocks the Half rule
  // accepts 1024 good ones, and the other rule needs 1536, as 1536 x 4 equals 2048 x 3.
  const uint64_t good = uint64_t(std::max(goodBlocks, 0)), total = uint64_t(std::max(flashBlocks, 0));
  const bool tooFew = r.goodRule == GoodBlockRule::Half ? good * 2 < total
                                                        : (options.id25 & 1) && good * 4 < total * 3;
  if (tooFew) {
    Log("%s", b.tooManyBadMessage);
    return Fail(RESULT_TOO_MANY_BAD_BLOCKS);
  }
  // Its result decides nothing: without a BACKUP block the drive is only
  // scanned again next time.
  if (!CreateBackupParallel(*this, nullptr, nullptr)) Log("\t### Err: BACKUP block write failed.\r\n");
  // A nonzero return is not enough: an error code recorded on the way also ends the format before
  // the CIS is written.
  if (!Preformat() || errorCode) return 0;
  ResetController();
  if (!CreateCis(*this, work_.hasExtraReserved ? work_.extraReserved : nullptr)) return 0;
  ResetController();
  return 1;
}

}  // namespace qel
