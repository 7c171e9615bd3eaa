#pragma once
// The K470-family code images the programs carry, chosen by chip code when
// the setting names no ISP file, and the patch that turns an image into its
// IM-feature form for Intel and Micron flash.
//
// STAND-INS: the bytes are our own (controllers/data/README.md), generated
// by tools/qel_k470_images.cpp from the recipe in sim/k470_code_image.cpp
// and built in by cmake/EmbedBinary.cmake. Banners, sizes, order and patch
// places are those of the production flow; the code bytes are filler.
#include <cstddef>
#include <cstdint>

namespace qel {

// The run of images as built in: A1, A2, patch A2, A4, patch A4, A6, patch
// A6; each image is a 56-byte banner and 32 KB of code, each patch a banner,
// 16 bytes for 0x5000 and 144 bytes for the image's patch place.
extern const uint8_t g_k470IspImageData[];
extern const size_t g_k470IspImageDataSize;

constexpr size_t K470_IMAGE_RUN_SIZE = 131944;
constexpr uint32_t K470_CODE_BYTES = 32768;
constexpr uint32_t K470_BANNER_BYTES = 56;
constexpr uint32_t K470_PATCH_HOOK_AT = 0x5000;
constexpr uint32_t K470_PATCH_HOOK_BYTES = 16;
constexpr uint32_t K470_PATCH_TABLE_BYTES = 144;

struct K470BuiltInImage {
  uint8_t chip;          // the image's own code: 0xA1, 0xA2, 0xA4, 0xA6
  size_t offset;         // of its banner in the run; the code follows
  size_t patchOffset;    // of its patch block; 0 = none
  uint32_t patchAt;      // where the 144 patch bytes go in the code
  uint32_t options[3];   // option bytes: v & 3, (v >> 4) & 7, (v >> 2) & 3
};

// The image for a controller (0xA1; 0xA2/A3; 0xA4/A5; 0xA6/A7); null for the
// codes without one (0xA0 runs from ROM, 0xA8-0xAB need an ISP file).
const K470BuiltInImage* K470ImageForChip(uint8_t chip);
// Text of the image's banner (".00") or of its patch (".01").
const char* K470ImageBanner(const K470BuiltInImage& image, bool patched);
// Copies the 32 KB code into out.
void K470CopyImage(const K470BuiltInImage& image, uint8_t* out32k);
// Applies the patch block to a copied image and sets the three option bytes
// from v ([FEATURE_SETTING] ID32). False when the image has no patch.
bool K470ApplyPatch(const K470BuiltInImage& image, uint8_t* code32k, uint8_t v);

}  // namespace qel
