// 8.3 names from host paths.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "drive/fat/fat_image.h"

namespace {

char Upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// True when text[i] starts a double-byte character that is there whole.
bool DoubleByteAt(const std::string& text, size_t i, const IFatHost* codePage) {
  // A lead byte that ends the text has no partner and counts as a single byte, so a caller may
  // step over i + 1 without leaving the string.
  return codePage && i + 1 < text.size() && codePage->IsLeadByte(uint8_t(text[i]));
}

bool ValidShortChar(unsigned char c) {
  if (c >= 0x80) return true;  // code-page characters pass as they are
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the closing null of its list, so the zero byte is ruled out separately.
  return std::strchr("!#$%&'()-@^_`{}~", c) != nullptr && c != 0;
}

void Pad(uint8_t* field, size_t width, const std::string& text, const IFatHost* codePage) {
  std::memset(field, ' ', width);
  for (size_t i = 0; i < text.size() && i < width; ++i) {
    if (DoubleByteAt(text, i, codePage)) {
      field[i] = uint8_t(text[i]);
      // The second byte may look like a lower-case letter; upper-casing it would make another
      // character.
      if (++i < width) field[i] = uint8_t(text[i]);
      continue;
    }
    field[i] = uint8_t(Upper(text[i]));
  }
}

}  // namespace

// The last component that holds a character; trailing separators are
// skipped, but not a double-byte character whose second byte is the
// separator's.
std::string GetPathTitle(const std::string& path, char sep, const IFatHost* codePage) {
  // A separator just notes where the next component would begin; start and end move when a
  // character is seen. With '/' the path "a/b//" leaves start 2 and end 3, so "b"; separators
  // alone give an empty title.
  size_t component = 0, start = 0, end = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    if (DoubleByteAt(path, i, codePage)) {
      start = component;
      end = ++i + 1;
    } else if (path[i] == sep) {
      component = i + 1;
    } else {
      start = component;
      end = i + 1;
    }
  }
  return path.substr(start, end - start);
}

std::string GetPathBaseName(const std::string& path, char sep, const IFatHost* codePage) {
  const std::string title = GetPathTitle(path, sep, codePage);
  const size_t dot = title.find_last_of('.');
  return dot == std::string::npos ? title : title.substr(0, dot);
}

std::string GetPathExtension(const std::string& path, char sep, const IFatHost* codePage) {
  const std::string title = GetPathTitle(path, sep, codePage);
  const size_t dot = title.find_last_of('.');
  return dot == std::string::npos ? std::string() : title.substr(dot + 1);
}

bool MakeShortBase(const std::string& path, char sep, uint8_t base[8], const IFatHost* codePage) {
  const std::string b = GetPathBaseName(path, sep, codePage);
  // A title such as ".profile" has an empty base and is refused here, with the base field
  // unwritten.
  if (b.empty() || b.size() > 8) return false;
  Pad(base, 8, b, codePage);
  return true;
}

bool MakeShortName(const std::string& path, char sep, uint8_t name[11], const IFatHost* codePage) {
  if (!MakeShortBase(path, sep, name, codePage)) return false;
  const std::string e = GetPathExtension(path, sep, codePage);
  // The base field is already filled when this fails, so name counts only after true.
  if (e.size() > 3) return false;
  Pad(name + 8, 3, e, codePage);
  return true;
}

bool IsValidShortTitle(const std::string& title, const IFatHost* codePage) {
  // Split at the first dot, where MakeShortName splits at the last. A second dot falls into ext
  // and is refused below ("a.b.c" gives "b.c"), so for an accepted title both splits agree.
  const size_t dot = title.find('.');
  const std::string base = title.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : title.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
  if (dot != std::string::npos && ext.empty()) return false;
  for (const std::string& part : {base, ext}) {
    for (size_t i = 0; i < part.size(); ++i) {
      if (DoubleByteAt(part, i, codePage)) {
        ++i;
        continue;
      }
      if (!ValidShortChar(uint8_t(part[i]))) return false;
    }
  }
  return true;
}

void MakeNumberedAlias(const std::string& title, uint32_t n, uint8_t name[11], const IFatHost* codePage) {
  // Leading dots go first, or ".profile" would be all extension; it becomes "PROFIL~1" with a
  // blank extension.
  size_t start = title.find_first_not_of('.');
  std::string t = start == std::string::npos ? std::string() : title.substr(start);
  const size_t dot = t.find_last_of('.');
  // One '_' for a character the alias cannot hold, a double-byte one too.
  auto take = [&](size_t& i, std::string& out) {
    const unsigned char c = uint8_t(t[i]);
    if (DoubleByteAt(t, i, codePage)) {
      ++i;
      out += '_';
    } else if (c != ' ' && c != '.') {
      out += ValidShortChar(c) && c < 0x80 ? Upper(char(c)) : '_';
    }
  };
  std::string base, ext;
  for (size_t i = 0; i < (dot == std::string::npos ? t.size() : dot); ++i) take(i, base);
  if (dot != std::string::npos) {
    // Stops at three characters kept, not three read: take drops spaces.
    for (size_t i = dot + 1; i < t.size() && ext.size() < 3; ++i) take(i, ext);
  }
  if (base.empty()) base.push_back('_');
  char tail[16];
  const size_t tailLength = size_t(std::snprintf(tail, sizeof tail, "~%u", unsigned(n)));
  // The stem gives way to the number: "LONGFILE" becomes "LONGFI~1" and later "LONGF~10". A larger
  // n keeps a prefix of what ~1 kept, which the search in MakeEntryShortName relies on. Numbers of
  // up to seven digits fit whole.
  base.resize(std::min(base.size(), tailLength < 8 ? 8 - tailLength : size_t(0)));
  base.append(tail, tailLength);
  Pad(name, 8, base, nullptr);
  Pad(name + 8, 3, ext, nullptr);
}
