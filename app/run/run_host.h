#pragma once
// What the run code (power-on thread, end of a pass, run completion) needs
// from the program around it: the main window's status line, pictures,
// buttons and sounds, the hub and port power operations, the tool INI, and
// the threads. The Win32 main dialog implements it; the native tests
// implement it over the simulated rig.
//
// Calls marked "any thread" come from the power-on thread and the workers
// and return once the UI thread has taken them; the others are made on the
// UI thread only.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/run/counters.h"

namespace qel::run {

// Bitmaps the run shows (resource ids).
enum : uint32_t {
  BMP_NONE = 0,
  BMP_RETEST = 1002,
  BMP_RUN_PASS = 135,
  BMP_RUN_FAIL = 136,
  BMP_RUN_STOPPED = 1007,
  BMP_RUN_ALL_EXCLUDED = 1008,
};
constexpr uint32_t kRunStatusColor = 0xC83232;
constexpr uint32_t kDurationColor = 0x96FAFA;

class IRunHost {
 public:
  virtual ~IRunHost() = default;

  // ---- any thread
  // The status line (color 0: the label's own colour).
  virtual void SetStatus(const std::string& text, uint32_t color = 0) = 0;
  // A slot's picture control: a bitmap, or BMP_NONE to clear it.
  virtual void SetSlotBitmap(int slot, uint32_t bitmap) = 0;
  virtual void SetProgress(int position) = 0;
  // Posts WM_QEL_RUN_DONE to the main window.
  virtual void PostRunDone() = 0;
  // A modal message; blocks the calling thread until the operator closes it.
  virtual void Message(const std::string& text) = 0;
  // Port power and device state of the rig's hubs, drives and tester ports.
  virtual void SetTesterPortsPower(uint8_t value, bool withLeds) = 0;
  virtual bool SetUsbHubsState(int mode) = 0;
  virtual bool SetUsbDrivesState(int mode) = 0;
  // Starts a thread of the run.
  virtual void StartThread(std::function<void()> fn) = 0;

  // ---- UI thread
  // A timed wait of run time that keeps the window's messages moving.
  virtual void WaitPumping(uint32_t ms) = 0;
  virtual void Beep(uint32_t hz, uint32_t ms) = 0;
  virtual void SetStatusPicture(uint32_t bitmap) = 0;
  // Start, Report, Setting, Enable, Reset Tester Counter and Quit.
  virtual void EnableRunButtons(bool enable) = 0;
  // The clock shows the run's duration in seconds ("%8.3f").
  virtual void ShowDuration(double seconds) = 0;
  virtual void ShowCounters(const CounterTexts& texts) = 0;
  // [OPERATOR] CurrentSN to the tool INI and "sn.log"; returns the files
  // that did not take it.
  virtual std::vector<std::string> SaveSerialNumber(uint32_t currentSn) = 0;
  // Posts WM_COMMAND 1001 (Start) to the main window (the loop test).
  virtual void PostStart() = 0;
  // The registry cleaning of the end of a run, with the count of runs since
  // the last cleaning that the program keeps; nothing by default.
  virtual void CleanRegistryAfterRun() {}
};

// Where the run's files are and the start-up choices it depends on. Set on
// the UI thread while no run is active.
struct RunEnv {
  std::string logDir = ".";
  std::string toolIni;
  std::string snLog;
  int settingMode = 0;
  int useSensorKit = 1;
  // Reads and writes the tool INI's [VDT Database] counters (Setting_Mode 5);
  // lives as long as the program.
  settings::ISettingIo* io = nullptr;
};

// UpdateMpLog(0) with the run's files, its texts shown (UI thread).
void SaveCounters();
CounterEnv CurrentCounterEnv();

void SetRunHost(IRunHost* host);
IRunHost* GetRunHost();
void SetRunEnv(const RunEnv& env);
const RunEnv& GetRunEnv();

}  // namespace qel::run
