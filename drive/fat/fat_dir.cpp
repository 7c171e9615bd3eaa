// Directory writer of CFatVolume: entries with long names, folders, chains.
#include <algorithm>
#include <cstring>

#include "settings/byte_order.h"
#include "drive/fat/fat_volume.h"

using qel::GetLE16;
using qel::PutLE16;
using qel::PutLE32;

namespace {

void StoredShortName(const uint8_t base[8], const uint8_t ext[3], uint8_t out[11]) {
  std::memcpy(out, base, 8);
  std::memcpy(out + 8, ext, 3);
  // 0xE5 in the first byte marks a deleted entry; a name starting with that
  // character (a Shift-JIS lead byte) is stored as 0x05.
  if (out[0] == 0xE5) out[0] = 0x05;
}

// Rotates the 8-bit sum right by one before adding each byte, so the order of the characters
// counts: 0x01 becomes 0x80 before the next byte is added. The name must already be in its stored
// form, with 0xE5 replaced by 0x05, or the long-name entries would not match their short entry.
uint8_t ShortNameChecksum(const uint8_t name[11]) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + name[i]);
  return sum;
}

// Byte positions of the 13 UTF-16 units in a long-name entry. The gaps leave room for the
// attribute at byte 11, the checksum at 13 and the first-cluster field at 26.
constexpr int kLfnCharOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

}  // namespace

// Directory 0 stands for the root. On FAT32 the root is an ordinary chain from cluster 2; on
// FAT12/16 the 0 is kept and leads to the fixed root area.
uint32_t CFatVolume::DirFirstCluster(uint32_t dir) const {
  if (dir == 0) return fatType_ == FAT_TYPE_32 ? 2 : 0;
  return dir;
}

bool CFatVolume::NextDirCluster(uint32_t cluster, uint32_t* next) const {
  if (IsFixedRoot(cluster)) return false;
  uint32_t v = GetFatEntry(cluster);
  // Valid cluster numbers run from 2 to clusterCount_ + 1, so with 100 clusters 101 is the last
  // one accepted. A broken link ends the walk just as an end mark does, and *next stays unset.
  if (IsEndOfChain(v) || v < 2 || v >= clusterCount_ + 2) return false;
  *next = v;
  return true;
}

// Calls visit(entry) for each used-or-free entry of the current directory up
// to its end marker; stops early when visit returns true.
template <typename F>
bool CFatVolume::ForEachDirEntry(F&& visit) {
  uint32_t cluster = DirFirstCluster(currentDir_);
  uint8_t sector[512];
  // A sound chain cannot have more links than the volume has clusters, so this bound ends the walk
  // even when the FAT links in a circle.
  for (uint32_t guard = 0; guard <= clusterCount_ + 2; ++guard) {
    const uint64_t start = DirAreaStart(cluster);
    for (uint32_t s = 0; s < DirAreaSectors(cluster); ++s) {
      store_.ReadSectors(start + s, 1, sector);
      for (int e = 0; e < 16; ++e) {
        const uint8_t* entry = sector + e * 32;
        if (entry[0] == 0x00) return false;
        if (visit(entry)) return true;
      }
    }
    if (!NextDirCluster(cluster, &cluster)) return false;
  }
  return false;
}

// The short-name set describes one directory only. Changing currentDir_ without dropping the set
// would test new names against the wrong folder.
void CFatVolume::SetCurrentDirectory(uint32_t dir) {
  currentDir_ = dir;
  shortNamesRead_ = false;
  shortNames_.clear();
}

// Reads the directory once, on the first question after a directory change, and answers later ones
// from memory. The comparison uses stored names, so a leading 0xE5 is looked up as 0x05.
bool CFatVolume::HasShortName(const uint8_t base[8], const uint8_t ext[3]) {
  uint8_t name[11];
  StoredShortName(base, ext, name);
  if (!shortNamesRead_) {
    ForEachDirEntry([&](const uint8_t* e) {
      if (e[0] != 0xE5 && e[11] != FAT_ATTR_LONG_NAME)
        shortNames_.emplace(reinterpret_cast<const char*>(e), 11);
      return false;
    });
    shortNamesRead_ = true;
  }
  return shortNames_.count(std::string(reinterpret_cast<const char*>(name), 11)) != 0;
}

