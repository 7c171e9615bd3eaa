#pragma once
// The host file system as the folder import sees it. The Windows build
// answers with the real calls (drive/win32/fat_host_win32); CStdFatHost
// (fat_host_std.h) serves native builds and tests.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "drive/fat/fat_types.h"

// Host attribute bits (the Win32 FILE_ATTRIBUTE_* values).
enum : uint32_t {
  HOST_ATTR_READONLY = 0x01,
  HOST_ATTR_HIDDEN = 0x02,
  HOST_ATTR_SYSTEM = 0x04,
  HOST_ATTR_DIRECTORY = 0x10,
  HOST_ATTR_ARCHIVE = 0x20,
  HOST_ATTR_REPARSE_POINT = 0x400,  // link, junction or reparse-tagged file: followed like any entry
};

// Which folder a path reaches, whatever way it went (links and junctions
// included): two paths to one folder give equal ids.
struct HostFolderId {
  uint64_t volume = 0;
  uint64_t index = 0;
  bool operator==(const HostFolderId&) const = default;
};

// How deep a walk of host folders goes below the folder it copies, in the
// workers' folder import and the start-up pre-copy alike. Links are walked
// as folders, and a link back into the walk is only seen when the host can
// identify folders; on a host that gives every folder the index 0 a link
// loop ends here instead of never.
constexpr int HOST_FOLDER_DEPTH_MAX = 64;

// What tells a host file apart from a changed one: its size and its
// last-write time as the host keeps it (full resolution).
struct HostFileStamp {
  uint64_t size = 0;
  uint64_t writeTime = 0;
  bool operator==(const HostFileStamp&) const = default;
};

// A host file open for reading (shared read) while an image is built or
// written.
class IHostFile {
 public:
  virtual ~IHostFile() = default;
  virtual bool Stamp(HostFileStamp* stamp) = 0;
  // Exactly `length` bytes from `offset`; false when fewer can be read.
  virtual bool ReadAt(uint64_t offset, uint32_t length, uint8_t* out) = 0;
};

class IFatHost {
 public:
  virtual ~IFatHost() = default;
  // The path separator the host's paths use.
  virtual char Separator() const = 0;
  // Attributes of the entry itself; a link to a folder or a junction
  // carries the folder bit. False when the entry does not exist.
  virtual bool GetAttributes(const std::string& path, uint32_t* attributes) = 0;
  // The folder the path leads to; false when the host cannot tell.
  virtual bool GetFolderId(const std::string& path, HostFolderId* id) = 0;
  // Names in a folder, without "." and "..", in the order the import adds
  // them. False when the folder cannot be listed.
  virtual bool ListFolder(const std::string& path, std::vector<std::string>* names) = 0;
  // The 8.3 alias the host keeps for the last component of the path; false
  // when it keeps none (the importer then forms a numbered alias itself).
  virtual bool GetShortName(const std::string& path, std::string* shortName) = 0;
  // A name in the host's ANSI code page as UTF-16.
  virtual bool ToUtf16(const std::string& text, std::u16string* out) = 0;
  // Whether the byte starts a double-byte character of that code page; its
  // second byte may look like an ASCII letter or separator. None by default.
  virtual bool IsLeadByte(uint8_t) const { return false; }
  // Last-write time of the entry in local time.
  virtual bool GetLastWriteTime(const std::string& path, FatTimestamp* localTime) = 0;
  // Opens a file for reading; null when it does not open.
  virtual std::unique_ptr<IHostFile> OpenFile(const std::string& path) = 0;
};
