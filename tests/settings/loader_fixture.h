#pragma once
// Runs the setting loader over one fixture folder of tests/settings/data/loader
// and gives the load report with the folder's path replaced by "<CASE>".
// Shared by the native tests (portable reader) and the Windows tests (real
// profile functions and INF parser), which compare with the same golden.txt.
//
// A fixture folder holds setting.ini and tool.ini, and optionally sn.log,
// TesterNo.INI, PC.INI (in place of "C:\TesterNo.INI" and "C:\PC.INI"), a
// file "variant" (the plain build), a file "temp_folder" (its text is the
// pre-copy target), a file "refused_copy_folder" (the copy source the
// pre-copy refused) and a file "refused_copy_partial" (refused because it
// did not copy whole). "%CASE%" inside the .ini files becomes the folder.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "settings/setting_decoders.h"
#include "settings/setting_loader.h"
#include "settings/settings_dump.h"

namespace qel::settings::testing {

inline std::string ReadText(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteText(const std::filesystem::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
}

// Program-start state of the records and the loose settings; the record is
// filled with a pattern to show that the loader clears every byte.
inline void ResetSettingGlobals() {
  std::memset(&g_mpSettings, 0xA5, sizeof g_mpSettings);
  std::memset(&g_preformatOptions, 0, sizeof g_preformatOptions);
  g_powerOnRetry = -7;
  g_enableUsbMethod = -7;
  g_enablePreMount = -7;
  g_doNotUseBlock0 = -7;
  g_showPhysicalDiskSize = 0x80;
  g_reportSuspendDetector = -7;
  g_loopTestCountdown = -7;
  g_ispBlock = -7;
  g_settingFlashMaker = 0x77;
  g_settingFlashSize = -7;
  g_settingFlashCount = -7;
}

struct FixtureRun {
  std::string report;  // with the work folder as "<CASE>"
  std::filesystem::path work;
  SettingLoadResult result;
  int opened = 0;
};

// source: the fixture folder; work: an empty scratch folder.
inline FixtureRun RunFixture(ISettingIo& io, const std::filesystem::path& source, const std::filesystem::path& work) {
  namespace fs = std::filesystem;
  fs::remove_all(work);
  fs::create_directories(work);
  fs::copy(source, work, fs::copy_options::recursive);
  const std::string workText = work.string();
  for (const auto& e : fs::directory_iterator(work)) {
    if (e.path().extension() != ".ini" && e.path().extension() != ".INI") continue;
    std::string s = ReadText(e.path());
    for (size_t at; (at = s.find("%CASE%")) != std::string::npos;) s.replace(at, 6, workText);
    WriteText(e.path(), s);
  }

  SettingPaths paths;
  // Windows-style names, as the program builds them from its start folder.
  paths.settingIni = JoinPath(workText, "setting.ini");
  paths.toolIni = JoinPath(workText, "tool.ini");
  paths.startFolder = workText;
  paths.snLog = JoinPath(workText, "sn.log");
  paths.testerNoIni = JoinPath(workText, "TesterNo.INI");
  paths.pcIni = JoinPath(workText, "PC.INI");
  if (fs::exists(work / "temp_folder")) paths.tempFolder = ReadText(work / "temp_folder");
  if (fs::exists(work / "refused_copy_folder")) paths.refusedCopyFolder = ReadText(work / "refused_copy_folder");
  paths.refusedCopyPartial = fs::exists(work / "refused_copy_partial");
  if (fs::exists(work / "variant")) paths.variant = ProgramVariant::Mp;

  ResetSettingGlobals();
  FixtureRun run;
  run.work = work;
  LoadReport report;
  auto show = [&report](const std::string& text, MessageIcon icon) {
    AppendMessageLine(&report.messages, text, icon == MessageIcon::Stop);
  };
  run.opened = LoadSettingIni(io, paths, &run.result, show);
  report.opened = run.opened;
  report.usable = run.result.usable;
  report.reason = run.result.reason;
  report.checkOnly = run.result.checkOnly;
  report.checkOnlyLocked = run.result.checkOnlyLocked;
  // Record text is printed with '\' doubled, messages as they are.
  std::string escaped;
  for (char c : workText) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  run.report = ReplaceIgnoreCase(ReplaceIgnoreCase(FormatLoadReport(report), escaped, "<CASE>"), workText, "<CASE>");
  return run;
}

// Every fixture folder, in a fixed order.
inline const char* const kLoaderFixtures[] = {
    "minimal",     "oem_full",   "toshiba",     "secure",       "sn_log_wins", "sn_first_start", "sn_restart",
    "sn_random",   "isp_good",   "isp_bad",     "isp_missing",  "isp_noprefix", "mp_variant",   "missing",
    "temp_folder", "edge_values", "inf_controls", "copy_root",  "copy_refused", "copy_partial",
};

}  // namespace qel::settings::testing
