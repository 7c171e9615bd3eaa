#pragma once
// CTestUsbDlg, "Test Usb" (template 139): lights the LEDs of every drive or of
// one chosen drive so that an operator can find it on the hubs, and puts
// them out again. Runs modally on the UI thread while no worker runs.
#include <windows.h>

#include <cstdint>
#include <functional>

#include "app/win32/dialog.h"

class CTestUsbDlg : public CDialog {
 public:
  // deviceCount: the drives the main dialog found by its last scan.
  CTestUsbDlg(HWND parent, int deviceCount);

  // The LED command of one device-table slot; the disk layer's by default.
  using SetLedFn = std::function<void(int slot, bool on)>;
  void SetLedSender(SetLedFn fn) { setLed_ = std::move(fn); }

  int DeviceNumber() const { return deviceNumber_; }
  int Choice() const { return choice_; }

 protected:
  BOOL OnInitDialog() override;

 private:
  // Reads the radio group into choice_ (0 all devices, 1 the selected one).
  void ReadControls();
  void EnableDeviceNumber(bool enable);
  void Send(bool on);
  void OnTest();
  void OnStop();
  LRESULT OnNotify(WPARAM wp, LPARAM lp);

  uint8_t deviceNumber_ = 1;  // 1-16
  uint8_t deviceCount_ = 0;
  int choice_ = -1;           // until the first data exchange
  SetLedFn setLed_;
};
