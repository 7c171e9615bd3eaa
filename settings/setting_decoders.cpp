/*
 * Turns the text and numbers of settings into the maker IDs, bit fields, counts and paths that the
 * tool's records need. No state is kept between calls: where a result builds on an earlier one, as
 * in ComposeByte5A and AddByteSum, the caller passes the old value in. Decimal settings for flash
 * size and ID0 go through ScanDecimal, while the checksum trailer is read with ScanFirstHex.
 * Unreadable text gives a default such as 0, -1 or an empty string, or false, and not an
 * exception.
 */
#include "settings/setting_decoders.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "settings/win_path.h"

namespace qel::settings {
namespace {

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}
std::string Upper(std::string_view s) {
  std::string u(s);
  // toupper is undefined for negative values other than EOF, and a char from 0x80 up may be
  // negative, hence the cast.
  for (char& c : u) c = char(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

// "%d" of a scanf: white space, optional sign, at least one digit. Values
// beyond 32 bits saturate rather than wrap into a different setting.
bool ScanDecimal(std::string_view s, size_t* pos, int64_t* out) {
  // Work on a copy of the position, so that a failed scan leaves both *pos and *out as they were.
  size_t i = *pos;
  while (i < s.size() && IsSpace(s[i])) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  size_t start = i;
  int64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    // From 2^40 on, further digits are consumed but no longer added. The value then stays far from
    // 64-bit overflow, even after the caller's multiplication by 128, yet is still large enough to
    // fail the callers' 32-bit checks.
    if (v < (int64_t(1) << 40)) v = v * 10 + (s[i] - '0');
    ++i;
  }
  if (i == start) return false;
  *pos = i;
  *out = neg ? -v : v;
  return true;
}

}  // namespace

std::string CleanProfileText(std::string_view raw) {
  std::string_view t = raw;
  size_t semi = t.find(';');
  // The comment is cut before the quotes are looked at, so a ';' inside quotes ends the value too:
  // "a;b" in quotes gives a.
  if (semi != std::string_view::npos) t = t.substr(0, semi);
  while (!t.empty() && static_cast<unsigned char>(t.back()) <= 0x20) t.remove_suffix(1);
  // Blanks were trimmed before this point, so those inside a closed pair of quotes survive. A
  // missing closing quote takes everything up to the end.
  size_t q = t.find('"');
  if (q != std::string_view::npos) {
    t = t.substr(q + 1);
    size_t q2 = t.find('"');
    if (q2 != std::string_view::npos) t = t.substr(0, q2);
  }
  return std::string(t);
}

void CopyToField(char* dest, size_t destSize, std::string_view text, size_t limit, bool pad) {
  // A zero size must leave here, or destSize - 1 below would wrap to a huge capacity.
  if (!dest || destSize == 0) return;
  // One byte is held back for the terminating NUL. With destSize 8, limit 5 and pad set, "ab"
  // becomes ab, three blanks and three zero bytes.
  size_t cap = std::min(limit, destSize - 1);
  size_t n = std::min(text.size(), cap);
  // A NUL inside the text ends it, as it would in the C string it came from.
  size_t nul = text.substr(0, n).find('\0');
  if (nul != std::string_view::npos) n = nul;
  std::memcpy(dest, text.data(), n);
  if (pad)
    while (n < cap) dest[n++] = ' ';
  // The rest of the field is cleared: these records go to flash byte for
  // byte, so a shorter rewrite must not leave the old tail behind.
  std::memset(dest + n, 0, destSize - n);
}

uint16_t DecodeNickname(std::string_view value) {
  struct Word {
    const char* text;
    size_t compared;
    uint16_t mb;
  };
  static constexpr Word kWords[] = {
      {"kestel", 6, 32},   {"brund", 5, 64},     {"tolvin", 6, 128}, {"purn", 4, 256},
      {"mordex", 6, 512},  {"quintar", 7, 1024}, {"zelto", 5, 2048}, {"Plinder", 5, 4096},
  };
  // Only the first `compared` characters count, and case matters. The last word needs 5 of its 7
  // letters, so "Plind" already gives 4096.
  for (const Word& w : kWords)
    if (StartsWith(value, std::string_view(w.text, w.compared))) return w.mb;
  return 0;
}

FlashExpectation DecodeFlashSetting(std::string_view value) {
  FlashExpectation e;
  std::string u = Upper(value);
  struct Maker {
    const char* word;
    uint8_t id;
  };
  static constexpr Maker kMakers[] = {
      {"TOSHIBA", 0x98}, {"SAMSUNG", 0xEC}, {"SANDISK", 0x01}, {"HYNIX", 0xAD}, {"MICRON", 0x2C},
      {"INTEL", 0x89},   {"VD", 0x3B},      {"RENESAS", 0x07}, {"ST", 0x20},
  };
  // A word may stand anywhere in the text, and table order decides, not position in the text.
  // Moving a two-letter word up could let it win over a longer maker name in the same value.
  for (const Maker& m : kMakers) {
    if (u.find(m.word) != std::string::npos) {
      e.maker = m.id;
      break;
    }
  }
  size_t blank = u.find(' ');
  if (blank == std::string::npos) return e;
  std::string_view rest = std::string_view(u).substr(blank + 1);
  const bool giga = rest.find("G*") != std::string_view::npos;
  const bool mega = !giga && rest.find("M*") != std::string_view::npos;
  if (!giga && !mega) return e;
  size_t pos = 0;
  int64_t size = 0, count = 0;
  if (!ScanDecimal(rest, &pos, &size)) return e;
  // The number counts gigabits or megabits: "SAMSUNG 8G*2" gives 8 * 128 = 1024 MB and count 2,
  // and 512M* gives 64 MB.
  int64_t mb = giga ? size * 128 : size / 8;
  if (mb < INT32_MIN || mb > INT32_MAX) return e;
  e.sizeMB = int32_t(mb);
  std::string_view sep = giga ? "G*" : "M*";
  // The unit must follow the number directly. With "8 G*2" the size is still 1024, but the count
  // stays 0.
  if (rest.substr(pos, 2) == sep) {
    pos += 2;
    if (ScanDecimal(rest, &pos, &count) && count >= INT32_MIN && count <= INT32_MAX)
      e.count = int32_t(count);
  }
  return e;
}

uint8_t DecodeFlashOp(std::string_view value) {
  struct Word {
    const char* text;
    uint8_t mode;
  };
  static constexpr Word kWords[] = {
      {"MLC41", 1}, {"ALL123", 2}, {"MLC42TSB", 3}, {"MLC43TSBID", 4}, {"TSB90nm", 5}, {"ALLTSBFLASH", 6},
  };
  // No word is the beginning of another, so the table order is free. Case matters, and text after
  // the word is ignored.
  for (const Word& w : kWords)
    if (StartsWith(value, w.text)) return w.mode;
  return 0;
}

uint8_t Id0Code(int32_t id0) {
  // Indexed by the key itself: 1 gives 4, 2 gives 1, 5 gives 6. Entry 0 only keeps the index
  // direct.
  static constexpr uint8_t kCodes[8] = {0, 4, 1, 2, 3, 6, 5, 7};
  return (id0 >= 1 && id0 <= 7) ? kCodes[id0] : 0;
}

int32_t ScanId0Text(std::string_view text) {
  size_t pos = 0;
  int64_t v = 0;
  if (!ScanDecimal(text, &pos, &v)) return 0;
  // The range check comes before the cast, so a huge number becomes 0, which Id0Code also maps to
  // 0, and not some other valid key.
  return (v < INT32_MIN || v > INT32_MAX) ? 0 : int32_t(v);
}

uint8_t ComposeByte58(int32_t id25, int32_t id29, int32_t id30, int32_t id31, int32_t id33) {
  // id25 supplies the whole byte first, then bits 2 to 5 are overwritten in both directions, so
  // only its bits 0, 1, 6 and 7 last. With id25 = 0xFF, id29 = 1 and the other keys 0 the result
  // is 0xC7.
  uint8_t b = uint8_t(id25);
  auto put = [&b](uint8_t bit, int32_t key) {
    // Only the key's low byte decides: 256 clears the bit.
    if (uint8_t(key) != 0)
      b = uint8_t(b | bit);
    else
      b = uint8_t(b & ~bit);
  };
  put(1u << 2, id29);
  put(1u << 3, id30);
  put(1u << 4, id31);
  put(1u << 5, id33);
  return b;
}

uint8_t ComposeByte5A(uint8_t previous, int32_t id27, int32_t id28) {
  // Bits 3 to 7 are carried over from the previous byte; id27 gives bits 0 and 1, and id28 gives
  // bit 2. Previous 0xF8 with id27 = 5 and id28 = 1 makes 0xFD.
  uint8_t b = uint8_t((previous & ~0x03u) | (uint32_t(id27) & 0x03u));
  if (id28 != 0)
    b = uint8_t(b | 0x04);
  else
    b = uint8_t(b & ~0x04u);
  return b;
}

uint8_t ComposeByte61(int32_t id35, int32_t id36, int32_t id37) {
  return uint8_t((id35 != 0 ? 0x01 : 0) | (id36 != 0 ? 0x02 : 0) | (id37 != 0 ? 0x08 : 0));
}

MarkBadRange DecodeMarkBad(std::string_view text) {
  // "%u" of a scanf: digits after white space; a value beyond 32 bits is
  // unreadable rather than silently a different block.
  auto scanU = [&text](size_t* pos, int32_t* out) {
    size_t i = *pos;
    while (i < text.size() && IsSpace(text[i])) ++i;
    if (i < text.size() && text[i] == '+') ++i;
    size_t start = i;
    uint64_t v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      v = v * 10 + uint64_t(text[i] - '0');
      // Checking after each digit keeps v within 32 bits before the next multiplication, so the
      // 64-bit value cannot overflow however long the text is.
      if (v > 0xFFFFFFFFull) return false;
      ++i;
    }
    if (i == start) return false;
    *pos = i;
    *out = int32_t(uint32_t(v));
    return true;
  };
  MarkBadRange r;
  size_t pos = 0;
  if (!scanU(&pos, &r.first)) return r;
  // The '~' must touch the first number, and the comma steps past it before the second scan. "5~9"
  // gives 5 to 9, while "5~" and "5 ~9" both give 5 to 5.
  bool haveLast = pos < text.size() && text[pos] == '~' && (++pos, scanU(&pos, &r.last));
  if (!haveLast) r.last = r.first;
  return r;
}

