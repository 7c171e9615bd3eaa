#include <gtest/gtest.h>

#include <string>

#include "drive/drive.h"
#include "flash_fixture.h"

namespace {

using qel::FmtArg;
using qeltest::FlashRig;

std::string Fmt(const char* fmt, std::initializer_list<FmtArg> args, size_t cap = 256) {
  std::string out(cap, '\0');
  size_t n = qel::FormatText(out.data(), cap, fmt, args);
  out.resize(n);
  return out;
}

TEST(FormatText, ConvertsEachArgumentByItsConversion) {
  struct Case {
    const char* fmt;
    std::initializer_list<FmtArg> args;
    const char* want;
  };
  const Case cases[] = {
      {"%d %d", {5}, "5 "},                           // a missing argument prints nothing
      {"%d %d", {-1, 7}, "-1 7"},                      // a real -1 is just a value
      {"plain", {}, "plain"},
      {"%08X", {uint32_t(0xDEADBEEF)}, "DEADBEEF"},
      {"%04X", {-1}, "FFFFFFFF"},                      // as a C int would print
      {"%02X", {uint8_t(0x0A)}, "0A"},
      {"%s:%d", {"ce", 3}, "ce:3"},
      {"%s", {42}, ""},                                // a number has no text
      {"%d", {"text"}, "0"},                           // text is no number
      {"%5.1f%%", {12.34}, " 12.3%"},
      {"%0#8x", {0x1234}, "0x001234"},
      {"%4d//%4d", {7, 256}, "   7// 256"},
      {"a%nb", {5}, "ab"},                             // %n writes nothing anywhere
      {"%lld|%lu", {int64_t(-5), 6u}, "-5|6"},         // length modifiers come from the type
      {"%c%c", {'O', 'K'}, "OK"},
      {"%q", {1}, "%q"},
  };
  for (const Case& c : cases) EXPECT_EQ(Fmt(c.fmt, c.args), c.want) << c.fmt;
}

TEST(FormatText, CutsAtTheBufferAndAlwaysTerminates) {
  std::string big(600, 'x');
  EXPECT_EQ(Fmt("%s", {big}).size(), 255u);
  EXPECT_EQ(Fmt("%s%s", {"abc", "def"}, 5), "abcd");
  EXPECT_EQ(Fmt("%300d", {1}).size(), 255u);
  char one[1] = {'z'};
  EXPECT_EQ(qel::FormatText(one, 1, "abc", {}), 0u);
  EXPECT_EQ(one[0], 0);
}

struct SinkCapture {
  static inline std::vector<std::pair<int32_t, std::string>> seen;
  static void Sink(void*, int32_t id, const char* text) { seen.emplace_back(id, text); }
};

class DriveBaseTest : public qeltest::SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    SinkCapture::seen.clear();
    qel::SetStatusSink(&SinkCapture::Sink);
  }
  void TearDown() override {
    qel::SetStatusSink(nullptr);
    SettingsTest::TearDown();
  }
};

TEST_F(DriveBaseTest, LogAppendsAndShowStatusReachesTheSink) {
  CDrive d;
  std::string log;
  d.Log("not kept %d", 1);  // no log text attached
  d.logText = &log;
  d.Log("\tBlock %04X of %s\r\n", 0x12, "CE0");
  d.Log("%d %d %d %d %d %d %d", 1, 2, 3, 4, 5, 6, 7);  // more than five values
  EXPECT_EQ(log, "\tBlock 0012 of CE0\r\n1 2 3 4 5 6 7");

  d.ShowStatus("hidden");  // statusItemId -1: nothing shown
  EXPECT_TRUE(SinkCapture::seen.empty());
  d.statusItemId = 1201;
  d.ShowStatus("Scan Block\nBank %d\n%4d//%4d", 1, 16, 1024);
  ASSERT_EQ(SinkCapture::seen.size(), 1u);
  EXPECT_EQ(SinkCapture::seen[0].first, 1201);
  EXPECT_EQ(SinkCapture::seen[0].second, "Scan Block\nBank 1\n  16//1024");
}

