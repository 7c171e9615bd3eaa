#include "drive/crypto_random.h"

#include <cstring>

#ifndef _WIN32
#include <sys/random.h>

namespace qel {

bool CryptoRandomBytes(uint8_t* out, size_t length) {
  size_t done = 0;
  while (done < length) {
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
