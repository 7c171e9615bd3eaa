// The selection lists' column tables, value texts, row order and the
// part-number box.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "settings/select/column_table.h"
#include "settings/ini_file_io.h"

namespace qel::select {
namespace {

// The letter before the first dot gives the alignment, and the rest splits at '$' into section,
// key and type letter. A spec without '$' has no key and is a bare title. Just the first dot
// separates, so "R.No." keeps its own dot and yields the title "No.".
TEST(ColumnSpec, Parsing) {
  const ColumnDesc key = ParseColumnSpec("L.OEM$VENDOR_NAME$S");
  EXPECT_EQ(key.align, ColumnAlign::Left);
  EXPECT_EQ(key.section, "OEM");
  EXPECT_EQ(key.Title(), "VENDOR_NAME");
  EXPECT_EQ(key.type, 'S');
  const ColumnDesc title = ParseColumnSpec("R.No.");
  EXPECT_FALSE(title.IsKey());
  EXPECT_EQ(title.Title(), "No.");
  EXPECT_EQ(title.align, ColumnAlign::Right);
  EXPECT_EQ(ParseColumnSpec("C.FEATURE_SETTING$ID4$B").align, ColumnAlign::Center);
}

// Code that picks a column by its number breaks when an entry is inserted or moved, so sizes and
// chosen positions are pinned here. In the checked entries the FEATURE_SETTING columns run without
// gaps: IDn sits at 20+n in the VDT table (ID29 at 49) and at 22+n in the INI table (ID16 at 38).
TEST(ColumnSpec, TablesHaveTheirColumnsWhereTheListsExpectThem) {
  const auto& vdt = VdtColumnSpecs();
  const auto& ini = IniColumnSpecs();
  ASSERT_EQ(vdt.size(), 63u);
  ASSERT_EQ(ini.size(), 62u);
  const std::pair<size_t, const char*> vdtAt[] = {{1, "L.OEM$PN$S"}, {20, "C.FEATURE_SETTING$ID0$S"},
                                                  {21, "C.FEATURE_SETTING$ID1$B"}, {23, "C.FEATURE_SETTING$ID3$W"},
                                                  {49, "C.FEATURE_SETTING$ID29$W"}, {50, "C.TESTER$POWER_ON_TIME$W"},
                                                  {60, "L.VDT FileName"}, {62, "L.OEM$Version$S"}};
  for (const auto& [i, s] : vdtAt) EXPECT_EQ(vdt[i], s) << i;
  const std::pair<size_t, const char*> iniAt[] = {{17, "C.OEM$TEST_ALLBLOCK$W"}, {18, "C.OEM$DOS_Volume$S"},
                                                  {22, "C.FEATURE_SETTING$ID0$S"}, {38, "C.FEATURE_SETTING$ID16$B"},
                                                  {52, "C.TESTER$POWER_ON_TIME$W"}, {60, "L.INI FileName"},
                                                  {61, "L.INI FileDate"}};
  for (const auto& [i, s] : iniAt) EXPECT_EQ(ini[i], s) << i;
}

TEST(ColumnSpec, ValuesFromAnIniFile) {
  namespace fs = std::filesystem;
  // The process id keeps two test processes running at the same time from writing and deleting
  // each other's file.
  const std::string path = (fs::temp_directory_path() / ("cols_" + std::to_string(::getpid()) + ".ini")).string();
  // Binary mode writes the "\r\n" as given. In text mode on Windows each '\n' would gain a second
  // '\r'.
  std::ofstream(path, std::ios::binary) << "[OEM]\r\nPN=  100 ; part\r\nNote=\"a;b\" rest\r\nFW_VERSION=255\r\n"
                                           "PID=0x1F00\r\nHIGH_POWER_ENABLE=0\r\nBOUNDARY_CHECK=2520\r\n"
                                           "[FEATURE_SETTING]\r\nID1=10\r\n";
  settings::IniFileSettingIo io;
  // Columns without a key take their text from here instead of the file: name and date of the INI
  // file, then name and date of the VDT file.
  const KeylessValues keyless{"A.INI", "2026-01-02 03:04:05", "A.VDT", "2026-02-03 04:05:06"};
  struct Case {
    const char* spec;
    const char* text;
  };
  // The type letter picks the format: B gives two hex digits and 'h' (10 becomes "0Ah"), H gives
  // four (0x1F00 becomes "1F00h"), W is decimal and S is the cleaned text. A missing key or
  // section gives an empty text, and ok still comes back true, so a blank cell is no error.
  const Case cases[] = {
      {"L.OEM$PN$S", "100"},
      {"L.OEM$Note$S", "a"},          // quotes taken off by the reader, then cut at ';'
      {"C.OEM$FW_VERSION$B", "FFh"},
      {"C.OEM$VID$H", ""},            // absent
      {"L.OEM$Version$S", ""},
      {"C.OEM$PID$H", "1F00h"},
      {"C.OEM$BOUNDARY_CHECK$W", "2520"},
      {"C.OEM$HIGH_POWER_ENABLE$X", "On"},  // present, whatever the value
      {"C.TESTER$HIGH_POWER_ENABLE$X", ""},
      {"C.FEATURE_SETTING$ID1$B", "0Ah"},
      {"L.INI FileName", "A.INI"},
      {"L.VDT FileDate", "2026-02-03 04:05:06"},
  };
  for (const Case& c : cases) {
    bool ok = false;
    EXPECT_EQ(ColumnValue(io, path, ParseColumnSpec(c.spec), keyless, &ok), c.text) << c.spec;
    EXPECT_TRUE(ok);
  }
  // ok starts out true here and false in the loop above, so both results must have been written by
  // ColumnValue. Q is a type letter it does not know.
  bool ok = true;
  ColumnValue(io, path, ParseColumnSpec("C.OEM$PN$Q"), keyless, &ok);
  EXPECT_FALSE(ok);
  fs::remove(path);
}

// Column type X looks for the name in the section read whole, 200 bytes of
// it: in a key, a value or a line of its own, but not beyond them.
TEST(ColumnSpec, HighPowerColumnSearchesTheSectionText) {
  namespace fs = std::filesystem;
  const std::string path = (fs::temp_directory_path() / ("colx_" + std::to_string(::getpid()) + ".ini")).string();
  std::string filler;
  for (int i = 0; i < 12; ++i) filler += "KEY" + std::to_string(10 + i) + "=0123456789ABCDEF\r\n";  // 12 x 23 bytes
  // A line takes 24 bytes in the file, so the 161 bytes cut for [EDGE] are six whole lines and 17
  // bytes of the seventh. The name therefore ends up inside the value of KEY16. In [LATE] twelve
  // whole lines come first, which pushes the name past the part that is searched. [NONE] holds
  // just the beginning of the name, which is no match.
  std::ofstream(path, std::ios::binary) << "[KEY]\r\nVID=0x13FE\r\nHIGH_POWER_ENABLE\r\n"
                                           "[VALUE]\r\nNote=needs HIGH_POWER_ENABLE off\r\n"
                                           "[LATE]\r\n" << filler << "HIGH_POWER_ENABLE=1\r\n"
                                           "[EDGE]\r\n" << filler.substr(0, 23 * 7) << "X=HIGH_POWER_ENABLE\r\n"
                                           "[NONE]\r\nHIGH_POWER=1\r\n";
  settings::IniFileSettingIo io;
  const std::pair<const char*, const char*> cases[] = {
      {"C.KEY$HIGH_POWER_ENABLE$X", "On"},    // a line without '='
      {"C.VALUE$HIGH_POWER_ENABLE$X", "On"},  // inside another key's value
      {"C.LATE$HIGH_POWER_ENABLE$X", ""},     // after 276 bytes of other keys
      {"C.EDGE$HIGH_POWER_ENABLE$X", "On"},   // ends at byte 180 of 198
      {"C.NONE$HIGH_POWER_ENABLE$X", ""},
  };
  // The empty keyless values and the null ok pointer are accepted: these columns have a key, and
  // the caller does not ask for the status.
  for (const auto& [spec, text] : cases)
    EXPECT_EQ(ColumnValue(io, path, ParseColumnSpec(spec), {}, nullptr), text) << spec;
  fs::remove(path);
}

// The second argument is a width per character for short titles: 3 x 13 = 39 and 3 x 14 = 42. The
// eight letters of "FileName" give 80 and not 8 x 13 = 104, so a longer title is not simply
// multiplied by it.
TEST(ColumnSpec, Widths) {
  EXPECT_EQ(ColumnTextWidth("VID", 13), 39);
  EXPECT_EQ(ColumnTextWidth("VID", 14), 42);
  EXPECT_EQ(ColumnTextWidth("FileName", 13), 80);
}

// Builds rows of four texts with the part number at index 1 and the file name at index 3; the
// other two stay empty because sorting and matching are tested on the part number alone.
std::vector<TextRow> Rows(std::initializer_list<std::pair<const char*, const char*>> pns) {
  std::vector<TextRow> rows;
  for (const auto& [pn, file] : pns) rows.push_back({"", pn, "", file});
  return rows;
}

// Part numbers compare as text, byte by byte, so "10" comes before "100" and "100" before "200".
// The byte 0xE9 must sort after 'z' (0x7A); compared as signed char it would be negative and come
// first. The two rows "100" keep their order, b.ini before d.ini.
TEST(IniList, SortedByPnUnsignedAndStable) {
  auto rows = Rows({{"200", "a.ini"}, {"100", "b.ini"}, {"\xE9t\xE9", "c.ini"}, {"100", "d.ini"}, {"10", "e.ini"},
                    {"zz", "f.ini"}});
  SortRowsByPn(rows);
  std::vector<std::string> files;
  for (const auto& r : rows) files.push_back(r[3]);
  EXPECT_EQ(files, (std::vector<std::string>{"e.ini", "b.ini", "d.ini", "a.ini", "f.ini", "c.ini"}));
}

// Rows whose part number begins with the typed text are scrolled to in turn, and an exact match is
// picked and ends the walk. "1" passes rows 0, 1 and 2 and picks none; "10" stops at row 0
// although "100" and "1000" begin with it too. This relies on sorted rows, where the exact number
// precedes the longer ones. An empty box matches nothing.
TEST(IniList, PartNumberBox) {
  auto rows = Rows({{"10", "x"}, {"100", "y"}, {"1000", "z"}, {"200", "w"}});
  struct Case {
    const char* typed;
    std::vector<int> scrolled;  // in turn: the view ends at the last
    int pick;
  };
  const Case cases[] = {{"1", {0, 1, 2}, -1}, {"10", {0}, 0},  {"100", {1}, 1}, {"20", {3}, -1},
                        {"3", {}, -1},        {"", {}, -1},    {"1000", {2}, 2}};
  for (const Case& c : cases) {
    const PnMatch m = MatchPn(rows, c.typed);
    EXPECT_EQ(m.scrolled, c.scrolled) << c.typed;
    EXPECT_EQ(m.pick, c.pick) << c.typed;
  }
}

TEST(IniList, SettingPathIsBounded) {
  std::string out = "old";
  EXPECT_TRUE(JoinSettingPath("C:\\SET", "A.INI", &out));
  EXPECT_EQ(out, "C:\\SET\\A.INI");
  // "%s\%s" whatever the folder ends in.
  EXPECT_TRUE(JoinSettingPath("C:\\", "A.INI", &out));
  EXPECT_EQ(out, "C:\\\\A.INI");
  EXPECT_TRUE(JoinSettingPath("D:\\INI\\", "A.INI", &out));
  EXPECT_EQ(out, "D:\\INI\\\\A.INI");
  // 3 + 250 characters of folder, a separator and five of file name make 259, which is refused.
  // The output must then keep the path of the last successful call.
  EXPECT_FALSE(JoinSettingPath("C:\\" + std::string(250, 'd'), "A.INI", &out));
  EXPECT_EQ(out, "D:\\INI\\\\A.INI");
}

// An entry opens with two line feeds and ends without one, so it is the next entry that closes the
// line. The two kinds differ in the label of the file line.
TEST(SelectLogs, EntryTexts) {
  EXPECT_EQ(IniSelectLogEntry("2026-01-02 03:04:05", "100", "n", "C:\\S\\A.INI"),
            "\n\n2026-01-02 03:04:05\n\t   PN  : 100\n\t   Note: n\n\t   INI_File=C:\\S\\A.INI");
  EXPECT_EQ(VdtSelectLogEntry("t", "P", "N", "A.VDT"), "\n\nt\n\t   PN  : P\n\t   Note: N\n\t   VDT_File=A.VDT");
}

}  // namespace
}  // namespace qel::select
