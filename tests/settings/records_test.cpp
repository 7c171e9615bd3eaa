// Result-code table and the reload behaviour of the two settings records.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <unistd.h>

#include "settings/ini_file_io.h"
#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "settings/result_codes.h"
#include "settings/setting_loader.h"
#include "settings/tool_ini.h"
#include "settings/loader_fixture.h"
#include "settings/serial_counter_cases.h"

namespace fs = std::filesystem;
using namespace qel::settings;
using namespace qel::settings::testing;

namespace {

TEST(ResultCodes, TableIsConsistent) {
  std::set<unsigned> seen;
  unsigned last = 0;
  for (size_t i = 0; i < kResultCodeCount; ++i) {
    const ResultCodeInfo& r = kResultCodes[i];
    EXPECT_TRUE(seen.insert(r.code).second) << "duplicate " << unsigned(r.code);
    if (i) {
      EXPECT_GT(r.code, last) << "legend order is code order";
    }
    last = r.code;
    EXPECT_EQ(std::string(r.name).rfind("RESULT_", 0), 0u) << r.name;
    if (r.legend) {
      // "N - " with three blanks after the hyphen for one-digit codes.
      std::string prefix = std::to_string(r.code) + (r.code < 10 ? " -   " : " - ");
      EXPECT_EQ(std::string(r.legend).rfind(prefix, 0), 0u) << r.legend;
    }
    EXPECT_EQ(r.summary != nullptr, r.code <= 25) << unsigned(r.code);
  }
  EXPECT_EQ(kResultCodeCount, 56u);
  EXPECT_EQ(FindResultCode(30), nullptr);
  EXPECT_STREQ(ResultCodeName(255), "RESULT_NOT_SUPPORTED");
  EXPECT_STREQ(ResultCodeName(RESULT_T2_DOS_FORMAT), "RESULT_T2_DOS_FORMAT");
}

TEST(ResultCodes, LegendList) {
  // Codes without a line: 26, 27, 41, 80, 82 and the T2 codes.
  EXPECT_EQ(ResultLegendCount(), 36u);
  EXPECT_STREQ(ResultLegendAt(0), "0 -   O.K (No Error)");
  EXPECT_STREQ(ResultLegendAt(8), "8 -   Disk capacity is mismatched with the setting of \"Boundary Check\".");
  EXPECT_STREQ(ResultLegendAt(26), "28 - DOS format fail.");
  EXPECT_STREQ(ResultLegendAt(35), "255 - This controller is not supported.");
  EXPECT_EQ(ResultLegendAt(36), nullptr);
}

TEST(ResultCodes, SummaryLabels) {
  char buf[80];
  ASSERT_EQ(FormatSummaryLabel(0, buf, sizeof buf), 47u);
  EXPECT_EQ(std::string(buf), "00. O.K (No Error)" + std::string(47 - 18, ' '));
  ASSERT_GT(FormatSummaryLabel(1, buf, sizeof buf), 0u);
  EXPECT_EQ(std::string(buf), "01. Operating Current > 100mA\t\t\t\t\t");
  ASSERT_EQ(FormatSummaryLabel(25, buf, sizeof buf), 47u);
  EXPECT_EQ(std::string(buf).rfind("25. Preformat Error ", 0), 0u);
  EXPECT_EQ(FormatSummaryLabel(26, buf, sizeof buf), 0u);
  EXPECT_EQ(FormatSummaryLabel(0, buf, 40), 0u);  // never writes past a short buffer
}

class LoaderReload : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qel_settings_reload_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    paths_.settingIni = (dir_ / "s.ini").string();
    paths_.toolIni = (dir_ / "t.ini").string();
    paths_.startFolder = dir_.string();
    paths_.snLog = (dir_ / "sn.log").string();
    paths_.testerNoIni = (dir_ / "none").string();
    paths_.pcIni = (dir_ / "none").string();
    WriteText(dir_ / "t.ini", "[OPERATOR]\nCurrentSN=1\nTesterNo=1\n");
    ResetSettingGlobals();
  }
  void TearDown() override { fs::remove_all(dir_); }
  int Load(const std::string& setting) {
    WriteText(dir_ / "s.ini", setting);
    return LoadSettingIni(io_, paths_, &result_, nullptr);
  }
  fs::path dir_;
  SettingPaths paths_;
  SettingLoadResult result_;
  IniFileSettingIo io_{1};
};

