/*
 * Carries out a program start on Windows and, at the end, the closing of runs and devices.
 * InitInstance goes through the start in fixed order: single instance, command line, tool INI,
 * setting selection, checksum, pre-copy, main dialog. It passes results on through the globals of
 * app/startup.h, and each step relies on those before it; the pre-copy, for one, needs the final
 * setting INI path. PreCopy empties a folder and refills it, so it judges the paths both as
 * written and as resolved before deleting anything. Dialogs and handler links are reached through
 * the callbacks in StartupUi, which may be unset.
 */
#include "app/win32/app_startup.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "settings/mp_settings.h"
#include "settings/tool_ini.h"
#include "app/win32/dialog.h"
#include "app/win32/variants/program_variant.h"
#include "drive/device_table.h"
#include "drive/serial_number.h"
#include "drive/win32/fat_host_win32.h"

namespace {

// In double-byte code pages the second byte of a character can be 0x5C, the code of the backslash.
// Trimming a trailing backslash has to know the lead bytes or it could cut such a character in
// half.
bool AnsiLeadByte(uint8_t c) { return IsDBCSLeadByte(c) != FALSE; }

bool IsDirectory(const std::string& path) {
  const DWORD a = GetFileAttributesA(path.c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing path would pass
  // as a directory.
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsLink(const std::string& path) {
  const DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::string CurrentDirectory() {
  char buf[MAX_PATH + 1] = {};
  const DWORD n = GetCurrentDirectoryA(sizeof buf, buf);
  // When the buffer is too small the call returns the size it needs, so only a result below the
  // buffer size is a path. Otherwise the result is empty.
  return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}

// Creates every missing level of an absolute folder path.
void CreateFolderPath(const std::string& path) {
  // Running up to and including the size creates the last level too. For "C:\a\b" the prefixes are
  // "C:", which is skipped, then "C:\a" and "C:\a\b".
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\' || path[i] == '/') {
      const std::string part = path.substr(0, i);
      if (part.empty() || part.back() == ':' || part == "\\" || part == "\\\\") continue;
      // The result is not checked, since the call also fails for levels that already exist;
      // PreCopy tests the finished folder with IsDirectory.
      CreateDirectoryA(part.c_str(), nullptr);
    }
  }
}

// Deletes the content but not the folder itself, and goes on after a failure so that as much as
// possible is removed. Returns the number of failures; a folder nested too deep is left as it is
// and counts as one.
int EmptyFolderAt(const std::string& folder, int depth) {
  if (depth > HOST_FOLDER_DEPTH_MAX) return 1;
  WIN32_FIND_DATAA fd;
  HANDLE find = FindFirstFileA((folder + "\\*.*").c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) return 0;
  int failures = 0;
  do {
    if (std::strcmp(fd.cFileName, ".") == 0 || std::strcmp(fd.cFileName, "..") == 0) continue;
    const std::string path = folder + "\\" + fd.cFileName;
    const DWORD a = fd.dwFileAttributes;
    // Windows refuses to delete a read-only file, so the attribute has to go first.
    if (a & FILE_ATTRIBUTE_READONLY) SetFileAttributesA(path.c_str(), (a & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL);
    if (a & FILE_ATTRIBUTE_DIRECTORY) {
      // A link to a folder goes as a link: what it points to is not ours.
      if (!(a & FILE_ATTRIBUTE_REPARSE_POINT)) failures += EmptyFolderAt(path, depth + 1);
      // Comes after the recursion because only an empty folder can be removed. For a link this
      // removes the link and leaves its target alone.
      if (!RemoveDirectoryA(path.c_str())) ++failures;
    } else if (!DeleteFileA(path.c_str())) {
      ++failures;
    }
  } while (FindNextFileA(find, &fd));
  FindClose(find);
  return failures;
}

// Links and junctions are copied as the folders they lead to, as the
// system's copy tool copies them (the workers' folder import walks them the
// same way); one that leads back to a folder of the walk would copy that
// folder into itself without end, and is left out.
bool CopyTreeAt(const std::string& source, const std::string& target, int depth, std::vector<HostFolderId>& walking) {
  // Reaching the depth limit makes the copy incomplete, so it is reported as a failure. The limit
  // also ends a loop of links whose folder ids cannot be read.
  if (depth > HOST_FOLDER_DEPTH_MAX) return false;
  if (!IsDirectory(target) && !CreateDirectoryA(target.c_str(), nullptr)) return false;
  WIN32_FIND_DATAA fd;
  HANDLE find = FindFirstFileA((source + "\\*.*").c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) return false;
  Win32FatHost host;
  bool ok = true;
  do {
    if (std::strcmp(fd.cFileName, ".") == 0 || std::strcmp(fd.cFileName, "..") == 0) continue;
    const std::string from = source + "\\" + fd.cFileName;
    const std::string to = target + "\\" + fd.cFileName;
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      HostFolderId id;
      const bool known = host.GetFolderId(from, &id);
      // The list holds only the folders on the way down to this one, not all folders seen. Two
      // links side by side to the same folder are therefore both copied, while a link to a parent
      // is found and skipped.
      if (known && std::find(walking.begin(), walking.end(), id) != walking.end()) {
        ok = false;
        continue;
      }
      if (known) walking.push_back(id);
      // The call stands before "&& ok" so that the copy goes on with later folders after an
      // earlier failure.
      ok = CopyTreeAt(from, to, depth + 1, walking) && ok;
      if (known) walking.pop_back();
      // CopyFileA carries a file's attributes over, but a folder made by CreateDirectoryA does not
      // have those of its source, so hidden and system are set here.
      SetFileAttributesA(to.c_str(), fd.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    } else if (!CopyFileA(from.c_str(), to.c_str(), FALSE)) {
      ok = false;
    }
  } while (FindNextFileA(find, &fd));
  FindClose(find);
  return ok;
}

using FinalPathFn = DWORD(WINAPI*)(HANDLE, LPSTR, DWORD, DWORD);

FinalPathFn FinalPathFunction() {
  // Not on Windows XP: there the long-name form is the best available.
  HMODULE k = GetModuleHandleA("kernel32.dll");
  // Looked up at run time, since a fixed import would keep the program from loading on a system
  // without this function.
  FARPROC p = k ? GetProcAddress(k, "GetFinalPathNameByHandleA") : nullptr;
  return reinterpret_cast<FinalPathFn>(reinterpret_cast<void (*)()>(p));
}

}  // namespace

// Tests each level below the root, the last one included: for "C:\a\b" it looks at "C:\a" and then
// "C:\a\b". A level that does not exist is not a link, so the answer is complete only once the
// folder has been created.
bool PathCrossesLink(const std::string& path) {
  char full[1024];
  const DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
  if (n == 0 || n >= sizeof full) return true;  // cannot tell: treat as unsafe
  const std::string p(full, n);
  // Skip the root ("C:\" or "\\server\share\").
  size_t start = 3;
  if (p.rfind("\\\\", 0) == 0) {
    const size_t server = p.find('\\', 2);
    const size_t share = server == std::string::npos ? std::string::npos : p.find('\\', server + 1);
    // A bare "\\server\share" has no folder below its root that could be a link.
    if (share == std::string::npos) return false;
    start = share + 1;
  }
  for (size_t i = start; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '\\') continue;
    if (IsLink(p.substr(0, i))) return true;
  }
  return false;
}

// Gives the name a folder really has, with links followed and short names expanded. That needs an
// existing folder that can be opened; otherwise the full path is used, with long names where the
// system can supply them, and links stay unresolved.
std::string ResolveFolderPath(const std::string& path) {
  if (path.empty()) return path;
  if (FinalPathFn final = FinalPathFunction()) {
    // Access 0 is enough to ask for the name, and FILE_FLAG_BACKUP_SEMANTICS is required to open a
    // folder at all.
    HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      char buf[1024];
      const DWORD n = final(h, buf, sizeof buf, 0);
      CloseHandle(h);
      if (n > 0 && n < sizeof buf) {
        std::string r(buf, n);
        // Tested before the plain prefix, which it also starts with. "\\?\UNC\srv\pub" loses 8
        // characters and becomes "\\srv\pub" again.
        if (r.rfind("\\\\?\\UNC\\", 0) == 0) return "\\\\" + r.substr(8);
        if (r.rfind("\\\\?\\", 0) == 0) return r.substr(4);
        return r;
      }
    }
  }
  char full[1024];
  const DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
  if (n == 0 || n >= sizeof full) return path;
  char longName[1024];
  const DWORD m = GetLongPathNameA(full, longName, sizeof longName);
  return m > 0 && m < sizeof longName ? std::string(longName, m) : std::string(full, n);
}

