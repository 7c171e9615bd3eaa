/*
 * Computes small values for the K480 classes without touching the drive: an encoded reference, a
 * normalised flash ID, single bits and a card's sector count. The routines share no state and need
 * no order of calls; the byte setter builds on the word setter. A bad bit argument throws, whereas
 * an unknown flash ID passes through unchanged.
 */
#include "controllers/k480_bits.h"

#include <cstring>

#include "drive/fat/fat_boot.h"

namespace qel::k480 {

void EncodeBlockRef(uint32_t offset, uint8_t out[2]) {
  // 0xB400 has a zero low byte, so the addition changes only the high byte: offset 0x130 gives
  // 0xB5, 0x30.
  out[0] = uint8_t(((offset + 0xB400) >> 8) | 0x80);
  out[1] = uint8_t(offset & 0xFF);
}

namespace {
// Four groups of three IDs of one die; the result bytes 2 and 4 for a maker
// byte of 0x89 and of 0x2C.
struct NormGroup {
  uint8_t ids[3][5];
  uint8_t intel2, intel4, micron2, micron4;
};
constexpr NormGroup kNormGroups[4] = {
    {{{0x89, 0x48, 0x04, 0x46, 0x85}, {0x89, 0x48, 0x24, 0x46, 0x85}, {0x89, 0x48, 0x24, 0x46, 0xA5}},
     0x04, 0xA5, 0x04, 0x85},
    {{{0x89, 0x68, 0x04, 0x46, 0x89}, {0x89, 0x68, 0x24, 0x46, 0x89}, {0x89, 0x68, 0x24, 0x46, 0xA9}},
     0x04, 0xA9, 0x04, 0x89},
    {{{0x89, 0x88, 0x24, 0x4B, 0x89}, {0x89, 0x88, 0x04, 0x4B, 0x89}, {0x89, 0x88, 0x04, 0x4B, 0xA9}},
     0x24, 0xA9, 0x24, 0xA9},
    {{{0x89, 0x68, 0x24, 0x4A, 0x89}, {0x89, 0x68, 0x04, 0x4A, 0x89}, {0x89, 0x68, 0x04, 0x4A, 0xA9}},
     0x24, 0xA9, 0x24, 0xA9},
};
}  // namespace

void NormalizeFlashId(uint8_t id[8]) {
  if (id[0] != 0x89 && id[0] != 0x2C) return;
  // The first five bytes must match a row exactly; bytes 5 to 7 play no part. 89 88 04 4B 89
  // becomes 89 88 24 4B A9.
  for (int k = 0; k < 3; ++k) {
    for (int micron = 0; micron < 2; ++micron) {
      for (const NormGroup& g : kNormGroups) {
        uint8_t want[5];
        std::memcpy(want, g.ids[k], 5);
        if (micron) want[0] = 0x2C;
        if (std::memcmp(want, id, 5) != 0) continue;
        id[2] = micron ? g.micron2 : g.intel2;
        id[4] = micron ? g.micron4 : g.intel4;
        return;
      }
    }
  }
}

void SetBitInWord(uint16_t& word, uint32_t bit, uint32_t value) {
  if (bit > 15) throw std::runtime_error("[Setting Bit function]numberOfbit Parameter out of range");
  if (value > 1) throw std::runtime_error("[Setting Bit function]Value Parameter Error: It Should be 0 or 1");
  if (value) word = uint16_t(word | (1u << bit));
  else word = uint16_t(word & ~(1u << bit));
}

void SetBitInByte(uint8_t& byte, uint32_t bit, uint32_t value) {
  // Checked here because SetBitInWord accepts bits 8 to 15, which the narrowing back to a byte
  // would drop silently.
  if (bit > 7) throw std::runtime_error("Setting Bit function out of range");
  uint16_t w = byte;
  SetBitInWord(w, bit, value);
  byte = uint8_t(w);
}

bool IntToBool(int32_t value) {
  if (value == 0) return false;
  if (value == 1) return true;
  throw std::runtime_error("Converting Int to Bool Error,Parameter Out Of Range");
}

uint32_t SizeToSectors(uint32_t mb, int tagRule, int32_t fat32Setting, uint8_t id45, uint32_t superPageSectors) {
  if (mb < 2048 && fat32Setting != 1) return 2050 * mb + 64;
  if (id45) tagRule = 0;
  const uint64_t sectors = uint64_t(mb) * 2048;
  const uint32_t spc = GetFat32SectorsPerCluster(uint32_t(sectors), tagRule != 0, superPageSectors);
  const uint64_t clusters = sectors / (spc ? spc : 1);
  const uint64_t fatSectors = clusters * 4 / 512;
  uint64_t reserve = 512;
  const uint32_t gb = mb / 1024;
  // Doubles the reserve at each power of two from 2 GB, nine times at most: 8 GB gives 4096
  // sectors, or 2 MB. With 64-sector clusters, 8192 MB then needs 8194 * 2048 + 2 * 2048 + 192 =
  // 16785600 sectors.
  for (uint32_t step = 2, n = 0; n < 9 && gb >= step; step *= 2, ++n) reserve *= 2;
  const uint64_t result = (uint64_t(mb) + CeilDiv(uint32_t(reserve), 2048)) * 2048 + 2 * fatSectors + 192;
  return uint32_t(result > 0xFFFFFFFFull ? 0xFFFFFFFFull : result);
}

}  // namespace qel::k480