ForcedFlashId DecodeForceFlashId(std::string_view text) {
  ForcedFlashId f;
  if (text.empty()) return f;
  f.enable = 1;
  for (size_t i = 0; i < text.size() && f.count < sizeof f.bytes; i += 2) {
    int hi = HexDigit(text[i]);
    if (hi < 0) break;
    int lo = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
    // A high digit without a valid partner is stored as a byte of its own and ends the list: "98D"
    // gives 0x98, 0x0D. Text such as "zz" leaves count 0 although enable is 1.
    f.bytes[f.count++] = uint8_t(lo < 0 ? hi : hi * 16 + lo);
    if (lo < 0) break;
  }
  return f;
}

bool HasVerifiedIspPrefix(std::string_view name) {
  static constexpr const char* kPrefixes[] = {"K480_", "K466_", "K482_", "K468_", "K450_", "K484_", "K486_"};
  for (const char* p : kPrefixes)
    if (StartsWith(name, p)) return true;
  return false;
}

// The result is a view into the caller's text and lives no longer than that. A path ending in a
// separator gives an empty name.
std::string_view FileNamePart(std::string_view path) {
  size_t slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string IspVersionFromName(std::string_view name, size_t maxChars) {
  // The text is searched as passed, so a folder in front would be searched as well.
  // "K480_V12_A.BIN" gives "12".
  size_t v = name.find("_V");
  if (v == std::string_view::npos) return {};
  size_t end = name.find('_', v + 2);
  if (end == std::string_view::npos) return {};
  std::string_view ver = name.substr(v + 2, end - (v + 2));
  return std::string(ver.substr(0, std::min(ver.size(), maxChars)));
}

bool ChecksumFromBinName(std::string_view path, uint16_t* value) {
  std::string name = Upper(FileNamePart(path));
  // The extension is the last ".BIN"; the four characters before it are the
  // checksum, and all four must be hex digits: "12G4" is no checksum 0x12.
  size_t dot = name.rfind(".BIN");
  // Fewer than four characters before the extension would make dot - 4 wrap around.
  if (dot == std::string::npos || dot < 4) return false;
  uint32_t v = 0;
  for (size_t i = dot - 4; i < dot; ++i) {
    const int d = HexDigit(name[i]);
    if (d < 0) return false;
    v = v * 16 + uint32_t(d);
  }
  *value = uint16_t(v);
  return true;
}

bool IspNameHasPathParts(std::string_view name) {
  return name.find("..") != std::string_view::npos || name.find_first_of("\\/:") != std::string_view::npos;
}

uint16_t AddByteSum(uint16_t sum, const uint8_t* data, size_t n) {
  // The sum may be fed in pieces of any size: only its low 16 bits are kept, and they come out the
  // same as in one pass.
  uint32_t s = sum;
  for (size_t i = 0; i < n; ++i) s += data[i];
  return uint16_t(s);
}

uint32_t CdromSectorsFor(bool imageOpened, uint64_t imageBytes, int32_t cdromSizeMB) {
  uint64_t sectors = 0;
  // The image is rounded up to whole 2048-byte sectors, each worth four of 512 bytes: 2049 bytes
  // need 2 * 4 = 8.
  if (imageOpened) sectors = (imageBytes / 2048 + (imageBytes % 2048 ? 1 : 0)) * 4;
  if (cdromSizeMB >= 0) {
    // One MB is 2048 sectors of 512 bytes. The key can only enlarge the area, since the larger of
    // the two sizes wins.
    uint64_t fromSize = uint64_t(cdromSizeMB) * 2048;
    if (fromSize > sectors) sectors = fromSize;
  }
  return sectors > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(sectors);
}

ChecksumTrailer FindChecksumTrailer(const uint8_t* tail, size_t tailSize, uint64_t fileSize) {
  ChecksumTrailer t;
  static constexpr char kMarker[] = "\r\n$CheckSum$=";
  constexpr size_t kLen = sizeof kMarker - 1;
  if (!tail || tailSize < kLen) return t;
  for (size_t i = 0; i + kLen <= tailSize; ++i) {
    if (std::memcmp(tail + i, kMarker, kLen) != 0) continue;
    t.found = true;
    uint32_t v = 0;
    std::string_view rest(reinterpret_cast<const char*>(tail) + i + kLen, tailSize - i - kLen);
    // A marker with no readable number after it still counts as found, with `stated` left at 0.
    if (ScanFirstHex(rest, &v)) t.stated = v;
    // fileSize - tailSize is the file offset of tail[0], so `tail` must be the very end of the
    // file. For 1000 bytes, a 32-byte tail and a marker at i = 10 this gives 978.
    t.coveredBytes = fileSize - tailSize + i;
    return t;
  }
  return t;
}

bool ScanFirstHex(std::string_view text, uint32_t* value) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool neg = false;
  // A minus sign is accepted and negates modulo 2^32: "-1" reads as 0xFFFFFFFF.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  // The prefix is skipped only when a hex digit follows. Otherwise its 0 is read as the number, so
  // "0x" alone gives 0 and not a failure.
  if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
      HexDigit(text[i + 2]) >= 0)
    i += 2;
  size_t start = i;
  uint64_t v = 0;
  while (i < text.size() && HexDigit(text[i]) >= 0) {
    v = v * 16 + uint64_t(HexDigit(text[i]));
    if (v > 0xFFFFFFFFull) v = 0xFFFFFFFFull;
    ++i;
  }
  if (i == start) return false;
  *value = neg ? uint32_t(0u - uint32_t(v)) : uint32_t(v);
  return true;
}

