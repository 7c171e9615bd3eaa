// Host CPU time of a whole CK470Byte Format on simulated 256 MB to 2 GB
// drives (the simulator's work included), with the built-in code download,
// and the number of commands the Format sends.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "controllers/k470_byte.h"
#include "drive/pump.h"
#include "drive/storage_host.h"
#include "sim/k470_firmware.h"
#include "sim/rig.h"

namespace {

void Settings() {
  ResetMpSettings(&g_mpSettings);
  g_mpSettings.Check_ROM = 1;
  g_mpSettings.ACTL = -1;
  for (int i = 0; i < 10; ++i) g_mpSettings.MarkBadFirst[i] = g_mpSettings.MarkBadLast[i] = -1;
  std::memset(&g_preformatOptions, 0, sizeof g_preformatOptions);
  PreformatOptions& p = g_preformatOptions;
  p.ID13 = 1;
  p.ID14 = 255;
  p.ID1 = 66;
  p.ID2 = 38;
  p.ID3 = 0xFFFF;
  p.ID4 = 0xFF;
  p.ID6 = 4;
  p.ID22 = 0xD3;
  p.ID25Flags = 0x05;
  p.ID27Flags = PFO5A_ID28;
  p.ID32 = 15;
  g_abortFlag = 0;
}

const char* const kParts[] = {"K9F2G08", "K9G8G08", "MT29F16G"};

// Arguments: part (0 K9F2G08 256 MB, 1 K9G8G08 1 GB MLC, 2 MT29F16G 2 GB
// with 4 KB pages), CEs, chip code.
void BM_K470Format(benchmark::State& state) {
  const char* part = kParts[state.range(0)];
  const uint32_t ces = uint32_t(state.range(1));
  const uint8_t chip = uint8_t(state.range(2));
  uint64_t commands = 0;
  int ok = 1;
  for (auto _ : state) {
    state.PauseTiming();
    Settings();
    sim::Rig rig;
    sim::DriveConfig c;
    c.name = "dut";
    c.letter = 'E';
    c.chip = chip;
    sim::DutDevice& dut = rig.AddDrive(c);
    sim::K470Config k;
    k.chipCode = chip;
    k.part = part;
    k.ceCount = ces;
    for (uint32_t b = 0; b < 1024 * ces; b += 997) k.factoryBad.push_back(b + 5);
    auto fw = sim::InstallK470Firmware(dut, k);
    udisk_SetHost(&rig);
    UdiskHandle h = rig.OpenVolume("\\\\.\\E:");
    state.ResumeTiming();

    {
      CK470Byte d(h);
      ok &= d.Format();
    }

    state.PauseTiming();
    commands = fw->CommandCount();
    ok &= fw->Booted() ? 1 : 0;
    rig.CloseHandle(h);
    udisk_SetHost(nullptr);
    state.ResumeTiming();
  }
  state.counters["commands"] = double(commands);
  state.counters["produced"] = ok;
}
BENCHMARK(BM_K470Format)
    ->Args({0, 1, 0xA2})
    ->Args({0, 4, 0xA2})
    ->Args({1, 1, 0xA6})
    ->Args({1, 2, 0xA4})
    ->Args({2, 1, 0xA5})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
