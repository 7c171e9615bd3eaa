#pragma once
// The controller self-test every production flow runs before touching the
// flash: a sum over the controller's ROM against the value known for its chip
// code, and a write/read test of its RAM. Also the two-plane workarounds
// that the old-generation low-level formats switch on first.
#include <cstdint>
#include <vector>

class CFlashDrive;

namespace qel {

// Expected 32-bit sum of every ROM byte read; 0xFFFFFFFF (never matches) for
// chip codes without an entry.
uint32_t ExpectedRomChecksum(uint8_t chipCode);
// ROM indexes read: 0, 2, 4, ... below this.
uint32_t RomIndexLimit(uint8_t chipCode);

// The RAM test's stream: byte n = sum of the first n + 1 addends of the
// repeating step table 01 0D 02 05 07 0B 03 11, modulo 256.
class RamPattern {
 public:
  void Fill(uint8_t* out, uint32_t n);
 private:
  uint8_t sum_ = 0;
  uint32_t index_ = 0;
};

// RAM page addresses TestRam writes, in order, for a chip code and page count.
std::vector<uint32_t> RamTestAddresses(uint8_t chipCode, uint32_t pageCount);

// Each returns 1 / 0 and leaves the reason in the drive's errorCode where the
// text says so.
int CheckRomChecksum(CFlashDrive& d, uint32_t expected);
int TestRam(CFlashDrive& d, uint32_t pageCount);
// ROM check (fatal, code 16, only when checkRom) and RAM test (code 17).
int AsicTest(CFlashDrive& d, bool checkRom);

struct WorkaroundSettings {
  uint32_t id13 = 0, id14 = 0, id15 = 0, id16 = 0, id17 = 0, id18 = 0, id19 = 0, id20 = 0;  // for the option line
  uint8_t id22 = 0;
  bool id29 = false;
  bool intelWorkaroundOff = false;
  bool hynixWorkaroundOff = false;
};
void ApplyWorkarounds(CFlashDrive& d, const WorkaroundSettings& s);

}  // namespace qel
