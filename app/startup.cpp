/*
 * Decides, without opening a window, how a program start goes: which INI files the command line
 * names, which selection and layout a mode leads to, and whether a temporary folder may be
 * emptied. The functions work on their arguments or on the ISettingIo passed in and write none of
 * the globals defined here; InitInstance and PreCopy in app_startup.cpp call them and store the
 * results. The pre-copy decision runs in order: ChoosePreCopySource picks the source,
 * CheckTempFolder gives a verdict, and PreCopyRefusalText turns a refusal into the message to
 * show.
 */
#include "app/startup.h"

std::string g_startDir;
std::string g_toolIniPath;
std::string g_settingIniPath;
std::string g_settingPn;
std::string g_settingNote;
int32_t g_startedByHandler = 0;
int32_t g_settingMode = 0;
int32_t g_mainLayout = 0;
int32_t g_logHandlerTraffic = 0;
int32_t g_fontSize = 12;
uint32_t g_labelColor = 0x2010F0;
int32_t g_useSensorKit = 1;
int32_t g_enableMouseSelect = 0;
std::string g_logDir = ".";
std::string g_snLogPath = ".\\sn.log";
std::string g_tempFolder;
std::string g_refusedCopyFolder;
bool g_refusedCopyPartial = false;
std::string g_vdtCounterKey;
int32_t g_wroteVdusbmpIni = 0;
std::string g_lotOpNum, g_lotSubLot, g_lotPcNum, g_lotHandlerNum;

namespace {
std::string Cut(std::string_view s, size_t max) { return std::string(s.substr(0, max)); }
}  // namespace

// Each ']' is searched from behind its '[', so in "x] [a.ini] [b.ini]" the stray ']' is passed
// over and the result is a.ini and b.ini. "[a.ini] [b.ini" still counts as a handler start, but
// with hasSettingIni false and an empty settingIni. "[]" is present too, with an empty toolIni.
BracketedArgs ParseBracketedCommandLine(std::string_view cmd) {
  BracketedArgs r;
  const size_t open1 = cmd.find('[');
  if (open1 == std::string_view::npos) return r;
  const size_t close1 = cmd.find(']', open1 + 1);
  if (close1 == std::string_view::npos) return r;
  r.present = true;
  r.toolIni = Cut(cmd.substr(open1 + 1, close1 - open1 - 1), STARTUP_PATH_MAX);
  const size_t open2 = cmd.find('[', close1 + 1);
  if (open2 == std::string_view::npos) return r;
  const size_t close2 = cmd.find(']', open2 + 1);
  if (close2 == std::string_view::npos) return r;
  r.hasSettingIni = true;
  r.settingIni = Cut(cmd.substr(open2 + 1, close2 - open2 - 1), STARTUP_PATH_MAX);
  return r;
}

int NormalizeSettingMode(int rawMode, ProgramVariant variant) {
  if (variant == ProgramVariant::Kln2 && rawMode == 8) return 6;
  return rawMode;
}

// The switch works on the rewritten mode. A raw 8 under Kln2 becomes 6 and gives IniList, layout 1
// and font size 16; under another variant it stays 8 and gives IniList, layout 2 and font size 12.
// Modes without a case keep the defaults of ModeChoice.
ModeChoice ChooseStartupMode(int rawMode, ProgramVariant variant, bool startedByHandler) {
  ModeChoice c;
  c.settingMode = NormalizeSettingMode(rawMode, variant);
  switch (c.settingMode) {
    case 1:
    case 2:
      c.selection = SettingSelection::QelRecords;
      c.layout = 0;
      c.settingIsVdusbmp = true;
      break;
    case 5:
      c.selection = SettingSelection::VdtDatabase;
      c.layout = 1;
      c.settingIsVdusbmp = true;
      break;
    case 6:
      c.selection = SettingSelection::IniList;
      c.layout = 1;
      break;
    case 7:
      c.selection = SettingSelection::Rs232Manager;
      c.layout = 1;
      break;
    case 8:  // only QEL_MP keeps 8
      c.selection = SettingSelection::IniList;
      c.layout = 2;
      break;
    default:
      break;
  }
  c.defaultFontSize = c.settingMode == 5 ? 20 : c.settingMode == 6 ? 16 : 12;
  if (startedByHandler) {
    // A handler names the setting itself: no selection, and its own layouts.
    c.selection = SettingSelection::None;
    c.settingIsVdusbmp = false;
    // This replaces the layout of the switch for every mode, so a handler start with mode 0 gets
    // layout 1, not 0.
    c.layout = c.settingMode >= 8 ? 2 : 1;
  }
  return c;
}

