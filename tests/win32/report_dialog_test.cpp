// The test-result dialog over its template: the caption and box of each
// mode, and the file "Save To File" writes (or the failure it reports).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/result_text.h"
#include "app/run/power_on.h"
#include "app/run/run_done.h"
#include "app/run_state.h"
#include "app/win32/report_dialog.h"
#include "res/resource.h"

namespace {

using namespace qel::resulttext;

// The save dialog of "Save To File" is answered with a path, and any
// message box that opens meanwhile is recorded and answered Yes.
std::string g_savePath;
std::vector<std::string> g_boxes;
HHOOK g_hook = nullptr;

// A WH_CALLWNDPROCRET hook runs after the window procedure has handled a message, so at
// WM_INITDIALOG the dialog's controls and title can already be read. The structure behind lp is
// read only once code is HC_ACTION.
LRESULT CALLBACK AnswerDialogs(int code, WPARAM wp, LPARAM lp) {
  const CWPRETSTRUCT* m = reinterpret_cast<const CWPRETSTRUCT*>(lp);
  if (code == HC_ACTION && m->message == WM_INITDIALOG) {
    // A message box (its text in static 0xFFFF) takes the dialog's title.
    char text[512] = {};
    if (GetDlgItemTextA(m->hwnd, 0xFFFF, text, sizeof text) > 0) {
      g_boxes.push_back(text);
      // Posted rather than sent, so the box finishes opening and takes the answer from its own
      // message loop.
      PostMessageA(m->hwnd, WM_COMMAND, IDYES, 0);
    } else if (GetWindowTextA(m->hwnd, text, sizeof text) > 0 &&
               std::string(text) == "Please Select the text file ... ") {
      // The path goes to both ids; SetDlgItemTextA simply fails for one the dialog does not have.
      for (int id : {0x480, 0x47C}) SetDlgItemTextA(m->hwnd, id, g_savePath.c_str());
      PostMessageA(m->hwnd, WM_COMMAND, IDOK, 0);
    }
  }
  return CallNextHookEx(g_hook, code, wp, lp);
}

class ReportDialog : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  // The reports, card texts and time texts are globals that outlive a test, so they are emptied
  // before and after each one.
  static void Clear() {
    for (int i = 0; i < DUT_SLOT_COUNT; ++i) {
      g_runReport[i].Clear();
      g_cardInfo[i].Clear();
    }
    qel::run::g_startTimeText.clear();
    qel::run::g_endTimeText.clear();
  }
  // Binary mode keeps "\r\n" as two bytes for exact comparison. A file that cannot be opened also
  // reads as "".
  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }
};

TEST_F(ReportDialog, EachModeShowsItsTexts) {
  qel::run::g_startTimeText = "Starting Time: 10:00:00\r\n";
  qel::run::g_endTimeText = "Ending Time: 10:01:00\r\n";
  g_runReport[1].Append("Device 2:0xB4\r\n");
  // A report longer than an edit box's default limit is shown whole.
  g_runReport[2].Append(std::string(40000, 'x'));
  g_cardInfo[0].Append("---------------- Device 1------------------ \r\n");
  struct Case {
    int mode;
    const char* caption;
  };
  for (const Case c : {Case{MODE_TEST_RESULT, "Test Result"}, Case{MODE_CARD_INFO, "Card Information"}}) {
    CTestResultDlg dlg(nullptr, c.mode);
    ASSERT_TRUE(dlg.Create());
    char title[64] = {};
    GetWindowTextA(dlg.GetSafeHwnd(), title, sizeof title);
    EXPECT_STREQ(title, c.caption);
    // The whole text is compared, so a box that cut the 40000-character report would fail here.
    EXPECT_EQ(dlg.ItemText(IDC_RESULT_TEXT), DialogText(c.mode));
    EXPECT_TRUE(dlg.Item(IDC_SAVE_TO_FILE) != nullptr);
    dlg.DestroyWindow();
  }
}

TEST_F(ReportDialog, SaveWritesTheModesTextsOnly) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "qel_report_dialog";
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "cardinfo.txt").string();
  {
    // The temporary stream closes at the end of the statement, so these 43 characters are on disk
    // before the 17 new ones replace them; any remainder would show in Read.
    std::ofstream(path) << "an older file, longer than what replaces it";
  }
  // Indexes count from 0: entry 3 holds slot 4 and entry 9 slot 10. The empty entries between them
  // must add nothing to the file.
  g_cardInfo[3].Append("slot 4\r\n");
  g_cardInfo[9].Append("slot 10\r\n");
  g_runReport[0].Append("not this mode");
  ASSERT_TRUE(CTestResultDlg::SaveTexts(MODE_CARD_INFO, path));
  EXPECT_EQ(Read(path), "slot 4\r\nslot 10\r\n");
  g_cardInfo[3].Clear();
  g_cardInfo[9].Clear();
  ASSERT_TRUE(CTestResultDlg::SaveTexts(MODE_CARD_INFO, path));
  EXPECT_EQ(Read(path), "") << "nothing read yet: an empty file";
  // The parent folder does not exist, so the save has to report failure.
  EXPECT_FALSE(CTestResultDlg::SaveTexts(MODE_CARD_INFO, (dir / "no such folder" / "x.txt").string()));
  std::filesystem::remove_all(dir);
}

// "Save To File" replaces an existing file without asking first.
TEST_F(ReportDialog, SaveToFileReplacesAnExistingFile) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "qel_report_replace";
  std::filesystem::create_directories(dir);
  g_savePath = (dir / "cardinfo.txt").string();
  std::ofstream(g_savePath, std::ios::binary) << "an older file";
  g_cardInfo[2].Append("slot 3\r\n");
  g_boxes.clear();
  CTestResultDlg dlg(nullptr, MODE_CARD_INFO);
  ASSERT_TRUE(dlg.Create());
  // Installed after Create, so the report dialog's own WM_INITDIALOG is not seen, and only for
  // this thread.
  g_hook = SetWindowsHookExA(WH_CALLWNDPROCRET, AnswerDialogs, nullptr, GetCurrentThreadId());
  // SendMessageA returns once the click has been handled, so the hook can be removed right after
  // it.
  SendMessageA(dlg.GetSafeHwnd(), WM_COMMAND, MAKEWPARAM(IDC_SAVE_TO_FILE, BN_CLICKED), 0);
  UnhookWindowsHookEx(g_hook);
  // The message is evaluated only when the check fails, and then g_boxes has a first element.
  EXPECT_TRUE(g_boxes.empty()) << g_boxes.front();
  EXPECT_EQ(Read(g_savePath), "slot 3\r\n");
  dlg.DestroyWindow();
  // With an error code, a folder that cannot be removed does not throw.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
