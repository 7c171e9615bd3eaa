/*
 * Lights or puts out drive LEDs from a modal dialog. The radio buttons and the spin control settle
 * which drives are meant, Send turns that into device-table slots through TestUsbTargets, and
 * setLed_ carries out the command for each slot. Test must come before Stop, since only Test reads
 * the radio buttons into choice_.
 */
#include "plain/win32/test_usb_dialog.h"

#include <commctrl.h>

#include <algorithm>

#include "drive/device_table.h"
#include "drive/disk_commands.h"
#include "drive/scsi_transport.h"
#include "plain/plain_ui.h"
#include "res/resource.h"

namespace {

constexpr int kTestButton = IDC_RESET_COUNTER;  // 1113 "Test"
constexpr int kStopButton = IDC_STOP;           // 1096 "Stop"

// An empty slot is skipped. The device lock is held until the LED command has returned.
void DiskLayerLed(int slot, bool on) {
  const UdiskHandle h = udisk_GetDeviceHandle(slot);
  if (h == UDISK_NO_HANDLE) return;
  UdiskDeviceLock lock(h);
  udisk_SetLed(h, on ? 1 : 0, 0xFF);  // its failure is not reported
}

}  // namespace

// The count is clamped before it narrows to uint8_t: 300 becomes 255, where a bare cast would give
// 44.
CTestUsbDlg::CTestUsbDlg(HWND parent, int deviceCount)
    : CDialog(IDD_TEST_USB, parent), deviceCount_(uint8_t(std::clamp(deviceCount, 0, 255))), setLed_(DiskLayerLed) {
  MapCommand(kTestButton, &CTestUsbDlg::OnTest);
  MapCommand(kStopButton, &CTestUsbDlg::OnStop);
  MapCommand(IDC_TEST_ALL, BN_CLICKED, [this] { EnableDeviceNumber(false); });
  MapCommand(IDC_TEST_SELECTED, BN_CLICKED, [this] { EnableDeviceNumber(true); });
  MapMessage(WM_NOTIFY, &CTestUsbDlg::OnNotify);
}

BOOL CTestUsbDlg::OnInitDialog() {
  HWND spin = Item(IDC_DEVICE_SPIN);
  SendMessageA(spin, UDM_SETRANGE32, 1, 16);
  // 0 lies below the range just set, so the control settles on 1, the same as deviceNumber_.
  SendMessageA(spin, UDM_SETPOS32, 0, 0);
  choice_ = 0;
  deviceNumber_ = 1;
  CheckRadioButton(GetSafeHwnd(), IDC_TEST_ALL, IDC_TEST_SELECTED, IDC_TEST_ALL);
  EnableDeviceNumber(false);
  SetItemTextF(IDC_DEVICE_NUMBER, "%d", deviceNumber_);
  if (deviceCount_ == 0) EnableItem(IDC_TEST_ALL, false);
  return TRUE;
}

void CTestUsbDlg::EnableDeviceNumber(bool enable) {
  EnableItem(IDC_DEVICE_NUMBER, enable);
  EnableItem(IDC_DEVICE_SPIN, enable);
}

// With neither button checked, choice_ keeps its former value.
void CTestUsbDlg::ReadControls() {
  if (IsChecked(IDC_TEST_SELECTED))
    choice_ = 1;
  else if (IsChecked(IDC_TEST_ALL))
    choice_ = 0;
}

// UDN_DELTAPOS arrives before the position moves, so the new number has to come from iPos and
// iDelta together.
LRESULT CTestUsbDlg::OnNotify(WPARAM, LPARAM lp) {
  const auto* hdr = reinterpret_cast<const NMHDR*>(lp);
  if (hdr && hdr->idFrom == IDC_DEVICE_SPIN && hdr->code == UDN_DELTAPOS) {
    const auto* ud = reinterpret_cast<const NMUPDOWN*>(lp);
    deviceNumber_ = uint8_t(qel::plain::SpinDeviceNumber(ud->iPos, ud->iDelta));
  }
  return 0;  // the change is allowed
}

void CTestUsbDlg::Send(bool on) {
  qel::plain::SlotDevice slots[16];
  for (int k = 0; k < 16; ++k) slots[k] = {udisk_GetDeviceHandle(k), udisk_GetDeviceType(k)};
  for (int k : qel::plain::TestUsbTargets(choice_, deviceNumber_, deviceCount_, slots)) setLed_(k, on);
}

void CTestUsbDlg::OnTest() {
  ReadControls();
  Send(true);
  EnableItem(kTestButton, false);
}

void CTestUsbDlg::OnStop() {
  // The selection of the last Test: the controls are not read again.
  Send(false);
  EnableItem(kTestButton, true);
}
