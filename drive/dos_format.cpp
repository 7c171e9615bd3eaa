#include "drive/dos_format.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "settings/mp_settings.h"
#include "settings/byte_order.h"
#include "drive/crypto_random.h"
#include "drive/device_table.h"
#include "drive/disk_commands.h"
#include "drive/fat/fat_boot.h"

using qel::GetLE16;
using qel::GetLE32;
using qel::PutLE16;
using qel::PutLE32;

namespace {

constexpr uint32_t kRunSectors = 64;         // FAT and zero areas go in runs of this many
constexpr uint32_t kFat32Reserved = 32;
constexpr uint32_t kZeroAfterFats = 32;      // root directory / first FAT32 cluster
// Cluster counts every FAT driver takes as FAT12 (below) or FAT32 (above).
constexpr uint32_t kFat16MinClusters = 4085;
constexpr uint32_t kFat16MaxClusters = 65524;

struct QuickTemplates {
  std::array<uint8_t, 512> mbr{};
  std::array<uint8_t, 512> fat16{};
  std::array<uint8_t, 512> fat32{};
  QuickTemplates() {
    PutFatBootStub(mbr.data(), 0, "Missing operating system");
    uint8_t* e = mbr.data() + 446;
    e[1] = 1;  // start head 1, sector 1, cylinder 0
    e[2] = 1;
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    const uint8_t j16[3] = {0xEB, 0x3C, 0x90};
    std::memcpy(fat16.data(), j16, 3);
    std::memcpy(fat16.data() + 3, "MSDOS5.0", 8);
    PutFatBootStub(fat16.data(), 0x3E, "Non-system disk");
    fat16[510] = 0x55;
    fat16[511] = 0xAA;
    const uint8_t j32[3] = {0xEB, 0x58, 0x90};
    std::memcpy(fat32.data(), j32, 3);
    std::memcpy(fat32.data() + 3, "MSDOS5.0", 8);
    PutFatBootStub(fat32.data(), 0x5A, "Non-system disk");
    fat32[510] = 0x55;
    fat32[511] = 0xAA;
  }
};

const QuickTemplates& Templates() {
  static const QuickTemplates t;  // constant data
  return t;
}

uint32_t Fat1216ClusterSize(uint32_t sectors) {
  const uint32_t mb = sectors / 2048;
  if (mb < 32) return 8;
  if (mb < 64) return 2;
  if (mb < 128) return 4;
  if (mb < 256) return 8;
  if (mb < 512) return 16;
  if (mb < 1024) return 32;
  return 64;
}

uint32_t FatSizeFor(QuickFatKind kind, uint32_t t, uint32_t spc) {
  const uint64_t n = t / spc;
  uint64_t sectors;
  if (kind == QUICK_FAT32) sectors = (n * 4 + 519) / 512;
  else if (kind == QUICK_FAT16) sectors = (n * 2 + 515) / 512;
  else sectors = (((n + 2) / 2) * 3 + 511) / 512;
  // The formula's FAT12 rounding can fall 1.5 bytes short of N + 2 entries;
  // a FAT that does not cover its clusters is a damaged volume.
  const uint64_t entries = n + 2;
  const uint64_t bytes = kind == QUICK_FAT32 ? entries * 4 : kind == QUICK_FAT16 ? entries * 2 : (entries * 3 + 1) / 2;
  return uint32_t(std::max<uint64_t>(sectors, (bytes + 511) / 512));
}

void FillSizes(QuickFormatLayout& l) {
  const uint32_t t = l.volumeSectors;
  if (l.kind == QUICK_FAT32) {
    const uint32_t mb = t / 2048;
    l.sectorsPerCluster = mb < 128 ? 2 : mb < 260 ? 4 : 8;
    l.reserved = kFat32Reserved;
  } else {
    l.sectorsPerCluster = Fat1216ClusterSize(t);
    l.reserved = 1;
  }
  l.fatSectors = FatSizeFor(l.kind, t, l.sectorsPerCluster);
  const uint64_t system =
      uint64_t(l.reserved) + 2ull * l.fatSectors + (l.kind == QUICK_FAT32 ? 0 : kZeroAfterFats);
  l.clusters = t > system ? uint32_t((t - system) / l.sectorsPerCluster) : 0;
}

// One stretch of the format: count sectors at lba, either the given bytes
// or zeros (data null).
struct Run {
  uint32_t lba;
  uint32_t count;
  const uint8_t* data;
  bool masked;  // holds the volume serial number
};

class QuickFormatter {
 public:
  QuickFormatter(UdiskHandle h, DosFormatVerify* verify) : h_(h), verify_(verify), zeros_(kRunSectors * 512, 0) {}

