// Start-up on the real file system and objects: single instance, the folder
// emptying and copying of the pre-copy, and InitInstance's whole order.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/win32/app_startup.h"
#include "app/win32/main_dialog.h"
#include "app/win32/main_dialog_program.h"
#include "app/win32/setting_io_win32.h"
#include "link_tree.h"

namespace fs = std::filesystem;

namespace {

std::string W(const fs::path& p) { return p.string(); }

// A directory symbolic link (Vista and later; the build targets XP headers).
// Wine 8 answers TRUE without making one, so the link is looked at too.
void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[MAX_PATH];
    GetCurrentDirectoryA(sizeof buf, buf);
    savedDir_ = buf;
    root_ = fs::temp_directory_path() /
            ("qel_startup_" + std::to_string(GetCurrentProcessId()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Long-name form: the start folder is compared with what paths resolve to.
    root_ = fs::path(ResolveFolderPath(W(root_)));
  }
  void TearDown() override {
    SetCurrentDirectoryA(savedDir_.c_str());
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  StartupUi RecordingUi() {
    StartupUi ui;
    ui.showMessage = [this](const std::string& t) { messages.push_back(t); };
    ui.runMainDialog = [this](int layout) { layouts.push_back(layout); };
    ui.closeHandlerLinks = [this] { ++linksClosed; };
    ui.connectLanHandler = [this] { ++lanConnects; };
    return ui;
  }

  fs::path root_;
  std::string savedDir_;
  std::vector<std::string> messages;
  std::vector<int> layouts;
  int linksClosed = 0;
  int lanConnects = 0;
};

TEST_F(StartupTest, OnlyOneCopyRunsAtATime) {
  qel::settings::Win32SettingIo io(1);
  auto first = std::make_unique<CQelMpApp>(ProgramVariant::Kln2, io, StartupUi{});
  ASSERT_TRUE(first->AcquireSingleInstance());
  {
    CQelMpApp second(ProgramVariant::Mp, io, StartupUi{});
    EXPECT_FALSE(second.AcquireSingleInstance());
    // The second program ends silently before anything else.
    StartupUi ui = RecordingUi();
    CQelMpApp third(ProgramVariant::Mp, io, ui);
    EXPECT_EQ(third.InitInstance(""), FALSE);
    EXPECT_TRUE(layouts.empty());
    EXPECT_TRUE(messages.empty());
  }
  first.reset();
  CQelMpApp later(ProgramVariant::Kln2, io, StartupUi{});
  EXPECT_TRUE(later.AcquireSingleInstance());
}

TEST_F(StartupTest, EmptyFolderClearsTheTreeButKeepsTheFolder) {
  const fs::path t = root_ / "TEMP";
  WriteFile(t / "a.txt", "a");
  WriteFile(t / "sub" / "deeper" / "b.bin", "b");
  fs::create_directories(t / "empty");
  WriteFile(t / "ro.txt", "r");
  SetFileAttributesA(W(t / "ro.txt").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(CQelMpApp::EmptyFolder(W(t)), 0);
  EXPECT_TRUE(fs::is_directory(t));
  EXPECT_TRUE(fs::is_empty(t));
}

TEST_F(StartupTest, EmptyFolderRefusesRootsAndLinks) {
  EXPECT_EQ(CQelMpApp::EmptyFolder("C:\\"), -1);
  EXPECT_EQ(CQelMpApp::EmptyFolder("c:/"), -1);
  EXPECT_EQ(CQelMpApp::EmptyFolder(""), -1);
  EXPECT_EQ(CQelMpApp::EmptyFolder(W(root_ / "missing")), -1);

  // A drive letter mapped onto a test folder: its root must survive.
  const fs::path mapped = root_ / "MAPPED";
  WriteFile(mapped / "keep.txt", "k");
  if (DefineDosDeviceA(0, "Q:", W(mapped).c_str())) {
    EXPECT_EQ(CQelMpApp::EmptyFolder("Q:\\"), -1);
    DefineDosDeviceA(DDD_REMOVE_DEFINITION, "Q:", nullptr);
  }
  EXPECT_TRUE(fs::exists(mapped / "keep.txt"));

  // Links inside the folder go; what they point to stays.
  std::string why;
  const std::string tree = LinkTreeRoot(&why);
  if (tree.empty()) GTEST_SKIP() << why;
  const fs::path outside = fs::path(tree) / "outside";
  const fs::path t = fs::path(tree) / "temp";
  ASSERT_TRUE(IsReparsePoint(W(t / "link"))) << "a link tree already emptied: run the tests through ctest";
  const int left = CQelMpApp::EmptyFolder(W(t));
  EXPECT_FALSE(fs::exists(t / "plain.txt"));
  // Windows removes the link itself; Wine cannot remove a link to a folder,
  // and the count says so. Either way what it leads to is untouched.
  EXPECT_EQ(left, IsReparsePoint(W(t / "link")) ? 1 : 0);
  EXPECT_EQ(ReadFile(outside / "precious.txt"), "p");
  // And a temporary folder that is itself a link is not emptied at all.
  EXPECT_EQ(CQelMpApp::EmptyFolder(tree + "\\templink"), -1);
  EXPECT_EQ(ReadFile(outside / "precious.txt"), "p");
}

TEST_F(StartupTest, CopyReproducesTheTreeWithoutACommandInterpreter) {
  const fs::path src = root_ / "SRC & echo hacked & ver";
  WriteFile(src / "file one.txt", "1");
  WriteFile(src / "dir" / "two.bin", std::string("\0\x01\x02", 3));
  WriteFile(src / ".hidden", "h");
  SetFileAttributesA(W(src / ".hidden").c_str(), FILE_ATTRIBUTE_HIDDEN);
  fs::create_directories(src / "empty" / "emptier");
  const fs::path dst = root_ / "DST";
  fs::create_directories(dst);
  EXPECT_TRUE(CQelMpApp::CopyFolderTree(W(src), W(dst)));
  EXPECT_EQ(ReadFile(dst / "file one.txt"), "1");
  EXPECT_EQ(ReadFile(dst / "dir" / "two.bin"), std::string("\0\x01\x02", 3));
  EXPECT_EQ(ReadFile(dst / ".hidden"), "h");
  EXPECT_TRUE(GetFileAttributesA(W(dst / ".hidden").c_str()) & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_TRUE(fs::is_directory(dst / "empty" / "emptier"));
  EXPECT_FALSE(CQelMpApp::CopyFolderTree(W(root_ / "none"), W(dst)));
}

// A linked folder is copied as the folder it leads to, as the system's copy
// tool copies it; a link back into the walk is left out, and the copy says
// it is partial.
TEST_F(StartupTest, CopyWalksLinkedFoldersButNotOneBackIntoTheWalk) {
  std::string why;
  const std::string tree = LinkTreeRoot(&why);
  if (tree.empty()) GTEST_SKIP() << why;
  const fs::path src = fs::path(tree) / "source";
  const fs::path dst = root_ / "DST";
  fs::create_directories(dst);
  EXPECT_FALSE(CQelMpApp::CopyFolderTree(W(src), W(dst)));
  EXPECT_EQ(ReadFile(dst / "a.txt"), "a");
  EXPECT_EQ(ReadFile(dst / "sub" / "c.txt"), "c");
  EXPECT_EQ(ReadFile(dst / "linked" / "b.txt"), "b");
  EXPECT_FALSE(fs::exists(dst / "sub" / "back"));
}

// A tool INI in its own start folder; the run happens there.
struct StartFolder {
  fs::path dir;
  std::string tool;
};

StartFolder MakeStartFolder(const fs::path& root, const std::string& extra) {
  StartFolder s{root / "QEL", ""};
  s.tool = W(s.dir / "KLN2.INI");
  WriteFile(s.dir / "KLN2.INI", "[INI]\r\n" + extra);
  WriteFile(s.dir / "program.txt", "program");
  SetCurrentDirectoryA(W(s.dir).c_str());
  return s;
}

TEST_F(StartupTest, ModeWithoutSelectionUsesTheToolIniAndPreCopies) {
  const fs::path src = root_ / "PUBLIC";
  WriteFile(src / "a.txt", "A");
  fs::create_directories(src / "empty");
  const fs::path temp = root_ / "VD_TEMP";
  WriteFile(temp / "stale.txt", "old");
  const StartFolder s = MakeStartFolder(
      root_, "Setting_Mode=3\r\nTempFolder=" + W(temp) + "\\\r\nLog_Path=" + W(root_ / "LOGS") +
                 "\r\n[OEM]\r\nRewriteTestFolder=" + W(src) + "\r\n");
  qel::settings::Win32SettingIo io(1);
  CQelMpApp app(ProgramVariant::Kln2, io, RecordingUi());
  EXPECT_EQ(app.InitInstance(""), FALSE);

  EXPECT_EQ(g_startedByHandler, 0);
  EXPECT_EQ(fs::path(g_startDir), s.dir);
  EXPECT_EQ(g_toolIniPath, s.tool);
  EXPECT_EQ(g_settingIniPath, s.tool);
  EXPECT_EQ(g_settingMode, 3);
  EXPECT_EQ(layouts, std::vector<int>{0});
  EXPECT_EQ(linksClosed, 1);
  EXPECT_EQ(lanConnects, 0);
  EXPECT_TRUE(fs::is_directory(root_ / "LOGS"));
  EXPECT_EQ(fs::path(g_snLogPath), root_ / "LOGS" / "sn.log");
  EXPECT_EQ(fs::path(g_tempFolder), temp);
  EXPECT_EQ(ReadFile(temp / "a.txt"), "A");
  EXPECT_TRUE(fs::is_directory(temp / "empty"));
  EXPECT_FALSE(fs::exists(temp / "stale.txt"));
  EXPECT_TRUE(messages.empty()) << messages.front();
}

TEST_F(StartupTest, UnsafeTemporaryFoldersAreNotEmptied) {
  const fs::path src = root_ / "PUBLIC";
  WriteFile(src / "a.txt", "A");
  const std::vector<std::string> unsafe = {
      W(root_ / "QEL"),          // the start folder itself
      W(root_),                  // above it
      ".",                       // relative: the start folder
      W(src),                    // the copy source
      W(src / "sub"),            // below the source
  };
  for (const std::string& temp : unsafe) {
    messages.clear();
    layouts.clear();
    const StartFolder s = MakeStartFolder(root_, "Setting_Mode=0\r\nTempFolder=" + temp + "\r\n[OEM]\r\nPreCopyFolder=" +
                                                     W(src) + "\r\n");
    qel::settings::Win32SettingIo io(1);
    CQelMpApp app(ProgramVariant::Mp, io, RecordingUi());
    app.InitInstance("");
    EXPECT_TRUE(g_tempFolder.empty()) << temp;
    ASSERT_EQ(messages.size(), 1u) << temp;
    EXPECT_NE(messages[0].find("is not used for the pre-copy"), std::string::npos);
    EXPECT_EQ(ReadFile(s.dir / "program.txt"), "program") << temp;
    EXPECT_EQ(ReadFile(src / "a.txt"), "A") << temp;
    EXPECT_EQ(layouts, std::vector<int>{0});
  }
}

// A copy folder that is a whole drive is copied by nothing: no pre-copy
// (the temporary folder is not even emptied), and the setting loader is
// told, so that it refuses the setting instead of letting the workers walk
// the drive.
TEST_F(StartupTest, ADriveRootCopyFolderIsNotPreCopied) {
  // The drive the test folders are on: its root is a real folder.
  const std::string drive = root_.root_name().string() + "\\";
  ASSERT_EQ(drive.size(), 3u) << drive;
  const fs::path temp = root_ / "VD_TEMP";
  WriteFile(temp / "stale.txt", "old");
  MakeStartFolder(root_, "Setting_Mode=3\r\nTempFolder=" + W(temp) + "\r\n[OEM]\r\nPreCopyFolder=" + drive + "\r\n");
  qel::settings::Win32SettingIo io(1);
  CQelMpApp app(ProgramVariant::Kln2, io, RecordingUi());
  app.InitInstance("");
  EXPECT_TRUE(g_tempFolder.empty());
  EXPECT_EQ(g_refusedCopyFolder, drive);
  EXPECT_FALSE(g_refusedCopyPartial);
  EXPECT_EQ(MainDialogContextFromStartup(0).refusedCopyFolder, drive);
  EXPECT_EQ(ReadFile(temp / "stale.txt"), "old") << "nothing emptied";
  EXPECT_EQ(std::distance(fs::directory_iterator(temp), fs::directory_iterator()), 1) << "nothing copied";
  EXPECT_TRUE(messages.empty()) << "the setting loader says it, once";
  EXPECT_EQ(layouts, std::vector<int>{0});
}

// A copy folder that does not copy whole (here a link in it leads back into
// it) is refused like a whole volume: the setting loader is told, and no
// drive passes without the files left behind.
TEST_F(StartupTest, APartialPreCopyIsHandedToTheLoaderAsRefused) {
  std::string why;
  const std::string tree = LinkTreeRoot(&why);
  if (tree.empty()) GTEST_SKIP() << why;
  const std::string source = tree + "\\source";
  const fs::path temp = root_ / "VD_TEMP";
  MakeStartFolder(root_, "Setting_Mode=3\r\nTempFolder=" + W(temp) + "\r\n[OEM]\r\nPreCopyFolder=" + source + "\r\n");
  qel::settings::Win32SettingIo io(1);
  CQelMpApp app(ProgramVariant::Kln2, io, RecordingUi());
  app.InitInstance("");
  EXPECT_EQ(g_refusedCopyFolder, source);
  EXPECT_TRUE(g_refusedCopyPartial);
  const MainDialogContext ctx = MainDialogContextFromStartup(0);
  EXPECT_EQ(ctx.refusedCopyFolder, source);
  EXPECT_TRUE(ctx.refusedCopyPartial);
  EXPECT_EQ(ctx.tempFolder, W(temp));
  EXPECT_EQ(ReadFile(temp / "linked" / "b.txt"), "b") << "what could be copied was";
  EXPECT_TRUE(messages.empty()) << "the setting loader says it, once";
}

TEST_F(StartupTest, TemporaryFolderReachedThroughALinkIsRefused) {
  std::string why;
  const std::string tree = LinkTreeRoot(&why);
  if (tree.empty()) GTEST_SKIP() << why;
  const fs::path src = root_ / "PUBLIC";
  WriteFile(src / "a.txt", "A");
  const fs::path link = fs::path(tree) / "startlink";
  const StartFolder s = MakeStartFolder(fs::path(tree) / "start", "TempFolder=" + W(link / "TMP") + "\r\n[OEM]\r\nPreCopyFolder=" + W(src) + "\r\n");
  // startlink\TMP is really start\QEL\TMP, below the start folder.
  WriteFile(s.dir / "TMP" / "inside.txt", "keep");
  EXPECT_TRUE(PathCrossesLink(W(link / "TMP")));
  EXPECT_FALSE(PathCrossesLink(W(s.dir / "TMP")));
  qel::settings::Win32SettingIo io(1);
  CQelMpApp app(ProgramVariant::Kln2, io, RecordingUi());
  app.InitInstance("");
  EXPECT_TRUE(g_tempFolder.empty());
  EXPECT_EQ(ReadFile(s.dir / "TMP" / "inside.txt"), "keep");
  EXPECT_EQ(messages.size(), 1u);
}

TEST_F(StartupTest, HandlerCommandLineNamesBothFiles) {
  const StartFolder s = MakeStartFolder(root_, "Setting_Mode=6\r\n");
  const fs::path setting = root_ / "SET" / "P1.INI";
  WriteFile(setting, "[OEM]\r\nPN=PN-77 ; lot\r\nNote=first;second\r\n");
  qel::settings::Win32SettingIo io(1);
  StartupUi ui = RecordingUi();
  int selections = 0;
  ui.runSelection = [&](SettingSelection, int) { return ++selections, true; };
  CQelMpApp app(ProgramVariant::Kln2, io, ui);
  const std::string line = "QEL_KLN2.exe [" + s.tool + "] [" + W(setting) + "]";
  app.InitInstance(line.c_str());
  EXPECT_EQ(g_startedByHandler, 1);
  EXPECT_EQ(g_toolIniPath, s.tool);
  EXPECT_EQ(g_settingIniPath, W(setting));
  EXPECT_EQ(g_settingPn, "PN-77 ");
  EXPECT_EQ(g_settingNote, "first");
  EXPECT_EQ(selections, 0);
  EXPECT_EQ(lanConnects, 1);
  EXPECT_EQ(layouts, std::vector<int>{1});
}

TEST_F(StartupTest, SelectionModesEndWhenTheSelectionDoesNotEndWithOk) {
  MakeStartFolder(root_, "Setting_Mode=8\r\n");
  qel::settings::Win32SettingIo io(1);
  {
    // No selection dialog in this build: the operator is told, no main dialog.
    CQelMpApp app(ProgramVariant::Mp, io, RecordingUi());
    EXPECT_EQ(app.InitInstance(""), FALSE);
    EXPECT_TRUE(layouts.empty());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("Setting_Mode 8"), std::string::npos);
  }
  {
    StartupUi ui = RecordingUi();
    SettingSelection asked = SettingSelection::None;
    ui.runSelection = [&](SettingSelection s, int) { return asked = s, false; };
    CQelMpApp app(ProgramVariant::Kln2, io, ui);
    app.InitInstance("");
    EXPECT_EQ(asked, SettingSelection::IniList);
    EXPECT_EQ(g_settingMode, 6);
    EXPECT_TRUE(layouts.empty());
  }
}

// Only a setting that start-up's own selection wrote as VDUSBMP.INI is the
// program's to delete at exit; one the operator left there is not.
TEST_F(StartupTest, VdusbmpIniIsOwnedOnlyWhenTheSelectionWroteIt) {
  const struct {
    const char* mode;
    bool selectionOk;
    bool owned;
  } cases[] = {{"1", true, true}, {"2", true, true}, {"5", true, true}, {"6", true, false},
               {"7", true, false}, {"0", true, false}, {"3", true, false}, {"1", false, false}};
  for (const auto& c : cases) {
    const StartFolder s = MakeStartFolder(root_, std::string("Setting_Mode=") + c.mode + "\r\n");
    WriteFile(s.dir / "VDUSBMP.INI", "[OEM]\r\n");
    g_wroteVdusbmpIni = 1;
    qel::settings::Win32SettingIo io(1);
    StartupUi ui = RecordingUi();
    ui.runSelection = [&](SettingSelection, int) { return c.selectionOk; };
    CQelMpApp app(ProgramVariant::Kln2, io, ui);
    app.InitInstance("");
    EXPECT_EQ(g_wroteVdusbmpIni != 0, c.owned) << "mode " << c.mode << " ok " << c.selectionOk;
    if (c.owned) {
      EXPECT_EQ(fs::path(g_settingIniPath), s.dir / "VDUSBMP.INI");
    }
  }
}

// A copy source that names a file is no folder to copy: nothing is emptied.
TEST_F(StartupTest, PreCopySourceThatIsAFileMakesNoCopy) {
  const fs::path file = root_ / "PUBLIC.TXT";
  WriteFile(file, "not a folder");
  const fs::path temp = root_ / "VD_TEMP";
  WriteFile(temp / "stale.txt", "old");
  MakeStartFolder(root_, "TempFolder=" + W(temp) + "\r\n[OEM]\r\nRewriteTestFolder=" + W(file) + "\r\n");
  qel::settings::Win32SettingIo io(1);
  CQelMpApp app(ProgramVariant::Kln2, io, RecordingUi());
  app.InitInstance("");
  EXPECT_TRUE(g_tempFolder.empty());
  EXPECT_EQ(ReadFile(temp / "stale.txt"), "old");
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(layouts, std::vector<int>{0});
}

TEST_F(StartupTest, CrashedSettingIniIsReportedAndStartUpGoesOn) {
  const StartFolder s = MakeStartFolder(root_, "");
  const fs::path setting = root_ / "BAD.INI";
  WriteFile(setting, std::string("a=1\r\n$CheckSum$=F2"));
  qel::settings::Win32SettingIo io(1);
  CQelMpApp app(ProgramVariant::Kln2, io, RecordingUi());
  app.InitInstance(("[" + s.tool + "] [" + W(setting) + "]").c_str());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_NE(messages[1].find("is crashed"), std::string::npos);
  EXPECT_EQ(layouts, std::vector<int>{1});
}

}  // namespace
