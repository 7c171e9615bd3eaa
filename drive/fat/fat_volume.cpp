/*
 * Lays out a FAT12, FAT16 or FAT32 volume in a sector store and keeps its allocation table in
 * memory. The base constructor writes the boot structures and derives the geometry; if that
 * succeeds, the leaf constructor seeds the first FAT entries and writes the root directory. Leaves
 * turn a cluster number into a byte offset for GetFatBytes and PutFatBytes, which grow the table
 * on demand and note the changed range. FlushFat copies that range to both FATs, and both read
 * methods call it before reading the store.
 */
#include "drive/fat/fat_volume.h"

#include <algorithm>
#include <cstring>

#include "settings/byte_order.h"

using qel::GetLE16;
using qel::GetLE32;
using qel::PutLE16;
using qel::PutLE32;

CFatVolume::CFatVolume(uint32_t fatType, const FatVolumeArgs& a, const FatBuildOptions& o)
    : noAlign_(a.noAlign),
      userClusterSize_(a.userClusterSize),
      fatType_(fatType),
      totalSectors_(a.totalSectors),
      label_(a.label),
      labelTime_(o.now) {
  FatRandom random(o.randomSeed);
  const bool align = o.alignReserved && !a.noAlign;
  fat32TagRule_ = align ? false : a.fat32TagRule;
  if (align && fatType == FAT_TYPE_32) {
    // The class table is asked for a slightly larger capacity; only its FAT
    // length and reserved count are used. No row: the unaligned layout.
    uint32_t capacity = a.totalSectors > 0xFFFFFFFFu - 128 ? 0xFFFFFFFFu : a.totalSectors + 128;
    uint32_t fatLength = 0;
    uint16_t reserved = 0;
    Fat32LayoutLookup(&capacity, &fatLength, &reserved, a.userClusterSize, o.oemFat32, o.layoutOverride,
                      o.overrideReserved, o.overrideFatSectors);
    layoutFatLength_ = fatLength;
    layoutReserved_ = reserved;
  }

  uint32_t volumeSectors = a.totalSectors;
  hasMbr_ = a.withMbr;
  if (hasMbr_) {
    if (a.totalSectors < FAT_MIN_MBR_IMAGE_SECTORS) return;
    volumeSectors = BuildMbr(mbrSector_, a.active, a.totalSectors - 63, 63, 32, random, o.forceActive);
    // Both values count as failure. Like the other early returns, this one leaves before valid_ is
    // set, and the leaf constructor then adds nothing.
    if (volumeSectors == 0 || volumeSectors == 0xFFFFFFFF) return;
    mbrSector_[0x1C2] = fatType == FAT_TYPE_12 ? 0x01 : fatType == FAT_TYPE_16 ? 0x06 : 0x0B;
  }

  FatLayout layout;
  if (fatType == FAT_TYPE_32) {
    Fat32BootArgs b;
    b.sectors = volumeSectors;
    b.label = a.label;
    b.hasMbr = hasMbr_;
    b.active = a.active;
    b.sectorsPerCluster =
        GetFat32SectorsPerCluster(volumeSectors, fat32TagRule_, userClusterSize_, o.oemFat32, o.ispCodeName);
    if (align) {
      b.layoutReserved = layoutReserved_;
      b.layoutFatLength = layoutFatLength_;
    }
    layout = BuildFat32BootSector(fat32BootSector_, fsInfoSector_, b, random);
  } else {
    Fat1216BootArgs b;
    b.sectors = volumeSectors;
    b.fat16 = fatType == FAT_TYPE_16;
    b.label = a.label;
    b.hasMbr = hasMbr_;
    b.active = a.active;
    b.align = align;
    layout = BuildFat1216BootSector(bootSector_, b, random);
  }
  clusterCount_ = layout.clusterCount;
  if (clusterCount_ == 0) return;

  // The geometry is read back from the finished boot sector, so the FATs and the root go where its
  // fields say. Sector numbers count from the start of the image: with 63 hidden and 32 reserved
  // sectors the first FAT is at 95.
  const uint8_t* boot = BootSector();
  hiddenSectors_ = GetLE32(boot + 0x1C);
  fatStart_ = hiddenSectors_ + GetLE16(boot + 0x0E);
  fatSectors_ = fatType == FAT_TYPE_32 ? GetLE32(boot + 0x24) : GetLE16(boot + 0x16);
  sectorsPerCluster_ = boot[0x0D];
  fatSize_ = size_t(fatSectors_) * 512;

  const uint32_t rootArea = fatType == FAT_TYPE_32 ? sectorsPerCluster_ : 32;
  // Has to come before the writes below, which it would wipe, and must span both FATs, since
  // FlushFat leaves out zero sectors.
  store_.ZeroSectors(0, uint64_t(fatStart_) + 2ull * fatSectors_ + rootArea + 32);
  if (hasMbr_) store_.WriteSectors(0, 1, mbrSector_);
  if (fatType == FAT_TYPE_32) {
    uint8_t signature[512] = {};
    signature[510] = 0x55;
    signature[511] = 0xAA;
    // Boot sector, FSInfo and a signature sector, then the backup set six sectors on: with 63
    // hidden sectors, 63 to 65 and 69 to 71.
    for (uint32_t copy : {0u, 6u}) {
      store_.WriteSectors(hiddenSectors_ + copy, 1, fat32BootSector_);
      store_.WriteSectors(hiddenSectors_ + copy + 1, 1, fsInfoSector_);
      store_.WriteSectors(hiddenSectors_ + copy + 2, 1, signature);
    }
  } else {
    store_.WriteSectors(hiddenSectors_, 1, bootSector_);
    if (hasMbr_ && a.active) {
      // A second view of the same volume from sector 32, for BIOSes that boot
      // the first sector of a cylinder-32 layout.
      uint8_t view[512];
      std::memcpy(view, bootSector_, 512);
      // The view starts 31 sectors before the volume at 63, so its reserved count grows by 31 to
      // reach the same FAT: with 1 reserved sector, 32 + 32 = 63 + 1.
      PutLE16(view + 0x0E, GetLE16(view + 0x0E) + 31);
      PutLE16(view + 0x18, 32);
      PutLE32(view + 0x1C, 32);
      store_.WriteSectors(32, 1, view);
    }
  }
  fatDirty_ = true;
  currentDir_ = 0;
  rootStart_ = fatStart_ + 2 * fatSectors_;
  valid_ = true;
}

