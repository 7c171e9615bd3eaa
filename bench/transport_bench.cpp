// udisk_SendScsi to a simulated drive through the pass-through path: commands
// per second and heap allocations per command, for a command without data
// and for a 64 KB READ(10).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "settings/byte_order.h"
#include "drive/scsi_transport.h"
#include "drive/storage_host.h"
#include "sim/rig.h"

namespace {
std::atomic<uint64_t> g_allocations{0};
}

// The replaced operators below pair malloc with free; GCC cannot see that.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

struct Bench {
  std::unique_ptr<sim::Rig> rig;
  UdiskHandle h = UDISK_NO_HANDLE;
  Bench() {
    std::string err;
    rig = sim::Rig::FromText("[rig]\nos=xp\n[d]\ntype=drive\nletter=E\ncapacity=1G\n", &err);
    udisk_SetHost(rig.get());
    h = rig->OpenVolume("\\\\.\\E:");
  }
  ~Bench() {
    rig->CloseHandle(h);
    udisk_SetHost(nullptr);
  }
};

void Run(benchmark::State& state, const CommandBlock& cdb, uint32_t length, int direction) {
  Bench b;
  std::vector<uint8_t> buf(length ? length : 1);
  // Warm up: the per-thread transfer block is allocated on the first command.
  if (!udisk_SendScsi(b.h, &cdb, buf.data(), length, direction)) state.SkipWithError("command failed");
  b.rig->Drive("d")->ClearTrace();
  uint64_t failed = 0;
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    failed += udisk_SendScsi(b.h, &cdb, buf.data(), length, direction) ? 0 : 1;
  }
  uint64_t allocs = g_allocations.load() - before;
  // Every command must have reached the drive (its trace keeps the last 4096).
  size_t traced = b.rig->Drive("d")->Trace().size();
  if (failed || traced != std::min<uint64_t>(state.iterations(), 4096)) state.SkipWithError("commands did not reach the drive");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * length);
  state.counters["allocs_per_cmd"] = double(allocs) / double(state.iterations());
}

void BM_NoDataCommand(benchmark::State& state) {
  Run(state, CommandBlock::Op(SCSI_TEST_UNIT_READY), 0, DATA_NONE);
}
BENCHMARK(BM_NoDataCommand);

void BM_Read64K(benchmark::State& state) {
  CommandBlock c = CommandBlock::Op(SCSI_READ10);
  qel::PutBE32(&c.b[2], 4096);
  qel::PutBE16(&c.b[7], 128);
  Run(state, c, 65536, DATA_IN);
}
BENCHMARK(BM_Read64K);

}  // namespace

BENCHMARK_MAIN();
