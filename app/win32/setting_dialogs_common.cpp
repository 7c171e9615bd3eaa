/*
 * Supplies what the setting dialogs share: the operator password kept in the tool's INI, a thin
 * wrapper that drives a list view by messages, its colouring, and small file, date and log
 * helpers. Reading and writing the password both go through PasswordIniPath, so they meet in the
 * same file. The password dialogs only copy their fields out and end with IDOK; comparing the
 * texts is left to the caller. The list wrapper asks the control for counts, texts and selection
 * each time.
 */
#include <windows.h>
#include <commctrl.h>

#include <algorithm>

#include "app/run/counters.h"

#include "settings/select/column_table.h"
#include "settings/select/password_cipher.h"
#include "settings/tool_ini.h"
#include "app/startup.h"
#include "app/win32/setting_dialogs.h"
#include "app/win32/setting_io_win32.h"
#include "drive/wall_clock.h"
#include "res/resource.h"

// ---------------------------------------------------------------------------
// The operator password.

std::string PasswordIniPath() {
  std::string folder = g_startDir;
  // Without a start folder the current directory is used. GetCurrentDirectoryA returns 0 on
  // failure and the needed size when the buffer is too small; both cases leave folder empty.
  if (folder.empty()) {
    char buf[MAX_PATH] = {};
    const DWORD n = GetCurrentDirectoryA(MAX_PATH, buf);
    if (n > 0 && n < MAX_PATH) folder.assign(buf, n);
  }
  return qel::select::JoinFolder(folder, qel::settings::kToolIniName);
}

std::string ReadOperatorPassword() {
  qel::settings::Win32SettingIo io;
  const std::string stored =
      io.ProfileString("OPERATOR", "User", qel::select::kDefaultPassword, PasswordIniPath(), 256);
  return qel::select::DecipherPassword(stored);
}

bool WriteOperatorPassword(const std::string& password) {
  qel::settings::Win32SettingIo io;
  // Enciphering comes first and quoting last, so the quotes surround the enciphered text and are
  // not part of the password.
  const std::string value = qel::select::QuoteProfileValue(qel::select::EncipherPassword(password));
  return io.WriteProfileValue("OPERATOR", "User", value.c_str(), PasswordIniPath());
}

// An empty password means that nothing is asked: the answer is true and no dialog opens.
// Cancelling and a wrong text both give false, without a message.
bool AskSupervisorPassword(HWND parent, const std::string& password) {
  if (password.empty()) return true;
  CPasswordDlg dlg(parent);
  if (dlg.DoModal() != IDOK) return false;
  return dlg.Text() == password;
}

CPasswordDlg::CPasswordDlg(HWND parent) : CDialog(IDD_PASSWORD, parent) {}

void CPasswordDlg::OnOK() {
  text_ = ItemText(IDC_PW_NEW);
  EndDialog(IDOK);
}

CChangePasswordDlg::CChangePasswordDlg(HWND parent) : CDialog(IDD_CHANGE_PASSWORD, parent) {}

void CChangePasswordDlg::OnOK() {
  oldText = ItemText(IDC_PW_OLD);
  newText = ItemText(IDC_PW_NEW);
  confirmText = ItemText(IDC_PW_CONFIRM);
  EndDialog(IDOK);
}

// ---------------------------------------------------------------------------
// The list view.

void CSettingList::AddColumn(int index, const std::string& title, int width, qel::select::ColumnAlign align) {
  LVCOLUMNA c = {};
  c.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT | LVCF_SUBITEM;
  c.fmt = align == qel::select::ColumnAlign::Left    ? LVCFMT_LEFT
          : align == qel::select::ColumnAlign::Right ? LVCFMT_RIGHT
                                                     : LVCFMT_CENTER;
  if (index == 0) c.fmt = LVCFMT_LEFT;  // the first column is always left-aligned
  c.cx = width;
  c.pszText = const_cast<char*>(title.c_str());
  c.iSubItem = index;
  SendMessageA(list_, LVM_INSERTCOLUMNA, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&c));
}

void CSettingList::SetColumnWidth(int index, int width) {
  SendMessageA(list_, LVM_SETCOLUMNWIDTH, static_cast<WPARAM>(index), MAKELPARAM(width, 0));
}

// Appends by inserting at the current row count. The result is the index the control gave the row,
// or -1 on failure, and later SetText calls need that index.
int CSettingList::AddRow(const std::string& first) {
  LVITEMA it = {};
  it.mask = LVIF_TEXT;
  it.iItem = RowCount();
  it.pszText = const_cast<char*>(first.c_str());
  return static_cast<int>(SendMessageA(list_, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&it)));
}

void CSettingList::SetText(int row, int column, const std::string& text) {
  LVITEMA it = {};
  it.iSubItem = column;
  it.pszText = const_cast<char*>(text.c_str());
  SendMessageA(list_, LVM_SETITEMTEXTA, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&it));
}

// Text longer than 1023 characters is cut, since one byte goes to the terminator. The zeroed
// buffer makes a failed request come back as an empty string.
std::string CSettingList::Text(int row, int column) const {
  char buf[1024] = {};
  LVITEMA it = {};
  it.iSubItem = column;
  it.pszText = buf;
  it.cchTextMax = sizeof buf;
  SendMessageA(list_, LVM_GETITEMTEXTA, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&it));
  return buf;
}

int CSettingList::RowCount() const { return static_cast<int>(SendMessageA(list_, LVM_GETITEMCOUNT, 0, 0)); }

