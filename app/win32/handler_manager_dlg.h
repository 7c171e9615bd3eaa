#pragma once
// CAutoHandlerManagerDlg: in Setting_Mode 7 the handler machine names the
// setting INI over RS232. The dialog opens the port, starts the link's
// receiving thread and waits: a named setting that can be read is answered
// "DOWNLOADINIOK" and closes the dialog with OK (the link stays open for the
// main dialog); one that cannot is answered "DOWNLOADINI Fail". The operator
// may change the port, switch it off and on, or pick the INI by hand.
#include <windows.h>

#include <functional>
#include <string>

#include "app/handler/handler_text.h"
#include "app/win32/dialog.h"

class CAutoHandlerManagerDlg : public CDialog {
 public:
  // mouseSelect: handed to the INI selection dialog of "Manual Select INI
  // File".
  explicit CAutoHandlerManagerDlg(int mouseSelect, HWND parent = nullptr);
  ~CAutoHandlerManagerDlg() override;

  // The INI selection dialog the manual selection runs (true on OK, with
  // the setting path, PN and Note written). Empty: a file-open dialog over
  // the INI folder stands in.
  using IniSelector = std::function<bool(int mouseSelect)>;
  static void SetIniSelector(IniSelector selector);

  const qel::handler::SerialSettings& Settings() const { return settings_; }
  bool Active() const { return active_; }
  // The lines of the log, oldest first (for tests).
  std::string LogText() const;

 protected:
  BOOL OnInitDialog() override;
  void OnCancel() override;
  void OnDestroy() override;

 private:
  void OnActivate();
  void OnManualSelect();
  LRESULT OnRx(WPARAM, LPARAM);
  LRESULT OnTx(WPARAM, LPARAM);
  LRESULT OnCheckIni(WPARAM, LPARAM);
  void OpenPort();
  void Log(const std::string& text);
  void EnableCombos(bool enable);
  void ReadCombos();
  bool PickIniFile();

  qel::handler::SerialSettings settings_;
  bool active_ = false;
  int mouseSelect_ = 0;
};

// Runs the manager modally; true when a setting was accepted (OK). Cancel
// closes the link: the program ends.
bool RunAutoHandlerManager(int mouseSelect);
