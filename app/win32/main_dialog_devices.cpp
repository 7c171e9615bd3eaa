/*
 * Shows the slot table in a report list, one row per slot, with a summary line below it. Opening
 * the dialog sets up the device tables, runs a full scan and fills the list. The OK button scans
 * again, and device arrivals and removals refresh the same view. Each route ends in one fill step,
 * which reads the rows from the shared slot table and takes from the scan result only the packed
 * counts for the summary.
 */
#include "app/win32/main_dialog_devices.h"

#include <commctrl.h>
#include <dbt.h>

#include <cstdio>
#include <string>

#include "app/win32/main_dialog_logic.h"
#include "app/win32/main_dialog_program.h"
#include "app/win32/variants/program_variant.h"
#include "drive/device_table.h"
#include "drive/scsi_transport.h"
#include "res/resource.h"

namespace {

// The handle is tested first, so a slot without one shows "-" whatever its type says. A board
// holding both functions is told apart by index: from UDISK_SENSOR_SLOT_BASE up it is the sensor
// half. Unmatched types count as drives only below UDISK_DUT_SLOTS.
const char* KindOf(int slot, const UdiskSlot& s) {
  if (s.handle == UDISK_NO_HANDLE) return "-";
  switch (s.type) {
    case BOARD_TESTER: return "Tester";
    case BOARD_SENSOR: return "Sensor";
    case BOARD_TESTER_SENSOR: return slot >= UDISK_SENSOR_SLOT_BASE ? "Tester+Sensor (sensor half)" : "Tester+Sensor";
    default: return slot < UDISK_DUT_SLOTS ? "Drive" : "?";
  }
}

void AddColumn(HWND list, int index, const char* text, int width) {
  LVCOLUMNA c = {};
  c.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
  c.pszText = const_cast<char*>(text);
  c.cx = width;
  c.iSubItem = index;
  SendMessageA(list, LVM_INSERTCOLUMNA, index, reinterpret_cast<LPARAM>(&c));
}

// Column 0 inserts the row and the other columns only set text in an existing one, so column 0
// must be written first and rows added in ascending order.
void SetCell(HWND list, int row, int col, const std::string& text) {
  LVITEMA it = {};
  it.iItem = row;
  it.iSubItem = col;
  it.mask = LVIF_TEXT;
  it.pszText = const_cast<char*>(text.c_str());
  if (col == 0) {
    SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&it));
  } else {
    SendMessageA(list, LVM_SETITEMTEXTA, row, reinterpret_cast<LPARAM>(&it));
  }
}

}  // namespace

CDeviceListDlg::CDeviceListDlg() : CDialog(IDD_DEVICE_LIST) {
  MapMessage(WM_DEVICECHANGE, &CDeviceListDlg::OnDeviceChange);
  MapMessage(QEL_MSG_HOST_DEVICE_CHANGE, [this](WPARAM, LPARAM) -> LRESULT {
    QelHostDeliverDeviceChanges(GetSafeHwnd());
    return 0;
  });
  MapMessage(WM_COPYDATA, [](WPARAM, LPARAM lp) -> LRESULT { return HandleHostControlCopyData(lp); });
}

BOOL CDeviceListDlg::OnInitDialog() {
  SetTitle((std::string(CurrentProgram().programName) + " - device table").c_str());
  if (HICON icon = LoadIconA(ResourceInstance(), MAKEINTRESOURCEA(IDR_MAINFRAME))) {
    SendMessageA(GetSafeHwnd(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
  }
  HWND list = Item(IDC_DEVICE_LIST);
  SendMessageA(list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES);
  AddColumn(list, 0, "Slot", 40);
  AddColumn(list, 1, "Kind", 150);
  AddColumn(list, 2, "Chip", 50);
  AddColumn(list, 3, "Letter", 50);
  AddColumn(list, 4, "Handle", 80);
  AddColumn(list, 5, "Position", 60);
  // The tables must be set up before the scan, whose results Fill then reads from them.
  InitDeviceTables();
  Fill(udisk_ScanDevices());
  QelHostAttachWindow(GetSafeHwnd());
  return TRUE;
}

// Rescans instead of closing: the base handler is not called, so the dialog stays open.
void CDeviceListDlg::OnOK() { Fill(udisk_ScanDevices()); }

void CDeviceListDlg::Fill(unsigned counts) {
  HWND list = Item(IDC_DEVICE_LIST);
  // Rows are rebuilt from nothing, since SetCell inserts on column 0 and would otherwise add a
  // second set.
  SendMessageA(list, LVM_DELETEALLITEMS, 0, 0);
  for (int i = 0; i < UDISK_SLOT_COUNT; ++i) {
    const UdiskSlot& s = g_udiskSlots[i];
    char buf[32];
    snprintf(buf, sizeof buf, "%d", i);
    SetCell(list, i, 0, buf);
    SetCell(list, i, 1, KindOf(i, s));
    bool open = s.handle != UDISK_NO_HANDLE;
    snprintf(buf, sizeof buf, "0x%02X", s.type);
    SetCell(list, i, 2, open ? buf : "");
    std::string letter;
    // Only volumes have letters: an ASPI device's mask is its slot bit.
    if (open && s.driveMask && g_udiskHandleMode) letter = std::string(1, qel_ui::DriveLetterOfMask(s.driveMask)) + ":";
    SetCell(list, i, 3, letter);
    snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(s.handle));
    SetCell(list, i, 4, open ? buf : "");
    snprintf(buf, sizeof buf, "%d", static_cast<int>(s.position));
    SetCell(list, i, 5, buf);
  }
  qel_ui::ScanCounts c = qel_ui::UnpackScanCounts(counts);
  std::string text = qel_ui::RescanStatus(false, c);
  if (g_udiskDupTesterId) text += ", duplicate tester id";
  if (g_udiskDupSensorId) text += ", duplicate sensor id";
  SetItemText(IDC_DEVICE_SUMMARY, text.c_str());
}

LRESULT CDeviceListDlg::OnDeviceChange(WPARAM event, LPARAM) {
  if (event == DBT_DEVICEARRIVAL || event == DBT_DEVICEREMOVECOMPLETE) {
    uint32_t removed = 0, added = 0;
    UdiskScanCounts counts = udisk_RefreshDevices(&removed, &added);
    // Outside the NT family a full scan follows the refresh, and its counts replace the refresh's.
    if (!g_udiskIsNt) counts = udisk_ScanDevices();
    Fill(counts);
  }
  // Other events also get TRUE, which for a removal query means consent.
  return TRUE;
}
