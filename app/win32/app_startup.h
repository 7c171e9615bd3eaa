#pragma once
// The application object: everything between the program's start and its
// main dialog (single instance, INI paths, Setting_Mode and the setting
// selection, checksum check, pre-copy), then the main dialog run modally and
// the handler links closed after it.
#include <windows.h>

#include <functional>
#include <string>

#include "app/run_state.h"
#include "settings/setting_io.h"
#include "app/startup.h"

// Name of the object that keeps a second copy of either program from running.
constexpr const char* kSingleInstanceName = "VexalDT.USB_MP.Utility";

// The windows start-up uses. Every member may be left empty; what happens
// then is said per member.
struct StartupUi {
  // Plain message box. Empty: MessageBoxA with no owner.
  std::function<void(const std::string& text)> showMessage;
  // Runs the selection dialog modally; true when it ended with OK (and wrote
  // g_settingIniPath, g_settingPn and g_settingNote). Empty: start-up tells
  // the operator that this build has no such dialog and ends.
  std::function<bool(SettingSelection selection, int enableMouseSelect)> runSelection;
  // Opens the TCP handler link when started by a handler. Empty: no link.
  std::function<void()> connectLanHandler;
  // Constructs the main dialog with the layout and runs it modally. Empty:
  // start-up says so and ends.
  std::function<void(int layout)> runMainDialog;
  // Closes the RS232 port and the TCP socket when they are open.
  std::function<void()> closeHandlerLinks;
};

class CQelMpApp {
 public:
  CQelMpApp(ProgramVariant variant, qel::settings::ISettingIo& io, StartupUi ui);
  ~CQelMpApp();
  CQelMpApp(const CQelMpApp&) = delete;
  CQelMpApp& operator=(const CQelMpApp&) = delete;

  // Always FALSE: the program ends when it returns.
  BOOL InitInstance(const char* commandLine);

  // Step 1 on its own: false when another copy of either program runs. The
  // object is held until this CQelMpApp goes away.
  bool AcquireSingleInstance();

  // Deletes everything inside folder (the folder stays). Links (junctions,
  // symbolic links) are removed as links, never followed; read-only files
  // are deleted too. Returns the number of entries that could not be removed.
  static int EmptyFolder(const std::string& folder);
  // Reproduces source's tree inside target (hidden and system files, empty
  // folders), without a command interpreter. Links inside the source are not
  // followed. False when anything failed to copy.
  static bool CopyFolderTree(const std::string& source, const std::string& target);
  // Step 11: the pre-copy of the setting's copy folder into [INI]
  // TempFolder. Sets g_tempFolder on success; an unsafe temporary folder is
  // reported and skipped.
  void PreCopy(const std::string& tempFolderSetting);

 private:
  void ShowMessage(const std::string& text);

  ProgramVariant variant_;
  qel::settings::ISettingIo& io_;
  StartupUi ui_;
  HANDLE instanceMutex_ = nullptr;
};

// Whether the path, or any existing folder on its way from the root, is a
// link (junction, symbolic link, mount point).
bool PathCrossesLink(const std::string& path);

// Resolves what a folder path really names (links and short names taken
// apart) when it exists; the path itself otherwise.
std::string ResolveFolderPath(const std::string& path);

// Closing the program while a run may be active: stop, wait for the workers
// (pumping), save CurrentSN to the tool INI and "sn.log", then close the
// devices. The main dialog's OnCancel (Quit, the close box, a handler's
// "CLOSE_AP") runs it.
RunCloseResult StopRunAndCloseDevices(qel::settings::ISettingIo& io, const std::string& toolIniPath,
                                      const std::string& snLogPath, uint32_t maxWaitMs = 120000);