TEST_F(LoaderReload, WorkingBytesOfPreformatOptionsSurvive) {
  ASSERT_EQ(Load("[FEATURE_SETTING]\nID27=1\n"), 1);
  g_preformatOptions.OldFormatByte1D = 0x11;
  g_preformatOptions.FormatFlag = 1;
  g_preformatOptions.ClusterOffset = 0x2222;
  g_preformatOptions.ID27Flags |= 0xF0;  // bits a drive class set
  ASSERT_EQ(Load("[FEATURE_SETTING]\nID27=2\n"), 1);
  EXPECT_EQ(g_preformatOptions.OldFormatByte1D, 0x11);
  EXPECT_EQ(g_preformatOptions.FormatFlag, 1u);
  EXPECT_EQ(g_preformatOptions.ClusterOffset, 0x2222);
  EXPECT_EQ(g_preformatOptions.ID27Flags, 0xF6);
}

TEST_F(LoaderReload, MpSettingsIsRebuiltFromZero) {
  ASSERT_EQ(Load("[SECURE]\nSecureEnable=1\nSecurePassword=abc\nUser2Password=xyz\n[OEM]\nVENDOR_NAME=LONGVENDOR\n"), 1);
  EXPECT_STREQ(g_mpSettings.UserPasswords[2].Password, "xyz");
  g_mpSettings.HostMac[0] = 0x42;
  ASSERT_EQ(Load("[SECURE]\nSecureEnable=0\nSecurePassword=abc\n"), 1);
  MpSettings empty;
  std::memset(&empty, 0, sizeof empty);
  EXPECT_EQ(std::memcmp(g_mpSettings.UserPasswords, empty.UserPasswords, sizeof empty.UserPasswords), 0);
  EXPECT_EQ(g_mpSettings.SecurePassword[0], '\0');
  EXPECT_EQ(g_mpSettings.SecureAESKey, 128);
  EXPECT_EQ(g_mpSettings.SecureAESEnable, 0);
  EXPECT_EQ(std::memcmp(g_mpSettings.VENDOR_NAME, empty.VENDOR_NAME, sizeof empty.VENDOR_NAME), 0);
  EXPECT_EQ(g_mpSettings.HostMac[0], 0);
}

TEST_F(LoaderReload, SerialNumberNeverGoesBackToSn) {
  // First start: neither sn.log nor CurrentSN, SN is the starting value.
  WriteText(dir_ / "t.ini", "[OPERATOR]\nSN=7\nTesterNo=1\n");
  ASSERT_EQ(Load("[OEM]\nVID=1\n"), 1);
  EXPECT_EQ(g_mpSettings.CurrentSN, 7u);
  // The run ends with 12 saved; a restart goes on from there.
  ASSERT_TRUE(SaveSerialNumber(io_, paths_.toolIni, paths_.snLog, 12).empty());
  ASSERT_EQ(Load("[OEM]\nVID=1\n"), 1);
  EXPECT_EQ(g_mpSettings.CurrentSN, 12u);
  // With the tool INI replaced, "sn.log" still holds it.
  WriteText(dir_ / "t.ini", "[OPERATOR]\nSN=7\nTesterNo=1\n");
  ASSERT_EQ(Load("[OEM]\nVID=1\n"), 1);
  EXPECT_EQ(g_mpSettings.CurrentSN, 12u);
  // Whenever "sn.log" holds a number it wins, larger or smaller than the
  // tool INI's.
  WriteText(dir_ / "t.ini", "[OPERATOR]\nCurrentSN=40\nTesterNo=1\n");
  ASSERT_EQ(Load("[OEM]\nVID=1\n"), 1);
  EXPECT_EQ(g_mpSettings.CurrentSN, 12u);
  WriteText(dir_ / "t.ini", "[OPERATOR]\nCurrentSN=5\nTesterNo=1\n");
  ASSERT_EQ(Load("[OEM]\nVID=1\n"), 1);
  EXPECT_EQ(g_mpSettings.CurrentSN, 12u);
}

