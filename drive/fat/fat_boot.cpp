#include "drive/fat/fat_boot.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "settings/byte_order.h"

using qel::PutLE16;
using qel::PutLE32;

// The message follows the 31 code bytes.
void PutFatBootStub(uint8_t* sector, uint32_t at, const char* message) {
  static const uint8_t code[31] = {
      0xFA, 0x31, 0xC0, 0x8E, 0xD0, 0xBC, 0x00, 0x7C, 0xFB, 0x0E, 0x1F,  // cli; ss=sp base; ds=cs
      0xBE, 0x00, 0x00,                                                    // mov si, message
      0xAC, 0x84, 0xC0, 0x74, 0x09, 0xB4, 0x0E, 0xBB, 0x07, 0x00, 0xCD, 0x10, 0xEB, 0xF2,  // print loop
      0xF4, 0xEB, 0xFD};                                                   // hlt forever
  std::memcpy(sector + at, code, sizeof code);
  PutLE16(sector + at + 12, 0x7C00 + at + 31);
  std::memcpy(sector + at + 31, message, std::strlen(message) + 1);
}

namespace {

struct Templates {
  std::array<uint8_t, 512> mbr{};
  std::array<uint8_t, 512> fat1216{};
  std::array<uint8_t, 512> fat32{};
  Templates() {
    PutFatBootStub(mbr.data(), 0, "Missing operating system");
    fat1216[0x3E] = 0x90;
    fat1216[0x3F] = 0x90;
    PutFatBootStub(fat1216.data(), 0x40, "Non-system disk");
    PutFatBootStub(fat32.data(), 0x5A, "Non-system disk");
    fat32[0x1FE] = 0x55;
    fat32[0x1FF] = 0xAA;
  }
};

const Templates& BootTemplates() {
  static const Templates t;  // constant data, built once
  return t;
}

void PutLabel(uint8_t* field, const std::string& label) {
  std::memset(field, ' ', 11);
  std::memcpy(field, label.data(), std::min<size_t>(label.size(), 11));
}

uint32_t FatSectorsFor(uint32_t entries, uint32_t fatBits) {
  uint64_t bytes = fatBits == 12 ? (uint64_t(entries) * 3 + 1) / 2 : uint64_t(entries) * (fatBits / 8);
  return uint32_t((bytes + 511) / 512);
}

// One FAT12/16 layout for a fixed cluster size: steps 2-4 of the sizing,
// the alignment rule seeing the formula's FAT as it stands. The estimate N
// ignores the 32-sector root directory, so it can name clusters past the end
// of the volume: the count is cut to the clusters that really fit after the
// FATs and the root. Where the formula's FAT is too short even for those, it
// is widened. With alignment the sectors it takes come out of the reserved
// ones the alignment added, so the root and the data stay where the
// alignment put them; where too few were added, the reserved sectors grow
// once more to the next multiple of 8 (which only leaves fewer clusters).
FatLayout SizeFat1216(uint32_t sectors, bool fat16, uint32_t spc, bool align) {
  const uint32_t bits = fat16 ? 16 : 12;
  const uint32_t k = fat16 ? 4 : 3;
  FatLayout l;
  l.sectorsPerCluster = spc;
  l.reserved = 1;
  auto fitting = [&] {
    const uint64_t system = uint64_t(l.reserved) + 2ull * l.fatSectors + 32;
    return sectors > system ? uint32_t((sectors - system) / spc) : 0;
  };
  uint32_t estimate = 0;
  auto compute = [&] {
    estimate = EstimateClusterCount(sectors, l.reserved, bits, spc);
    l.fatSectors = uint32_t(((uint64_t(k) * estimate + 1022) / 512) / 2);
  };
  auto alignReserved = [&] { l.reserved += 8 - (l.reserved + 2 * l.fatSectors) % 8; };
  compute();
  for (int round = 0; align && (l.reserved + 2 * l.fatSectors) % 8 != 0; ++round) {
    alignReserved();
    if (round < 10) compute();
  }
  const uint32_t needed = FatSectorsFor(std::min(estimate, fitting()) + 2, bits);
  if (needed > l.fatSectors) {
    const uint32_t wider = 2 * (needed - l.fatSectors);
    l.fatSectors = needed;
    if (align && l.reserved > wider) {
      l.reserved -= wider;
    } else if (align && (l.reserved + 2 * l.fatSectors) % 8 != 0) {
      alignReserved();
    }
  }
  l.clusterCount = std::min(estimate, fitting());
  return l;
}

}  // namespace

