// The run commands of the main dialog (Start, WM_QEL_RUN_DONE, the end of a
// pass, the counter reset) and the run host over the dialog's controls.
#include "app/win32/main_dialog_run.h"

#include <commctrl.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "app/handler/hub_reset.h"
#include "app/result_display.h"
#include "app/run/counters.h"
#include "app/run/end_of_pass.h"
#include "app/run/mp_worker.h"
#include "app/run/power_on.h"
#include "app/run/run_clock.h"
#include "app/run/run_done.h"
#include "app/run_state.h"
#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "settings/tool_ini.h"
#include "app/win32/main_dialog.h"
#include "app/win32/messages.h"
#include "app/win32/setting_io_win32.h"
#include "app/win32/variants/program_variant.h"
#include "drive/device_table.h"
#include "drive/port_power.h"
#include "drive/serial_number.h"
#include "plain/plain_ui.h"
#include "res/resource.h"

namespace {

CQelMpDlg::StartRunFn g_startHook;
CQelMpDlg::EndOfPassFn g_endOfPassHook;
CQelMpDlg::RunDoneFn g_runDoneHook;

std::string FileTitle(const std::string& path) {
  const size_t cut = path.find_last_of("\\/:");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

// ---------------------------------------------------------------------------
Win32RunHost::~Win32RunHost() { JoinAll(); }

void Win32RunHost::SetStatus(const std::string& text, uint32_t color) {
  const std::string t = text;
  dlg_.RunOnUiThread([&] { dlg_.SetStatusText(t, color ? COLORREF(color) : CLR_INVALID); });
}

void Win32RunHost::SetSlotBitmap(int slot, uint32_t bitmap) {
  if (slot < 0 || slot >= DUT_SLOT_COUNT) return;
  dlg_.RunOnUiThread([&] {
    HWND pic = dlg_.Item(IDC_SLOT_PICTURE_FIRST + slot);
    if (!pic) return;
    SendMessageA(pic, STM_SETIMAGE, IMAGE_BITMAP,
                 reinterpret_cast<LPARAM>(dlg_.Bitmap(bitmap == qel::run::BMP_NONE ? IDB_EMPTY : bitmap)));
    ShowWindow(pic, SW_SHOW);
  });
}

void Win32RunHost::SetProgress(int position) {
  dlg_.RunOnUiThread([&] { SendDlgItemMessageA(dlg_.GetSafeHwnd(), IDC_PROGRESS, PBM_SETPOS, position, 0); });
}

void Win32RunHost::PostRunDone() { dlg_.PostToDialog(WM_QEL_RUN_DONE, QEL_RUN_DONE_WPARAM, QEL_RUN_DONE_LPARAM); }

void Win32RunHost::Message(const std::string& text) {
  // From any thread: a message box of its own, above the main window.
  MessageBoxA(nullptr, text.c_str(), CurrentProgram().programName, MB_OK | MB_TOPMOST | MB_SETFOREGROUND);
}

// The tester ports: every port of every present board, 100 ms apart.
// Port power and device states belong to the disk layer; the board commands
// there hold each board's lock against the UI thread's button polls.
void Win32RunHost::SetTesterPortsPower(uint8_t value, bool withLeds) { ::SetTesterPortsPower(value, withLeds ? 1 : 0); }
bool Win32RunHost::SetUsbHubsState(int mode) { return ::SetUsbHubsState(mode); }
bool Win32RunHost::SetUsbDrivesState(int mode) { return ::SetUsbDrivesState(mode); }

void Win32RunHost::StartThread(std::function<void()> fn) {
  ReapThreads();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([fn = std::move(fn), done] {
    fn();
    done->store(true);
  });
  std::lock_guard<std::mutex> lk(mu_);
  threads_.push_back(RunThread{std::move(t), done});
}

void Win32RunHost::ReapThreads() {
  std::vector<RunThread> finished;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (RunThread& t : finished) t.thread.join();
}

void Win32RunHost::JoinAll() {
  for (;;) {
    std::vector<RunThread> all;
    {
      std::lock_guard<std::mutex> lk(mu_);
      all.swap(threads_);
    }
    if (all.empty()) return;
    for (RunThread& t : all) {
      // A thread may still wait for this (UI) thread to take a caption.
      while (!t.done->load()) dlg_.WaitPumping(20);
      t.thread.join();
    }
  }
}

void Win32RunHost::WaitPumping(uint32_t ms) { dlg_.WaitPumping(ms); }

void Win32RunHost::Beep(uint32_t hz, uint32_t ms) { ::Beep(hz < 37 ? 37 : hz, qel::run::Clock().WallMs(ms)); }

void Win32RunHost::SetStatusPicture(uint32_t bitmap) {
  SendDlgItemMessageA(dlg_.GetSafeHwnd(), IDC_STATUS_PICTURE, STM_SETIMAGE, IMAGE_BITMAP,
                      reinterpret_cast<LPARAM>(dlg_.Bitmap(bitmap)));
}

void Win32RunHost::EnableRunButtons(bool enable) { dlg_.SetRunControls(!enable); }

void Win32RunHost::ShowDuration(double seconds) { dlg_.ShowRunDuration(seconds); }

void Win32RunHost::ShowCounters(const qel::run::CounterTexts& t) { dlg_.ShowCounterTexts(t.testerNo, t.counter); }

std::vector<std::string> Win32RunHost::SaveSerialNumber(uint32_t sn) {
  qel::settings::Win32SettingIo io;
  return qel::settings::SaveSerialNumber(io, dlg_.ctx_.toolIniPath, dlg_.ctx_.snLogPath, sn);
}

void Win32RunHost::CleanRegistryAfterRun() { dlg_.RunRegistryCleaning(); }

void Win32RunHost::PostStart() { dlg_.PostToDialog(WM_COMMAND, MAKEWPARAM(IDC_START, BN_CLICKED), 0); }

// ---------------------------------------------------------------------------
void CQelMpDlg::SetRunHooks(StartRunFn start, EndOfPassFn endOfPass, RunDoneFn runDone) {
  g_startHook = std::move(start);
  g_endOfPassHook = std::move(endOfPass);
  g_runDoneHook = std::move(runDone);
}

void CQelMpDlg::InitRun() {
  runHost_ = std::make_unique<Win32RunHost>(*this);
  qel::run::RunEnv env;
  env.logDir = ctx_.logDir;
  env.toolIni = ctx_.toolIniPath;
  env.snLog = ctx_.snLogPath;
  env.settingMode = ctx_.settingMode;
  env.useSensorKit = ctx_.useSensorKit;
  static qel::settings::Win32SettingIo profileIo;
  env.io = &profileIo;
  qel::run::SetRunEnv(env);
  qel::run::SetRunHost(runHost_.get());
  qel::handler::SetHubResetAction([this] { return ResetHubs(); });
  SetDutSignals(&DeviceDutSignals());
  qel::run::InstallDriveStatusSink();
  qel::ClearSerialRecord();
  qel::run::g_testCount = qel::run::g_passCount = qel::run::g_failCount = 0;
  const qel::run::CounterTexts t = qel::run::UpdateMpLog(true, qel::run::CurrentCounterEnv(), qel::LocalTimeNow());
  ShowCounterTexts(t.testerNo, t.counter);
}

void CQelMpDlg::ShutdownRun() {
  if (!runHost_) return;
  runHost_->JoinAll();
  qel::run::SaveCounters();
  qel::handler::SetHubResetAction(nullptr);
  qel::run::SetRunHost(nullptr);
  SetDutSignals(nullptr);
  runHost_.reset();
}

void CQelMpDlg::ShowCounterTexts(const std::string& testerNo, const std::string& counter) {
  if (!testerNo.empty()) SetItemText(IDC_TESTER_DATE, testerNo.c_str());
  const std::string plain = qel::plain::PlainCounterText(ctx_.settingMode, qel::run::g_testCount.load(),
                                                         qel::run::g_passCount.load(), qel::run::g_failCount.load());
  SetItemText(IDC_TESTER_COUNTER, IsPlainProgram() ? plain.c_str() : counter.c_str());
}

void CQelMpDlg::ShowRunDuration(double seconds) {
  NoteResultShown();
  if (!clock_.GetSafeHwnd()) return;
  char text[32];
  std::snprintf(text, sizeof text, "%8.3f", seconds);
  clock_.SetDotColor(qel::run::kDurationColor);
  clock_.SetText(text);
}

void CQelMpDlg::OnStart() {
  // Guarded from the first step: the waits of a start pump messages.
  StartGate::Scope start(startGate_);
  if (!start) return;
  // A setting that failed to load (missing INI, crashed ISP code) never
  // produces drives, whichever way the start came: the button, a handler,
  // the tester button or a hot key.
  if (!settingUsable_) {
    startRefusal_ = "Start refused: " + settingProblem_;
    SetStatusText(startRefusal_);
    return;
  }
  if (g_startHook) {
    SetRunControls(true);
    g_startHook(*this);
    if (g_runState.load() == RUN_IDLE && g_busyMask.load() == 0) SetRunControls(false);
    return;
  }
  if (IsPlainProgram()) {
    PlainStart();
    return;
  }

  runHost_->ReapThreads();
  qel::run::StartRequest req;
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
  req.settingIniTitle = FileTitle(ctx_.settingIniPath);
  req.shownSlots = slotCount_;
  req.statusPicture = StatusPictureShown(g_preformatOptions.ID26);
  // No tester board, or boards that differ, end the start as it is: the
  // handler hears nothing and keeps to its own time-out.
  const qel::run::StartResult result = qel::run::StartRun(req);
  if (result != qel::run::StartResult::Started) SetRunControls(false);
}

LRESULT CQelMpDlg::OnRunDone(WPARAM, LPARAM) {
  if (g_runDoneHook || g_startHook) {
    if (g_runDoneHook) g_runDoneHook(*this);
    NoteResultShown();
    if (g_busyMask.load() == 0) {
      g_runState.store(RUN_IDLE);
      SetRunControls(false);
    }
    return 0;
  }
  if (IsPlainProgram()) {
    PlainRunDone();
    return 0;
  }
  // A late or repeated message while no pass has ended changes nothing.
  if (g_runState.load() == RUN_IDLE || g_busyMask.load() != 0) return 0;
  qel::run::RunDoneOptions o;
  o.soundEnabled = g_mpSettings.SOUND_ENABLE == 1;
  // The T2 pass keeps the run going: its own WM_QEL_RUN_DONE closes it.
  if (qel::run::CompleteRun(o)) NoteResultShown();
  runHost_->ReapThreads();
  return 0;
}

void CQelMpDlg::OnResetCounter() {
  if (g_runState.load() != RUN_IDLE) return;
  if (IsPlainProgram()) {
    PlainResetCounter();
    return;
  }
  const qel::run::CounterTexts t = qel::run::ResetCounters(qel::run::CurrentCounterEnv(), qel::LocalTimeNow());
  ShowCounterTexts(t.testerNo, t.counter);
}

void CQelMpDlg::EndOfPass() {
  if (g_endOfPassHook) {
    g_endOfPassHook(*this);
    return;
  }
  if (IsPlainProgram() || g_startHook) {
    PostToDialog(WM_QEL_RUN_DONE, QEL_RUN_DONE_WPARAM, QEL_RUN_DONE_LPARAM);
    return;
  }
  qel::run::RunSuspendCurrentTest();
}