// Expects the 11-byte space-padded form, without a dot. When no folder matches, the current
// directory stays as it was.
bool CFatVolume::ChangeDirectory(const uint8_t name[11]) {
  if (name[0] == '\\') {
    SetCurrentDirectory(0);
    return true;
  }
  uint32_t found = 0;
  bool ok = ForEachDirEntry([&](const uint8_t* e) {
    if (e[0] == 0xE5 || e[11] == FAT_ATTR_LONG_NAME || !(e[11] & FAT_ATTR_DIRECTORY)) return false;
    if (std::memcmp(e, name, 11) != 0) return false;
    found = GetLE16(e + 26);
    // FAT32 keeps the upper 16 bits of the cluster apart, at byte 20: high 0x0001 and low 0x0005
    // give 0x10005.
    if (fatType_ == FAT_TYPE_32) found |= uint32_t(GetLE16(e + 20)) << 16;
    return true;
  });
  if (!ok) return false;
  // A first cluster of 2 in a FAT32 ".." names the root, which is kept as 0.
  SetCurrentDirectory((fatType_ == FAT_TYPE_32 && found == 2) ? 0 : found);
  return true;
}

void CFatVolume::AddExtent(uint64_t firstSector, uint32_t count) {
  extents_.push_back(DirectoryExtent{uint32_t(firstSector), count});
}

void CFatVolume::WriteZeroCluster(uint32_t cluster) {
  // The device keeps whatever an earlier image left there; every sector of a
  // new directory cluster must reach it as zero.
  store_.ZeroSectors(ClusterToSector(cluster), sectorsPerCluster_);
}

// Searches from the slot after *indexIo, so repeated calls yield different slots although none has
// been written yet. A negative index, or cluster 0xFFFFFFFF, starts at the head of the current
// directory. A chained directory grows by a cluster when it has no free slot left.
bool CFatVolume::FindFreeDirSlot(uint32_t* clusterIo, int32_t* indexIo) {
  if (!valid_) return false;
  uint32_t cluster = *clusterIo;
  int32_t index = *indexIo;
  // In a fixed root, cluster 0 is a real position and not a request to start over. Without this
  // test every piece of a long name would get the same slot.
  const bool continuingFixedRoot = cluster == 0 && index >= 0 && currentDir_ == 0 && fatType_ != FAT_TYPE_32;
  if (!continuingFixedRoot && (index < 0 || cluster == 0 || cluster == 0xFFFFFFFF)) {
    cluster = DirFirstCluster(currentDir_);
    index = -1;
  }
  uint8_t sector[512];
  for (uint32_t guard = 0; guard <= clusterCount_ + 2; ++guard) {
    const int32_t slots = int32_t(DirAreaSectors(cluster) * 16);
    const uint64_t start = DirAreaStart(cluster);
    int64_t loaded = -1;
    for (int32_t i = index + 1; i < slots; ++i) {
      // Sixteen entries share a sector, so a read is needed only when the slot enters another one:
      // slot 17 is entry 1 of sector 1.
      if (i / 16 != loaded) {
        loaded = i / 16;
        store_.ReadSectors(start + uint64_t(loaded), 1, sector);
      }
      const uint8_t first = sector[(i % 16) * 32];
      if (first == 0x00 || first == 0xE5) {
        *clusterIo = cluster;
        *indexIo = i;
        return true;
      }
    }
    // The fixed root has no chain to extend, so once its slots are used up the search fails.
    if (IsFixedRoot(cluster)) return false;
    const uint32_t v = GetFatEntry(cluster);
    if (IsEndOfChain(v)) {
      const uint32_t next = FindFreeCluster(cluster);
      if (IsEndOfChain(next)) return false;
      SetFatEntry(cluster, next);
      // The new cluster needs its end mark before the next allocation, or it would still look
      // free. It is zeroed before the loop reads it, so that its slots show as unused.
      SetFatEntry(next, FAT_SUBDIR_END_MARK);
      WriteZeroCluster(next);
      fatDirty_ = true;
      cluster = next;
    } else if (v < 2 || v >= clusterCount_ + 2) {
      return false;  // broken chain: never write outside the volume
    } else {
      cluster = v;
    }
    index = -1;
  }
  return false;
}

