#pragma once
// CTestResultDlg: the last run's reports (the "Report" button) or the card
// information of the attached drives (the "Card Info" button) in a read-only
// box, with "Save To File".
#include <windows.h>

#include <string>

#include "app/win32/dialog.h"

class CTestResultDlg : public CDialog {
 public:
  // mode: qel::resulttext::MODE_TEST_RESULT or MODE_CARD_INFO.
  CTestResultDlg(HWND parent, int mode);

  // Writes the mode's texts to path (replacing the file); false when the
  // file cannot be created or written.
  static bool SaveTexts(int mode, const std::string& path);

 protected:
  BOOL OnInitDialog() override;

 private:
  void OnSaveToFile();

  int mode_;
};
