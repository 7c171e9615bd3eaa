#pragma once
// One FAT12, FAT16 or FAT32 volume laid out in a CSectorImage: system area,
// in-memory FAT, directories and file data. The leaf classes supply the FAT
// entry format; everything else is shared.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "drive/fat/fat_boot.h"
#include "drive/fat/fat_types.h"
#include "drive/fat/sector_image.h"

// A directory cluster that received entries: what the partition builder
// re-reads after writing an image.
struct DirectoryExtent {
  uint32_t firstSector;
  uint32_t sectorCount;
};

// Directory-entry attribute bits a FAT volume knows.
enum : uint8_t {
  FAT_ATTR_READ_ONLY = 0x01,
  FAT_ATTR_HIDDEN = 0x02,
  FAT_ATTR_SYSTEM = 0x04,
  FAT_ATTR_VOLUME = 0x08,
  FAT_ATTR_DIRECTORY = 0x10,
  FAT_ATTR_ARCHIVE = 0x20,
  FAT_ATTR_LONG_NAME = 0x0F,
};

constexpr uint32_t FAT_END_OF_CHAIN = 0xFFFFFFFF;
constexpr uint32_t FAT_SUBDIR_END_MARK = 0x0FFFFFFF;
constexpr size_t FAT_MAX_LONG_NAME = 255;

struct FatVolumeArgs {
  uint32_t totalSectors = 0;
  std::string label;
  bool withMbr = false;
  bool active = false;
  bool fat32TagRule = false;
  uint32_t userClusterSize = 0;
  bool noAlign = false;
};

class CFatVolume {
 public:
  virtual ~CFatVolume() = default;
  CFatVolume(const CFatVolume&) = delete;
  CFatVolume& operator=(const CFatVolume&) = delete;

  // Slot order as the volume's interface fixes it.
  virtual uint32_t FindFreeCluster(uint32_t after) = 0;
  virtual uint32_t GetFatEntry(uint32_t cluster) const = 0;
  virtual uint64_t ClusterToSector(uint32_t cluster) const;
  virtual void SetFatEntry(uint32_t cluster, uint32_t value) = 0;
  virtual bool IsEndOfChain(uint32_t value) const = 0;

  // False when the requested volume cannot be laid out (too small, a cluster
  // size the type cannot hold); such a volume holds nothing.
  bool IsValid() const { return valid_; }

  // Directory writer.
  bool FindFreeDirSlot(uint32_t* cluster, int32_t* index);
  bool ChangeDirectory(const uint8_t name[11]);
  bool HasShortName(const uint8_t base[8], const uint8_t ext[3]);
  bool AddEntry(const uint8_t base[8], const uint8_t ext[3], const std::u16string* longName, const FatTimestamp& time,
                uint8_t attributes, const uint8_t* content, uint64_t size);
  // The same for a file whose `size` bytes stay in host file `file` of the
  // store's file reader: its clusters record where the bytes come from.
  bool AddFileEntry(const uint8_t base[8], const uint8_t ext[3], const std::u16string* longName,
                    const FatTimestamp& time, uint8_t attributes, uint32_t file, uint64_t size);
  bool WriteChainData(const uint8_t* content, uint64_t size, uint32_t firstCluster);
  bool WriteChainFile(uint32_t file, uint64_t size, uint32_t firstCluster);
  void ResetToRoot() { SetCurrentDirectory(0); }
  uint32_t CurrentDirectory() const { return currentDir_; }

  // Image access. Flush copies a changed FAT into both FAT areas of the store.
  void FlushFat();
  // False when a host file behind the sectors could not be read.
  bool ReadImageSectors(uint64_t first, uint32_t count, uint8_t* buffer);
  const uint8_t* GetImageData();
  uint64_t GetImageSize() const { return store_.GetByteSize(); }
  const CSectorImage& Store() const { return store_; }
  void SetFileReader(CSectorImage::FileReader reader) { store_.SetFileReader(std::move(reader)); }

  uint32_t FatTypeCode() const { return fatType_; }
  uint32_t RootStart() const { return rootStart_; }
  uint32_t FatStart() const { return fatStart_; }
  uint32_t FatSectors() const { return fatSectors_; }
  uint32_t SectorsPerCluster() const { return sectorsPerCluster_; }
  uint32_t ClusterCount() const { return clusterCount_; }
  uint32_t HiddenSectors() const { return hiddenSectors_; }
  uint32_t TotalSectors() const { return totalSectors_; }
  uint32_t LayoutReserved() const { return layoutReserved_; }
  uint32_t LayoutFatLength() const { return layoutFatLength_; }
  bool HasMbr() const { return hasMbr_; }
  const std::vector<DirectoryExtent>& Extents() const { return extents_; }
  const uint8_t* MbrSector() const { return mbrSector_; }
  const uint8_t* BootSector() const { return fatType_ == FAT_TYPE_32 ? fat32BootSector_ : bootSector_; }
  const uint8_t* FsInfoSector() const { return fsInfoSector_; }

