/*
 * Runs the main window: it shows up to 16 drive slots, turns buttons, hot keys, handler messages
 * and timers into actions on the run, and serves the portable core as its slot display.
 * OnInitDialog sets everything up in a fixed order and OnDestroy takes it down. g_runState and
 * g_busyMask tell whether drives are in use and are tested before reports, card reading and power
 * switching. Workers reach the controls through display methods that cross to the dialog's thread.
 * Waits on that thread pump messages, so other handlers can run in the middle of a method.
 */
#include "app/win32/main_dialog.h"

#include <commctrl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "app/card_info.h"
#include "app/handler/handler_run.h"
#include "app/handler/hub_reset.h"
#include "app/handler/lan_handler.h"
#include "app/result_text.h"
#include "app/run/mp_worker.h"
#include "app/run/run_clock.h"
#include "app/run_state.h"
#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "settings/result_codes.h"
#include "settings/setting_loader.h"
#include "settings/tool_ini.h"
#include "app/summary_report.h"
#include "app/win32/app_startup.h"
#include "app/win32/main_dialog_program.h"
#include "app/win32/main_dialog_run.h"
#include "app/win32/messages.h"
#include "app/win32/setting_dialogs.h"
#include "app/win32/report_dialog.h"
#include "app/win32/setting_io_win32.h"
#include "app/win32/variants/program_variant.h"
#include "drive/device_table.h"
#include "drive/port_power.h"
#include "drive/serial_number.h"
#include "drive/scsi_transport.h"
#include "drive/usb_ports.h"
#include "drive/usb_tree.h"
#include "res/resource.h"

std::atomic<int> g_slotCount{16};
// Set in OnInitDialog and cleared in OnDestroy; other code loads it to post to the main dialog and
// must expect null outside that time.
std::atomic<HWND> g_mainWnd{nullptr};
std::atomic<int> g_isNtFamily{1};
char g_hostMac[13] = "000000000000";

namespace {


// A picture shown through Bitmap() has to be listed here, or the lookup gives null.
const uint32_t kBitmapIds[] = {IDB_PASS,        IDB_FAIL,        IDB_RUN_PASS,     IDB_RUN_FAIL,
                               IDB_RUN_STOPPED, IDB_RUN_STOPPED_FAIL, IDB_EMPTY,   IDB_RETEST,
                               IDB_SOCKET_FULL, IDB_SOCKET_EMPTY, IDB_IDLE_DRIVE, IDB_IDLE_DRIVE_FAILED,
                               IDB_STATUS};

// Captions by [OPERATOR] Language: 1 traditional Chinese, 2 the simplified set.
struct LanguageCaption {
  int id;
  const char* big5;
  const char* gbk;
  bool wideLayoutsOnly;  // recaptioned only when Setting_Mode is 5 or above
};
// Both sets are converted by SetTextUtf8 as UTF-8, whatever the field names suggest, so new
// captions have to be UTF-8 as well.
const LanguageCaption kLanguageCaptions[] = {
    {IDC_START, "開始", "開始", false},
    {IDC_STOP, "停止", "停止", false},
    {IDC_REPORT, "報告", "報告", false},
    {IDC_CARD_INFO, "卡片資訊", "卡片资讯", false},
    {IDC_SETTING, "設定", "設定", false},
    {IDC_POWER_ENABLE, "USB致能", "USB致能", false},
    {IDCANCEL, "離開", "離開", false},
    {IDC_ERROR_LEGEND_CAPTION, "錯誤代碼", "错误代码", false},
    {IDC_DUT_GROUP, "DUT數目", "U盤數目", true},
    {IDC_RESET_COUNTER, "清除", "清除", true},
    {IDC_SOUND, "聲音開關", "音乐開關", true},
};

void SetTextUtf8(HWND h, const char* utf8) {
  if (!h) return;
  wchar_t wide[128];
  // The length -1 includes the terminator. A text that does not fit into 128 units gives 0, and
  // the control then keeps its old caption.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide, 128);
  if (n > 0) SetWindowTextW(h, wide);
}

// "\n" -> "\r\n": multi-line edit controls break lines only at CR LF.
std::string EditLineBreaks(const char* text) {
  std::string out;
  for (const char* p = text ? text : ""; *p; ++p) {
    // "a\nb" becomes "a\r\nb", while "a\r\nb" stays as it is. The test for the first character
    // keeps p[-1] from reading before the text.
    if (*p == '\n' && (p == text || p[-1] != '\r')) out += '\r';
    out += *p;
  }
  return out;
}

void ShowMessage(HWND owner, const std::string& text, qel::settings::MessageIcon icon) {
  MessageBoxA(owner, text.c_str(), "", MB_OK | (icon == qel::settings::MessageIcon::Stop ? MB_ICONSTOP : 0));
}

}  // namespace

// Called while the base class is being constructed, so it can depend only on its argument. A
// layout other than 1 or 2 gets the 16-slot template.
UINT CQelMpDlg::TemplateForLayout(int layout) {
  switch (layout) {
    case 1: return IDD_MAIN_WIDE;
    case 2: return IDD_MAIN_8;
    default: return IDD_MAIN_16;
  }
}

