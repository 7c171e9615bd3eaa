// Building a 16 GB FAT32 public area holding a 200 MB folder of 2,000 files,
// side by side in one run: the image builder (volume, folder import, image
// file written) against mkfs.fat plus mcopy -s building the same image file.
// Counters: bytes the builder's sector store holds, the growth of the
// process's peak resident size during the run, the image's written extent,
// and the builder's time split into the import, the image's reads and the
// image file's open, writes and close. Argument: the volume's size in GB.
//
// Then a line of workers at once, each building its own 16 GB volume with
// the same folder and sending it out as a unit is written and verified (in
// 64 KB commands, to a sink): the process's peak resident size and the wall
// time, for 1 and for 16 workers.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "drive/fat/fat_host_std.h"
#include "drive/fat/fat_image.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 2000;
constexpr size_t kFileBytes = 100 * 1024;  // 2,000 x 100 KB = 200 MB

fs::path Work() {
  static const fs::path p = fs::temp_directory_path() / "qel_fat_bench";
  return p;
}

// The source folder, made once: 20 folders of 100 files each.
const fs::path& Source() {
  static const fs::path src = [] {
    fs::path s = Work() / "src";
    if (fs::exists(s / "done")) return s;
    fs::remove_all(s);
    std::vector<char> data(kFileBytes);
    for (int i = 0; i < kFiles; ++i) {
      for (size_t k = 0; k < data.size(); ++k) data[k] = char((k * 131 + size_t(i) * 7) >> 3);
      fs::path dir = s / ("folder " + std::to_string(i / 100));
      fs::create_directories(dir);
      std::ofstream(dir / ("data file number " + std::to_string(i) + ".bin"), std::ios::binary)
          .write(data.data(), std::streamsize(data.size()));
    }
    std::ofstream(s / "done") << "";
    return s;
  }();
  return src;
}

// The process's resident high-water mark, reset at the start of each
// benchmark (Linux: clear_refs 5), in MB.
void ResetPeakRss() {
  malloc_trim(0);  // what an earlier run freed goes back to the system first
  std::ofstream("/proc/self/clear_refs") << "5";
}
double StatusMb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == field) {
      double kb = 0;
      status >> kb;
      return kb / 1024;
    }
  }
  return 0;
}

void BM_QelBuilder(benchmark::State& state) {
  const uint64_t volumeBytes = uint64_t(state.range(0)) << 30;
  const fs::path src = Source();
  fs::remove(src / "done");  // not part of the copied tree
  const std::string out = (Work() / "qel.img").string();
  uint64_t stored = 0, extent = 0;
  // Where the time goes, summed over the iterations: the folder import, the
  // image's reads (host files included), and the image file's open (the last
  // iteration's file removed first), writes and close.
  double importS = 0, readS = 0, openS = 0, writeS = 0, closeS = 0;
  using Clock = std::chrono::steady_clock;
  const auto since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
  ResetPeakRss();
  const double rssBefore = StatusMb("VmRSS:");
  for (auto _ : state) {
    FatImageArgs a;
    a.totalSectors = uint32_t(volumeBytes / 512);
    a.fatType = FAT_TYPE_32;
    a.label = "QELBENCH";
    FatBuildOptions o;
    o.randomSeed = 7;
    CFatImage img(a, o);
    CStdFatHost host(FatTimestamp{2024, 2, 29, 12, 0, 0});
    Clock::time_point t = Clock::now();
    if (!img.ImportFolder(src.string(), host)) state.SkipWithError("import failed");
    importS += since(t);
    t = Clock::now();
    // A fresh file, as "rm -f" gives the other side: truncating the last
    // round's 16/64 GB file would wait on its pages at the open and flush the
    // new ones at the close, a cost of the file system, not of the builder.
    fs::remove(out);
    std::FILE* f = std::fopen(out.c_str(), "wb");
    std::vector<uint8_t> buf(2048 * 512);
    openS += since(t);
    extent = img.GetImageSize();
    for (uint64_t s = 0; s < extent / 512;) {
      const uint32_t n = uint32_t(std::min<uint64_t>(extent / 512 - s, 2048));
      t = Clock::now();
      img.ReadImageSectors(s, n, buf.data());
      readS += since(t);
      t = Clock::now();
      std::fwrite(buf.data(), 512, n, f);
      writeS += since(t);
      s += n;
    }
    t = Clock::now();
    std::fclose(f);
    fs::resize_file(out, volumeBytes);
    closeS += since(t);
    stored = img.Volume()->Store().AllocatedBytes();
  }
  std::ofstream(src / "done") << "";
  const double perIteration = 1000.0 / double(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["import_ms"] = importS * perIteration;
  state.counters["read_ms"] = readS * perIteration;
  state.counters["open_ms"] = openS * perIteration;
  state.counters["write_ms"] = writeS * perIteration;
  state.counters["close_ms"] = closeS * perIteration;
  state.counters["store_MB"] = double(stored) / (1 << 20);
  state.counters["extent_MB"] = double(extent) / (1 << 20);
  state.counters["peak_rss_growth_MB"] = StatusMb("VmHWM:") - rssBefore;
}

void BM_MkfsFatAndMcopy(benchmark::State& state) {
  const uint64_t volumeBytes = uint64_t(state.range(0)) << 30;
  const fs::path src = Source();
  fs::remove(src / "done");
  const std::string out = (Work() / "mkfs.img").string();
  std::string cmd;
  cmd.append("rm -f '").append(out).append("' && truncate -s ").append(std::to_string(volumeBytes));
  cmd.append(" '").append(out).append("' && mkfs.fat -F 32 -n QELBENCH '").append(out);
  cmd.append("' >/dev/null && MTOOLS_SKIP_CHECK=1 mcopy -s -i '").append(out).append("' '");
  cmd.append(src.string()).append("'/* ::");
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("mkfs.fat / mcopy failed");
  }
  std::ofstream(src / "done") << "";
}