TEST_F(DriveBaseTest, ConstructorDefaults) {
  CDrive d;
  EXPECT_STREQ(d.className, "CDrive");
  EXPECT_EQ(d.statusItemId, -1);
  EXPECT_EQ(d.logText, nullptr);
  EXPECT_EQ(d.hwndMain, nullptr);
  int32_t bad = 9, total = 9;
  d.GetBlockCounts(&bad, &total);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(total, 0);
  d.SetClassName("AVeryLongClassNameThatDoesNotFit");
  EXPECT_EQ(std::string(d.className).size(), 19u);

  FlashRig r;
  CFlashDrive f(r.handle);
  EXPECT_EQ(f.asicCode, 0x85);
  EXPECT_EQ(f.asicOptions, 0);
  EXPECT_EQ(f.backupBlock, -1);
  EXPECT_EQ(f.pageSizeCode, 4);
  EXPECT_EQ(f.sortParam2, 2);
  EXPECT_EQ(f.partitionParam, 0x20);
  EXPECT_EQ(f.checkCmdStatus, 1);
  for (uint16_t b : f.sortTableBlock) EXPECT_EQ(b, 0xFFFF);
  g_preformatOptions.ID27Flags = 0;
  CFlashDrive noStatus(r.handle);
  EXPECT_EQ(noStatus.checkCmdStatus, 0);
}

TEST_F(DriveBaseTest, NoDeviceGivesCodeZeroAndOptionsFF) {
  FlashRig r;
  CVDDrive d(UdiskHandle(0x7777));  // no such handle on the rig
  EXPECT_EQ(d.asicCode, 0);
  EXPECT_EQ(d.asicOptions, 0xFF);
}

class NoFormat : public CFlashDrive {
 public:
  explicit NoFormat(UdiskHandle h) : CFlashDrive(h) { SetClassName("CNoFormat"); }
};

TEST_F(DriveBaseTest, BaseFormatNamesTheClassAndFails) {
  FlashRig r;
  NoFormat d(r.handle);
  testing::internal::CaptureStdout();
  EXPECT_EQ(d.Format(), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("You must overload Format() in your CNoFormat class!"), std::string::npos) << out;
}

TEST_F(DriveBaseTest, ProgressIsPerMilleAndTwoPhaseWithTest) {
  FlashRig r;
  CFlashDrive d(r.handle);
  struct Case {
    int test, flash, current, want;
  };
  const Case cases[] = {
      {0, 0, 10, 0},     {0, 1000, 500, 500}, {0, 3, 1, 333},     {1, 1000, 1000, 50},
      {1, 1000, 2000, 1000}, {1, 1000, 500, 25}, {1, 1000, 1500, 525}, {0, 32768, 32768, 1000},
  };
  for (const Case& c : cases) {
    d.testEnabled = c.test;
    d.flashBlocks = c.flash;
    d.currentBlock = c.current;
    EXPECT_EQ(d.GetProgress(), c.want) << c.test << " " << c.flash << " " << c.current;
  }
  CVDDrive base(r.handle);
  EXPECT_EQ(base.GetProgress(), 0);
}

TEST_F(DriveBaseTest, BeginFormatTakesTheTestOptions) {
  FlashRig r;
  CFlashDrive d(r.handle);
  d.errorCode = 9;
  g_preformatOptions.TEST = 1;
  g_preformatOptions.TEST_ALLBLOCK = 0;
  d.BeginFormat();
  EXPECT_EQ(d.errorCode, 0);
  EXPECT_EQ(d.testEnabled, 1);
  EXPECT_EQ(d.testAllBlocks, 0);
  EXPECT_EQ(d.Fail(7), 0);
  EXPECT_EQ(d.GetErrorCode(), 7);
}

}  // namespace