// Writes the whole root area, so it belongs to construction; a later call would erase the entries
// there. A label longer than 11 bytes is cut.
void CFatVolume::WriteRootDirectory() {
  const uint32_t sectors = fatType_ == FAT_TYPE_32 ? sectorsPerCluster_ : 32;
  std::vector<uint8_t> root(size_t(sectors) * 512, 0);
  if (!label_.empty()) {
    std::memset(root.data(), ' ', 11);
    std::memcpy(root.data(), label_.data(), std::min<size_t>(label_.size(), 11));
    root[11] = FAT_ATTR_VOLUME;
    PutLE16(&root[22], FatTimeWord(labelTime_));
    PutLE16(&root[24], FatDateWord(labelTime_));
  }
  store_.WriteSectors(rootStart_, sectors, root.data());
}

uint64_t CFatVolume::ClusterToSector(uint32_t cluster) const {
  const uint64_t root = uint64_t(fatStart_) + 2ull * fatSectors_;
  if (cluster < 2) return root;
  // Data starts behind the 32 root sectors with cluster 2: root at 100 and 4 sectors per cluster
  // put cluster 5 at 100 + 32 + 12 = 144.
  return root + 32 + uint64_t(cluster - 2) * sectorsPerCluster_;
}

uint64_t CFat32Volume::ClusterToSector(uint32_t cluster) const {
  const uint64_t root = uint64_t(FatStart()) + 2ull * FatSectors();
  if (cluster < 2) return root;
  // There is no separate root area: cluster 2 is the root's own and maps to the same sector as
  // values below 2.
  return root + uint64_t(cluster - 2) * SectorsPerCluster();
}