// The sector is read first because the store writes whole sectors and the other 15 entries must
// survive.
void CFatVolume::PutEntryAt(uint32_t cluster, int32_t index, const uint8_t* entry32) {
  uint8_t sector[512];
  const uint64_t s = DirAreaStart(cluster) + uint64_t(index / 16);
  store_.ReadSectors(s, 1, sector);
  std::memcpy(sector + (index % 16) * 32, entry32, 32);
  store_.WriteSectors(s, 1, sector);
}

bool CFatVolume::AddEntry(const uint8_t base[8], const uint8_t ext[3], const std::u16string* longName,
                          const FatTimestamp& time, uint8_t attributes, const uint8_t* content, uint64_t size) {
  return AddEntryWith(base, ext, longName, time, attributes, size,
                      [&](uint32_t c) { return WriteChainData(content, size, c); });
}

bool CFatVolume::AddFileEntry(const uint8_t base[8], const uint8_t ext[3], const std::u16string* longName,
                              const FatTimestamp& time, uint8_t attributes, uint32_t file, uint64_t size) {
  // Dropping the folder bit keeps a host file out of the branch that builds "." and "..", and lets
  // its size and data be written.
  return AddEntryWith(base, ext, longName, time, attributes & uint8_t(~FAT_ATTR_DIRECTORY), size,
                      [&](uint32_t c) { return WriteChainFile(file, size, c); });
}

// Shared path of both add calls: reserve the slots, write the long-name entries, find a data
// cluster, write the short entry, then let writeData fill the chain. A false return does not undo
// steps already taken.
template <typename F>
bool CFatVolume::AddEntryWith(const uint8_t base[8], const uint8_t ext[3], const std::u16string* longName,
                              const FatTimestamp& time, uint8_t attributes, uint64_t size, F&& writeData) {
  if (!valid_) return false;
  if (size > 0xFFFFFFFFull) return false;  // a FAT entry cannot record it
  const size_t nameLength = longName ? longName->size() : 0;
  if (nameLength > FAT_MAX_LONG_NAME) return false;
  if (HasShortName(base, ext)) return false;
  fatDirty_ = true;
  const bool folder = (attributes & FAT_ATTR_DIRECTORY) != 0;

  // Each long-name entry holds 13 units and one more slot goes to the short entry: 13 units need 2
  // slots, 14 need 3.
  const size_t n = nameLength ? (nameLength + 12) / 13 + 1 : 1;
  std::vector<std::pair<uint32_t, int32_t>> slots(n);
  uint32_t cluster = 0xFFFFFFFF;
  int32_t index = -1;
  for (size_t k = 0; k < n; ++k) {
    if (!FindFreeDirSlot(&cluster, &index)) return false;
    slots[k] = {cluster, index};
    // Slot 0 begins a directory area, so the whole area is recorded when the entry reaches it.
    if (index == 0) AddExtent(DirAreaStart(cluster), DirAreaSectors(cluster));
  }

  uint8_t name[11];
  StoredShortName(base, ext, name);
  const uint8_t checksum = ShortNameChecksum(name);
  for (size_t seq = 1; seq < n; ++seq) {
    uint8_t e[32] = {};
    // Pieces lie in reverse order, the last one first and flagged 0x40. With n = 3, slot 0 gets
    // 0x42, slot 1 gets 0x01 and slot 2 the short entry.
    e[0] = uint8_t(seq | (seq == n - 1 ? 0x40 : 0));
    for (int j = 0; j < 13; ++j) {
      const size_t at = (seq - 1) * 13 + size_t(j);
      // A single zero follows the text and 0xFFFF fills the rest. A name of exactly 13 units fills
      // its entry and gets no zero.
      const uint16_t ch = at < nameLength ? uint16_t((*longName)[at]) : at == nameLength ? 0x0000 : 0xFFFF;
      PutLE16(e + kLfnCharOffsets[j], ch);
    }
    e[11] = FAT_ATTR_LONG_NAME;
    e[13] = checksum;
    PutEntryAt(slots[n - 1 - seq].first, slots[n - 1 - seq].second, e);
  }

  // On a full volume the long-name entries stay without their short entry:
  // the entry is not added, and the import reports it.
  const uint32_t c = FindFreeCluster(1);
  if (IsEndOfChain(c)) return false;

  if (folder) {
    std::vector<uint8_t> first(size_t(sectorsPerCluster_) * 512, 0);
    for (size_t d = 0; d < 2 && first.size() >= 64; ++d) {
      uint8_t* e = &first[d * 32];
      std::memset(e, ' ', 11);
      e[0] = '.';
      if (d == 1) e[1] = '.';
      e[11] = attributes;
      // "." points to the new folder and ".." to its parent. A root parent is written as 0 on
      // FAT32 too, although its chain starts at 2.
      const uint32_t target = d == 0 ? c : currentDir_;
      PutLE16(e + 26, target & 0xFFFF);
      if (fatType_ == FAT_TYPE_32) PutLE16(e + 20, target >> 16);
    }
    store_.WriteSectors(ClusterToSector(c), sectorsPerCluster_, first.data());
    AddExtent(ClusterToSector(c), sectorsPerCluster_);
    // The chain is closed here because writeData runs for files only; until this line the FAT
    // still shows the cluster as free.
    SetFatEntry(c, FAT_END_OF_CHAIN);
  }

  // An empty file owns no cluster: its entry records 0 and the cluster found above stays free.
  const uint32_t firstCluster = (folder || size > 0) ? c : 0;
  uint8_t e[32] = {};
  std::memcpy(e, name, 11);
  e[11] = attributes;
  if (fatType_ == FAT_TYPE_32) PutLE16(e + 20, firstCluster >> 16);
  PutLE16(e + 22, FatTimeWord(time));
  PutLE16(e + 24, FatDateWord(time));
  PutLE16(e + 26, firstCluster & 0xFFFF);
  PutLE32(e + 28, folder ? 0 : uint32_t(size));
  PutEntryAt(slots[n - 1].first, slots[n - 1].second, e);
  // Keeps the set in step with the directory, so adding the same name again is refused without
  // rereading the sectors.
  if (shortNamesRead_) shortNames_.emplace(reinterpret_cast<const char*>(name), 11);

  if (!folder && size > 0) return writeData(c);
  return true;
}

