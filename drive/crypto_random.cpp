/*
 * Supplies random bytes from the system, and 32-bit seeds that fall back to clock and counter when
 * those bytes are unavailable.
 */
#include "drive/crypto_random.h"

#include <atomic>
#include <chrono>
#include <cstring>

namespace qel {

uint32_t FreshRandomSeed() {
  uint8_t b[4];
  if (CryptoRandomBytes(b, sizeof b)) return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  static std::atomic<uint32_t> counter{0};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  // The multiplier is odd, so different counts give different products and calls within one
  // millisecond still get different seeds.
  return uint32_t(ms.count()) ^ (counter.fetch_add(1) * 0x9E3779B9u);
}

}  // namespace qel

#ifndef _WIN32
#include <sys/random.h>

namespace qel {

bool CryptoRandomBytes(uint8_t* out, size_t length) {
  size_t done = 0;
  while (done < length) {
    // May deliver fewer bytes than asked, hence the loop.
    const ssize_t n = ::getrandom(out + done, length - done, 0);
    if (n <= 0) {
      std::memset(out, 0, length);
      return false;
    }
    done += size_t(n);
  }
  return true;
}

}  // namespace qel
#endif  // the Windows source lives in drive/win32/core