uint32_t CFatVolume::ScanFreeCluster(uint32_t after, uint32_t noFreeValue) {
  if (!valid_ || clusterCount_ < 3) return noFreeValue;
  const uint32_t limit = clusterCount_ - 2;
  // Clusters below lowestFree_ are taken, so a search from at or below it skips ahead. One that
  // starts higher proves nothing about the gap and leaves the mark alone: with the mark at 10,
  // after = 20 starts at 21. This holds while no used cluster is set back to zero.
  const bool fromLowest = after + 1 <= lowestFree_;
  uint32_t c = fromLowest ? lowestFree_ : after + 1;
  for (; c < limit; ++c) {
    if (GetFatEntry(c) == 0) {
      if (fromLowest) lowestFree_ = c;
      return c;
    }
  }
  if (fromLowest) lowestFree_ = limit;
  return noFreeValue;
}

void CFatVolume::FlushFat() {
  if (!fatDirty_ || !valid_) return;
  // FAT sectors that are still all zero are zero in the store already (the
  // construction covered both FATs); only the used part costs memory.
  // Sectors outside the changed part hold what the last flush put there.
  static const uint8_t zero[512] = {};
  const uint32_t to = uint32_t(std::min<size_t>(fat_.size() / 512, (dirtyTo_ + 511) / 512));
  for (uint32_t i = uint32_t(std::min<size_t>(dirtyFrom_ / 512, to)); i < to; ++i) {
    const uint8_t* s = fat_.data() + size_t(i) * 512;
    // Needs a sector once flushed with entries not to become all zero again; the store would keep
    // the old entries.
    if (std::memcmp(s, zero, 512) == 0) continue;
    store_.WriteSectors(uint64_t(fatStart_) + i, 1, s);
    store_.WriteSectors(uint64_t(fatStart_) + fatSectors_ + i, 1, s);
  }
  fatDirty_ = false;
  dirtyFrom_ = SIZE_MAX;
  dirtyTo_ = 0;
}

// Bytes past the end of fat_ read as zero, a free cluster. With 512 bytes held, FAT12 cluster 341
// begins at byte 511 and takes just its low byte from the buffer.
uint32_t CFatVolume::GetFatBytes(size_t offset, size_t length) const {
  if (offset + length <= fat_.size()) return length == 2 ? GetLE16(&fat_[offset]) : GetLE32(&fat_[offset]);
  uint32_t value = 0;  // past the written part: zero
  for (size_t i = 0; i < length && offset + i < fat_.size(); ++i) value |= uint32_t(fat_[offset + i]) << (8 * i);
  return value;
}

void CFatVolume::PutFatBytes(size_t offset, size_t length, uint32_t value) {
  if (offset + length > fat_.size()) {
    // Grown by whole sectors, at least doubling, never past the FAT's size.
    const size_t need = (offset + length + 511) / 512 * 512;
    // The cap still leaves room for the write because each SetFatEntry checks FatByteSize() first.
    fat_.resize(std::min(fatSize_, std::max(need, fat_.size() * 2)), 0);
  }
  if (length == 2)
    PutLE16(&fat_[offset], uint16_t(value));
  else
    PutLE32(&fat_[offset], value);
  fatDirty_ = true;
  dirtyFrom_ = std::min(dirtyFrom_, offset);
  dirtyTo_ = std::max(dirtyTo_, offset + length);
}

bool CFatVolume::ReadImageSectors(uint64_t first, uint32_t count, uint8_t* buffer) {
  FlushFat();
  return store_.ReadSectors(first, count, buffer);
}

