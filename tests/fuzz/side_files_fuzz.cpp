// libFuzzer target: the program's own side files as another hand or a broken
// disk may leave them: "MP.log" (the counters), the [VDT Database] counter
// text, "sn.log" beside a tool INI through the serial-number load, and
// "SN_RAM.bin". The first byte picks the file.
// options: -max_len=4096
// seed: tests/settings/data/loader/*/sn.log
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/run/counters.h"
#include "settings/mp_settings.h"
#include "settings/setting_decoders.h"
#include "settings/setting_loader.h"
#include "drive/device_table.h"
#include "fuzz_support.h"

using qel::fuzz::Require;

namespace {

void MpLog(const std::vector<uint8_t>& bytes) {
  qel::run::MpLogRecord r;
  if (!qel::run::ParseMpLog(bytes, &r)) return;
  // What was read is written back byte for byte.
  const std::vector<uint8_t> again = qel::run::BuildMpLog(r);
  Require(again.size() <= bytes.size() && std::equal(again.begin(), again.end(), bytes.begin()));
}

void VdtCounters(std::string_view text) {
  uint32_t counts[DUT_SLOT_COUNT];
  std::memset(counts, 0xEE, sizeof counts);
  qel::run::ParseVdtCounterText(std::string(text), counts);
  uint32_t again[DUT_SLOT_COUNT];
  qel::run::ParseVdtCounterText(qel::run::VdtCounterText(counts), again);
  Require(std::memcmp(counts, again, sizeof counts) == 0);
}

void SnLog(std::string_view text, uint8_t format) {
  qel::fuzz::MemorySettingIo io;
  qel::settings::SettingPaths paths;
  paths.settingIni = "C:\\QEL\\s.ini";
  paths.toolIni = "C:\\QEL\\KLN2.INI";
  paths.snLog = "C:\\QEL\\LOG\\sn.log";
  paths.startFolder = "C:\\QEL";
  const int32_t snFormat = int32_t(format % 10) - 1;
  io.files[paths.settingIni] = "[OEM]\r\nSN_Format=" + std::to_string(snFormat) + "\r\n";
  io.files[paths.toolIni] = "[OPERATOR]\r\nCurrentSN=5\r\n";
  io.files[paths.snLog] = std::string(text);
  Require(qel::settings::LoadSettingIni(io, paths, nullptr, nullptr) == 1);
  // The counter that is loaded is one the format can print.
  const uint32_t range = qel::settings::SerialCounterRange(g_mpSettings.SN_Format, g_mpSettings.VID);
  if (range) Require(g_mpSettings.CurrentSN < range);
}

void SnRam(const uint8_t* p, size_t n) {
  uint8_t before[UDISK_SN_RAM_SIZE];
  (void)udisk_TakeSnRamFile(nullptr, 0);
  std::memcpy(before, g_snRamCode, sizeof before);
  const bool taken = udisk_TakeSnRamFile(p, n);
  Require(taken == (n > 0));
  const size_t k = n < UDISK_SN_RAM_SIZE ? n : UDISK_SN_RAM_SIZE;
  Require(std::memcmp(g_snRamCode, p, k) == 0 && std::memcmp(g_snRamCode + k, before + k, sizeof before - k) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* p = data + 1;
  const size_t n = size - 1;
  const std::string_view text(reinterpret_cast<const char*>(p), n);
  switch (data[0] & 3) {
    case 0: MpLog(std::vector<uint8_t>(p, p + n)); break;
    case 1: VdtCounters(text); break;
    case 2: SnLog(text, uint8_t(data[0] >> 2)); break;
    default: SnRam(p, n); break;
  }
  return 0;
}