TEST_F(LoaderReload, MissingSettingLeavesRecordsAndBlocksStart) {
  ASSERT_EQ(Load("[OEM]\nVID=0x1234\n"), 1);
  EXPECT_TRUE(result_.usable);
  std::string shown;
  paths_.settingIni = (dir_ / "gone.ini").string();
  ASSERT_EQ(LoadSettingIni(io_, paths_, &result_, [&shown](const std::string& t, MessageIcon i) {
              EXPECT_EQ(i, MessageIcon::Stop);
              shown = t;
            }),
            0);
  EXPECT_EQ(shown, "INI file [" + paths_.settingIni + "] is missing");
  EXPECT_FALSE(result_.usable);
  EXPECT_EQ(result_.reason, shown);
  EXPECT_EQ(g_mpSettings.VID, 0x1234);
}

// The portable reader measures a 5 GB image (sparse) with 64 bits too.
TEST_F(LoaderReload, CdromImageOfFiveGigabytes) {
  const fs::path iso = dir_ / "big.iso";
  WriteText(iso, "");
  fs::resize_file(iso, (uintmax_t(5) << 30) + 1);
  ASSERT_EQ(Load("[CDROM]\nCDROM_ISO=" + iso.string() + "\n"), 1);
  EXPECT_EQ(g_mpSettings.CdromSectors, (2621440u + 1) * 4);
}

TEST_F(LoaderReload, IspPathTooLongIsRefused) {
  paths_.startFolder = "C:\\" + std::string(190, 'f');
  WriteText(dir_ / "s.ini", "[OEM]\nVID=1\n");
  std::string shown;
  ASSERT_EQ(LoadSettingIni(io_, paths_, &result_, [&shown](const std::string& t, MessageIcon) { shown += t; }), 1);
  // Only when there is an ISP code to resolve.
  EXPECT_TRUE(result_.usable);
  WriteText(dir_ / "s.ini", "[ISP]\nCODE=K480_V1_0000.BIN\n");
  ASSERT_EQ(LoadSettingIni(io_, paths_, &result_, [&shown](const std::string& t, MessageIcon) { shown += t; }), 1);
  EXPECT_FALSE(result_.usable);
  EXPECT_NE(shown.find("is crashed"), std::string::npos);
  EXPECT_LT(std::strlen(g_mpSettings.IspCode), sizeof g_mpSettings.IspCode);
}

}  // namespace

