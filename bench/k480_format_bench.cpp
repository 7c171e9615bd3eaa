// Host CPU time of a whole CK480Byte Format on simulated 4 GB and 16 GB
// drives (the simulator's work included: scan, safe erase, system area and
// the boot check after the remount), and the number of commands it sends.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "app/settings/mp_settings.h"
#include "app/settings/preformat_options.h"
#include "controllers/k480_byte.h"
#include "drive/pump.h"
#include "drive/storage_host.h"
#include "sim/k480_firmware.h"
#include "sim/k480_isp_image.h"
#include "sim/rig.h"

namespace {

void Settings(const std::string& isp) {
  ResetMpSettings(&g_mpSettings);
  g_mpSettings.Check_ROM = 1;
  g_mpSettings.SortFlash = 1;
  for (int i = 0; i < 10; ++i) g_mpSettings.MarkBadFirst[i] = g_mpSettings.MarkBadLast[i] = -1;
  std::memcpy(g_mpSettings.VENDOR_NAME, "VEXAL   ", 8);
  std::memcpy(g_mpSettings.PRODUCT_NAME, "FLASH DISK      ", 16);
  std::snprintf(g_mpSettings.IspCode, sizeof g_mpSettings.IspCode, "%s", isp.c_str());
  std::snprintf(g_mpSettings.IspVersion, sizeof g_mpSettings.IspVersion, "12345");
  std::memset(&g_preformatOptions, 0, sizeof g_preformatOptions);
  g_preformatOptions.ID4 = 0xFF;
  g_preformatOptions.ID43 = 0xFF;
  g_preformatOptions.ID44 = -1;
  g_abortFlag = 0;
}

// Argument 0: 4 GB (one TH58-4G CE), 1: 16 GB (two TH58-8G CEs). Factory-bad
// blocks in whole pairs, about one pair in two hundred.
void BM_K480Format(benchmark::State& state) {
  const bool big = state.range(0) != 0;
  const std::string isp = "/tmp/k480_bench_" + std::to_string(::getpid()) + "_V12345_.BIN";
  sim::WriteK480IspFile(isp, {});
  uint64_t commands = 0;
  int ok = 1;
  for (auto _ : state) {
    state.PauseTiming();
    Settings(isp);
    sim::Rig rig;
    sim::DriveConfig c;
    c.name = "dut";
    c.letter = 'E';
    c.chip = 0xB3;
    c.capacitySectors = 0xFFFFFFF0u;
    sim::DutDevice& dut = rig.AddDrive(c);
    sim::K480Config k;
    k.chipCode = 0xB3;
    k.part = *sim::FindK480FlashPart(big ? "TH58-8G" : "TH58-4G");
    k.ceCount = big ? 2 : 1;
    for (uint32_t ce = 0; ce < k.ceCount; ++ce)
      for (uint32_t b = 1202; b < k.part.MaxBlock(); b += 400)
        if (k.part.Holds(b) && k.part.Holds(b + 1)) {
          k.factoryBad.push_back({ce, b});
          k.factoryBad.push_back({ce, b + 1});
        }
    auto fw = sim::InstallK480Firmware(dut, k);
    udisk_SetHost(&rig);
    UdiskHandle h = rig.OpenVolume("\\\\.\\E:");
    state.ResumeTiming();

    {
      CK480Byte d(h);
      ok &= d.Format();
    }

    state.PauseTiming();
    commands = fw->CommandCount();
    ok &= fw->Booted() ? 1 : 0;
    rig.CloseHandle(h);
    udisk_SetHost(nullptr);
    state.ResumeTiming();
  }
  std::remove(isp.c_str());
  state.counters["commands"] = double(commands);
  state.counters["produced"] = ok;
}
BENCHMARK(BM_K480Format)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
