// libFuzzer target: ISP code names and files. The name's checksum, version
// and prefix; the name through the setting loader's ISP step (resolved under
// ISP_CODE, never outside it) and the file's bytes through the checksum.
// The input is a name (first part) and the file's content (the rest).
// options: -max_len=4096
// seed: tests/settings/data/loader/*/ISP_CODE/*
#include <cstddef>
#include <cstdint>
#include <string>

#include "settings/mp_settings.h"
#include "settings/setting_decoders.h"
#include "settings/setting_loader.h"
#include "controllers/k450_pages.h"
#include "fuzz_support.h"

using namespace qel::settings;
using qel::fuzz::MemorySettingIo;
using qel::fuzz::Reader;
using qel::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r(data, size);
  const uint8_t flags = r.Byte();
  std::string name(r.Take(r.Byte()));
  const std::string content(r.Rest());

  uint16_t sum = 0;
  if (ChecksumFromBinName(name, &sum)) Require(FileNamePart(name).size() >= 8);
  const std::string version = IspVersionFromName(name, 80);
  Require(version.size() <= 80);
  qel::k450::FlashMakers m;
  m.samsung = flags & 1;
  m.toshibaOrPsc = flags & 2;
  (void)qel::k450::IspFileNameFits(name, m, 1u << (flags >> 6));

  // The name as [ISP] CODE: a value is one line of the setting INI.
  for (char& c : name)
    if (c == '\r' || c == '\n' || c == '\0') c = '_';
  MemorySettingIo io;
  SettingPaths paths;
  paths.settingIni = "C:\\QEL\\s.ini";
  paths.toolIni = "C:\\QEL\\KLN2.INI";
  paths.startFolder = "C:\\QEL";
  io.files[paths.settingIni] = "[ISP]\r\nCODE=" + name + "\r\n";
  // The name as the loader reads it (cleaned, at most 199 characters).
  const std::string stored = ReadProfileText(io, "ISP", "CODE", paths.settingIni).substr(0, 199);
  io.files[JoinPath("C:\\QEL\\ISP_CODE", stored)] = content;
  SettingLoadResult res;
  Require(LoadSettingIni(io, paths, &res, nullptr) == 1);
  if (res.usable && HasVerifiedIspPrefix(stored)) {
    // Verified: a file that is there, inside ISP_CODE, not empty, whose sum
    // is the one in its name.
    Require(!IspNameHasPathParts(stored) && !content.empty());
    uint16_t named = 0;
    Require(ChecksumFromBinName(g_mpSettings.IspCode, &named));
    Require(named == AddByteSum(0, reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  }
  return 0;
}
