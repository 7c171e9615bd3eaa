// The setting dialogs' file work on the real profile functions: the stored
// operator password and the setting-database conversion with its database
// check, which reads entries written through WritePrivateProfileString.
#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <iterator>
#include <string>

#include "settings/select/password_cipher.h"
#include "settings/select/vdt_file.h"
#include "app/startup.h"
#include "app/win32/setting_dialogs.h"
#include "app/win32/setting_io_win32.h"
#include "res/resource.h"
#include "settings/mp_settings.h"
#include "settings/preformat_options.h"

#include "pump_until.h"

namespace fs = std::filesystem;

namespace {

class SettingDialogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmp[MAX_PATH];
    GetTempPathA(sizeof tmp, tmp);
    dir_ = fs::path(tmp) / ("qel_setdlg_" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(dir_);
    tool_ = (dir_ / "KLN2.INI").string();
    std::ofstream(tool_, std::ios::binary) << "[OPERATOR]\r\nDUTs=16\r\n";
    savedTool_ = g_toolIniPath;
    savedStart_ = g_startDir;
    g_toolIniPath = tool_;
    g_startDir = dir_.string();
  }
  void TearDown() override {
    g_toolIniPath = savedTool_;
    g_startDir = savedStart_;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Path(const char* name) const { return (dir_ / name).string(); }

  fs::path dir_;
  std::string tool_, savedTool_, savedStart_;
};

TEST_F(SettingDialogFiles, OperatorPasswordRoundTrip) {
  EXPECT_EQ(ReadOperatorPassword(), "3904172");  // absent: the default
  // "6543" enciphers to a leading blank, "" to terminators only.
  for (const char* p : {"6543", "", "x y", "!Qw3"}) {
    ASSERT_TRUE(WriteOperatorPassword(p));
    EXPECT_EQ(ReadOperatorPassword(), p) << p;
  }
  // A text stored as the default password is the password itself.
  WritePrivateProfileStringA("OPERATOR", "User", "3904172", tool_.c_str());
  EXPECT_EQ(ReadOperatorPassword(), "3904172");
}

// A tool INI named on the command line holds the rest of the tool's state;
// the password stays in the start folder's KLN2.INI, where every dialog
// that asks for it looks.
TEST_F(SettingDialogFiles, OperatorPasswordLivesInTheStartFolder) {
  const std::string named = Path("NAMED.INI");
  std::ofstream(named, std::ios::binary) << "[OPERATOR]\r\nUser=\"abc\"\r\n";
  g_toolIniPath = named;
  EXPECT_EQ(ReadOperatorPassword(), "3904172");
  ASSERT_TRUE(WriteOperatorPassword("x y"));
  EXPECT_EQ(ReadOperatorPassword(), "x y");
  auto read = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  EXPECT_NE(read(tool_).find("User="), std::string::npos);
  EXPECT_EQ(read(named), "[OPERATOR]\r\nUser=\"abc\"\r\n");
  // Without a start folder: the current directory's.
  g_startDir.clear();
  char cwd[MAX_PATH] = {};
  GetCurrentDirectoryA(MAX_PATH, cwd);
  SetCurrentDirectoryA(dir_.string().c_str());
  EXPECT_EQ(ReadOperatorPassword(), "x y");
  SetCurrentDirectoryA(cwd);
}

TEST_F(SettingDialogFiles, DatabaseFileWithItsEntry) {
  const std::string ini = "[OEM]\r\nPN=DB-1\r\nVID=0x0951\r\n";
  const qel::select::VdtBuilt built =
      qel::select::BuildVdtFile(std::vector<uint8_t>(ini.begin(), ini.end()), "C:\\SRC\\DB1.INI", "2026-03-04 05:06:07");
  ASSERT_EQ(built.error, qel::select::VdtBuildError::None);
  const std::string vdt = Path("DB1.VDT");
  std::ofstream(vdt, std::ios::binary).write(reinterpret_cast<const char*>(built.bytes.data()),
                                             static_cast<std::streamsize>(built.bytes.size()));
  const std::string key = qel::select::VdtDatabaseKey(built.checksum);
  const std::string out = Path("OUT.INI");

  struct Case {
    const char* what;
    const char* sourceForEntry;  // null: no entry
    int check;
    int result;
  };
  const Case cases[] = {
      {"no entry on this PC", nullptr, 1, 1},
      {"this PC's entry", "C:\\SRC\\DB1.INI", 1, 1},
      {"another file's entry under this checksum", "C:\\SRC\\OTHER.INI", 1, 0},
      {"another entry, check off", "C:\\SRC\\OTHER.INI", 0, 1},
  };
  for (const Case& c : cases) {
    WritePrivateProfileStringA("VDT Database", key.c_str(), nullptr, tool_.c_str());
    if (c.sourceForEntry) {
      const std::string value = qel::select::VdtDatabaseValue(built.checksum, c.sourceForEntry, "2026-03-04 05:06:07");
      WritePrivateProfileStringA("VDT Database", key.c_str(), qel::select::QuoteProfileValue(value).c_str(),
                                 tool_.c_str());
    }
    DeleteFileA(out.c_str());
    std::string name, date;
    EXPECT_EQ(VdtToIni(c.check, vdt, out, &name, &date), c.result) << c.what;
    if (c.result) {
      std::ifstream f(out, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), ini) << c.what;
      EXPECT_EQ(name, "C:\\SRC\\DB1.INI");
      EXPECT_EQ(date, "2026-03-04 05:06:07");
    } else {
      EXPECT_EQ(GetFileAttributesA(out.c_str()), INVALID_FILE_ATTRIBUTES) << c.what;
    }
  }

