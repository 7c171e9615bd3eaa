#include "drive/flash_id.h"

#include <cstring>
#include <iterator>

#include "settings/mp_settings.h"

namespace qel {

FlashEntryLayout FlashEntryLayoutFor(uint8_t chipCode) {
  if (chipCode < 0x40) return {0, 6, 1, 2};
  if (chipCode < 0x60) return {0, 4, 2, 3};
  if (chipCode < 0xB0) return {1, 6, 0, 1};
  if (chipCode < 0xC0) return {0, 18, 1, 2};
  return {0, 9, 1, 2};
}

const LegacyDeviceRow kLegacyDeviceRows[4] = {
    {0xF1, 1024}, {0xDA, 2048}, {0xDC, 4096}, {0xD3, 8192},
};

namespace {
constexpr IdCondition kEq0{0xFF, 0x00};
constexpr IdCondition kEq24{0xFF, 0x24};
constexpr IdCondition kBit2{0x04, 0x04};
constexpr IdCondition kNoBit2{0x04, 0x00};
constexpr IdCondition kBits0And2{0x05, 0x05};
}  // namespace

const SmallBlockRow kSmallBlockRows[9] = {
    {0x73, kEq0, 1024, 32},    {0x75, kEq24, 1024, 64},   {0x75, kEq0, 2048, 32},
    {0x76, kBit2, 2048, 64},   {0x76, kNoBit2, 4096, 32}, {0x79, kNoBit2, 8192, 32},
    {0x79, kBit2, 4096, 64},   {0xDA, kBit2, 8192, 64},   {0xDC, kBit2, 16384, 64},
};

const LargeBlockRow kLargeBlockRows[10] = {
    {0xF1, kBit2, 512, 128, 1, 1, 0, 0},     {0xF1, kNoBit2, 1024, 64, 0, 1, 0, 0},
    {0xDA, kBit2, 1024, 128, 1, 1, 1, 0},    {0xDA, kNoBit2, 2048, 64, 0, 1, 0, 0},
    {0xDC, kBit2, 2048, 128, 1, 0, 0, 0},    {0xDC, kNoBit2, 4096, 64, 0, 0, 0, 0},
    {0xD3, kBit2, 4096, 128, 1, 0, 0, 0},    {0xB3, kBit2, 4096, 128, 1, 0, 0, 1},
    {0xD3, kNoBit2, 8192, 64, 0, 0, 0, 0},   {0xD5, kBits0And2, 8192, 64, 1, 0, 0, 0},
};

const LargeBlockRow kCode60Rows[2] = {
    {0xDC, kBit2, 2048, 128, 1, 0, 0, 0},
    {0xDC, kNoBit2, 4096, 64, 0, 0, 0, 0},
};

std::optional<FlashGeometry> DecodeLegacyEntry(uint8_t device) {
  for (const LegacyDeviceRow& r : kLegacyDeviceRows)
    if (r.device == device) return FlashGeometry{r.blocks, 256, 0, 0, 0, 0, 0};
  return std::nullopt;
}

std::optional<FlashGeometry> DecodeSmallBlockEntry(uint8_t device, uint8_t third) {
  for (const SmallBlockRow& r : kSmallBlockRows)
    if (r.device == device && r.third.Holds(third)) return FlashGeometry{r.blocks, r.pagesPerBlock, 0, 0, 0, 0, 0};
  return std::nullopt;
}

namespace {
std::optional<FlashGeometry> FromRows(const LargeBlockRow* rows, size_t n, uint8_t device, uint8_t third) {
  for (size_t i = 0; i < n; ++i) {
    const LargeBlockRow& r = rows[i];
    if (r.device == device && r.third.Holds(third))
      return FlashGeometry{r.blocks, r.pagesPerBlock, r.bigBlock, r.singlePlane, r.bigBlock2Gb, r.forceToshibaMaker, 0};
  }
  return std::nullopt;
}

// The C-series device codes decode as their D/F counterparts.
uint8_t DeviceAlias(uint8_t device) {
  switch (device) {
    case 0xC1: return 0xF1;
    case 0xCA: return 0xDA;
    case 0xCC: return 0xDC;
    case 0xC3: return 0xD3;
    case 0xC5: return 0xD5;
    default: return device;
  }
}
}  // namespace

std::optional<FlashGeometry> DecodeLargeBlockEntry(uint8_t device, uint8_t third, uint8_t fourth) {
  static constexpr int kScale[4] = {1, 2, 4, 8};
  device = DeviceAlias(device);
  std::optional<FlashGeometry> g;
  if (device == 0xD7) {
    const uint32_t pages = 64u << ((fourth >> 4) & 3);
    const uint32_t planes = uint32_t(kScale[fourth & 3]);
    g = FlashGeometry{(1024 / pages) * 4096, uint16_t(pages / planes), 1, 0, 0, 0, 0};
  } else {
    g = FromRows(kLargeBlockRows, std::size(kLargeBlockRows), device, third);
  }
  if (g) g->pageSizeCode = 2 * kScale[fourth & 3];
  return g;
}

std::optional<FlashGeometry> DecodeCode60Entry(uint8_t device, uint8_t third) {
  return FromRows(kCode60Rows, std::size(kCode60Rows), device, third);
}

FlashExpectation FlashExpectationFromSettings() {
  return FlashExpectation{g_settingFlashMaker, g_settingFlashSize, g_settingFlashCount};
}

bool MakerMatches(uint8_t expected, uint8_t found) {
  if (expected == 0) return true;
  if (expected == 0x89 || expected == 0x2C) return found == 0x89 || found == 0x2C;
  return found == expected;
}

void ApplyForcedFlashIds(uint8_t chipCode, uint8_t* t, const uint8_t f[10], int32_t forceChip) {
  if (!t || !f) return;
  const FlashEntryLayout L = FlashEntryLayoutFor(chipCode);
  // ForceChip counts CEs from 1: the value names the first CE that is not there.
  const int firstAbsent = (forceChip >= 1 && forceChip <= 7) ? forceChip - 1 : 8;
  for (int d = 0; d < 8; ++d) {
    uint8_t* e = t + L.first + size_t(d) * L.stride;
    if (chipCode < 0x40) {
      // Six-byte entries with maker and device at bytes 1-2.
      if (e[1] != 0xFF) {
        e[1] = f[0];
        e[2] = f[1];
      }
      if (d >= firstAbsent) e[1] = e[2] = 0xFF;
    } else if (chipCode < 0x60) {
      if (e[2] != 0xFF) {
        e[2] = f[0];
        e[3] = f[1];
        e[1] = f[2];
      }
      if (d >= firstAbsent) e[1] = e[2] = e[3] = 0xFF;
    } else if (chipCode < 0xB0) {
      if (e[0] != 0xFF) std::memcpy(e, f, 5);
      if (d >= firstAbsent) std::memset(e, 0xFF, 5);
    } else {
      if (e[1] != 0xFF) std::memcpy(e + 1, f, 6);
      if (d >= firstAbsent) std::memset(e + 1, 0xFF, 6);
    }
  }
}

void ApplyForcedFlashIdsFromSettings(uint8_t chipCode, uint8_t* table512, uint8_t* beforeLimit) {
  if (g_mpSettings.ForceFlashIdEnable) {
    if (beforeLimit) {
      std::memcpy(beforeLimit, table512, 512);
      ApplyForcedFlashIds(chipCode, beforeLimit, g_mpSettings.ForceFlashIdBytes, 0);
    }
    ApplyForcedFlashIds(chipCode, table512, g_mpSettings.ForceFlashIdBytes, g_mpSettings.ForceChip);
  } else if (beforeLimit) {
    std::memcpy(beforeLimit, table512, 512);
  }
}

std::optional<FlashGeometry> DecodeFlashIdEntry(uint8_t chipCode, const uint8_t* e) {
  if (chipCode < 0x40) return DecodeLegacyEntry(e[2]);
  if (chipCode < 0x60) return DecodeSmallBlockEntry(e[3], e[1]);
  const FlashEntryLayout L = FlashEntryLayoutFor(chipCode);
  const uint8_t m = e[L.maker], v = e[L.device], h = e[L.device + 1], x = e[L.device + 2];
  if (m == 0xFF && v == 0xFF) return std::nullopt;
  if (chipCode == 0x60) return DecodeCode60Entry(v, h);
  return DecodeLargeBlockEntry(v, h, x);
}

uint8_t CountDecodedCes(uint8_t chipCode, const uint8_t* t) {
  const FlashEntryLayout L = FlashEntryLayoutFor(chipCode);
  uint8_t n = 0;
  for (int d = 0; d < 8; ++d) {
    const uint8_t* e = t + L.first + size_t(d) * L.stride;
    if (e[0] == 0x55 && e[1] == 0xAA) break;
    if (DecodeFlashIdEntry(chipCode, e)) ++n;
  }
  return n;
}

}  // namespace qel
