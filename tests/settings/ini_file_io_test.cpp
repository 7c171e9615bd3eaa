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

}  // namespace
