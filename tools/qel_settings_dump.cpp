// Loads a tool INI and a setting INI the way the programs do and prints both
// settings records and the loose settings, field by field.
//
//   qel_settings_dump [options] TOOL_INI SETTING_INI
//     --mp            load as QEL_MP (no [TESTER] keys, 8 or 16 slots)
//     --start DIR     start folder (ISP_CODE lives under it); default: cwd
//     --sn-log PATH   "sn.log"; default: <Log_Path of the tool INI>\sn.log
//     --tester-no P   replaces "C:\TesterNo.INI"     --pc-ini P  replaces "C:\PC.INI"
//     --temp DIR      pre-copy target folder (g_tempFolder); default none
//     --seed N        fixed random sequence (default: tick count / 1)
//     --as NAME=TEXT  print TEXT in place of NAME (any case) in the output
//
// On Windows it reads through the profile functions and SetupAPI; elsewhere
// through the portable reader that follows their behaviour.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "settings/setting_loader.h"
#include "settings/settings_dump.h"
#include "settings/tool_ini.h"
#ifdef _WIN32
#include "app/win32/setting_io_win32.h"
#else
#include "settings/ini_file_io.h"
#endif

using namespace qel::settings;

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: qel_settings_dump [--mp] [--start DIR] [--sn-log PATH] [--tester-no PATH]\n"
               "                         [--pc-ini PATH] [--temp DIR] [--seed N] [--as NAME=TEXT]\n"
               "                         TOOL_INI SETTING_INI\n");
  return 2;
}

std::string Absolute(const std::string& p) {
  if (p.empty()) return p;
  std::error_code ec;
  std::filesystem::path a = std::filesystem::absolute(p, ec);
  return ec ? p : a.string();
}

}  // namespace

int main(int argc, char** argv) {
  SettingPaths paths;
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> aliases;
  bool haveSnLog = false, haveSeed = false;
  unsigned seed = 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--mp") {
      paths.variant = ProgramVariant::Mp;
    } else if (a == "--start" && (v = next())) {
      paths.startFolder = Absolute(v);
    } else if (a == "--sn-log" && (v = next())) {
      paths.snLog = Absolute(v);
      haveSnLog = true;
    } else if (a == "--tester-no" && (v = next())) {
      paths.testerNoIni = Absolute(v);
    } else if (a == "--pc-ini" && (v = next())) {
      paths.pcIni = Absolute(v);
    } else if (a == "--temp" && (v = next())) {
      paths.tempFolder = v;
    } else if (a == "--seed" && (v = next())) {
      seed = unsigned(std::strtoul(v, nullptr, 0));
      haveSeed = true;
    } else if (a == "--as" && (v = next()) && std::strchr(v, '=')) {
      const char* eq = std::strchr(v, '=');
      aliases.emplace_back(std::string(v, eq), std::string(eq + 1));
    } else if (!a.empty() && a[0] != '-') {
      positional.push_back(a);
    } else {
      return Usage();
    }
  }
  if (positional.size() != 2) return Usage();
  paths.toolIni = Absolute(positional[0]);
  paths.settingIni = Absolute(positional[1]);
  if (paths.startFolder.empty()) paths.startFolder = Absolute(".");

#ifdef _WIN32
  std::unique_ptr<Win32SettingIo> io = haveSeed ? std::make_unique<Win32SettingIo>(seed)
                                                : std::make_unique<Win32SettingIo>();
#else
  auto io = std::make_unique<IniFileSettingIo>(haveSeed ? seed : 1);
#endif
  if (!haveSnLog) {
    ToolIniStartup start = ReadToolIniStartup(*io, paths.toolIni, paths.variant, paths.startFolder);
    paths.snLog = SnLogPath(start.logDir);
  }

  LoadReport report;
  auto show = [&report](const std::string& text, MessageIcon icon) {
    AppendMessageLine(&report.messages, text, icon == MessageIcon::Stop);
  };
  SettingLoadResult result;
  report.opened = LoadSettingIni(*io, paths, &result, show);
  report.usable = result.usable;
  report.reason = result.reason;
  report.checkOnly = result.checkOnly;
  report.checkOnlyLocked = result.checkOnlyLocked;
  std::string out = FormatLoadReport(report);
  for (const auto& [from, to] : aliases) out = ReplaceIgnoreCase(out, from, to);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return report.opened ? 0 : 1;
}
