#pragma once
// Turns the chosen setting INI and the operator keys of the tool INI into
// g_mpSettings, g_preformatOptions and the loose settings. The main dialog
// calls LoadSettingIni at start and before the card-information command.
#include <cstdint>
#include <functional>
#include <string>

#include "settings/setting_io.h"

namespace qel::settings {

enum class ProgramVariant { Kln2, Mp };
enum class MessageIcon { Plain, Stop };
// How the loader shows a message box; the dialog supplies it.
using SettingMessageFn = std::function<void(const std::string& text, MessageIcon icon)>;

struct SettingPaths {
  std::string settingIni;   // g_settingIniPath
  std::string toolIni;      // g_toolIniPath
  std::string startFolder;  // the current directory at start-up
  std::string snLog;        // g_snLogPath, "<log folder>\sn.log"
  std::string tempFolder;   // g_tempFolder, the pre-copy target; empty = none
  // The copy source the pre-copy refused because it names a whole volume
  // (as the path reads or as it resolves), or because it did not copy whole
  // into tempFolder (refusedCopyPartial); empty = none.
  std::string refusedCopyFolder;
  bool refusedCopyPartial = false;
  // Side files at fixed places on the PC; tests point them elsewhere.
  std::string testerNoIni = "C:\\TesterNo.INI";
  std::string pcIni = "C:\\PC.INI";
  ProgramVariant variant = ProgramVariant::Kln2;
};

struct SettingLoadResult {
  // False when production must not start with this setting (Start stays
  // disabled); reason says why, in the words shown to the operator.
  bool usable = false;
  std::string reason;
  int shownSlotCount = 16;      // the dialog corrects it afterwards
  bool checkOnly = false;        // [OEM] CHECK_SETTING_ONLY field 1
  bool checkOnlyLocked = false;  // field 2: lock the "Check Device Setting" box
};

// 1 when the setting INI opened (records filled), 0 when it did not (records
// and loose settings unchanged). result and show may be null.
int LoadSettingIni(ISettingIo& io, const SettingPaths& paths, SettingLoadResult* result,
                   const SettingMessageFn& show);

// A copy folder that names a whole drive or share is never copied, neither
// pre-copied nor imported by the workers: the setting produces no drive.
// The loader shows this text and gives it as the reason.
std::string CopyFolderRootText(const std::string& folder);
// Nor is one that did not copy whole into the temporary folder: every drive
// would pass without the files left behind.
std::string CopyFolderPartialText(const std::string& folder, const std::string& tempFolder);

// The setting INI the records were last filled from: the file every drive
// of a run is produced with, whose first bytes the drive classes store on
// the flash. Empty before the first load. Thread-safe.
std::string LoadedSettingIniPath();

// One cleaned text value. n > 0: at most n characters (n <= 200), padded
// with blanks to n when pad; n < 0: at most -n, never padded. The field size
// bounds the copy whatever n says.
void ReadProfileString(ISettingIo& io, const char* section, const char* key, char* dest, size_t destSize, int n,
                       const std::string& file, bool pad);
std::string ReadProfileText(ISettingIo& io, const char* section, const char* key, const std::string& file);

// Checks a ".BIN" file against the checksum in its name; upper-cases path
// in place. 1 = good. A mismatch or unreadable name shows the checksum
// message; an unopenable file returns 0 silently.
int CheckBinChecksum(ISettingIo& io, std::string* path, const SettingMessageFn& show);

}  // namespace qel::settings
