// Start-up decisions: command line, Setting_Mode, tool INI options, pre-copy
// source and the temporary-folder safety rules.
#include "app/startup.h"

#include <gtest/gtest.h>

#include <map>

#include "settings/ini_file_io.h"
#include <string>

namespace {

// The profile functions over an in-memory file: absent keys give the default.
struct MapIo : qel::settings::IniFileSettingIo {
  std::map<std::pair<std::string, std::string>, std::string> keys;
  MapIo& Set(const char* s, const char* k, std::string v) {
    keys[{s, k}] = std::move(v);
    return *this;
  }
  std::string ProfileString(const char* s, const char* k, const char* def, const std::string&,
                            size_t bufChars) override {
    auto it = keys.find({s, k});
    return (it == keys.end() ? std::string(def) : it->second).substr(0, bufChars - 1);
  }
  int32_t ProfileInt(const char* s, const char* k, int32_t def, const std::string&) override {
    auto it = keys.find({s, k});
    if (it == keys.end() || it->second.empty()) return def;
    return static_cast<int32_t>(std::stoll(it->second, nullptr, 0));
  }
};

struct ArgCase {
  const char* line;
  bool present;
  const char* tool;
  bool hasSetting;
  const char* setting;
};

TEST(CommandLine, BracketedPaths) {
  const ArgCase cases[] = {
      {"", false, "", false, ""},
      {"no brackets", false, "", false, ""},
      {"[C:\\T\\KLN2.INI] [C:\\T\\A.INI]", true, "C:\\T\\KLN2.INI", true, "C:\\T\\A.INI"},
      {"[C:\\T\\KLN2.INI]", true, "C:\\T\\KLN2.INI", false, ""},
      {"[a][b][c]", true, "a", true, "b"},
      {"[a] ]b[", true, "a", false, ""},
      // A ']' before every '[' is no pair at all.
      {"]a[", false, "", false, ""},
      {"x] [a", false, "", false, ""},
      {"]x[ y]", true, " y", false, ""},
      {"[]", true, "", false, ""},
  };
  for (const ArgCase& c : cases) {
    const BracketedArgs a = ParseBracketedCommandLine(c.line);
    EXPECT_EQ(a.present, c.present) << c.line;
    EXPECT_EQ(a.toolIni, c.tool) << c.line;
    EXPECT_EQ(a.hasSettingIni, c.hasSetting) << c.line;
    EXPECT_EQ(a.settingIni, c.setting) << c.line;
  }
  const std::string longPath(300, 'p');
  const BracketedArgs a = ParseBracketedCommandLine("[" + longPath + "] [" + longPath + "]");
  EXPECT_EQ(a.toolIni.size(), STARTUP_PATH_MAX);
  EXPECT_EQ(a.settingIni.size(), STARTUP_PATH_MAX);
}

struct ModeCase {
  int raw;
  ProgramVariant variant;
  bool handler;
  int mode;
  SettingSelection selection;
  int layout;
  int font;
  bool vdusbmp;
};

TEST(SettingMode, SelectionLayoutAndFont) {
  using S = SettingSelection;
  constexpr auto K = ProgramVariant::Kln2;
  constexpr auto M = ProgramVariant::Mp;
  const ModeCase cases[] = {
      {0, K, false, 0, S::None, 0, 12, false},
      {1, K, false, 1, S::QelRecords, 0, 12, true},
      {2, M, false, 2, S::QelRecords, 0, 12, true},
      {3, K, false, 3, S::None, 0, 12, false},
      {4, M, false, 4, S::None, 0, 12, false},
      {5, K, false, 5, S::VdtDatabase, 1, 20, true},
      {6, K, false, 6, S::IniList, 1, 16, false},
      {7, M, false, 7, S::Rs232Manager, 1, 12, false},
      // QEL_KLN2 reads 8 as 6; QEL_MP keeps its own INI-list layout.
      {8, K, false, 6, S::IniList, 1, 16, false},
      {8, M, false, 8, S::IniList, 2, 12, false},
      {9, K, false, 9, S::None, 0, 12, false},
      {-1, M, false, -1, S::None, 0, 12, false},
      // Started by a handler: no selection; layout 2 from mode 8 up, else 1.
      {3, K, true, 3, S::None, 1, 12, false},
      {5, K, true, 5, S::None, 1, 20, false},
      {8, M, true, 8, S::None, 2, 12, false},
      {8, K, true, 6, S::None, 1, 16, false},
      {9, K, true, 9, S::None, 2, 12, false},
  };
  for (const ModeCase& c : cases) {
    const ModeChoice m = ChooseStartupMode(c.raw, c.variant, c.handler);
    const std::string what = std::to_string(c.raw) + (c.variant == K ? " KLN2" : " MP") + (c.handler ? " handler" : "");
    EXPECT_EQ(m.settingMode, c.mode) << what;
    EXPECT_EQ(m.selection, c.selection) << what;
    EXPECT_EQ(m.layout, c.layout) << what;
    EXPECT_EQ(m.defaultFontSize, c.font) << what;
    EXPECT_EQ(m.settingIsVdusbmp, c.vdusbmp) << what;
  }
}

TEST(SettingMode, MpTurnsOnMode8ForItsFamily) {
  struct C {
    uint32_t fw, vid, id40;
    bool on;
  } cases[] = {
      {0xB0, 0x0951, 1, true},   {0xBF, 0x0930, 0x101, true}, {0xC0, 0x0951, 1, false},
      {0xA5, 0x0951, 1, false},  {0xB3, 0x0952, 1, false},    {0xB3, 0x0951, 0, false},
      {0xB3, 0x0951, 0x100, false},
  };
  for (const C& c : cases) EXPECT_EQ(MpSettingForcesMode8(c.fw, c.vid, c.id40), c.on) << std::hex << c.fw << " " << c.vid;
}

TEST(StartupPaths, TrailingBackslashAndSemicolon) {
  EXPECT_EQ(TrimTrailingBackslash("C:\\LOG\\"), "C:\\LOG");
  EXPECT_EQ(TrimTrailingBackslash("C:\\"), "C:\\");
  EXPECT_EQ(TrimTrailingBackslash("."), ".");
  EXPECT_EQ(TrimTrailingBackslash(""), "");
  // Shift JIS: 0x95 0x5C is one character, a folder name's last.
  bool (*sjis)(uint8_t) = [](uint8_t c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); };
  EXPECT_EQ(TrimTrailingBackslash("C:\\\x95\x5C", sjis), "C:\\\x95\x5C");
  EXPECT_EQ(TrimTrailingBackslash("C:\\\x95\x5C\\", sjis), "C:\\\x95\x5C");
  EXPECT_EQ(TrimTrailingBackslash("C:\\a\\", sjis), "C:\\a");
  EXPECT_EQ(TrimTrailingBackslash("C:\\", sjis), "C:\\");
  EXPECT_EQ(CutAtSemicolon("PN-1 ; comment"), "PN-1 ");
  EXPECT_EQ(CutAtSemicolon("plain"), "plain");
}