 protected:
  CFatVolume(uint32_t fatType, const FatVolumeArgs& args, const FatBuildOptions& options);
  // Step 10 of the construction, after the leaf has set its first FAT entries.
  void WriteRootDirectory();
  uint32_t ScanFreeCluster(uint32_t after, uint32_t noFreeValue);
  size_t FatByteSize() const { return fatSize_; }
  // The little-endian value of FAT bytes [offset, offset + length), length
  // 2 or 4, inside the FAT (the leaves bound their offsets).
  uint32_t GetFatBytes(size_t offset, size_t length) const;
  void PutFatBytes(size_t offset, size_t length, uint32_t value);

 private:
  uint32_t DirFirstCluster(uint32_t dir) const;
  bool IsFixedRoot(uint32_t cluster) const { return cluster == 0 && fatType_ != FAT_TYPE_32; }
  uint32_t DirAreaSectors(uint32_t cluster) const { return IsFixedRoot(cluster) ? 32 : sectorsPerCluster_; }
  uint64_t DirAreaStart(uint32_t cluster) const { return IsFixedRoot(cluster) ? rootStart_ : ClusterToSector(cluster); }
  bool NextDirCluster(uint32_t cluster, uint32_t* next) const;
  template <typename F>
  bool ForEachDirEntry(F&& visit);
  void WriteZeroCluster(uint32_t cluster);
  void AddExtent(uint64_t firstSector, uint32_t count);
  void SetCurrentDirectory(uint32_t dir);
  void PutEntryAt(uint32_t cluster, int32_t index, const uint8_t* entry32);
  // The entry itself; `writeData` then fills a file's chain from cluster c.
  template <typename F>
  bool AddEntryWith(const uint8_t base[8], const uint8_t ext[3], const std::u16string* longName,
                    const FatTimestamp& time, uint8_t attributes, uint64_t size, F&& writeData);
  // Chains `size` bytes from firstCluster on; put(sector, byteOffset, bytes)
  // stores one cluster's share.
  template <typename F>
  bool WriteChain(uint64_t size, uint32_t firstCluster, F&& put);

  bool fat32TagRule_ = false;
  bool noAlign_ = false;
  uint32_t userClusterSize_ = 0;
  uint32_t rootStart_ = 0;
  uint32_t sectorsPerCluster_ = 0;
  uint32_t layoutReserved_ = 0;
  uint32_t layoutFatLength_ = 0;
  std::vector<DirectoryExtent> extents_;
  uint32_t fatType_ = 0;
  CSectorImage store_;
  // The FAT up to the last sector an entry was written to; the rest of its
  // fatSize_ bytes is zero and held nowhere (clusters are handed out from
  // the lowest, so a large volume with a small folder keeps a small FAT).
  std::vector<uint8_t> fat_;
  size_t fatSize_ = 0;
  // The part of the FAT changed since the last flush: only its sectors are
  // copied to the store again.
  size_t dirtyFrom_ = SIZE_MAX;
  size_t dirtyTo_ = 0;
  uint32_t totalSectors_ = 0;
  bool hasMbr_ = false;
  uint32_t hiddenSectors_ = 0;
  uint32_t fatStart_ = 0;
  uint32_t fatSectors_ = 0;
  uint32_t clusterCount_ = 0;
  uint32_t currentDir_ = 0;
  uint8_t mbrSector_[512] = {};
  uint8_t bootSector_[512] = {};
  uint8_t fat32BootSector_[512] = {};
  uint8_t fsInfoSector_[512] = {};
  bool fatDirty_ = false;

  bool valid_ = false;
  // Short names of the current directory, read once per directory change:
  // a folder of n entries then costs n lookups, not n directory scans.
  std::unordered_set<std::string> shortNames_;
  bool shortNamesRead_ = false;
  std::string label_;
  FatTimestamp labelTime_;
  uint32_t lowestFree_ = 2;  // every cluster below is taken (clusters are never freed)
  std::vector<uint8_t> flat_;
};

class CFat12Volume final : public CFatVolume {
 public:
  CFat12Volume(const FatVolumeArgs& args, const FatBuildOptions& options);
  uint32_t FindFreeCluster(uint32_t after) override { return ScanFreeCluster(after, 0xFFF); }
  uint32_t GetFatEntry(uint32_t cluster) const override;
  void SetFatEntry(uint32_t cluster, uint32_t value) override;
  bool IsEndOfChain(uint32_t value) const override { return (value & 0xFF8) == 0xFF8; }
};

class CFat16Volume final : public CFatVolume {
 public:
  CFat16Volume(const FatVolumeArgs& args, const FatBuildOptions& options);
  uint32_t FindFreeCluster(uint32_t after) override { return ScanFreeCluster(after, 0xFFFF); }
  uint32_t GetFatEntry(uint32_t cluster) const override;
  void SetFatEntry(uint32_t cluster, uint32_t value) override;
  bool IsEndOfChain(uint32_t value) const override { return (value & 0xFFF8) == 0xFFF8; }
};

class CFat32Volume final : public CFatVolume {
 public:
  CFat32Volume(const FatVolumeArgs& args, const FatBuildOptions& options);
  uint32_t FindFreeCluster(uint32_t after) override { return ScanFreeCluster(after, 0xFFFFFFFF); }
  uint32_t GetFatEntry(uint32_t cluster) const override;
  uint64_t ClusterToSector(uint32_t cluster) const override;
  void SetFatEntry(uint32_t cluster, uint32_t value) override;
  bool IsEndOfChain(uint32_t value) const override { return (value & 0x0FFFFFF8) == 0x0FFFFFF8; }
};