// ---------------------------------------------------------------------------
CQelMpApp::CQelMpApp(ProgramVariant variant, qel::settings::ISettingIo& io, StartupUi ui)
    : variant_(variant), io_(io), ui_(std::move(ui)) {}

CQelMpApp::~CQelMpApp() {
  if (instanceMutex_) CloseHandle(instanceMutex_);
}

void CQelMpApp::ShowMessage(const std::string& text) {
  if (ui_.showMessage)
    ui_.showMessage(text);
  else
    MessageBoxA(nullptr, text.c_str(), "", MB_OK);
}

bool CQelMpApp::AcquireSingleInstance() {
  if (instanceMutex_) return true;
  HANDLE m = CreateMutexA(nullptr, FALSE, kSingleInstanceName);
  if (!m) return false;
  // CreateMutexA returns a valid handle even when another process made the mutex, so only the
  // error code tells, and it must be read before any other call changes it.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(m);
    return false;
  }
  // Kept open until the destructor: the name exists only as long as a handle to it does.
  instanceMutex_ = m;
  return true;
}

// Returns -1 when it refuses and has deleted nothing, otherwise the number of failures, with 0 for
// a fully emptied folder.
int CQelMpApp::EmptyFolder(const std::string& folder) {
  // The last guard before deleting: never a root, never through a link.
  const WinPath p = NormalizeWinPath(folder, CurrentDirectory());
  if (!p.valid || p.parts.empty() || IsLink(folder) || !IsDirectory(folder)) return -1;
  return EmptyFolderAt(folder, 0);
}