TEST(PreCopySource, LaterKeysReplaceEarlierOnes) {
  MapIo s;
  const std::string ini = "C:\\T\\A.INI";
  EXPECT_EQ(ChoosePreCopySource(s, ini), "");
  s.Set("OEM", "RewriteTestFolder", "D:\\R");
  EXPECT_EQ(ChoosePreCopySource(s, ini), "D:\\R");
  s.Set("OEM", "PreCopyFolder", "D:\\P");
  EXPECT_EQ(ChoosePreCopySource(s, ini), "D:\\P");
  s.Set("SECURE", "PublicCopyFolder", "D:\\S");
  EXPECT_EQ(ChoosePreCopySource(s, ini), "D:\\P");  // secure area off
  s.Set("SECURE", "SecureEnable", "1");
  EXPECT_EQ(ChoosePreCopySource(s, ini), "D:\\S");
  // A present but empty key still replaces.
  MapIo e;
  e.Set("OEM", "RewriteTestFolder", "D:\\R").Set("OEM", "PreCopyFolder", "");
  EXPECT_EQ(ChoosePreCopySource(e, ini), "");
}

struct TempCase {
  const char* temp;
  TempFolderVerdict verdict;
};

TEST(TempFolderSafety, NeverARootTheProgramFolderOrTheSource) {
  using V = TempFolderVerdict;
  const char* start = "C:\\QEL\\BIN";
  const char* source = "D:\\DATA\\PUBLIC";
  const TempCase cases[] = {
      {"C:\\VD_TEMP", V::Ok},
      {"c:/vd_temp/", V::Ok},
      {"\\\\srv\\share\\tmp", V::Ok},
      {"\\VD_TEMP", V::Ok},  // on the start folder's drive
      {"D:\\DATA\\OTHER", V::Ok},
      {"", V::Empty},
      {"   ", V::Empty},
      {"C:\\", V::DriveRoot},
      {"c:/", V::DriveRoot},
      {"C:\\TEMP\\..", V::DriveRoot},
      {"\\\\srv\\share", V::DriveRoot},
      {"\\", V::DriveRoot},
      {"C:", V::Invalid},
      {"C:TEMP", V::Invalid},
      {"C:\\..\\..", V::Invalid},
      {"\\\\?\\C:\\VD_TEMP", V::Invalid},
      {"\\\\.\\PhysicalDrive0", V::Invalid},
      {"\\\\srv", V::Invalid},
      {"C:\\QEL\\BIN", V::StartFolder},
      {"c:\\qel\\bin\\", V::StartFolder},
      {"C:\\QEL", V::StartFolder},  // above it
      {"C:\\QEL\\BIN\\TMP", V::StartFolder},  // below it
      {"C:\\QEL\\BIN.", V::StartFolder},
      {"C:\\QEL \\BIN", V::StartFolder},
      {"C:\\X\\..\\QEL", V::StartFolder},
      {".", V::StartFolder},
      {"tmp", V::StartFolder},
      {"..", V::StartFolder},
      {"..\\OTHER", V::Ok},
      {"D:\\DATA\\PUBLIC", V::CopySource},
      {"D:\\DATA", V::CopySource},
      {"d:\\data\\public\\x", V::CopySource},
      {"C:\\QELX", V::Ok},  // a shared name prefix is no overlap
  };
  for (const TempCase& c : cases) {
    EXPECT_EQ(CheckTempFolder(c.temp, start, source), c.verdict) << "'" << c.temp << "'";
  }
  // A relative source is taken from the start folder.
  EXPECT_EQ(CheckTempFolder("C:\\QEL\\BIN\\SRC", start, "SRC"), V::StartFolder);
  EXPECT_EQ(CheckTempFolder("C:\\T", start, "C:\\T\\X"), V::CopySource);
  EXPECT_EQ(CheckTempFolder("C:\\T", start, "C:"), V::CopySource);  // unknowable source: refuse
}