uint16_t FatTimeWord(const FatTimestamp& t) {
  if (t.year < 1980) return 0;
  if (t.year > 2107) return uint16_t(23 * 2048 + 59 * 32 + 29);
  return uint16_t(t.hour * 2048 + t.minute * 32 + t.second / 2);
}

uint16_t FatDateWord(const FatTimestamp& t) {
  if (t.year < 1980) return uint16_t(0 * 512 + 1 * 32 + 1);
  if (t.year > 2107) return uint16_t(127 * 512 + 12 * 32 + 31);
  return uint16_t((t.year - 1980) * 512 + t.month * 32 + t.day);
}

uint32_t ChsToLba(uint32_t cylinder, uint32_t head, uint32_t sector, uint32_t heads, uint32_t sectorsPerTrack) {
  return (cylinder * heads + head) * sectorsPerTrack + sector - 1;
}

uint32_t BuildMbr(uint8_t* buffer, bool active, uint32_t sectors, uint32_t sectorsPerTrack, uint32_t heads,
                  FatRandom& random, bool forceActive) {
  std::memset(buffer, 0, 512);
  std::memcpy(buffer, BootTemplates().mbr.data(), 440);
  PutLE32(buffer + 0x1B8, random.Next32());
  uint8_t* e = buffer + 0x1BE;
  e[0] = (active || forceActive) ? 0x80 : 0x00;
  e[1] = 1;
  e[2] = 1;
  e[3] = 0;
  e[4] = 0x0B;
  uint32_t size = 0xFFFFFFFF;
  uint32_t cylinder = 0;
  if (sectors != 0xFFFFFFFF) {
    // The partition ends on the last whole cylinder that fits. Closed form of
    // the cylinder count-down, in 32 bits so large drives are not cut short.
    const uint64_t track = sectorsPerTrack;
    const uint64_t perCylinder = uint64_t(heads) * sectorsPerTrack;
    if (perCylinder == 0 || uint64_t(sectors) + track < perCylinder) return 0;
    cylinder = uint32_t((uint64_t(sectors) + track) / perCylinder - 1);
    size = uint32_t((uint64_t(cylinder) + 1) * perCylinder - track);
  }
  e[5] = uint8_t(heads - 1);
  e[6] = uint8_t(sectorsPerTrack + ((cylinder >> 8) << 6));
  e[7] = uint8_t(cylinder);
  PutLE32(e + 8, sectorsPerTrack);
  PutLE32(e + 12, size);
  buffer[0x1FE] = 0x55;
  buffer[0x1FF] = 0xAA;
  return size;
}

uint32_t EstimateClusterCount(uint32_t sectors, uint32_t reserved, uint32_t fatBits, uint32_t sectorsPerCluster) {
  const uint64_t k = fatBits == 12 ? 3 : fatBits == 16 ? 4 : 8;
  if (sectors <= reserved) return 0;
  uint64_t bytes = uint64_t(sectors - reserved) * 512;
  if (bytes < 2046) return 0;
  return uint32_t((bytes - 2046) / (uint64_t(sectorsPerCluster) * 512 + k));
}

