#pragma once
// CQelMpDlg: the program's one main window. It shows the 16 drive slots, the
// status line, the clock, the counters and the setting information, holds
// the buttons that start, stop and inspect a run, receives the private
// messages of the worker and handler threads and owns the timers.
//
// Its construction, layouts, controls, initialisation, commands and
// destruction are in main_dialog.cpp; timers, device changes and socket
// indicators in timers.cpp.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/result_display.h"
#include "app/win32/controls.h"
#include "app/win32/dialog.h"
#include "app/win32/main_dialog_logic.h"

// What start-up hands the main dialog (the application object's globals).
struct MainDialogContext {
  int layout = 0;  // 0: 16 slots (template 102), 1: modes 5-7 (153), 2: 8 slots (156)
  int settingMode = 0;
  bool startedByHandler = false;
  int useSensorKit = 1;
  int fontSize = 12;
  uint32_t labelColor = 0x2010F0;
  std::string startDir;        // no trailing '\'
  std::string toolIniPath;     // KLN2.INI
  std::string settingIniPath;  // the setting INI in use
  std::string logDir;
  std::string snLogPath;
  std::string tempFolder;
  std::string refusedCopyFolder;    // a copy source the pre-copy refused
  bool refusedCopyPartial = false;  // ...because it did not copy whole
  std::string settingPn;
  std::string settingNote;
  // True only when start-up itself wrote "<start folder>\VDUSBMP.INI" from a
  // chosen record: the file is then the program's own and goes at exit. A
  // VDUSBMP.INI the operator placed there is never deleted.
  bool wroteVdusbmpIni = false;
};

// Program-wide state the main dialog publishes.
extern std::atomic<int> g_slotCount;    // slots shown: 8 or 16
extern std::atomic<HWND> g_mainWnd;     // where workers post WM_QEL_RUN_DONE
extern std::atomic<int> g_isNtFamily;   // Windows 2000, XP or 6.x and later
extern char g_hostMac[13];              // "%02X" x 6 of the host adapter

class Win32RunHost;

class CQelMpDlg : public CDialog, public ISlotDisplaySink {
 public:
  // Timer ids.
  enum : UINT_PTR { TIMER_CLOSE_POPUPS = 1, TIMER_TESTER_POLL = 2, TIMER_FIRST_SCAN = 999, TIMER_CLOCK = 1000 };

  CQelMpDlg(const MainDialogContext& context, HWND parent = nullptr);
  ~CQelMpDlg() override;

  static UINT TemplateForLayout(int layout);

  // Stand-ins for the run, for tests of the dialog around a run: when set,
  // Start calls start instead of starting the power-on thread, the end of a
  // pass calls endOfPass, and WM_QEL_RUN_DONE calls runDone and returns the
  // dialog to idle once no worker is busy. Null: the production run.
  using StartRunFn = std::function<void(CQelMpDlg&)>;
  using EndOfPassFn = std::function<void(CQelMpDlg&)>;
  using RunDoneFn = std::function<void(CQelMpDlg&)>;
  static void SetRunHooks(StartRunFn start, EndOfPassFn endOfPass, RunDoneFn runDone);

  const MainDialogContext& Context() const { return ctx_; }
  int ShownSlots() const { return slotCount_; }
  qel_ui::ScanCounts Counts() const { return counts_; }
  // The run clock's time of the last result display (the run's end sets it).
  void NoteResultShown();
  // A timed wait of run time (the run clock) that keeps this thread's
  // messages moving.
  void WaitPumping(DWORD ms);
  void SetStatusText(const std::string& text, COLORREF color = CLR_INVALID);

  // ISlotDisplaySink / IRunUi: any thread.
  void SetCaption(uint32_t labelId, const char* text) override;
  void EndOfPass() override;
  void SetSlotPicture(const DutRecord& record, SlotPicture picture) override;
  void SetSlotBoxColor(int slot, uint32_t color) override;
  void ShowSlotControls(int slot, bool shown) override;
  void SetStatusPicture(bool shown) override;

 protected:
  BOOL OnInitDialog() override;
  void OnCancel() override;
  void OnOK() override {}  // Enter in the DUT box must not close the window
  void OnDestroy() override;
  bool PreDispatch(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) override;

 private:
  friend struct MainDialogTimers;

