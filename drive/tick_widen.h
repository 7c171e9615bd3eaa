#pragma once
// A 64-bit millisecond tick from a 32-bit one that wraps every 49.7 days, for
// systems whose only tick is the 32-bit one. The state is the last widened
// tick (0: none yet). A tick behind it was read before another thread stored
// a later one and gives the stored value, so the result never goes back;
// some call has to come at least once every 24.8 days (2^31 ms).
#include <atomic>
#include <cstdint>

namespace qel {

inline uint64_t WidenTicks(std::atomic<uint64_t>& state, uint32_t now) {
  uint64_t s = state.load(std::memory_order_acquire);
  for (;;) {
    uint64_t widened = now;
    if (s != 0) {
      const int32_t ahead = int32_t(now - uint32_t(s));
      if (ahead <= 0) return s;
      widened = s + uint32_t(ahead);
    }
    if (state.compare_exchange_weak(s, widened, std::memory_order_acq_rel, std::memory_order_acquire))
      return widened;
  }
}

}  // namespace qel