  int Do(const Run& r, int attempts = 1) {
    for (uint32_t done = 0; done < r.count;) {
      const uint32_t n = std::min(kRunSectors, r.count - done);
      const uint8_t* data = r.data ? r.data + size_t(done) * 512 : zeros_.data();
      if (!(verify_ ? Check(r.lba + done, n, data, r.masked, attempts) : Write(r.lba + done, n, data, attempts)))
        return 0;
      done += n;
    }
    return 1;
  }

  uint32_t serialOffset = 0;

 private:
  int Write(uint32_t lba, uint32_t n, const uint8_t* data, int attempts) {
    for (int i = 0; i < attempts; ++i)
      if (udisk_WriteSectors(h_, lba, n, data)) return 1;
    return 0;
  }

  int Check(uint32_t lba, uint32_t n, const uint8_t* data, bool masked, int attempts) {
    std::vector<uint8_t> back(size_t(n) * 512);
    bool read = false;
    for (int i = 0; i < attempts && !read; ++i) read = udisk_ReadSectors(h_, lba, n, back.data()) != 0;
    if (!read) {
      *verify_ = DosFormatVerify{};
      verify_->lba = lba;
      verify_->readFailed = true;
      return 0;
    }
    for (size_t i = 0; i < back.size(); ++i) {
      const size_t within = i % 512;
      if (masked && within >= serialOffset && within < serialOffset + 4) continue;
      if (back[i] != data[i]) {
        *verify_ = DosFormatVerify{};
        verify_->lba = lba + uint32_t(i / 512);
        verify_->offset = uint32_t(within);
        verify_->expected = data[i];
        verify_->found = back[i];
        return 0;
      }
    }
    return 1;
  }

  UdiskHandle h_;
  DosFormatVerify* verify_;
  std::vector<uint8_t> zeros_;
};

}  // namespace

QuickFormatLayout ComputeQuickFormatLayout(uint32_t a, bool fat32Preference, bool chsMode) {
  QuickFormatLayout l;
  const uint32_t fat16Limit = fat32Preference ? QUICK_FORMAT_FAT32_PREFERRED_LIMIT : QUICK_FORMAT_FAT32_LIMIT;
  if (a <= 0x7FFF) {
    l.kind = QUICK_FAT12;
    l.partitionType = 0x01;
  } else if (a < fat16Limit) {
    l.kind = QUICK_FAT16;
    l.partitionType = a < 0x10000 ? 0x04 : 0x06;
  } else {
    l.kind = QUICK_FAT32;
    l.partitionType = 0x0B;
  }

  int64_t cylinder;
  if (chsMode) {
    l.sectorsPerTrack = 63;
    l.heads = 32;
    cylinder = int64_t(a / 2016) - 1;
  } else {
    l.sectorsPerTrack = l.kind == QUICK_FAT32 ? 63 : 32;
    const uint32_t limit = (l.partitionType == 0x01 || l.partitionType == 0x04) ? 1023 : 4095;
    l.heads = 16;
    while (l.heads != 2 && a / l.sectorsPerTrack / (l.heads - 1) < limit) --l.heads;
    cylinder = int64_t(a / l.sectorsPerTrack / l.heads) - 2;
  }
  // Too small for even one cylinder: the sizes below would wrap.
  if (cylinder < 0) return l;
  l.lastCylinder = uint32_t(cylinder);
  const uint64_t t = uint64_t(l.sectorsPerTrack) * (uint64_t(l.heads) * (uint64_t(cylinder) + 1) - 1);
  if (t > 0xFFFFFFFFull) return l;
  l.volumeSectors = uint32_t(t);

  FillSizes(l);
  // Drivers tell FAT12 from FAT16 by the cluster count alone: a FAT16 volume
  // with fewer than 4085 clusters would be read as FAT12, so it is made one.
  if (l.kind == QUICK_FAT16 && l.clusters < kFat16MinClusters) {
    l.kind = QUICK_FAT12;
    l.partitionType = 0x01;
    FillSizes(l);
  }
  const uint32_t minimum = l.kind == QUICK_FAT32 ? kFat16MaxClusters + 1 : l.kind == QUICK_FAT16 ? kFat16MinClusters : 1;
  const uint32_t maximum = l.kind == QUICK_FAT32 ? 0x0FFFFFF5u : l.kind == QUICK_FAT16 ? kFat16MaxClusters : 4084;
  l.valid = l.clusters >= minimum && l.clusters <= maximum;
  return l;
}

