// libFuzzer target: a "*.QEL" setting record as the selection dialog reads
// it: unscrambled and checked, listed, and for a valid record turned into the
// working setting INI, which the setting loader then reads.
// options: -max_len=1024
// seed: tests/win32/ui_data/*.QEL
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "settings/select/qel_record.h"
#include "settings/mp_settings.h"
#include "settings/setting_loader.h"
#include "fuzz_support.h"

using namespace qel::select;
using qel::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  const QelFile f = ParseQelFile(bytes);
  Require(f.lengthRead <= kQelRecordSize && f.lengthRead <= size);
  const std::vector<std::string> row = QelRowTexts(f, "C:\\QEL\\A.QEL");
  Require(row.size() == size_t(kQelColumnCount));
  if (!f.valid) return 0;
  (void)QelSelectLogEntry(f.record, "2026-01-02 03:04:05");
  const std::string ini = QelSettingIniText(f.record);
  // Every line of the written INI ends in CR LF and holds no NUL.
  Require(ini.find('\0') == std::string::npos);
  for (size_t i = 0; i < ini.size(); ++i)
    if (ini[i] == '\n') Require(i > 0 && ini[i - 1] == '\r');

  qel::fuzz::MemorySettingIo io;
  qel::settings::SettingPaths paths;
  paths.settingIni = "C:\\QEL\\VDUSBMP.INI";
  paths.toolIni = "C:\\QEL\\KLN2.INI";
  paths.startFolder = "C:\\QEL";
  io.files[paths.settingIni] = ini;
  io.files[paths.toolIni] = "[OPERATOR]\r\nCurrentSN=1\r\n";
  Require(qel::settings::LoadSettingIni(io, paths, nullptr, nullptr) == 1);
  Require(g_mpSettings.RecordSize == 1840);
  return 0;
}