uint8_t ClampDutCount(int32_t duts, bool plainBuild) {
  if (plainBuild) return duts > 8 ? 16 : 8;
  // The field keeps the value's low byte. A byte above 16 would index past
  // the 16 slots everywhere DutCount is used: such a count takes the
  // nearest end of 1..16 instead.
  const uint8_t byte = uint8_t(duts);
  // Low bytes from 0 to 16 pass unchanged, so 256 gives 0 and 257 gives 1. A count of 20 becomes
  // 16, and -1, whose low byte is 255, becomes 1.
  if (byte <= 16) return byte;
  return duts < 0 ? 1 : 16;
}

uint32_t SerialCounterRange(int32_t snFormat, uint16_t vid) {
  // Format 5 prints the drive's own name, or the MAC form when it has none.
  if (snFormat == 5 || snFormat == -1 || snFormat == 2 || vid == 0x0951) return 0x10000;
  if (snFormat == 1 || snFormat == 4) return 10000;
  if (snFormat == 7) return 100000;
  return 0;
}

uint32_t SerialCounterInRange(uint32_t counter, uint32_t range) {
  if (range == 0) return counter;
  // Taken as signed, then shifted into the range, because % keeps the sign of the dividend:
  // 0xFFFFFFFF is -1 and gives 9999 in a range of 10000.
  int64_t v = int64_t(int32_t(counter)) % int64_t(range);
  return uint32_t(v < 0 ? v + int64_t(range) : v);
}

