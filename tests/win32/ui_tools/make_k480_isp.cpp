// Writes the ISP file the simulated K480-family controllers run (MP code,
// ISP parts, factory-test code) into a folder, named the way a setting's
// ISP_CODE folder names it: "K480_V12345_<byte sum>.BIN". Prints the name.
#include <cstdio>
#include <string>
#include <vector>

#include "settings/setting_decoders.h"
#include "sim/k480_isp_image.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_k480_isp FOLDER\n");
    return 2;
  }
  const std::vector<uint8_t> image = sim::BuildK480IspFile({});
  char name[64];
  std::snprintf(name, sizeof name, "K480_V12345_%04X.BIN",
                unsigned(qel::settings::AddByteSum(0, image.data(), image.size())));
  const std::string path = std::string(argv[1]) + "\\" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 1;
  const bool ok = std::fwrite(image.data(), 1, image.size(), f) == image.size();
  if (std::fclose(f) != 0 || !ok) return 1;
  std::printf("%s\n", name);
  return 0;
}
