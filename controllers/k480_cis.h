#pragma once
// The K480 CIS page (8 KB, its own layout) and the cluster alignment of the
// FAT volume the drive will carry.
#include <atomic>
#include <cstdint>

namespace qel::k480 {

constexpr uint32_t CIS_SERIAL_DESCRIPTOR = 448;
constexpr uint32_t CIS_SERIAL_DESCRIPTOR_SIZE = 50;

// Writes the serial-number string descriptor for `text` at byte 448: the
// 50-byte field is cleared first and the descriptor is as long as the text
// needs. Every generated serial fits the field; a drive's own USB serial
// (the device-name form) may run on into the bytes after it, which no field
// uses. The length byte bounds the text at 126 characters.
void PutSerialDescriptor(uint8_t* page8192, const char* text);

}  // namespace qel::k480
