// ShowDutResult and ResetSlotDisplays over a recording dialog sink.
#include "app/result_display.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Two recorders stand in for the dialog and the drive signals and turn incoming calls into text
// lines, so a test compares plain strings in call order. The fixture installs both through global
// pointers, the tests call ShowDutResult or ResetSlotDisplays on the global records, then check
// the recorded lines, the stored result code and the port state. A mutex guards the recording
// because one test calls from sixteen threads; the checks read the lists without it, so threads
// must be joined first.
struct RecordingSink : ISlotDisplaySink {
  std::mutex m;
  std::vector<std::string> calls;
  void Add(std::string s) {
    std::lock_guard<std::mutex> l(m);
    calls.push_back(std::move(s));
  }
  void SetCaption(uint32_t id, const char* text) override { Add("caption " + std::to_string(id) + " '" + text + "'"); }
  void EndOfPass() override { Add("end"); }
  void SetSlotPicture(const DutRecord& r, SlotPicture p) override {
    Add("picture " + std::to_string(r.slot) + " " +
        (p == SlotPicture::Fail ? "fail" : p == SlotPicture::Pass ? "pass" : "empty"));
  }
  void SetSlotBoxColor(int slot, uint32_t color) override {
    char b[32];
    std::snprintf(b, sizeof b, "box %d %06X", slot, color);
    Add(b);
  }
  void ShowSlotControls(int slot, bool shown) override { Add("show " + std::to_string(slot) + (shown ? " 1" : " 0")); }
  void SetStatusPicture(bool shown) override { Add(std::string("status ") + (shown ? "1" : "0")); }
};

struct RecordingSignals : IDutSignals {
  std::mutex m;
  std::vector<std::string> calls;
  void SetLed(UdiskHandle h, bool on) override {
    std::lock_guard<std::mutex> l(m);
    calls.push_back("led " + std::to_string(h) + (on ? " 1" : " 0"));
  }
  void SetTestState(UdiskHandle h, uint8_t state) override {
    std::lock_guard<std::mutex> l(m);
    char b[32];
    std::snprintf(b, sizeof b, "state %d %02X", h, state);
    calls.push_back(b);
  }
};

// Supplies sixteen distinct non-null addresses to serve as picture pointers.
int g_pictureDummy[16];

class ResultDisplayTest : public ::testing::Test {
 protected:
  // Records and port states are globals that outlive a test, so they are set up again here. Only
  // slots 0 to 15 get a picture, which leaves record 18 without one.
  void SetUp() override {
    void* pictures[16];
    for (int i = 0; i < 16; ++i) pictures[i] = &g_pictureDummy[i];
    InitDutRecords(nullptr, pictures);
    for (auto& p : g_portState) p = PORT_NONE;
    SetSlotDisplay(&sink);
    SetDutSignals(&signals);
  }
  // The recorders are members of the fixture, so the global pointers must be dropped before they
  // are destroyed.
  void TearDown() override {
    SetSlotDisplay(nullptr);
    SetDutSignals(nullptr);
  }
  RecordingSink sink;
  RecordingSignals signals;
};

TEST_F(ResultDisplayTest, FailureWithCodeZeroStillShowsAFailure) {
  DutRecord* r = &g_dutRecords[5];
  g_portState[5] = 3;
  EXPECT_EQ(ShowDutResult(r, 1, 0), 1);
  // Caption ids are 1012 plus the slot, so slot 5 gives 1017.
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"picture 5 fail", "caption 1017 'Error 0'"}));
  EXPECT_EQ(r->result, 0);
  EXPECT_EQ(g_portState[5].load(), 3 | PORT_RESULT_SHOWN);
  EXPECT_TRUE(signals.calls.empty());  // handle -1
}

TEST_F(ResultDisplayTest, PassKeepsTheCaptionAndPortState) {
  DutRecord* r = &g_dutRecords[0];
  g_portState[0] = 2;
  // A stale code, so the zero expected below can only come from the call.
  r->result = 7;
  EXPECT_EQ(ShowDutResult(r, 0, 0), 0);
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"picture 0 pass"}));
  EXPECT_EQ(r->result, 0);
  EXPECT_EQ(g_portState[0].load(), 2);
}

TEST_F(ResultDisplayTest, RecordWithoutPictureOnlyStoresTheCode) {
  DutRecord* r = &g_dutRecords[18];
  EXPECT_EQ(ShowDutResult(r, 1, 23), 1);
  EXPECT_TRUE(sink.calls.empty());
  EXPECT_EQ(r->result, 23);
  // A null record is tolerated, and the failed argument still comes back.
  EXPECT_EQ(ShowDutResult(nullptr, 1, 23), 1);
}

