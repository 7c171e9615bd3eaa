// Builds a FAT volume image file the way a production worker builds one for a
// logical unit: size, FAT type, label, optional MBR and folder, fixed time
// and serial seed for reproducible output.
//
//   qel_mkimage --sectors N --out FILE [--fat 12|16|32|auto] [--label TEXT]
//               [--mbr] [--active] [--folder DIR] [--time YYYYMMDDhhmmss]
//               [--seed N] [--align] [--user-cluster N] [--full-size]
//
// Exit status: 0 built (and imported), 1 bad arguments, 2 volume refused,
// 3 folder import failed (image still written), 4 output failed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "drive/fat/fat_host_std.h"
#include "drive/fat/fat_image.h"

namespace {

bool ParseTime(const char* text, FatTimestamp* t) {
  if (std::strlen(text) != 14) return false;
  auto num = [&](int at, int len) { return std::atoi(std::string(text + at, size_t(len)).c_str()); };
  t->year = uint16_t(num(0, 4));
  t->month = uint8_t(num(4, 2));
  t->day = uint8_t(num(6, 2));
  t->hour = uint8_t(num(8, 2));
  t->minute = uint8_t(num(10, 2));
  t->second = uint8_t(num(12, 2));
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: qel_mkimage --sectors N --out FILE [--fat 12|16|32|auto] [--label TEXT] [--mbr] [--active]\n"
               "                   [--folder DIR] [--time YYYYMMDDhhmmss] [--seed N] [--align] [--user-cluster N]\n"
               "                   [--full-size]\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  FatImageArgs args;
  FatBuildOptions options;
  options.now = FatTimestamp{2020, 1, 1, 0, 0, 0};
  std::string out, folder;
  bool fixedTime = false, fullSize = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--mbr") {
      args.withMbr = true;
    } else if (a == "--active") {
      args.active = true;
    } else if (a == "--align") {
      options.alignReserved = true;
    } else if (a == "--full-size") {
      fullSize = true;
    } else if ((v = value()) == nullptr) {
      return Usage();
    } else if (a == "--sectors") {
      args.totalSectors = uint32_t(std::strtoul(v, nullptr, 0));
    } else if (a == "--out") {
      out = v;
    } else if (a == "--fat") {
      std::string f = v;
      args.fatType = f == "12" ? 0 : f == "16" ? 1 : f == "32" ? 2 : f == "auto" ? 3 : 99;
    } else if (a == "--label") {
      args.label = v;
    } else if (a == "--folder") {
      folder = v;
    } else if (a == "--time") {
      if (!ParseTime(v, &options.now)) return Usage();
      fixedTime = true;
    } else if (a == "--seed") {
      options.randomSeed = uint32_t(std::strtoul(v, nullptr, 0));
    } else if (a == "--user-cluster") {
      args.userClusterSize = uint32_t(std::strtoul(v, nullptr, 0));
    } else {
      return Usage();
    }
  }
  if (out.empty() || args.totalSectors == 0 || args.fatType > 3) return Usage();

  CFatImage image(args, options);
  if (!image.IsValid()) {
    std::fprintf(stderr, "qel_mkimage: volume refused for %u sectors\n", args.totalSectors);
    return 2;
  }
  int rc = 0;
  // The host outlives the import: the files' bytes are read from it as the
  // image file is written.
  CStdFatHost host(fixedTime ? std::optional<FatTimestamp>(options.now) : std::nullopt);
  if (!folder.empty()) {
    if (!image.ImportFolder(folder, host)) {
      std::fprintf(stderr, "qel_mkimage: folder import failed (status %u)\n", image.Status());
      rc = 3;
    }
  }
  FILE* f = std::fopen(out.c_str(), "wb");
  if (!f) return 4;
  const uint64_t bytes = image.GetImageSize();
  std::vector<uint8_t> buffer(size_t(2048) * 512);
  for (uint64_t s = 0; s < bytes / 512;) {
    const uint32_t n = uint32_t(std::min<uint64_t>(bytes / 512 - s, 2048));
    if (!image.ReadImageSectors(s, n, buffer.data())) {
      const bool unreadable = image.FailedFileFault() == CFatImage::FileFault::Unreadable;
      std::fprintf(stderr, "qel_mkimage: %s %s\n", image.FailedFile().c_str(),
                   unreadable ? "cannot be read" : "changed since the import");
      std::fclose(f);
      return 4;
    }
    if (std::fwrite(buffer.data(), 512, n, f) != n) {
      std::fclose(f);
      return 4;
    }
    s += n;
  }
  if (std::fclose(f) != 0) return 4;
  // The rest of the area is whatever the device held; as a file it is a hole.
  const uint64_t full = uint64_t(args.totalSectors) * 512;
  if (fullSize && full > bytes) {
    std::error_code ec;
    std::filesystem::resize_file(out, full, ec);
    if (ec) return 4;
  }
  const CFatVolume* v = image.Volume();
  std::printf("type=%u sectors=%u spc=%u reserved=%u fat=%u clusters=%u root=%u image_bytes=%llu\n",
              v->FatTypeCode(), v->TotalSectors(), v->SectorsPerCluster(), v->FatStart() - v->HiddenSectors(),
              v->FatSectors(), v->ClusterCount(), v->RootStart(), static_cast<unsigned long long>(bytes));
  return rc;
}
