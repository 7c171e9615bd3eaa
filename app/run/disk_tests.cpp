#include "app/run/disk_tests.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <vector>

#include "app/run/run_clock.h"
#include "settings/mp_settings.h"
#include "drive/disk_commands.h"
#include "drive/pump.h"

namespace qel::run {
namespace {

constexpr uint32_t kChunk = 64;  // sectors per command: 32 KB
constexpr uint32_t kChunkBytes = kChunk * 512;

bool StopRequested() { return g_stopRequest.load() != 0; }

void Log(DutRecord* r, const std::string& s) { AppendDutLog(r, s); }

// Buffers of a test: allocated once, never thrown for.
std::unique_ptr<uint8_t[]> Buffer(size_t bytes) { return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[bytes]); }

void FillRandom(uint8_t* p, size_t n, uint32_t seed) {
  std::minstd_rand gen(seed ? seed : 1);
  for (size_t i = 0; i < n; ++i) p[i] = uint8_t(gen() >> 7);
}

uint32_t Seed(const DutRecord* r) { return uint32_t(RunNowMs()) * 2654435761u + r->slot * 977u + 1; }

bool ReadBack(UdiskHandle h, uint32_t lba, uint32_t n, uint8_t* buf) {
  for (int attempt = 0; attempt < 3; ++attempt)
    if (udisk_ReadSectors(h, lba, n, buf)) return true;
  return false;
}

// Seconds since start on the run clock.
double Elapsed(uint64_t start) { return double(RunNowMs() - start) / 1000.0; }

bool TimedOut(uint64_t start) {
  const int32_t limit = g_mpSettings.CopyTestTimeOut;
  return limit >= 0 && Elapsed(start) > double(limit);
}

}  // namespace

DiskTestResult LBATest(DutRecord* record, uint32_t capacity, int32_t mb, uint32_t start) {
  DutLabelText(record, RunFmt("LBATest %dM", int(mb)).c_str());
  Log(record, RunFmt("\tLBATest %dM activate\r\n", int(mb)));
  auto pattern = Buffer(kChunkBytes);
  if (!pattern) {
    Log(record, "\t### Error: Memory Allocate(CopyTest:PatternBuf)\r\n");
    return DiskTestResult::Failed;
  }
  FillRandom(pattern.get(), kChunkBytes, Seed(record));
  auto back = Buffer(kChunkBytes);
  if (!back) {
    Log(record, "\t### Error: Memory Allocate(CopyTest:buf)\r\n");
    return DiskTestResult::Failed;
  }
  const uint64_t end = std::min<uint64_t>(capacity, uint64_t(start) + uint64_t(std::max(mb, 0)) * 2048);
  const UdiskHandle h = record->handle;
  const uint64_t t0 = RunNowMs();
  bool failed = false, stopped = false;
  for (uint64_t c = start; c < end; c += kChunk) {
    if (TimedOut(t0)) {
      Log(record, RunFmt("\t### Error: CopyTest Time-out(%d second)\r\n", int(g_mpSettings.CopyTestTimeOut)));
      return DiskTestResult::Failed;
    }
    DutLabelText(record, RunFmt("LBATest %5.2f M %4.1fs", double(c) / 2048.0, Elapsed(t0)).c_str());
    if (StopRequested()) {
      stopped = true;
      break;
    }
    const uint32_t n = uint32_t(std::min<uint64_t>(kChunk, end - c));
    const uint32_t lba = uint32_t(c);
    if (!udisk_WriteSectors(h, lba, n, pattern.get())) {
      Log(record, RunFmt("\t### Error: CopyTest Fail(Write LBA=0x%08X)\r\n", lba));
      failed = true;
      break;
    }
    if (!ReadBack(h, lba, n, back.get())) {
      Log(record, RunFmt("\t### Error: CopyTest Fail(Read LBA=0x%08X)\r\n", lba));
      failed = true;
      break;
    }
    const size_t bytes = size_t(n) * 512;
    const auto diff = std::mismatch(pattern.get(), pattern.get() + bytes, back.get());
    if (diff.first != pattern.get() + bytes) {
      const size_t i = size_t(diff.first - pattern.get());
      Log(record, RunFmt("\t### Error: CopyTest Fail(Compare LBA=0x%08X, %04X=%02X,%02X)\r\n", lba, unsigned(i),
                         unsigned(*diff.first), unsigned(*diff.second)));
      failed = true;
      break;
    }
  }
  // The area is blanked after a failure too: the disk leaves without the
  // test pattern on it.
  std::memset(pattern.get(), 0, kChunkBytes);
  for (uint64_t c = start; c < end; c += kChunk) {
    DutLabelText(record, RunFmt("BLANK %5.2f M", double(c) / 2048.0).c_str());
    if (StopRequested()) {
      stopped = true;
      break;
    }
    const uint32_t n = uint32_t(std::min<uint64_t>(kChunk, end - c));
    if (!udisk_WriteSectors(h, uint32_t(c), n, pattern.get())) {
      Log(record, RunFmt("\t### Error: CopyTest Fail(BLANK LBA=0x%08X)\r\n", unsigned(c)));
      failed = true;
      break;
    }
  }
  if (failed) return DiskTestResult::Failed;
  return stopped ? DiskTestResult::Stopped : DiskTestResult::Passed;
}