// The buffer belongs to the volume and is refilled on each call, so an earlier pointer must not be
// used after the next one.
const uint8_t* CFatVolume::GetImageData() {
  FlushFat();
  const uint64_t bytes = GetImageSize();
  flat_.assign(size_t(bytes), 0);
  const uint64_t sectors = bytes / 512;
  for (uint64_t s = 0; s < sectors;) {
    uint32_t n = uint32_t(std::min<uint64_t>(sectors - s, 8192));
    if (!store_.ReadSectors(s, n, flat_.data() + size_t(s) * 512)) return nullptr;
    s += n;
  }
  return flat_.data();
}

// ---- leaves ----

CFat12Volume::CFat12Volume(const FatVolumeArgs& args, const FatBuildOptions& options)
    : CFatVolume(FAT_TYPE_12, args, options) {
  if (!IsValid()) return;
  SetFatEntry(0, 0xFF8);
  SetFatEntry(1, 0xFFF);
  WriteRootDirectory();
}

uint32_t CFat12Volume::GetFatEntry(uint32_t cluster) const {
  const size_t off = size_t(cluster) * 3 / 2;
  // Out of range reads as in use, so a scan cannot pick a cluster the FAT has no entry for.
  if (off + 1 >= FatByteSize()) return 0xFFF;
  const uint32_t pair = GetFatBytes(off, 2);
  return (cluster & 1) ? pair >> 4 : pair & 0xFFF;
}

void CFat12Volume::SetFatEntry(uint32_t cluster, uint32_t value) {
  const size_t off = size_t(cluster) * 3 / 2;
  if (off + 1 >= FatByteSize()) return;
  uint32_t pair = GetFatBytes(off, 2);
  value &= 0xFFF;
  // Two entries share three bytes: clusters 2 and 3 both use byte 4, and the mask keeps the
  // neighbour's half of it.
  pair = (cluster & 1) ? (pair & 0x000F) | (value << 4) : (pair & 0xF000) | value;
  PutFatBytes(off, 2, pair);
}

CFat16Volume::CFat16Volume(const FatVolumeArgs& args, const FatBuildOptions& options)
    : CFatVolume(FAT_TYPE_16, args, options) {
  if (!IsValid()) return;
  SetFatEntry(0, 0xFFF8);
  SetFatEntry(1, 0xFFFF);
  WriteRootDirectory();
}

uint32_t CFat16Volume::GetFatEntry(uint32_t cluster) const {
  const size_t off = size_t(cluster) * 2;
  if (off + 2 > FatByteSize()) return 0xFFFF;
  return GetFatBytes(off, 2);
}

void CFat16Volume::SetFatEntry(uint32_t cluster, uint32_t value) {
  const size_t off = size_t(cluster) * 2;
  if (off + 2 > FatByteSize()) return;
  PutFatBytes(off, 2, value & 0xFFFF);
}

CFat32Volume::CFat32Volume(const FatVolumeArgs& args, const FatBuildOptions& options)
    : CFatVolume(FAT_TYPE_32, args, options) {
  if (!IsValid()) return;
  SetFatEntry(0, 0xFFFFFFF8);
  SetFatEntry(1, 0x0FFFFFFF);
  // Cluster 2 holds the root directory; the end mark makes it a chain of one and keeps
  // ScanFreeCluster from handing it out.
  SetFatEntry(2, 0x0FFFFFFF);
  WriteRootDirectory();
}

uint32_t CFat32Volume::GetFatEntry(uint32_t cluster) const {
  const size_t off = size_t(cluster) * 4;
  if (off + 4 > FatByteSize()) return 0xFFFFFFFF;
  return GetFatBytes(off, 4);
}

void CFat32Volume::SetFatEntry(uint32_t cluster, uint32_t value) {
  const size_t off = size_t(cluster) * 4;
  if (off + 4 > FatByteSize()) return;
  // All 32 bits are stored and read back as given, with no mask for the top four, so entry 0 reads
  // 0xFFFFFFF8.
  PutFatBytes(off, 4, value);
}
