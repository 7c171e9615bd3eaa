#pragma once
// Reads a built image back as a tree: long name paths (joined with '/') to
// file content, folders with a trailing '/'. A reader of its own, so that a
// wrong chain or entry in the writer shows up as a wrong tree.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "settings/byte_order.h"
#include "drive/fat/fat_image.h"

namespace fattest {

inline std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? char(c) : '?';
  return out;
}

class TreeReader {
 public:
  explicit TreeReader(CFatImage& img) : img_(img), v_(*img.Volume()) {}

  std::map<std::string, std::string> Read() {
    std::map<std::string, std::string> tree;
    Walk(0, "", tree, 0);
    return tree;
  }

 private:
  std::vector<uint8_t> Chain(uint32_t first, uint64_t limit) {
    std::vector<uint8_t> out;
    const uint32_t bytes = v_.SectorsPerCluster() * 512;
    uint32_t c = first;
    for (uint32_t guard = 0; c >= 2 && guard < v_.ClusterCount() + 2 && out.size() < limit; ++guard) {
      std::vector<uint8_t> buf(bytes);
      if (!img_.ReadImageSectors(v_.ClusterToSector(c), v_.SectorsPerCluster(), buf.data()))
        ADD_FAILURE() << "cluster " << c << " could not be read";
      out.insert(out.end(), buf.begin(), buf.end());
      const uint32_t next = v_.GetFatEntry(c);
      if (v_.IsEndOfChain(next)) break;
      c = next;
    }
    if (out.size() > limit) out.resize(size_t(limit));
    return out;
  }

  void Walk(uint32_t dir, const std::string& prefix, std::map<std::string, std::string>& tree, int depth) {
    if (depth > 16) return;
    const bool fat32 = v_.FatTypeCode() == FAT_TYPE_32;
    std::vector<uint8_t> raw;
    if (dir == 0 && !fat32) {
      raw.resize(32 * 512);
      img_.ReadImageSectors(v_.RootStart(), 32, raw.data());
    } else {
      raw = Chain(dir == 0 ? 2 : dir, UINT64_MAX);
    }
    std::u16string longName;
    static const int kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (size_t e = 0; e + 32 <= raw.size(); e += 32) {
      const uint8_t* p = &raw[e];
      if (p[0] == 0) break;
      if (p[0] == 0xE5) continue;
      if (p[11] == FAT_ATTR_LONG_NAME) {
        std::u16string part;
        for (int off : kOffsets) {
          const char16_t ch = char16_t(qel::GetLE16(p + off));
          if (ch == 0 || ch == 0xFFFF) break;
          part += ch;
        }
        longName = (p[0] & 0x40) ? part : part + longName;
        continue;
      }
      if (p[11] & FAT_ATTR_VOLUME || p[0] == '.') {
        longName.clear();
        continue;
      }
      const std::string name = longName.empty() ? std::string(reinterpret_cast<const char*>(p), 11) : Narrow(longName);
      longName.clear();
      const uint32_t first = qel::GetLE16(p + 26) | (fat32 ? uint32_t(qel::GetLE16(p + 20)) << 16 : 0);
      if (p[11] & FAT_ATTR_DIRECTORY) {
        tree[prefix + name + "/"] = "";
        Walk(first, prefix + name + "/", tree, depth + 1);
      } else {
        const std::vector<uint8_t> data = Chain(first, qel::GetLE32(p + 28));
        tree[prefix + name] = std::string(data.begin(), data.end());
      }
    }
  }

  CFatImage& img_;
  CFatVolume& v_;
};

}  // namespace fattest
