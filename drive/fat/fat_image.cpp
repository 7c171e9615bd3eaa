#include "drive/fat/fat_image.h"

#include <algorithm>
#include <cstring>

std::mutex g_fatImageLock;

CFatImage::CFatImage(const FatImageArgs& a, const FatBuildOptions& options)
    : verifySystemAreaOnly_(a.verifySystemAreaOnly) {
  uint32_t type = a.fatType;
  if (type == FAT_TYPE_AUTO) type = ChooseFatType(a.totalSectors);
  FatVolumeArgs v;
  v.totalSectors = a.totalSectors;
  v.label = a.label;
  v.withMbr = a.withMbr;
  v.active = a.active;
  v.fat32TagRule = a.fat32TagRule;
  v.userClusterSize = a.userClusterSize;
  v.noAlign = a.noAlign;
  switch (type) {
    case FAT_TYPE_12:
      v.fat32TagRule = false;
      volume_ = std::make_unique<CFat12Volume>(v, options);
      break;
    case FAT_TYPE_16:
      v.fat32TagRule = false;
      volume_ = std::make_unique<CFat16Volume>(v, options);
      break;
    case FAT_TYPE_32:
      volume_ = std::make_unique<CFat32Volume>(v, options);
      break;
    default:
      return;  // no volume for an unknown type
  }
  if (!volume_->IsValid()) {
    volume_.reset();
    return;
  }
  volume_->SetFileReader([this](uint32_t file, uint64_t offset, uint32_t bytes, uint8_t* out) {
    return ReadHostBytes(file, offset, bytes, out);
  });
}

uint32_t CFatImage::ChooseFatType(uint32_t totalSectors) {
  if (totalSectors < 32768) return FAT_TYPE_12;
  if (totalSectors < 4194304) return FAT_TYPE_16;
  return FAT_TYPE_32;
}

const uint8_t* CFatImage::GetImageData() { return volume_ ? volume_->GetImageData() : nullptr; }

bool CFatImage::ReadImageSectors(uint64_t first, uint32_t count, uint8_t* buffer) {
  if (volume_) return volume_->ReadImageSectors(first, count, buffer);
  std::memset(buffer, 0, size_t(count) * 512);
  return true;
}

bool CFatImage::ReadHostBytes(uint32_t file, uint64_t offset, uint32_t bytes, uint8_t* out) {
  if (file >= files_.size()) return false;
  if (!open_ || openIndex_ != file) {
    if (!EndHostReads()) return false;
    const HostFileRef& ref = files_[file];
    open_ = ref.host->OpenFile(ref.path);
    if (!open_) {
      // A file that is still there but does not open is locked, not changed.
      uint32_t attributes = 0;
      const bool there = ref.host->GetAttributes(ref.path, &attributes);
      return Failed(file, there ? FileFault::Unreadable : FileFault::Changed);
    }
    openIndex_ = file;
    HostFileStamp now;
    if (!open_->Stamp(&now)) return Failed(file, FileFault::Unreadable);
    if (!(now == ref.stamp)) return Failed(file, FileFault::Changed);
  }
  return open_->ReadAt(offset, bytes, out) || ReadFailed(file);
}

bool CFatImage::ReadFailed(uint32_t file) {
  HostFileStamp now;
  if (open_->Stamp(&now) && !(now == files_[file].stamp)) return Failed(file, FileFault::Changed);
  return Failed(file, FileFault::Unreadable);
}

bool CFatImage::EndHostReads() {
  if (!open_) return true;
  HostFileStamp now;
  if (!open_->Stamp(&now)) return Failed(openIndex_, FileFault::Unreadable);
  if (!(now == files_[openIndex_].stamp)) return Failed(openIndex_, FileFault::Changed);
  open_.reset();
  return true;
}

bool CFatImage::Failed(uint32_t file, FileFault fault) {
  open_.reset();
  if (failedFile_.empty()) {
    failedFile_ = files_[file].path;
    fileFault_ = fault;
  }
  return false;
}

uint64_t CFatImage::GetImageSize() const { return volume_ ? volume_->GetImageSize() : 0; }

uint64_t CFatImage::GetUsedSize() const {
  if (!volume_) return 0;
  if (verifySystemAreaOnly_ && !volume_->Extents().empty()) return uint64_t(volume_->RootStart()) * 512;
  return GetImageSize() / 512 * 512;
}

bool CFatImage::ImportFolder(const std::string& path, IFatHost& host) {
  if (!volume_) return false;
  uint32_t attributes = 0;
  if (!host.GetAttributes(path, &attributes) || !(attributes & HOST_ATTR_DIRECTORY)) return false;
  volume_->ResetToRoot();
  bool ok;
  {
    std::lock_guard<std::mutex> lock(g_fatImageLock);
    status_ = FAT_IMPORT_OK;
    walking_.clear();
    HostFolderId top;
    if (host.GetFolderId(path, &top)) walking_.push_back(top);
    ok = ImportTree(path, host, 0);
    walking_.clear();
  }
  volume_->ResetToRoot();
  return ok && status_ == FAT_IMPORT_OK;
}

bool CFatImage::LeadsBackIntoTheWalk(const std::string& path, IFatHost& host, bool* known, HostFolderId* id) {
  *known = host.GetFolderId(path, id);
  return *known && std::find(walking_.begin(), walking_.end(), *id) != walking_.end();
}

