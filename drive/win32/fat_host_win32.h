#pragma once
// The host file system of the folder import on Windows: attributes, folder
// listings, the file system's own 8.3 aliases, the ANSI code page, local
// last-write times and shared-read file access, each through its Win32 call.
#include "drive/fat/fat_host.h"

class Win32FatHost final : public IFatHost {
 public:
  char Separator() const override { return '\\'; }
  bool GetAttributes(const std::string& path, uint32_t* attributes) override;
  bool GetFolderId(const std::string& path, HostFolderId* id) override;
  bool ListFolder(const std::string& path, std::vector<std::string>* names) override;
  bool GetShortName(const std::string& path, std::string* shortName) override;
  bool ToUtf16(const std::string& text, std::u16string* out) override;
  bool IsLeadByte(uint8_t c) const override;
  bool GetLastWriteTime(const std::string& path, FatTimestamp* localTime) override;
  std::unique_ptr<IHostFile> OpenFile(const std::string& path) override;
};