  // Commands (main_dialog.cpp).
  void OnStart();
  void OnStop();
  void OnReport();
  void OnCardInfo();
  void OnSetting();
  void OnPowerEnable();
  void OnResetCounter();
  void OnSound();
  LRESULT OnHandlerStart(WPARAM, LPARAM);
  LRESULT OnHandlerStop(WPARAM, LPARAM);
  LRESULT OnRunDone(WPARAM, LPARAM);
  LRESULT OnResetHub(WPARAM, LPARAM);
  // One hub reset for the handler; false when Quit cut it short.
  bool ResetHubs();
  bool ResetWait(DWORD ms);
  LRESULT OnSysCommand(WPARAM, LPARAM);
  LRESULT OnPaint(WPARAM, LPARAM);
  LRESULT OnQueryDragIcon(WPARAM, LPARAM);
  bool OnHotKey(LPARAM lp);
  void NotAvailable(const char* what);
  void SetRunControls(bool running);

  // The run (main_dialog_run.cpp).
  friend class Win32RunHost;
  void InitRun();
  void ShutdownRun();
  void ShowCounterTexts(const std::string& testerNo, const std::string& counter);
  void ShowRunDuration(double seconds);

  // Initialisation pieces (main_dialog.cpp).
  void LoadBitmaps();
  void BindControls();
  void LoadSettings();
  void ApplyLanguage();
  void ShowSettingTexts();
  void RegisterHotKeys();
  void UnregisterHotKeys();

  // Timers, device changes and indicators (timers.cpp).
  void OnFirstScanTimer();
  void OnClockTimer();
  void OnTesterPollTimer();
  void ClosePopupWindows();
  void PollTesterButtons();
  void RefreshIndicators();
  void ShowSlotGroups();
  LRESULT OnDeviceChange(WPARAM event, LPARAM data);
  bool FilterDeviceChange(uint32_t event);
  void StoreCounts(unsigned packed);
  void ShowDriveCaptions();
  // Setting_Mode 8: the recorded hubs' ports into the port table, and the
  // socket indicators of the shown slots from it.
  void ScanHubPortsAndShowSockets();
  void SetSocketIndicator(int slot, uint32_t bitmapId, bool shown);

  // QEL_MP only (plain/win32/plain_main_dialog.cpp).
  void PlainStart();
  void PlainRunDone();
  void OnTestUsb();
  void PlainResetCounter();
  void PlainIdleCleaning();  // timer 1000
  // Both programs: one registry cleaning when the run counter reaches the
  // cycle (the end of a run in QEL_KLN2, timer 1000 in QEL_MP).
  void RunRegistryCleaning();
  void RefreshDeviceSlots();  // device changes outside the NT family

 public:
  HBITMAP Bitmap(uint32_t id) const;

 private:
  MainDialogContext ctx_;
  int slotCount_ = 16;
  bool checkOnlyLocked_ = false;
  bool settingUsable_ = true;
  std::string settingProblem_;  // why the setting cannot be produced with
  StartGate startGate_;   // OnStart is on the stack (its pumped waits can re-enter)
  std::string startRefusal_;  // why the last Start was refused for its setting (empty: it was not)
  bool closing_ = false;  // OnCancel is waiting for a run to stop
  uint64_t lastResultMs_ = 0;  // run clock
  bool resultShown_ = false;  // no result yet: the clock shows the time from the start
  std::unique_ptr<Win32RunHost> runHost_;
  HANDLE runEvent_ = nullptr;
  HICON icon_ = nullptr;
  HICON smallIcon_ = nullptr;
  std::map<uint32_t, HBITMAP> bitmaps_;
  std::string popupTitles_[4];
  qel_ui::DeviceChangeFilter filter_;
  qel_ui::TesterButtonEdge testerButton_;
  qel_ui::ScanCounts counts_;
  int summaryRunIndex_ = 0;
  ATOM hotKeyAtoms_[5] = {};
  bool hotKeysRegistered_ = false;
  // QEL_MP: the cleaning armed by a Start, the runs it has waited for, the
  // blinking of "Test All USB Devices", the slots the run started.
  uint32_t cleaningPending_ = 0;
  uint32_t runsSinceCleaning_ = 0;
  bool cleaning_ = false;
  bool blinking_ = false;
  uint16_t startedSlots_ = 0;
  bool handlerStartedRun_ = false;

  CColorEdit slotBoxes_[16];
  CColorLabel statusLabel_;
  CColorLabel settingLabel_;
  CColorLabel bigCounter_;
  CColorLabel pnNoteLabel_;
  CColorLabel vidPidLabel_;
  CColorLabel clockLabel_;  // Setting_Mode 2: PN and Note in place of the clock
  CDotMatrixDisplay clock_;
};

// The about box (template 100), from the system menu.
class CAboutDlg : public CDialog {
 public:
  explicit CAboutDlg(HWND parent);
};
