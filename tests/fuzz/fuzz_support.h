#pragma once
// Shared by the fuzz targets: an input cut into parts, and the settings I/O
// over files held in memory, so that no input touches the disk.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "settings/ini_file_io.h"

namespace qel::fuzz {

// Reads an input front to back; past its end every read gives zeros.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), left_(size) {}
  uint8_t Byte() {
    if (!left_) return 0;
    --left_;
    return *p_++;
  }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(Byte()) << (8 * i);
    return v;
  }
  // Up to n bytes (fewer at the end).
  std::string_view Take(size_t n) {
    if (n > left_) n = left_;
    std::string_view s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    left_ -= n;
    return s;
  }
  // A part whose length is the next byte pair (little-endian).
  std::string_view Part() {
    size_t n = Byte();
    n |= size_t(Byte()) << 8;
    return Take(n);
  }
  std::string_view Rest() { return Take(left_); }
  size_t Left() const { return left_; }
  bool Empty() const { return left_ == 0; }

 private:
  const uint8_t* p_;
  size_t left_;
};

// Copies bytes into a fixed buffer, zero-filling what the input lacks.
inline void Fill(uint8_t* out, size_t n, std::string_view bytes) {
  size_t k = bytes.size() < n ? bytes.size() : n;
  for (size_t i = 0; i < k; ++i) out[i] = uint8_t(bytes[i]);
  for (size_t i = k; i < n; ++i) out[i] = 0;
}

// The profile functions, the INF parser and the file reads of the portable
// settings I/O, over a map of path to content.
class MemorySettingIo : public settings::IniFileSettingIo {
 public:
  std::map<std::string, std::string> files;

  bool FileSize(const std::string& path, uint64_t* size) override {
    auto it = files.find(path);
    if (it == files.end()) return false;
    *size = it->second.size();
    return true;
  }
  bool ReadFileRange(const std::string& path, uint64_t offset, size_t maxBytes,
                     std::vector<uint8_t>* out) override {
    auto it = files.find(path);
    if (it == files.end()) return false;
    const std::string& s = it->second;
    out->clear();
    if (offset < s.size()) {
      const size_t n = std::min<uint64_t>(s.size() - offset, maxBytes);
      out->assign(s.begin() + std::ptrdiff_t(offset), s.begin() + std::ptrdiff_t(offset + n));
    }
    return true;
  }
  bool ForEachFileBlock(const std::string& path,
                        const std::function<void(const uint8_t*, size_t)>& fn) override {
    auto it = files.find(path);
    if (it == files.end()) return false;
    const std::string& s = it->second;
    for (size_t i = 0; i < s.size(); i += 256)
      fn(reinterpret_cast<const uint8_t*>(s.data()) + i, s.size() - i < 256 ? s.size() - i : 256);
    return true;
  }

 protected:
  bool LoadText(const std::string& path, std::string* out) override {
    auto it = files.find(path);
    if (it == files.end()) return false;
    *out = it->second;
    return true;
  }
  bool StoreText(const std::string& path, const std::string& text) override {
    files[path] = text;
    ++generation_;
    return true;
  }

 private:
  // Files are set before the code under test runs and changed only through
  // StoreText: one stamp for them all, new on every store (a file re-read
  // for nothing costs less than a stamp per path looked up per key).
  uint64_t generation_ = 1;
  uint64_t TextStamp(const std::string&) override { return generation_; }
};

// A failed property of the code under test: abort so that the fuzzer keeps
// the input.
inline void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace qel::fuzz
