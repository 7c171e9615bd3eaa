/*
 * Lets the operator choose a setting INI from a list, by typing a PN, by mouse or with OK.
 * FillList reads the folder into rows_, sorts it and fills the control in the same order, so a
 * list row is also an index into rows_. Typing or clicking only sets pickedRow_; a timer waits
 * until that pick has held still and then posts a message that runs OnOK. When OnOK refuses with a
 * message, it starts the timer again. OnSupervisor changes which columns are shown.
 */
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <cstring>

#include "app/handler/rs232_handler.h"
#include "settings/tool_ini.h"
#include "app/win32/setting_dialogs.h"
#include "app/win32/setting_io_win32.h"
#include "res/resource.h"

namespace {

const COLORREF kIniColours[6] = {0xFFF0F0, 0xF0FFF0, 0xF0F0FF, 0xFFFFF5, 0xF0F0F0, 0xF0FFFF};
constexpr int kFirstHidden = 5, kLastHidden = 59;
// OnOK builds the path from this column, so the number must match the file name's place in
// IniColumnSpecs, and there must be at least 61 columns.
constexpr int kFileNameColumn = 60;
constexpr size_t kMaxIniFiles = 10000;

// The high bit tells whether the key is down now; the other bits are masked off.
bool LeftShiftHeld() { return (GetAsyncKeyState(VK_LSHIFT) & 0x8000) != 0; }

}  // namespace

CIniSelectDlg::CIniSelectDlg(int enableMouseSelect, HWND parent)
    : CDialog(IDD_INI_SELECT, parent), enableMouseSelect_(enableMouseSelect) {
  MapCommand(IDC_SEL_PN, EN_CHANGE, &CIniSelectDlg::OnPnChanged);
  MapCommand(IDC_SEL_LOGO, STN_CLICKED, &CIniSelectDlg::OnSupervisor);
  MapMessage(WM_NOTIFY, &CIniSelectDlg::OnNotify);
  MapMessage(WM_QEL_AUTO_SELECT, [this](WPARAM, LPARAM) -> LRESULT {
    OnOK();
    return 0;
  });
}

BOOL CIniSelectDlg::OnInitDialog() {
  qel::settings::Win32SettingIo io;
  folder_ = qel::settings::ReadSettingFolder(io, g_toolIniPath, "");
  if (folder_.empty()) folder_ = g_startDir;
  SetItemText(IDC_SEL_FOLDER, qel::select::JoinFolder(folder_, "*.INI").c_str());
  password_ = ReadOperatorPassword();
  list_.Attach(Item(IDC_SEL_LIST));
  SendMessageA(list_.Handle(), LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES,
               LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES);
  const auto& specs = qel::select::IniColumnSpecs();
  for (size_t i = 0; i < specs.size(); ++i) {
    const qel::select::ColumnDesc c = qel::select::ParseColumnSpec(specs[i]);
    list_.AddColumn(static_cast<int>(i), c.Title(), qel::select::ColumnTextWidth(c.Title(), 14), c.align);
  }
  // Needs the list attached and its columns inserted, since FillList sets row texts and column
  // widths.
  FillList();
  pickedRow_ = previousPick_ = -1;
  StartTimer(TIMER_AUTO_SELECT, 500, &CIniSelectDlg::OnTimer);
  return TRUE;
}

void CIniSelectDlg::FillList() {
  const auto& specs = qel::select::IniColumnSpecs();
  std::vector<qel::select::ColumnDesc> cols;
  widest_.assign(specs.size(), 0);
  hasContent_.assign(specs.size(), false);
  for (size_t i = 0; i < specs.size(); ++i) {
    cols.push_back(qel::select::ParseColumnSpec(specs[i]));
    widest_[i] = qel::select::ColumnTextWidth(cols[i].Title(), 14);
  }
  rows_.clear();
  qel::settings::Win32SettingIo io;
  bool tableFault = false;
  for (const WIN32_FIND_DATAA& fd : FindFiles(qel::select::JoinFolder(folder_, "*.INI"), kMaxIniFiles)) {
    // The tool's own INI can lie in the same folder and is not offered as a setting; the
    // comparison ignores case.
    if (lstrcmpiA(fd.cFileName, qel::settings::kToolIniName) == 0) continue;
    const std::string path = qel::select::JoinFolder(folder_, fd.cFileName);
    qel::select::KeylessValues keyless;
    keyless.iniFileName = fd.cFileName;
    keyless.iniFileDate = FileDateText(fd.ftLastWriteTime);
    qel::select::TextRow row(cols.size());
    // Column 0 is left for the row number, which is known only after sorting.
    for (size_t c = 1; c < cols.size(); ++c) {
      bool ok = true;
      row[c] = qel::select::ColumnValue(io, path, cols[c], keyless, &ok);
      // Faults are collected so that a bad column gives one message and not one per file.
      tableFault = tableFault || !ok;
      if (row[c].empty()) continue;
      widest_[c] = std::max(widest_[c], qel::select::ColumnTextWidth(row[c], 14));
      hasContent_[c] = true;
    }
    rows_.push_back(std::move(row));
  }
  if (tableFault) MessageBoxA(GetSafeHwnd(), "Program ERROR, please call VD", "ERROR", MB_OK | MB_ICONSTOP);
  qel::select::SortRowsByPn(rows_);
  list_.DeleteAll();
  for (size_t r = 0; r < rows_.size(); ++r) {
    char number[16];
    // The number is padded on the right to three places, so row index 6 becomes 7 followed by two
    // blanks.
    snprintf(number, sizeof number, "%-3d", static_cast<int>(r) + 1);
    rows_[r][0] = number;
    const int row = list_.AddRow(number);
    for (size_t c = 1; c < rows_[r].size(); ++c)
      if (!rows_[r][c].empty()) list_.SetText(row, static_cast<int>(c), rows_[r][c]);
  }
  SetItemTextF(IDC_SEL_COUNT, "Total %d items", static_cast<int>(rows_.size()));
  ShowColumns();
}