// One worker's image: built, imported, written out and read back as the
// unit writer and verifier read it. Returns a checksum of what went out.
uint64_t BuildAndSend(const fs::path& src, uint32_t sectors) {
  FatImageArgs a;
  a.totalSectors = sectors;
  a.fatType = FAT_TYPE_32;
  a.label = "QELBENCH";
  a.withMbr = true;
  FatBuildOptions o;
  o.randomSeed = 7;
  CFatImage img(a, o);
  CStdFatHost host(FatTimestamp{2024, 2, 29, 12, 0, 0});
  if (!img.ImportFolder(src.string(), host)) return 0;
  std::vector<uint8_t> command(128 * 512);
  uint64_t sum = 0;
  const uint64_t extent = img.GetImageSize() / 512;
  for (int pass = 0; pass < 2; ++pass) {
    for (uint64_t s = 0; s < extent;) {
      const uint32_t n = uint32_t(std::min<uint64_t>(extent - s, 128));
      if (!img.ReadImageSectors(s, n, command.data())) return 0;
      for (size_t i = 0; i < size_t(n) * 512; i += 64) sum += command[i];
      s += n;
    }
    if (!img.EndHostReads()) return 0;
  }
  return sum;
}

void BM_WorkersAtOnce(benchmark::State& state) {
  const int workers = int(state.range(0));
  const fs::path src = Source();
  fs::remove(src / "done");
  ResetPeakRss();
  const double rssBefore = StatusMb("VmRSS:");
  for (auto _ : state) {
    std::vector<uint64_t> sums(size_t(workers), 0);
    std::vector<std::thread> line;
    for (int w = 0; w < workers; ++w)
      line.emplace_back([&, w] { sums[size_t(w)] = BuildAndSend(src, uint32_t((16ull << 30) / 512)); });
    for (std::thread& t : line) t.join();
    for (uint64_t sum : sums)
      if (sum == 0 || sum != sums[0]) state.SkipWithError("a worker's image differs or failed");
  }
  std::ofstream(src / "done") << "";
  state.counters["peak_rss_MB"] = StatusMb("VmHWM:");
  state.counters["peak_rss_growth_MB"] = StatusMb("VmHWM:") - rssBefore;
}

}  // namespace

// 16 GB is the case to judge; 64 GB shows what the volume's size costs.
BENCHMARK(BM_QelBuilder)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_MkfsFatAndMcopy)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// Sixteen workers of a full line against one.
BENCHMARK(BM_WorkersAtOnce)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

BENCHMARK_MAIN();