uint32_t GetFat32SectorsPerCluster(uint32_t sectors, bool tagRule, uint32_t userValue, bool oemFat32,
                                   const std::string& ispCodeName) {
  uint32_t def = sectors < 0x1000000 ? 8 : sectors < 0x2000000 ? 16 : sectors < 0x4000000 ? 32 : 64;
  if (sectors >= 0x4000000 && userValue >= 128) def = userValue;
  bool ruleApplies = tagRule && ((sectors >= 0x400000 && sectors < 0x4000000) || (oemFat32 && sectors < 0x400000));
  if (!ruleApplies) return def;
  if (ispCodeName.find("-IM_") != std::string::npos || ispCodeName.find("-D_") != std::string::npos) {
    size_t v = ispCodeName.find("_V");
    char second = (v != std::string::npos && v + 3 < ispCodeName.size()) ? ispCodeName[v + 3] : '\0';
    if (second == '6' || second == '7' || second == '8' || second == 'B') return sectors < 0x1000000 ? 32 : 64;
    return sectors < 0x2000000 ? 16 : def;
  }
  return sectors < 0x2000000 ? 32 : def;
}

uint32_t GetFat1216SectorsPerCluster(uint32_t sectors, bool fat16) {
  static const uint32_t fat12[][2] = {{1, 2}, {0xFFFFFFFF, 8}};
  static const uint32_t fat16t[][2] = {{127, 4}, {255, 8}, {511, 16}, {1023, 32}, {0xFFFFFFFF, 64}};
  const uint32_t mb = sectors >> 11;
  if (fat16) {
    for (auto& p : fat16t)
      if (p[0] >= mb) return p[1];
  } else {
    for (auto& p : fat12)
      if (p[0] >= mb) return p[1];
  }
  return fat16 ? 64 : 8;
}

FatLayout BuildFat1216BootSector(uint8_t* b, const Fat1216BootArgs& a, FatRandom& random) {
  const uint32_t maxClusters = a.fat16 ? FAT16_MAX_CLUSTERS : FAT12_MAX_CLUSTERS;
  const uint32_t minClusters = a.fat16 ? FAT12_MAX_CLUSTERS + 1 : 1;
  // The table's cluster size first; a volume whose cluster count the type
  // cannot represent would be read as another FAT type, so the cluster size
  // moves until the count fits, or the layout is refused.
  FatLayout l = SizeFat1216(a.sectors, a.fat16, GetFat1216SectorsPerCluster(a.sectors, a.fat16), a.align);
  while (l.clusterCount > maxClusters && l.sectorsPerCluster < 128)
    l = SizeFat1216(a.sectors, a.fat16, l.sectorsPerCluster * 2, a.align);
  while (l.clusterCount < minClusters && l.sectorsPerCluster > 1) {
    FatLayout smaller = SizeFat1216(a.sectors, a.fat16, l.sectorsPerCluster / 2, a.align);
    if (smaller.clusterCount > maxClusters) break;
    l = smaller;
  }
  if (l.clusterCount > maxClusters || l.clusterCount < minClusters) l.clusterCount = 0;

  std::memset(b, 0, 512);
  b[0] = 0xEB;
  b[1] = 0x3E;
  b[2] = 0x90;
  std::memcpy(b + 3, "VEXDRO  ", 8);
  PutLE16(b + 0x0B, 512);
  b[0x0D] = uint8_t(l.sectorsPerCluster);
  PutLE16(b + 0x0E, l.reserved);
  b[0x10] = 2;
  PutLE16(b + 0x11, 512);
  PutLE16(b + 0x13, a.sectors < 65536 ? a.sectors : 0);
  b[0x15] = 0xF8;
  PutLE16(b + 0x16, l.fatSectors);
  PutLE16(b + 0x18, a.sectorsPerTrack);
  PutLE16(b + 0x1A, a.heads);
  PutLE32(b + 0x1C, a.hasMbr ? a.sectorsPerTrack : 0);
  PutLE32(b + 0x20, a.sectors);
  b[0x24] = 0;
  b[0x26] = 0x29;
  PutLE32(b + 0x27, random.Next32());
  PutLabel(b + 0x2B, a.label);
  std::memcpy(b + 0x36, a.fat16 ? "FAT16   " : "FAT12   ", 8);
  std::memcpy(b + 0x3E, BootTemplates().fat1216.data() + 0x3E, 448);
  if (!a.active) {
    b[0x3E] = 0xCD;
    b[0x3F] = 0x18;
  }
  b[0x1FE] = 0x55;
  b[0x1FF] = 0xAA;
  return l;
}

