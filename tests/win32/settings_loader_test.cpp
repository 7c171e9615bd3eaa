// The setting loader and the tool-INI code through the real profile
// functions and the SetupAPI INF parser: the same fixtures and golden files
// as the portable reader's tests, so both must agree byte for byte.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "settings/setting_decoders.h"
#include "settings/tool_ini.h"
#include "app/win32/setting_io_win32.h"
#include "settings/loader_expectations.h"
#include "settings/serial_counter_cases.h"
#include "write_protected.h"

namespace fs = std::filesystem;
using namespace qel::settings;
using namespace qel::settings::testing;

namespace {

// The source tree seen from Windows: Wine maps the host root to Z:.
fs::path SourceDir() {
  std::string s = std::string("Z:") + QEL_SOURCE_DIR;
  for (char& c : s)
    if (c == '/') c = '\\';
  return fs::path(s);
}
fs::path FixtureDir(const std::string& name) { return SourceDir() / "tests" / "settings" / "data" / "loader" / name; }
fs::path WorkRoot() { return fs::temp_directory_path() / ("qel_settings_win32_" + std::to_string(GetCurrentProcessId())); }

class Win32LoaderFixture : public ::testing::TestWithParam<const char*> {};

TEST_P(Win32LoaderFixture, MatchesRulesAndGolden) {
  const std::string name = GetParam();
  Win32SettingIo io(1);
  FixtureRun run = RunFixture(io, FixtureDir(name), WorkRoot() / name);
  CheckFixture(name, run);
  EXPECT_EQ(run.report, ReadText(FixtureDir(name) / "golden.txt"));
  fs::remove_all(run.work);
}

INSTANTIATE_TEST_SUITE_P(All, Win32LoaderFixture, ::testing::ValuesIn(kLoaderFixtures),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

class Win32ToolIni : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = WorkRoot() / "tool";
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const char* name) { return (dir_ / name).string(); }
  fs::path dir_;
  Win32SettingIo io_{1};
};

TEST_F(Win32ToolIni, ChecksumTrailer) {
  struct Case {
    const char* what;
    std::string content;
    int expected;
    const char* message;  // nullptr = none
  };
  const std::string pad(40, 'x');
  const Case cases[] = {
      {"wrong sum", "a=1\r\n$CheckSum$=F2", 0, "Checksum should be 0x00F2, but find 0x00CF"},
      {"right sum", "a=1\r\n$CheckSum$=CF", 1, nullptr},
      {"no trailer", "a=1\r\n", 1, nullptr},
      {"trailer too far from the end", "a=1\r\n$CheckSum$=F2\r\n" + pad, 1, nullptr},
  };
  for (const Case& c : cases) {
    WriteText(dir_ / "s.ini", c.content);
    std::string shown;
    int r = VerifyIniChecksum(io_, Path("s.ini"), [&shown](const std::string& t, MessageIcon) { shown = t; });
    EXPECT_EQ(r, c.expected) << c.what;
    EXPECT_EQ(shown, c.message ? c.message : "") << c.what;
  }
  EXPECT_EQ(VerifyIniChecksum(io_, Path("absent.ini"), nullptr), 0);
}

TEST_F(Win32ToolIni, SerialNumberRoundTripsThroughBothFiles) {
  const std::string tool = Path("KLN2.INI"), snLog = Path("sn.log");
  WriteText(tool, "[OPERATOR]\r\nSOUND_ENABLE=1\r\nCurrentSN=5\r\n");
  ASSERT_TRUE(SaveSerialNumber(io_, tool, snLog, 4000000000u).empty());
  // "%d" of the 32-bit value, read back the same by the profile functions.
  EXPECT_EQ(io_.ProfileString("OPERATOR", "CurrentSN", "", tool, 64), "-294967296");
  EXPECT_EQ(uint32_t(io_.ProfileInt("OPERATOR", "CurrentSN", 0, snLog)), 4000000000u);
  EXPECT_EQ(io_.ProfileInt("OPERATOR", "SOUND_ENABLE", 0, tool), 1);
  ASSERT_TRUE(WriteSoundEnable(io_, tool, false));
  ASSERT_TRUE(WriteDutCount(io_, tool, "8"));
  EXPECT_EQ(io_.ProfileInt("OPERATOR", "SOUND_ENABLE", 1, tool), 0);
  EXPECT_EQ(io_.ProfileInt("OPERATOR", "DUTs", 0, tool), 8);
}

