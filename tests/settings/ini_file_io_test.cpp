// The portable profile reader against what the Windows functions return.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "settings/ini_file_io.h"

namespace {

// The whole file, bytes as given (NULs and CR LF kept).
void WriteTestFile(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream f(file, std::ios::binary | std::ios::trunc);
  f << bytes;
}

TEST(IniFileIo, DefaultsOfAbsentKeysComeBackAsGiven) {
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "qel_ini_file_io_test.ini";
  {
    std::ofstream f(file);
    f << "[A]\nKey = value  \n";
  }
  qel::settings::IniFileSettingIo io;
  struct Case {
    const char* key;
    const char* def;
    std::string want;
  };
  const Case cases[] = {
      {"Key", "x", "value"},
      {"Missing", "\x01<absent>\x01", "\x01<absent>\x01"},  // a marker an absent key is told by
      {"Missing", "  lead kept, trail cut  ", "  lead kept, trail cut"},
      {"Missing", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(io.ProfileString("A", c.key, c.def, file.string(), 64), c.want) << c.key;
  std::filesystem::remove(file);
}

// Every reader of a setting INI takes a value the same way: a NUL ends it,
// and no CR of a line end stays in it, through the profile functions and
// the INF parser alike.
TEST(IniFileIo, NulAndLineEndsAreReadOneWay) {
  using namespace std::string_literals;
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "qel_ini_file_io_nul.ini";
  struct Case {
    std::string body;  // the [A] section's line of key K
    std::string want;
  } const cases[] = {
      {"K=ab\0cd\r\n"s, "ab"},
      {"K=\0ab\r\n"s, ""},
      {"K=ab\r\n", "ab"},
      {"K=ab\r\r\n", "ab"},
      {"K=ab\r", "ab"},  // the last line, without its LF
      {"K=ab  \r\n", "ab"},
  };
  qel::settings::IniFileSettingIo io;
  for (const Case& c : cases) {
    {
      std::ofstream f(file, std::ios::binary | std::ios::trunc);
      f << "[B]\r\nX=1\r\n[A]\r\n" << c.body;
    }
    const std::string shown = c.body.substr(0, c.body.find('\r'));
    EXPECT_EQ(io.ProfileString("A", "K", "?", file.string(), 64), c.want) << shown;
    ASSERT_TRUE(io.InfOpen(file.string())) << shown;
    std::string field;
    EXPECT_TRUE(io.InfString("A", "K", 1, &field)) << shown;
    EXPECT_EQ(field, c.want) << shown;
    io.InfClose();
  }
  std::filesystem::remove(file);
}

// How a key is found: names in any case, the first line of a key wins even
// in a later block of its section, keys before any section and names with a
// NUL are never found, one pair of matching quotes goes.
TEST(IniFileIo, KeysAreFoundAsTheProfileFunctionsFindThem) {
  using namespace std::string_literals;
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "qel_ini_file_io_keys.ini";
  WriteTestFile(file, "Early=0\r\n"
            "[Main]\r\n"
            "  Name = First  \r\n"
            "name=second\r\n"
            "Quoted=\"a b\"\r\n"
            "Single='x'\r\n"
            "Mixed=\"y'\r\n"
            "NoValue=\r\n"
            "just text\r\n"
            "=empty key\r\n"
            "K\0ey=nul\r\n"s
            "[ Other ]\r\n"
            "Name=other\r\n"
            "[main]\r\n"
            "Later=2\r\n"
            "NAME=third\r\n"
            "A Longer Key Across Words=7\r\n"
            "[Open\r\n"
            "Inside=3\r\n"
            "[Se\0c]\r\n"s
            "Se=4\r\n"
            "[Last]\n"
            "Tail=5");
  struct Case {
    const char* section;
    const char* key;
    std::string want;
  } const cases[] = {
      {"MAIN", "name", "First"},   {"main", "NAME", "First"},   {"Main", "Quoted", "a b"},
      {"Main", "Single", "x"},     {"Main", "Mixed", "\"y'"},   {"Main", "NoValue", ""},
      {"Main", "Later", "2"},      {"Other", "Name", "other"},  {"Open", "Inside", "3"},
      {"Main", "", "empty key"},   {"Last", "Tail", "5"},       {"Main", "Early", "?"},
      {"", "Early", "?"},          {"Main", "K", "?"},          {"Main", "just text", "?"},
      {"Se", "Se", "?"},           {"Main", "Missing", "?"},    {"Nowhere", "Name", "?"},
      {"MAIN", "a longer KEY across wordS", "7"},
  };
  qel::settings::IniFileSettingIo io;
  for (const Case& c : cases)
    EXPECT_EQ(io.ProfileString(c.section, c.key, "?", file.string(), 64), c.want) << c.section << "/" << c.key;
  EXPECT_EQ(io.ProfileInt("Main", "Later", 9, file.string()), 2);
  EXPECT_EQ(io.ProfileInt("Main", "NoValue", 9, file.string()), 9);

  // Another program changes the file between two reads: the new text counts.
  WriteTestFile(file, "[Main]\r\nName=changed\r\n");
  EXPECT_EQ(io.ProfileString("Main", "Name", "?", file.string(), 64), "changed");
  EXPECT_EQ(io.ProfileString("Main", "Later", "?", file.string(), 64), "?");
  std::filesystem::remove(file);
  EXPECT_EQ(io.ProfileString("Main", "Name", "gone", file.string(), 64), "gone");
}

// Names match in the "C" locale's case: A-Z against a-z, no other byte.
TEST(IniFileIo, NamesMatchWhateverTheirBytes) {
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "qel_ini_file_io_bytes.ini";
  {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f << "[Bytes]\n";
    for (int c = 0x21; c < 0x100; ++c)
      if (c != '=') f << "k" << char(c) << "=" << c << "\n";
  }
  qel::settings::IniFileSettingIo io;
  for (int c = 0x21; c < 0x100; ++c) {
    if (c == '=') continue;
    // The first line whose name folds to the same counts.
    int first = c;
    for (int d = 0x21; d < c; ++d)
      if (d != '=' && std::tolower(d) == std::tolower(c)) first = d;
    const std::string key = std::string("K") + char(c);
    EXPECT_EQ(io.ProfileString("BYTES", key.c_str(), "?", file.string(), 64), std::to_string(first)) << c;
  }
  std::filesystem::remove(file);
}

// The INF parser's fields: split at ',' and cut at ';' outside quotes, quotes
// removed and "" inside them one quote, the first '=' of a line ends its key.
TEST(IniFileIo, InfFieldsSplitAsTheParserSplitsThem) {
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "qel_ini_file_io_inf.inf";
  WriteTestFile(file, "Before=0\r\n"
            "[Oem]\r\n"
            " VID = 0x1234 ; a comment\r\n"
            "List=a, b ,c\r\n"
            "Quoted=\"x;y,z\",\"say \"\"hi\"\"\"\r\n"
            "Eq=a=b,c=d\r\n"
            "\"Q=K\"=v\r\n"
            "Lone\r\n"
            "Open=\"never closed, ; still\r\n"
            "Hex=12zz\r\n"
            "KEY=first\r\n"
            "key=second\r\n"
            "[ Spaced ]\r\n"
            "In=1\r\n"
            "[Last]\n"
            "Tail=t");
  struct Case {
    const char* section;
    const char* key;
    unsigned field;
    const char* want;  // nullptr: absent
  } const cases[] = {
      {"OEM", "vid", 1, "0x1234"},
      {"Oem", "List", 1, "a"},
      {"Oem", "List", 2, "b"},
      {"Oem", "List", 3, "c"},
      {"Oem", "List", 4, nullptr},
      {"Oem", "List", 0, nullptr},
      {"Oem", "Quoted", 1, "x;y,z"},
      {"Oem", "Quoted", 2, "say \"hi\""},
      {"Oem", "Eq", 1, "a=b"},
      {"Oem", "Eq", 2, "c=d"},
      {"Oem", "Q=K", 1, "v"},
      {"Oem", "", 1, "Lone"},
      {"Oem", "Open", 1, "never closed, ; still"},
      {"Oem", "Key", 1, "first"},
      {"Oem", "Before", 1, nullptr},
      {" spaced ", "In", 1, "1"},
      {"Spaced", "In", 1, nullptr},
      {"Last", "Tail", 1, "t"},
  };
  qel::settings::IniFileSettingIo io;
  ASSERT_TRUE(io.InfOpen(file.string()));
  for (const Case& c : cases) {
    std::string got;
    const bool found = io.InfString(c.section, c.key, c.field, &got);
    EXPECT_EQ(found, c.want != nullptr) << c.section << "/" << c.key << "/" << c.field;
    if (found && c.want) {
      EXPECT_EQ(got, c.want) << c.section << "/" << c.key << "/" << c.field;
    }
  }
  int32_t v = 0;
  EXPECT_TRUE(io.InfInt("Oem", "VID", 1, &v));
  EXPECT_EQ(v, 0x1234);
  EXPECT_FALSE(io.InfInt("Oem", "Hex", 1, &v));
  EXPECT_TRUE(io.InfHasKey("oem", "LIST"));
  io.InfClose();
  EXPECT_FALSE(io.InfHasKey("Oem", "List"));

  // A section line without its ']' refuses the whole file.
  WriteTestFile(file, "[Oem]\r\nA=1\r\n[Broken\r\nB=2\r\n");
  EXPECT_FALSE(io.InfOpen(file.string()));
  EXPECT_FALSE(io.InfHasKey("Oem", "A"));
  std::filesystem::remove(file);
}

}  // namespace
