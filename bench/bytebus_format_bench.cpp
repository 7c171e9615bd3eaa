// Host CPU time of a whole byte-bus Format (W.Table classes CK420Byte and
// CK464Byte, Relink classes CK410A, CK46m and CJ90_6X, Win class CK462B) on
// simulated 1 GB and 4 GB drives (the simulator's work included), and the
// number of commands the Format sends; the same for the two-chip bus
// classes (CK420ParallelByte, CK464ParallelByte, CK410AP, CK46mParallelByte,
// CK462Bp) on 1 GB and 2 GB drives, both secure-drive classes (CK430Byte,
// CK430ParallelByte) likewise; and of the J90 zone-table classes
// (CJ90_3X, CJ90_4X, CJ90_5X) on their largest flashes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "controllers/j90_3x.h"
#include "controllers/j90_4x.h"
#include "controllers/j90_5x.h"
#include "controllers/j90_6x.h"
#include "controllers/k410a.h"
#include "controllers/k410ap.h"
#include "controllers/k420_byte.h"
#include "controllers/k420_parallel.h"
#include "controllers/k430_byte.h"
#include "controllers/k430_parallel.h"
#include "controllers/k462b.h"
#include "controllers/k462bp.h"
#include "controllers/k464_byte.h"
#include "controllers/k464_parallel.h"
#include "controllers/k46m.h"
#include "controllers/k46m_parallel.h"
#include "drive/pump.h"
#include "drive/storage_host.h"
#include "sim/bytebus_firmware.h"
#include "sim/j90_firmware.h"
#include "sim/rig.h"

