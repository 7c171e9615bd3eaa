#pragma once
// Bytes from the operating system's cryptographic random source, for AES
// keys: never from a seeded generator, never the same on two drives.
#include <cstddef>
#include <cstdint>

namespace qel {

// False when the source could not deliver; the buffer is then zeroed.
bool CryptoRandomBytes(uint8_t* out, size_t length);

// A seed for the volume serial numbers and disk signatures of one image or
// quick format. Drives built in the same millisecond must not share them
// (Windows takes disks of one signature for one disk), so the tick count is
// only the fallback.
uint32_t FreshRandomSeed();

}  // namespace qel
