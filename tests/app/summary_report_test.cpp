// The SUMMARY report: its text for the program's work so far, the lines
// that depend on the expected chip code and on the result codes seen, and
// the file a run's completion rewrites.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/run/counters.h"
#include "app/startup.h"
#include "app/summary_report.h"
#include "support/run_rig.h"

namespace {

using qel::summary::SummaryInputs;
using qeltest::ByteBusDrive;
using qeltest::RigText;
using qeltest::RunRig;

std::tm Time(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return t;
}

SummaryInputs Inputs() {
  SummaryInputs in;
  in.settingIniPath = "C:\\QEL\\SET_A.INI";
  in.commandLine = "QEL_KLN2.exe";
  in.lot[0] = "OP7";
  in.lot[1] = "SUB2";
  in.lot[2] = "PC3";
  in.lot[3] = "H4";
  in.vid = 0x13FE;
  in.pid = 0x1F00;
  in.fwVersion = 0;
  in.flashText = "TOSHIBA 16G*2";
  in.flashSizeMb = 2048;
  in.sessionStart = Time(2024, 3, 4, 8, 0, 1);
  in.now = Time(2024, 3, 4, 9, 30, 5);
  in.firstSerial = "SN0100";
  in.lastSerial = "SN0103";
  in.tested = 4;
  in.passed = 3;
  in.failed = 1;
  in.codeCounts[29] = 1;
  return in;
}

TEST(SummaryReport, WholeText) {
  const std::string rule86 = std::string(86, '=') + "\n";
  const std::string expected = std::string(86, '>') + "\n" +
                               "Program Name : C:\\QEL\\SET_A.INI\n"
                               "Test AP Ver : QEL_KLN2.exe Ver 2.173\n"
                               "OP NUM : OP7\n"
                               "SUB_Lot : SUB2\n"
                               "PC NUM : PC3\n"
                               "Handler NUM : H4\n"
                               "MID/OID(VID/PID) : 13FE/1F00\n"
                               "Root(H/W ver) : \n"
                               "F/W : \n"
                               "Flash Setting Database : \n"
                               "ISP1 : \n"
                               "ISP2 : \n"
                               "ISP3 : \n"
                               "ISP4 : \n"
                               "Card ISP : \n"
                               "Controller type : \n"
                               "Flash type : TOSHIBA 16G*2\n"
                               "Card Size : 2048 (MB)\n"
                               "Start Time : 2024/03/04 08:00:01 \n"
                               "End Time   : 2024/03/04 09:30:05 \n"
                               "Serial Number(Start) : SN0100\n"
                               "Serial Number(End)   : SN0103\n" +
                               rule86 + "Total : 4     Pass : 3     Fail : 1\n\n" + rule86 +
                               "29. DOS Format Error                             :  : Total = 1\n" +
                               std::string(86, '<') + "\n";
  EXPECT_EQ(qel::summary::SummaryReportText(Inputs()), expected);
}

TEST(SummaryReport, ExpectedChipLines) {
  struct Case {
    uint8_t fw;
    const char* lines;  // from "Root" up to "ISP2"
  };
  const Case cases[] = {
      {0x85, "Root(H/W ver) : K420\nF/W : 85\nFlash Setting Database : \nISP1 : \nISP2"},
      {0x93, "Root(H/W ver) : K420T1/T2\nF/W : 93\nFlash Setting Database : \nISP1 : \nISP2"},
      {0xA4, "Root(H/W ver) : K440\nF/W : A4\nFlash Setting Database : \nISP1 : A4.00\nISP2"},
      {0xA5, "Root(H/W ver) : K440\nF/W : A5\nFlash Setting Database : \nISP1 : A4.00\nISP2"},
      {0xA0, "Root(H/W ver) : K440\nF/W : A0\nFlash Setting Database : \nISP1 : A1.00\nISP2"},
      {0xB2, "MID/OID(VID/PID) : 13FE/1F00\nISP2"},
  };
  for (const Case& c : cases) {
    SummaryInputs in = Inputs();
    in.fwVersion = c.fw;
    const std::string text = qel::summary::SummaryReportText(in);
    EXPECT_NE(text.find(c.lines), std::string::npos) << int(c.fw) << "\n" << text;
  }
  SummaryInputs in = Inputs();
  in.flashSizeMb = 0;
  EXPECT_NE(qel::summary::SummaryReportText(in).find("\nCard Size : \n"), std::string::npos);
}

TEST(SummaryReport, ResultCodeLines) {
  SummaryInputs in = Inputs();
  in.codeCounts[29] = 0;
  in.codeCounts[0] = 9;  // passes have no line
  const std::pair<int, uint32_t> counts[] = {{255, 2}, {1, 3}, {26, 1}, {40, 4}, {41, 5}, {60, 6}, {61, 7}, {20, 8}};
  for (auto [code, n] : counts) in.codeCounts[code] = n;
  const std::string text = qel::summary::SummaryReportText(in);
  const std::string rule = std::string(86, '=') + "\n";
  const std::string tail = text.substr(text.rfind(rule) + rule.size());
  const std::string expected =
      "01. Operating Current > 100mA\t\t\t\t\t  :  : Total = 3\n"
      "20. The device capacity mismatch setting         :  : Total = 8\n"
      "26. DOS Format Error                             :  : Total = 1\n"
      "40. DOS Format Error                             :  : Total = 4\n"
      "41. Unknow Error                                 :  : Total = 5\n"
      "60. ISP code install failed                      :  : Total = 6\n"
      "61. ISP code install failed                      :  : Total = 7\n"
      "FF. Chip does not supported                      :  : Total = 2\n" +
      std::string(86, '<') + "\n";
  EXPECT_EQ(tail, expected);
}

qel::summary::SessionContext EnableReport(const RunRig& r) {
  qel::summary::SessionContext ctx;
  ctx.enabled = true;
  ctx.logDir = r.Folder().string();
  ctx.settingIniPath = r.ToolIni();
  ctx.commandLine = "QEL_KLN2_sim.exe";
  ctx.sessionStart = qel::LocalTimeNow();
  qel::summary::SetSessionContext(ctx);
  return ctx;
}

std::string ReadReport(const qel::summary::SessionContext& ctx) {
  std::string t = qeltest::ReadFile(qel::summary::SummaryReportPath(ctx.logDir, qel::LocalTimeNow(), 0));
  std::erase(t, '\r');
  return t;
}

// The result lines count the drives the run's own scan found (the dialog
// found none while the tester ports were off), and a drive whose worker was
// stopped counts as stopped, not as a pass. The run then forgets its drives.
TEST(SummaryReport, RunCompletionCountsTheScannedDrives) {
  struct Case {
    const char* name;
    std::vector<std::string> drives;
    const char* stopAtCaption;  // the operator presses Stop when a slot shows it
    const char* totals;
    const char* codeLines;
  };
  const std::string bad = ByteBusDrive(0x81, "flash_bad = 0-299\n");
  const Case cases[] = {
      {"one drive fails", {ByteBusDrive(0x81), bad, ByteBusDrive(0x81)}, nullptr,
       "Total : 3     Pass : 2     Fail : 1\n", "07. Too many bad blocks                          :  : Total = 1\n"},
      {"stopped before the DOS format", {ByteBusDrive(0x81)}, "DOS Format", "Total : 0     Pass : 0     Fail : 0\n",
       "05. Process is terminated                        :  : Total = 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunRig r(RigText(c.drives), "[OPERATOR]\nSummaryReport=1\nDUTs=" + std::to_string(c.drives.size()) + "\n");
    for (auto& n : qel::run::g_resultCodeCount) n = 0;
    const qel::summary::SessionContext ctx = EnableReport(r);
    if (c.stopAtCaption) {
      const std::string at = c.stopAtCaption;
      r.host.onCaption = [at](uint32_t, const std::string& text) {
        if (text == at) {
          g_stopRequest = 1;
          g_abortFlag = 1;
        }
      };
    }
    ASSERT_EQ(r.RunToIdle(), 1);
    const std::string text = ReadReport(ctx);
    EXPECT_NE(text.find(c.totals), std::string::npos) << text;
    const std::string rule = std::string(86, '=') + "\n";
    EXPECT_EQ(text.substr(text.rfind(rule) + rule.size()), c.codeLines + std::string(86, '<') + "\n");
    EXPECT_EQ(g_udiskDutCount, 0);
  }
  qel::summary::SetSessionContext({});
}

// The report a run's completion writes, and only with SummaryReport set.
TEST(SummaryReport, RunCompletionRewritesTheDaysFile) {
  for (int enabled : {0, 1}) {
    SCOPED_TRACE(enabled);
    RunRig r(RigText({ByteBusDrive(0x81), ByteBusDrive(0x86)}),
             std::string("[OPERATOR]\nDUTs=2\nSummaryReport=") +
                 std::to_string(enabled) + "\n");
    g_lotOpNum = "OP1";
    for (auto& c : qel::run::g_resultCodeCount) c = 0;
    const std::tm start = qel::LocalTimeNow();
    qel::summary::SessionContext ctx;
    ctx.enabled = true;
    ctx.logDir = r.Folder().string();
    ctx.index = qel::summary::FirstFreeSummaryIndex(ctx.logDir, start);
    ctx.settingIniPath = r.ToolIni();
    ctx.commandLine = "QEL_KLN2_sim.exe";
    ctx.flashText = "TOSHIBA 16G*2";
    ctx.sessionStart = start;
    qel::summary::SetSessionContext(ctx);
    EXPECT_EQ(ctx.index, 0);
    ASSERT_EQ(r.RunToIdle(), 1);
    const std::string path = qel::summary::SummaryReportPath(ctx.logDir, qel::LocalTimeNow(), 0);
    if (!enabled) {
      EXPECT_FALSE(std::filesystem::exists(path));
      continue;
    }
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    // A text file: CR LF line ends on Windows.
    auto read = [&] {
      std::string t = qeltest::ReadFile(path);
      std::erase(t, '\r');
      return t;
    };
    std::string text = read();
    EXPECT_NE(text.find("Total : 2     Pass : 2     Fail : 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("OP NUM : OP1\n"), std::string::npos);
    EXPECT_NE(text.find("Program Name : " + r.ToolIni() + "\n"), std::string::npos);
    EXPECT_NE(text.find("Serial Number(End)   : " + qel::LastSerial() + "\n"), std::string::npos);
    // The next run rewrites the same file with the totals since the start.
    ASSERT_EQ(r.RunToIdle(), 1);
    text = read();
    EXPECT_NE(text.find("Total : 4     Pass : 4     Fail : 0\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Total : 2"), std::string::npos);
    EXPECT_EQ(qel::summary::FirstFreeSummaryIndex(ctx.logDir, qel::LocalTimeNow()), 1);
  }
  g_lotOpNum.clear();
  qel::summary::SetSessionContext({});
}

}  // namespace
