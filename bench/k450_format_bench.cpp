// Host CPU time of a whole CK450Byte Format on simulated 256 MB to 4 GB
// drives (the simulator's work included): the MP ISP, the controller-run
// scan, the low-level format with its data-block marks and the ISP code.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "controllers/k450_byte.h"
#include "drive/pump.h"
#include "drive/storage_host.h"
#include "sim/k450_firmware.h"
#include "sim/k450_isp_image.h"
#include "sim/rig.h"

namespace {

std::string IspFile(const char* name) {
  const std::string path = (std::filesystem::temp_directory_path() / name).string();
  const std::vector<uint8_t> f = sim::BuildK450IspFile(1, 0x23);
  if (std::FILE* out = std::fopen(path.c_str(), "wb")) {
    std::fwrite(f.data(), 1, f.size(), out);
    std::fclose(out);
  }
  return path;
}

void Settings(const std::string& isp) {
  ResetMpSettings(&g_mpSettings);
  g_mpSettings.Check_ROM = 1;
  g_mpSettings.ACTL = -1;
  for (int i = 0; i < 10; ++i) g_mpSettings.MarkBadFirst[i] = g_mpSettings.MarkBadLast[i] = -1;
  std::snprintf(g_mpSettings.IspCode, sizeof g_mpSettings.IspCode, "%s", isp.c_str());
  std::memset(&g_preformatOptions, 0, sizeof g_preformatOptions);
  PreformatOptions& p = g_preformatOptions;
  p.ID4 = 0xFF;
  p.ID22 = 0xD3;
  p.ID27Flags = PFO5A_ID28;
  p.ID32Long = -1;
  g_abortFlag = 0;
}

const char* const kParts[] = {"K9F2G08", "K9G8G08", "HY27UF08"};

// Arguments: part (0 K9F2G08 256 MB, 1 K9G8G08 1 GB MLC, 2 HY27UF08 128 MB
// run with 4 KB pages), CEs.
void BM_K450Format(benchmark::State& state) {
  const char* part = kParts[state.range(0)];
  const uint32_t ces = uint32_t(state.range(1));
  const std::string isp = IspFile(ces % 2 ? "K450_BM-D.bin" : "K450_BM-F.bin");
  const std::string hynixIsp = IspFile("K450_BM-H.bin");
  int ok = 1;
  for (auto _ : state) {
    state.PauseTiming();
    Settings(state.range(0) == 2 ? hynixIsp : isp);
    sim::Rig rig;
    sim::DriveConfig c;
    c.name = "dut";
    c.letter = 'E';
    c.chip = 0xC0;
    sim::DutDevice& dut = rig.AddDrive(c);
    sim::K450Config k;
    k.part = part;
    k.ceCount = ces;
    for (uint32_t b = 0; b < 1024 * ces; b += 997) k.factoryBad.push_back(b + 5);
    auto fw = sim::InstallK450Firmware(dut, k);
    udisk_SetHost(&rig);
    UdiskHandle h = rig.OpenVolume("\\\\.\\E:");
    state.ResumeTiming();

    {
      CK450Byte d(h);
      ok &= d.Format();
    }

    state.PauseTiming();
    ok &= fw->Booted() ? 1 : 0;
    rig.CloseHandle(h);
    udisk_SetHost(nullptr);
    state.ResumeTiming();
  }
  state.counters["produced"] = ok;
}
BENCHMARK(BM_K450Format)
    ->Args({0, 1})
    ->Args({0, 4})
    ->Args({1, 1})
    ->Args({1, 4})
    ->Args({2, 2})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
