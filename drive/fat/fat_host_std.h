#pragma once
// IFatHost over the C++ standard file system library: native builds, tools
// and tests. Folders are listed sorted by name; the host keeps no 8.3
// aliases, so the importer forms its own "~N" ones. Names are taken as
// UTF-8.
#include <optional>

#include "drive/fat/fat_host.h"

class CStdFatHost : public IFatHost {
 public:
  // fixedTime: stamp every entry with this time instead of its own (for
  // reproducible images).
  explicit CStdFatHost(std::optional<FatTimestamp> fixedTime = std::nullopt) : fixedTime_(fixedTime) {}

  char Separator() const override;
  bool GetAttributes(const std::string& path, uint32_t* attributes) override;
  bool GetFolderId(const std::string& path, HostFolderId* id) override;
  bool ListFolder(const std::string& path, std::vector<std::string>* names) override;
  bool GetShortName(const std::string& path, std::string* shortName) override;
  bool ToUtf16(const std::string& text, std::u16string* out) override;
  bool GetLastWriteTime(const std::string& path, FatTimestamp* localTime) override;
  std::unique_ptr<IHostFile> OpenFile(const std::string& path) override;

 private:
  std::optional<FatTimestamp> fixedTime_;
};

// Strict UTF-8 to UTF-16; false on malformed input.
bool Utf8ToUtf16(const std::string& text, std::u16string* out);
