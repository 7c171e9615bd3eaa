#pragma once
// What the setting loader and the tool-INI code need from the system: the
// profile functions, the INF parser over the setting INI, raw file reads and
// a random source. The product implements it with the Windows calls
// (app/win32/setting_io_win32.h); IniFileSettingIo (ini_file_io.h) reads the
// same files portably for tools and native tests.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qel::settings {

class ISettingIo {
 public:
  virtual ~ISettingIo() = default;

  // GetPrivateProfileString: at most bufChars - 1 characters.
  virtual std::string ProfileString(const char* section, const char* key, const char* def,
                                    const std::string& file, size_t bufChars) = 0;
  // GetPrivateProfileSection: the section's lines, each ended by a NUL, at
  // most bufChars - 2 characters in all.
  virtual std::string ProfileSection(const char* section, const std::string& file, size_t bufChars) = 0;
  // GetPrivateProfileInt, as a signed 32-bit value.
  virtual int32_t ProfileInt(const char* section, const char* key, int32_t def, const std::string& file) = 0;
  // WritePrivateProfileString; false on failure.
  virtual bool WriteProfileValue(const char* section, const char* key, const char* value,
                                  const std::string& file) = 0;

  // Old-style INF parser over one file at a time.
  virtual bool InfOpen(const std::string& path) = 0;
  virtual void InfClose() = 0;
  virtual bool InfHasKey(const char* section, const char* key) = 0;
  // Field `field` (1-based) of the key's line; false when absent or not a
  // number.
  virtual bool InfInt(const char* section, const char* key, unsigned field, int32_t* value) = 0;
  // Whole field text, however long (the caller cuts it).
  virtual bool InfString(const char* section, const char* key, unsigned field, std::string* value) = 0;

  // 64-bit size of a file that opens for reading.
  virtual bool FileSize(const std::string& path, uint64_t* size) = 0;
  // Up to maxBytes bytes from offset; false when the file does not open.
  virtual bool ReadFileRange(const std::string& path, uint64_t offset, size_t maxBytes,
                             std::vector<uint8_t>* out) = 0;
  // Calls fn for consecutive blocks of the whole file; false when it does
  // not open or a read fails.
  virtual bool ForEachFileBlock(const std::string& path,
                                const std::function<void(const uint8_t*, size_t)>& fn) = 0;

  // Seeds from the tick count the first time, then rand().
  virtual int32_t RandomNumber() = 0;
};

}  // namespace qel::settings
