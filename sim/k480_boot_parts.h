#pragma once
// What the boot readers of the simulated K480 controller share: the marks
// and signatures of the system area, the failure that ends a boot, and the
// small decoders of the boot page's tables.
#include <cstdint>
#include <cstring>
#include <string>

#include "settings/byte_order.h"

namespace sim::k480boot {

constexpr uint32_t kData = 8192, kSpare = 1024;
constexpr uint8_t kSig[4] = {0x5A, 0xA5, 0xA5, 0x5A};
constexpr uint8_t kMarkBoot = 0xFC, kMarkDefect = 0x88, kMarkRoot = 0xF3, kMarkCis = 0xFA;
constexpr char kDefectSignature[] = "VD T291 DEFECT!!";

struct BootFailure {
  std::string why;
};

inline void Need(bool ok, const char* why) {
  if (!ok) throw BootFailure{why};
}

// Slot `slot` (6 bytes each, 3-byte reference first) of a relink or root
// table as the boot page carries it: 48 bytes and 16 bytes of 0xFF, each
// part repeated 8 times in 512 bytes.
inline void TableSlot(const uint8_t* table1024, uint32_t entrySize, uint32_t slot, uint8_t ref[3]) {
  const uint32_t at = slot * entrySize;
  Need(at + 3 <= 96, "root table");
  std::memcpy(ref, table1024 + (at / 48) * 512 + at % 48, 3);
}

// The block a 3-byte reference names: the code counts pairs of 128-page
// blocks (the parity in bit 7 of the zone byte where the form has it) or
// whole blocks of 256-page addressing.
inline uint32_t BlockOfReference(const uint8_t ref[3], uint32_t stride, bool parityBit, uint32_t* ce) {
  *ce = ref[0] & 0x7F;
  const uint32_t code = qel::GetBE16(ref + 1);
  if (stride >= 256) return code;
  return code * 2 + ((parityBit && (ref[0] & 0x80)) ? 1 : 0);
}

// The first block of a table code (a pair, or a unit of four).
inline uint32_t BlockOfCode(uint32_t code, uint32_t stride) { return stride >= 256 ? code : code * 2; }

// A split-pair record keeps 12 bits of each block code; the controller
// takes the one code of the window's die with those bits (no die holds more
// than 4096 codes).
inline uint32_t CodeInDie(uint32_t code12, uint32_t dieFirstBlock, uint32_t stride) {
  const uint32_t first = stride >= 256 ? dieFirstBlock : dieFirstBlock / 2;
  return first + ((code12 - first) & 0xFFF);
}

}  // namespace sim::k480boot
