#include "app/win32/report_dialog.h"

#include <commdlg.h>

#include <cstdio>
#include <cstring>

#include "app/result_text.h"
#include "res/resource.h"

CTestResultDlg::CTestResultDlg(HWND parent, int mode) : CDialog(IDD_TEST_RESULT, parent), mode_(mode) {
  MapCommand(IDC_SAVE_TO_FILE, &CTestResultDlg::OnSaveToFile);
}

BOOL CTestResultDlg::OnInitDialog() {
  SetTitle(qel::resulttext::Caption(mode_));
  // A report of sixteen drives is longer than an edit box takes by default.
  SendDlgItemMessageA(GetSafeHwnd(), IDC_RESULT_TEXT, EM_SETLIMITTEXT, 0, 0);
  const std::string text = qel::resulttext::DialogText(mode_);
  SetItemText(IDC_RESULT_TEXT, text.c_str());
  // Focus on Exit: the box would otherwise open with all its text selected.
  if (HWND exit = Item(IDCANCEL)) SetFocus(exit);
  return FALSE;
}

bool CTestResultDlg::SaveTexts(int mode, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const std::string text = qel::resulttext::SaveText(mode);
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && written;
}

void CTestResultDlg::OnSaveToFile() {
  char path[MAX_PATH] = {};
  std::snprintf(path, sizeof path, "%s", qel::resulttext::DefaultFileName(mode_));
  static const char kFilter[] = "Log file(*.txt)\0*.txt\0All files(*.*)\0*.*\0";
  OPENFILENAMEA ofn = {};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = GetSafeHwnd();
  ofn.lpstrFilter = kFilter;
  ofn.lpstrFile = path;
  ofn.nMaxFile = sizeof path;
  ofn.lpstrDefExt = "txt";
  ofn.lpstrTitle = "Please Select the text file ... ";
  // An existing file is replaced without a question. The program's current
  // folder stays where it is: Suspend.LOG is appended there.
  ofn.Flags = OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
  if (!GetSaveFileNameA(&ofn)) return;
  if (!SaveTexts(mode_, path))
    MessageBoxA(GetSafeHwnd(), "### Err: Output File Open Error", "", MB_OK | MB_ICONSTOP);
}
