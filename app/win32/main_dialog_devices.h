#pragma once
// A plain view of the device table: every slot 0-23 with its kind, chip
// code, drive letter and handle, and the counts of the last scan. Scans at
// start, on Rescan and on device-change notifications.
#include "app/win32/dialog.h"

class CDeviceListDlg : public CDialog {
 public:
  CDeviceListDlg();

 protected:
  BOOL OnInitDialog() override;
  void OnOK() override;  // "Rescan"

 private:
  void Fill(unsigned counts);
  LRESULT OnDeviceChange(WPARAM event, LPARAM data);
};
