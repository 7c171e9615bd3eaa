#pragma once
// Windows paths read without touching the file system: the start-up guards
// of the temporary folder and the setting loader's copy folder, and the
// trailing separator of a configured folder.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct WinPath {
  bool valid = false;
  std::string root;                // "C:" or "\\SERVER\SHARE", upper case
  std::vector<std::string> parts;  // upper case, no ".", "..", empty parts, trailing dots or blanks
  std::string Text() const;        // the normalised path
};
// A relative path is taken relative to base (which must be absolute).
// Device and "\\?\" paths, drive-relative "C:x" paths and ".." beyond the
// root are not valid.
WinPath NormalizeWinPath(std::string_view path, std::string_view base);
// a == b, or one inside the other.
bool PathsOverlap(const WinPath& a, const WinPath& b);

// A drive root (D:\ and the like) or a share root (\\SERVER\SHARE): a
// whole volume, no folder of files.
inline bool IsVolumeRoot(const WinPath& p) { return p.valid && p.parts.empty(); }

// A trailing '\' goes, unless it follows ':' (a drive root keeps it). On a
// double-byte code page (isLeadByte given) a character whose second byte is
// 0x5C is part of the name and stays.
std::string TrimTrailingBackslash(std::string path, bool (*isLeadByte)(uint8_t) = nullptr);
