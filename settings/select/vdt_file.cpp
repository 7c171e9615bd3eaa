#include "settings/select/vdt_file.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "settings/select/password_cipher.h"
#include "settings/byte_order.h"

namespace qel::select {

namespace {

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string HeaderPrefix() {
  return std::string("VD USB Setting Format Ver ") + kVdtFormatVersion + " created by VD USB MP";
}

void ScrambleBody(uint8_t* body, size_t from, size_t to, uint8_t salt) {
  for (size_t i = from; i < to; ++i)
    body[i] ^= static_cast<uint8_t>(kKeyString[i % kKeyLength]) ^ salt;
}

uint32_t ByteSum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i < n; ++i) s += p[i];
  return s;
}

// The text after `label` up to the line end, inside the header only.
std::string HeaderLine(const std::string& header, const char* label) {
  const size_t at = header.find(label);
  if (at == std::string::npos) return {};
  const size_t from = at + std::strlen(label);
  const size_t end = header.find_first_of("\r\n", from);
  return header.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// Text of the setting INI: no control bytes but TAB, LF, CR and the DOS end
// mark; bytes from 0x80 are the code page's letters.
bool IsSettingText(const std::vector<uint8_t>& t) {
  for (uint8_t c : t)
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x1A) || c == 0x7F) return false;
  return true;
}

}  // namespace

static_assert(kVdtMaxIni == 16776953, "the message below names the largest INI");

const char* VdtBuildErrorText(VdtBuildError e) {
  switch (e) {
    case VdtBuildError::None: return "ok";
    case VdtBuildError::IniTooLarge: return "### Err: the INI file is larger than 16776953 bytes";
    case VdtBuildError::HeaderTooLong: return "### Err: the INI file's path is too long for the file header";
  }
  return "?";
}

const char* VdtReadErrorText(VdtReadError e) {
  switch (e) {
    case VdtReadError::None: return "ok";
    case VdtReadError::TooShort: return "file too short";
    case VdtReadError::WrongHeader: return "not a setting-database file";
    case VdtReadError::WrongChecksum: return "checksum mismatch";
    case VdtReadError::BadLength: return "stored INI length beyond the file";
    case VdtReadError::DatabaseMismatch: return "database entry differs";
    case VdtReadError::NotText: return "the setting does not descramble to text";
    case VdtReadError::TooLarge: return "file too large";
  }
  return "?";
}

VdtBuilt BuildVdtFile(const std::vector<uint8_t>& ini, const std::string& sourcePath, const std::string& sourceDate) {
  VdtBuilt r;
  if (ini.size() > kVdtMaxIni) {
    r.error = VdtBuildError::IniTooLarge;
    return r;
  }
  char header[1024];
  const int h = snprintf(header, sizeof header,
                         "VD USB Setting Format Ver %s created by VD USB MP Ver %s\r\nOriginal INI=%s\r\n"
                         "Original INI file date=%s\r\n\r\n\r\n\r\n\r\n\r\n",
                         kVdtFormatVersion, kProgramVersion, Upper(sourcePath).c_str(), sourceDate.c_str());
  // The header, its NUL and one plain filler byte must stay below the
  // stored length at 256.
  if (h < 0 || static_cast<size_t>(h) + 2 > kVdtLengthOffset) {
    r.error = VdtBuildError::HeaderTooLong;
    return r;
  }
  const size_t n = ini.size();
  const size_t body = n < 8000 ? kVdtSmallBody : n + kVdtIniOffset;
  r.bytes.assign(body + 4, 0);
  uint8_t* b = r.bytes.data();
  CrtRandom rnd(0);
  for (size_t i = 0; i < body; ++i) b[i] = static_cast<uint8_t>(rnd.Next());
  std::memcpy(b, header, static_cast<size_t>(h) + 1);
  if (n) std::memcpy(b + kVdtIniOffset, ini.data(), n);
  const uint8_t salt = static_cast<uint8_t>(rnd.Next());
  ScrambleBody(b, static_cast<size_t>(h) + 2, body, salt);
  PutLE16(b + kVdtLengthOffset, static_cast<uint32_t>(n));
  b[kVdtSaltOffset] = salt;
  r.checksum = ByteSum(b, body);
  PutLE32(b + body, r.checksum);
  return r;
}

VdtParsed ParseVdtFile(const std::vector<uint8_t>& file) {
  VdtParsed r;
  const size_t f = file.size();
  if (f < kVdtMinFileSize) {
    r.error = VdtReadError::TooShort;
    return r;
  }
  if (f > kVdtMaxFile) {
    r.error = VdtReadError::TooLarge;
    return r;
  }
  const std::string prefix = HeaderPrefix();
  if (std::memcmp(file.data(), prefix.data(), prefix.size()) != 0) {
    r.error = VdtReadError::WrongHeader;
    return r;
  }
  r.checksum = ByteSum(file.data(), f - 4);
  if (GetLE32(file.data() + f - 4) != r.checksum) {
    r.error = VdtReadError::WrongChecksum;
    return r;
  }
  const size_t headerLen = strnlen(reinterpret_cast<const char*>(file.data()), kVdtLengthOffset);
  const std::string header(reinterpret_cast<const char*>(file.data()), headerLen);
  r.sourceDate = HeaderLine(header, "Original INI file date=");
  r.sourceName = HeaderLine(header, "Original INI=");
  const size_t stored = GetLE16(file.data() + kVdtLengthOffset);
  const size_t body = f - 4;
  size_t n = stored;
  if (body - kVdtIniOffset > 0xFFFF && ((body - kVdtIniOffset) & 0xFFFF) == stored) {
    // An INI over 64 KB fills its body, and the 16-bit field holds only the
    // low half of its length: read as the field alone it would come back
    // cut. No other length fits such a body and its field.
    n = body - kVdtIniOffset;
  } else if (kVdtIniOffset + n > body) {
    r.error = VdtReadError::BadLength;
    return r;
  }
  std::vector<uint8_t> ini(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(kVdtIniOffset + n));
  ScrambleBody(ini.data(), kVdtIniOffset, ini.size(), file[kVdtSaltOffset]);
  r.ini.assign(ini.begin() + kVdtIniOffset, ini.end());
  if (!IsSettingText(r.ini)) {
    // Scrambled with another key, or damaged and re-summed: such bytes must
    // not become the setting INI.
    r.error = VdtReadError::NotText;
    r.ini.clear();
  }
  return r;
}

std::string VdtDatabaseKey(uint32_t checksum) {
  char key[16];
  snprintf(key, sizeof key, "VDT%08X", checksum);
  return key;
}

std::string VdtDatabaseValue(uint32_t checksum, const std::string& sourcePath, const std::string& sourceDate) {
  std::string t = sourcePath + "\n" + sourceDate;
  ScrambleDbEntry(checksum, t);
  return t;
}

bool VdtDatabaseMatches(const std::string& stored, uint32_t checksum, const std::string& sourceName,
                        const std::string& sourceDate) {
  const std::string built = VdtDatabaseValue(checksum, sourceName, sourceDate);
  const size_t n = std::min(stored.size(), built.size());
  return stored.compare(0, n, built, 0, n) == 0;
}

std::string VdtOutputPath(const std::string& iniPath) {
  // The first ".INI" of the path, wherever it stands; the operator sees
  // both paths before anything is written.
  std::string p = Upper(iniPath);
  const size_t at = p.find(".INI");
  if (at != std::string::npos) return p.replace(at, 4, ".VDT");
  return p + ".VDT";
}

}  // namespace qel::select
