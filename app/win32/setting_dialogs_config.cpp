/*
 * Runs the configuration dialog, starts the setting selection dialogs and stores the T1/T2 choice.
 * OnInitDialog loads the settings into values_, shows them and unlocks the controls at once if the
 * password is empty; otherwise OnPassword unlocks them. Pressing OK reads the controls back and
 * hands them to ApplyConfig, and a refused value keeps the dialog open. The boundary pair and a
 * changed password take effect immediately, so cancelling does not undo them.
 */
#include <windows.h>
#include <commctrl.h>

#include <algorithm>

#include "settings/select/password_cipher.h"
#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "settings/select/vdt_file.h"
#include "settings/tool_ini.h"
#include "app/win32/setting_dialogs.h"
#include "app/win32/setting_io_win32.h"
#include "res/resource.h"

namespace {

// UnlockControls enables these. OnInitDialog does not disable them, so the lock relies on the
// dialog template creating them disabled.
const int kLockedControls[] = {IDC_CFG_PRODUCT,      IDC_CFG_VENDOR,       IDC_CFG_VID,          IDC_CFG_PID,
                               IDC_CFG_SCAN_TEST,    IDC_CFG_EVERY_BLOCK,  IDC_CFG_DEVICE_SIZE,  IDC_CFG_HIGH,
                               IDC_CFG_LOW,          IDC_CFG_GET_BOUNDARY, IDC_CFG_SET_BOUNDARY, IDC_CFG_CHANGE_PASSWORD,
                               IDC_CFG_T1,           IDC_CFG_T1T2};
const int kFeatureRadios[] = {IDC_CFG_FEATURE0, IDC_CFG_FEATURE1, IDC_CFG_FEATURE2, IDC_CFG_FEATURE3};
constexpr const char* kNumberMessage = qel::select::kConfigNumberMessage;
constexpr const char* kWrongPassword = "Your PASSWORD is not correct";

}  // namespace

CConfigDlg::CConfigDlg(bool plain, HWND parent) : CDialog(IDD_CONFIG, parent), plain_(plain) {
  MapCommand(IDC_CFG_PASSWORD, &CConfigDlg::OnPassword);
  MapCommand(IDC_CFG_CHANGE_PASSWORD, &CConfigDlg::OnChangePassword);
  MapCommand(IDC_CFG_GET_BOUNDARY, &CConfigDlg::OnGetBoundary);
  MapCommand(IDC_CFG_SET_BOUNDARY, &CConfigDlg::OnSetBoundary);
  MapCommand(IDC_CFG_SCAN_TEST, &CConfigDlg::OnScanTest);
}

BOOL CConfigDlg::OnInitDialog() {
  values_ = qel::select::ConfigFromSettings(g_mpSettings, g_preformatOptions);
  // At most 16 is passed on to ApplyConfig, so a DutCount of 20 counts as 16.
  dutCount_ = static_cast<uint8_t>(std::min<int>(g_mpSettings.DutCount, 16));
  namesLocked_ = g_mpSettings.FLASH_OP == 4;
  const std::pair<int, int> limits[] = {{IDC_CFG_VID, 4},         {IDC_CFG_PID, 4},  {IDC_CFG_VENDOR, 8},
                                        {IDC_CFG_PRODUCT, 16},    {IDC_CFG_DEVICE_SIZE, 5},
                                        {IDC_CFG_HIGH, 5},        {IDC_CFG_LOW, 5}};
  // EM_LIMITTEXT limits what the user types, not text set by the program, so ShowValues can still
  // show a longer stored value.
  for (const auto& [id, n] : limits) SendMessageA(Item(id), EM_LIMITTEXT, static_cast<WPARAM>(n), 0);
  // The check boxes must be filled before UnlockControls runs, because it reads the scan test box
  // to decide about the every-block box.
  ShowValues();
  password_ = ReadOperatorPassword();
  if (password_.empty()) UnlockControls();
  return TRUE;
}