CQelMpDlg::CQelMpDlg(const MainDialogContext& context, HWND parent)
    : CDialog(TemplateForLayout(context.layout), parent), ctx_(context) {
  // Holds only until OnInitDialog has read the settings and works out the shown count.
  slotCount_ = context.layout == 2 ? 8 : 16;
  // Loaded without LR_SHARED, so the dialog owns both icons and the destructor destroys them.
  icon_ = static_cast<HICON>(LoadImageA(ResourceInstance(), MAKEINTRESOURCEA(IDR_MAINFRAME), IMAGE_ICON, 32, 32, 0));
  smallIcon_ =
      static_cast<HICON>(LoadImageA(ResourceInstance(), MAKEINTRESOURCEA(IDR_MAINFRAME), IMAGE_ICON, 16, 16, 0));

  MapCommand(IDC_START, &CQelMpDlg::OnStart);
  MapCommand(IDC_STOP, &CQelMpDlg::OnStop);
  MapCommand(IDC_REPORT, &CQelMpDlg::OnReport);
  MapCommand(IDC_CARD_INFO, &CQelMpDlg::OnCardInfo);
  MapCommand(IDC_SETTING, &CQelMpDlg::OnSetting);
  MapCommand(IDC_POWER_ENABLE, &CQelMpDlg::OnPowerEnable);
  MapCommand(IDC_RESET_COUNTER, &CQelMpDlg::OnResetCounter);
  MapCommand(IDC_SOUND, &CQelMpDlg::OnSound);
  MapMessage(WM_QEL_HANDLER_START, &CQelMpDlg::OnHandlerStart);
  MapMessage(WM_QEL_HANDLER_STOP, &CQelMpDlg::OnHandlerStop);
  MapMessage(WM_QEL_RUN_DONE, &CQelMpDlg::OnRunDone);
  MapMessage(WM_QEL_RESET_HUB, &CQelMpDlg::OnResetHub);
  MapMessage(WM_DEVICECHANGE, &CQelMpDlg::OnDeviceChange);
  MapMessage(WM_QUERYDRAGICON, &CQelMpDlg::OnQueryDragIcon);
  MapMessage(QEL_MSG_HOST_DEVICE_CHANGE, [this](WPARAM, LPARAM) -> LRESULT {
    QelHostDeliverDeviceChanges(GetSafeHwnd());
    return 0;
  });
  // The data behind lp is valid only while the sender waits in WM_COPYDATA, so it has to be
  // handled within this call.
  MapMessage(WM_COPYDATA, [](WPARAM, LPARAM lp) -> LRESULT { return HandleHostControlCopyData(lp); });
}

CQelMpDlg::~CQelMpDlg() {
  if (icon_) DestroyIcon(icon_);
  if (smallIcon_) DestroyIcon(smallIcon_);
}

// An id that was not loaded gives null, which empties a picture control when passed to
// STM_SETIMAGE.
HBITMAP CQelMpDlg::Bitmap(uint32_t id) const {
  auto it = bitmaps_.find(id);
  return it == bitmaps_.end() ? nullptr : it->second;
}

void CQelMpDlg::LoadBitmaps() {
  for (uint32_t id : kBitmapIds) {
    bitmaps_[id] = static_cast<HBITMAP>(LoadImageA(ResourceInstance(), MAKEINTRESOURCEA(id), IMAGE_BITMAP, 0, 0, 0));
  }
}

void CQelMpDlg::BindControls() {
  for (int i = 0; i < 16; ++i) slotBoxes_[i].SubclassDlgItem(IDC_SLOT_CAPTION_FIRST + i, GetSafeHwnd());
  statusLabel_.SubclassDlgItem(IDC_STATUS, GetSafeHwnd());
  if (ctx_.settingMode > 4) settingLabel_.SubclassDlgItem(IDC_SETTING_INFO, GetSafeHwnd());
  if (ctx_.settingMode == 8) bigCounter_.SubclassDlgItem(IDC_BIG_COUNTER, GetSafeHwnd());
  // In mode 2 this control shows the PN and Note texts that ShowSettingTexts writes; in other
  // modes it is bound as the running clock.
  if (ctx_.settingMode == 2) {
    clockLabel_.SubclassDlgItem(IDC_CLOCK, GetSafeHwnd());
  } else {
    clock_.SubclassDlgItem(IDC_CLOCK, GetSafeHwnd());
  }
  if (Item(IDC_PN_NOTE)) pnNoteLabel_.SubclassDlgItem(IDC_PN_NOTE, GetSafeHwnd());
  if (Item(IDC_VIDPID)) vidPidLabel_.SubclassDlgItem(IDC_VIDPID, GetSafeHwnd());
}