// Only the low byte of fwVersion and id40 takes part: B0 to BF match whatever the higher bits
// hold, and an id40 of 0x100 counts as zero.
bool MpSettingForcesMode8(uint32_t fwVersion, uint32_t vid, uint32_t id40) {
  return (fwVersion & 0xF0) == 0xB0 && (vid == 0x0951 || vid == 0x0930) && (id40 & 0xFF) != 0;
}

std::string CutAtSemicolon(std::string text) {
  const size_t p = text.find(';');
  if (p != std::string::npos) text.resize(p);
  return text;
}

namespace {
// Profile functions have no "is it there": a default no value can equal does.
constexpr const char* kAbsent = "\x01<absent>\x01";

// The 64 characters asked for leave room for the 10 of the marker, so it comes back whole and the
// comparison works. A key that is there with an empty value differs from the marker and counts as
// present.
bool ProfileHasKey(qel::settings::ISettingIo& io, const char* section, const char* key, const std::string& file) {
  return io.ProfileString(section, key, kAbsent, file, 64) != kAbsent;
}
}  // namespace

// Presence decides, not content: a PreCopyFolder key with an empty value still replaces
// RewriteTestFolder, and PreCopy then takes the empty result as no pre-copy.
std::string ChoosePreCopySource(qel::settings::ISettingIo& io, const std::string& ini) {
  const size_t buf = STARTUP_PATH_MAX + 1;
  std::string source = io.ProfileString("OEM", "RewriteTestFolder", "", ini, buf);
  if (ProfileHasKey(io, "OEM", "PreCopyFolder", ini)) source = io.ProfileString("OEM", "PreCopyFolder", "", ini, buf);
  if (io.ProfileInt("SECURE", "SecureEnable", 0, ini) != 0 && ProfileHasKey(io, "SECURE", "PublicCopyFolder", ini))
    source = io.ProfileString("SECURE", "PublicCopyFolder", "", ini, buf);
  return source;
}

const char* TempFolderVerdictText(TempFolderVerdict v) {
  switch (v) {
    case TempFolderVerdict::Ok: return "ok";
    case TempFolderVerdict::Empty: return "no temporary folder is set";
    case TempFolderVerdict::Invalid: return "the temporary folder is not a full folder path";
    case TempFolderVerdict::DriveRoot: return "the temporary folder is a drive root";
    case TempFolderVerdict::StartFolder: return "the temporary folder overlaps the program folder";
    case TempFolderVerdict::CopySource: return "the temporary folder overlaps the copy source";
    case TempFolderVerdict::ThroughLink: return "the temporary folder is reached through a link";
    // The number in this text repeats TEMP_FOLDER_MAX and has to change with it.
    case TempFolderVerdict::TooLong: return "the temporary folder is longer than 250 characters";
    case TempFolderVerdict::SourceRoot: return "the copy source is a drive root";
  }
  return "?";
}

// The first check that fails gives the verdict, so the order decides which message is shown. This
// function looks at path text only and never returns ThroughLink; PreCopy finds links itself.
TempFolderVerdict CheckTempFolder(std::string_view tempFolder, std::string_view startDir, std::string_view source) {
  if (tempFolder.find_first_not_of(' ') == std::string_view::npos) return TempFolderVerdict::Empty;
  if (tempFolder.size() > TEMP_FOLDER_MAX) return TempFolderVerdict::TooLong;
  const WinPath start = NormalizeWinPath(startDir, "");
  // A relative setting would be taken relative to the start folder.
  const WinPath temp = NormalizeWinPath(tempFolder, startDir);
  if (!temp.valid) return TempFolderVerdict::Invalid;
  if (temp.parts.empty()) return TempFolderVerdict::DriveRoot;
  // When the start folder cannot be parsed, an overlap cannot be ruled out, so it is refused like
  // one.
  if (!start.valid || PathsOverlap(temp, start)) return TempFolderVerdict::StartFolder;
  const WinPath src = NormalizeWinPath(source, startDir);
  // A whole drive is no folder of files to pre-copy.
  if (IsVolumeRoot(src)) return TempFolderVerdict::SourceRoot;
  if (!src.valid || PathsOverlap(temp, src)) return TempFolderVerdict::CopySource;
  return TempFolderVerdict::Ok;
}

std::string PreCopyRefusalText(TempFolderVerdict v, std::string_view tempFolder, std::string_view startDir,
                               std::string_view source) {
  const std::string src(source);
  if (v == TempFolderVerdict::SourceRoot) return qel::settings::CopyFolderRootText(src);
  std::string text = "[INI] TempFolder [" + std::string(tempFolder) + "] is not used for the pre-copy: " +
                     TempFolderVerdictText(v) + ".";
  // The extra line needs a source with at least one folder below its root, as only such a source
  // can be copied from directly.
  const WinPath s = NormalizeWinPath(source, startDir);
  if (s.valid && !s.parts.empty()) text += "\nThe files are copied from [" + src + "] directly.";
  return text;
}
