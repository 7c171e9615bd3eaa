#pragma once
// A host file system held in memory for the folder import: deterministic
// listings, times and content, short aliases on demand, and entries that
// vanish, fail to read or claim sizes no real file in a test should have.
#include <map>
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
  uint64_t claimedSize = 0;  // > content size: ReadWholeFile sees a file this large
  std::optional<std::string> shortName;
  FatTimestamp time{2024, 2, 29, 12, 34, 56};
  bool unreadable = false;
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
  HostReadResult ReadWholeFile(const std::string& path, uint64_t maxBytes, std::vector<uint8_t>* content) override {
    auto it = entries.find(path);
    if (it == entries.end()) return HostReadResult::OpenFailed;
    if (it->second.unreadable) return HostReadResult::ReadFailed;
    const uint64_t size = std::max<uint64_t>(it->second.claimedSize, it->second.content.size());
    if (size > maxBytes) return HostReadResult::TooLarge;
    *content = it->second.content;
    return HostReadResult::Ok;
  }
};

}  // namespace fattest
