#pragma once
// A host file system held in memory for the folder import: deterministic
// listings, times and content, short aliases on demand, and entries that
// vanish, fail to read or claim sizes no real file in a test should have.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drive/fat/fat_host.h"
#include "drive/fat/fat_host_std.h"

namespace fattest {

struct MemEntry {
  bool folder = false;
  uint32_t attributes = 0;  // added to the folder / archive bit
  std::vector<uint8_t> content;
  uint64_t claimedSize = 0;  // > content size: the file claims to be this large
  std::optional<std::string> shortName;
  FatTimestamp time{2024, 2, 29, 12, 34, 56};
  bool unreadable = false;  // does not open (locked)
  bool readFails = false;   // opens, but its reads fail (an I/O error, a locked range)
  bool link = false;        // reparse-tagged (a placeholder file, a junction kept here)
  std::string linkTo;       // a link: the path it leads to, whose entries it shows
};

class MemoryHost : public IFatHost {
 public:
  std::map<std::string, MemEntry> entries;  // full paths with '/' separators
  std::vector<std::string> vanishOnAttributes;  // listed, then gone

  MemEntry& Folder(const std::string& path) {
    MemEntry& e = entries[path];
    e.folder = true;
    return e;
  }
  MemEntry& File(const std::string& path, const std::string& text) {
    MemEntry& e = entries[path];
    e.content.assign(text.begin(), text.end());
    return e;
  }

  char Separator() const override { return '/'; }
  // The path with every link on its way replaced by where it leads.
  std::string Resolve(const std::string& path) const {
    std::string at;
    for (size_t i = 1, guard = 0; i <= path.size() && guard < 1024; ++guard) {
      size_t j = path.find('/', i);
      if (j == std::string::npos) j = path.size();
      at += "/" + path.substr(i, j - i);
      auto it = entries.find(at);
      if (it != entries.end() && !it->second.linkTo.empty()) at = it->second.linkTo;
      i = j + 1;
    }
    return at;
  }
  // The entry itself: the links on its way resolved, not the last one.
  std::string Self(const std::string& path) const {
    const size_t cut = path.find_last_of('/');
    return cut == std::string::npos ? path : Resolve(path.substr(0, cut)) + path.substr(cut);
  }
  bool GetAttributes(const std::string& path, uint32_t* a) override {
    for (const std::string& v : vanishOnAttributes)
      if (v == path) return false;
    auto self = entries.find(Self(path));
    auto it = entries.find(Resolve(path));
    if (self == entries.end() || it == entries.end()) return false;
    const uint32_t kind = it->second.folder ? uint32_t(HOST_ATTR_DIRECTORY) : uint32_t(HOST_ATTR_ARCHIVE);
    const bool reparse = self->second.link || !self->second.linkTo.empty();
    *a = self->second.attributes | kind | (reparse ? uint32_t(HOST_ATTR_REPARSE_POINT) : 0u);
    return true;
  }
  // False: the host gives every folder the index 0, and cannot tell one
  // from another.
  bool folderIds = true;
  bool GetFolderId(const std::string& path, HostFolderId* id) override {
    if (!folderIds) return false;
    auto it = entries.find(Resolve(path));
    if (it == entries.end() || !it->second.folder) return false;
    id->volume = 1;
    id->index = uint64_t(std::distance(entries.begin(), it));
    return true;
  }
  bool ListFolder(const std::string& path, std::vector<std::string>* names) override {
    names->clear();
    const std::string prefix = Resolve(path) + "/";
    for (const auto& [p, e] : entries)
      if (p.rfind(prefix, 0) == 0 && p.find('/', prefix.size()) == std::string::npos) names->push_back(p.substr(prefix.size()));
    return true;
  }
  bool GetShortName(const std::string& path, std::string* s) override {
    auto it = entries.find(Self(path));
    if (it == entries.end() || !it->second.shortName) return false;
    *s = *it->second.shortName;
    return true;
  }
  bool ToUtf16(const std::string& text, std::u16string* out) override { return Utf8ToUtf16(text, out); }
  // Lead bytes of a double-byte code page the names are in; none when empty.
  std::function<bool(uint8_t)> leadBytes;
  bool IsLeadByte(uint8_t c) const override { return leadBytes && leadBytes(c); }
  bool GetLastWriteTime(const std::string& path, FatTimestamp* t) override {
    auto it = entries.find(Self(path));
    if (it == entries.end()) return false;
    *t = it->second.time;
    return true;
  }
  std::unique_ptr<IHostFile> OpenFile(const std::string& path) override {
    if (beforeOpen) beforeOpen(path);
    auto it = entries.find(Resolve(path));
    if (it == entries.end() || it->second.folder || it->second.unreadable) return nullptr;
    ++opened;
    return std::make_unique<MemFile>(it->second);
  }
  size_t opened = 0;
  // Called on every open, before the file is looked up: a test changes a
  // file between its import and the image's write here.
  std::function<void(const std::string&)> beforeOpen;

 private:
  // Reads the entry as it is at the time of each call: a test may change it
  // after the import.
  class MemFile : public IHostFile {
   public:
    explicit MemFile(const MemEntry& e) : e_(e) {}
    bool Stamp(HostFileStamp* s) override {
      s->size = std::max<uint64_t>(e_.claimedSize, e_.content.size());
      const FatTimestamp& t = e_.time;
      s->writeTime = ((((uint64_t(t.year) * 13 + t.month) * 32 + t.day) * 24 + t.hour) * 60 + t.minute) * 60 + t.second;
      return true;
    }
    bool ReadAt(uint64_t offset, uint32_t length, uint8_t* out) override {
      if (e_.readFails) return false;
      if (offset > e_.content.size() || length > e_.content.size() - offset) return false;
      std::copy_n(e_.content.data() + offset, length, out);
      return true;
    }

   private:
    const MemEntry& e_;
  };
};

}  // namespace fattest