// Reads the setting INI while the window already exists, so the loader's messages can be owned by
// it. A setting that is not usable does not end the program: settingUsable_ keeps the Start button
// disabled in SetRunControls.
void CQelMpDlg::LoadSettings() {
  qel::settings::Win32SettingIo io;
  qel::settings::SettingPaths paths;
  paths.settingIni = ctx_.settingIniPath;
  paths.toolIni = ctx_.toolIniPath;
  paths.startFolder = ctx_.startDir;
  paths.snLog = ctx_.snLogPath;
  paths.tempFolder = ctx_.tempFolder;
  paths.refusedCopyFolder = ctx_.refusedCopyFolder;
  paths.refusedCopyPartial = ctx_.refusedCopyPartial;
  paths.variant = IsPlainProgram() ? qel::settings::ProgramVariant::Mp : qel::settings::ProgramVariant::Kln2;
  qel::settings::SettingLoadResult result;
  HWND owner = GetSafeHwnd();
  qel::settings::LoadSettingIni(io, paths, &result,
                                [owner](const std::string& text, qel::settings::MessageIcon icon) {
                                  ShowMessage(owner, text, icon);
                                });
  settingUsable_ = result.usable;
  settingProblem_ = result.reason;
  SetChecked(IDC_CHECK_ONLY, result.checkOnly);
  checkOnlyLocked_ = result.checkOnlyLocked;
  // A locked choice is shown in the box but cannot be changed there.
  EnableItem(IDC_CHECK_ONLY, !checkOnlyLocked_);
}

void CQelMpDlg::ApplyLanguage() {
  int language = g_mpSettings.Language;
  // For other values the captions stay as the template has them.
  if (language != 1 && language != 2) return;
  for (const auto& c : kLanguageCaptions) {
    if (c.wideLayoutsOnly && ctx_.settingMode < 5) continue;
    SetTextUtf8(Item(c.id), language == 1 ? c.big5 : c.gbk);
  }
}

void CQelMpDlg::ShowSettingTexts() {
  // strnlen bounds the fixed-size name fields below, which need not end with a zero when a name
  // fills them.
  const MpSettings& s = g_mpSettings;
  // The names as held, blank padding and all.
  const std::string vendor(s.VENDOR_NAME, strnlen(s.VENDOR_NAME, sizeof s.VENDOR_NAME));
  const std::string product(s.PRODUCT_NAME, strnlen(s.PRODUCT_NAME, sizeof s.PRODUCT_NAME));
  SetItemText(IDC_SETTING_INFO, qel_ui::SettingInfoLine(ctx_.settingPn, ctx_.settingNote, s.VID, s.PID, vendor,
                                                        product, s.SuspendDUTFirst != 0)
                                    .c_str());
  if (ctx_.settingMode == 2) {
    std::string t = "PN:" + ctx_.settingPn + "\nNote:" + ctx_.settingNote;
    SetItemText(IDC_CLOCK, t.c_str());
  }
  if (ctx_.settingMode == 8) {
    bigCounter_.SetFontFace("Arial", 72, false);
    bigCounter_.SetTextColor(ctx_.labelColor, false);
    SetItemText(IDC_BIG_COUNTER, "0");
  }
  statusLabel_.SetFontFace("Arial", ctx_.settingMode < 5 ? 10 : 12);
  SetStatusText(ctx_.startDir);
  if (ctx_.settingMode > 4) {
    std::string pn = ctx_.settingPn + "\n" + ctx_.settingNote;
    if (pnNoteLabel_.GetSafeHwnd()) {
      pnNoteLabel_.SetFontFace("Arial", ctx_.fontSize, false);
      pnNoteLabel_.SetTextColor(ctx_.labelColor, false);
    }
    SetItemText(IDC_PN_NOTE, pn.c_str());
    char vp[40];
    // %04X pads with zeros, so a VID of 0x5A3 shows as 05A3. Even eight digits for each number
    // make 25 characters, well within 40.
    snprintf(vp, sizeof vp, "VID=%04X.PID=%04X", s.VID, s.PID);
    if (vidPidLabel_.GetSafeHwnd()) vidPidLabel_.SetFontFace("Arial", 16, false);
    SetItemText(IDC_VIDPID, vp);
  }
  std::string oemVersion = std::string(s.Version, strnlen(s.Version, sizeof s.Version));
  SetTitle(qel_ui::MainTitle(IsPlainProgram(), oemVersion, s.T1T2Function).c_str());
}