bool CFatVolume::WriteChainData(const uint8_t* content, uint64_t size, uint32_t firstCluster) {
  if (!content || size == 0) return true;
  return WriteChain(size, firstCluster, [&](uint64_t sector, uint64_t done, uint64_t chunk) {
    uint8_t tail[512];
    const uint32_t whole = uint32_t(chunk / 512);
    if (whole) store_.WriteSectors(sector, whole, content + done);
    // The last partial sector goes through a zeroed buffer, which avoids reading past the content:
    // 1300 bytes become two whole sectors and a tail of 276.
    if (chunk % 512) {
      std::memset(tail, 0, sizeof tail);
      std::memcpy(tail, content + done + uint64_t(whole) * 512, size_t(chunk % 512));
      store_.WriteSectors(sector + whole, 1, tail);
    }
  });
}

bool CFatVolume::WriteChainFile(uint32_t file, uint64_t size, uint32_t firstCluster) {
  if (size == 0) return true;
  return WriteChain(size, firstCluster, [&](uint64_t sector, uint64_t done, uint64_t chunk) {
    // Only the file number, offset and length go to the store; no content is read here.
    store_.AddFileRun(sector, file, done, chunk);
  });
}

// Calls put once per cluster with its first sector, the bytes already done and the bytes it takes.
// With 4096-byte clusters, 10000 bytes go out as 4096, 4096 and 1808.
template <typename F>
bool CFatVolume::WriteChain(uint64_t size, uint32_t firstCluster, F&& put) {
  if (!valid_ || firstCluster < 2) return false;
  const uint64_t clusterBytes = uint64_t(sectorsPerCluster_) * 512;
  uint32_t current = firstCluster;
  uint64_t done = 0;
  bool full = false;
  for (;;) {
    const uint64_t chunk = std::min(size - done, clusterBytes);
    put(ClusterToSector(current), done, chunk);
    done += chunk;
    if (done >= size) break;
    const uint32_t next = FindFreeCluster(current);
    if (IsEndOfChain(next)) {
      full = true;
      break;
    }
    SetFatEntry(current, next);
    current = next;
  }
  // Reached on a full volume as well: the chain then ends at the last cluster written, and the
  // result is false.
  SetFatEntry(current, FAT_END_OF_CHAIN);
  fatDirty_ = true;
  return !full;
}