bool CQelMpApp::CopyFolderTree(const std::string& source, const std::string& target) {
  if (!IsDirectory(source)) return false;
  std::vector<HostFolderId> walking;
  HostFolderId top;
  // The source itself goes on the list first, so that a link inside it leading back to the top is
  // found as well.
  if (Win32FatHost().GetFolderId(source, &top)) walking.push_back(top);
  return CopyTreeAt(source, target, 0, walking);
}

// Reads the copy source from g_settingIniPath, so it must run after the setting selection. The
// globals are cleared first, so each early return leaves "no pre-copy" behind, except that a
// volume root as source is noted in g_refusedCopyFolder.
void CQelMpApp::PreCopy(const std::string& tempFolderSetting) {
  g_tempFolder.clear();
  g_refusedCopyFolder.clear();
  g_refusedCopyPartial = false;
  const std::string source = ChoosePreCopySource(io_, g_settingIniPath);
  if (source.empty() || !IsDirectory(source)) return;
  // A whole volume is copied by nothing: the setting loader refuses the
  // setting and tells the operator, whatever the temporary folder.
  if (IsVolumeRoot(NormalizeWinPath(source, g_startDir)) ||
      IsVolumeRoot(NormalizeWinPath(ResolveFolderPath(source), g_startDir))) {
    g_refusedCopyFolder = source;
    return;
  }

  // Never cut: a cut path names some other folder, which would be emptied.
  const std::string temp = tempFolderSetting.size() > TEMP_FOLDER_MAX ? tempFolderSetting
                                                                      : TrimTrailingBackslash(tempFolderSetting, AnsiLeadByte);
  // Judge the folders by what they really name, before and after creating
  // the temporary one: a link or a short name must not smuggle a protected
  // folder past the check.
  TempFolderVerdict verdict = CheckTempFolder(temp, g_startDir, source);
  // Nothing is created until the paths as written have passed. The folder must then exist before
  // its real name can be found, so the second check follows the creation and compares resolved
  // names on all three sides.
  if (verdict == TempFolderVerdict::Ok) {
    CreateFolderPath(ResolveFolderPath(temp));
    if (PathCrossesLink(temp)) {
      verdict = TempFolderVerdict::ThroughLink;
    } else {
      verdict = CheckTempFolder(ResolveFolderPath(temp), ResolveFolderPath(g_startDir), ResolveFolderPath(source));
    }
  }
  if (verdict != TempFolderVerdict::Ok) {
    ShowMessage(PreCopyRefusalText(verdict, temp, g_startDir, source));
    return;
  }
  if (!IsDirectory(temp)) return;
  if (EmptyFolder(temp) < 0) return;
  // Set before the copy, so after a partial copy g_tempFolder still names the folder, and
  // g_refusedCopyPartial tells the loader to refuse.
  g_tempFolder = temp;
  // A partial copy would let every drive pass without the files left
  // behind: the setting loader refuses the setting and says why.
  if (!CopyFolderTree(source, temp)) {
    g_refusedCopyFolder = source;
    g_refusedCopyPartial = true;
  }
}