DiskTestResult CopyTest(DutRecord* record, uint32_t capacity, int32_t percent, uint32_t start) {
  if (percent <= 0) return DiskTestResult::Passed;
  percent = std::min(percent, 100);
  DutLabelText(record, "CopyTest");
  Log(record, RunFmt("\tCopyTest activate(%d)\r\n", int(percent)));

  std::vector<uint8_t> pattern;
  const char* file = g_mpSettings.CopyTestPatternFile;
  const std::string path(file, strnlen(file, sizeof g_mpSettings.CopyTestPatternFile));
  std::FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
  if (f) {
    // The whole file, padded up to whole sectors, whatever its size; a
    // file the memory cannot hold fails the test as any failed buffer does.
    std::vector<uint8_t> bytes;
    bool held = true;
    try {
      std::vector<uint8_t> buf(kChunkBytes);
      size_t n;
      while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) bytes.insert(bytes.end(), buf.data(), buf.data() + n);
      bytes.resize((bytes.size() + 511) / 512 * 512, 0);
    } catch (const std::bad_alloc&) {
      held = false;
    } catch (const std::length_error&) {
      held = false;
    }
    std::fclose(f);
    Log(record, "\tCopyTest pattern=" + path + "\r\n");
    if (!held) {
      Log(record, "\t### Error: Memory Allocate(CopyTest:PatternBuf)\r\n");
      return DiskTestResult::Failed;
    }
    // An empty pattern would write nothing and pass a disk it never tested.
    if (bytes.empty()) {
      Log(record, "\t### Error: CopyTest pattern file is empty\r\n");
      return DiskTestResult::Failed;
    }
    pattern = std::move(bytes);
  } else {
    try {
      pattern.resize(kChunkBytes);
    } catch (const std::bad_alloc&) {
      Log(record, "\t### Error: Memory Allocate(CopyTest:PatternBuf)\r\n");
      return DiskTestResult::Failed;
    }
    FillRandom(pattern.data(), pattern.size(), Seed(record));
  }
  auto back = Buffer(kChunkBytes);
  if (!back) {
    Log(record, "\t### Error: Memory Allocate(CopyTest:buf)\r\n");
    return DiskTestResult::Failed;
  }
  // No copy reaches past the capacity, a 32-bit sector count.
  const uint32_t N = uint32_t(std::min<uint64_t>(pattern.size() / 512, UINT32_MAX));
  const uint64_t S = std::max<uint64_t>(uint64_t(N) * 100 / uint32_t(percent), 1);
  Log(record, RunFmt("\t\tParameter = %d, %d\r\n", int(N), int(S)));
  const UdiskHandle h = record->handle;
  const uint64_t t0 = RunNowMs();
  for (uint64_t d = start; d < capacity; d += S) {
    if (TimedOut(t0)) {
      Log(record, RunFmt("\t### Error: CopyTest Time-out(%d second)\r\n", int(g_mpSettings.CopyTestTimeOut)));
      return DiskTestResult::Failed;
    }
    DutLabelText(record, RunFmt("CopyTest %d %X %X", int(percent), unsigned(d), unsigned(capacity)).c_str());
    if (StopRequested()) return DiskTestResult::Stopped;
    const uint32_t span = uint32_t(std::min<uint64_t>(N, capacity - d));
    for (uint32_t o = 0; o < span; o += kChunk) {
      const uint32_t n = std::min(kChunk, span - o);
      const uint32_t lba = uint32_t(d + o);
      if (!udisk_WriteSectors(h, lba, n, pattern.data() + size_t(o) * 512)) {
        Log(record, RunFmt("\t### Error: CopyTest Fail(Write LBA=0x%08X)\r\n", lba));
        return DiskTestResult::Failed;
      }
    }
    for (uint32_t o = 0; o < span; o += kChunk) {
      const uint32_t n = std::min(kChunk, span - o);
      const uint32_t lba = uint32_t(d + o);
      if (!ReadBack(h, lba, n, back.get()) ||
          std::memcmp(back.get(), pattern.data() + size_t(o) * 512, size_t(n) * 512) != 0) {
        Log(record, RunFmt("\t### Error: CopyTest Fail(Read LBA=0x%08X)\r\n", lba));
        return DiskTestResult::Failed;
      }
    }
  }
  return DiskTestResult::Passed;
}

}  // namespace qel::run
