// Host cost of a full scan and a full erase of a simulated 2-CE drive of
// 8,192 blocks (64 pages of 2 KB), through the real transport and the
// simulated storage stack. Reports host CPU time and commands per block.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "drive/flash_drive.h"
#include "drive/storage_host.h"
#include "sim/flash_firmware.h"
#include "sim/rig.h"

namespace {

// Two CEs of 4096 blocks give the 8192 blocks that each pass covers. The simulated flash, the
// drive object and the per-block counters all take their geometry from these constants, so they
// have to change together.
constexpr uint32_t kCes = 2;
constexpr uint32_t kBlocksPerCe = 4096;
constexpr uint32_t kPages = 64;

// Owns one simulated drive and installs its rig as the process-wide storage host, so only one may
// exist at a time. The constructor also rewrites the global settings, so an option that one
// benchmark changes does not carry over to the next Bench.
struct Bench {
  Bench() {
    ResetMpSettings(&g_mpSettings);
    std::memset(&g_preformatOptions, 0, sizeof g_preformatOptions);
    g_preformatOptions.ID27Flags = PFO5A_ID28;
    sim::DriveConfig c;
    c.name = "dut";
    c.letter = 'E';
    c.chip = 0x85;
    dut = &rig.AddDrive(c);
    sim::FlashFirmwareConfig fc;
    fc.chipCode = 0x85;
    // One ID entry per CE, matching g.ceCount below.
    for (uint32_t i = 0; i < kCes; ++i) fc.ids.push_back(sim::FlashChipId{{0xEC, 0xD3, 0x10, 0x95, 0x44, 0x00}});
    sim::NandGeometry g;
    g.ceCount = kCes;
    g.blocksPerCe = kBlocksPerCe;
    g.pagesPerBlock = kPages;
    fw = sim::InstallFlashFirmware(*dut, fc, g, 3);
    // A used drive: every fourth block holds marked data on the pages the
    // scan checks, one block in a hundred is factory bad.
    std::vector<uint8_t> data(2048, 0x5A), slots(64, 0xFF);
    const uint8_t mark[6] = {1, 2, 3, 4, 4, 0xF0};
    for (int s = 0; s < 4; ++s) std::memcpy(slots.data() + 16 * s, mark, 6);
    for (uint32_t ce = 0; ce < kCes; ++ce)
      for (uint32_t b = 0; b < kBlocksPerCe; ++b) {
        // Per CE, blocks 7, 107, up to 4007 are marked bad, 41 of them and 82 in all. These
        // numbers are odd, so they never coincide with the multiples of 4 that get data on pages
        // 0, 1 and 63.
        if (b % 100 == 7) fw->Nand().MarkFactoryBad(ce, b);
        else if (b % 4 == 0)
          for (uint32_t p : {0u, 1u, kPages - 1})
            fw->Nand().ProgramSectors({ce, b, p}, 0, 4, data.data(), slots.data());
      }
    udisk_SetHost(&rig);
    handle = rig.OpenVolume("\\\\.\\E:");
  }
  ~Bench() {
    // The handle belongs to this rig, so it is closed before the global host pointer is cleared
    // and the rig is destroyed.
    rig.CloseHandle(handle);
    udisk_SetHost(nullptr);
  }
  // Fills in the geometry by hand instead of detecting it, and starts from an all-good map with
  // goodBlocks at 8192. The result borrows this Bench's handle and log, so it must be destroyed
  // first.
  std::unique_ptr<CFlashDrive> Drive() {
    auto d = std::make_unique<CFlashDrive>(handle);
    d->logText = &log;
    d->ceCount = kCes;
    for (uint32_t c = 0; c < kCes; ++c) d->blocksPerCe[c] = kBlocksPerCe;
    d->pagesPerBlock = kPages;
    d->pageSizeCode = 4;
    d->flashBlocks = kCes * kBlocksPerCe;
    d->goodBlocks = d->flashBlocks;
    d->FillMapAllGood();
    return d;
  }
  sim::Rig rig;
  sim::DutDevice* dut = nullptr;
  std::shared_ptr<sim::FlashFirmware> fw;
  UdiskHandle handle = UDISK_NO_HANDLE;
  std::string log;
};

// Commands are summed over all iterations and divided by all blocks covered: 5 iterations make 5 x
// 8192 = 40960. The good count is the last iteration's alone.
void Report(benchmark::State& state, uint64_t commands, int32_t good) {
  const double blocks = double(kCes * kBlocksPerCe) * double(state.iterations());
  state.counters["commands_per_block"] = benchmark::Counter(double(commands) / blocks);
  state.counters["good_blocks"] = good;
  state.counters["blocks_per_s"] = benchmark::Counter(blocks, benchmark::Counter::kIsRate);
}

void BM_ScanBlocks(benchmark::State& state) {
  uint64_t commands = 0;
  int32_t good = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto b = std::make_unique<Bench>();
    auto d = b->Drive();
    // Taking the difference from here leaves out commands sent during setup.
    const uint64_t before = b->fw->CommandCount();
    state.ResumeTiming();
    benchmark::DoNotOptimize(d->ScanBlocks());
    state.PauseTiming();
    commands += b->fw->CommandCount() - before;
    good = d->goodBlocks;
    // The drive goes before the Bench whose log and handle it uses.
    d.reset();
    b.reset();
    state.ResumeTiming();
  }
  Report(state, commands, good);
}

void BM_EraseAllBlocks(benchmark::State& state) {
  uint64_t commands = 0;
  int32_t good = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh Bench per iteration, because an erase changes the flash and the next pass must meet
    // the same used drive.
    auto b = std::make_unique<Bench>();
    auto d = b->Drive();
    const uint64_t before = b->fw->CommandCount();
    state.ResumeTiming();
    benchmark::DoNotOptimize(d->EraseAllBlocks());
    state.PauseTiming();
    commands += b->fw->CommandCount() - before;
    good = d->goodBlocks;
    d.reset();
    b.reset();
    state.ResumeTiming();
  }
  Report(state, commands, good);
}

void BM_FwScanBlocks(benchmark::State& state) {
  uint64_t commands = 0;
  int32_t good = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto b = std::make_unique<Bench>();
    // Must follow the Bench constructor, which zeroes g_preformatOptions.
    g_preformatOptions.ID15 = 0x80;  // the controller scans
    auto d = b->Drive();
    const uint64_t before = b->fw->CommandCount();
    state.ResumeTiming();
    benchmark::DoNotOptimize(d->ScanBlocks());
    state.PauseTiming();
    commands += b->fw->CommandCount() - before;
    good = d->goodBlocks;
    d.reset();
    b.reset();
    state.ResumeTiming();
  }
  Report(state, commands, good);
}

BENCHMARK(BM_ScanBlocks)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_EraseAllBlocks)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FwScanBlocks)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
