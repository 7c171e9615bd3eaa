// The controller's own defect scan and safe erase (one batch command per run
// of up to 256 blocks, the result bitmap read back from its RAM), and the
// filter that masks sparse groups of good blocks.
#include <algorithm>
#include <bit>
#include <cstring>

#include "controllers/defect_filter.h"
#include "controllers/k480_byte.h"
#include "settings/byte_order.h"

namespace {
constexpr uint32_t kParamSize = 2048;
constexpr uint32_t kRunBlocks = 256;
constexpr size_t kParamBitmap = 1024;
constexpr int kTries = 3;
}  // namespace

void CK480Byte::FillWalkParameters(WalkKind kind, uint8_t* param) const {
  const bool erase = kind == WalkKind::Erase;
  param[0] = erase ? 0 : 1;
  param[6] = erase ? 3 : 2;
  param[11] = 1;
  param[12] = 0xFF;
  param[14] = uint8_t(pagesPerBlock - 1);
  param[15] = uint8_t(pagesPerBlock);
}

void CK480Byte::PlaneCounts(int32_t* even, int32_t* odd) const {
  if (!bigDie) return;
  *even = (*even + 1) / 2;
  *odd = (*odd + 1) / 2;
}

int CK480Byte::ScanOrEraseWalk(WalkKind kind) {
  const bool erase = kind == WalkKind::Erase;
  const uint32_t runBlocks = std::clamp<uint32_t>(WalkRunBlocks(), 8, 256);
  maxBadPerPlane = 0;
  goodBlocks = flashBlocks;
  for (int c = 0; c < FLASH_MAX_CE; ++c) {
    if (!blocksPerCe[c]) continue;
    Log(erase ? "\tSafeErase (%d,%d)\r\n" : "\tScan (%d,%d)\r\n", c, blocksPerCe[c]);
    uint32_t done = 0;
    for (int d = 0; d < DieCount(); ++d) {
      const uint32_t start = dieRanges[d][0], end = std::min<uint32_t>(dieRanges[d][1], uint32_t(mapRowBytes) * 8);
      int32_t even = 0, odd = 0;
      auto caption = [&](uint32_t runStart) {
        if (LongWalkCaption(done, runStart))
          ShowStatus(erase ? "SafeErase-%d\n%4d //\n%4d" : "Scan-%d\n%4d //\n%4d", c, done, end);
        else ShowStatus(erase ? "SafeErase-%d\n%4d//%4d" : "Scan-%d\n%4d//%4d", c, done, end);
      };
      for (uint32_t first = start; first < end; first += runBlocks) {
        const uint32_t n = std::min(runBlocks, end - first);
        caption(first);
        uint8_t param[kParamSize] = {};
        FillWalkParameters(kind, param);
        param[1] = uint8_t(c);
        qel::PutBE16(param + 2, n);
        qel::PutBE16(param + 4, first);
        // A scan looks at every block of the run: its bitmap is whole bytes
        // of 0xFF, the last one too when the run ends inside it. The extra
        // scan looks at the blocks the map still calls good; an erase only
        // at the good ones, in whole bytes of the map.
        const uint32_t bitmapBytes = erase ? n / 8 : (n + 7) / 8;
        if (kind == WalkKind::Scan) {
          std::memset(param + kParamBitmap, 0xFF, bitmapBytes);
        } else {
          for (uint32_t k = 0; k < n && k < bitmapBytes * 8; ++k)
            if (MapBlockGood(c, first + k)) param[kParamBitmap + k / 8] |= uint8_t(1u << (k % 8));
        }
        CommandBlock cmd = CommandBlock::Vendor(VC_SCAN_ERASE_BLOCKS);
        cmd[2] = kind == WalkKind::Scan ? ScanCommandFlag() : 0;
        int sent = 0;
        for (int t = 0; t < kTries && !sent; ++t) sent = SendCommand(cmd, param, kParamSize, DATA_OUT);
        if (!sent) {
          Log("\t### Err: Scan (%d,%d) fail\r\n", c, blocksPerCe[c]);
          return 0;
        }
        if (!erase || EraseReadsBack()) {
          uint8_t result[512];
          int read = 0;
          for (int t = 0; t < kTries && !read; ++t) read = ReadInfoPage(K480_INFO_SCAN_RESULT, result);
          if (!read) {
            Log(erase ? "\t### Err: SafeErase (%d,%d) read fail\r\n" : "\t### Err: Scan (%d,%d) read fail\r\n", c,
                blocksPerCe[c]);
            return 0;
          }
          // Each block takes its own bit of the result: a run that starts off
          // a byte boundary must not shift the verdicts onto its neighbours.
          const uint32_t covered = erase ? bitmapBytes * 8 : n;
          for (uint32_t k = 0; k < covered; ++k) SetMapBlock(c, first + k, (result[k / 8] >> (k % 8)) & 1);
        }
        for (uint32_t k = 0; k < n; ++k) {
          const uint32_t b = first + k;
          if (MapBlockGood(c, b)) continue;
          if (erase) {
            if (EraseReadsBack()) Log("\t\tErase failed Block - %d:%d:0x%04X\r\n", c, d, b);
          } else {
            Log("\t\tOriginal Defect Block - %d:%d:0x%04X\r\n", c, d, b);
          }
          --goodBlocks;
          (b & 1 ? odd : even) += 1;
        }
        done += n;
      }
      PlaneCounts(&even, &odd);
      caption(end);
      Log("\t\t---> Max Bad of Plane (%d,%d)\r\n", even, odd);
      maxBadPerPlane = std::max({maxBadPerPlane, even, odd});
    }
  }
  Log("\t\t---> Max BAD/DIE = %d\r\n", maxBadPerPlane);
  return 1;
}

int CK480Byte::ScanAll() { return ScanOrEraseWalk(WalkKind::Scan); }
int CK480Byte::SafeErase() { return ScanOrEraseWalk(WalkKind::Erase); }

void CK480Byte::FilterDefectTable(int32_t mode) {
  Log("\t--> Defect Table Filer ... %d\r\n", mode);
  const uint32_t bytes = std::min<uint32_t>(uint32_t(std::max(flashBlocks, 0)) / 8, K480_MAP_BYTES);
  // The family's map runs on from the good-block map into the pair map.
  const uint32_t first = std::min<uint32_t>(bytes, FLASH_MAP_BYTES);
  qel::FilterDefectBytes(*this, goodBlockMap, first, 0, mode);
  qel::FilterDefectBytes(*this, pairMap, bytes - first, FLASH_MAP_BYTES * 8, mode);
}
