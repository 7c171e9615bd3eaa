// What the main dialog does only in QEL_MP: its own run (Start and the end
// of a run), the Test USB dialog and the "Test All USB Devices" blinking,
// the device display after a device change outside the NT family, and the
// registry cleaning that waits until the tested drives are unplugged.
#include <windows.h>
#include <commctrl.h>

#include <string>

#include "app/handler/handler_run.h"
#include "app/run/counters.h"
#include "app/run_state.h"
#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "settings/tool_ini.h"
#include "app/win32/main_dialog.h"
#include "app/win32/main_dialog_run.h"
#include "app/win32/setting_io_win32.h"
#include "drive/device_table.h"
#include "drive/disk_commands.h"
#include "drive/scsi_transport.h"
#include "drive/serial_number.h"
#include "drive/usb_ports.h"
#include "plain/plain_run.h"
#include "plain/plain_ui.h"
#include "plain/registry_clean.h"
#include "plain/win32/registry_clean_win32.h"
#include "plain/win32/test_usb_dialog.h"
#include "res/resource.h"

namespace {

std::string FileTitleOf(const std::string& path) {
  const size_t cut = path.find_last_of("\\/:");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

void SetLedOf(UdiskHandle h, bool on) {
  if (h == UDISK_NO_HANDLE) return;
  UdiskDeviceLock lock(h);
  udisk_SetLed(h, on ? 1 : 0, 0xFF);
}

}  // namespace

void CQelMpDlg::PlainStart() {
  // The cleaning removes device entries of USB drives: no run beside it.
  if (cleaning_) return;
  runHost_->ReapThreads();
  qel::plain::PlainStartRequest req;
  const std::string duts = ItemText(IDC_DUT_COUNT);
  // The box text goes into the INI as typed; the settings take the number
  // the next start will read back from it.
  req.dutCount = qel::settings::DutBoxNumber(duts);
  req.saveDutText = [this, duts] {
    qel::settings::Win32SettingIo io;
    qel::settings::WriteDutCount(io, ctx_.toolIniPath, duts);
  };
  req.checkOnly = IsChecked(IDC_CHECK_ONLY);
  req.verboseBadBlocks = (GetAsyncKeyState(VK_LCONTROL) & 0x8000) != 0;
  req.settingIniTitle = FileTitleOf(ctx_.settingIniPath);
  req.shownSlots = slotCount_;
  req.statusPicture = StatusPictureShown(g_preformatOptions.ID26);
  req.settingMode = ctx_.settingMode;
  req.handlerStart = qel::handler::HandlerStartPending();
  const qel::plain::PlainStartOutcome o = qel::plain::StartPlainRun(req);
  if (o.result == qel::plain::PlainStartResult::Ignored) return;
  counts_.drives = o.driveCount;
  if (o.result != qel::plain::PlainStartResult::Started) return;
  startedSlots_ = o.slots;
  handlerStartedRun_ = req.handlerStart;
  if (o.armCleaning) cleaningPending_ = 1;
}

void CQelMpDlg::PlainRunDone() {
  // A late or repeated message while no pass has ended changes nothing.
  if (g_runState.load() == RUN_IDLE || g_busyMask.load() != 0) return;
  qel::plain::PlainRunDoneOptions o;
  o.soundEnabled = g_mpSettings.SOUND_ENABLE == 1;
  o.startedSlots = startedSlots_;
  o.handlerStart = handlerStartedRun_;
  qel::plain::CompletePlainRun(o);
  NoteResultShown();
  runHost_->ReapThreads();
}

void CQelMpDlg::OnTestUsb() {
  if (g_busyMask.load() != 0 || g_runState.load() != RUN_IDLE || cleaning_) return;
  CTestUsbDlg dlg(GetSafeHwnd(), counts_.drives);
  dlg.DoModal();
}

void CQelMpDlg::PlainResetCounter() {
  if (ctx_.settingMode >= 5) {
    const qel::run::CounterTexts t = qel::run::ResetCounters(qel::run::CurrentCounterEnv(), qel::LocalTimeNow());
    ShowCounterTexts(t.testerNo, t.counter);
    return;
  }
  if (g_busyMask.load() != 0 || cleaning_) return;
  // Blinking: every press turns the LEDs of the drives on, the next off.
  EnableItem(IDC_RESET_COUNTER, false);
  blinking_ = !blinking_;
  StoreCounts(udisk_ScanDevices());
  if (counts_.drives == 0) {
    EnableItem(IDC_RESET_COUNTER, true);
    blinking_ = false;
    return;
  }
  qel::plain::SlotDevice slots[16];
  for (int k = 0; k < DUT_SLOT_COUNT; ++k) {
    g_dutRecords[k].handle = udisk_GetDeviceHandle(k);
    g_dutRecords[k].chipCode = udisk_GetDeviceType(k);
    slots[k] = {g_dutRecords[k].handle, g_dutRecords[k].chipCode};
  }
  for (int k : qel::plain::BlinkAllTargets(counts_.drives, slots)) SetLedOf(slots[k].handle, blinking_);
  EnableItem(IDC_RESET_COUNTER, true);
}

void CQelMpDlg::RefreshDeviceSlots() {
  StoreCounts(udisk_ScanDevices());
  std::vector<uint8_t> states(size_t(std::max(counts_.drives, 0)), 0);
  for (int i = 0; i < counts_.drives && i < UDISK_DUT_SLOTS; ++i) {
    const UdiskHandle h = udisk_GetDeviceHandle(i);
    if (h == UDISK_NO_HANDLE || !udisk_UsesTestState(udisk_GetDeviceType(i))) continue;
    UdiskDeviceLock lock(h);
    uint8_t st = 0;
    if (udisk_GetTestState(h, &st)) states[size_t(i)] = st;  // a failed read counts as no slot
  }
  for (int k = 0; k < DUT_SLOT_COUNT; ++k) {
    const bool failed = g_dutRecords[k].result != 0;
    const int found = qel::plain::DriveForSlot(k, failed, states);
    if (found < 0) {
      SetItemText(IDC_SLOT_CAPTION_FIRST + k, "");
      SendDlgItemMessageA(GetSafeHwnd(), IDC_SLOT_PICTURE_FIRST + k, STM_SETIMAGE, IMAGE_BITMAP,
                          reinterpret_cast<LPARAM>(Bitmap(IDB_EMPTY)));
      SendDlgItemMessageA(GetSafeHwnd(), IDC_STATUS_PICTURE, STM_SETIMAGE, IMAGE_BITMAP,
                          reinterpret_cast<LPARAM>(Bitmap(IDB_EMPTY)));
      g_dutRecords[k].result = 0;
    } else if (failed) {
      // The failed drive lights up so that it can be picked out.
      SetLedOf(udisk_GetDeviceHandle(found), true);
    }
  }
  SendDlgItemMessageA(GetSafeHwnd(), IDC_PROGRESS, PBM_SETPOS, 0, 0);
}

void CQelMpDlg::PlainIdleCleaning() {
  if (cleaning_) return;
  bool portConnected = false;
  if (ctx_.settingMode == 8)
    for (int j = 0; j < slotCount_ && j < USB_PORT_ENTRY_COUNT; ++j) portConnected = portConnected || g_usbPorts[j].present;
  qel::plain::IdleCleaningState s;
  s.runState = g_runState.load();
  s.pending = cleaningPending_ != 0;
  s.driveCount = counts_.drives;
  s.settingMode = ctx_.settingMode;
  s.shownPortConnected = portConnected;
  s.busy = g_busyMask.load() != 0 || startGate_.Busy();
  if (!qel::plain::IdleCleaningDue(s)) return;
  cleaningPending_ = 0;
  // The walks pump messages: no run, Test USB or Quit may start under them.
  SetRunControls(true);
  RunRegistryCleaning();
  SetRunControls(false);
}

void CQelMpDlg::RunRegistryCleaning() {
  if (cleaning_) return;
  cleaning_ = true;
  ++runsSinceCleaning_;
  qel::plain::Win32RegistryCleanHost host([this](const std::string& text) {
    SetStatusText(text);
    if (HWND h = Item(IDC_STATUS)) UpdateWindow(h);
  });
  const qel::plain::RegCleanConfig config =
      qel::plain::ReadRegCleanConfig(ctx_.toolIniPath, ctx_.logDir, g_mpSettings.LogRegClean);
  if (qel::plain::CleanUsbRegistry(host, config, runsSinceCleaning_) != 0) {
    qel::plain::CleanUsbInterfaces(host, config);
    runsSinceCleaning_ = 0;
    SetStatusText("");
  }
  if (g_progressBusy.load() == 0) SendDlgItemMessageA(GetSafeHwnd(), IDC_PROGRESS, PBM_SETPOS, 0, 0);
  cleaning_ = false;
}