// Each return gives FALSE, because the main dialog runs to its end inside this call. The result
// therefore does not tell a refused start from a finished session.
BOOL CQelMpApp::InitInstance(const char* commandLine) {
  // 1. One copy of either program per PC.
  if (!AcquireSingleInstance()) return FALSE;

  // 3. Start folder.
  g_startDir = TrimTrailingBackslash(CurrentDirectory(), AnsiLeadByte);

  // 4. Handler lot texts.
  g_lotOpNum.clear();
  g_lotSubLot.clear();
  g_lotPcNum.clear();
  g_lotHandlerNum.clear();

  // 5. Command line from a handler machine, else KLN2.INI for both.
  const BracketedArgs args = ParseBracketedCommandLine(commandLine ? commandLine : "");
  g_startedByHandler = args.present ? 1 : 0;
  g_wroteVdusbmpIni = 0;
  g_settingPn.clear();
  g_settingNote.clear();
  if (args.present) {
    g_toolIniPath = args.toolIni;
    // Empty when the handler gave only one pair, so later steps have to allow for a start without
    // a setting INI.
    g_settingIniPath = args.settingIni;
    if (!g_settingIniPath.empty()) {
      g_settingPn = CutAtSemicolon(io_.ProfileString("OEM", "PN", "", g_settingIniPath, 80));
      g_settingNote = CutAtSemicolon(io_.ProfileString("OEM", "Note", "", g_settingIniPath, 80));
    }
    if (ui_.connectLanHandler) ui_.connectLanHandler();
  } else {
    g_toolIniPath = qel::settings::ToolIniPath(g_startDir);
    g_settingIniPath = g_toolIniPath;
  }

  // 6, 7. Start-up keys of the tool INI.
  const qel::settings::ToolIniStartup tool =
      qel::settings::ReadToolIniStartup(io_, g_toolIniPath, variant_, g_startDir, AnsiLeadByte);
  // For a handler start this gives no selection, so step 8 is passed over and the path from the
  // command line stays in use.
  const ModeChoice mode = ChooseStartupMode(tool.settingMode, variant_, args.present);
  g_settingMode = mode.settingMode;
  g_mainLayout = mode.layout;
  g_logHandlerTraffic = tool.logHandler;
  g_fontSize = tool.fontSize;
  g_labelColor = tool.color;
  g_useSensorKit = tool.useSensorKit;
  g_enableMouseSelect = tool.enableMouseSelect;
  g_logDir = tool.logDir;
  CreateDirectoryA(g_logDir.c_str(), nullptr);
  g_snLogPath = qel::settings::SnLogPath(g_logDir);
  g_siteMask.Clear();

  // 8. The setting selection.
  if (mode.selection != SettingSelection::None) {
    if (!ui_.runSelection) {
      ShowMessage("Setting_Mode " + std::to_string(mode.settingMode) +
                  " chooses the setting in a selection dialog that this program does not have yet.\n"
                  "Set [INI] Setting_Mode in " + g_toolIniPath + " to 0 to use it as the setting INI.");
      return FALSE;
    }
    // Returning here passes over closeHandlerLinks, but connectLanHandler was called only for a
    // handler start, which never has a selection.
    if (!ui_.runSelection(mode.selection, g_enableMouseSelect)) return FALSE;
    if (mode.settingIsVdusbmp) {
      g_settingIniPath = g_startDir + "\\VDUSBMP.INI";
      g_wroteVdusbmpIni = 1;
    }
  }

  // 9. QEL_MP's own layout for one family of settings.
  if (variant_ == ProgramVariant::Mp && !g_settingIniPath.empty()) {
    // If the file does not open, both stay 0, which MpSettingForcesMode8 never accepts.
    int32_t fw = 0, vid = 0;
    if (io_.InfOpen(g_settingIniPath)) {
      io_.InfInt("OEM", "FW_VERSION", 1, &fw);
      io_.InfInt("OEM", "VID", 1, &vid);
      io_.InfClose();
    }
    const int32_t id40 = io_.ProfileInt("FEATURE_SETTING", "ID40", 1, g_settingIniPath);
    // Tested after the selection because the chosen setting INI decides. It overrides the mode and
    // layout set above, for a handler start too.
    if (MpSettingForcesMode8(uint32_t(fw), uint32_t(vid), uint32_t(id40))) {
      g_settingMode = 8;
      g_mainLayout = 2;
    }
  }

  // 10. Checksum trailer of the setting INI.
  if (qel::settings::VerifyIniChecksum(io_, g_settingIniPath, [this](const std::string& text, qel::settings::MessageIcon) {
        ShowMessage(text);
      }) == 0) {
    // This only informs the operator; the start goes on with the same setting INI.
    ShowMessage(qel::settings::IniCrashedMessage(g_settingIniPath));
  }

  // 11. Pre-copy.
  PreCopy(tool.tempFolder);

  // 12. The main dialog.
  if (ui_.runMainDialog)
    ui_.runMainDialog(g_mainLayout);
  else
    ShowMessage("The main dialog is not part of this build.");

  // 13. Handler links.
  if (ui_.closeHandlerLinks) ui_.closeHandlerLinks();
  return FALSE;
}