// The steps depend on their order. LoadSettings fills g_mpSettings, from which the slot count,
// captions, summary, texts and title are then taken, so none of these may move ahead of it. The
// controls are bound before any text or colour is set on them.
BOOL CQelMpDlg::OnInitDialog() {
  HWND hwnd = GetSafeHwnd();
  // 1. Icons, controls, clock.
  SendMessageA(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
  SendMessageA(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_));
  if (HMENU sys = GetSystemMenu(hwnd, FALSE)) {
    AppendMenuA(sys, MF_SEPARATOR, 0, nullptr);
    char about[64] = "&About...";
    LoadStringA(ResourceInstance(), IDS_ABOUTBOX, about, sizeof about);
    AppendMenuA(sys, MF_STRING, IDM_ABOUTBOX, about);
  }
  BindControls();
  if (clock_.GetSafeHwnd()) {
    clock_.SetDotColor(0x96C832);
    clock_.SetBkColor(0x1E1E1E);
    clock_.ShowTime("%H:%M:%S");
  }
  // 3. Bitmaps.
  LoadBitmaps();
  // 4. Drive records, ports, the window the workers post to.
  void* pictures[DUT_SLOT_COUNT];
  // Each drive record keeps the window of its picture control, which SetSlotPicture later takes
  // from the record instead of looking it up by slot.
  for (int i = 0; i < DUT_SLOT_COUNT; ++i) pictures[i] = Item(IDC_SLOT_PICTURE_FIRST + i);
  InitDutRecords(&g_mpSettings, pictures);
  for (auto& p : g_portState) p.store(PORT_NONE);
  g_mainWnd.store(hwnd);
  // 5. NT family and the device-change filter.
  int os = udisk_GetWindowsVersion();
  g_isNtFamily.store(os == UDISK_OS_WIN2000 || os == UDISK_OS_WINXP || os == UDISK_OS_NT6 ? 1 : 0);
  filter_.Reset(g_isNtFamily.load() != 0);
  // 6. Device tables and settings.
  udisk_SetSettingMode(ctx_.settingMode);
  portpower_SetPlainProgram(IsPlainProgram());
  qel::run::g_plainWorkerForm = IsPlainProgram();
  InitDeviceTables();
  LoadSettings();
  // 7. Shown slots.
  slotCount_ = qel_ui::ShownSlotCount(g_mpSettings.DutCount, ctx_.settingMode);
  // The eight-slot template has the last word, whatever count the settings ask for.
  if (ctx_.layout == 2) slotCount_ = 8;
  g_slotCount.store(slotCount_);
  // 8. Captions by language.
  ApplyLanguage();
  // 9. Host MAC address and its text.
  GetHostMacAddress();
  // Six bytes at two digits each make 12 characters, and the terminator fills the array of 13.
  // Bytes 00 1A 2B 3C 4D 5E give "001A2B3C4D5E".
  snprintf(g_hostMac, sizeof g_hostMac, "%02X%02X%02X%02X%02X%02X", g_mpSettings.HostMac[0],
           g_mpSettings.HostMac[1], g_mpSettings.HostMac[2], g_mpSettings.HostMac[3], g_mpSettings.HostMac[4],
           g_mpSettings.HostMac[5]);
  // 10. The SUMMARY report of this start: the first file of today not yet written.
  {
    qel::summary::SessionContext sc;
    sc.enabled = g_mpSettings.SummaryReport != 0;
    sc.logDir = ctx_.logDir;
    sc.sessionStart = qel::LocalTimeNow();
    // The index is searched with the same start time that the report gets, so both refer to the
    // same day even when the program starts around midnight.
    summaryRunIndex_ = sc.enabled ? qel::summary::FirstFreeSummaryIndex(ctx_.logDir, sc.sessionStart) : 0;
    sc.index = summaryRunIndex_;
    sc.settingIniPath = ctx_.settingIniPath;
    sc.commandLine = GetCommandLineA();
    qel::settings::Win32SettingIo io;
    sc.flashText = qel::settings::ReadProfileText(io, "FEATURE_SETTING", "FLASH", ctx_.settingIniPath);
    qel::summary::SetSessionContext(sc);
  }
  // 11, 12. Setting texts, status line, title.
  ShowSettingTexts();
  // 13. Slots, check-only box, buttons, DUT count. The portable core shows
  // slot results and run texts through this window from here on.
  SetSlotDisplay(this);
  // Draws through the display set just before, so it cannot come ahead of SetSlotDisplay.
  ResetSlotDisplays(slotCount_, StatusPictureShown(g_preformatOptions.ID26));
  SetItemText(IDC_POWER_ENABLE, IsPlainProgram() ? "Test USB" : "Enable");
  EnableItem(IDC_POWER_ENABLE, true);
  EnableItem(IDC_RESET_COUNTER, true);
  SetItemTextF(IDC_DUT_COUNT, "%d", g_mpSettings.DutCount);
  SetChecked(IDC_SOUND, g_mpSettings.SOUND_ENABLE == 1);
  for (int i = 0; i < 16; ++i) {
    slotBoxes_[i].SetBkColor(SLOT_BOX_IDLE_COLOR);
    // All 16 indicators are set to empty, but those past the shown count are hidden.
    SetSocketIndicator(i, IDB_SOCKET_EMPTY, i < slotCount_);
  }
  if (HWND legend = Item(IDC_ERROR_LEGEND)) {
    // The legend ends at the first null line.
    for (size_t i = 0; const char* line = ResultLegendAt(i); ++i)
      SendMessageA(legend, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line));
    SendMessageA(legend, CB_SETCURSEL, 0, 0);
  }
  // 14. Pop-up titles.
  for (int i = 0; i < 4; ++i) {
    char buf[512] = {};
    // The four titles are read by counting up from the first id, so their string ids have to stay
    // consecutive. The zeroed buffer gives an empty title when a string cannot be loaded.
    LoadStringA(ResourceInstance(), IDS_POPUP_UNSAFE_REMOVAL + i, buf, sizeof buf);
    popupTitles_[i] = buf;
  }
  // 15. Timers and run state.
  StartTimer(TIMER_CLOSE_POPUPS, 500, &CQelMpDlg::ClosePopupWindows);
  if (!IsPlainProgram()) StartTimer(TIMER_TESTER_POLL, 400, &CQelMpDlg::OnTesterPollTimer);
  g_runState.store(RUN_IDLE);
  g_progressBusy.store(0);
  // A manual-reset event: once set, it stays set for every waiter until it is reset. WaitPumping
  // wakes on it.
  runEvent_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  InitRun();
  if (ctx_.settingMode != 2) StartTimer(TIMER_CLOCK, 1000, &CQelMpDlg::OnClockTimer);
  // The first scan is started by a timer message instead of inside WM_INITDIALOG, so it does not
  // hold up the dialog's set-up.
  StartTimer(TIMER_FIRST_SCAN, 500, &CQelMpDlg::OnFirstScanTimer);
  if (IsPlainProgram()) RegisterHotKeys();
  blinking_ = false;
  QelHostAttachWindow(hwnd);
  // 17. Topmost.
  SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  // 18. The TCP handler hears the program is up.
  g_lanHandler.SendOpenAp();
  return TRUE;
}

