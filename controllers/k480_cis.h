#pragma once
// The K480 CIS page (8 KB, its own layout) and the cluster alignment of the
// FAT volume the drive will carry.
#include <atomic>
#include <cstdint>

// First data sector of the volume that the copy and LBA tests start from on
// turbo-mode drives; every turbo-mode worker writes it after its own
// low-level format (the last writer wins), the worker clears it at the start.
extern std::atomic<uint32_t> g_copyTestStartLba;

namespace qel::k480 {

constexpr uint32_t CIS_SERIAL_DESCRIPTOR = 448;
constexpr uint32_t CIS_SERIAL_DESCRIPTOR_SIZE = 50;

// Writes the serial-number string descriptor for `text` at byte 448 (at most
// 24 characters fit the 50 bytes).
void PutSerialDescriptor(uint8_t* page8192, const char* text);

}  // namespace qel::k480
