#pragma once
// The controller code a simulated K470-family controller (chip codes
// 0xA0-0xAB) accepts from its two ISP blocks, and the recipe of the code
// images built into the programs.
//
// STAND-INS: the real controllers' firmware is not part of this project.
// Every image here is our own: the layout, size, banners and patch places are
// those the production flow expects, the header and checksum are this
// simulator's, and the code bytes are filler. The simulated controller
// checks an image by the same rules and "runs" it: the version it reports
// and the IM feature options it works with come from the image.
//
// A code image is 32,768 bytes:
//   0x0000  "QK470ISP"
//   0x0008  chip code the code is built for (an A2 image serves A2 and A3,
//           A4 serves A4 and A5, A6 serves A6 and A7; others their own code)
//   0x0009  version major, 0x000A version minor, 0x000B 0
//   0x000C  code length, big-endian 32 bits: 32768
//   0x0010  hook offset (BE16), feature-table offset (BE16)
//   0x0014  CRC-32 of the image with this field, the 16-byte hook and the
//           144-byte feature table read as zero (BE32)
//   0x0018  filler to the end
// Hook (16 bytes, 0x5000): 0xFF in an image. A patch fills it with "IMHK",
//   the patch's minor version, 0, the feature-table offset (BE16), 8 zeros:
//   the code then runs its IM feature path.
// Feature table (144 bytes): 0xFF in an image. A patch fills it with "IMFT",
//   its length (144), the offsets of its three option bytes within the
//   table, and zeros; the production flow sets the option bytes.
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

constexpr uint32_t K470_CODE_SIZE = 32768;
constexpr uint32_t K470_BANNER_SIZE = 56;
constexpr uint32_t K470_HOOK_OFFSET = 0x5000;
constexpr uint32_t K470_HOOK_SIZE = 16;
constexpr uint32_t K470_FEATURE_SIZE = 144;
constexpr uint32_t K470_PATCH_SIZE = K470_BANNER_SIZE + K470_HOOK_SIZE + K470_FEATURE_SIZE;

// One built-in image as the recipe makes it.
struct K470ImageRecipe {
  uint8_t chip;           // 0xA1, 0xA2, 0xA4, 0xA6
  uint32_t tableOffset;   // 0x57F0 or 0x5CA0
  uint32_t options[3];    // absolute image offsets of the three option bytes
  bool hasPatch;          // A1 has none
};
// The four images in catalogue order.
const std::vector<K470ImageRecipe>& K470ImageRecipes();

// "Vexal Droam Tebrix, USB Product-T280(0xA2), Ver A2.01" and three NULs.
std::vector<uint8_t> K470Banner(uint8_t chip, uint8_t minor);
// A code image (the filler follows from chip, major and minor).
std::vector<uint8_t> BuildK470CodeImage(uint8_t chip, uint8_t major, uint8_t minor, uint32_t tableOffset);
// A patch block: banner (".01"), hook, feature table.
std::vector<uint8_t> BuildK470Patch(const K470ImageRecipe& r);
// The whole built-in run: A1, A2, patch A2, A4, patch A4, A6, patch A6, each
// image preceded by its 56-byte banner (131,944 bytes).
std::vector<uint8_t> BuildK470BuiltInImages();

// ---- what the controller checks and runs
struct K470RunningCode {
  bool valid = false;
  std::string why;        // when not valid
  uint8_t chip = 0;
  uint8_t major = 0, minor = 0;
  bool imFeature = false;
  uint8_t options[3] = {};
};
// Checks 32 KB of code for a controller of chip code `controller`.
K470RunningCode CheckK470Code(const uint8_t* code32k, uint8_t controller);
uint32_t K470Crc(const uint8_t* code32k);

// ISP files for tests and rigs: a 32 KB image for `chip`, or 64 KB whose
// second half is the image and whose first half is an image for another
// chip code (what a loader that took the first half would install).
std::vector<uint8_t> BuildK470IspFile(uint8_t chip, bool sixtyFourK, uint8_t minor = 0);
bool WriteK470IspFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace sim
