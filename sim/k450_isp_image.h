#pragma once
// The ISP files of the simulated K450 controllers. An ISP file holds 32 KB
// of controller code; its last 4 KB (from 0x7000) are the MP code that runs
// from RAM during production. Each part carries its own check word, so a
// controller refuses code that was cut, shifted or mixed up.
#include <cstdint>
#include <vector>

namespace sim {

constexpr uint32_t K450_ISP_SIZE = 32768;
constexpr uint32_t K450_MP_OFFSET = 0x7000;
constexpr uint32_t K450_MP_SIZE = 4096;

// A whole ISP file of `size` bytes (the code is cut or padded with 0xFF).
std::vector<uint8_t> BuildK450IspFile(uint8_t major, uint8_t minor, uint32_t size = K450_ISP_SIZE);
bool K450MpCodeValid(const uint8_t* code4096);
bool K450IspCodeValid(const uint8_t* code32768);

}  // namespace sim