// Registers Ctrl with five letters. The global atoms serve as hot-key ids that do not clash with
// those of other programs, and are kept because unregistering needs the same ids. When another
// program already holds a combination, registering fails and only that key goes without effect.
void CQelMpDlg::RegisterHotKeys() {
  static const struct {
    const char* atom;
    UINT key;
  } kKeys[5] = {{"LOWFORMAT_START", 'S'},
                {"LOWFORMAT_RESULT", 'R'},
                {"LOWFORMAT_STOP", 'T'},
                {"LOWFORMAT_BLINK", 'U'},
                {"LOWFORMAT_QUIT", 'Q'}};
  for (int i = 0; i < 5; ++i) {
    hotKeyAtoms_[i] = GlobalAddAtomA(kKeys[i].atom);
    if (hotKeyAtoms_[i]) RegisterHotKey(GetSafeHwnd(), hotKeyAtoms_[i], MOD_CONTROL, kKeys[i].key);
  }
  hotKeysRegistered_ = true;
}

// Has to run while the window still exists, since the keys are registered to it. The flag and the
// zeroed atoms make a second call harmless.
void CQelMpDlg::UnregisterHotKeys() {
  if (!hotKeysRegistered_) return;
  for (ATOM& a : hotKeyAtoms_) {
    if (!a) continue;
    UnregisterHotKey(GetSafeHwnd(), a);
    GlobalDeleteAtom(a);
    a = 0;
  }
  hotKeysRegistered_ = false;
}

// Takes the messages that are handled only under a condition: a hot key that may be refused, one
// system command out of many, and painting only while minimised. Returning false passes the
// message on to the map and the default handling.
bool CQelMpDlg::PreDispatch(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) {
  if (msg == WM_HOTKEY) {
    *result = 0;
    return OnHotKey(lp);
  }
  if (msg == WM_CTLCOLOREDIT || msg == WM_CTLCOLORSTATIC) return ReflectControlColor(msg, wp, lp, result);
  // Windows uses the low four bits of wp itself, so they are masked out: 0xF063 compares as
  // 0xF060.
  if (msg == WM_SYSCOMMAND && (wp & 0xFFF0) == IDM_ABOUTBOX) {
    *result = OnSysCommand(wp, lp);
    return true;
  }
  if (msg == WM_PAINT && IsIconic(GetSafeHwnd())) {
    *result = OnPaint(wp, lp);
    return true;
  }
  return false;
}

bool CQelMpDlg::OnHotKey(LPARAM lp) {
  // The decoder is told whether drives are busy, so the same key can mean an action or nothing.
  // None returns false, and the message goes on unhandled.
  switch (qel_ui::DecodeHotKey(static_cast<uint32_t>(lp), g_busyMask.load() != 0)) {
    case qel_ui::HotKeyAction::Start: OnStart(); return true;
    case qel_ui::HotKeyAction::Report: OnReport(); return true;
    case qel_ui::HotKeyAction::Stop: OnStop(); return true;
    case qel_ui::HotKeyAction::TestUsb: OnPowerEnable(); return true;
    case qel_ui::HotKeyAction::Quit: OnCancel(); return true;
    case qel_ui::HotKeyAction::None: return false;
  }
  return false;
}

void CQelMpDlg::NotAvailable(const char* what) {
  std::string text = std::string(what) + ": not available in this build.";
  MessageBoxA(GetSafeHwnd(), text.c_str(), CurrentProgram().programName, MB_OK | MB_ICONINFORMATION);
}

// Stop is not in the list, so it stays as it is during a run. After a run Start is enabled with
// the rest and then disabled again when the setting is unusable or there is nothing to work on: no
// drive in the plain program, no tester board in the other.
void CQelMpDlg::SetRunControls(bool running) {
  static const int kIdleOnly[] = {IDC_START, IDC_REPORT, IDC_SETTING, IDC_POWER_ENABLE, IDC_RESET_COUNTER,
                                  IDC_CARD_INFO, IDCANCEL};
  for (int id : kIdleOnly) EnableItem(id, !running);
  if (!running && (!settingUsable_ || (!IsPlainProgram() && counts_.testers == 0) ||
                   (IsPlainProgram() && counts_.drives == 0)))
    EnableItem(IDC_START, false);
}

// Only raises flags and returns. The run ends when its own code next looks at them, so the drives
// are not free yet when this comes back.
void CQelMpDlg::OnStop() {
  g_abortFlag.store(1);
  g_stopRequest.store(1);
  g_lanHandler.SetStartFlag(false);
}