void CIniSelectDlg::ShowColumns() {
  for (size_t c = 0; c < widest_.size(); ++c) {
    const bool hidable = static_cast<int>(c) >= kFirstHidden && static_cast<int>(c) <= kLastHidden;
    // Columns 5 to 59 have width 0 unless supervisor view is on and some file filled them. Columns
    // 4 and 60 lie outside that range and show in either view.
    list_.SetColumnWidth(static_cast<int>(c), hidable ? (supervisor_ && hasContent_[c] ? widest_[c] : 0) : widest_[c]);
  }
}

void CIniSelectDlg::OnPnChanged() {
  // The old pick is dropped first, so text that matches nothing leaves no row waiting for the
  // timer.
  pickedRow_ = -1;
  const qel::select::PnMatch m = qel::select::MatchPn(rows_, ItemText(IDC_SEL_PN));
  for (int row : m.scrolled) list_.EnsureVisible(row);
  if (m.pick >= 0) pickedRow_ = m.pick;
  InvalidateRect(list_.Handle(), nullptr, TRUE);
}

LRESULT CIniSelectDlg::OnNotify(WPARAM, LPARAM lp) {
  const auto* hdr = reinterpret_cast<const NMHDR*>(lp);
  if (hdr->idFrom != IDC_SEL_LIST) return 0;
  if (hdr->code == static_cast<UINT>(NM_CUSTOMDRAW)) {
    ListColours colours;
    colours.by = ListColours::By::Row;
    colours.table = kIniColours;
    colours.count = 6;
    colours.pickedRow = pickedRow_;
    return ListCustomDraw(lp, colours);
  }
  if (hdr->code == static_cast<UINT>(LVN_ITEMCHANGED)) {
    const auto* nm = reinterpret_cast<const NMLISTVIEW*>(lp);
    // The changed row is picked, whatever changed about it (-1 is no row).
    if (nm->iItem >= 0 && (enableMouseSelect_ || LeftShiftHeld())) {
      pickedRow_ = nm->iItem;
      InvalidateRect(list_.Handle(), nullptr, TRUE);
    }
  }
  return 0;
}

// A pick must be seen unchanged on two ticks 500 ms apart. If row 3 is picked, the next tick
// copies 3 to previousPick_, and the one after that finds them equal and posts. The timer stops
// before posting, so later ticks cannot submit the same pick again.
void CIniSelectDlg::OnTimer() {
  if (pickedRow_ != previousPick_) {
    previousPick_ = pickedRow_;
  } else if (pickedRow_ != -1) {
    StopTimer(TIMER_AUTO_SELECT);
    PostToDialog(WM_QEL_AUTO_SELECT);
  }
  ShowItem(IDC_SEL_MOUSE, LeftShiftHeld());
}

void CIniSelectDlg::OnOK() {
  if (rows_.empty()) {
    MessageBoxA(GetSafeHwnd(),
                "No available VDT Setting file found\n\nPlease EXIT this tool and ask ENGINEER for the database",
                "Error", MB_OK | MB_ICONSTOP);
    // Clearing both values keeps the restarted timer from submitting the same pick and repeating
    // the message.
    pickedRow_ = previousPick_ = -1;
    StartTimer(TIMER_AUTO_SELECT, 500, &CIniSelectDlg::OnTimer);
    return;
  }
  if (!list_.HasSelection() && pickedRow_ < 0) {
    MessageBoxA(GetSafeHwnd(), "No SETTING selected, Please choice one", "ERROR", MB_OK | MB_ICONSTOP);
    StartTimer(TIMER_AUTO_SELECT, 500, &CIniSelectDlg::OnTimer);
    return;
  }
  // A typed or clicked pick wins over the list's own selection.
  const int row = pickedRow_ >= 0 ? pickedRow_ : list_.FirstSelectedOrFocused();
  if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return;
  const qel::select::TextRow& r = rows_[static_cast<size_t>(row)];
  std::string path;
  if (!qel::select::JoinSettingPath(folder_, r[kFileNameColumn], &path)) {
    MessageBoxA(GetSafeHwnd(), ("The setting file's path is longer than 255 characters:\n" +
                                qel::select::JoinFolder(folder_, r[kFileNameColumn]) + "\nplease select another one")
                                   .c_str(), "ERROR", MB_OK | MB_ICONSTOP);
    pickedRow_ = previousPick_ = -1;
    StartTimer(TIMER_AUTO_SELECT, 500, &CIniSelectDlg::OnTimer);
    return;
  }
  // The globals are set only once the path has been accepted; texts over 79 characters are cut.
  g_settingPn = r[1].substr(0, 79);
  g_settingNote = r[2].substr(0, 79);
  // The RS232 link's thread reads the path too (the handler manager runs this list).
  qel::handler::SetSettingIniPathLocked(path);
  AppendSelectLog("Select_INI.log", qel::select::IniSelectLogEntry(LocalTimeText(), g_settingPn, g_settingNote, path));
  EndDialog(IDOK);
}

void CIniSelectDlg::OnSupervisor() {
  // Leaving supervisor view needs no password; entering it goes through the password check, and a
  // refusal leaves the columns as they are.
  if (supervisor_) {
    supervisor_ = false;
  } else {
    if (!AskSupervisorPassword(GetSafeHwnd(), password_)) return;
    supervisor_ = true;
  }
  ShowColumns();
}