FatLayout BuildFat32BootSector(uint8_t* b, uint8_t* fs, const Fat32BootArgs& a, FatRandom& random) {
  FatLayout l;
  const uint32_t spc = a.sectorsPerCluster;
  l.sectorsPerCluster = spc;
  auto clustersFor = [&](uint32_t reserved, uint32_t fat) -> uint32_t {
    uint64_t system = uint64_t(reserved) + 2ull * fat;
    uint32_t fits = a.sectors > system ? uint32_t((a.sectors - system) / spc) : 0;
    return std::min(EstimateClusterCount(a.sectors, reserved, 32, spc), fits);
  };
  bool aligned = false;
  if (a.layoutReserved != 0 && a.layoutFatLength != 0) {
    uint32_t n = clustersFor(a.layoutReserved, a.layoutFatLength);
    // A class row sized for another capacity may hold too short a FAT.
    if (n > 0 && uint64_t(a.layoutFatLength) * 128 >= uint64_t(n) + 2) {
      l.reserved = a.layoutReserved;
      l.fatSectors = a.layoutFatLength;
      l.clusterCount = n;
      aligned = true;
    }
  }
  if (!aligned) {
    l.reserved = 32;
    l.fatSectors = a.sectors > 32 ? uint32_t((uint64_t(a.sectors) - 32 + 128ull * spc) / (128ull * spc + 1)) : 0;
    l.clusterCount = clustersFor(l.reserved, l.fatSectors);
    l.fatSectors = std::max(l.fatSectors, FatSectorsFor(l.clusterCount + 2, 32));
    l.clusterCount = clustersFor(l.reserved, l.fatSectors);
  }
  if (spc == 0 || spc > 128 || (spc & (spc - 1)) != 0) l.clusterCount = 0;

  std::memcpy(b, BootTemplates().fat32.data(), 512);
  std::memset(fs, 0, 512);
  b[0] = 0xEB;
  b[1] = 0x58;
  b[2] = 0x90;
  std::memcpy(b + 3, "VEXDRO  ", 8);
  PutLE16(b + 0x0B, 512);
  b[0x0D] = uint8_t(spc);
  PutLE16(b + 0x0E, l.reserved);
  b[0x10] = 2;
  PutLE16(b + 0x11, 0);
  PutLE16(b + 0x13, 0);
  b[0x15] = 0xF8;
  PutLE16(b + 0x16, 0);
  PutLE16(b + 0x18, a.sectorsPerTrack);
  PutLE16(b + 0x1A, a.heads);
  PutLE32(b + 0x1C, a.hasMbr ? a.sectorsPerTrack : 0);
  PutLE32(b + 0x20, a.sectors);
  PutLE32(b + 0x24, l.fatSectors);
  PutLE32(b + 0x28, 0);
  PutLE32(b + 0x2C, 2);
  PutLE16(b + 0x30, 1);
  PutLE16(b + 0x32, 6);
  std::memset(b + 0x34, 0, 14);
  b[0x42] = 0x29;
  PutLE32(b + 0x43, random.Next32());
  PutLabel(b + 0x47, a.label);
  std::memcpy(b + 0x52, "FAT32   ", 8);
  if (!a.active) {
    b[0x5A] = 0xCD;
    b[0x5B] = 0x18;
  }
  b[0x1FE] = 0x55;
  b[0x1FF] = 0xAA;

  std::memcpy(fs, "RRaA", 4);
  std::memcpy(fs + 484, "rrAa", 4);
  PutLE32(fs + 488, 0xFFFFFFFF);
  PutLE32(fs + 492, 2);
  fs[510] = 0x55;
  fs[511] = 0xAA;
  return l;
}