void BuildQuickFormatMbr(const QuickFormatLayout& l, uint8_t* out) {
  std::memcpy(out, Templates().mbr.data(), 512);
  uint8_t* e = out + 446;
  e[4] = l.partitionType;
  e[5] = uint8_t((l.heads - 1) + (((l.lastCylinder >> 10) & 3) << 4));
  e[6] = uint8_t(l.sectorsPerTrack + (((l.lastCylinder >> 8) & 3) << 6));
  e[7] = uint8_t(l.lastCylinder);
  PutLE32(e + 8, l.sectorsPerTrack);
  PutLE32(e + 12, l.volumeSectors);
}

void BuildQuickFormatBoot(const QuickFormatLayout& l, uint32_t serial, uint8_t* b, uint8_t* fs, uint8_t* third) {
  const uint32_t t = l.volumeSectors;
  if (l.kind == QUICK_FAT32) {
    std::memcpy(b, Templates().fat32.data(), 512);
    PutLE16(b + 0x0B, 512);
    b[0x0D] = uint8_t(l.sectorsPerCluster);
    PutLE16(b + 0x0E, l.reserved);
    b[0x10] = 2;
    PutLE16(b + 0x11, 0);
    PutLE16(b + 0x13, 0);
    b[0x15] = 0xF8;
    PutLE16(b + 0x16, 0);
    PutLE16(b + 0x18, l.sectorsPerTrack);
    PutLE16(b + 0x1A, 255);
    PutLE32(b + 0x1C, l.sectorsPerTrack);
    PutLE32(b + 0x20, t);
    PutLE32(b + 0x24, l.fatSectors);
    PutLE16(b + 0x28, 0);
    PutLE16(b + 0x2A, 0);
    PutLE32(b + 0x2C, 2);
    PutLE16(b + 0x30, 1);
    PutLE16(b + 0x32, 6);
    b[0x40] = 0;
    b[0x42] = 0x29;
    PutLE32(b + 0x43, serial);
    std::memcpy(b + 0x47, "NO NAME    ", 11);
    std::memcpy(b + 0x52, "FAT32   ", 8);
    if (fs) {
      std::memset(fs, 0, 512);
      std::memcpy(fs, "RRaA", 4);
      std::memcpy(fs + 484, "rrAa", 4);
      PutLE32(fs + 488, 0xFFFFFFFF);
      PutLE32(fs + 492, 2);
      fs[510] = 0x55;
      fs[511] = 0xAA;
    }
    if (third) {
      std::memset(third, 0, 512);
      third[510] = 0x55;
      third[511] = 0xAA;
    }
    return;
  }
  std::memcpy(b, Templates().fat16.data(), 512);
  PutLE16(b + 0x0B, 512);
  b[0x0D] = uint8_t(l.sectorsPerCluster);
  PutLE16(b + 0x0E, l.reserved);
  b[0x10] = 2;
  PutLE16(b + 0x11, 512);
  PutLE16(b + 0x13, t <= 0xFFFF ? t : 0);
  b[0x15] = 0xF8;
  PutLE16(b + 0x16, l.fatSectors);
  PutLE16(b + 0x18, l.sectorsPerTrack);
  PutLE16(b + 0x1A, l.heads);
  PutLE32(b + 0x1C, l.sectorsPerTrack);
  PutLE32(b + 0x20, t <= 0xFFFF ? 0 : t);
  b[0x24] = 0x80;
  b[0x26] = 0x29;
  PutLE32(b + 0x27, serial);
  std::memcpy(b + 0x2B, "NO NAME    ", 11);
  std::memcpy(b + 0x36, l.kind == QUICK_FAT16 ? "FAT16   " : "FAT12   ", 8);
}

