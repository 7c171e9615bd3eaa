// Prediction of the layout a standard format gives a disk, so that the
// low-level formats can shift the data area onto a flash block boundary.
#include <cstdint>

#include "settings/mp_settings.h"
#include "drive/flash_drive.h"

namespace {

constexpr uint32_t kFat32PreferredAbove = 133119;
constexpr uint32_t kRootDirectorySectors = 32;
constexpr int kMaxAlignRounds = 11;

uint32_t Fat32ClusterSize(uint32_t a) {
  if (a <= 0x3FFFF) return 2;
  if (a < 0x82000) return 4;
  if (a < 0x1000000) return 8;
  if (a < 0x2000000) return 16;
  if (a < 0x4000000) return 32;
  return 64;
}

// Sectors per cluster for FAT12 and FAT16. The size does not rise steadily (8 below 0x10000, then
// 2), so the order of the tests matters.
uint32_t Fat1216ClusterSize(uint32_t a) {
  if (a < 0x10000) return 8;
  if (a <= 0x1FFFF) return 2;
  if (a <= 0x3FFFF) return 4;
  if (a < 0x80000) return 8;
  if (a <= 0xFFFFF) return 16;
  if (a < 0x200000) return 32;
  return 64;
}

}  // namespace

// Returns the sectors ahead of the root directory: the track before the partition, the reserved
// sectors and two FATs.
uint32_t CFlashDrive::GetRootSector(uint32_t a, int fat32Preference, uint32_t* clusterSize) {
  uint8_t type;
  if (a <= 0x7FFF) type = 0x01;
  else if (a > 0x3FFFFF || (fat32Preference && a > kFat32PreferredAbove)) type = 0x0B;
  else type = a < 0x10000 ? 0x04 : 0x06;

  const uint32_t d = (asicCode >= 0x90 || type == 0x0B) ? 63 : 32;
  const uint32_t limit = (type == 0x01 || type == 0x04) ? 1023 : 4095;
  // Takes the fewest heads, from 16 down to 2, that keep the cylinders under the limit: 1000000
  // sectors at 63 per track are 15873 tracks, so 4 heads and 3968 cylinders.
  uint32_t n = 16;
  while (n != 2 && a / d / (n - 1) < limit) --n;
  // Cylinders in full: a 16-bit count wraps from 32 GB on and would predict
  // a volume of a few megabytes.
  const int64_t c = int64_t(a / d / n);
  // Signed, because a tiny disk makes this negative; it then counts as zero.
  const int64_t usable = int64_t(d) * (int64_t(n) * (c - 2 + 1) - 1);
  const uint64_t h = usable > 0 ? uint64_t(usable) : 0;

  uint32_t f, e;
  uint64_t g;
  if (type == 0x0B) {
    f = Fat32ClusterSize(a);
    e = 32;
    // The test for 32 keeps the unsigned subtraction from wrapping.
    g = h >= 32 ? (uint64_t(f) * 128 + h - 32) / (uint64_t(f) * 128 + 1) : 0;
  } else {
    f = Fat1216ClusterSize(a);
    e = 1;
    auto fatSectors = [&]() -> uint64_t {
      if (type == 0x01) return (((h / f + 2) / 2) * 3 + 511) / 512;
      // Two bytes per cluster; 515 is two extra entries plus 511 to round up.
      return ((h / f) * 2 + 515) / 512;
    };
    g = fatSectors();
    // Pads the reserved sectors: e = 1 and g = 245 give 491, so e grows by 5 and the sum becomes
    // 496.
    for (int round = 0; g_mpSettings.ID45 && (e + 2 * g) % 8 != 0 && round < kMaxAlignRounds; ++round) {
      e += uint32_t(8 - (e + 2 * g) % 8);
      g = fatSectors();
    }
  }
  if (clusterSize) *clusterSize = f;
  return uint32_t(d + e + 2 * g);
}

uint16_t CFlashDrive::GetClusterOffset(uint32_t sectors, uint32_t sizeLimit, int fat32Preference, int mode) {
  // Compared in 64 bits; the product then fits 32 bits, being below sectors.
  if (sizeLimit != 0 && uint64_t(sizeLimit) * 200 < sectors) sectors = sizeLimit * 200;
  uint32_t f = 1;
  const uint32_t r = GetRootSector(sectors, fat32Preference, &f);
  uint32_t boundary = bigBlockFlag ? 4096 : 2048;
  if (asicCode >= 0x82 || asicCode == 0x76) boundary /= 2;
  uint64_t g = uint64_t(r) + kRootDirectorySectors;
  // Steps back by whole clusters so the subtraction below cannot go negative: g = 2100, f = 16 and
  // boundary 2048 give 2036, an offset of 12.
  if (g > boundary) g -= ((g - boundary + f - 1) / f) * f;  // the first value at or below the boundary
  const uint32_t offset = mode == 1 ? uint32_t((boundary - g) % f) : uint32_t(boundary - g);
  Log("\tRootSector=0x%lX,ClusterOffset=%d,Sec/Cluster=%d,Boundary=%d\r\n", r, offset, f, boundary);
  return uint16_t(offset);
}
