#pragma once
// CFatImage: the facade the rest of the system builds FAT images with. It
// picks the FAT type, creates the volume, imports a host folder and hands out
// the image's sectors and sizes.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "drive/fat/fat_host.h"
#include "drive/fat/fat_volume.h"

// Held while a host folder is copied into any image: the one process-wide
// lock of the builder.
extern std::mutex g_fatImageLock;

// Import status codes.
enum : uint32_t {
  FAT_IMPORT_OK = 0,
  FAT_IMPORT_VANISHED = 35,   // a host entry vanished
  FAT_IMPORT_NOT_ADDED = 36,  // an entry was not added
  FAT_IMPORT_READ_FAILED = 37,
};

struct FatImageArgs {
  uint32_t totalSectors = 0;
  std::string label;
  uint32_t fatType = FAT_TYPE_AUTO;  // 0 FAT12, 1 FAT16, 2 FAT32, 3 automatic
  bool withMbr = false;
  bool active = false;
  bool fat32TagRule = false;
  uint32_t userClusterSize = 0;
  bool noAlign = false;
  // [FEATURE_SETTING] ID49: GetUsedSize covers the system area only.
  bool verifySystemAreaOnly = false;
};

class CFatImage {
 public:
  CFatImage(const FatImageArgs& args, const FatBuildOptions& options);
  ~CFatImage() = default;
  CFatImage(const CFatImage&) = delete;
  CFatImage& operator=(const CFatImage&) = delete;

  static uint32_t ChooseFatType(uint32_t totalSectors);

  // Null when the type argument is outside 0..3 or the volume cannot be laid
  // out for the size given.
  CFatVolume* Volume() const { return volume_.get(); }
  bool IsValid() const { return volume_ != nullptr; }
  uint32_t Status() const { return status_; }

  bool ImportFolder(const std::string& path, IFatHost& host);

  // The whole written extent as one buffer (materialised on each call);
  // null when a host file behind it cannot be read as imported.
  const uint8_t* GetImageData();
  // The same bytes sector by sector, without materialising the image. The
  // content of imported files is read from the host files here: false when
  // one of them is gone or changed (size or time) since the import, or
  // cannot be read; FailedFile() names it and FailedFileFault() says which.
  bool ReadImageSectors(uint64_t first, uint32_t count, uint8_t* buffer);
  // Closes the host file the reads left open, checking once more that it
  // is still the file imported; false (and FailedFile()) when it is not.
  bool EndHostReads();
  enum class FileFault {
    None,
    Changed,     // gone, or no longer the size or time it was imported with
    Unreadable,  // as imported, but it does not open or its reads fail
  };
  const std::string& FailedFile() const { return failedFile_; }
  FileFault FailedFileFault() const { return fileFault_; }
  uint64_t GetImageSize() const;
  uint64_t GetUsedSize() const;

 private:
  // depth: how far below the imported folder the path lies.
  bool ImportTree(const std::string& path, IFatHost& host, int depth);
  // `found`: the entry's host attributes, null when their query failed.
  bool AddHostEntry(const std::string& path, IFatHost& host, const uint32_t* found, uint8_t shortName[11]);
  bool MakeEntryShortName(const std::string& path, IFatHost& host, uint8_t out[11]);
  // True when the folder the path reaches is one the walk is inside; known
  // is false when the host cannot identify it.
  bool LeadsBackIntoTheWalk(const std::string& path, IFatHost& host, bool* known, HostFolderId* id);

  bool ReadHostBytes(uint32_t file, uint64_t offset, uint32_t bytes, uint8_t* out);
  // Records the first file that failed, and why; false.
  bool Failed(uint32_t file, FileFault fault);
  // Why a read of an opened file failed: its stamp tells a change from a
  // read error.
  bool ReadFailed(uint32_t file);

  // An imported file as the import saw it; its bytes are read when the
  // image is.
  struct HostFileRef {
    std::string path;
    HostFileStamp stamp;
    IFatHost* host;
  };

  std::unique_ptr<CFatVolume> volume_;
  std::vector<HostFileRef> files_;
  std::unique_ptr<IHostFile> open_;  // the file the last read came from
  uint32_t openIndex_ = 0;
  std::string failedFile_;
  FileFault fileFault_ = FileFault::None;
  // Per folder and alias stem (the first numbered alias plus the folder's
  // cluster): the number the next search for a free alias starts from.
  std::unordered_map<std::string, uint32_t> nextAlias_;
  // The folders the walk is inside, from the copied folder down.
  std::vector<HostFolderId> walking_;
  uint32_t status_ = FAT_IMPORT_OK;
  bool verifySystemAreaOnly_ = false;
};

// Name helpers over host paths (sep = the host's separator). `codePage`
// names the host whose double-byte characters the names may hold: their
// second bytes are never taken for a separator, nor upper-cased, nor judged
// as characters of their own. Null: single-byte names.
std::string GetPathTitle(const std::string& path, char sep, const IFatHost* codePage = nullptr);
std::string GetPathBaseName(const std::string& path, char sep, const IFatHost* codePage = nullptr);
std::string GetPathExtension(const std::string& path, char sep, const IFatHost* codePage = nullptr);
// Upper-cased, space-padded 8.3 fields; false when a part is too long.
bool MakeShortBase(const std::string& path, char sep, uint8_t base[8], const IFatHost* codePage = nullptr);
bool MakeShortName(const std::string& path, char sep, uint8_t name[11], const IFatHost* codePage = nullptr);
// A numbered alias ("LONGFI~1.TXT" style) for a long name; n >= 1.
void MakeNumberedAlias(const std::string& title, uint32_t n, uint8_t name[11], const IFatHost* codePage = nullptr);
// True when the title is a valid 8.3 name as it stands (apart from case).
bool IsValidShortTitle(const std::string& title, const IFatHost* codePage = nullptr);
