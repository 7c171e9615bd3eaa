#pragma once
// The main dialog's side of a production run: the IRunHost the run code
// talks to (status line, pictures, buttons, sounds, tool INI, port power,
// threads), over the dialog's own controls.
#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/run/run_host.h"

class CQelMpDlg;

class Win32RunHost : public qel::run::IRunHost {
 public:
  explicit Win32RunHost(CQelMpDlg& dlg) : dlg_(dlg) {}
  ~Win32RunHost() override;

  // Any thread.
  void SetStatus(const std::string& text, uint32_t color) override;
  void SetSlotBitmap(int slot, uint32_t bitmap) override;
  void SetProgress(int position) override;
  void PostRunDone() override;
  void Message(const std::string& text) override;
  void SetTesterPortsPower(uint8_t value, bool withLeds) override;
  bool SetUsbHubsState(int mode) override;
  bool SetUsbDrivesState(int mode) override;
  void StartThread(std::function<void()> fn) override;

  // UI thread.
  void WaitPumping(uint32_t ms) override;
  void Beep(uint32_t hz, uint32_t ms) override;
  void SetStatusPicture(uint32_t bitmap) override;
  void EnableRunButtons(bool enable) override;
  void ShowDuration(double seconds) override;
  void ShowCounters(const qel::run::CounterTexts& texts) override;
  std::vector<std::string> SaveSerialNumber(uint32_t currentSn) override;
  void PostStart() override;
  void CleanRegistryAfterRun() override;

  // Joins the threads that have finished; JoinAll waits for every one (at
  // program end, once the run has stopped).
  void ReapThreads();
  void JoinAll();

 private:
  struct RunThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  CQelMpDlg& dlg_;
  std::mutex mu_;
  std::vector<RunThread> threads_;
};
