/*
 * Runs the modal window in which the setting INI is chosen, either by a check message that arrives
 * while the serial link is open or by the operator. OnInitDialog publishes the window and opens
 * the port; Rx, Tx and check notes then arrive as posted messages and are handled on the dialog's
 * thread. g_handlerManagerWnd doubles as the sign that the dialog still accepts a setting:
 * accepting or cancelling clears it before EndDialog. An accepted setting leaves the port open,
 * while Cancel closes it.
 */
#include "app/win32/handler_manager_dlg.h"

#include <commdlg.h>

#include <cstdio>
#include <ctime>

#include "app/handler/handler_windows.h"
#include "app/handler/rs232_handler.h"
#include "app/run/counters.h"
#include "settings/tool_ini.h"
#include "app/startup.h"
#include "app/win32/handler_links_win32.h"
#include "app/win32/messages.h"
#include "app/win32/setting_io_win32.h"
#include "drive/serial_number.h"
#include "res/resource.h"

namespace {

using namespace qel::handler;

CAutoHandlerManagerDlg::IniSelector g_iniSelector;

// Locked together while the port is open, since a change would not reach the open port.
const int kComboIds[] = {IDC_HM_PORT, IDC_HM_BAUD, IDC_HM_DATA_BITS, IDC_HM_PARITY, IDC_HM_STOP_BITS};

// The position in items is the value kept in SerialSettings, so the order matters: with "4800",
// "9600" and so on, index 1 stands for 9600.
void FillCombo(HWND combo, std::initializer_list<const char*> items, int selected) {
  for (const char* s : items) SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
  SendMessageA(combo, CB_SETCURSEL, selected, 0);
}

// CB_ERR means that nothing is selected.
int ComboIndex(HWND combo, int fallback) {
  const LRESULT i = SendMessageA(combo, CB_GETCURSEL, 0, 0);
  return i == CB_ERR ? fallback : static_cast<int>(i);
}

std::string Now(const char* format) { return FormatLocalTime(format, qel::LocalTimeNow()); }

// Reads [OEM] PN and Note of the chosen setting for start-up.
void TakeSettingTexts(const std::string& path) {
  qel::settings::Win32SettingIo io;
  g_settingPn = CutAtSemicolon(io.ProfileString("OEM", "PN", "", path, 80));
  g_settingNote = CutAtSemicolon(io.ProfileString("OEM", "Note", "", path, 80));
}

}  // namespace

void CAutoHandlerManagerDlg::SetIniSelector(IniSelector selector) { g_iniSelector = std::move(selector); }

CAutoHandlerManagerDlg::CAutoHandlerManagerDlg(int mouseSelect, HWND parent)
    : CDialog(IDD_AUTO_HANDLER_MANAGER, parent), mouseSelect_(mouseSelect) {
  MapCommand(IDC_HM_ACTIVE, &CAutoHandlerManagerDlg::OnActivate);
  MapCommand(IDC_HM_MANUAL_SELECT, &CAutoHandlerManagerDlg::OnManualSelect);
  // These three are the notes PostManager posts; handled here on the dialog's thread, they may
  // write to the log list directly.
  MapMessage(WM_QEL_HM_RX, &CAutoHandlerManagerDlg::OnRx);
  MapMessage(WM_QEL_HM_TX, &CAutoHandlerManagerDlg::OnTx);
  MapMessage(WM_QEL_HM_CHECK_INI, &CAutoHandlerManagerDlg::OnCheckIni);
}

CAutoHandlerManagerDlg::~CAutoHandlerManagerDlg() {
  HWND self = GetSafeHwnd();
  // Clears the entry only while it still names this window, so the entry of another manager is
  // left alone.
  g_handlerManagerWnd.compare_exchange_strong(self, nullptr);
}