// The counter texts through the profile functions, whose integer reading
// makes 0 of 4294967296 and the default of an empty value: the loader reads
// the text itself.
TEST_F(Win32ToolIni, UnreadableCurrentSnIsToldAndNotUsed) { CheckUnreadableCurrentSn(io_, dir_); }
TEST_F(Win32ToolIni, SavedCountersReadBackUnchanged) { CheckSavedCountersReadBack(io_, dir_); }

// A write-protected "sn.log" refuses the number and is named; the tool INI
// still takes it, and "sn.log" keeps what it held.
TEST_F(Win32ToolIni, AWriteProtectedSnLogIsNamed) {
  const std::string tool = Path("KLN2.INI"), snLog = Path("sn.log");
  WriteText(tool, "[OPERATOR]\r\nCurrentSN=100\r\n");
  WriteText(snLog, "[OPERATOR]\r\nCurrentSN=100\r\n");
  qeltest::WriteProtected protect(snLog);
  ASSERT_TRUE(protect.ok());
  EXPECT_EQ(SaveSerialNumber(io_, tool, snLog, 116), std::vector<std::string>{snLog});
  EXPECT_EQ(io_.ProfileString("OPERATOR", "CurrentSN", "", tool, 64), "116");
  EXPECT_EQ(ReadText(snLog), "[OPERATOR]\r\nCurrentSN=100\r\n");
  protect.Release();
  EXPECT_TRUE(SaveSerialNumber(io_, tool, snLog, 117).empty());
  EXPECT_EQ(io_.ProfileString("OPERATOR", "CurrentSN", "", snLog, 64), "117");
}

// The number a run takes from the DUT-count box is the one the profile
// functions read back from the text stored as [OPERATOR] DUTs, whatever
// the text.
TEST_F(Win32ToolIni, DutBoxNumberIsWhatTheProfileFunctionsReadBack) {
  const std::string tool = Path("KLN2.INI");
  const char* const texts[] = {"5", "0", "0x10", "", "  12 ", "\"7\"", "'9'", "010", "12abc", "abc", "-2", "300"};
  for (const char* text : texts) {
    ASSERT_TRUE(WriteDutCount(io_, tool, text));
    EXPECT_EQ(DutBoxNumber(text), io_.ProfileInt("OPERATOR", "DUTs", kDefaultDuts, tool)) << "box \"" << text << "\"";
  }
}

TEST_F(Win32ToolIni, StartupKeysAndHandlerFile) {
  const std::string tool = Path("KLN2.INI");
  WriteText(tool, "[INI]\r\nSetting_Mode=8\r\nLog_Path=D:\\logs\\\r\n[ARCHAISM]\r\nUseSensorKit=1\r\n");
  ToolIniStartup k = ReadToolIniStartup(io_, tool, ProgramVariant::Kln2);
  EXPECT_EQ(k.settingMode, 8);
  EXPECT_EQ(k.effectiveMode, 6);
  EXPECT_EQ(k.fontSize, 16);
  EXPECT_EQ(k.logDir, "D:\\logs");
  EXPECT_EQ(k.tempFolder, "C:\\VD_TEMP");
  ToolIniStartup m = ReadToolIniStartup(io_, tool, ProgramVariant::Mp);
  EXPECT_EQ(m.effectiveMode, 8);
  EXPECT_EQ(m.fontSize, 12);

  WriteText(tool, "[INI]\r\nSetting_Mode=5\r\nLog_Path=C:\\\r\n");
  k = ReadToolIniStartup(io_, tool, ProgramVariant::Kln2);
  EXPECT_EQ(k.fontSize, 20);
  EXPECT_EQ(k.useSensorKit, 2);
  EXPECT_EQ(k.logDir, "C:\\");
  // A relative log folder lives in the start folder, whatever the current
  // directory is later.
  WriteText(tool, "[INI]\r\nLog_Path=logs\\\r\n");
  EXPECT_EQ(ReadToolIniStartup(io_, tool, ProgramVariant::Kln2, "C:\\line").logDir, "C:\\line\\logs");
  WriteText(tool, "[INI]\r\n");
  EXPECT_EQ(ReadToolIniStartup(io_, tool, ProgramVariant::Kln2, "C:\\line").logDir, "C:\\line");

  EXPECT_FALSE(ReadHandlerAddress(io_, Path("HandlerIP.txt")).present);
  WriteText(dir_ / "HandlerIP.txt", "[Handler]\r\nIP=10.1.2.3\r\n");
  HandlerAddress h = ReadHandlerAddress(io_, Path("HandlerIP.txt"));
  EXPECT_TRUE(h.present);
  EXPECT_EQ(h.ip, "10.1.2.3");
  EXPECT_EQ(h.port, 7000);
}

