#pragma once
// The serial counter kept in the tool INI and "sn.log", loaded through
// either reader: the portable one (native tests) and the Windows profile
// functions (Win32 tests), so that both give the same answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "settings/mp_settings.h"
#include "settings/setting_loader.h"
#include "settings/tool_ini.h"
#include "settings/loader_fixture.h"

namespace qel::settings::testing {

// Loads "s.ini" of dir with "t.ini" as the tool INI and "sn.log" beside it;
// the messages shown, each followed by '|'.
inline std::string LoadSerialFiles(ISettingIo& io, const std::filesystem::path& dir) {
  SettingPaths paths;
  paths.settingIni = (dir / "s.ini").string();
  paths.toolIni = (dir / "t.ini").string();
  paths.startFolder = dir.string();
  paths.snLog = (dir / "sn.log").string();
  paths.testerNoIni = (dir / "none").string();
  paths.pcIni = (dir / "none").string();
  std::string shown;
  SettingLoadResult result;
  ResetSettingGlobals();
  EXPECT_EQ(LoadSettingIni(io, paths, &result, [&shown](const std::string& t, MessageIcon) { shown += t + "|"; }), 1);
  return shown;
}

// A counter text the end of a run cannot have written is no counter: the
// other file's, or the starting value, is used and the operator is told
// what the file held. Never the number the integer reading makes of it (0
// for 4294967296, -2147483648 for 2147483648, 12 for "12abc").
inline void CheckUnreadableCurrentSn(ISettingIo& io, const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  const char* const bad[] = {"4294967296", "2147483648", "12abc", ""};
  struct Case {
    const char* file;   // which file holds the bad text
    const char* tool;   // [OPERATOR] of the tool INI besides it
    const char* snLog;  // [OPERATOR] of "sn.log" besides it; nullptr: no file
    uint32_t used;
  } const cases[] = {
      // "sn.log" damaged: the tool INI, written by the same end of a run.
      {"sn.log", "CurrentSN=5000\r\n", "", 5000},
      // The tool INI damaged, "sn.log" good: it wins as ever.
      {"t.ini", "", "CurrentSN=100\r\n", 100},
      // The tool INI damaged and no "sn.log": the starting value.
      {"t.ini", "SN=7\r\n", nullptr, 7},
  };
  // No [OEM] SN_Format: the tool INI's keys, its SN among them, count.
  WriteText(dir / "s.ini", "[OEM]\r\nVID=1\r\n");
  for (const Case& c : cases) {
    for (const char* text : bad) {
      const std::string line = std::string("CurrentSN=") + text + "\r\n";
      const bool inSnLog = std::string(c.file) == "sn.log";
      WriteText(dir / "t.ini", std::string("[OPERATOR]\r\nTesterNo=1\r\n") + c.tool + (inSnLog ? "" : line));
      fs::remove(dir / "sn.log");
      if (c.snLog) WriteText(dir / "sn.log", std::string("[OPERATOR]\r\n") + c.snLog + (inSnLog ? line : ""));
      const std::string shown = LoadSerialFiles(io, dir);
      const std::string where = std::string(c.file) + " \"" + text + "\"";
      EXPECT_EQ(g_mpSettings.CurrentSN, c.used) << where;
      EXPECT_EQ(shown, std::string("CurrentSN \"") + text + "\" in [" + (dir / c.file).string() +
                           "] is not a whole number from -2147483648 to 2147483647: " + std::to_string(c.used) +
                           " is used|")
          << where;
    }
  }
  // Absent from both files: a first start, nothing to tell.
  WriteText(dir / "t.ini", "[OPERATOR]\r\nTesterNo=1\r\nSN=7\r\n");
  fs::remove(dir / "sn.log");
  EXPECT_EQ(LoadSerialFiles(io, dir), "");
  EXPECT_EQ(g_mpSettings.CurrentSN, 7u);
}

// Every counter the end of a run writes is the counter the next start
// reads, from either file.
inline void CheckSavedCountersReadBack(ISettingIo& io, const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  WriteText(dir / "s.ini", "[OEM]\r\nSN_Format=6\r\n");  // a fixed text: the counter as it is
  for (const uint32_t sn : {0u, 116u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 4000000000u}) {
    WriteText(dir / "t.ini", "[OPERATOR]\r\nTesterNo=1\r\n");
    fs::remove(dir / "sn.log");
    ASSERT_TRUE(SaveSerialNumber(io, (dir / "t.ini").string(), (dir / "sn.log").string(), sn).empty());
    EXPECT_EQ(LoadSerialFiles(io, dir), "") << sn;
    EXPECT_EQ(g_mpSettings.CurrentSN, sn);
    fs::remove(dir / "sn.log");  // the tool INI's copy alone
    EXPECT_EQ(LoadSerialFiles(io, dir), "") << sn;
    EXPECT_EQ(g_mpSettings.CurrentSN, sn);
  }
}

}  // namespace qel::settings::testing
