#pragma once
// The decisions of program start-up that need no window: the handler's
// bracketed command line, what Setting_Mode selects, the start-up options of
// the tool INI, the pre-copy source, and whether a temporary folder is safe
// to empty.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/setting_io.h"
#include "settings/setting_loader.h"
#include "settings/win_path.h"

// One variant enum for the whole program: the settings loader's.
using ProgramVariant = qel::settings::ProgramVariant;

constexpr size_t STARTUP_PATH_MAX = 255;  // characters kept of a bracketed path

// What start-up leaves for the rest of the program. Written on the UI thread
// before the main dialog exists (the selection dialogs write the setting
// path, PN and Note); read-only afterwards.
extern std::string g_startDir;        // current directory at start-up, trailing '\' trimmed
extern std::string g_toolIniPath;     // KLN2.INI
extern std::string g_settingIniPath;  // the setting INI in use
extern std::string g_settingPn;       // [OEM] PN, text before any ';'
extern std::string g_settingNote;     // [OEM] Note, text before any ';'
extern int32_t g_startedByHandler;    // 1 when the command line named the INI files
extern int32_t g_settingMode;         // [INI] Setting_Mode after QEL_KLN2's rewrite (and QEL_MP's switch to 8)
extern int32_t g_mainLayout;          // main-dialog layout 0, 1 or 2
extern int32_t g_logHandlerTraffic;   // [OPERATOR] LogHandler
extern int32_t g_fontSize;            // [INI] FontSize
extern uint32_t g_labelColor;         // [INI] Color
extern int32_t g_useSensorKit;        // [ARCHAISM] UseSensorKit
extern int32_t g_enableMouseSelect;   // [INI] EnableMouseSelect
extern std::string g_logDir;          // [INI] Log_Path
extern std::string g_snLogPath;       // "%s\sn.log" in g_logDir
extern std::string g_tempFolder;      // pre-copy target; empty when no pre-copy was made
// The copy source the pre-copy refused as a whole volume, or (with
// g_refusedCopyPartial) because it did not copy whole; the setting loader
// then refuses the setting. Empty: none.
extern std::string g_refusedCopyFolder;
extern bool g_refusedCopyPartial;
extern std::string g_vdtCounterKey;   // Setting_Mode 5: the chosen database file's name, its counters' key
// 1 when the setting selection of this start wrote "<start folder>\VDUSBMP.INI"
// itself: only then is the file the program's own, to be deleted at exit.
extern int32_t g_wroteVdusbmpIni;
// The four "@LOT" values of the RS232 handler, emptied at start-up.
extern std::string g_lotOpNum, g_lotSubLot, g_lotPcNum, g_lotHandlerNum;

// "[tool INI] [setting INI]". A pair counts only when its '[' comes before its
// ']'; the second pair is searched after the first one's ']'.
struct BracketedArgs {
  bool present = false;       // a first pair was found: started by a handler
  std::string toolIni;
  bool hasSettingIni = false;
  std::string settingIni;     // empty when there is no second pair
};
BracketedArgs ParseBracketedCommandLine(std::string_view commandLine);

enum class SettingSelection {
  None,          // the setting INI stays as found
  QelRecords,    // CQelSelectDlg
  VdtDatabase,   // CVdtSelectDlg
  IniList,       // CIniSelectDlg with EnableMouseSelect
  Rs232Manager,  // CAutoHandlerManagerDlg
};

// Main-dialog layouts: 0 = 16 slots, 1 = the template of modes 5 to 7,
// 2 = the 8-slot template.
struct ModeChoice {
  int settingMode = 0;             // after QEL_KLN2's rewrite of 8 to 6
  SettingSelection selection = SettingSelection::None;
  int layout = 0;
  int defaultFontSize = 12;
  bool settingIsVdusbmp = false;   // the chosen setting is written to "%s\VDUSBMP.INI"
};

int NormalizeSettingMode(int rawMode, ProgramVariant variant);
ModeChoice ChooseStartupMode(int rawMode, ProgramVariant variant, bool startedByHandler);

// QEL_MP turns Setting_Mode 8 on by itself for this family of settings.
bool MpSettingForcesMode8(uint32_t fwVersion, uint32_t vid, uint32_t id40);

// "[OEM] PN" and "Note" keep the text before any ';'.
std::string CutAtSemicolon(std::string text);

// The pre-copy source, read from the setting INI with the profile
// functions: [OEM] RewriteTestFolder, replaced by [OEM] PreCopyFolder when
// present, replaced by [SECURE] PublicCopyFolder when [SECURE] SecureEnable
// is non-zero and that key is present.
std::string ChoosePreCopySource(qel::settings::ISettingIo& io, const std::string& settingIni);

enum class TempFolderVerdict {
  Ok,
  Empty,
  Invalid,      // not a full path, a device path, or unparseable
  DriveRoot,    // a drive or share root
  StartFolder,  // the start folder, above or below it
  CopySource,   // the copy source, above or below it
  ThroughLink,  // the folder, or a folder on its way, is a link (found by the Win32 side)
  TooLong,      // longer than the 250 characters kept: cut, it would name another folder
  SourceRoot,   // the copy source is a drive or share root
};
constexpr size_t TEMP_FOLDER_MAX = 250;  // characters of [INI] TempFolder that are kept
const char* TempFolderVerdictText(TempFolderVerdict v);

// The pre-copy empties the temporary folder before copying into it: a
// setting that names the wrong folder must not wipe a drive, the program's
// own folder or the files it is about to copy.
TempFolderVerdict CheckTempFolder(std::string_view tempFolder, std::string_view startDir,
                                  std::string_view source);
// The message of a refused pre-copy. Only when the source itself is safe
// does it say that the run copies from the source directly; a source that
// is a whole volume is copied from by nothing, and the setting produces no
// drive.
std::string PreCopyRefusalText(TempFolderVerdict v, std::string_view tempFolder, std::string_view startDir,
                               std::string_view source);