void CConfigDlg::ShowValues() {
  SetItemText(IDC_CFG_VID, values_.vid.c_str());
  SetItemText(IDC_CFG_PID, values_.pid.c_str());
  SetItemText(IDC_CFG_VENDOR, values_.vendor.c_str());
  SetItemText(IDC_CFG_PRODUCT, values_.product.c_str());
  SetItemText(IDC_CFG_DEVICE_SIZE, values_.deviceSize.c_str());
  SetItemText(IDC_CFG_HIGH, values_.high.c_str());
  SetItemText(IDC_CFG_LOW, values_.low.c_str());
  for (int i = 0; i < 4; ++i) SetChecked(kFeatureRadios[i], values_.feature == i);
  SetChecked(IDC_CFG_SCAN_TEST, values_.test);
  SetChecked(IDC_CFG_EVERY_BLOCK, values_.testAllBlock);
  // Every value but 2 shows as T1, and ReadControls turns it into 1, so a loaded 0 comes back as
  // 1.
  SetChecked(IDC_CFG_T1, values_.t1t2 != 2);
  SetChecked(IDC_CFG_T1T2, values_.t1t2 == 2);
}

// The feature buttons are not read, so values_.feature keeps the value it was loaded with.
void CConfigDlg::ReadControls() {
  values_.vid = ItemText(IDC_CFG_VID);
  values_.pid = ItemText(IDC_CFG_PID);
  values_.vendor = ItemText(IDC_CFG_VENDOR);
  values_.product = ItemText(IDC_CFG_PRODUCT);
  values_.deviceSize = ItemText(IDC_CFG_DEVICE_SIZE);
  values_.high = ItemText(IDC_CFG_HIGH);
  values_.low = ItemText(IDC_CFG_LOW);
  values_.test = IsChecked(IDC_CFG_SCAN_TEST);
  values_.testAllBlock = IsChecked(IDC_CFG_EVERY_BLOCK);
  values_.t1t2 = IsChecked(IDC_CFG_T1T2) ? 2 : 1;
}

// The order matters: the whole list is enabled first, then the exceptions are taken back.
// Reversed, the loop would reopen the name fields that namesLocked_ keeps shut.
void CConfigDlg::UnlockControls() {
  for (int id : kLockedControls) EnableItem(id, true);
  if (namesLocked_)
    for (int id : {IDC_CFG_VID, IDC_CFG_PID, IDC_CFG_VENDOR, IDC_CFG_PRODUCT}) EnableItem(id, false);
  EnableItem(IDC_CFG_EVERY_BLOCK, IsChecked(IDC_CFG_SCAN_TEST));
  // The plain build has no T2 pass to choose.
  if (plain_) EnableItem(IDC_CFG_T1T2, false);
  ShowItem(IDC_CFG_CHANGE_PASSWORD, true);
}

void CConfigDlg::OnPassword() {
  if (!password_.empty()) {
    CPasswordDlg dlg(GetSafeHwnd());
    if (dlg.DoModal() != IDOK) return;
    if (dlg.Text() != password_) {
      MessageBoxA(GetSafeHwnd(), kWrongPassword, "", MB_OK | MB_ICONSTOP);
      return;
    }
  }
  UnlockControls();
}

void CConfigDlg::OnChangePassword() {
  CChangePasswordDlg dlg(GetSafeHwnd());
  if (dlg.DoModal() != IDOK) return;
  if (dlg.oldText != password_) {
    MessageBoxA(GetSafeHwnd(), kWrongPassword, "", MB_OK | MB_ICONSTOP);
    return;
  }
  if (dlg.newText != dlg.confirmText) {
    MessageBoxA(GetSafeHwnd(), "Your new PASSWORD is not confirmed", "", MB_OK | MB_ICONSTOP);
    return;
  }
  if (!qel::select::PasswordIsStorable(dlg.newText)) {
    // Stored, such a password would decipher to another text and lock
    // every operator out.
    MessageBoxA(GetSafeHwnd(),
                "The new PASSWORD can use letters, digits, blanks and signs up to 'y' (no 'z', '{', '|', '}', '~'),"
                " at most 62 characters.\nThe PASSWORD was not changed.",
                "", MB_OK | MB_ICONSTOP);
    return;
  }
  if (!WriteOperatorPassword(dlg.newText)) {
    MessageBoxA(GetSafeHwnd(), ("The new PASSWORD could not be written to\n" + PasswordIniPath() +
                                "\nThe PASSWORD was not changed.").c_str(), "", MB_OK | MB_ICONSTOP);
    return;
  }
  // Updated only after the write succeeded, so the password this dialog compares with matches the
  // stored one.
  password_ = dlg.newText;
}

