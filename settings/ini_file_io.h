#pragma once
// A portable ISettingIo over real files, following the observed behaviour of
// the Windows profile functions and the old-style INF parser. The programs
// use the Windows calls themselves; this serves the native tools and tests,
// and the Windows tests check both against the same fixture files.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "settings/setting_io.h"

namespace qel::settings {

class IniFileSettingIo : public ISettingIo {
 public:
  // seed: start of the pseudo-random sequence (tests fix it).
  explicit IniFileSettingIo(uint32_t seed = 1) : rand_(seed) {}

  std::string ProfileString(const char* section, const char* key, const char* def, const std::string& file,
                            size_t bufChars) override;
  std::string ProfileSection(const char* section, const std::string& file, size_t bufChars) override;
  int32_t ProfileInt(const char* section, const char* key, int32_t def, const std::string& file) override;
  bool WriteProfileValue(const char* section, const char* key, const char* value,
                          const std::string& file) override;

  bool InfOpen(const std::string& path) override;
  void InfClose() override;
  bool InfHasKey(const char* section, const char* key) override;
  bool InfInt(const char* section, const char* key, unsigned field, int32_t* value) override;
  bool InfString(const char* section, const char* key, unsigned field, std::string* value) override;

  bool FileSize(const std::string& path, uint64_t* size) override;
  bool ReadFileRange(const std::string& path, uint64_t offset, size_t maxBytes, std::vector<uint8_t>* out) override;
  bool ForEachFileBlock(const std::string& path, const std::function<void(const uint8_t*, size_t)>& fn) override;
  int32_t RandomNumber() override;

  // Windows paths ("C:\x", "a\b") as this host opens them.
  static std::string HostPath(const std::string& path);
  // The profile functions' integer reading: white space, sign, 0x / 0o / 0b
  // prefix or decimal, digits up to the first other character, 32-bit wrap.
  static std::optional<int32_t> ParseProfileInt(const std::string& text);
  // A key's text as the profile functions hand it back: up to a NUL, blanks
  // trimmed, one pair of matching quotes stripped.
  static std::string_view ProfileValue(std::string_view raw);

  // Section and key, both lower case and joined by a NUL, to the value of
  // the key's first line.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using ProfileIndex = std::unordered_map<std::string, std::string, NameHash, std::equal_to<>>;

 protected:
  // The whole file as bytes; false when it does not open. A subclass may
  // serve the files from memory (the fuzz targets do).
  virtual bool LoadText(const std::string& path, std::string* out);
  virtual bool StoreText(const std::string& path, const std::string& text);
  // A stamp that changes whenever the file's text does, for files whose
  // changes are known (in memory); 0: unknown, the file is read every time.
  virtual uint64_t TextStamp(const std::string&) { return 0; }

 private:
  struct InfLine {
    std::string key;  // lower case; empty for a line without '='
    std::vector<std::string> fields;
  };
  using InfSections = std::map<std::string, std::vector<InfLine>>;
  static void SplitInfLine(std::string_view raw, InfLine* line, bool* sawEq);
  const InfLine* FindInfLine(const char* section, const char* key) const;
  const ProfileIndex* Profile(const std::string& file);
  bool FindProfileValue(const std::string& file, const char* section, const char* key, std::string* value);

  struct ProfileCache {
    std::string text;
    ProfileIndex index;
    uint64_t stamp = 0;
  };
  static constexpr size_t kProfileCacheFiles = 8;
  const ProfileIndex* Remember(const std::string& file, ProfileCache* cache);
  std::map<std::string, ProfileCache> profiles_;
  // The file asked for last, which the next key is most often of.
  ProfileCache* last_ = nullptr;
  std::string lastFile_;
  std::mutex profileLock_;  // one reader may serve several threads

  std::optional<InfSections> inf_;
  uint32_t rand_;
};

}  // namespace qel::settings