int udisk_DosFormat(UdiskHandle h, uint32_t capacity, uint32_t b, int fat32Preference, DosFormatVerify* verify) {
  udisk_TestUnitReady(h);
  uint32_t a = capacity;
  if (a == 0) a = udisk_GetCapacity(h, udisk_GetAsicCode(h));
  if (a == 0 || a == 0xFFFFFFFFu) return 0;
  const QuickFormatLayout l = ComputeQuickFormatLayout(a, fat32Preference != 0, g_mpSettings.CHS_Mode != 0);
  // The volume must fit behind the start sector, in 32-bit sector numbers.
  if (!l.valid || uint64_t(b) + l.sectorsPerTrack + l.volumeSectors > 0xFFFFFFFFull) return 0;

  FatRandom random(qel::FreshRandomSeed());
  const uint32_t serial = random.Next32();
  uint8_t mbr[512];
  BuildQuickFormatMbr(l, mbr);
  QuickFormatter f(h, verify);
  f.serialOffset = QuickFormatSerialOffset(l);
  if (!f.Do(Run{b, 1, mbr, false}, 2)) return 0;

  const uint32_t boot = b + l.sectorsPerTrack;
  if (l.kind == QUICK_FAT32) {
    // Boot, FSInfo, signature sector, three zero sectors, the three again as
    // the backup at +6, then zeros up to the end of the reserved area (the
    // FAT begins right after it).
    std::vector<uint8_t> region(size_t(l.reserved) * 512, 0);
    BuildQuickFormatBoot(l, serial, &region[0], &region[512], &region[1024]);
    std::memcpy(&region[6 * 512], &region[0], 3 * 512);
    // The serial sits in both boot copies; the mask applies to every sector
    // of the region, whose other sectors hold zeros at those bytes.
    if (!f.Do(Run{boot, l.reserved, region.data(), true})) return 0;
  } else {
    uint8_t bootSector[512];
    BuildQuickFormatBoot(l, serial, bootSector, nullptr, nullptr);
    if (!f.Do(Run{boot, 1, bootSector, true})) return 0;
  }

  uint8_t first[512] = {};
  static const uint8_t kMedia32[12] = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
  const size_t mediaBytes = l.kind == QUICK_FAT32 ? 12 : l.kind == QUICK_FAT16 ? 4 : 3;
  std::memcpy(first, kMedia32, mediaBytes);
  if (l.kind == QUICK_FAT16) first[3] = 0xFF;
  const uint32_t fatStart = boot + l.reserved;
  for (uint32_t copy = 0; copy < 2; ++copy) {
    const uint32_t at = fatStart + copy * l.fatSectors;
    if (!f.Do(Run{at, 1, first, false})) return 0;
    if (l.fatSectors > 1 && !f.Do(Run{at + 1, l.fatSectors - 1, nullptr, false})) return 0;
  }
  return f.Do(Run{fatStart + 2 * l.fatSectors, kZeroAfterFats, nullptr, false});
}

