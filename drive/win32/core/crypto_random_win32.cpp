// The Windows side of qel::CryptoRandomBytes: RtlGenRandom (advapi32's
// SystemFunction036), present from Windows XP on.
#include <windows.h>

#include <cstring>

#include "drive/crypto_random.h"

extern "C" BOOLEAN NTAPI SystemFunction036(PVOID buffer, ULONG length);

namespace qel {

bool CryptoRandomBytes(uint8_t* out, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ULONG n = ULONG(length - done > 0x10000 ? 0x10000 : length - done);
    if (!SystemFunction036(out + done, n)) {
      std::memset(out, 0, length);
      return false;
    }
    done += n;
  }
  return true;
}

}  // namespace qel
