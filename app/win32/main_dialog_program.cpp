/*
 * Carries the program from its entry arguments to a modal dialog and back to an exit code.
 * QelProgramMain either shows the device list alone or fills a StartupUi with callbacks and hands
 * control to CQelMpApp, which reaches the main dialog through one of them. Start-up results travel
 * in globals, which are copied into a MainDialogContext just before the dialog is built. On both
 * paths, a successful QelInstallHost is paired with QelHostShutdown after the dialogs have closed.
 */
#include "app/win32/main_dialog_program.h"

#include <commctrl.h>

#include <cstring>
#include <string>

#include "app/startup.h"
#include "app/win32/app_startup.h"
#include "app/win32/dialog.h"
#include "app/win32/handler_links_win32.h"
#include "app/win32/handler_manager_dlg.h"
#include "app/win32/main_dialog.h"
#include "app/win32/main_dialog_devices.h"
#include "app/win32/setting_dialogs.h"
#include "app/win32/setting_io_win32.h"

namespace {
QelProgramInfo g_program = {"QEL_KLN2", ProgramVariant::Kln2};
}

const QelProgramInfo& CurrentProgram() { return g_program; }
void SetCurrentProgram(const QelProgramInfo& program) { g_program = program; }

MainDialogContext MainDialogContextFromStartup(int layout) {
  // Reads the globals as they stand at the moment of the call, so start-up must have filled them
  // first.
  MainDialogContext ctx;
  ctx.layout = layout;
  ctx.settingMode = g_settingMode;
  ctx.startedByHandler = g_startedByHandler != 0;
  ctx.useSensorKit = g_useSensorKit;
  ctx.fontSize = g_fontSize;
  ctx.labelColor = g_labelColor;
  ctx.startDir = g_startDir;
  ctx.toolIniPath = g_toolIniPath;
  ctx.settingIniPath = g_settingIniPath;
  ctx.logDir = g_logDir;
  ctx.snLogPath = g_snLogPath;
  ctx.tempFolder = g_tempFolder;
  ctx.refusedCopyFolder = g_refusedCopyFolder;
  ctx.refusedCopyPartial = g_refusedCopyPartial;
  ctx.settingPn = g_settingPn;
  ctx.settingNote = g_settingNote;
  ctx.wroteVdusbmpIni = g_wroteVdusbmpIni != 0;
  return ctx;
}

int RunMainDialog(const MainDialogContext& context) {
  CQelMpDlg dlg(context);
  return static_cast<int>(dlg.DoModal());
}

int QelProgramMain(HINSTANCE instance, const QelProgramInfo& program, const char* commandLine) {
  SetCurrentProgram(program);
  CDialog::SetResourceInstance(instance);

  INITCOMMONCONTROLSEX icc = {};
  icc.dwSize = sizeof icc;
  icc.dwICC = ICC_WIN95_CLASSES | ICC_PROGRESS_CLASS | ICC_UPDOWN_CLASS | ICC_LISTVIEW_CLASSES;
  InitCommonControlsEx(&icc);

  InstallWin32Hooks();

  // "/devices": the device-table view alone, for checking a rig or a line.
  if (commandLine && strstr(commandLine, "/devices")) {
    std::string error;
    if (!QelInstallHost(commandLine, &error)) {
      MessageBoxA(nullptr, error.c_str(), program.programName, MB_OK | MB_ICONERROR);
      return 1;
    }
    CDeviceListDlg dlg;
    dlg.DoModal();
    QelHostShutdown();
    return 0;
  }

  qel::settings::Win32SettingIo io;
  StartupUi ui;
  // The context is built when the callback runs, not when it is installed here; at this point
  // InitInstance has not run yet.
  ui.runMainDialog = [](int layout) { RunMainDialog(MainDialogContextFromStartup(layout)); };
  InstallHandlerLinks();
  ui.connectLanHandler = [] { g_lanHandler.Connect(); };
  ui.closeHandlerLinks = [] { CloseHandlerLinks(); };
  ui.runSelection = [](SettingSelection selection, int mouseSelect) {
    if (selection == SettingSelection::Rs232Manager) return RunAutoHandlerManager(mouseSelect);
    return RunSettingSelection(selection, mouseSelect);
  };
  CAutoHandlerManagerDlg::SetIniSelector([](int mouseSelect) {
    CIniSelectDlg dlg(mouseSelect);
    return dlg.DoModal() == IDOK;
  });
  // The callbacks are moved into the application here, so each one must be set before this line.
  CQelMpApp app(program.variant, io, std::move(ui));
  // A second copy of either program leaves before it touches any device.
  if (!app.AcquireSingleInstance()) return 0;
  std::string error;
  // Done after the single-instance check, so a second copy never installs the host. A null command
  // line is passed as an empty string.
  if (!QelInstallHost(commandLine ? commandLine : "", &error)) {
    MessageBoxA(nullptr, error.c_str(), program.programName, MB_OK | MB_ICONERROR);
    return 1;
  }
  app.InitInstance(commandLine ? commandLine : "");
  QelHostShutdown();
  return 0;
}

LRESULT HandleHostControlCopyData(LPARAM copyData) {
  const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(copyData);
  // Accepts 1 to 256 bytes; a null pointer, a foreign dwData or 257 bytes returns 0 before the
  // text is read.
  if (!cds || cds->dwData != QEL_COPYDATA_HOST_CONTROL || !cds->lpData || cds->cbData == 0 || cds->cbData > 256)
    return 0;
  // The text need not be terminated: take at most cbData bytes.
  const char* p = static_cast<const char*>(cds->lpData);
  // Copies up to the first NUL or cbData bytes, whichever comes first: "abc" sent with its
  // terminator as 4 bytes gives 3 characters.
  std::string command(p, strnlen(p, cds->cbData));
  return QelHostControl(command) ? 1 : 0;
}
