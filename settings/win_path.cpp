#include "settings/win_path.h"

#include <algorithm>
#include <cctype>

namespace {
char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }
}  // namespace

std::string WinPath::Text() const {
  std::string t = root;
  if (parts.empty()) return t + "\\";
  for (const std::string& p : parts) t += "\\" + p;
  return t;
}

namespace {

// Splits "a\b\c" into parts on top of `into`, resolving "." and "..";
// false when ".." would climb above the root.
bool AddParts(std::string_view rest, std::vector<std::string>& into) {
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find('\\', i);
    if (j == std::string_view::npos) j = rest.size();
    std::string part;
    for (char c : rest.substr(i, j - i)) part.push_back(Upper(c));
    if (part == "..") {
      if (into.empty()) return false;
      into.pop_back();
    } else {
      // Windows ignores trailing dots and blanks of a path component.
      while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.pop_back();
      if (!part.empty()) into.push_back(part);
    }
    i = j + 1;
  }
  return true;
}

// "\\SERVER\SHARE..." or "X:\..." (drive-relative forms are refused before).
WinPath ParseAbsolute(const std::string& p) {
  WinPath w;
  if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
    // "\\?\", "\\.\": device and raw namespaces are never a temporary folder.
    if (p.size() >= 3 && (p[2] == '?' || p[2] == '.')) return w;
    std::vector<std::string> all;
    if (!AddParts(std::string_view(p).substr(2), all) || all.size() < 2) return w;
    w.root = "\\\\" + all[0] + "\\" + all[1];
    w.parts.assign(all.begin() + 2, all.end());
    w.valid = true;
    return w;
  }
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && p[2] == '\\') {
    w.root = std::string(1, Upper(p[0])) + ":";
    if (!AddParts(std::string_view(p).substr(3), w.parts)) return WinPath{};
    w.valid = true;
  }
  return w;
}

}  // namespace

WinPath NormalizeWinPath(std::string_view path, std::string_view base) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '/', '\\');
  while (!p.empty() && p.front() == ' ') p.erase(p.begin());
  if (p.empty()) return WinPath{};
  if (p.size() >= 2 && p[1] == ':') {
    // "C:" and "C:x" name the current folder of that drive, whatever it is.
    if (p.size() == 2 || p[2] != '\\') return WinPath{};
    return ParseAbsolute(p);
  }
  if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') return ParseAbsolute(p);
  WinPath b = NormalizeWinPath(base, "");
  if (!b.valid) return WinPath{};
  if (p[0] == '\\') {
    // Rooted on the base's drive.
    WinPath w;
    w.root = b.root;
    if (!AddParts(std::string_view(p).substr(1), w.parts)) return WinPath{};
    w.valid = true;
    return w;
  }
  WinPath w = b;
  if (!AddParts(p, w.parts)) return WinPath{};
  return w;
}

bool PathsOverlap(const WinPath& a, const WinPath& b) {
  if (!a.valid || !b.valid || a.root != b.root) return false;
  const size_t n = std::min(a.parts.size(), b.parts.size());
  return std::equal(a.parts.begin(), a.parts.begin() + static_cast<std::ptrdiff_t>(n), b.parts.begin());
}

std::string TrimTrailingBackslash(std::string path, bool (*isLeadByte)(uint8_t)) {
  size_t last = 0;  // where the last character starts
  for (size_t i = 0; i < path.size(); ++i) {
    last = i;
    if (isLeadByte && i + 1 < path.size() && isLeadByte(uint8_t(path[i]))) ++i;
  }
  if (!path.empty() && last == path.size() - 1 && path.back() == '\\' &&
      !(path.size() >= 2 && path[path.size() - 2] == ':'))
    path.pop_back();
  return path;
}
