/*
 * Lists the VDT databases found in the start folder, lets the operator pick one and turns it into
 * the INI file for the run. VdtToIni is the shared path: it reads, parses and optionally compares
 * a file with its record in the tool INI before it writes anything. FillList sends each database
 * through one temporary INI to read its column values, and OnOK converts the chosen file again
 * into VDUSBMP.INI. The row number ties the list to files_, while the widths and content flags
 * gathered by FillList let ShowColumns switch between normal and supervisor view without reading
 * files again.
 */
#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>

#include <algorithm>
#include <cctype>

#include "settings/select/password_cipher.h"
#include "settings/select/vdt_file.h"
#include "app/win32/setting_dialogs.h"
#include "app/win32/setting_io_win32.h"
#include "res/resource.h"

namespace {

// COLORREF holds blue in the high byte and red in the low one, so 0xFFC8C8 is a light blue and
// 0xC8C8FF a light red. OnNotify passes the length 5 separately; change both together.
const COLORREF kVdtColours[5] = {0xFFC8C8, 0xC8FFC8, 0xFFFFC8, 0xC8C8FF, 0xC8C8C8};
// Column indexes, both ends included. OnOK reads column 60, which lies just past the range and so
// stays visible.
constexpr int kFirstHidden = 3, kLastHidden = 59;
// Files beyond the reader's bound are not read whole.
constexpr size_t kVdtReadLimit = qel::select::kVdtMaxFile + 1;

std::string Upper(std::string s) {
  // toupper is undefined for negative values, which a plain char gives for bytes above 0x7F; hence
  // the cast to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The common dialogs want pairs of NUL-terminated strings closed by one more NUL. "INI|*.INI|"
// becomes "INI", NUL, "*.INI", NUL and the added NUL, so the text passed in must end with a bar.
std::string FilterText(const char* withBars) {
  std::string f = withBars;
  std::replace(f.begin(), f.end(), '|', '\0');
  return f + '\0';
}

// Open or save dialog; empty when cancelled.
std::string AskFileName(HWND owner, bool save, const char* defExt, const char* defName, const char* filter,
                        const char* title) {
  char file[MAX_PATH] = {};
  // The buffer carries the suggested name in and the chosen path out. lstrcpynA cuts a name that
  // is too long and still terminates it.
  lstrcpynA(file, defName, sizeof file);
  // The structure keeps only a pointer to this text, so the string must live until the dialog has
  // returned.
  const std::string f = FilterText(filter);
  OPENFILENAMEA ofn = {};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = owner;
  ofn.lpstrFilter = f.c_str();
  ofn.lpstrFile = file;
  ofn.nMaxFile = sizeof file;
  ofn.lpstrTitle = title;
  ofn.lpstrDefExt = defExt + 2;  // "*.INI" -> "INI"
  // The program's current folder stays where it is: Suspend.LOG is appended there.
  ofn.Flags = OFN_HIDEREADONLY | OFN_NOCHANGEDIR | (save ? OFN_OVERWRITEPROMPT : OFN_FILEMUSTEXIST);
  const BOOL ok = save ? GetSaveFileNameA(&ofn) : GetOpenFileNameA(&ofn);
  return ok ? std::string(file) : std::string();
}

// On failure *text is left as it was.
bool LastWriteText(const std::string& path, std::string* text) {
  WIN32_FILE_ATTRIBUTE_DATA a;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &a)) return false;
  *text = FileDateText(a.ftLastWriteTime);
  return true;
}

}  // namespace

// Returns 1 on success and 0 on failure, with the reason in *why. The three output pointers may be
// null. The INI is written last, so a file refused by an earlier step leaves an existing iniPath
// untouched.
int VdtToIni(int check, const std::string& vdtPath, const std::string& iniPath, std::string* sourceName,
             std::string* sourceDate, std::string* why) {
  using qel::select::VdtReadError;
  // Returns 0 itself, so that each failing step can store its reason and leave in one statement.
  auto fail = [why](const char* reason) {
    if (why) *why = reason;
    return 0;
  };
  std::vector<uint8_t> bytes;
  if (!ReadFileHead(vdtPath, kVdtReadLimit, &bytes)) return fail("the file cannot be read");
  // The read limit is one byte above kVdtMaxFile: a file of exactly kVdtMaxFile bytes passes, and
  // one byte more fills the limit and is refused.
  if (bytes.size() >= kVdtReadLimit) return fail(qel::select::VdtReadErrorText(VdtReadError::TooLarge));
  const qel::select::VdtParsed p = qel::select::ParseVdtFile(bytes);
  if (p.error != VdtReadError::None) return fail(qel::select::VdtReadErrorText(p.error));
  // Name and date are handed out before the database comparison, so a caller may find them filled
  // even when the result is 0.
  if (sourceName) *sourceName = p.sourceName;
  if (sourceDate) *sourceDate = p.sourceDate;
  if (check) {
    qel::settings::Win32SettingIo io;
    // The record is looked up by the checksum of the parsed file. A missing entry arrives as an
    // empty string, and a buffer of 401 leaves room for 400 characters.
    const std::string stored =
        io.ProfileString("VDT Database", qel::select::VdtDatabaseKey(p.checksum).c_str(), "", g_toolIniPath, 401);
    if (!qel::select::VdtDatabaseMatches(stored, p.checksum, p.sourceName, p.sourceDate))
      return fail(qel::select::VdtReadErrorText(VdtReadError::DatabaseMismatch));
  }
  if (!WriteWholeFile(iniPath, p.ini.data(), p.ini.size())) return fail("the INI file cannot be written");
  return 1;
}

