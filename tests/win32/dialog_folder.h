#pragma once
// The Win32 tests' main dialog in a folder of each test's own: KLN2.INI in
// it is both the tool and the setting INI, and everything the dialog writes
// (logs, sn.log) stays in it.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "app/win32/main_dialog.h"

namespace qeltest {

// <temp>\<prefix>_<process>_<test>, empty: tests of one program running at
// once, or a test run again after a crash, never share one.
inline std::filesystem::path FreshTestFolder(const std::string& prefix) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / (prefix + "_" + std::to_string(GetCurrentProcessId()) + "_" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The main dialog's context over <dir>\KLN2.INI, without a sensor kit.
inline MainDialogContext DialogContextIn(const std::filesystem::path& dir) {
  MainDialogContext ctx;
  ctx.startDir = dir.string();
  ctx.toolIniPath = (dir / "KLN2.INI").string();
  ctx.settingIniPath = ctx.toolIniPath;
  ctx.logDir = dir.string();
  ctx.snLogPath = (dir / "sn.log").string();
  ctx.useSensorKit = 0;
  return ctx;
}

}  // namespace qeltest