  // One changed byte: nothing is written.
  std::vector<uint8_t> altered = built.bytes;
  altered[300] ^= 1;
  const std::string bad = Path("BAD.VDT");
  std::ofstream(bad, std::ios::binary).write(reinterpret_cast<const char*>(altered.data()),
                                             static_cast<std::streamsize>(altered.size()));
  DeleteFileA(out.c_str());
  EXPECT_EQ(VdtToIni(0, bad, out, nullptr, nullptr), 0);
  EXPECT_EQ(GetFileAttributesA(out.c_str()), INVALID_FILE_ATTRIBUTES);
}

// The Setting button's dialog shows the names as the records hold them and
// an OK without edits stores the same bytes: the loader's blank padding
// reaches the drives' INQUIRY data and the device check compares all of it.
TEST_F(SettingDialogFiles, ConfigurationOkWithoutEditsKeepsThePaddedNames) {
  CDialog::SetResourceInstance(GetModuleHandleA(nullptr));
  std::memset(&g_mpSettings, 0, sizeof g_mpSettings);
  std::memset(&g_preformatOptions, 0, sizeof g_preformatOptions);
  std::memcpy(g_mpSettings.VENDOR_NAME, "QEL     ", 9);
  std::memcpy(g_mpSettings.PRODUCT_NAME, "Flash Disk      ", 17);
  g_mpSettings.VID = 0x13FE;
  g_mpSettings.PID = 0x1F00;
  g_mpSettings.T1T2Function = 1;
  g_mpSettings.DutCount = 16;
  g_mpSettings.BOUNDARY_CHECK = 2520;
  const MpSettings before = g_mpSettings;
  CConfigDlg dlg(false);
  ASSERT_TRUE(dlg.Create());
  EXPECT_EQ(dlg.ItemText(IDC_CFG_VENDOR), "QEL     ");
  EXPECT_EQ(dlg.ItemText(IDC_CFG_PRODUCT), "Flash Disk      ");
  SendMessageA(dlg.GetSafeHwnd(), WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  EXPECT_EQ(std::string(g_mpSettings.VENDOR_NAME, 9), std::string("QEL     \0", 9));
  EXPECT_EQ(std::string(g_mpSettings.PRODUCT_NAME, 17), std::string("Flash Disk      \0", 17));
  EXPECT_EQ(std::memcmp(&g_mpSettings, &before, sizeof before), 0);
  dlg.DestroyWindow();
}

// With mouse selection on, the INI list picks the row whose state changed,
// whatever changed (here only the focus), and takes it by itself.
TEST_F(SettingDialogFiles, IniListPicksTheChangedRow) {
  CDialog::SetResourceInstance(GetModuleHandleA(nullptr));
  std::ofstream(tool_, std::ios::binary) << "[INI]\r\nPath=" << dir_.string() << "\r\n";
  std::ofstream(dir_ / "A.INI", std::ios::binary) << "[OEM]\r\nPN=100\r\n";
  std::ofstream(dir_ / "B.INI", std::ios::binary) << "[OEM]\r\nPN=200\r\n";
  const std::string savedLog = g_logDir, savedPath = g_settingIniPath;
  g_logDir = dir_.string();
  g_settingIniPath = "before";
  CIniSelectDlg dlg(1);
  ASSERT_TRUE(dlg.Create());
  LVITEMA focus = {};
  focus.stateMask = LVIS_FOCUSED;
  focus.state = LVIS_FOCUSED;
  SendMessageA(dlg.Item(IDC_SEL_LIST), LVM_SETITEMSTATE, 1, reinterpret_cast<LPARAM>(&focus));
  EXPECT_TRUE(PumpUntil([&] { return !dlg.GetSafeHwnd() || !IsWindow(dlg.GetSafeHwnd()); }));
  EXPECT_EQ(g_settingIniPath, dir_.string() + "\\B.INI");
  if (dlg.GetSafeHwnd()) dlg.DestroyWindow();
  g_logDir = savedLog;
  g_settingIniPath = savedPath;
}

}  // namespace
