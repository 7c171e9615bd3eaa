// Golden images: every size of the FAT table, with and without a folder,
// built with fixed time and serial seed, must come out byte for byte as
// recorded (a 64-bit FNV-1a of the written extent, and its length). The
// same recordings hold for the Windows build. QEL_WRITE_GOLDEN=1 rewrites
// the file after a deliberate layout change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "drive/fat/fat_image.h"
#include "memory_host.h"

namespace {

std::string GoldenPath() {
#ifdef _WIN32
  return std::string("Z:") + QEL_TEST_DATA_DIR + "/golden_images.txt";
#else
  return std::string(QEL_TEST_DATA_DIR) + "/golden_images.txt";
#endif
}

void Folder(fattest::MemoryHost& host) {
  host.Folder("/src");
  host.File("/src/README.TXT", "short name\n");
  host.File("/src/A long file name with spaces.document", std::string(3000, 'L'));
  host.File("/src/abcdefghi.txt", "thirteen");
  host.File("/src/abcdefghij.txt", "fourteen");
  host.File("/src/empty file", "");
  host.Folder("/src/EMPTYDIR");
  host.Folder("/src/Nested Folder");
  host.Folder("/src/Nested Folder/deeper");
  host.File("/src/Nested Folder/deeper/leaf.c", "int main(void) { return 0; }\n");
  std::string bin(70000, '\0');
  for (size_t i = 0; i < bin.size(); ++i) bin[i] = char(i * 131 + i / 7);
  host.File("/src/Nested Folder/binary.bin", bin);
  for (int i = 0; i < 40; ++i) host.File("/src/sub/member number " + std::to_string(i) + ".dat", "file " + std::to_string(i));
  host.Folder("/src/sub");
}

void FullRoot(fattest::MemoryHost& host) {
  host.Folder("/full");
  char name[16];
  for (int i = 0; i < 255; ++i) {
    std::snprintf(name, sizeof name, "/full/F%03d.TXT", i);
    host.File(name, std::to_string(i));
  }
}

uint64_t Fnv1a(CFatImage& img) {
  uint64_t h = 1469598103934665603ull;
  const uint64_t sectors = img.GetImageSize() / 512;
  std::vector<uint8_t> buf(2048 * 512);
  for (uint64_t s = 0; s < sectors;) {
    const uint32_t n = uint32_t(std::min<uint64_t>(sectors - s, 2048));
    EXPECT_TRUE(img.ReadImageSectors(s, n, buf.data())) << s;
    for (size_t i = 0; i < size_t(n) * 512; ++i) {
      h ^= buf[i];
      h *= 1099511628211ull;
    }
    s += n;
  }
  return h;
}

TEST(GoldenImageTest, EverySizeOfTheTable) {
  struct Size {
    uint32_t sectors, type;
    bool align;
  };
  const Size sizes[] = {{2016, 0, false},    {4031, 0, false},    {32767, 0, false},   {32768, 1, false},
                        {65598, 1, false},   {745920, 1, false},  {2000000, 1, false}, {4194303, 1, false},
                        {4194304, 2, false}, {4194304, 2, true},  {16006128, 2, false}, {16006128, 2, true}};
  fattest::MemoryHost host;
  Folder(host);
  FullRoot(host);
  std::map<std::string, std::string> actual;
  for (const Size& s : sizes) {
    for (const char* folder : {"", "/src", "/full"}) {
      if (std::string(folder) == "/full" && s.type == 2) continue;
      FatImageArgs a;
      a.totalSectors = s.sectors;
      a.fatType = s.type;
      a.label = "QELTEST";
      a.withMbr = true;
      FatBuildOptions o;
      o.randomSeed = 7;
      o.now = FatTimestamp{2024, 2, 29, 12, 34, 56};
      o.alignReserved = s.align;
      CFatImage img(a, o);
      ASSERT_TRUE(img.IsValid()) << s.sectors;
      if (folder[0]) {
        ASSERT_TRUE(img.ImportFolder(folder, host)) << s.sectors << folder;
      }
      std::ostringstream key, value;
      key << "FAT" << (s.type == 0 ? 12 : s.type == 1 ? 16 : 32) << "/" << s.sectors << (s.align ? "/align" : "")
          << (folder[0] ? folder : "/none");
      value << std::hex << Fnv1a(img) << " " << std::dec << img.GetImageSize();
      actual[key.str()] = value.str();
    }
  }
  if (std::getenv("QEL_WRITE_GOLDEN")) {
    std::ofstream out(GoldenPath());
    for (const auto& [k, v] : actual) out << k << " " << v << "\n";
    GTEST_SKIP() << "golden file written";
  }
  std::ifstream in(GoldenPath());
  ASSERT_TRUE(in) << GoldenPath();
  std::map<std::string, std::string> golden;
  std::string k, hash, size;
  while (in >> k >> hash >> size) golden[k] = hash + " " + size;
  EXPECT_EQ(golden.size(), actual.size());
  for (const auto& [key, value] : actual) EXPECT_EQ(golden[key], value) << key;
}

}  // namespace
