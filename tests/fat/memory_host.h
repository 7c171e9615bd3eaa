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
  bool link = false;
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
  bool GetAttributes(const std::string& path, uint32_t* a) override {
    for (const std::string& v : vanishOnAttributes)
      if (v == path) return false;
    auto it = entries.find(path);
    if (it == entries.end()) return false;
    const uint32_t kind = it->second.folder ? uint32_t(HOST_ATTR_DIRECTORY) : uint32_t(HOST_ATTR_ARCHIVE);
    *a = it->second.attributes | kind | (it->second.link ? uint32_t(HOST_ATTR_REPARSE_POINT) : 0u);
    return true;
  }
  bool ListFolder(const std::string& path, std::vector<std::string>* names) override {
    names->clear();
    const std::string prefix = path + "/";
    for (const auto& [p, e] : entries)
      if (p.rfind(prefix, 0) == 0 && p.find('/', prefix.size()) == std::string::npos) names->push_back(p.substr(prefix.size()));
    return true;
  }
  bool GetShortName(const std::string& path, std::string* s) override {
    auto it = entries.find(path);
    if (it == entries.end() || !it->second.shortName) return false;
    *s = *it->second.shortName;
    return true;
  }
  bool ToUtf16(const std::string& text, std::u16string* out) override { return Utf8ToUtf16(text, out); }
  bool GetLastWriteTime(const std::string& path, FatTimestamp* t) override {
    auto it = entries.find(path);
    if (it == entries.end()) return false;
    *t = it->second.time;
    return true;
  }
  std::unique_ptr<IHostFile> OpenFile(const std::string& path) override {
    if (beforeOpen) beforeOpen(path);
    auto it = entries.find(path);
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
      if (offset > e_.content.size() || length > e_.content.size() - offset) return false;
      std::copy_n(e_.content.data() + offset, length, out);
      return true;
    }

   private:
    const MemEntry& e_;
  };
};

}  // namespace fattest