BOOL CAutoHandlerManagerDlg::OnInitDialog() {
  // Has to come before OpenPort, which starts the receiving thread: its first note must already
  // find the window.
  g_handlerManagerWnd.store(GetSafeHwnd());
  SetTitle("Vexal Droam Tebrix, USB Mass Production Auto Handler Manager Ver 1.00");
  SendDlgItemMessageA(GetSafeHwnd(), IDC_HM_LOG, LB_RESETCONTENT, 0, 0);
  FillCombo(Item(IDC_HM_PORT), {"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8", "COM9", "COM10"},
            settings_.portIndex);
  FillCombo(Item(IDC_HM_BAUD), {"4800", "9600", "19200", "38400", "115200"}, settings_.baudIndex);
  FillCombo(Item(IDC_HM_DATA_BITS), {"7", "8"}, settings_.dataBitsIndex);
  FillCombo(Item(IDC_HM_PARITY), {"NONE", "ODD", "EVEN"}, settings_.parityIndex);
  FillCombo(Item(IDC_HM_STOP_BITS), {"1", "1.5", "2"}, settings_.stopIndex);
  OpenPort();
  return TRUE;
}

// The receiving thread starts last, when the controls and active_ already show an open port. After
// a failure the combo boxes keep their state, so the operator can pick another port, and the box
// is unticked so that the next click tries again.
void CAutoHandlerManagerDlg::OpenPort() {
  if (g_rs232Handler.Open(settings_)) {
    Log(SerialOpenLogText(settings_));
    SetChecked(IDC_HM_ACTIVE, true);
    SetItemText(IDC_HM_ACTIVE, "Activate");
    EnableCombos(false);
    active_ = true;
    g_rs232Handler.StartThread();
  } else {
    Log("### Err:RS232 open fail ###");
    SetChecked(IDC_HM_ACTIVE, false);
    SetItemText(IDC_HM_ACTIVE, "In-Activate");
    active_ = false;
  }
}

// With nothing selected the fallbacks give COM1, 9600 baud, 8 data bits, no parity and 1 stop bit.
void CAutoHandlerManagerDlg::ReadCombos() {
  settings_.portIndex = ComboIndex(Item(IDC_HM_PORT), 0);
  settings_.baudIndex = ComboIndex(Item(IDC_HM_BAUD), 1);
  settings_.dataBitsIndex = ComboIndex(Item(IDC_HM_DATA_BITS), 1);
  settings_.parityIndex = ComboIndex(Item(IDC_HM_PARITY), 0);
  settings_.stopIndex = ComboIndex(Item(IDC_HM_STOP_BITS), 0);
}

void CAutoHandlerManagerDlg::EnableCombos(bool enable) {
  for (int id : kComboIds) EnableItem(id, enable);
}

// The box's state after the click decides: ticked opens with the values just read from the combo
// boxes, cleared closes the port and frees them for changes.
void CAutoHandlerManagerDlg::OnActivate() {
  ReadCombos();
  if (IsChecked(IDC_HM_ACTIVE)) {
    OpenPort();
    return;
  }
  // The receiving thread ends before the port goes (Close waits for it).
  if (g_rs232Handler.IsOpen()) g_rs232Handler.Close();
  Log("RS232 closing ... ...");
  active_ = false;
  EnableCombos(true);
  SetItemText(IDC_HM_ACTIVE, "In-Activate");
}

bool CAutoHandlerManagerDlg::PickIniFile() {
  qel::settings::Win32SettingIo io;
  const std::string folder = qel::settings::ReadSettingFolder(io, g_toolIniPath, ".");
  char file[MAX_PATH] = {};
  OPENFILENAMEA ofn = {};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = GetSafeHwnd();
  // The filter is a list of pairs ended by an empty string; the literal's own terminator supplies
  // the last zero.
  ofn.lpstrFilter = "Setting INI (*.ini)\0*.ini\0";
  ofn.lpstrFile = file;
  ofn.nMaxFile = sizeof file;
  ofn.lpstrInitialDir = folder.c_str();
  // OFN_NOCHANGEDIR keeps the process's current folder, on which relative paths such as the "."
  // fallback above depend.
  ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
  if (!GetOpenFileNameA(&ofn)) return false;
  SetSettingIniPathLocked(file);
  TakeSettingTexts(file);
  return true;
}

void CAutoHandlerManagerDlg::OnManualSelect() {
  const bool chosen = g_iniSelector ? g_iniSelector(mouseSelect_) : PickIniFile();
  if (!chosen) return;
  // Cleared before the dialog ends, so a check still in the queue finds another value in
  // OnCheckIni and does nothing.
  g_handlerManagerWnd.store(nullptr);
  EndDialog(IDOK);
}

