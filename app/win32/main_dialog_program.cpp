#include "app/win32/main_dialog_program.h"

#include <commctrl.h>

#include <cstring>
#include <string>

#include "app/settings/tool_ini.h"
#include "app/startup.h"
#include "app/win32/dialog.h"
#include "app/win32/main_dialog.h"
#include "app/win32/main_dialog_devices.h"
#include "app/win32/setting_io_win32.h"

namespace {
QelProgramInfo g_program = {"QEL_KLN2", ProgramVariant::Kln2};
}

const QelProgramInfo& CurrentProgram() { return g_program; }
void SetCurrentProgram(const QelProgramInfo& program) { g_program = program; }

MainDialogContext DefaultMainDialogContext(const char* commandLine) {
  MainDialogContext ctx;
  char cwd[MAX_PATH] = {};
  GetCurrentDirectoryA(MAX_PATH, cwd);
  ctx.startDir = TrimTrailingBackslash(cwd);
  ctx.toolIniPath = qel::settings::ToolIniPath(ctx.startDir);
  ctx.settingIniPath = ctx.toolIniPath;
  BracketedArgs args = ParseBracketedCommandLine(commandLine);
  if (args.present) {
    ctx.startedByHandler = true;
    ctx.toolIniPath = args.toolIni;
    ctx.settingIniPath = args.settingIni;
  }
  qel::settings::Win32SettingIo io;
  auto variant = IsPlainProgram() ? qel::settings::ProgramVariant::Mp : qel::settings::ProgramVariant::Kln2;
  qel::settings::ToolIniStartup st = qel::settings::ReadToolIniStartup(io, ctx.toolIniPath, variant, ctx.startDir);
  ctx.settingMode = st.effectiveMode;
  ModeChoice mode = ChooseStartupMode(st.settingMode, CurrentProgram().variant, ctx.startedByHandler);
  ctx.layout = mode.layout;
  ctx.fontSize = st.fontSize;
  ctx.labelColor = st.color;
  ctx.useSensorKit = st.useSensorKit;
  ctx.logDir = st.logDir;
  ctx.snLogPath = qel::settings::SnLogPath(st.logDir);
  if (!ctx.settingIniPath.empty()) {
    ctx.settingPn = CutAtSemicolon(io.ProfileString("OEM", "PN", "", ctx.settingIniPath, 80));
    ctx.settingNote = CutAtSemicolon(io.ProfileString("OEM", "Note", "", ctx.settingIniPath, 80));
  }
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

  std::string error;
  if (!QelInstallHost(commandLine ? commandLine : "", &error)) {
    MessageBoxA(nullptr, error.c_str(), program.programName, MB_OK | MB_ICONERROR);
    return 1;
  }
  // "/devices": the device-table view alone, for checking a rig or a line.
  if (commandLine && strstr(commandLine, "/devices")) {
    CDeviceListDlg dlg;
    dlg.DoModal();
  } else {
    RunMainDialog(DefaultMainDialogContext(commandLine ? commandLine : ""));
  }
  QelHostShutdown();
  return 0;
}

LRESULT HandleHostControlCopyData(LPARAM copyData) {
  const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(copyData);
  if (!cds || cds->dwData != QEL_COPYDATA_HOST_CONTROL || !cds->lpData || cds->cbData == 0 || cds->cbData > 256)
    return 0;
  // The text need not be terminated: take at most cbData bytes.
  const char* p = static_cast<const char*>(cds->lpData);
  std::string command(p, strnlen(p, cds->cbData));
  return QelHostControl(command) ? 1 : 0;
}
