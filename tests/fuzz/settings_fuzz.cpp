// libFuzzer target: arbitrary bytes as a setting INI and a tool INI through
// the loader, and as values through every decoder. Looks for crashes,
// overflows and undefined behaviour; the records must stay well-formed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

#include "app/settings/ini_file_io.h"
#include "app/settings/mp_settings.h"
#include "app/settings/preformat_options.h"
#include "app/settings/setting_decoders.h"
#include "app/settings/setting_loader.h"
#include "app/settings/tool_ini.h"

using namespace qel::settings;

namespace {

// Scratch folder for the two INI files: QEL_FUZZ_WORK (the run script's own
// folder, removed afterwards), else one per process under /tmp.
std::string Dir() {
  static const std::string dir = [] {
    const char* work = std::getenv("QEL_FUZZ_WORK");
    std::string d = work && *work ? std::string(work) : "/tmp/qel_settings_fuzz_" + std::to_string(::getpid());
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

void Write(const std::string& path, std::string_view data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

void Decoders(std::string_view s) {
  (void)CleanProfileText(s);
  char field[9];
  CopyToField(field, sizeof field, s, s.size() % 300, s.size() & 1);
  if (field[8] != '\0') std::abort();
  (void)DecodeNickname(s);
  (void)DecodeFlashSetting(s);
  (void)DecodeFlashOp(s);
  (void)ScanId0Text(s);
  (void)DecodeMarkBad(s);
  ForcedFlashId f = DecodeForceFlashId(s);
  if (f.count > sizeof f.bytes) std::abort();
  (void)IspVersionFromName(s, 80);
  uint16_t v;
  (void)ChecksumFromBinName(s, &v);
  uint32_t h;
  (void)ScanFirstHex(s, &h);
  (void)FindChecksumTrailer(reinterpret_cast<const uint8_t*>(s.data()), s.size() > 32 ? 32 : s.size(),
                            s.size() + 100);
  (void)NormaliseLogPath(s);
  (void)IniFileSettingIo::ParseProfileInt(std::string(s));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  Decoders(all);

  // First byte picks the split between the setting INI and the tool INI.
  size_t split = size ? (size_t(data[0]) * size) / 256 : 0;
  std::string_view setting = all.substr(0, split), tool = all.substr(split);
  const std::string dir = Dir();
  SettingPaths paths;
  paths.settingIni = dir + "/s.ini";
  paths.toolIni = dir + "/t.ini";
  paths.snLog = dir + "/sn.log";
  paths.startFolder = dir;
  paths.testerNoIni = dir + "/none";
  paths.pcIni = dir + "/t.ini";  // the tool INI's bytes as "C:\PC.INI"
  paths.variant = (size & 1) ? ProgramVariant::Mp : ProgramVariant::Kln2;
  Write(paths.settingIni, setting);
  Write(paths.toolIni, tool);

  IniFileSettingIo io(1);
  SettingLoadResult result;
  size_t messages = 0;
  int opened = LoadSettingIni(io, paths, &result, [&messages](const std::string&, MessageIcon) { ++messages; });
  if (opened) {
    const MpSettings& mp = g_mpSettings;
    if (mp.RecordSize != 1840) std::abort();
    if (mp.DutCount < 1 || mp.DutCount > 16) std::abort();
    if (mp.IspCode[sizeof mp.IspCode - 1] != '\0' || mp.IspVersion[sizeof mp.IspVersion - 1] != '\0') std::abort();
    if (mp.VENDOR_NAME[8] != '\0' || mp.COMPUTER_NAME[4] != '\0' || mp.Location[7] != '\0') std::abort();
    if (!result.usable && result.reason.empty()) std::abort();
  }
  (void)VerifyIniChecksum(io, paths.settingIni, nullptr);
  return 0;
}
