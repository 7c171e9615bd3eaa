#pragma once
// The setting-database file ("*.VDT"): a setting INI behind a text header,
// a salt and a byte-sum checksum, scrambled with the password key string.
//
//   0        header text and NUL (shorter than 256 bytes)
//   h + 1    filler up to 255
//   256      INI length n, u16 little-endian, plain
//   258      salt S, plain
//   259      the INI, scrambled
//   259 + n  filler, scrambled, up to the body size B
//   B        u32 little-endian sum of the B bytes before it
//
// B is 8259 for an INI under 8000 bytes, else n + 259. Bytes h + 2 to B - 1
// (but 256-258) are XOR-ed with K[i mod 62] and S.
#include <cstdint>
#include <string>
#include <vector>

namespace qel::select {

constexpr size_t kVdtLengthOffset = 256;
constexpr size_t kVdtSaltOffset = 258;
constexpr size_t kVdtIniOffset = 259;
constexpr size_t kVdtSmallBody = 8259;
constexpr size_t kVdtMinFileSize = kVdtIniOffset + 4;
// The largest file read, and so the largest INI written: a large INI fills
// the body, so B - 259 gives its whole length and the 16-bit field only its
// low half.
constexpr size_t kVdtMaxFile = 16u << 20;
constexpr size_t kVdtMaxIni = kVdtMaxFile - kVdtMinFileSize;
constexpr const char* kVdtFormatVersion = "1.0";
constexpr const char* kProgramVersion = "2.173";

// The C runtime's rand(): the filler is reproducible, so one INI always
// gives a byte-identical file.
class CrtRandom {
 public:
  explicit CrtRandom(uint32_t seed = 0) : state_(seed) {}
  int Next() {
    state_ = state_ * 214013u + 2531011u;
    return static_cast<int>((state_ >> 16) & 0x7FFF);
  }

 private:
  uint32_t state_;
};

enum class VdtBuildError { None, IniTooLarge, HeaderTooLong };
const char* VdtBuildErrorText(VdtBuildError e);

struct VdtBuilt {
  VdtBuildError error = VdtBuildError::None;
  std::vector<uint8_t> bytes;  // B + 4 bytes
  uint32_t checksum = 0;
};
// sourcePath is stored upper-cased; sourceDate is "%Y-%m-%d %H:%M:%S".
VdtBuilt BuildVdtFile(const std::vector<uint8_t>& ini, const std::string& sourcePath, const std::string& sourceDate);

enum class VdtReadError { None, TooShort, WrongHeader, WrongChecksum, BadLength, DatabaseMismatch, NotText, TooLarge };
const char* VdtReadErrorText(VdtReadError e);

struct VdtParsed {
  VdtReadError error = VdtReadError::None;
  uint32_t checksum = 0;
  std::string sourceName;      // after "Original INI=" (empty when missing)
  std::string sourceDate;      // after "Original INI file date="
  std::vector<uint8_t> ini;    // the n bytes of the setting INI
};
// Checks and unwraps a file's bytes. Every length is bounded by the file;
// an INI that does not descramble to text is refused.
VdtParsed ParseVdtFile(const std::vector<uint8_t>& file);

// The database entry of KLN2.INI [VDT Database]: key and scrambled value.
std::string VdtDatabaseKey(uint32_t checksum);
std::string VdtDatabaseValue(uint32_t checksum, const std::string& sourcePath, const std::string& sourceDate);
// The stored entry against the file: the first min(lengths) characters
// decide, so an absent (empty) entry passes.
bool VdtDatabaseMatches(const std::string& stored, uint32_t checksum, const std::string& sourceName,
                        const std::string& sourceDate);

// "X.INI" -> "X.VDT" (upper-cased; ".VDT" appended when there is no ".INI").
std::string VdtOutputPath(const std::string& iniPath);

}  // namespace qel::select