bool CFatImage::ImportTree(const std::string& path, IFatHost& host, int depth) {
  uint32_t attributes = 0;
  if (!host.GetAttributes(path, &attributes) || !(attributes & HOST_ATTR_DIRECTORY)) return false;
  const char sep = host.Separator();
  std::vector<std::string> names;
  if (!host.ListFolder(path, &names)) {
    status_ = FAT_IMPORT_NOT_ADDED;
    return false;
  }
  // One attribute query per entry and pass: the answer that tells a folder
  // from a file is the one the entry is added with.
  for (const std::string& name : names) {
    if (name == "." || name == "..") continue;
    const std::string full = path + sep + name;
    uint32_t a = 0;
    const bool found = host.GetAttributes(full, &a);
    if (found && (a & HOST_ATTR_DIRECTORY)) continue;
    uint8_t shortName[11];
    if (!AddHostEntry(full, host, found ? &a : nullptr, shortName)) status_ = FAT_IMPORT_NOT_ADDED;
  }
  names.clear();
  if (!host.ListFolder(path, &names)) {
    status_ = FAT_IMPORT_NOT_ADDED;
    return false;
  }
  static const uint8_t kParent[11] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  for (const std::string& name : names) {
    if (name == "." || name == "..") continue;
    const std::string full = path + sep + name;
    uint32_t a = 0;
    if (!host.GetAttributes(full, &a) || !(a & HOST_ATTR_DIRECTORY)) continue;
    // Links and junctions are walked like the folders they lead to; one
    // that leads back to a folder of the current walk would copy that
    // folder into itself without end, and is not copied. A folder below
    // the depth bound is not copied either: it is where such a link ends
    // when the host cannot tell its folders apart.
    bool known = false;
    HostFolderId id;
    uint8_t shortName[11];
    if (depth >= HOST_FOLDER_DEPTH_MAX || LeadsBackIntoTheWalk(full, host, &known, &id) ||
        !AddHostEntry(full, host, &a, shortName) || !volume_->ChangeDirectory(shortName)) {
      status_ = FAT_IMPORT_NOT_ADDED;
      continue;
    }
    if (known) walking_.push_back(id);
    ImportTree(full, host, depth + 1);
    if (known) walking_.pop_back();
    volume_->ChangeDirectory(kParent);
  }
  return status_ == FAT_IMPORT_OK;
}

bool CFatImage::MakeEntryShortName(const std::string& path, IFatHost& host, uint8_t out[11]) {
  const char sep = host.Separator();
  std::string alias;
  if (host.GetShortName(path, &alias) && MakeShortName(alias, sep, out, &host)) return true;
  const std::string title = GetPathTitle(path, sep, &host);
  if (IsValidShortTitle(title, &host) && MakeShortName(title, sep, out, &host) && !volume_->HasShortName(out, out + 8))
    return true;
  // Every alias of a title is a function of its first numbered one and n,
  // and entries are never removed: the numbers below the one handed out
  // last for the same stem in this folder are all still taken, so the
  // search goes on from there (a folder of n similar names costs n
  // lookups, not n * n / 2).
  MakeNumberedAlias(title, 1, out, &host);
  std::string stem(reinterpret_cast<const char*>(out), 11);
  const uint32_t dir = volume_->CurrentDirectory();
  stem.append(reinterpret_cast<const char*>(&dir), sizeof dir);
  uint32_t& next = nextAlias_[stem];
  for (uint32_t n = std::max<uint32_t>(next, 1); n < 1000000; ++n) {
    if (n > 1) MakeNumberedAlias(title, n, out, &host);
    if (!volume_->HasShortName(out, out + 8)) {
      next = n;
      return true;
    }
  }
  next = 1000000;
  return false;
}

bool CFatImage::AddHostEntry(const std::string& path, IFatHost& host, const uint32_t* found, uint8_t shortName[11]) {
  if (!found) {
    status_ = FAT_IMPORT_VANISHED;
    return false;
  }
  const uint32_t attributes = *found;
  if (!MakeEntryShortName(path, host, shortName)) return false;
  std::u16string longName;
  if (!host.ToUtf16(GetPathTitle(path, host.Separator(), &host), &longName) || longName.size() > FAT_MAX_LONG_NAME)
    return false;
  FatTimestamp time;
  host.GetLastWriteTime(path, &time);
  const uint8_t attr = uint8_t(attributes & 0xFF);
  if (attributes & HOST_ATTR_DIRECTORY)
    return volume_->AddEntry(shortName, shortName + 8, &longName, time, attr | FAT_ATTR_DIRECTORY, nullptr, 0);

  // Only what the file is gets recorded here; its bytes are read when the
  // image is written, so a folder of any size costs its metadata.
  std::unique_ptr<IHostFile> file = host.OpenFile(path);
  HostFileStamp stamp;
  if (!file || !file->Stamp(&stamp)) {
    status_ = FAT_IMPORT_READ_FAILED;
    return false;
  }
  if (stamp.size > 0xFFFFFFFFull) {
    status_ = FAT_IMPORT_NOT_ADDED;  // FAT cannot hold 4 GB or more in one file
    return false;
  }
  const uint32_t index = uint32_t(files_.size());
  files_.push_back(HostFileRef{path, stamp, &host});
  if (!volume_->AddFileEntry(shortName, shortName + 8, &longName, time, attr, index, stamp.size)) {
    status_ = FAT_IMPORT_NOT_ADDED;
    return false;
  }
  return true;
}