namespace {

struct Shown {
  std::string text;
  SettingMessageFn Fn() {
    return [this](const std::string& t, MessageIcon) { text += t + "|"; };
  }
};

TEST_F(LoaderReload, CurrentSnOutsideTheFormatIsBroughtIntoRange) {
  struct Case {
    const char* oem;      // [OEM] keys of the setting
    const char* current;  // [OPERATOR] CurrentSN of the tool INI
    uint32_t used;
    bool told;
    const char* read;  // the value the message names, as the file holds it
  } const cases[] = {
      {"SN_Format=4", "-1", 9999, true, "-1"},  // as the end of a run writes 0xFFFFFFFF
      {"SN_Format=1", "-2147483648", 6352, true, "-2147483648"},  // 0x80000000
      {"SN_Format=7", "123456", 23456, true, "123456"},
      {"VID=1", "-1", 0xFFFF, true, "-1"},  // no format: the 16-bit MAC form
      {"SN_Format=3\nVID=0x0951", "70000", 70000 - 65536, true, "70000"},
      {"SN_Format=4", "9999", 9999, false, ""},
      {"SN_Format=6", "-1", 0xFFFFFFFFu, false, ""},  // a fixed text has no counter
  };
  for (const Case& c : cases) {
    WriteText(dir_ / "t.ini", std::string("[OPERATOR]\nTesterNo=1\nCurrentSN=") + c.current + "\n");
    WriteText(dir_ / "s.ini", std::string("[OEM]\n") + c.oem + "\n");
    Shown shown;
    ASSERT_EQ(LoadSettingIni(io_, paths_, &result_, shown.Fn()), 1) << c.oem;
    EXPECT_EQ(g_mpSettings.CurrentSN, c.used) << c.oem << " " << c.current;
    EXPECT_EQ(shown.text.find("CurrentSN") != std::string::npos, c.told) << shown.text;
    if (c.told) {
      EXPECT_NE(shown.text.find(std::to_string(c.used) + " is used"), std::string::npos) << shown.text;
      EXPECT_EQ(shown.text.rfind(std::string("CurrentSN ") + c.read + " is outside the range", 0), 0u) << shown.text;
    }
  }
}

// The counter texts, through the portable reader; the Windows tests take
// the same cases through the profile functions.
TEST_F(LoaderReload, UnreadableCurrentSnIsToldAndNotUsed) { CheckUnreadableCurrentSn(io_, dir_); }
TEST_F(LoaderReload, SavedCountersReadBackUnchanged) { CheckSavedCountersReadBack(io_, dir_); }

// A file that does not take the number is named; the other still takes it.
TEST_F(LoaderReload, SaveNamesTheFileThatDidNotTakeTheSerial) {
  fs::remove(dir_ / "sn.log");
  fs::create_directories(dir_ / "sn.log");  // no file can be written there, not even by root
  EXPECT_EQ(SaveSerialNumber(io_, paths_.toolIni, paths_.snLog, 116), std::vector<std::string>{paths_.snLog});
  EXPECT_EQ(io_.ProfileString("OPERATOR", "CurrentSN", "", paths_.toolIni, 64), "116");
  fs::remove(dir_ / "sn.log");
  EXPECT_TRUE(SaveSerialNumber(io_, paths_.toolIni, paths_.snLog, 117).empty());
  // The tool INI refused: "sn.log" still takes the number.
  fs::remove(dir_ / "t.ini");
  fs::create_directories(dir_ / "t.ini");
  EXPECT_EQ(SaveSerialNumber(io_, paths_.toolIni, paths_.snLog, 118), std::vector<std::string>{paths_.toolIni});
  EXPECT_EQ(io_.ProfileString("OPERATOR", "CurrentSN", "", paths_.snLog, 64), "118");
  fs::remove(dir_ / "t.ini");
}

TEST_F(LoaderReload, IspNamesAndFilesThatAreRefused) {
  fs::create_directories(dir_ / "ISP_CODE" / "K480_");
  WriteText(dir_ / "ISP_CODE" / "K480_V1_0000.BIN", "");
  WriteText(dir_ / "ISP_CODE" / "K480_V1_0061.BIN", "a");
  WriteText(dir_ / "outside_0061.BIN", "a");
  struct Case {
    const char* code;
    bool usable;
    const char* told;  // part of the message, or "" for none
  } const cases[] = {
      {"K480_V1_0061.BIN", true, ""},
      {"K480_V1_0000.BIN", false, "is empty"},                  // sums to 0, as its name says
      {"K480_..\\outside_0061.BIN", false, "not a file name"},  // would leave ISP_CODE
      {"K480_/../../outside_0061.BIN", false, "not a file name"},  // names a file that is there
      {"K480_C:outside_0061.BIN", false, "not a file name"},
  };
  for (const Case& c : cases) {
    Shown shown;
    WriteText(dir_ / "s.ini", std::string("[ISP]\nCODE=") + c.code + "\n");
    ASSERT_EQ(LoadSettingIni(io_, paths_, &result_, shown.Fn()), 1);
    EXPECT_EQ(result_.usable, c.usable) << c.code;
    if (*c.told) {
      EXPECT_NE(shown.text.find(c.told), std::string::npos) << c.code << ": " << shown.text;
    } else {
      EXPECT_EQ(shown.text, "") << c.code;
    }
    // A name with path parts is not kept for anyone to open later.
    if (std::string(c.told) == "not a file name") {
      EXPECT_STREQ(g_mpSettings.IspCode, "") << c.code;
    }
  }
}

TEST_F(LoaderReload, ASettingThatFailsToOpenChangesNothing) {
  WriteText(dir_ / "t.ini", "[OPERATOR]\nDUTs=8\nTesterNo=291\nShowPhysicalDiskSize=1\n");
  const MpSettings mpBefore = g_mpSettings;
  const PreformatOptions pfBefore = g_preformatOptions;
  const uint8_t shownBefore = g_showPhysicalDiskSize;
  paths_.settingIni = (dir_ / "gone.ini").string();
  ASSERT_EQ(LoadSettingIni(io_, paths_, &result_, nullptr), 0);
  // Not even the tool INI's slot count and tester number.
  EXPECT_EQ(std::memcmp(&g_mpSettings, &mpBefore, sizeof mpBefore), 0);
  EXPECT_EQ(g_mpSettings.DutCount, 0xA5);
  EXPECT_EQ(g_mpSettings.PcNumber, 0xA5A5);
  EXPECT_EQ(std::memcmp(&g_preformatOptions, &pfBefore, sizeof pfBefore), 0);
  EXPECT_EQ(g_showPhysicalDiskSize, shownBefore);
}

// The DUT-count box's text is stored as [OPERATOR] DUTs when a run starts:
// the count the run takes from it is the one the next start reads back,
// whatever the text ("0x10", an empty box, blanks, quotes). A count of 0
// stays 0.
TEST_F(LoaderReload, TheDutBoxCountIsTheOneTheNextStartReads) {
  struct Case {
    const char* text;
    int32_t number;
  } const cases[] = {
      {"5", 5},   {"0", 0},     {"16", 16},    {"0x10", 16}, {"", 16},    {"  12 ", 12},
      {"\"7\"", 7}, {"010", 10}, {"12abc", 12}, {"abc", 0},   {"-2", -2}, {"300", 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("box \"") + c.text + "\"");
    EXPECT_EQ(DutBoxNumber(c.text), c.number);
    ASSERT_TRUE(WriteDutCount(io_, paths_.toolIni, c.text));
    ASSERT_EQ(Load("[OEM]\nVID=1\n"), 1);
    EXPECT_EQ(g_mpSettings.DutCount, ClampDutCount(DutBoxNumber(c.text), false));
  }
}

// A log folder whose name ends in a double-byte character with 0x5C as its
// second byte keeps that byte; a separator after it goes.
TEST_F(LoaderReload, LogPathKeepsADoubleByteLastCharacter) {
  bool (*sjis)(uint8_t) = [](uint8_t c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); };
  const struct {
    const char* logPath;
    const char* logDir;
  } cases[] = {
      {"D:\\\x95\x5C", "D:\\\x95\x5C"},
      {"D:\\\x95\x5C\\", "D:\\\x95\x5C"},
      {"D:\\logs\\", "D:\\logs"},
  };
  for (const auto& c : cases) {
    WriteText(dir_ / "t.ini", std::string("[INI]\nLog_Path=") + c.logPath + "\n");
    EXPECT_EQ(ReadToolIniStartup(io_, paths_.toolIni, ProgramVariant::Kln2, "", sjis).logDir, c.logDir) << c.logPath;
  }
}