namespace {

int FormatOnce(uint8_t chip, UdiskHandle h) {
  switch (chip) {
    case 0x61: {
      CJ90_6X d(h);
      return d.Format();
    }
    case 0x71: {
      CK46m d(h);
      return d.Format();
    }
    case 0x75: {
      CK410A d(h);
      return d.Format();
    }
    case 0x76: {
      CK462B d(h);
      return d.Format();
    }
    case 0x81: {
      CK420Byte d(h);
      return d.Format();
    }
    case 0x90:
    case 0x92:
    case 0x94: {
      CK430Byte d(h);
      return d.Format();
    }
    default: {
      CK464Byte d(h);
      return d.Format();
    }
  }
}

int FormatPairsOnce(uint8_t chip, UdiskHandle h) {
  switch (chip) {
    case 0x71: {
      CK46mParallelByte d(h);
      return d.Format();
    }
    case 0x75: {
      CK410AP d(h);
      return d.Format();
    }
    case 0x76: {
      CK462Bp d(h);
      return d.Format();
    }
    case 0x81: {
      CK420ParallelByte d(h);
      return d.Format();
    }
    case 0x90:
    case 0x92:
    case 0x94: {
      CK430ParallelByte d(h);
      return d.Format();
    }
    default: {
      CK464ParallelByte d(h);
      return d.Format();
    }
  }
}

void Settings() {
  ResetMpSettings(&g_mpSettings);
  g_mpSettings.Check_ROM = 1;
  std::memset(&g_preformatOptions, 0, sizeof g_preformatOptions);
  PreformatOptions& p = g_preformatOptions;
  p.ID13 = 1;
  p.ID14 = 255;
  p.ID1 = 0x42;
  p.ID2 = 0x26;
  p.ID3 = 0xFFFF;
  p.ID4 = 0xFF;
  p.ID6 = 4;
  p.ID25Flags = 1;
  p.ID26 = 0xFF;
  p.ID27Flags = PFO5A_ID28;
  g_abortFlag = 0;
}

// ces x 8192 blocks of 64 pages of 2 KB: 1 GB per CE; a factory-bad block
// about every thousand.
void BM_ByteBusFormat(benchmark::State& state) {
  const uint32_t ces = uint32_t(state.range(0));
  const uint8_t chip = uint8_t(state.range(1));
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
    sim::ByteBusConfig bc;
    bc.chipCode = chip;
    bc.nand.ceCount = ces;
    bc.nand.blocksPerCe = 8192;
    bc.nand.pagesPerBlock = 64;
    bc.nand.pageSize = 2048;
    const uint8_t id[6] = {0xEC, 0xD3, 0x10, 0x95, 0x44, 0x00};
    std::memcpy(bc.id.bytes, id, 6);
    for (uint32_t b = 0; b < ces * 8192; b += 997) bc.factoryBad.push_back(b + 5);
    auto fw = sim::InstallByteBusFirmware(dut, bc);
    udisk_SetHost(&rig);
    UdiskHandle h = rig.OpenVolume("\\\\.\\E:");
    state.ResumeTiming();

    ok &= FormatOnce(chip, h);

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
// Arguments: CEs, chip code (0x81 CK420Byte, 0x86 CK464Byte, 0x75 CK410A,
// 0x71 CK46m, 0x61 CJ90_6X, 0x76 CK462B, 0x92 and 0x94 CK430Byte).
BENCHMARK(BM_ByteBusFormat)
    ->Args({1, 0x81})
    ->Args({4, 0x81})
    ->Args({1, 0x86})
    ->Args({4, 0x86})
    ->Args({1, 0x75})
    ->Args({4, 0x75})
    ->Args({1, 0x71})
    ->Args({4, 0x71})
    ->Args({1, 0x61})
    ->Args({4, 0x61})
    ->Args({1, 0x76})
    ->Args({4, 0x76})
    ->Args({1, 0x92})
    ->Args({4, 0x92})
    ->Args({1, 0x94})
    ->Args({4, 0x94})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(3);

// ces chip enables of two chips of 4096 blocks of 64 pages of 2 KB: 1 GB
// per chip enable; a factory-bad block about every thousand.
void BM_ParallelFormat(benchmark::State& state) {
  const uint32_t ces = uint32_t(state.range(0));
  const uint8_t chip = uint8_t(state.range(1));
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
    sim::ByteBusConfig bc;
    bc.chipCode = chip;
    bc.bus = sim::FlashBus::Parallel;
    bc.nand.ceCount = 2 * ces;
    bc.nand.blocksPerCe = 4096;
    bc.nand.pagesPerBlock = 64;
    bc.nand.pageSize = 2048;
    const uint8_t id[6] = {0xEC, 0xDC, 0x10, 0x95, 0x44, 0x00};
    std::memcpy(bc.id.bytes, id, 6);
    for (uint32_t b = 0; b < 2 * ces * 4096; b += 997) bc.factoryBad.push_back(b + 5);
    auto fw = sim::InstallByteBusFirmware(dut, bc);
    udisk_SetHost(&rig);
    UdiskHandle h = rig.OpenVolume("\\\\.\\E:");
    state.ResumeTiming();

    ok &= FormatPairsOnce(chip, h);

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
// Arguments: chip enables, chip code (0x81 CK420ParallelByte, 0x86
// CK464ParallelByte, 0x75 CK410AP, 0x71 CK46mParallelByte, 0x76 CK462Bp,
// 0x92 and 0x90 CK430ParallelByte).
BENCHMARK(BM_ParallelFormat)
    ->Args({1, 0x81})
    ->Args({2, 0x81})
    ->Args({1, 0x86})
    ->Args({2, 0x86})
    ->Args({1, 0x75})
    ->Args({2, 0x75})
    ->Args({1, 0x71})
    ->Args({2, 0x71})
    ->Args({1, 0x76})
    ->Args({2, 0x76})
    ->Args({1, 0x92})
    ->Args({2, 0x90})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(3);

// J90: ces CEs of the chip's largest flash; a factory-bad block about every
// three hundred (the 4X/5X pair the partial groups they leave).
void BM_J90Format(benchmark::State& state) {
  const uint32_t ces = uint32_t(state.range(0));
  const uint8_t chip = uint8_t(state.range(1));
  uint64_t commands = 0;
  int ok = 1;
  for (auto _ : state) {
    state.PauseTiming();
    Settings();
    g_mpSettings.Check_ROM = 0;
    sim::Rig rig;
    sim::DriveConfig c;
    c.name = "dut";
    c.letter = 'E';
    c.chip = chip;
    sim::DutDevice& dut = rig.AddDrive(c);
    sim::J90Config jc;
    jc.chipCode = chip;
    jc.nand.ceCount = ces;
    const bool threeX = chip < 0x40;
    jc.nand.blocksPerCe = threeX ? 2048 : 16384;
    jc.nand.pagesPerBlock = 64;
    jc.nand.pageSize = threeX ? 2048 : 512;
    const uint8_t id[6] = {0xEC, uint8_t(threeX ? 0xDA : 0xDC), uint8_t(threeX ? 0x00 : '$'), 0x15, 0, 0};
    std::memcpy(jc.id.bytes, id, 6);
    for (uint32_t b = 0; b < ces * jc.nand.blocksPerCe; b += 307) jc.factoryBad.push_back(b + 5);
    auto fw = sim::InstallJ90Firmware(dut, jc);
    udisk_SetHost(&rig);
    UdiskHandle h = rig.OpenVolume("\\\\.\\E:");
    state.ResumeTiming();

    if (threeX) {
      CJ90_3X d(h);
      ok &= d.Format();
    } else if (chip < 0x50) {
      CJ90_4X d(h);
      ok &= d.Format();
    } else {
      CJ90_5X d(h);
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
// Arguments: CEs, chip code (0x32 CJ90_3X: 2048 blocks of 128 KB per CE;
// 0x42 CJ90_4X and 0x53 CJ90_5X: 16384 blocks of 32 KB per CE).
BENCHMARK(BM_J90Format)
    ->Args({1, 0x32})
    ->Args({2, 0x32})
    ->Args({1, 0x42})
    ->Args({2, 0x42})
    ->Args({1, 0x53})
    ->Args({2, 0x53})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