// ---------------------------------------------------------------------------
namespace {

// Gives StopRunForClose its access to Windows, the settings and the devices. It keeps references,
// not copies, so the strings and the ISettingIo must outlive it; StopRunAndCloseDevices uses it
// only within one call.
class Win32RunCloseHost : public IRunCloseHost {
 public:
  Win32RunCloseHost(qel::settings::ISettingIo& io, const std::string& toolIni, const std::string& snLog)
      : io_(io), toolIni_(toolIni), snLog_(snLog) {}
  void PumpMessages() override { Win32PumpMessages(); }
  // With no handles to wait for, this ends after ms or as soon as new input arrives, so it may be
  // shorter than asked. Messages stay queued until PumpMessages takes them.
  void WaitMs(uint32_t ms) override { MsgWaitForMultipleObjects(0, nullptr, FALSE, ms, QS_ALLINPUT); }
  // The tick count wraps to 0 after about 49.7 days; an unsigned difference of two values stays
  // right across one wrap.
  uint32_t NowMs() override { return GetTickCount(); }
  std::vector<std::string> SaveCurrentSerial(uint32_t currentSn) override {
    return qel::settings::SaveSerialNumber(io_, toolIni_, snLog_, currentSn);
  }
  void Message(const std::string& text) override {
    MessageBoxA(nullptr, text.c_str(), CurrentProgram().programName, MB_OK | MB_ICONSTOP | MB_TOPMOST | MB_SETFOREGROUND);
  }
  void CloseAllDevices() override { udisk_CloseAll(); }

 private:
  qel::settings::ISettingIo& io_;
  const std::string& toolIni_;
  const std::string& snLog_;
};

}  // namespace

RunCloseResult StopRunAndCloseDevices(qel::settings::ISettingIo& io, const std::string& toolIniPath,
                                      const std::string& snLogPath, uint32_t maxWaitMs) {
  Win32RunCloseHost host(io, toolIniPath, snLogPath);
  return StopRunForClose(host, maxWaitMs);
}
