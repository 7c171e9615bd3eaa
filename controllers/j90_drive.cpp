/*
 * Reads the flash geometry from a parameter page in controller RAM, tests blocks against a fixed
 * pattern and drives the writing of the link-area system blocks. IdentifyFlash has to succeed
 * first, because the block test and the preformat both work from the members it sets.
 * PreformatLinkArea then classifies the scanned block map into a pool and lets the area writer
 * consume that pool.
 */
#include "controllers/j90_drive.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "settings/result_codes.h"
#include "drive/asic_test.h"

namespace qel {

void J90TestPattern(uint8_t* out) {
  // The same running sum the RAM test streams.
  RamPattern p;
  // The size is 32 sectors in eight groups of 2560 bytes: 2048 data bytes for four sectors, then a
  // 512-byte spare part.
  p.Fill(out, 20480);
}

CJ90Drive::CJ90Drive(UdiskHandle handle, const OldGenRow& row, const J90Params& params)
    : COldGenByteDrive(handle, row), params_(params) {}

// The block counts are assigned only after the last check, so a -1 return leaves the earlier ones
// standing. chipMap, smallBlock and knownMakerChips may already have changed by then.
int CJ90Drive::IdentifyFlash() {
  bool noted = false;
  if (params_.fiveX) {
    knownMakerChips = CountKnownMakerChips();
    uint8_t t[FLASH_ID_TABLE_SIZE];
    // An unreadable ID table is no failure here: noted stays false and HasSmallBlockFlash decides
    // alone.
    if (ReadFlashIdTable(t)) {
      const uint8_t maker = t[2], device = t[3];
      if (maker == 0xAD || (maker == 0x20 && device == 0x76)) {
        Log("\tFound Hynix/ST 512Mb Flash!!");
        noted = true;
      } else if (maker == 0x20 && device == 0x79) {
        Log("\tFound ST 1Gb Flash!!");
        noted = true;
      } else if (maker == 0x7F && (device == 0x48 || device == 0x1F)) {
        Log("\tFound Actrans 512Mb Flash!!");
        noted = true;
      }
    }
  }
  uint8_t page[512];
  if (!ReadRam(params_.paramPage, page)) {
    Log("\t### Error: flash parameter page not readable.\r\n");
    return -1;
  }
  const uint16_t at = params_.paramOffset;
  // The top bit of the size byte is masked off, so 0x86 counts as size code 6.
  const uint8_t p0 = page[at], ce = page[at + 1], size = page[at + 2] & 0x7F;
  // The counts come from the device: a CE count beyond the eight the maps
  // know, or one the flash did not report, is not believed. A deliberate
  // [FLASH] ForceChip limit is no contradiction: the count is the flash's
  // from before it.
  if (ce > 7 || uint32_t(ce) + 1 != reportedCeCount) {
    Log("\t### Error: flash parameter page reports %d CEs, %d found.\r\n", int(ce) + 1, int(reportedCeCount));
    return -1;
  }
  const uint16_t idAt = params_.idOffset ? params_.idOffset : asicCode >= 0x40 ? 256 : 192;
  std::memcpy(chipMap, page + idAt, sizeof chipMap);

  uint32_t blocks = 0, pages = 0;
  // Below 0x40 no size code is rejected: 6 means 1024 blocks and any other value 2048.
  if (asicCode < 0x40) {
    pages = 256;
    blocks = size == 6 ? 1024 : 2048;
    smallBlock = false;
  } else {
    smallBlock = noted || HasSmallBlockFlash();
    pages = smallBlock ? 32 : 64;
    switch (size) {
      case 3: blocks = params_.fiveX ? 512 : 0; break;
      case 4: blocks = 1024; break;
      case 5: blocks = 2048; break;
      case 6: blocks = 4096; break;
      case 7: blocks = 8192; break;
      case 8: blocks = 16384; break;
      case 9: blocks = params_.fiveX ? 32768 : 0; break;
      default: blocks = 0; break;
    }
    if (!blocks) {
      Log("\t### Error: flash size code %d unknown.\r\n", size);
      return -1;
    }
    // Halving the block length doubles the count, so the capacity stays the same: size code 5
    // gives 2048 blocks of 64 sectors or 4096 of 32, both 131072 sectors.
    if (smallBlock) blocks *= 2;
  }
  const uint32_t n = uint32_t(ce) + 1;
  const uint32_t total = blocks * n;
  // Block numbers have to fit 16 bits. Four chips of 16384 blocks make 65536 and are refused;
  // three make 49152 and pass this first limit.
  if (total >= 65535 || total > FLASH_MAP_BLOCKS) {
    Log("\t### Error: Block number too large to support.\r\n");
    return -1;
  }
  lastCe = ce;
  flashTypeCode = size;
  flashParamByte = p0;
  blocksPerChip = uint16_t(blocks);
  pagesPerBlock = uint16_t(pages);
  planeUnitBlocks = uint16_t(blocks);
  bigBlockKind = 0;
  extendedBlocksPerCe = extBlocksPerUnit = extBlocksTotal = 0;
  chipCount = uint16_t(n);
  // The scans number blocks by blocksPerCe: keep them the same geometry.
  for (uint32_t i = 0; i < uint32_t(FLASH_MAX_CE); ++i) blocksPerCe[i] = i < n ? blocks : 0;
  flashBlocks = int32_t(total);
  goodBlocks = int32_t(total);
  return 1;
}

// Takes the first sector of a block and runs 32 sectors per round, so a 256-sector block needs
// eight rounds. The first mismatch returns 0 and skips the erase, leaving the pattern in the
// block.
int CJ90Drive::TestBlock(uint32_t sector) {
  std::vector<uint8_t> pattern(20480), back(20480);
  J90TestPattern(pattern.data());
  uint8_t one[SECTOR_WITH_SPARE_SIZE];
  for (uint32_t off = 0; off < pagesPerBlock; off += 32) {
    const uint32_t at = sector + off;
    if (!WritePages(at, 32, pattern.data(), 0)) return 0;
    if (params_.sectorVerify) {
      for (uint32_t k = 0; k < 32; ++k) {
        // Sector 6, for example, is in group 1: its data starts at 2560 + 1024 = 3584 and its
        // spare at 2560 + 2048 + 32 = 4640.
        const uint8_t* group = pattern.data() + (k / 4) * 2560;
        if (!ReadSector(at + k, one, 0)) return 0;
        if (std::memcmp(one, group + (k % 4) * 512, 512) != 0) return 0;
        if (std::memcmp(one + 512, group + 2048 + (k % 4) * 16, 16) != 0) return 0;
      }
    } else {
      if (!ReadPages(at, 32, back.data(), 0)) return 0;
      // 2112 bytes are four sectors of data and four times 16 spare bytes; the other 448 bytes of
      // a group are not compared.
      for (uint32_t g = 0; g < 8; ++g)
        if (std::memcmp(back.data() + g * 2560, pattern.data() + g * 2560, 2112) != 0) return 0;
    }
  }
  EraseBlock(sector);
  return 1;
}

int CJ90Drive::PreformatLinkArea(j90::Variant variant, j90::LinkAreaResult* out) {
  *out = j90::LinkAreaResult();
  // The result was cleared first, so an early return cannot show the layout of a previous run.
  j90::PartialBlockPool pool(variant, uint32_t(std::max(flashBlocks, 0)), blocksPerChip, chipCount);
  pool.log = [this](const std::string& s) { Log("%s", s); };
  uint8_t ids[FLASH_ID_TABLE_SIZE];
  if (!ReadFlashIdTable(ids)) {
    Log("\t### Error: flash ID table not readable.\r\n");
    return Fail(RESULT_PREFORMAT);
  }
  // What the classification finds usable is counted against the blocks the
  // scan left good; the map is the drive's own (its last byte is held back).
  const uint32_t good = uint32_t(std::max(goodBlocks, 0));
  if (!pool.Classify(goodBlockMap, ids)) {
    Log("\t### Error: Not enough good block for system area.\r\n");
    return Fail(RESULT_PREFORMAT);
  }
  j90::LinkAreaJob job;
  job.variant = variant;
  job.chipCode = asicCode;
  job.pagesPerBlock = pagesPerBlock;
  job.lastCe = lastCe;
  job.param0 = flashParamByte;
  job.totalBlocks = uint32_t(std::max(flashBlocks, 0));
  job.goodBlocks = good;
  job.smallBlock = smallBlock;
  job.id0 = options.id0;
  job.id13 = options.id13;
  job.writeSector = [this](uint32_t sector, const uint8_t* s) { return WriteSector(sector, s, 0) == 1; };
  job.log = [this](const std::string& s) { Log("%s", s); };
  *out = j90::WriteLinkArea(job, pool);
  if (!out->ok) return Fail(out->errorCode);
  // The capacity is taken over only when the whole area was written.
  cisDataValue = int32_t(out->capacitySectors);
  return 1;
}

}  // namespace qel