namespace {

const Fat32Class kClasses[2][3][6] = {
    {{{4022272, 3920, 32}, {8059904, 7854, 36}, {16006128, 15600, 32}, {31979520, 15599, 34}, {63926272, 15600, 32},
      {127811584, 15600, 32}},
     {{3923968, 3824, 32}, {7896064, 7695, 34}, {15710448, 15311, 34}, {31520768, 15376, 32}, {63008768, 15376, 32},
      {125968384, 15376, 32}},
     {{3923968, 3824, 32}, {7831552, 7632, 32}, {15644912, 15248, 32}, {31258624, 15248, 32}, {62484480, 15248, 32},
      {124919808, 15248, 32}}},
    {{{4055040, 3952, 32}, {8059904, 7854, 36}, {16006128, 15600, 32}, {31979520, 15599, 34}, {63926272, 15600, 32},
      {127672320, 7792, 32}},
     {{3923968, 3824, 32}, {7929088, 7728, 32}, {15743216, 15344, 32}, {31586304, 15408, 32}, {63139840, 15408, 32},
      {126623744, 7728, 32}},
     {{3923968, 3824, 32}, {7863296, 7664, 32}, {15678464, 15280, 32}, {31324160, 15280, 32}, {62615552, 15280, 32},
      {125575168, 7664, 32}}}};

}  // namespace

const Fat32Class& Fat32ClassAt(uint32_t row, uint32_t cls, bool align128) {
  return kClasses[align128 ? 1 : 0][row % 3][cls % 6];
}

uint32_t Fat32ClassUpperLimit(uint32_t row, uint32_t cls) {
  static const uint32_t base[3] = {4065600, 3982000, 3940000};
  return base[row % 3] << (cls % 6);
}

int Fat32LayoutLookup(uint32_t* capacity, uint32_t* fatSectors, uint16_t* reserved, uint32_t alignment, bool oemFat32,
                      bool layoutOverride, uint32_t overrideReserved, uint32_t overrideFatSectors) {
  const uint32_t c = *capacity;
  if (c < 0x400000 && !oemFat32) return 1;
  if (layoutOverride) {
    *fatSectors = overrideFatSectors;
    *reserved = uint16_t(overrideReserved);
    return 1;
  }
  for (uint32_t row = 0; row < 3; ++row) {
    for (uint32_t cls = 0; cls < 6; ++cls) {
      const Fat32Class& k = Fat32ClassAt(row, cls, alignment == 128);
      if (k.capacity <= c && Fat32ClassUpperLimit(row, cls) >= c) {
        *capacity = k.capacity;
        *fatSectors = k.fatSectors;
        *reserved = k.reserved;
        return 1;
      }
    }
  }
  return 0;
}

int Fat32ClipLookup(uint32_t* capacity, uint32_t alignment, bool oemFat32, bool layoutOverride, uint32_t rowSelector) {
  const uint32_t c = *capacity;
  if ((c < 0x600000 && !oemFat32) || layoutOverride) return 2;
  // A row selector outside 1..3 names no row: refused, never an index.
  if (rowSelector < 1 || rowSelector > 3) return 1;
  const uint32_t gb = c / 0x200000;
  int cls = -1;
  for (int k = 0; k < 6; ++k) {
    if ((2u << k) >= gb) {
      cls = k;
      break;
    }
  }
  if (cls < 0) return 1;
  const uint32_t row = 3 - rowSelector;
  // The class is named by rounding up; a drive smaller than its class's
  // capacity takes the largest class of the row that it can hold.
  for (; cls >= 0; --cls) {
    uint32_t cap = Fat32ClassAt(row, uint32_t(cls), alignment == 128).capacity;
    if (cap <= c) {
      *capacity = cap;
      return 0;
    }
  }
  return 2;
}
