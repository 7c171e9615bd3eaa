// The main dialog's timers, device-change handling and socket indicators:
// what keeps the window current between runs on a floor of hot-plugged
// drives and boards.
#include <windows.h>
#include <dbt.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/run/run_clock.h"
#include "app/run_state.h"
#include "settings/mp_settings.h"
#include "app/win32/main_dialog.h"
#include "app/win32/variants/program_variant.h"
#include "drive/device_table.h"
#include "drive/scsi_transport.h"
#include "drive/usb_ports.h"
#include "drive/usb_tree.h"
#include "res/resource.h"

namespace {

// Windows' pop-ups: the standard dialog class and the commands that dismiss them.
constexpr const char* kDialogClass = "#32770";
// These values are sent as the wParam of WM_COMMAND: the control id in the low word and
// notification code 0 in the high word, the form of a button click.
constexpr WPARAM kCloseUnsafeRemoval = 8;
constexpr WPARAM kCloseSettingsChange = 7;
constexpr WPARAM kCancelNewHardware = 0x3025;
constexpr int kNewHardwareTextId = 1002;

// titles borrows the dialog's array for the length of one enumeration. Entries 0 and 1 are closed
// on sight, entry 2 is the wizard to look into.
struct PopupScan {
  const std::string* titles;
  HWND wizard = nullptr;
};

// Returns TRUE on each path, so one pass sees all top-level windows and can dismiss several
// pop-ups. Commands are posted, so a pop-up that does not respond cannot hold up this thread.
BOOL CALLBACK ClosePopup(HWND h, LPARAM lp) {
  auto* scan = reinterpret_cast<PopupScan*>(lp);
  char cls[16] = {};
  GetClassNameA(h, cls, sizeof cls);
  if (strcmp(cls, kDialogClass) != 0) return TRUE;
  char title[256] = {};
  GetWindowTextA(h, title, sizeof title);
  // An empty entry must be skipped, or it would match every dialog that has no title.
  if (!scan->titles[0].empty() && scan->titles[0] == title) {
    PostMessageA(h, WM_COMMAND, kCloseUnsafeRemoval, 0);
  } else if (!scan->titles[1].empty() && scan->titles[1] == title) {
    PostMessageA(h, WM_COMMAND, kCloseSettingsChange, 0);
  } else if (!scan->wizard && !scan->titles[2].empty() && scan->titles[2] == title) {
    // The title alone does not show that the wizard failed, so the window is only remembered;
    // ClosePopupWindows examines its pages afterwards.
    scan->wizard = h;
  }
  return TRUE;
}

struct WizardScan {
  std::string prefix;  // the first 20 characters of the failure text
  bool found = false;
};

// EnumChildWindows also visits nested children, so the page is found at whatever depth it sits.
// FALSE ends the search at the first match.
BOOL CALLBACK FindFailurePage(HWND child, LPARAM lp) {
  auto* scan = reinterpret_cast<WizardScan*>(lp);
  char cls[16] = {};
  GetClassNameA(child, cls, sizeof cls);
  if (strcmp(cls, kDialogClass) != 0) return TRUE;
  char text[64] = {};
  GetDlgItemTextA(child, kNewHardwareTextId, text, sizeof text);
  // strncmp stops at a common terminator, so two equal short texts, or two empty ones, would match
  // without the length test.
  if (strncmp(text, scan->prefix.c_str(), 20) == 0 && strlen(text) >= 20) {
    scan->found = true;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

void CQelMpDlg::ClosePopupWindows() {
  PopupScan scan{popupTitles_};
  EnumWindows(ClosePopup, reinterpret_cast<LPARAM>(&scan));
  // Entry 3 is the failure text and not a title. With fewer than 20 characters it is too short to
  // compare, and the wizard is left open.
  if (scan.wizard && popupTitles_[3].size() >= 20) {
    WizardScan ws{popupTitles_[3].substr(0, 20)};
    EnumChildWindows(scan.wizard, FindFailurePage, reinterpret_cast<LPARAM>(&ws));
    if (ws.found) PostMessageA(scan.wizard, WM_COMMAND, kCancelNewHardware, 0);
  }
}

// The scans pack their counts into one word; unpacking them here keeps counts_ in step with the
// latest scan.
void CQelMpDlg::StoreCounts(unsigned packed) {
  counts_ = qel_ui::UnpackScanCounts(packed);
}

// Board n owns the four captions from 4n: board 2 has 8 to 11. With ten slots shown, only 8 and 9
// of these are touched.
void CQelMpDlg::ShowSlotGroups() {
  for (int n = 0; n < UDISK_BOARD_SLOTS; ++n) {
    bool present = g_udiskSlots[UDISK_TESTER_SLOT_BASE + n].handle != UDISK_NO_HANDLE;
    for (int k = 4 * n; k < 4 * n + 4 && k < slotCount_; ++k) ShowItem(IDC_SLOT_CAPTION_FIRST + k, present);
  }
}

// The records are indexed by device slot i, the controls by position p. A drive in slot 2 at
// position 5 keeps record 2, but that record points to the sixth caption and picture.
void CQelMpDlg::ShowDriveCaptions() {
  for (int i = 0; i < UDISK_DUT_SLOTS; ++i) {
    if (!udisk_IsDeviceOpen(i)) continue;
    int p = udisk_GetDevicePosition(i);
    // A position outside the sixteen slot controls would name some other
    // window's control.
    if (p < 0 || p >= UDISK_DUT_SLOTS) continue;
    g_dutRecords[i].labelId = IDC_SLOT_CAPTION_FIRST + p;
    g_dutRecords[i].pictureControl = Item(IDC_SLOT_PICTURE_FIRST + p);
    std::string caption = qel_ui::DriveCaption(udisk_GetDriveMask(i), udisk_GetDeviceType(i));
    SetCaption(IDC_SLOT_CAPTION_FIRST + p, caption.c_str());
  }
}

// The hubs are scanned first, so the indicators are drawn from the port entries as they stand
// after the scan.
void CQelMpDlg::ScanHubPortsAndShowSockets() {
  for (int hub = 0; hub < USB_HUB_RECORD_COUNT; ++hub) usbtree_ScanHubPorts(hub);
  for (int j = 0; j < slotCount_ && j < USB_PORT_ENTRY_COUNT; ++j)
    SetSocketIndicator(j, g_usbPorts[j].present ? IDB_SOCKET_FULL : IDB_SOCKET_EMPTY, true);
}

void CQelMpDlg::OnFirstScanTimer() {
  // Stopped before anything else because the message boxes below run their own message loop, in
  // which a live timer could enter this handler again.
  StopTimer(TIMER_FIRST_SCAN);
  if (ctx_.settingMode == 8) {
    // Drives are placed by the hub port they sit on: find the hubs first.
    usbtree_FindHubs();
    ScanHubPortsAndShowSockets();
    std::string log = ctx_.logDir + "\\Select_INI.log";
    // The log is optional: if it cannot be opened, the scan goes on without it.
    if (FILE* f = fopen(log.c_str(), "a")) {
      fprintf(f, "\n\t   Hub[0] = %s", g_usbHubNames[0]);
      fprintf(f, "\n\t   Hub[1] = %s", g_usbHubNames[1]);
      fclose(f);
    }
    uint32_t removed = 0, added = 0;
    StoreCounts(udisk_RefreshDevices(&removed, &added));
  } else {
    StoreCounts(udisk_ScanDevices());
  }
  bool plain = IsPlainProgram();
  // The plain program can start with at least one drive, the others need at least one tester.
  // Unusable settings keep the button disabled in both.
  EnableItem(IDC_START, settingUsable_ && (plain ? counts_.drives > 0 : counts_.testers > 0));
  if (!plain) ShowSlotGroups();

  bool duplicate = false;
  if (g_udiskDupTesterId) {
    MessageBoxA(GetSafeHwnd(), "Some TESTERs may use the same ID, please double check", "", MB_OK);
    duplicate = true;
  }
  // Duplicate sensor ids count only when the kit is in use. Both messages can appear before the
  // dialog closes.
  if (g_udiskDupSensorId && ctx_.useSensorKit) {
    MessageBoxA(GetSafeHwnd(), "Some SENSOR-KITs may use the same ID, please double check", "", MB_OK);
    duplicate = true;
  }
  if (duplicate) {
    // Posted, so the dialog closes after this handler has returned; the return skips the status
    // text and captions.
    PostToDialog(WM_COMMAND, IDCANCEL, 0);
    return;
  }
  // The mask keeps the low 12 bits of the PC number: 0x1234 is shown as 0x234.
  SetStatusText(qel_ui::FirstScanStatus(plain, ctx_.settingMode, counts_, g_hostMac, g_mpSettings.PcNumber & 0xFFF,
                                        g_mpSettings.CurrentSN));
  ShowDriveCaptions();
  if (ctx_.settingMode == 8) SetItemTextF(IDC_BIG_COUNTER, "%d", counts_.drives);
}

void CQelMpDlg::OnClockTimer() {
  // 0 brings the clock back at the next tick; the key's default is 120.
  const int32_t seconds = g_mpSettings.DisplayTestingTime > 0 ? g_mpSettings.DisplayTestingTime : 0;
  // Widened before the multiplication: 5,000,000 seconds give 5,000,000,000 ms, more than 32 bits
  // hold. The default of 120 gives 120,000 ms, and a result exactly that old still stays.
  const uint64_t limitMs = static_cast<uint64_t>(seconds) * 1000u;
  const bool showingResult = resultShown_ && qel::run::RunNowMs() - lastResultMs_ <= limitMs;
  if (!showingResult && clock_.GetSafeHwnd()) {
    clock_.SetDotColor(0x96C832);
    clock_.ShowTime("%H:%M:%S");
  }
  // Runs on each clock tick of the plain program, whether the time or a result is on display.
  if (IsPlainProgram()) PlainIdleCleaning();
}

// Buttons are polled only between runs, while the indicators are refreshed during a run as well.
void CQelMpDlg::OnTesterPollTimer() {
  if (g_runState.load() == RUN_IDLE) PollTesterButtons();
  RefreshIndicators();
}

void CQelMpDlg::PollTesterButtons() {
  if (g_runState.load() != RUN_IDLE) return;
  bool held = false;
  for (int n = 0; n < UDISK_BOARD_SLOTS; ++n) {
    UdiskHandle h = g_udiskSlots[UDISK_TESTER_SLOT_BASE + n].handle;
    if (h == UDISK_NO_HANDLE) continue;
    // The lock lasts for one pass of the loop, so no board stays locked while the next is asked.
    UdiskDeviceLock lock(h);
    if (udisk_GetTesterButton(h)) held = true;
  }
  // One state stands for all boards together. Update is called with false too, so that it also
  // learns of the release.
  if (testerButton_.Update(held)) {
    SetStatusText("Tester BUTTON is pressed");
    // Posts the same command as a click on Start, which is handled after this timer call has
    // ended.
    PostToDialog(WM_COMMAND, MAKEWPARAM(IDC_START, BN_CLICKED), 0);
  }
}

void CQelMpDlg::RefreshIndicators() {
  if (ctx_.useSensorKit == 0) return;
  // Zeroed, so a board without a handle counts as absent with no socket occupied.
  bool present[UDISK_BOARD_SLOTS] = {};
  uint8_t inputs[UDISK_BOARD_SLOTS] = {};
  for (int n = 0; n < UDISK_BOARD_SLOTS; ++n) {
    UdiskHandle h = g_udiskSlots[UDISK_SENSOR_SLOT_BASE + n].handle;
    if (h == UDISK_NO_HANDLE) continue;
    uint8_t bits;
    {
      // The read is three commands; a worker's command to the same board
      // must not land between them.
      UdiskDeviceLock lock(h);
      bits = udisk_GetSensorInputs(h);
    }
    // A failed read answers 0xFF: the board shows four occupied sockets.
    present[n] = true;
    inputs[n] = bits;
  }
  // Run state and stop request are read once, so all slots in this pass are judged by the same
  // values; the port states are read slot by slot.
  bool running = g_runState.load() != RUN_IDLE;
  bool stop = g_stopRequest.load() != 0;
  for (int k = 0; k < UDISK_DUT_SLOTS; ++k) {
    // Four sockets share a board: slot 6 is bit 2 of board 1. An input byte of 0x05 marks the
    // board's first and third sockets as occupied.
    int n = k / 4, j = k % 4;
    bool occupied = present[n] && ((inputs[n] >> j) & 1);
    qel_ui::SocketDecision d = qel_ui::DecideSocket(present[n], occupied, running, stop, g_portState[k].load(),
                                                    g_dutRecords[k].result);
    // Slots beyond the shown ones keep their indicator and picture hidden.
    const bool shown = k < slotCount_;
    if (d.view == qel_ui::SocketView::NoBoard || !shown) {
      SetSocketIndicator(k, 0, false);
    } else {
      SetSocketIndicator(k, d.view == qel_ui::SocketView::Occupied ? IDB_SOCKET_FULL : IDB_SOCKET_EMPTY, true);
    }
    if (d.exclude) {
      // Only a slot that is still waiting (0xFF) may become excluded; the
      // power-on thread may bind it at this moment, and then it wins.
      uint8_t expected = PORT_NONE;
      // Test and change are one atomic step. It succeeds once, so later passes find PORT_EXCLUDED,
      // fail the exchange and do not redraw the caption.
      if (g_portState[k].compare_exchange_strong(expected, PORT_EXCLUDED)) {
        SetCaption(IDC_SLOT_CAPTION_FIRST + k, " NULL ");
        ShowItem(IDC_SLOT_PICTURE_FIRST + k, false);
      }
    } else if (d.idleBitmap && shown) {
      HWND pic = Item(IDC_SLOT_PICTURE_FIRST + k);
      SendMessageA(pic, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(Bitmap(d.idleBitmap)));
      ShowWindow(pic, SW_SHOW);
      slotBoxes_[k].SetBkColor(0xC0C0C0);
      // A new background colour shows only when the control is painted again, so a repaint is
      // requested.
      if (HWND box = Item(IDC_SLOT_CAPTION_FIRST + k)) InvalidateRect(box, nullptr, TRUE);
    }
  }
}

bool CQelMpDlg::FilterDeviceChange(uint32_t event) {
  // Set before filtering, so events that the filter turns down are recorded too.
  g_deviceChangeSeen.store(1);
  return filter_.Filter(event);
}

// Notifications are dropped during a suspend test, or in the plain program while a busy bit is
// set. These exits come before the filter, so a dropped event neither reaches it nor sets
// g_deviceChangeSeen.
LRESULT CQelMpDlg::OnDeviceChange(WPARAM event, LPARAM data) {
  bool plain = IsPlainProgram();
  if (!plain && g_runState.load() == RUN_SUSPEND_TEST) return TRUE;
  if (plain && g_busyMask.load() != 0) return TRUE;
  bool rescan = FilterDeviceChange(static_cast<uint32_t>(event));
  // The data pointer is tested before its header is read. This socket update does not depend on
  // the filter's answer.
  if (plain && ctx_.settingMode == 8 && event == DBT_DEVICEARRIVAL && data &&
      reinterpret_cast<const DEV_BROADCAST_HDR*>(data)->dbch_devicetype == DBT_DEVTYP_VOLUME)
    ScanHubPortsAndShowSockets();
  if (rescan) {
    if (plain) {
      uint32_t removed = 0, added = 0;
      // The full scan used off the NT family leaves both masks at 0, so the loop below changes
      // nothing there and RefreshDeviceSlots does the update.
      unsigned packed = g_isNtFamily.load() ? udisk_RefreshDevices(&removed, &added) : udisk_ScanDevices();
      StoreCounts(packed);
      EnableItem(IDC_START, settingUsable_ && counts_.drives > 0);
      SetStatusText(qel_ui::RescanStatus(true, counts_));
      if (ctx_.settingMode == 8) SetItemTextF(IDC_BIG_COUNTER, "%d", counts_.drives);
      if (!g_isNtFamily.load()) RefreshDeviceSlots();
      for (int i = 0; i < UDISK_DUT_SLOTS; ++i) {
        // Each bit stands for one slot: a mask of 0x5 clears slots 0 and 2. Removal comes before
        // arrival, so a slot in both masks is emptied and then filled with the new drive.
        if (removed & (1u << i)) {
          g_dutRecords[i].handle = UDISK_NO_HANDLE;
          g_dutRecords[i].result = 0;
          SetItemText(IDC_SLOT_CAPTION_FIRST + i, "");
          SendDlgItemMessageA(GetSafeHwnd(), IDC_SLOT_PICTURE_FIRST + i, STM_SETIMAGE, IMAGE_BITMAP,
                              reinterpret_cast<LPARAM>(Bitmap(IDB_EMPTY)));
          SendDlgItemMessageA(GetSafeHwnd(), IDC_STATUS_PICTURE, STM_SETIMAGE, IMAGE_BITMAP,
                              reinterpret_cast<LPARAM>(Bitmap(IDB_EMPTY)));
          // The port entry is reset along with the record, so a later redraw from g_usbPorts does
          // not show the removed drive.
          ResetUsbPortEntry(g_usbPorts[i]);
          SetSocketIndicator(i, IDB_SOCKET_EMPTY, i < slotCount_);
          Win32PumpMessages();
        }
        if (added & (1u << i)) {
          g_dutRecords[i].handle = udisk_GetDeviceHandle(i);
          g_dutRecords[i].result = 0;
          SetCaption(IDC_SLOT_CAPTION_FIRST + i,
                     qel_ui::DriveCaption(udisk_GetDriveMask(i), udisk_GetDeviceType(i)).c_str());
        }
      }
      blinking_ = false;
    } else {
      // During a run the device table is not refreshed here; only the status text is written
      // again, from the counts already held.
      if (g_runState.load() == RUN_IDLE) {
        uint32_t removed = 0, added = 0;
        StoreCounts(udisk_RefreshDevices(&removed, &added));
        ShowSlotGroups();
        EnableItem(IDC_START, settingUsable_ && counts_.testers > 0);
        if (counts_.testers > 0)
          if (HWND start = Item(IDC_START)) SetFocus(start);
      }
      SetStatusText(qel_ui::RescanStatus(false, counts_));
    }
  }
  if (plain) {
    // Every notification outside a run, rescan or not.
    if (HWND start = Item(IDC_START)) SetFocus(start);
  } else {
    RefreshIndicators();
  }
  return TRUE;
}
