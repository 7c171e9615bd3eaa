// The controller's own defect scan and safe erase (one batch command per run
// of up to 256 blocks, the result bitmap read back from its RAM), and the
// filter that masks sparse groups of good blocks.
#include <algorithm>
#include <bit>
#include <cstring>

#include "controllers/k480_byte.h"
#include "drive/byte_order.h"

namespace {
constexpr uint32_t kParamSize = 2048;
constexpr uint32_t kRunBlocks = 256;
constexpr size_t kParamBitmap = 1024;
constexpr int kTries = 3;
}  // namespace

int CK480Byte::ScanOrEraseWalk(bool erase) {
  maxBadPerPlane = 0;
  goodBlocks = flashBlocks;
  for (int c = 0; c < FLASH_MAX_CE; ++c) {
    if (!blocksPerCe[c]) continue;
    Log(erase ? "\tSafeErase (%d,%d)\r\n" : "\tScan (%d,%d)\r\n", c, blocksPerCe[c]);
    uint32_t done = 0;
    for (int d = 0; d < DieCount(); ++d) {
      const uint32_t start = dieRanges[d][0], end = std::min<uint32_t>(dieRanges[d][1], uint32_t(mapRowBytes) * 8);
      int32_t even = 0, odd = 0;
      auto caption = [&]() {
        if (done >= 10000) ShowStatus(erase ? "SafeErase-%d\n%4d //\n%4d" : "Scan-%d\n%4d //\n%4d", c, done, end);
        else ShowStatus(erase ? "SafeErase-%d\n%4d//%4d" : "Scan-%d\n%4d//%4d", c, done, end);
      };
      for (uint32_t first = start; first < end; first += kRunBlocks) {
        const uint32_t n = std::min(kRunBlocks, end - first);
        caption();
        uint8_t param[kParamSize] = {};
        param[0] = erase ? 0 : 1;
        param[1] = uint8_t(c);
        qel::PutBE16(param + 2, n);
        qel::PutBE16(param + 4, first);
        param[6] = erase ? 3 : 2;
        param[11] = 1;
        param[12] = 0xFF;
        param[14] = uint8_t(pagesPerBlock - 1);
        param[15] = uint8_t(pagesPerBlock);
        // A scan looks at every block of the run; an erase only at those the
        // map calls good, in whole bytes of the map.
        const uint32_t bitmapBytes = erase ? n / 8 : (n + 7) / 8;
        for (uint32_t k = 0; k < n; ++k) {
          const bool want = erase ? MapBlockGood(c, first + k) : true;
          if (want && k < bitmapBytes * 8) param[kParamBitmap + k / 8] |= uint8_t(1u << (k % 8));
        }
        CommandBlock cmd = CommandBlock::Vendor(VC_SCAN_ERASE_BLOCKS);
        cmd[2] = erase ? 0 : ScanCommandFlag();
        int sent = 0;
        for (int t = 0; t < kTries && !sent; ++t) sent = SendCommand(cmd, param, kParamSize, DATA_OUT);
        if (!sent) {
          Log("\t### Err: Scan (%d,%d) fail\r\n", c, blocksPerCe[c]);
          return 0;
        }
        uint8_t result[512];
        int read = 0;
        for (int t = 0; t < kTries && !read; ++t) read = ReadInfoPage(K480_INFO_SCAN_RESULT, result);
        if (!read) {
          Log(erase ? "\t### Err: SafeErase (%d,%d) read fail\r\n" : "\t### Err: Scan (%d,%d) read fail\r\n", c,
              blocksPerCe[c]);
          return 0;
        }
        // Each block takes its own bit of the result: a run that starts off a
        // byte boundary must not shift the verdicts onto its neighbours.
        const uint32_t covered = erase ? bitmapBytes * 8 : n;
        for (uint32_t k = 0; k < covered; ++k) SetMapBlock(c, first + k, (result[k / 8] >> (k % 8)) & 1);
        for (uint32_t k = 0; k < n; ++k) {
          const uint32_t b = first + k;
          if (MapBlockGood(c, b)) continue;
          if (erase) Log("\t\tErase failed Block - %d:%d:0x%04X\r\n", c, d, b);
          else Log("\t\tOriginal Defect Block - %d:%d:0x%04X\r\n", c, d, b);
          --goodBlocks;
          (b & 1 ? odd : even) += 1;
        }
        done += n;
      }
      if (bigDie) {
        even = (even + 1) / 2;
        odd = (odd + 1) / 2;
      }
      caption();
      Log("\t\t---> Max Bad of Plane (%d,%d)\r\n", even, odd);
      maxBadPerPlane = std::max({maxBadPerPlane, even, odd});
    }
  }
  Log("\t\t---> Max BAD/DIE = %d\r\n", maxBadPerPlane);
  return 1;
}

int CK480Byte::ScanAll() { return ScanOrEraseWalk(false); }
int CK480Byte::SafeErase() { return ScanOrEraseWalk(true); }

void CK480Byte::FilterDefectTable(int32_t mode) {
  Log("\t--> Defect Table Filer ... %d\r\n", mode);
  const uint32_t bytes = std::min<uint32_t>(uint32_t(std::max(flashBlocks, 0)) / 8, K480_MAP_BYTES);
  for (uint32_t k = 0; k < bytes; ++k) {
    uint8_t* p = k < FLASH_MAP_BYTES ? goodBlockMap + k : pairMap + (k - FLASH_MAP_BYTES);
    if (std::popcount(unsigned(*p)) <= mode) {
      Log("\tBlock %04X-%04X(%02X) be masked\r\n", 8 * k, 8 * k + 7, *p);
      *p = 0;
      continue;
    }
    if ((*p & 0xF0) == 0x80) {
      Log("\tBlock %04X-%04X(%02X) be masked\r\n", 8 * k, 8 * k + 7, *p);
      *p &= 0x0F;
    }
    if ((*p & 0x0F) == 0x01) {
      Log("\tBlock %04X-%04X(%02X) be masked\r\n", 8 * k, 8 * k + 7, *p);
      *p &= 0xF0;
    }
  }
}
