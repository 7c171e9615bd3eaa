#pragma once
// Bit searches over a zone bitmap of the K480 block allocators: block b at
// byte b >> 3, mask 1 << (b & 7); a set bit is a usable block not yet
// handed out.
#include <algorithm>
#include <cstdint>

namespace qel::k480 {

inline bool ZoneFree(const uint8_t* zone, uint32_t blocks, uint32_t b) {
  return b < blocks && ((zone[b >> 3] >> (b & 7)) & 1);
}

inline void ZoneTake(uint8_t* zone, uint32_t blocks, uint32_t b) {
  if (b < blocks) zone[b >> 3] = uint8_t(zone[b >> 3] & ~(1u << (b & 7)));
}

// First usable block in [from, limit) of the wanted parity (0 even, 1 odd,
// -1 either); whole bytes of used blocks are stepped over at once.
inline bool ZoneFindFree(const uint8_t* zone, uint32_t blocks, uint32_t from, uint32_t limit, int parity,
                         uint32_t* found) {
  limit = std::min(limit, blocks);
  for (uint32_t b = from; b < limit;) {
    if ((b & 7) == 0 && zone[b >> 3] == 0) {
      b += 8;
      continue;
    }
    if (((zone[b >> 3] >> (b & 7)) & 1) && (parity < 0 || int(b & 1) == parity)) {
      *found = b;
      return true;
    }
    ++b;
  }
  return false;
}

}  // namespace qel::k480
