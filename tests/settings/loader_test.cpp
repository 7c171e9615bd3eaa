// The setting loader over the fixture folders, read by the portable reader.
// QEL_UPDATE_GOLDEN=1 rewrites the golden files instead of comparing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "settings/ini_file_io.h"
#include "settings/loader_expectations.h"

namespace fs = std::filesystem;
using namespace qel::settings;
using namespace qel::settings::testing;

namespace {

fs::path FixtureDir(const std::string& name) { return fs::path(QEL_TEST_DATA_DIR) / "loader" / name; }
// The process id in the path keeps test processes that run at the same time out of each other's
// folders; the fixture name separates the cases within one process.
fs::path WorkDir(const std::string& name) {
  return fs::temp_directory_path() / ("qel_settings_native_" + std::to_string(::getpid())) / name;
}

class LoaderFixture : public ::testing::TestWithParam<const char*> {};

TEST_P(LoaderFixture, MatchesRulesAndGolden) {
  const std::string name = GetParam();
  IniFileSettingIo io(1);
  FixtureRun run = RunFixture(io, FixtureDir(name), WorkDir(name));
  CheckFixture(name, run);
  const fs::path golden = FixtureDir(name) / "golden.txt";
  // Any value of the variable, even an empty one, selects writing; the rules are checked in both
  // modes. A missing golden file ends the test at the assertion, so the work folder stays behind,
  // while a differing report still lets the folder be removed.
  if (std::getenv("QEL_UPDATE_GOLDEN")) {
    WriteText(golden, run.report);
  } else {
    ASSERT_TRUE(fs::exists(golden)) << golden;
    EXPECT_EQ(run.report, ReadText(golden));
  }
  fs::remove_all(run.work);
}

INSTANTIATE_TEST_SUITE_P(All, LoaderFixture, ::testing::ValuesIn(kLoaderFixtures),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

}  // namespace
