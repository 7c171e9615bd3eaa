// The portable profile reader against what the Windows functions return.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/settings/ini_file_io.h"

namespace {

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

}  // namespace
