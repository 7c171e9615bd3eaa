/*
 * Lists the QEL files of the start folder and turns the chosen one into VDUSBMP.INI. FillList
 * keeps paths_ in step with the list rows, so the selected row number leads OnOK to its file. OnOK
 * reads that file again, writes the INI, and only then sets the global PN and note, adds a log
 * entry and closes; each refusal before that leaves the dialog open.
 */
#include <windows.h>
#include <commctrl.h>

#include <algorithm>

#include "settings/select/qel_record.h"
#include "app/win32/setting_dialogs.h"
#include "res/resource.h"

namespace {

const COLORREF kQelColours[5] = {0xFFC8C8, 0xC8FFC8, 0xFFFFC8, 0xC8C8FF, 0xC8C8C8};

qel::select::QelFile ReadQelFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  // At most kQelRecordSize bytes are read, so a longer file is judged by its head, and a shorter
  // one is left to ParseQelFile.
  if (!ReadFileHead(path, qel::select::kQelRecordSize, &bytes)) return qel::select::UnreadableQelFile();
  return qel::select::ParseQelFile(bytes);
}

}  // namespace

CQelSelectDlg::CQelSelectDlg(int settingMode, HWND parent) : CDialog(IDD_QEL_SELECT, parent), settingMode_(settingMode) {
  MapCommand(IDC_SEL_GRID, BN_CLICKED, [this] { list_.SetGrid(IsChecked(IDC_SEL_GRID)); });
  MapMessage(WM_NOTIFY, &CQelSelectDlg::OnNotify);
}

BOOL CQelSelectDlg::OnInitDialog() {
  SetItemText(IDC_SEL_FOLDER, g_startDir.c_str());
  list_.Attach(Item(IDC_SEL_LIST));
  SendMessageA(list_.Handle(), LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
  for (int i = 0; i < qel::select::kQelColumnCount; ++i)
    list_.AddColumn(i, qel::select::kQelColumns[i].title, qel::select::kQelColumns[i].width,
                    qel::select::ColumnAlign::Left);
  FillList();
  return TRUE;
}

void CQelSelectDlg::FillList() {
  validRows_ = 0;
  paths_.clear();
  list_.DeleteAll();
  size_t longestPn = 0;
  for (const WIN32_FIND_DATAA& fd : FindFiles(qel::select::JoinFolder(g_startDir, "*.QEL"), qel::select::kQelMaxFiles)) {
    const std::string path = qel::select::JoinFolder(g_startDir, fd.cFileName);
    const qel::select::QelFile file = ReadQelFile(path);
    const int row = list_.AddRow(std::to_string(list_.RowCount() + 1));
    // A row the control refused is skipped, so no path is stored under a negative index.
    if (row < 0) continue;
    paths_.resize(static_cast<size_t>(row) + 1);
    paths_[static_cast<size_t>(row)] = path;
    const std::vector<std::string> cells = qel::select::QelRowTexts(file, path);
    for (int c = 1; c < qel::select::kQelColumnCount; ++c)
      if (!cells[static_cast<size_t>(c)].empty()) list_.SetText(row, c, cells[static_cast<size_t>(c)]);
    // Invalid files stay in the list, but only valid ones count for the first test in OnOK and for
    // the width of column 1.
    if (file.valid) {
      ++validRows_;
      longestPn = std::max(longestPn, cells[1].size());
    }
  }
  // Multiplying before dividing keeps the fraction: 12 characters give 12 * 96 / 9 = 128, while
  // dividing first would give 120. Shorter texts count as 5 characters, which gives 53.
  list_.SetColumnWidth(1, static_cast<int>(std::max<size_t>(longestPn, 5) * 96 / 9));
}

LRESULT CQelSelectDlg::OnNotify(WPARAM, LPARAM lp) {
  const auto* hdr = reinterpret_cast<const NMHDR*>(lp);
  if (hdr->idFrom != IDC_SEL_LIST || hdr->code != static_cast<UINT>(NM_CUSTOMDRAW)) return 0;
  ListColours colours;
  // Mode 1 colours by column and mode 2 by row; other modes leave ListColours as constructed.
  if (settingMode_ == 1 || settingMode_ == 2) {
    colours.by = settingMode_ == 2 ? ListColours::By::Row : ListColours::By::Column;
    colours.table = kQelColours;
    colours.count = 5;
  }
  return ListCustomDraw(lp, colours);
}

void CQelSelectDlg::OnOK() {
  if (validRows_ == 0) {
    MessageBoxA(GetSafeHwnd(), "No available QEL Setting file found\n\nSTOP running this tool", "Error",
                MB_OK | MB_ICONSTOP);
    return;
  }
  const int row = list_.FirstSelectedOrFocused();
  // FirstSelectedOrFocused can return a row that merely has the focus, so HasSelection is asked as
  // well.
  if (!list_.HasSelection() || row < 0 || static_cast<size_t>(row) >= paths_.size()) {
    MessageBoxA(GetSafeHwnd(), "No SETTING selected, Please choice one", "ERROR", MB_OK | MB_ICONQUESTION);
    return;
  }
  // Read again: the file may have changed since the list was filled.
  const qel::select::QelFile file = ReadQelFile(paths_[static_cast<size_t>(row)]);
  if (!file.valid) {
    MessageBoxA(GetSafeHwnd(), "### Warning ... ...\n\n\nThe SETTING file was crashed\nplease select another one",
                "ERROR", MB_OK | MB_ICONQUESTION);
    return;
  }
  const std::string ini = qel::select::QelSettingIniText(file.record);
  const std::string iniPath = qel::select::JoinFolder(g_startDir, "VDUSBMP.INI");
  if (!WriteWholeFile(iniPath, ini.data(), ini.size())) {
    // Going on would start production with whatever VDUSBMP.INI held before.
    MessageBoxA(GetSafeHwnd(), (iniPath + " could not be written.\nThe setting was not taken.").c_str(), "ERROR",
                MB_OK | MB_ICONSTOP);
    return;
  }
  const qel::select::QelValues v = qel::select::QelRecordValues(file.record);
  // PN and note are cut to 79 characters; shorter texts pass unchanged.
  g_settingPn = v.pn.substr(0, 79);
  g_settingNote = v.note.substr(0, 79);
  AppendSelectLog("Select_QEL.log", qel::select::QelSelectLogEntry(file.record, LocalTimeText()));
  EndDialog(IDOK);
}