LRESULT CAutoHandlerManagerDlg::OnRx(WPARAM, LPARAM) {
  Log("Rx:" + RxDisplay());
  return 0;
}

LRESULT CAutoHandlerManagerDlg::OnTx(WPARAM, LPARAM) {
  Log("Tx:" + TxDisplay());
  return 0;
}

// Runs when a setting file has been named. A file that opens is accepted: its texts are taken, the
// handler is answered and the dialog ends. Otherwise the failure is answered and the dialog stays
// open for the next name.
LRESULT CAutoHandlerManagerDlg::OnCheckIni(WPARAM, LPARAM) {
  // A check that arrives after the dialog accepted a setting changes nothing.
  if (g_handlerManagerWnd.load() != GetSafeHwnd()) return 0;
  const std::string path = SettingIniPathSnapshot();
  Log("### Checking INI file:" + path + " ###");
  // Opening is the whole test; the content is not checked. The file is closed at once because
  // TakeSettingTexts reads it by its path.
  FILE* f = std::fopen(path.c_str(), "r");
  if (f) {
    std::fclose(f);
    TakeSettingTexts(path);
    Log("   PN:  " + g_settingPn);
    Log("   Note:" + g_settingNote);
    qel::run::AppendLog(g_logDir, "Select_INI.log",
                        "\n\n" + Now("%Y-%m-%d %H:%M:%S") + "\n\t   PN  : " + g_settingPn + "\n\t   Note: " +
                            g_settingNote + "\n\t   INI_File=" + path);
    if (g_rs232Handler.IsOpen()) {
      Log("Tx:DOWNLOADINIOK");
      // The answer goes out before the dialog ends, while the port is known to be open; a closed
      // port only skips the answer.
      g_rs232Handler.Send("DOWNLOADINIOK");
    }
    g_handlerManagerWnd.store(nullptr);
    EndDialog(IDOK);
    return 0;
  }
  if (g_rs232Handler.IsOpen()) {
    Log("Tx:DOWNLOADINI Fail");
    g_rs232Handler.Send("DOWNLOADINI Fail");
  }
  return 0;
}

void CAutoHandlerManagerDlg::OnCancel() {
  // The program ends without the main dialog: the link goes with it.
  g_handlerManagerWnd.store(nullptr);
  g_rs232Handler.Close();
  EndDialog(IDCANCEL);
}

// Covers a window that is destroyed without an accepted setting or a cancel; after those the entry
// is already null.
void CAutoHandlerManagerDlg::OnDestroy() {
  HWND self = GetSafeHwnd();
  g_handlerManagerWnd.compare_exchange_strong(self, nullptr);
}

void CAutoHandlerManagerDlg::Log(const std::string& text) {
  const std::string line = Now("%Y-%m-%d %H:%M") + " " + text;
  HWND list = Item(IDC_HM_LOG);
  if (!list) return;
  const LRESULT i = SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line.c_str()));
  // Selecting the new line scrolls the list to it. LB_ERR and LB_ERRSPACE mean that no line was
  // added.
  if (i != LB_ERR && i != LB_ERRSPACE) SendMessageA(list, LB_SETCURSEL, i, 0);
}

std::string CAutoHandlerManagerDlg::LogText() const {
  std::string all;
  HWND list = Item(IDC_HM_LOG);
  const LRESULT n = list ? SendMessageA(list, LB_GETCOUNT, 0, 0) : 0;
  for (LRESULT i = 0; i < n; ++i) {
    const LRESULT len = SendMessageA(list, LB_GETTEXTLEN, i, 0);
    // Skips empty lines and also LB_ERR, which is negative.
    if (len <= 0) continue;
    // LB_GETTEXTLEN leaves out the terminator that LB_GETTEXT writes, hence one more byte here and
    // the cut after it.
    std::string line(size_t(len) + 1, '\0');
    SendMessageA(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(line.data()));
    line.resize(size_t(len));
    all += line + "\n";
  }
  return all;
}

// A dialog that could not be created returns -1 and so counts as not accepted.
bool RunAutoHandlerManager(int mouseSelect) {
  CAutoHandlerManagerDlg dlg(mouseSelect);
  return dlg.DoModal() == IDOK;
}