struct SignalCase {
  uint8_t chip;
  int failed;
  std::vector<std::string> expected;
};

// Chip codes 0xB0 to 0xBF get no signal and 0xC0 to 0xCF only the LED; the others here get the
// LED, then a state, 0x89 for a failure and 0x49 for a pass. The cases sit on both sides of the
// range limits.
TEST_F(ResultDisplayTest, ChipFamilyDecidesTheDriveSignals) {
  const SignalCase cases[] = {
      {0x00, 1, {"led 77 1", "state 77 89"}},
      {0x00, 0, {"led 77 0", "state 77 49"}},
      {0xAF, 1, {"led 77 1", "state 77 89"}},
      {0xB0, 1, {}},
      {0xB8, 0, {}},
      {0xBF, 1, {}},
      {0xC0, 1, {"led 77 1"}},
      {0xC1, 0, {"led 77 0"}},
      {0xCF, 1, {"led 77 1"}},
      {0xD0, 1, {"led 77 1", "state 77 89"}},
      {0xFF, 0, {"led 77 0", "state 77 49"}},
  };
  for (const SignalCase& c : cases) {
    signals.calls.clear();
    DutRecord* r = &g_dutRecords[9];
    r->handle = 77;
    r->chipCode = c.chip;
    ShowDutResult(r, c.failed, 12);
    EXPECT_EQ(signals.calls, c.expected) << std::hex << int(c.chip) << " failed=" << c.failed;
    // The code is stored as given, even in the cases that pass.
    EXPECT_EQ(r->result, 12);
  }
}

TEST_F(ResultDisplayTest, WorkersShowTheirOwnSlotsAtTheSameTime) {
  std::vector<std::thread> workers;
  for (int slot = 0; slot < 16; ++slot) {
    g_dutRecords[slot].handle = 100 + slot;
    g_dutRecords[slot].chipCode = 0x70;
    g_portState[slot] = static_cast<uint8_t>(slot);
    // The slot is captured by value because the loop variable moves on while the thread runs. Odd
    // slots fail, even ones pass.
    workers.emplace_back([slot] { ShowDutResult(&g_dutRecords[slot], slot & 1, static_cast<uint8_t>(slot)); });
  }
  for (auto& w : workers) w.join();
  for (int slot = 0; slot < 16; ++slot) {
    EXPECT_EQ(g_dutRecords[slot].result, slot);
    EXPECT_EQ(g_portState[slot].load(), (slot & 1) ? (slot | PORT_RESULT_SHOWN) : slot);
  }
  // Chip 0x70 gets LED and state, so 16 slots make 32 calls. Their order across threads is not
  // fixed, so only the number is checked.
  EXPECT_EQ(signals.calls.size(), 32u);
}

TEST_F(ResultDisplayTest, ResetClearsEverySlotAndShowsTheFirstOnes) {
  for (int s = 0; s < 16; ++s) {
    g_dutRecords[s].result = 9;
    DutLogPrintf(&g_dutRecords[s], "old");
  }
  sink.calls.clear();
  ResetSlotDisplays(8, StatusPictureShown(0xFF));
  for (int s = 0; s < 16; ++s) {
    EXPECT_EQ(g_dutRecords[s].result, 0);
    EXPECT_TRUE(g_runReport[s].empty());
  }
  // Four calls per slot (caption, picture, box, controls) and one final status make 65. Call k of
  // slot s is at s * 4 + k, so index 35 holds the controls of slot 8, the first hidden one.
  ASSERT_EQ(sink.calls.size(), 16u * 4 + 1);
  EXPECT_EQ(sink.calls[0], "caption 1012 ''");
  EXPECT_EQ(sink.calls[1], "picture 0 empty");
  EXPECT_EQ(sink.calls[2], "box 0 C8D0D4");
  EXPECT_EQ(sink.calls[3], "show 0 1");
  EXPECT_EQ(sink.calls[7 * 4 + 3], "show 7 1");
  EXPECT_EQ(sink.calls[8 * 4 + 3], "show 8 0");
  EXPECT_EQ(sink.calls[15 * 4 + 0], "caption 1027 ''");
  EXPECT_EQ(sink.calls.back(), "status 0");
  EXPECT_TRUE(StatusPictureShown(0));
  EXPECT_TRUE(StatusPictureShown(0x12));
}

}  // namespace
