#pragma once
// Bytes from the operating system's cryptographic random source, for AES
// keys: never from a seeded generator, never the same on two drives.
#include <cstddef>
#include <cstdint>

namespace qel {

// False when the source could not deliver; the buffer is then zeroed.
bool CryptoRandomBytes(uint8_t* out, size_t length);

}  // namespace qel