void CSettingList::DeleteAll() { SendMessageA(list_, LVM_DELETEALLITEMS, 0, 0); }

// Searching from -1 includes the first row. A focused row need not be selected, so callers that
// need a real selection also ask HasSelection; -1 means neither was found.
int CSettingList::FirstSelectedOrFocused() const {
  const int sel = static_cast<int>(SendMessageA(list_, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
  if (sel >= 0) return sel;
  return static_cast<int>(SendMessageA(list_, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_FOCUSED));
}

bool CSettingList::HasSelection() const { return SendMessageA(list_, LVM_GETSELECTEDCOUNT, 0, 0) > 0; }

void CSettingList::SetGrid(bool on) {
  const DWORD mask = LVS_EX_GRIDLINES;
  // The mask limits the change to the grid lines, so other extended styles such as full-row
  // selection survive.
  SendMessageA(list_, LVM_SETEXTENDEDLISTVIEWSTYLE, mask, on ? mask : 0);
  InvalidateRect(list_, nullptr, TRUE);
}

void CSettingList::EnsureVisible(int row) { SendMessageA(list_, LVM_ENSUREVISIBLE, static_cast<WPARAM>(row), FALSE); }

// The control asks in stages, and each return value decides whether the next stage is sent. Item
// notifications are requested only if there is something to colour. The picked row wins over the
// colour table, and only column colouring asks for the subitem stage.
LRESULT ListCustomDraw(LPARAM lp, const ListColours& colours) {
  auto* cd = reinterpret_cast<NMLVCUSTOMDRAW*>(lp);
  switch (cd->nmcd.dwDrawStage) {
    case CDDS_PREPAINT:
      return colours.by == ListColours::By::None && colours.pickedRow < 0 ? CDRF_DODEFAULT : CDRF_NOTIFYITEMDRAW;
    case CDDS_ITEMPREPAINT: {
      const int row = static_cast<int>(cd->nmcd.dwItemSpec);
      if (row == colours.pickedRow) {
        cd->clrText = RGB(0xFF, 0xFF, 0xFF);
        cd->clrTextBk = 0x640000;
        return CDRF_NEWFONT;
      }
      if (colours.by == ListColours::By::Column) return CDRF_NOTIFYSUBITEMDRAW;
      if (colours.by == ListColours::By::Row && colours.count > 0) {
        cd->clrText = 0;
        // The table repeats: with 6 colours, row 7 takes entry 1.
        cd->clrTextBk = colours.table[row % colours.count];
        return CDRF_NEWFONT;
      }
      return CDRF_DODEFAULT;
    }
    case CDDS_ITEMPREPAINT | CDDS_SUBITEM: {
      cd->clrText = 0;
      cd->clrTextBk = colours.count > 0 ? colours.table[cd->iSubItem % colours.count] : 0xFFC864;
      return CDRF_NEWFONT;
    }
    default:
      return CDRF_DODEFAULT;
  }
}

// ---------------------------------------------------------------------------
// Files and logs.

bool ReadFileHead(const std::string& path, size_t maxBytes, std::vector<uint8_t>* out) {
  out->clear();
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size = {};
  bool ok = GetFileSizeEx(h, &size) != 0;
  if (ok) {
    // A file shorter than maxBytes is no failure: out is sized to what exists, and an empty file
    // gives true with an empty vector.
    const uint64_t want = std::min<uint64_t>(static_cast<uint64_t>(size.QuadPart), maxBytes);
    out->resize(static_cast<size_t>(want));
    size_t done = 0;
    while (ok && done < out->size()) {
      DWORD got = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(out->size() - done, 1u << 20));
      // ReadFile can succeed with 0 bytes at the end of the file; counting that as failure keeps
      // the loop from running forever if the file shrank after its size was taken.
      ok = ReadFile(h, out->data() + done, chunk, &got, nullptr) && got > 0;
      done += got;
    }
    out->resize(done);
  }
  CloseHandle(h);
  return ok;
}

bool WriteWholeFile(const std::string& path, const void* data, size_t size) {
  // CREATE_ALWAYS empties an existing file before anything is written, so a failed write does not
  // leave the old content behind.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(h, data, static_cast<DWORD>(size), &written, nullptr) && written == size;
  // CloseHandle stands first so that the handle is closed even when the write failed.
  return CloseHandle(h) && ok;
}

std::string LocalTimeText() {
  const std::tm t = qel::LocalTimeNow();
  return qel::select::FileDateText(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

std::string FileDateText(const FILETIME& lastWrite) {
  FILETIME local;
  SYSTEMTIME t = {};
  FileTimeToLocalFileTime(&lastWrite, &local);
  FileTimeToSystemTime(&local, &t);
  return qel::select::FileDateText(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
}

void AppendSelectLog(const char* name, const std::string& text) { qel::run::AppendLog(g_logDir, name, text); }

std::vector<WIN32_FIND_DATAA> FindFiles(const std::string& pattern, size_t max) {
  std::vector<WIN32_FIND_DATAA> out;
  WIN32_FIND_DATAA fd;
  HANDLE find = FindFirstFileA(pattern.c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) return out;
  do {
    // In a do-while loop continue goes on to the condition, so a skipped folder still advances the
    // search and does not count towards max.
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    out.push_back(fd);
  } while (out.size() < max && FindNextFileA(find, &fd));
  FindClose(find);
  return out;
}
