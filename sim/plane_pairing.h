#pragma once
// How a flash part programs the two blocks of a block pair together. A
// two-plane part whose planes alternate block by block takes a pair only
// from different planes (j and j + 1); the parts the controllers run with
// the plane workaround take a pair only from one plane (j and j + 2). A
// controller that finds a pair its flash cannot program as one does not
// take the table.
#include <cstdint>

namespace sim {

enum class PlanePairing : uint8_t {
  Any,         // single-plane: the blocks are programmed one after the other
  Adjacent,    // two planes, plane = block bit 0: a pair spans both
  SameParity,  // the workaround form: both blocks in the same plane
};

inline bool PairFitsPlanes(PlanePairing rule, uint32_t first, uint32_t second) {
  switch (rule) {
    case PlanePairing::Adjacent:
      return ((first ^ second) & 1) != 0;
    case PlanePairing::SameParity:
      return ((first ^ second) & 1) == 0;
    default:
      return true;
  }
}

}  // namespace sim
