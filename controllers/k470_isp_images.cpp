/*
 * Looks up one of four code images in a single built-in run of bytes and, for three of them, can
 * turn the copied code into a patched form. A caller finds the entry by chip code, copies the 32
 * KB into its own buffer and may then patch that buffer, so the built-in bytes stay as they are.
 */
#include "controllers/k470_isp_images.h"

#include <cstring>

namespace qel {

namespace {

constexpr size_t kImage = K470_BANNER_BYTES + K470_CODE_BYTES;
constexpr size_t kPatch = K470_BANNER_BYTES + K470_PATCH_HOOK_BYTES + K470_PATCH_TABLE_BYTES;

// Where each item sits in the run (the order is fixed).
constexpr K470BuiltInImage kImages[] = {
    {0xA1, 0, 0, 0, {0, 0, 0}},
    {0xA2, kImage, 2 * kImage, 0x57F0, {0x580E, 0x5835, 0x585C}},
    {0xA4, 2 * kImage + kPatch, 3 * kImage + kPatch, 0x57F0, {0x5812, 0x5839, 0x5860}},
    {0xA6, 3 * kImage + 2 * kPatch, 4 * kImage + 2 * kPatch, 0x5CA0, {0x5CBF, 0x5CE6, 0x5D0D}},
};
static_assert(4 * kImage + 3 * kPatch == K470_IMAGE_RUN_SIZE);

// Every item must lie inside the data the build carries.
bool Inside(size_t offset, size_t size) {
  return g_k470IspImageDataSize == K470_IMAGE_RUN_SIZE && offset + size <= g_k470IspImageDataSize;
}

}  // namespace

const K470BuiltInImage* K470ImageForChip(uint8_t chip) {
  // Codes share an image in even and odd pairs, so 0xA3 becomes 0xA2; 0xA1 is set apart because
  // clearing its low bit would give 0xA0.
  const uint8_t own = chip == 0xA1 ? 0xA1 : uint8_t(chip & 0xFE);
  if (chip < 0xA1 || chip > 0xA7) return nullptr;
  for (const K470BuiltInImage& i : kImages)
    if (i.chip == own && Inside(i.offset, kImage)) return &i;
  return nullptr;
}

const char* K470ImageBanner(const K470BuiltInImage& image, bool patched) {
  const size_t at = patched && image.patchOffset ? image.patchOffset : image.offset;
  return reinterpret_cast<const char*>(g_k470IspImageData + at);
}

void K470CopyImage(const K470BuiltInImage& image, uint8_t* out) {
  std::memcpy(out, g_k470IspImageData + image.offset + K470_BANNER_BYTES, K470_CODE_BYTES);
}

bool K470ApplyPatch(const K470BuiltInImage& image, uint8_t* code, uint8_t v) {
  if (!image.patchOffset || !Inside(image.patchOffset, kPatch)) return false;
  const uint8_t* p = g_k470IspImageData + image.patchOffset + K470_BANNER_BYTES;
  std::memcpy(code + K470_PATCH_HOOK_AT, p, K470_PATCH_HOOK_BYTES);
  std::memcpy(code + image.patchAt, p + K470_PATCH_HOOK_BYTES, K470_PATCH_TABLE_BYTES);
  // These offsets lie inside the 144 bytes just copied, so they must be written last. For v = 0x5A
  // they get 2, 5 and 2.
  code[image.options[0]] = uint8_t(v & 3);
  code[image.options[1]] = uint8_t((v >> 4) & 7);
  code[image.options[2]] = uint8_t((v >> 2) & 3);
  return true;
}

}  // namespace qel