TEST_F(LoaderReload, EveryFailedOpenIsCalledMissing) {
  struct Case {
    const char* what;
    const char* content;  // nullptr: no file
  } const cases[] = {
      {"no file", nullptr},
      {"a file the INF parser refuses", "[OEM\nVID=1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(dir_ / "s.ini", ec);
    if (c.content) WriteText(dir_ / "s.ini", c.content);
    Shown shown;
    ASSERT_EQ(LoadSettingIni(io_, paths_, &result_, shown.Fn()), 0);
    EXPECT_EQ(shown.text, "INI file [" + paths_.settingIni + "] is missing|");
  }
}

TEST_F(LoaderReload, ChecksumTrailerOfTheSettingIni) {
  // "a=1" sums to 0xCF; "[OEM] CR LF VID=0x1234" to 0x442, and with the
  // CR LF after it to 0x459.
  struct Case {
    const char* text;
    int valid;
  } const cases[] = {
      {"a=1\r\n$CheckSum$=CF", 1},
      {"a=1\r\n$CheckSum$=100CF", 0},  // the low half matches, the value does not
      {"a=1\r\n$CheckSum$=F2", 0},
      {"[OEM]\r\nVID=0x1234\r\n$CheckSum$=0459", 0},  // the trailer's own CR LF is not summed
      {"[OEM]\r\nVID=0x1234\r\n$CheckSum$=0442", 1},
      {"[OEM]\r\nVID=0x1234\r\n\r\n$CheckSum$=459", 1},  // a blank line's CR LF is
  };
  for (const Case& c : cases) {
    WriteText(dir_ / "s.ini", c.text);
    Shown shown;
    EXPECT_EQ(VerifyIniChecksum(io_, paths_.settingIni, shown.Fn()), c.valid) << c.text;
    EXPECT_EQ(shown.text.empty(), c.valid == 1) << shown.text;
  }
  // A short file with a valid trailer loads like any other.
  WriteText(dir_ / "s.ini", "[OEM]\r\nVID=0x1234\r\n$CheckSum$=0442");
  ASSERT_EQ(LoadSettingIni(io_, paths_, &result_, nullptr), 1);
  EXPECT_EQ(g_mpSettings.VID, 0x1234);
}

}  // namespace
