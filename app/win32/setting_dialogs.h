#pragma once
// The setting selection dialogs of start-up (QEL records, setting database,
// INI list), the password dialogs and the configuration dialog of the main
// dialog's Setting button.
#include <windows.h>

#include <string>
#include <vector>

#include "settings/select/column_table.h"
#include "settings/select/config_values.h"
#include "app/startup.h"
#include "app/win32/dialog.h"

// The INI list picks by itself: its timer and the message it posts itself.
constexpr UINT_PTR TIMER_AUTO_SELECT = 30;
constexpr UINT WM_QEL_AUTO_SELECT = 2001;

// Start-up's selection: the dialog of the selection kind, modally. True
// when it ended with OK, having set g_settingPn, g_settingNote and either
// written "VDUSBMP.INI" in the current folder or set g_settingIniPath.
bool RunSettingSelection(SettingSelection selection, int enableMouseSelect);

// Unwraps a setting-database file into an INI; 1 when the INI was written.
// check: the file's database entry in the tool INI must not differ.
// sourceName and sourceDate (may be null): the source INI of the header;
// why (may be null): on failure, the reason in words.
int VdtToIni(int check, const std::string& vdtPath, const std::string& iniPath, std::string* sourceName,
             std::string* sourceDate, std::string* why = nullptr);

// The operator password, deciphered (the default password when the key is
// absent), and storing a new one. It lives in the KLN2.INI of the start
// folder whichever tool INI the command line named: one password for the
// station.
std::string PasswordIniPath();
std::string ReadOperatorPassword();
bool WriteOperatorPassword(const std::string& password);
// The supervisor check of the selection lists: true when no password is
// set, or when the operator types it exactly.
bool AskSupervisorPassword(HWND parent, const std::string& password);

// Reads at most maxBytes of a file; false when it does not open.
bool ReadFileHead(const std::string& path, size_t maxBytes, std::vector<uint8_t>* out);
// Writes a whole file; false when it cannot be created or written.
bool WriteWholeFile(const std::string& path, const void* data, size_t size);
// Local time now, "%Y-%m-%d %H:%M:%S".
std::string LocalTimeText();
// A file's last write in local time, "%04d-%02d-%02d %02d:%02d:%02d".
std::string FileDateText(const FILETIME& lastWrite);
// Appends to "<log folder>\name".
void AppendSelectLog(const char* name, const std::string& text);
// The names matching a pattern ("C:\x\*.QEL"), files only, in the order
// the search returns them, at most max.
std::vector<WIN32_FIND_DATAA> FindFiles(const std::string& pattern, size_t max);

// After the configuration dialog's OK: the T1/T2 choice into the settings
// record and [OPERATOR] "T1/T2 Function" of the tool INI (always 1 in the
// plain build), and the main dialog's title for it.
void StoreT1T2Choice(const std::string& toolIni, bool plain, int t1t2);

// A list view in report mode and the rows behind it.
class CSettingList {
 public:
  void Attach(HWND list) { list_ = list; }
  HWND Handle() const { return list_; }
  void AddColumn(int index, const std::string& title, int width, qel::select::ColumnAlign align);
  void SetColumnWidth(int index, int width);
  int AddRow(const std::string& first);
  void SetText(int row, int column, const std::string& text);
  std::string Text(int row, int column) const;
  int RowCount() const;
  void DeleteAll();
  // The first row that is selected, else the focused one; -1 none.
  int FirstSelectedOrFocused() const;
  bool HasSelection() const;
  void SetGrid(bool on);
  void EnsureVisible(int row);

 private:
  HWND list_ = nullptr;
};

// Background colours of a list's rows (or cells), for NM_CUSTOMDRAW.
struct ListColours {
  enum class By { None, Row, Column } by = By::None;
  const COLORREF* table = nullptr;
  int count = 0;
  int pickedRow = -1;  // drawn white on dark blue
};
LRESULT ListCustomDraw(LPARAM lp, const ListColours& colours);

class CQelSelectDlg : public CDialog {
 public:
  explicit CQelSelectDlg(int settingMode, HWND parent = nullptr);
  int ValidRows() const { return validRows_; }

 protected:
  BOOL OnInitDialog() override;
  void OnOK() override;

 private:
  void FillList();
  bool WriteSettingIni(const std::vector<uint8_t>& recordBytes);
  LRESULT OnNotify(WPARAM, LPARAM lp);

  int settingMode_;
  int validRows_ = 0;
  std::vector<std::string> paths_;  // per row
  CSettingList list_;
};

class CVdtSelectDlg : public CDialog {
 public:
  explicit CVdtSelectDlg(HWND parent = nullptr);

 protected:
  BOOL OnInitDialog() override;
  void OnOK() override;

 private:
  void FillList();
  void ShowColumns();
  void OnSupervisor();
  void OnIniToVdt();
  void OnVdtToIni();
  void OnRefresh();
  LRESULT OnNotify(WPARAM, LPARAM lp);

  std::string tempIni_;
  int databaseCheck_ = 1;
  std::string password_;
  bool supervisor_ = false;
  int count_ = 0;
  std::vector<std::string> files_;  // per row: the database file's path
  std::vector<int> widest_;
  std::vector<bool> hasContent_;
  CSettingList list_;
};

class CIniSelectDlg : public CDialog {
 public:
  CIniSelectDlg(int enableMouseSelect, HWND parent = nullptr);

 protected:
  BOOL OnInitDialog() override;
  void OnOK() override;

 private:
  void FillList();
  void ShowColumns();
  void OnPnChanged();
  LRESULT OnNotify(WPARAM, LPARAM lp);
  void OnTimer();
  void OnSupervisor();

  std::string folder_;
  std::vector<qel::select::TextRow> rows_;  // the list's texts, sorted
  int pickedRow_ = -1;
  int previousPick_ = -1;
  int enableMouseSelect_;
  std::string password_;
  bool supervisor_ = false;
  std::vector<int> widest_;
  std::vector<bool> hasContent_;
  CSettingList list_;
};

class CPasswordDlg : public CDialog {
 public:
  explicit CPasswordDlg(HWND parent = nullptr);
  const std::string& Text() const { return text_; }

 protected:
  void OnOK() override;

 private:
  std::string text_;
};

class CChangePasswordDlg : public CDialog {
 public:
  explicit CChangePasswordDlg(HWND parent = nullptr);
  std::string oldText, newText, confirmText;

 protected:
  void OnOK() override;
};

class CConfigDlg : public CDialog {
 public:
  // plain: QEL_MP.
  explicit CConfigDlg(bool plain, HWND parent = nullptr);
  // After OK: the T1/T2 choice (1 or 2).
  int T1T2() const { return values_.t1t2; }

 protected:
  BOOL OnInitDialog() override;
  void OnOK() override;

 private:
  void UnlockControls();
  void OnPassword();
  void OnChangePassword();
  void OnGetBoundary();
  void OnSetBoundary();
  void OnScanTest();
  void ReadControls();
  void ShowValues();
  bool NumberOf(int id, const char* what, int32_t* value);

  bool plain_;
  bool namesLocked_ = false;  // FLASH_OP mode 4: identity fixed
  std::string password_;
  uint8_t dutCount_ = 16;
  qel::select::ConfigValues values_;
};