int udisk_CheckDosFormat(UdiskHandle h, char* label12) {
  if (label12) label12[0] = '\0';
  uint8_t mbr[512], boot[512];
  if (!udisk_ReadSectors(h, 0, 1, mbr)) return 0;
  const uint32_t p = GetLE32(mbr + 454);
  if (!udisk_ReadSectors(h, p, 1, boot)) return 0;
  QuickFatKind kind;
  uint32_t fatSize;
  if (std::memcmp(boot + 82, "FAT32", 5) == 0) {
    kind = QUICK_FAT32;
    fatSize = GetLE32(boot + 36);
  } else if (std::memcmp(boot + 54, "FAT16", 5) == 0) {
    kind = QUICK_FAT16;
    fatSize = GetLE16(boot + 22);
  } else if (std::memcmp(boot + 54, "FAT12", 5) == 0) {
    kind = QUICK_FAT12;  // the quick format makes these for small drives
    fatSize = GetLE16(boot + 22);
  } else {
    return 0;
  }
  const uint32_t reserved = GetLE16(boot + 14);
  const uint32_t spc = boot[13];
  // Figures the drive reports are bounded before they address anything.
  const uint64_t fat1 = uint64_t(p) + reserved;
  const uint64_t root = fat1 + 2ull * fatSize;
  if (fatSize == 0 || spc == 0 || root + 32 > 0xFFFFFFFFull) return 0;

  uint8_t expect[512] = {};
  const uint8_t media[12] = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
  std::memcpy(expect, media, kind == QUICK_FAT32 ? 12 : 3);
  if (kind == QUICK_FAT16) expect[3] = 0xFF;
  uint8_t sector[512];
  for (uint64_t at : {fat1, fat1 + fatSize}) {
    if (!udisk_ReadSectors(h, uint32_t(at), 1, sector)) return 0;
    if (g_mpSettings.PublicCopyFolder[0]) continue;
    if (kind == QUICK_FAT32 && sector[3] == 0xFF) sector[3] = 0x0F;
    if (std::memcmp(sector, expect, 512) != 0) return 0;
  }
  if (g_mpSettings.PublicCopyFolder[0]) return 1;

  const uint32_t rootSectors = std::min<uint32_t>(spc, 32);
  std::vector<uint8_t> dir(size_t(rootSectors) * 512);
  if (!udisk_ReadSectors(h, uint32_t(root), rootSectors, dir.data())) return 0;
  const size_t wantLength = strnlen(g_mpSettings.DOS_Volume, sizeof g_mpSettings.DOS_Volume);
  for (size_t e = 0; e < dir.size(); e += 32) {
    const uint8_t* entry = &dir[e];
    if (entry[0] == 0x00 || entry[0] == 0xFF) continue;
    if (entry[11] != 0x08) return 0;
    if (label12) {
      std::memcpy(label12, entry, 11);
      label12[11] = '\0';
    }
    if (std::memcmp(entry, g_mpSettings.DOS_Volume, std::min<size_t>(wantLength, 11)) != 0) return 0;
  }
  return 1;
}

int udisk_GetFat32Layout(uint32_t* capacity, uint32_t* fatSectors, uint16_t* reserved, uint32_t alignment) {
  if (!capacity || !fatSectors || !reserved) return 0;
  const bool override = g_mpSettings.ID47 != 0 && g_mpSettings.ID48 != 0;
  return Fat32LayoutLookup(capacity, fatSectors, reserved, alignment, g_mpSettings.FAT32 != 0, override,
                           g_mpSettings.ID47, uint32_t(g_mpSettings.ID48));
}

int udisk_GetClipCapacity(uint32_t* capacity, uint32_t alignment) {
  if (!capacity) return 2;
  const bool override = g_mpSettings.ID47 != 0 && g_mpSettings.ID48 != 0;
  return Fat32ClipLookup(capacity, alignment, g_mpSettings.FAT32 != 0, override, g_mpSettings.ID53);
}