// Only registers the handlers; the controls they use are set up later in OnInitDialog.
CVdtSelectDlg::CVdtSelectDlg(HWND parent) : CDialog(IDD_VDT_SELECT, parent) {
  MapCommand(IDC_SEL_GRID, BN_CLICKED, [this] { list_.SetGrid(IsChecked(IDC_SEL_GRID)); });
  MapCommand(IDC_SEL_SUPERVISOR, &CVdtSelectDlg::OnSupervisor);
  MapCommand(IDC_SEL_INI_TO_VDT, &CVdtSelectDlg::OnIniToVdt);
  MapCommand(IDC_SEL_VDT_TO_INI, &CVdtSelectDlg::OnVdtToIni);
  MapCommand(IDC_SEL_REFRESH, &CVdtSelectDlg::OnRefresh);
  MapMessage(WM_NOTIFY, &CVdtSelectDlg::OnNotify);
}

// The order matters: the list is attached before it is styled, and the columns exist before
// FillList adds texts and sets widths by column index.
BOOL CVdtSelectDlg::OnInitDialog() {
  SetTitle((std::string("Vexal Droam Tebrix, USB Mass Production SETTING selection Tool Ver ") +
            qel::select::kVdtFormatVersion).c_str());
  SetItemText(IDC_SEL_FOLDER, g_startDir.c_str());
  // The folder is part of the name because the profile functions look for a bare file name in the
  // Windows folder.
  tempIni_ = qel::select::JoinFolder(g_startDir, "VDTMP");
  qel::settings::Win32SettingIo io;
  // A missing key gives 1, so the comparison is on unless the tool INI turns it off.
  databaseCheck_ = io.ProfileInt("VDT Database", "EnableVDTDataBaseCheck", 1, g_toolIniPath);
  password_ = ReadOperatorPassword();
  list_.Attach(Item(IDC_SEL_LIST));
  // The first flag is the mask: only the full-row bit changes and other extended styles, such as
  // grid lines, are kept.
  SendMessageA(list_.Handle(), LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
  SetChecked(IDC_SEL_GRID, true);
  list_.SetGrid(true);
  const auto& specs = qel::select::VdtColumnSpecs();
  for (size_t i = 0; i < specs.size(); ++i) {
    const qel::select::ColumnDesc c = qel::select::ParseColumnSpec(specs[i]);
    list_.AddColumn(static_cast<int>(i), c.Title(), qel::select::ColumnTextWidth(c.Title(), 13), c.align);
  }
  FillList();
  return TRUE;
}

// Rows are only appended here, so a caller that fills the list again must empty it first, as
// OnRefresh does.
void CVdtSelectDlg::FillList() {
  count_ = 0;
  files_.clear();
  const auto& specs = qel::select::VdtColumnSpecs();
  widest_.assign(specs.size(), 0);
  hasContent_.assign(specs.size(), false);
  std::vector<qel::select::ColumnDesc> cols;
  for (size_t i = 0; i < specs.size(); ++i) {
    cols.push_back(qel::select::ParseColumnSpec(specs[i]));
    // Starting from the title's width keeps a shown column from becoming narrower than its
    // heading.
    widest_[i] = qel::select::ColumnTextWidth(cols[i].Title(), 13);
  }
  qel::settings::Win32SettingIo io;
  bool tableFault = false;
  for (const WIN32_FIND_DATAA& fd : FindFiles(qel::select::JoinFolder(g_startDir, "*.VDT"), 100000)) {
    const std::string path = qel::select::JoinFolder(g_startDir, fd.cFileName);
    qel::select::KeylessValues keyless;
    // A file that cannot be converted, or fails the comparison when it is on, is left out without
    // a message.
    if (!VdtToIni(databaseCheck_, path, tempIni_, &keyless.iniFileName, &keyless.iniFileDate)) continue;
    // The same temporary file holds every database in turn: the profile
    // functions must not answer from what they cached of the previous one.
    WritePrivateProfileStringA(nullptr, nullptr, nullptr, tempIni_.c_str());
    keyless.vdtFileName = fd.cFileName;
    keyless.vdtFileDate = FileDateText(fd.ftLastWriteTime);
    char number[16];
    // Left-aligned in three places: the seventh file gives "7" and two blanks.
    snprintf(number, sizeof number, "%-3d", count_ + 1);
    const int row = list_.AddRow(number);
    // A row that could not be added changes neither files_ nor count_, so the next file takes the
    // same number.
    if (row < 0) continue;
    files_.resize(static_cast<size_t>(row) + 1);
    files_[static_cast<size_t>(row)] = path;
    // Column 0 already holds the number set by AddRow.
    for (size_t c = 1; c < cols.size(); ++c) {
      bool ok = true;
      const std::string text = qel::select::ColumnValue(io, tempIni_, cols[c], keyless, &ok);
      // The fault is only remembered here, so a bad column table gives one message after the loop
      // instead of one for each cell.
      tableFault = tableFault || !ok;
      // An empty value leaves hasContent_ false, which keeps a hidable column closed in supervisor
      // mode too.
      if (text.empty()) continue;
      list_.SetText(row, static_cast<int>(c), text);
      widest_[c] = std::max(widest_[c], qel::select::ColumnTextWidth(text, 13));
      hasContent_[c] = true;
    }
    ++count_;
  }
  if (tableFault) MessageBoxA(GetSafeHwnd(), "Program ERROR, please call VD", "ERROR", MB_OK | MB_ICONSTOP);
  SetItemTextF(IDC_SEL_COUNT, "%d", count_);
  ShowColumns();
  DeleteFileA(tempIni_.c_str());
}

void CVdtSelectDlg::ShowColumns() {
  for (size_t c = 0; c < widest_.size(); ++c) {
    const bool hidable = static_cast<int>(c) >= kFirstHidden && static_cast<int>(c) <= kLastHidden;
    int width = widest_[c];
    // Column 10 gets its widest text's width in supervisor mode if some row filled it, and 0
    // otherwise. Width 0 hides the column but keeps its texts and index.
    if (hidable) width = supervisor_ && hasContent_[c] ? widest_[c] : 0;
    list_.SetColumnWidth(static_cast<int>(c), width);
  }
}

LRESULT CVdtSelectDlg::OnNotify(WPARAM, LPARAM lp) {
  const auto* hdr = reinterpret_cast<const NMHDR*>(lp);
  if (hdr->idFrom != IDC_SEL_LIST || hdr->code != static_cast<UINT>(NM_CUSTOMDRAW)) return 0;
  ListColours colours;
  colours.by = ListColours::By::Row;
  colours.table = kVdtColours;
  colours.count = 5;
  return ListCustomDraw(lp, colours);
}

void CVdtSelectDlg::OnOK() {
  if (count_ == 0) {
    MessageBoxA(GetSafeHwnd(), "No available VDT Setting file found\n\nPlease EXIT this tool and ask ENGINEER for the database",
                "Error", MB_OK | MB_ICONSTOP);
    return;
  }
  const int row = list_.FirstSelectedOrFocused();
  // HasSelection is asked as well because the row may come from the focus alone, which is not a
  // choice. The bound guards the access to files_.
  if (!list_.HasSelection() || row < 0 || static_cast<size_t>(row) >= files_.size()) {
    MessageBoxA(GetSafeHwnd(), "No SETTING selected, Please choice one", "ERROR", MB_OK | MB_ICONSTOP);
    return;
  }
  const std::string file = files_[static_cast<size_t>(row)];
  const std::string iniPath = qel::select::JoinFolder(g_startDir, "VDUSBMP.INI");
  // The file may have changed or gone since the list was filled: without
  // a fresh VDUSBMP.INI the run would use whatever an earlier start left.
  std::string why;
  // The 0 leaves out the database comparison, so this can fail only on reading, parsing or
  // writing.
  if (!VdtToIni(0, file, iniPath, nullptr, nullptr, &why)) {
    MessageBoxA(GetSafeHwnd(),
                ("### Warning ... ...\n\n" + file + "\ncannot be converted: " + why + ".\nplease select another one")
                    .c_str(),
                "ERROR", MB_OK | MB_ICONSTOP);
    return;
  }
  // Both texts are cut to 79 characters before they go to the globals and the log.
  g_settingPn = list_.Text(row, 1).substr(0, 79);
  g_settingNote = list_.Text(row, 2).substr(0, 79);
  const std::string name = list_.Text(row, 60);
  AppendSelectLog("Select_VDT.log", qel::select::VdtSelectLogEntry(LocalTimeText(), g_settingPn, g_settingNote, name));
  g_vdtCounterKey = name;
  EndDialog(IDOK);
}

// Entering supervisor mode needs the password, leaving it does not. The button names the mode that
// the next press leads to.
void CVdtSelectDlg::OnSupervisor() {
  if (supervisor_) {
    supervisor_ = false;
    SetItemText(IDC_SEL_SUPERVISOR, "&Supervisor");
  } else {
    if (!AskSupervisorPassword(GetSafeHwnd(), password_)) return;
    supervisor_ = true;
    SetItemText(IDC_SEL_SUPERVISOR, "&Normal Mode");
  }
  for (int id : {IDC_SEL_INI_TO_VDT, IDC_SEL_VDT_TO_INI, IDC_SEL_REFRESH}) ShowItem(id, supervisor_);
  ShowColumns();
}

void CVdtSelectDlg::OnRefresh() {
  list_.DeleteAll();
  FillList();
}

void CVdtSelectDlg::OnIniToVdt() {
  const std::string chosen = AskFileName(GetSafeHwnd(), false, "*.INI", "KLN2.INI",
                                         "USB Setting(*.INI)|*.INI|All files(*.*)|*.*|",
                                         "Please Select the original INI file ... ");
  if (chosen.empty()) return;
  // The upper-case path is also what goes into the VDT file and its database record; Windows opens
  // the file in either case.
  const std::string input = Upper(chosen);
  const std::string output = qel::select::VdtOutputPath(input);
  const std::string ask = "Convert\n\n" + input + "\n\nto\n\n" + output;
  if (MessageBoxA(GetSafeHwnd(), ask.c_str(), "", MB_YESNO | MB_ICONINFORMATION) != IDYES) return;
  std::vector<uint8_t> ini;
  std::string date;
  // One byte more than kVdtMaxIni is requested, so an oversized INI is not cut down to a length
  // that looks acceptable.
  if (!ReadFileHead(input, qel::select::kVdtMaxIni + 1, &ini) || !LastWriteText(input, &date)) {
    MessageBoxA(GetSafeHwnd(), "### Err: Input File Read Error", "", MB_OK | MB_ICONSTOP);
    return;
  }
  const qel::select::VdtBuilt built = qel::select::BuildVdtFile(ini, input, date);
  if (built.error != qel::select::VdtBuildError::None) {
    MessageBoxA(GetSafeHwnd(), qel::select::VdtBuildErrorText(built.error), "", MB_OK | MB_ICONSTOP);
    return;
  }
  if (!WriteWholeFile(output, built.bytes.data(), built.bytes.size())) {
    MessageBoxA(GetSafeHwnd(), "### Err: Output File Open Error", "", MB_OK | MB_ICONSTOP);
    return;
  }
  // The record is added only after the VDT file was written. It uses the same checksum, name and
  // date as the file, which are the values VdtToIni compares later.
  qel::settings::Win32SettingIo io;
  const std::string value = qel::select::VdtDatabaseValue(built.checksum, input, date);
  io.WriteProfileValue("VDT Database", qel::select::VdtDatabaseKey(built.checksum).c_str(),
                       qel::select::QuoteProfileValue(value).c_str(), g_toolIniPath);
}

// Cancelling either file dialog or answering No ends the command with nothing written. The
// conversion runs without the database comparison and reports only failures.
void CVdtSelectDlg::OnVdtToIni() {
  const std::string input = AskFileName(GetSafeHwnd(), false, "*.VDT", "VD_USB.VDT",
                                        "USB Setting(*.VDT)|*.VDT|All files(*.*)|*.*|",
                                        "Please Select the Input VDT file ... ");
  if (input.empty()) return;
  const std::string output = AskFileName(GetSafeHwnd(), true, "*.INI", "VD_USB.INI",
                                         "USB Setting(*.INI)|*.INI|All files(*.*)|*.*|",
                                         "Please Select the Output INI file ... ");
  if (output.empty()) return;
  const std::string ask = "Convert\n\n" + input + "\n\nto\n\n" + output;
  if (MessageBoxA(GetSafeHwnd(), ask.c_str(), "", MB_YESNO | MB_ICONQUESTION) != IDYES) return;
  std::string why;
  if (!VdtToIni(0, input, output, nullptr, nullptr, &why))
    MessageBoxA(GetSafeHwnd(), ("### Err: " + input + " is not converted: " + why).c_str(), "", MB_OK | MB_ICONSTOP);
}