LRESULT CQelMpDlg::OnHandlerStart(WPARAM, LPARAM) {
  // A connected TCP handler starts once until its run is reported.
  if (!g_lanHandler.AcceptHandlerStart()) return 0;
  // Emptied first, so a refusal left by an earlier start cannot be reported for this one.
  startRefusal_.clear();
  OnStart();
  // Still idle with no busy drive after OnStart means that no run began.
  if (g_runState.load() == RUN_IDLE && g_busyMask.load() == 0) {
    // A start refused for its setting still owes the handler its report;
    // one that did not become a run for another reason (no tester board, a
    // run or a reset on the way) ends without one, and its flag must not
    // claim the next run's report.
    if (!startRefusal_.empty()) {
      // The count typed in the dialog is used when it is at least 1. An empty box or plain text
      // reads as 0, and the setting's count is reported instead.
      const int duts = std::atoi(ItemText(IDC_DUT_COUNT).c_str());
      qel::handler::ReportStartNotRun(*runHost_, duts >= 1 ? duts : g_mpSettings.DutCount, startRefusal_);
    }
    g_lanHandler.SetStartFlag(false);
  }
  return 0;
}

LRESULT CQelMpDlg::OnHandlerStop(WPARAM, LPARAM) {
  OnStop();
  return 0;
}

void CQelMpDlg::OnReport() {
  // The hot key reaches this method too, so a disabled Report button alone would not keep it out
  // of a run.
  if (g_runState.load() != RUN_IDLE || g_busyMask.load() != 0) return;
  CTestResultDlg(GetSafeHwnd(), qel::resulttext::MODE_TEST_RESULT).DoModal();
}

void CQelMpDlg::OnCardInfo() {
  // Card information reads the drives on this thread: never while a run
  // owns them, and no run may start from the messages its reads pump.
  if (g_runState.load() != RUN_IDLE || g_busyMask.load() != 0) return;
  SetRunControls(true);
  // The end of a pass and the Enable button close the drives' handles: the
  // drives attached now are found anew.
  StoreCounts(udisk_ScanDevices());
  // Mode 8 counts all 16 positions and not the drives found. The setting's count limits both: 5
  // drives with a DutCount of 4 read 4 cards, and mode 8 reads min(16, DutCount).
  const int found = ctx_.settingMode == 8 ? 16 : std::min(counts_.drives, 16);
  qel::cardinfo::ReadCardInformation(std::min<int>(found, g_mpSettings.DutCount),
                                     {GetSafeHwnd(), IDC_SLOT_CAPTION_FIRST});
  CTestResultDlg(GetSafeHwnd(), qel::resulttext::MODE_CARD_INFO).DoModal();
  // Also works out again whether Start may be enabled, from the counts of the scan above.
  SetRunControls(false);
}

void CQelMpDlg::OnSetting() {
  if (g_runState.load() != RUN_IDLE) return;
  CConfigDlg dlg(IsPlainProgram(), GetSafeHwnd());
  if (dlg.DoModal() != IDOK) return;
  StoreT1T2Choice(ctx_.toolIniPath, IsPlainProgram(), dlg.T1T2());
  SetTitle(qel::select::SettingChoiceTitle(IsPlainProgram(), g_mpSettings.T1T2Function).c_str());
}

void CQelMpDlg::OnSound() {
  qel::settings::Win32SettingIo io;
  bool on = IsChecked(IDC_SOUND);
  qel::settings::WriteSoundEnable(io, ctx_.toolIniPath, on);
  // The choice goes to the tool INI and to the settings in memory, so it takes effect without a
  // reload.
  g_mpSettings.SOUND_ENABLE = on ? 1 : 0;
}

// The plain program tests the USB drives instead. Otherwise the hubs are set to state 1, the
// devices scanned, and each board found switches its four outputs in turn.
void CQelMpDlg::OnPowerEnable() {
  if (g_runState.load() != RUN_IDLE || g_busyMask.load() != 0) return;
  if (IsPlainProgram()) {
    OnTestUsb();
    return;
  }
  SetUsbHubsState(1);
  StoreCounts(udisk_ScanDevices());
  for (int b = 0; b < UDISK_BOARD_SLOTS; ++b) {
    UdiskHandle h = g_udiskSlots[UDISK_TESTER_SLOT_BASE + b].handle;
    if (h == UDISK_NO_HANDLE) continue;
    for (int port = 0; port < 4; ++port) {
      {
        // The lock lasts for this one command. It has to be released before WaitPumping, whose
        // messages may run other code that needs the same device.
        UdiskDeviceLock lock(h);
        // Ports 0 to 3 are the board's outputs 4 to 7. With 200 ms after each, a board takes about
        // 800 ms.
        udisk_SetTesterOutput(h, 1, static_cast<uint8_t>(4 + port), 1);
      }
      WaitPumping(200);
    }
  }
  udisk_CloseDevice(UDISK_CLOSE_DUTS);
  SetUsbHubsState(2);
}

LRESULT CQelMpDlg::OnResetHub(WPARAM, LPARAM) {
  // Counted and carried out when the drives are idle; requests that come
  // while a reset pumps messages are served by one more reset after it.
  qel::handler::HubResetRequested();
  return 0;
}

bool CQelMpDlg::ResetWait(DWORD ms) {
  // Quit during a reset ends it: the dialog closes when this returns.
  for (DWORD waited = 0; waited < ms && !closing_; waited += 100) WaitPumping(std::min<DWORD>(100, ms - waited));
  return !closing_;
}

