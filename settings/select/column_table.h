#pragma once
// The lists of the setting-database and INI selections are driven by a
// table of column descriptions: an alignment letter, a dot, then
// "SECTION$KEY$TYPE" for an INI value or a title for a column that is not a
// key. This is the window-free part: the tables, the value texts, the row
// order and the log entries.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "settings/setting_io.h"

namespace qel::select {

enum class ColumnAlign { Left, Right, Center };

struct ColumnDesc {
  ColumnAlign align = ColumnAlign::Center;
  std::string section;  // empty for a keyless column
  std::string key;      // the key, or the title of a keyless column
  char type = 0;        // S, H, B, W, X; 0 for a keyless column
  const std::string& Title() const { return key; }
  bool IsKey() const { return !section.empty(); }
};
ColumnDesc ParseColumnSpec(const std::string& spec);

// The setting-database list (63 columns) and the INI list (62 columns).
const std::vector<std::string>& VdtColumnSpecs();
const std::vector<std::string>& IniColumnSpecs();

// Values of the keyless columns.
struct KeylessValues {
  std::string iniFileName, iniFileDate, vdtFileName, vdtFileDate;
};

// The text a column shows for one INI file; empty when the key is absent.
// ok is cleared for a column of an unknown type (a fault of the table).
std::string ColumnValue(settings::ISettingIo& io, const std::string& iniPath, const ColumnDesc& column,
                        const KeylessValues& keyless, bool* ok);

// Pixel width of a text: 13 (setting-database list) or 14 (INI list) per
// character below 6 characters, else 10.
int ColumnTextWidth(const std::string& text, int shortFactor);

// The INI list's order: rows by their PN (column 1), bytes compared
// unsigned over at most 80 bytes; rows with equal PNs keep their order.
using TextRow = std::vector<std::string>;
void SortRowsByPn(std::vector<TextRow>& rows);

// The INI list's part-number box: the rows whose PN starts with the text,
// scrolled into view in turn, up to the first whose PN is the text (picked;
// -1 none).
struct PnMatch {
  std::vector<int> scrolled;
  int pick = -1;
};
PnMatch MatchPn(const std::vector<TextRow>& rows, const std::string& filter);

// "%04d-%02d-%02d %02d:%02d:%02d".
std::string FileDateText(int year, int month, int day, int hour, int minute, int second);

// Entries of "Select_VDT.log" and "Select_INI.log" (timeText "%Y-%m-%d %H:%M:%S").
std::string VdtSelectLogEntry(const std::string& timeText, const std::string& pn, const std::string& note,
                              const std::string& vdtFile);
std::string IniSelectLogEntry(const std::string& timeText, const std::string& pn, const std::string& note,
                              const std::string& iniFile);

// g_settingIniPath = "%s\%s" of the INI folder and the file name (a drive
// root's folder gives "C:\\A.INI", which names the same file). It holds at
// most 255 characters; a longer joined path is refused rather than cut (a
// cut path names another file).
constexpr size_t kSettingPathMax = 255;
bool JoinSettingPath(const std::string& folder, const std::string& file, std::string* out);

// A folder that ends in '\' (a drive root) is not given a second one.
std::string JoinFolder(const std::string& folder, const std::string& name);

}  // namespace qel::select
