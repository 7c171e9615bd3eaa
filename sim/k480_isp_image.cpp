#include "sim/k480_isp_image.h"

#include <cstdio>
#include <cstring>

namespace sim {
namespace {
constexpr char kMpMagic[8] = {'Q', 'K', '4', '8', '0', 'M', 'P', 0};
constexpr char kIspMagic[7] = {'Q', 'K', '4', '8', '0', 'I', 'S'};
constexpr char kFtMagic[8] = {'Q', 'K', '4', '8', '0', 'F', 'T', 0};
constexpr size_t kFormAt = 10;
constexpr size_t kSumAt = K480_CODE_CHUNK - 4;

uint32_t Sum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i < n; ++i) s = s * 31 + p[i];
  return s;
}

void Fill(uint8_t* p, uint32_t seed) {
  uint32_t x = seed * 2654435761u + 1;
  for (uint32_t i = 0; i < K480_CODE_CHUNK; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    p[i] = uint8_t(x);
  }
}
}  // namespace

std::vector<uint8_t> BuildK480IspFile(const K480IspFileOptions& o) {
  const uint32_t chunks = o.chunks < 1 ? 1 : (o.chunks > 8 ? 8 : o.chunks);
  std::vector<uint8_t> f(size_t(chunks) * K480_CODE_CHUNK);
  for (uint32_t c = 0; c < chunks; ++c) {
    uint8_t* p = f.data() + size_t(c) * K480_CODE_CHUNK;
    Fill(p, c + 1);
    if (c == 0) {
      std::memcpy(p, kMpMagic, sizeof kMpMagic);
      p[8] = uint8_t(o.form);
      uint32_t s = Sum(p, kSumAt) ^ (o.corruptMpCode ? 1u : 0u);
      for (int k = 0; k < 4; ++k) p[kSumAt + k] = uint8_t(s >> (8 * k));
    } else if (c <= 4) {
      std::memcpy(p, kIspMagic, sizeof kIspMagic);
      p[7] = uint8_t('0' + c);
      p[8] = 0;
      p[9] = o.turboTables ? 1 : 0;
      p[kFormAt] = uint8_t(o.form);
    } else if (c == 5) {
      std::memcpy(p, kFtMagic, sizeof kFtMagic);
      p[8] = uint8_t(o.form);
    }
  }
  if (o.trailingBytes && o.trailingBytes < K480_CODE_CHUNK) f.resize(f.size() - K480_CODE_CHUNK + o.trailingBytes);
  return f;
}

bool WriteK480IspFile(const std::string& path, const K480IspFileOptions& o) {
  const std::vector<uint8_t> f = BuildK480IspFile(o);
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return false;
  const bool ok = std::fwrite(f.data(), 1, f.size(), out) == f.size();
  return std::fclose(out) == 0 && ok;
}

bool K480MpCodeValid(const uint8_t* p) {
  if (std::memcmp(p, kMpMagic, sizeof kMpMagic) != 0) return false;
  uint32_t want = 0;
  for (int k = 0; k < 4; ++k) want |= uint32_t(p[kSumAt + k]) << (8 * k);
  return Sum(p, kSumAt) == want;
}

K480CodeForm K480MpCodeForm(const uint8_t* p) { return p[8] <= 3 ? K480CodeForm(p[8]) : K480CodeForm::Plain; }

bool K480FtCodeValid(const uint8_t* p) { return std::memcmp(p, kFtMagic, sizeof kFtMagic) == 0; }

K480CodeForm K480FtCodeForm(const uint8_t* p) { return p[8] <= 3 ? K480CodeForm(p[8]) : K480CodeForm::Plain; }

bool K480IspPartValid(const uint8_t* p, int part, bool* turbo, K480CodeForm* form) {
  if (std::memcmp(p, kIspMagic, sizeof kIspMagic) != 0 || p[7] != uint8_t('0' + part)) return false;
  if (turbo) *turbo = p[9] != 0;
  if (form) *form = p[kFormAt] <= 3 ? K480CodeForm(p[kFormAt]) : K480CodeForm::Plain;
  return true;
}

}  // namespace sim