// Parses one field and, if that fails, names it in the message, moves the focus there and leaves
// *value untouched. Some callers use it for the check alone and ignore the number.
bool CConfigDlg::NumberOf(int id, const char* what, int32_t* value) {
  const auto v = qel::select::ParseConfigNumber(ItemText(id));
  if (!v) {
    MessageBoxA(GetSafeHwnd(), (std::string(what) + ": " + kNumberMessage).c_str(), "", MB_OK | MB_ICONEXCLAMATION);
    SetFocus(Item(id));
    return false;
  }
  *value = *v;
  return true;
}

void CConfigDlg::OnGetBoundary() {
  const auto out = qel::select::GetBoundary(ItemText(IDC_CFG_DEVICE_SIZE));
  // NumberOf is called here for its message and focus, on the same text that GetBoundary refused.
  if (out.refusedByDataCheck) {
    int32_t unused = 0;
    NumberOf(IDC_CFG_DEVICE_SIZE, "Device Size", &unused);
  }
  for (const char* m : out.messages) MessageBoxA(GetSafeHwnd(), m, "", MB_OK);
  // Without a row both boundary fields keep their text. With one, only the fields are filled; the
  // settings are not changed here.
  if (!out.row) return;
  SetItemTextF(IDC_CFG_HIGH, "%d", out.row->high);
  SetItemTextF(IDC_CFG_LOW, "%d", out.row->low);
}

void CConfigDlg::OnSetBoundary() {
  int32_t high = 0, low = 0;
  // Both numbers must parse before either is stored, so a bad field cannot leave the pair half
  // updated. A bad high value also skips the test of the low one, so one message appears.
  if (!NumberOf(IDC_CFG_HIGH, "Boundary High", &high) || !NumberOf(IDC_CFG_LOW, "Boundary Low", &low)) return;
  // At once, even when the dialog is cancelled afterwards.
  g_mpSettings.BOUNDARY_CHECK = high;
  g_mpSettings.BOUNDARY_CHECK_LOW = low;
  MessageBoxA(GetSafeHwnd(), "Setting Boundary Check OK", "", MB_OK);
}

void CConfigDlg::OnScanTest() { EnableItem(IDC_CFG_EVERY_BLOCK, IsChecked(IDC_CFG_SCAN_TEST)); }

void CConfigDlg::OnOK() {
  ReadControls();
  int32_t unused = 0;
  if (!NumberOf(IDC_CFG_DEVICE_SIZE, "Device Size", &unused)) return;
  std::string message;
  if (!qel::select::ApplyConfig(values_, dutCount_, &g_mpSettings, &g_preformatOptions, &message)) {
    MessageBoxA(GetSafeHwnd(), message.c_str(), "", MB_OK | MB_ICONEXCLAMATION);
    return;
  }
  // The T1T2 button may still be checked from the loaded settings although it is disabled, so the
  // plain build forces the choice to 1 once ApplyConfig has accepted the values.
  if (plain_) values_.t1t2 = 1;
  EndDialog(IDOK);
}

// ---------------------------------------------------------------------------

bool RunSettingSelection(SettingSelection selection, int enableMouseSelect) {
  // True means that a dialog ended with IDOK; cancelling and a selection with no dialog both give
  // false.
  switch (selection) {
    case SettingSelection::QelRecords: {
      CQelSelectDlg dlg(g_settingMode);
      return dlg.DoModal() == IDOK;
    }
    case SettingSelection::VdtDatabase: {
      CVdtSelectDlg dlg;
      return dlg.DoModal() == IDOK;
    }
    case SettingSelection::IniList: {
      CIniSelectDlg dlg(enableMouseSelect);
      return dlg.DoModal() == IDOK;
    }
    default:
      MessageBoxA(nullptr,
                  ("Setting_Mode " + std::to_string(g_settingMode) +
                   " chooses the setting in a selection dialog that this program does not have yet.\n"
                   "Set [INI] Setting_Mode in " + g_toolIniPath + " to 0 to use it as the setting INI.").c_str(),
                  "", MB_OK);
      return false;
  }
}

void StoreT1T2Choice(const std::string& toolIni, bool plain, int t1t2) {
  // Only a non-plain build with exactly 2 gives 2: plain with 2 gives 1, and non-plain with 0
  // gives 1. The same mode goes to the running settings and to the INI.
  const int mode = plain || t1t2 != 2 ? 1 : 2;
  g_mpSettings.T1T2Function = mode;
  qel::settings::Win32SettingIo io;
  qel::settings::WriteT1T2Function(io, toolIni, mode);
}