bool ParseSerialCounterText(std::string_view text, int32_t* value) {
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) i = 1;
  // Covers both the empty text and a sign with nothing after it.
  if (i == text.size()) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    // One more than INT32_MAX is let through so that -2147483648 can be read; the test after the
    // sign is applied refuses the positive 2147483648. Leaving inside the loop also keeps v from
    // overflowing.
    if (v > int64_t(INT32_MAX) + 1) return false;
  }
  if (negative) v = -v;
  if (v > INT32_MAX) return false;
  *value = int32_t(v);
  return true;
}

std::string NormaliseLogPath(std::string_view path, bool (*isLeadByte)(uint8_t)) {
  // "\\" alone is the root of the current drive, not an empty path.
  if (path.size() < 2) return std::string(path);
  return TrimTrailingBackslash(std::string(path), isLeadByte);
}

std::string ResolveInStartFolder(std::string_view path, std::string_view startFolder) {
  const bool rooted = !path.empty() && (path[0] == '\\' || path[0] == '/');
  const bool drive = path.size() >= 2 && path[1] == ':';
  // "C:name" counts as naming a drive and is returned unchanged, as is every path when there is no
  // start folder.
  if (rooted || drive || startFolder.empty()) return std::string(path);
  std::string_view rest = path;
  while (rest.size() >= 2 && rest[0] == '.' && (rest[1] == '\\' || rest[1] == '/')) rest.remove_prefix(2);
  // ".\log\a.ini" in "D:\QC" becomes "D:\QC\log\a.ini". An empty path or ".\" leaves nothing to
  // join and means the folder itself; a leading ".." is joined as it stands.
  if (rest == "." || rest.empty()) return std::string(startFolder);
  return JoinPath(startFolder, rest);
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string p(folder);
  // An empty folder gets no separator, since a leading backslash would turn the relative name into
  // one at the drive's root.
  if (!p.empty() && p.back() != '\\' && p.back() != '/') p += '\\';
  p += name;
  return p;
}

}  // namespace qel::settings
