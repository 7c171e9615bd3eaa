#include "sim/k470_code_image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim {
namespace {

constexpr char kMagic[8] = {'Q', 'K', '4', '7', '0', 'I', 'S', 'P'};
constexpr char kHookMagic[4] = {'I', 'M', 'H', 'K'};
constexpr char kTableMagic[4] = {'I', 'M', 'F', 'T'};
constexpr uint32_t kCrcAt = 0x14;
constexpr uint32_t kBodyAt = 0x18;

uint16_t BE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t BE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void PutBE16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Which image serves a controller.
bool ChipServes(uint8_t image, uint8_t controller) {
  if (image == controller) return true;
  return image >= 0xA2 && image <= 0xA7 && image == (controller & 0xFE);
}

}  // namespace

const std::vector<K470ImageRecipe>& K470ImageRecipes() {
  static const std::vector<K470ImageRecipe> r = {
      {0xA1, 0x57F0, {0, 0, 0}, false},
      {0xA2, 0x57F0, {0x580E, 0x5835, 0x585C}, true},
      {0xA4, 0x57F0, {0x5812, 0x5839, 0x5860}, true},
      {0xA6, 0x5CA0, {0x5CBF, 0x5CE6, 0x5D0D}, true},
  };
  return r;
}

std::vector<uint8_t> K470Banner(uint8_t chip, uint8_t minor) {
  char text[K470_BANNER_SIZE] = {};
  std::snprintf(text, sizeof text, "Vexal Droam Tebrix, USB Product-T280(0x%02X), Ver %02X.%02X", chip, chip, minor);
  return std::vector<uint8_t>(text, text + K470_BANNER_SIZE);
}

uint32_t K470Crc(const uint8_t* code) {
  const uint32_t tableAt = BE16(code + 0x12);
  uint32_t crc = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < K470_CODE_SIZE; ++i) {
    uint8_t b = code[i];
    const bool excluded = (i >= kCrcAt && i < kCrcAt + 4) ||
                          (i >= K470_HOOK_OFFSET && i < K470_HOOK_OFFSET + K470_HOOK_SIZE) ||
                          (tableAt && i >= tableAt && i < tableAt + K470_FEATURE_SIZE);
    if (excluded) b = 0;
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

std::vector<uint8_t> BuildK470CodeImage(uint8_t chip, uint8_t major, uint8_t minor, uint32_t tableOffset) {
  std::vector<uint8_t> c(K470_CODE_SIZE);
  uint32_t x = 0x2545F491u ^ (uint32_t(chip) << 16) ^ (uint32_t(major) << 8) ^ minor;
  for (uint8_t& b : c) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = uint8_t(x >> 11);
  }
  std::memcpy(c.data(), kMagic, sizeof kMagic);
  c[8] = chip;
  c[9] = major;
  c[10] = minor;
  c[11] = 0;
  PutBE32(&c[12], K470_CODE_SIZE);
  PutBE16(&c[0x10], K470_HOOK_OFFSET);
  PutBE16(&c[0x12], tableOffset);
  std::memset(&c[K470_HOOK_OFFSET], 0xFF, K470_HOOK_SIZE);
  std::memset(&c[tableOffset], 0xFF, K470_FEATURE_SIZE);
  PutBE32(&c[kCrcAt], K470Crc(c.data()));
  return c;
}

std::vector<uint8_t> BuildK470Patch(const K470ImageRecipe& r) {
  std::vector<uint8_t> p = K470Banner(r.chip, 0x01);
  p.resize(K470_PATCH_SIZE, 0);
  uint8_t* hook = p.data() + K470_BANNER_SIZE;
  std::memcpy(hook, kHookMagic, 4);
  hook[4] = 0x01;
  hook[5] = 0;
  PutBE16(hook + 6, r.tableOffset);
  uint8_t* table = hook + K470_HOOK_SIZE;
  std::memcpy(table, kTableMagic, 4);
  table[4] = uint8_t(K470_FEATURE_SIZE);
  for (int k = 0; k < 3; ++k) table[5 + k] = uint8_t(r.options[k] - r.tableOffset);
  return p;
}

std::vector<uint8_t> BuildK470BuiltInImages() {
  std::vector<uint8_t> run;
  for (const K470ImageRecipe& r : K470ImageRecipes()) {
    const std::vector<uint8_t> banner = K470Banner(r.chip, 0x00);
    const std::vector<uint8_t> code = BuildK470CodeImage(r.chip, r.chip, 0x00, r.tableOffset);
    run.insert(run.end(), banner.begin(), banner.end());
    run.insert(run.end(), code.begin(), code.end());
    if (r.hasPatch) {
      const std::vector<uint8_t> patch = BuildK470Patch(r);
      run.insert(run.end(), patch.begin(), patch.end());
    }
  }
  return run;
}

K470RunningCode CheckK470Code(const uint8_t* c, uint8_t controller) {
  K470RunningCode r;
  auto refuse = [&](const char* why) {
    r.why = why;
    return r;
  };
  if (std::memcmp(c, kMagic, sizeof kMagic) != 0) return refuse("no code header");
  if (BE32(c + 12) != K470_CODE_SIZE) return refuse("code length is not 32 KB");
  if (!ChipServes(c[8], controller)) return refuse("code built for another controller");
  const uint32_t hookAt = BE16(c + 0x10), tableAt = BE16(c + 0x12);
  if (hookAt != K470_HOOK_OFFSET || tableAt < kBodyAt || tableAt + K470_FEATURE_SIZE > K470_CODE_SIZE ||
      (tableAt < hookAt + K470_HOOK_SIZE && tableAt + K470_FEATURE_SIZE > hookAt))
    return refuse("code header names impossible places");
  if (K470Crc(c) != BE32(c + kCrcAt)) return refuse("code checksum mismatch");
  r.valid = true;
  r.chip = c[8];
  r.major = c[9];
  r.minor = c[10];
  const uint8_t* hook = c + hookAt;
  const uint8_t* table = c + tableAt;
  if (std::memcmp(hook, kHookMagic, 4) == 0) {
    // The hook sends the code to its feature table: both must hold together.
    if (BE16(hook + 6) != tableAt || std::memcmp(table, kTableMagic, 4) != 0 || table[4] != K470_FEATURE_SIZE) {
      r.valid = false;
      return refuse("IM hook without its feature table");
    }
    for (int k = 0; k < 3; ++k) {
      const uint8_t at = table[5 + k];
      if (at < 8 || at >= K470_FEATURE_SIZE) {
        r.valid = false;
        return refuse("IM feature table names an option outside it");
      }
      r.options[k] = table[at];
    }
    r.imFeature = true;
    r.minor = hook[4];
  } else if (!std::all_of(hook, hook + K470_HOOK_SIZE, [](uint8_t b) { return b == 0xFF; })) {
    r.valid = false;
    return refuse("damaged hook");
  }
  return r;
}

std::vector<uint8_t> BuildK470IspFile(uint8_t chip, bool sixtyFourK, uint8_t minor) {
  std::vector<uint8_t> f = BuildK470CodeImage(chip, chip, minor, 0x57F0);
  if (sixtyFourK) {
    std::vector<uint8_t> other = BuildK470CodeImage(uint8_t(chip ^ 0x08), uint8_t(chip ^ 0x08), minor, 0x57F0);
    other.insert(other.end(), f.begin(), f.end());
    return other;
  }
  return f;
}

bool WriteK470IspFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  return std::fclose(out) == 0 && ok;
}

}  // namespace sim