TEST(TempFolderSafety, TooLongOrFromADriveRoot) {
  using V = TempFolderVerdict;
  const char* start = "C:\\QEL\\BIN";
  // 250 characters are kept; one more would be cut into another folder.
  const std::string fits = "D:\\" + std::string(247, 'T');
  ASSERT_EQ(fits.size(), 250u);
  EXPECT_EQ(CheckTempFolder(fits, start, "E:\\SRC"), V::Ok);
  EXPECT_EQ(CheckTempFolder(fits + "X", start, "E:\\SRC"), V::TooLong);
  EXPECT_EQ(CheckTempFolder(fits + "\\", start, "E:\\SRC"), V::TooLong);
  // A whole drive is no pre-copy source, whatever the temporary folder.
  for (const char* root : {"D:\\", "d:/", "\\\\srv\\share", "E:\\DATA\\..", "..\\.."})
    EXPECT_EQ(CheckTempFolder("C:\\VD_TEMP", start, root), V::SourceRoot) << root;
}

TEST(TempFolderSafety, RefusalNeverPromisesACopyFromAnUnsafeSource) {
  using V = TempFolderVerdict;
  const char* start = "C:\\QEL\\BIN";
  struct Case {
    V verdict;
    const char* source;
    bool direct;  // the message says the run copies from the source itself
  } const cases[] = {
      {V::StartFolder, "D:\\DATA", true},
      {V::TooLong, "D:\\DATA", true},
      {V::SourceRoot, "D:\\", false},
      {V::CopySource, "C:", false},  // a source nobody can name
  };
  for (const Case& c : cases) {
    const std::string text = PreCopyRefusalText(c.verdict, "C:\\T", start, c.source);
    EXPECT_EQ(text.find("directly") != std::string::npos, c.direct) << text;
    EXPECT_NE(text.find(TempFolderVerdictText(c.verdict)), std::string::npos) << text;
  }
}

TEST(TempFolderSafety, NormalisedText) {
  EXPECT_EQ(NormalizeWinPath("c:/a/./b/../c/", "").Text(), "C:\\A\\C");
  EXPECT_EQ(NormalizeWinPath("x", "d:\\base").Text(), "D:\\BASE\\X");
  EXPECT_EQ(NormalizeWinPath("\\\\s\\sh\\d", "").Text(), "\\\\S\\SH\\D");
  EXPECT_FALSE(NormalizeWinPath("x", "relative").valid);
}

}  // namespace
