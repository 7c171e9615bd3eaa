// Host CPU time of a whole K480-family Format on simulated drives (the
// simulator's work included: scan, safe erase, system area and the boot
// check after the remount), and the number of commands it sends: CK480Byte
// on 4 GB and 16 GB drives, and one drive of each other class.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "controllers/k480_byte.h"
#include "controllers/k480_class.h"
#include "drive/pump.h"
#include "drive/storage_host.h"
#include "sim/k480_firmware.h"
#include "sim/k480_isp_image.h"
#include "sim/rig.h"

namespace {

void Settings(const std::string& isp, const char* version = "12345") {
  ResetMpSettings(&g_mpSettings);
  g_mpSettings.Check_ROM = 1;
  g_mpSettings.SortFlash = 1;
  for (int i = 0; i < 10; ++i) g_mpSettings.MarkBadFirst[i] = g_mpSettings.MarkBadLast[i] = -1;
  std::memcpy(g_mpSettings.VENDOR_NAME, "VEXAL   ", 8);
  std::memcpy(g_mpSettings.PRODUCT_NAME, "FLASH DISK      ", 16);
  std::snprintf(g_mpSettings.IspCode, sizeof g_mpSettings.IspCode, "%s", isp.c_str());
  std::snprintf(g_mpSettings.IspVersion, sizeof g_mpSettings.IspVersion, "%s", version);
  std::memset(&g_preformatOptions, 0, sizeof g_preformatOptions);
  g_preformatOptions.ID4 = 0xFF;
  g_preformatOptions.ID43 = 0xFF;
  g_preformatOptions.ID44 = -1;
  g_preformatOptions.ID46 = -1;
  g_preformatOptions.ID51 = -1;
  g_preformatOptions.ID52 = -1;
  g_preformatOptions.ID32Long = -1;
  g_preformatOptions.ID34 = 0xFF;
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

// Argument 0: CK480B_D3 on one 4 GB 192-page CE, 1: CK480B_CM on one 4 GB
// 128-page CE (16 relink blocks tested page by page, every system page read
// back), 2: CK480B_IM on one 8 GB 256-page CE. Bad pairs as above.
void BM_K480ClassFormat(benchmark::State& state) {
  struct Kind {
    const char* tag;
    sim::K480CodeForm form;
    const char* version;
    uint8_t chip;
    const char* part;
  };
  static const Kind kKinds[3] = {{"-D3_", sim::K480CodeForm::D3, "12345", 0xB3, "TC58-D3-4G"},
                                 {"-CM_", sim::K480CodeForm::Relink, "12345", 0xB3, "TH58-4G"},
                                 {"-IM_", sim::K480CodeForm::Interleave, "16450", 0xB4, "MT-8G-256"}};
  const Kind& kind = kKinds[state.range(0)];
  const std::string isp = "/tmp/k480_bench_" + std::to_string(::getpid()) + kind.tag + "V" + kind.version + "_.BIN";
  sim::K480IspFileOptions o;
  o.form = kind.form;
  sim::WriteK480IspFile(isp, o);
  uint64_t commands = 0;
  int ok = 1;
  for (auto _ : state) {
    state.PauseTiming();
    Settings(isp, kind.version);
    sim::Rig rig;
    sim::DriveConfig c;
    c.name = "dut";
    c.letter = 'E';
    c.chip = kind.chip;
    c.capacitySectors = 0xFFFFFFF0u;
    sim::DutDevice& dut = rig.AddDrive(c);
    sim::K480Config k;
    k.chipCode = kind.chip;
    k.part = *sim::FindK480FlashPart(kind.part);
    for (uint32_t b = 1202; b < k.part.MaxBlock(); b += 400)
      if (k.part.Holds(b) && k.part.Holds(b + 1)) {
        k.factoryBad.push_back({0, b});
        k.factoryBad.push_back({0, b + 1});
      }
    auto fw = sim::InstallK480Firmware(dut, k);
    udisk_SetHost(&rig);
    UdiskHandle h = rig.OpenVolume("\\\\.\\E:");
    state.ResumeTiming();

    ok &= CreateK480Drive(kind.chip, h, isp)->Format();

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
BENCHMARK(BM_K480ClassFormat)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