// Returns false when a quit broke the reset off. It pumps messages throughout, so other handlers
// run during it. Without interruption the waits add up to 2 s and then two rounds of 1 s and 3 s,
// 10 s in all.
bool CQelMpDlg::ResetHubs() {
  if (!ResetWait(2000)) return false;
  g_udiskHandleMode = 1;
  udisk_CloseDevice(UDISK_CLOSE_DUTS);
  for (int i = 0; i < 16; ++i) ResetUsbPortEntry(g_usbPorts[i]);
  // In mode 8 the slots are also emptied on screen and in the records, so nothing shown refers to
  // a drive from before the reset.
  if (ctx_.settingMode == 8) {
    for (int i = 0; i < slotCount_; ++i) {
      g_dutRecords[i].handle = UDISK_NO_HANDLE;
      g_dutRecords[i].result = 0;
      SetItemText(IDC_SLOT_CAPTION_FIRST + i, "");
      SendDlgItemMessageA(GetSafeHwnd(), IDC_SLOT_PICTURE_FIRST + i, STM_SETIMAGE, IMAGE_BITMAP,
                          reinterpret_cast<LPARAM>(Bitmap(IDB_EMPTY)));
      SendDlgItemMessageA(GetSafeHwnd(), IDC_STATUS_PICTURE, STM_SETIMAGE, IMAGE_BITMAP,
                          reinterpret_cast<LPARAM>(Bitmap(IDB_EMPTY)));
      SetSocketIndicator(i, IDB_SOCKET_EMPTY, true);
    }
  }
  bool whole = true;
  for (int round = 0; round < 2 && whole; ++round) {
    // A stop request drops the second round only; the first one still counts as a complete reset.
    if (round > 0 && g_stopRequest.load()) break;
    SetUsbHubsState(0);
    whole = ResetWait(1000);
    // Done even when the wait before it was cut short, so a quit does not leave the hubs in state
    // 0.
    SetUsbHubsState(1);
    whole = whole && ResetWait(3000);
  }
  // Set back before the early return, so a reset that was broken off does not leave the mode at 1.
  g_udiskHandleMode = 0;
  if (!whole) return false;
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  char cmd[] = "cmd.exe /c c:\\tool\\restarthub.exe";
  if (CreateProcessA(nullptr, cmd, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  return true;
}

// Only the about entry; every other system command takes the default path.
LRESULT CQelMpDlg::OnSysCommand(WPARAM, LPARAM) {
  CAboutDlg about(GetSafeHwnd());
  about.DoModal();
  return 0;
}

// Only while minimised: the icon centred in the client area.
LRESULT CQelMpDlg::OnPaint(WPARAM, LPARAM) {
  HWND hwnd = GetSafeHwnd();
  PAINTSTRUCT ps;
  // BeginPaint and EndPaint mark the window as painted; without them Windows would keep sending
  // WM_PAINT.
  HDC dc = BeginPaint(hwnd, &ps);
  RECT r;
  GetClientRect(hwnd, &r);
  int cx = GetSystemMetrics(SM_CXICON), cy = GetSystemMetrics(SM_CYICON);
  // The + 1 rounds an odd rest up: a client width of 37 and an icon of 32 give (5 + 1) / 2 = 3.
  DrawIcon(dc, (r.right - r.left - cx + 1) / 2, (r.bottom - r.top - cy + 1) / 2, icon_);
  EndPaint(hwnd, &ps);
  return 0;
}

LRESULT CQelMpDlg::OnQueryDragIcon(WPARAM, LPARAM) { return reinterpret_cast<LRESULT>(icon_); }

void CQelMpDlg::OnCancel() {
  // A second close (the window's close box) while the first waits for the
  // workers has nothing more to do.
  if (closing_ || cleaning_) return;
  // Set before the wait for the workers, so a second close returns above; ResetWait reads it as
  // well and ends a running reset.
  closing_ = true;
  // Quit while a run is alive: stop it, wait for the workers, save the serial
  // number, and only then close the devices.
  if (RunActive()) {
    SetStatusText("Stopping ...");
    qel::settings::Win32SettingIo io;
    // While drives are still being worked on, the window and the devices have to stay. closing_ is
    // cleared again, so the operator can go on and quit later.
    if (StopRunAndCloseDevices(io, ctx_.toolIniPath, ctx_.snLogPath) == RunCloseResult::TimedOut) {
      MessageBoxA(GetSafeHwnd(), "Some drives are still being processed; the program cannot end now.",
                  CurrentProgram().programName, MB_OK | MB_ICONSTOP);
      closing_ = false;
      return;
    }
  }
  EndDialog(IDCANCEL);
}

// The run is shut down first, while the window, the display and the devices are still there for
// it. Then the display is withdrawn and the devices are closed, and only after that are the
// bitmaps and the event released.
void CQelMpDlg::OnDestroy() {
  ShutdownRun();
  SetSlotDisplay(nullptr);
  QelHostAttachWindow(nullptr);
  UnregisterHotKeys();
  StopTimer(TIMER_CLOSE_POPUPS);
  StopTimer(TIMER_TESTER_POLL);
  udisk_CloseAll();
  g_mainWnd.store(nullptr);
  for (auto& b : bitmaps_)
    if (b.second) DeleteObject(b.second);
  bitmaps_.clear();
  if (runEvent_) {
    CloseHandle(runEvent_);
    runEvent_ = nullptr;
  }
  if (ctx_.wroteVdusbmpIni) {
    // Only a file that this program wrote itself is deleted.
    std::string path = ctx_.startDir + "\\VDUSBMP.ini";
    DeleteFileA(path.c_str());
  }
}

// Waits ms on the run clock while the dialog stays alive. Other handlers run meanwhile, so a
// caller has to test again what they may have changed. The queue is emptied at least once, even
// for 0 ms.
void CQelMpDlg::WaitPumping(DWORD ms) {
  qel::run::IRunClock& clock = qel::run::Clock();
  const uint64_t start = clock.NowMs();
  for (;;) {
    Win32PumpMessages();
    // Measured anew after each wake, so an early wake by a message or the event does not shorten
    // the total wait.
    const uint64_t elapsed = clock.NowMs() - start;
    if (elapsed >= ms) break;
    uint64_t step = ms - elapsed;
    if (step > 100) step = 100;
    // WallMs turns the step into real time; at least 1 ms is waited, as 0 would make the loop
    // spin.
    const DWORD wall = std::max<DWORD>(1, clock.WallMs(uint32_t(step)));
    if (runEvent_) {
      MsgWaitForMultipleObjects(1, &runEvent_, FALSE, wall, QS_ALLINPUT);
    } else {
      Sleep(wall);
    }
  }
}

void CQelMpDlg::SetStatusText(const std::string& text, COLORREF color) {
  // CLR_INVALID keeps the label's present colour.
  if (color != CLR_INVALID && statusLabel_.GetSafeHwnd()) statusLabel_.SetTextColor(color, false);
  SetItemText(IDC_STATUS, text.c_str());
}

void CQelMpDlg::NoteResultShown() {
  lastResultMs_ = qel::run::RunNowMs();
  resultShown_ = true;
}

// ---------------------------------------------------------------------------
// Slot display for the portable core. Workers call these; controls are only
// touched on the UI thread.

void CQelMpDlg::SetCaption(uint32_t labelId, const char* text) {
  std::string t = EditLineBreaks(text);
  // Capturing by reference works because RunOnUiThread returns only after the closure has run, so
  // the local text outlives its use.
  RunOnUiThread([&] { SetItemText(static_cast<int>(labelId), t.c_str()); });
}

void CQelMpDlg::SetSlotPicture(const DutRecord& record, SlotPicture picture) {
  HWND ctl = static_cast<HWND>(record.pictureControl);
  if (!ctl) return;
  // A value other than Pass or Fail shows the empty picture.
  uint32_t id = picture == SlotPicture::Pass ? IDB_PASS : picture == SlotPicture::Fail ? IDB_FAIL : IDB_EMPTY;
  RunOnUiThread([&] {
    SendMessageA(ctl, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(Bitmap(id)));
    ShowWindow(ctl, SW_SHOW);
  });
}

void CQelMpDlg::SetSlotBoxColor(int slot, uint32_t color) {
  // There are 16 boxes, so a slot outside 0 to 15 is ignored before it can index past the array.
  if (slot < 0 || slot >= 16) return;
  RunOnUiThread([&] {
    slotBoxes_[slot].SetBkColor(color);
    // Asks for a repaint of the caption with its background erased, so the new colour covers the
    // whole box.
    if (HWND h = Item(IDC_SLOT_CAPTION_FIRST + slot)) InvalidateRect(h, nullptr, TRUE);
  });
}

void CQelMpDlg::ShowSlotControls(int slot, bool shown) {
  if (slot < 0 || slot >= 16) return;
  // The four controls of a slot change in one closure, so a worker crosses to the dialog's thread
  // once and not four times.
  RunOnUiThread([&] {
    ShowItem(IDC_SLOT_FRAME_FIRST + slot, shown);
    ShowItem(IDC_SLOT_CAPTION_FIRST + slot, shown);
    ShowItem(IDC_SLOT_PICTURE_FIRST + slot, shown);
    ShowItem(IDC_SOCKET_FIRST + slot, shown);
  });
}

void CQelMpDlg::SetStatusPicture(bool shown) {
  RunOnUiThread([&] {
    SendDlgItemMessageA(GetSafeHwnd(), IDC_STATUS_PICTURE, STM_SETIMAGE, IMAGE_BITMAP,
                        reinterpret_cast<LPARAM>(Bitmap(shown ? IDB_STATUS : IDB_EMPTY)));
  });
}

// Unlike the display methods above, this one does not cross to the dialog's thread, so it is for
// callers already on it. A bitmapId of 0 keeps the picture and changes only whether it is shown.
void CQelMpDlg::SetSocketIndicator(int slot, uint32_t bitmapId, bool shown) {
  if (slot < 0 || slot >= 16) return;
  HWND h = Item(IDC_SOCKET_FIRST + slot);
  if (!h) return;
  if (bitmapId) SendMessageA(h, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(Bitmap(bitmapId)));
  ShowWindow(h, shown ? SW_SHOW : SW_HIDE);
}

// Maps nothing of its own; the base class's OnOK and OnCancel end the box.
CAboutDlg::CAboutDlg(HWND parent) : CDialog(IDD_ABOUTBOX, parent) {}
