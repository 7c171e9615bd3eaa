// libFuzzer target: arbitrary bytes as a setting INI, a tool INI and
// "sn.log" through the loader, the tool INI's start-up reader and the
// checksum trailer, and as values through every decoder. The files live in
// memory. Looks for crashes, overflows and undefined behaviour; the records
// must stay well-formed and the trailer verdict must follow the file.
// options: -max_len=4096
// seed: tests/settings/data/loader/*/setting.ini tests/settings/data/loader/*/tool.ini
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "settings/setting_decoders.h"
#include "settings/setting_loader.h"
#include "settings/tool_ini.h"
#include "fuzz_support.h"

using namespace qel::settings;
using qel::fuzz::Require;

namespace {
void Decoders(std::string_view s) {
  (void)CleanProfileText(s);
  char field[9];
  CopyToField(field, sizeof field, s, s.size() % 300, s.size() & 1);
  if (field[8] != '\0') Require(false);
  (void)DecodeNickname(s);
  (void)DecodeFlashSetting(s);
  (void)DecodeFlashOp(s);
  (void)ScanId0Text(s);
  (void)DecodeMarkBad(s);
  ForcedFlashId f = DecodeForceFlashId(s);
  if (f.count > sizeof f.bytes) Require(false);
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

// The trailer rule stated directly: CR LF "$CheckSum$=" in the last 32
// bytes, the whole hexadecimal number after it against the 16-bit sum of
// every byte before the CR.
int TrailerVerdict(std::string_view file) {
  const size_t tail = file.size() > 32 ? file.size() - 32 : 0;
  const size_t at = file.find("\r\n$CheckSum$=", tail);
  if (at == std::string_view::npos) return 1;
  // "%X": white space, a sign, an optional 0x, hex digits (saturating).
  size_t i = at + 13;
  while (i < file.size() && std::isspace(static_cast<unsigned char>(file[i]))) ++i;
  bool neg = false;
  if (i < file.size() && (file[i] == '+' || file[i] == '-')) neg = file[i++] == '-';
  if (i + 2 < file.size() && file[i] == '0' && (file[i + 1] | 0x20) == 'x' &&
      std::isxdigit(static_cast<unsigned char>(file[i + 2])))
    i += 2;
  uint64_t stated = 0;
  size_t digits = 0;
  for (; i < file.size() && std::isxdigit(static_cast<unsigned char>(file[i])); ++i, ++digits) {
    const char c = file[i];
    stated = stated * 16 + uint64_t(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
    if (stated > 0xFFFFFFFFull) stated = 0xFFFFFFFFull;
  }
  if (neg) stated = uint32_t(0u - uint32_t(stated));
  uint32_t sum = 0;
  for (size_t k = 0; k < at; ++k) sum += uint8_t(file[k]);
  // No digits reads as 0.
  (void)digits;
  return stated == (sum & 0xFFFF) ? 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  // A value reaches a decoder through a 200-character profile buffer (80 for
  // the INF parser's): 256 bytes cover every length up to and past those,
  // and the decoders no longer rescan the whole input fifteen times.
  Decoders(all.substr(0, 256));

  // First byte picks the split between the setting INI and the tool INI.
  size_t split = size ? (size_t(data[0]) * size) / 256 : 0;
  std::string_view setting = all.substr(0, split), tool = all.substr(split);
  SettingPaths paths;
  paths.settingIni = "C:\\QEL\\s.ini";
  paths.toolIni = "C:\\QEL\\KLN2.INI";
  paths.snLog = "C:\\QEL\\sn.log";
  paths.startFolder = "C:\\QEL";
  paths.testerNoIni = "C:\\TesterNo.INI";
  paths.pcIni = "C:\\PC.INI";
  paths.variant = (size & 1) ? ProgramVariant::Mp : ProgramVariant::Kln2;
  qel::fuzz::MemorySettingIo io;
  io.files[paths.settingIni] = std::string(setting);
  io.files[paths.toolIni] = std::string(tool);
  // The tool INI's bytes also stand for the side files.
  if (size & 2) io.files[paths.snLog] = std::string(tool);
  if (size & 4) io.files[paths.pcIni] = std::string(tool);
  if (size & 8) io.files[paths.testerNoIni] = std::string(tool);

  SettingLoadResult result;
  size_t messages = 0;
  int opened = LoadSettingIni(io, paths, &result, [&messages](const std::string&, MessageIcon) { ++messages; });
  if (opened) {
    const MpSettings& mp = g_mpSettings;
    if (mp.RecordSize != 1840) Require(false);
    if (mp.DutCount > 16) Require(false);  // 0 is a count the tool INI may give
    if (mp.IspCode[sizeof mp.IspCode - 1] != '\0' || mp.IspVersion[sizeof mp.IspVersion - 1] != '\0') Require(false);
    if (mp.VENDOR_NAME[8] != '\0' || mp.COMPUTER_NAME[4] != '\0' || mp.Location[7] != '\0') Require(false);
    if (!result.usable && result.reason.empty()) Require(false);
  }
  (void)ReadToolIniStartup(io, paths.toolIni, paths.variant, paths.startFolder);
  Require(VerifyIniChecksum(io, paths.settingIni, nullptr) == TrailerVerdict(setting));
  return 0;
}
