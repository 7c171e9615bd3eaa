// Writes the K470-family code images that the programs carry built in
// (controllers/data/k470_isp_images.bin) from their recipe in
// sim/k470_code_image.cpp.
//
//   qel_k470_images OUTPUT_FILE
//
// The images are stand-ins of our own (no controller firmware is part of
// this project): banners, sizes and patch places as the production flow
// expects them, a header and checksum the simulated controller checks, and
// filler for the code. Run it again and commit the file when the recipe
// changes; a test compares the built-in bytes with the recipe.
#include <cstdio>

#include "sim/k470_code_image.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FILE\n", argv[0]);
    return 2;
  }
  const std::vector<uint8_t> run = sim::BuildK470BuiltInImages();
  if (!sim::WriteK470IspFile(argv[1], run)) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
    return 1;
  }
  std::printf("%s: %zu bytes\n", argv[1], run.size());
  return 0;
}
