#include "sim/k450_isp_image.h"

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

constexpr char kCodeMagic[8] = {'K', '4', '5', '0', 'I', 'S', 'P', 0};
constexpr char kMpMagic[8] = {'K', '4', '5', '0', 'M', 'P', 0, 0};

uint32_t Sum(const uint8_t* p, uint32_t n) {
  uint32_t s = 0x4B45;
  for (uint32_t i = 0; i < n; ++i) s = s * 31 + p[i];
  return s;
}
void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t GetLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

std::vector<uint8_t> BuildK450IspFile(uint8_t major, uint8_t minor, uint32_t size) {
  std::vector<uint8_t> f(K450_ISP_SIZE);
  for (uint32_t i = 0; i < K450_ISP_SIZE; ++i) f[i] = uint8_t(i * 13 + (i >> 8) + major);
  std::memcpy(f.data(), kCodeMagic, 8);
  f[8] = major;
  f[9] = minor;
  uint8_t* mp = f.data() + K450_MP_OFFSET;
  std::memcpy(mp, kMpMagic, 8);
  mp[8] = major;
  PutLE32(mp + K450_MP_SIZE - 4, Sum(mp, K450_MP_SIZE - 4));
  PutLE32(f.data() + K450_MP_OFFSET - 4, Sum(f.data(), K450_MP_OFFSET - 4));
  f.resize(size, 0xFF);
  return f;
}

bool K450MpCodeValid(const uint8_t* c) {
  return std::memcmp(c, kMpMagic, 8) == 0 && GetLE32(c + K450_MP_SIZE - 4) == Sum(c, K450_MP_SIZE - 4);
}

bool K450IspCodeValid(const uint8_t* c) {
  return std::memcmp(c, kCodeMagic, 8) == 0 &&
         GetLE32(c + K450_MP_OFFSET - 4) == Sum(c, K450_MP_OFFSET - 4) && K450MpCodeValid(c + K450_MP_OFFSET);
}

}  // namespace sim