// An INF string longer than the parser's 80-character buffer: the field
// gets its first characters, never more than it holds.
TEST_F(Win32ToolIni, LongInfStringsAreCut) {
  const std::string ini = Path("long.ini");
  const std::string longName(300, 'V');
  WriteText(ini, "[OEM]\r\nVENDOR_NAME=" + longName + "\r\nCOMPUTER_NAME=" + longName + "\r\nLocation=" + longName +
                     "\r\n");
  WriteText(dir_ / "KLN2.INI", "[OPERATOR]\r\nCurrentSN=1\r\nTesterNo=1\r\n");
  SettingPaths paths;
  paths.settingIni = ini;
  paths.toolIni = Path("KLN2.INI");
  paths.startFolder = dir_.string();
  paths.testerNoIni = Path("none.ini");
  paths.pcIni = Path("none.ini");
  ResetSettingGlobals();
  ASSERT_EQ(LoadSettingIni(io_, paths, nullptr, nullptr), 1);
  EXPECT_EQ(std::string(g_mpSettings.VENDOR_NAME), "VVVVVVVV");
  EXPECT_EQ(std::string(g_mpSettings.COMPUTER_NAME), "VVVV");
  EXPECT_EQ(std::string(g_mpSettings.Location), "VVVVVVV");
  EXPECT_EQ(g_mpSettings.PRODUCT_NAME[0], '\0');
}

// A setting INI saved as UTF-16 is NULs between its characters; the INF
// parser reads such a file itself, and a NUL inside a value of an ANSI file
// still ends that value.
TEST_F(Win32ToolIni, InfFilesWithNulBytes) {
  auto utf16 = [](const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
      out += c;
      out += '\0';
    }
    return out;
  };
  const struct {
    const char* what;
    std::string content;
    const char* vendor;
  } cases[] = {
      {"UTF-16 with its byte-order mark", utf16("[OEM]\r\nVENDOR_NAME=QEL\r\nPRODUCT_NAME=Flash Disk\r\n"), "QEL"},
      {"ANSI with a NUL in a value", std::string("[OEM]\r\nVENDOR_NAME=AB\0CD\r\nPRODUCT_NAME=Flash Disk\r\n", 51),
       "AB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(dir_ / "s.ini", c.content);
    ASSERT_TRUE(io_.InfOpen(Path("s.ini")));
    std::string v;
    EXPECT_TRUE(io_.InfString("OEM", "VENDOR_NAME", 1, &v));
    EXPECT_EQ(v.substr(0, v.find('\0')), c.vendor);
    EXPECT_TRUE(io_.InfString("OEM", "PRODUCT_NAME", 1, &v));
    EXPECT_EQ(v.substr(0, v.find('\0')), "Flash Disk");
    io_.InfClose();
  }
}

// A CD-ROM image of 2 GB or more is measured with 64 bits: a 5 GB image
// (sparse, nothing is written) must not read as its low 32 bits.
TEST_F(Win32ToolIni, CdromImageOfFiveGigabytes) {
  const std::string iso = Path("big.iso");
  HANDLE f = CreateFileA(iso.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  LARGE_INTEGER end;
  end.QuadPart = (5LL << 30) + 1;
  ASSERT_TRUE(SetFilePointerEx(f, end, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(f));
  CloseHandle(f);
  WriteText(dir_ / "KLN2.INI", "[OPERATOR]\r\nCurrentSN=1\r\nTesterNo=1\r\n");
  SettingPaths paths;
  paths.settingIni = Path("cd.ini");
  paths.toolIni = Path("KLN2.INI");
  paths.startFolder = dir_.string();
  paths.testerNoIni = Path("none.ini");
  paths.pcIni = Path("none.ini");
  struct Case {
    const char* size;  // [CDROM] CDROM_Size line, or "" for none
    uint32_t sectors;
  } cases[] = {
      {"", (2621440u + 1) * 4},                 // ceil(5 GB + 1 / 2048) x 4
      {"CDROM_Size=4096\r\n", (2621440u + 1) * 4},  // smaller than the image: the image wins
      {"CDROM_Size=8192\r\n", 8192u * 2048},
  };
  for (const Case& c : cases) {
    WriteText(dir_ / "cd.ini", "[CDROM]\r\nCDROM_ISO=" + iso + "\r\n" + c.size);
    ResetSettingGlobals();
    ASSERT_EQ(LoadSettingIni(io_, paths, nullptr, nullptr), 1);
    EXPECT_EQ(g_mpSettings.CdromSectors, c.sectors) << c.size;
  }
  DeleteFileA(iso.c_str());
}

}  // namespace
