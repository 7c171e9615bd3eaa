#include <gtest/gtest.h>

#include "plain/plain_ui.h"

namespace {

using namespace qel::plain;

TEST(PlainUi, SpinNeverLeavesOneToSixteen) {
  struct Case {
    int p, d, want;
  };
  const Case cases[] = {{1, -1, 1}, {16, 1, 16}, {1, 1, 2}, {16, -1, 15}, {8, 1, 9},
                        {0, 0, 1},  {14, 5, 16}, {3, -9, 1}, {5, 0, 5}};
  for (const Case& c : cases) EXPECT_EQ(SpinDeviceNumber(c.p, c.d), c.want) << c.p << " " << c.d;
}

// Slots 0-4: a byte-bus drive, a J90 3X (0x32) that takes no LED command, an
// empty slot, a J90 4X (0x41), a K480 drive.
void Table(SlotDevice (&t)[16]) {
  t[0] = {11, 0x81};
  t[1] = {12, 0x32};
  t[2] = {UDISK_NO_HANDLE, 0};
  t[3] = {14, 0x41};
  t[4] = {15, 0xB3};
  t[9] = {20, 0x86};
}

TEST(PlainUi, TestUsbTargets) {
  SlotDevice t[16];
  Table(t);
  struct Case {
    const char* what;
    int choice, number, count;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"all below the count", 0, 1, 5, {0, 4}},
      {"all, the count cuts off slot 9", 0, 7, 6, {0, 4}},
      {"all, count 10 reaches slot 9", 0, 1, 10, {0, 4, 9}},
      {"selected device 1", 1, 1, 5, {0}},
      {"selected device 10, beyond the count", 1, 10, 2, {9}},
      {"selected J90 3X", 1, 2, 5, {}},
      {"selected empty slot", 1, 3, 5, {}},
      {"selected number out of range", 1, 17, 5, {}},
      {"no choice yet", -1, 1, 5, {}},
      {"no drive", 0, 1, 0, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(TestUsbTargets(c.choice, c.number, c.count, t), c.want) << c.what;
  EXPECT_EQ(BlinkAllTargets(5, t), (std::vector<int>{0, 4}));
  EXPECT_TRUE(BlinkAllTargets(0, t).empty());
}

TEST(PlainUi, DriveForSlotByTestState) {
  // Found drives 0-3 hold: slot 2 passed, nothing (a K480 drive), slot 0
  // failed, slot 2 passed again (a drive of an earlier run).
  const std::vector<uint8_t> states = {0x42, 0x00, 0x80, 0x42};
  EXPECT_EQ(DriveForSlot(2, false, states), 0);  // the first one wins
  EXPECT_EQ(DriveForSlot(0, true, states), 2);
  EXPECT_EQ(DriveForSlot(0, false, states), -1);
  EXPECT_EQ(DriveForSlot(2, true, states), -1);
  EXPECT_EQ(DriveForSlot(5, false, {}), -1);
}

TEST(PlainUi, CounterTexts) {
  EXPECT_EQ(PlainCounterText(0, 3, 2, 1), "Test=3\nPass=2\nFail=1");
  EXPECT_EQ(PlainCounterText(6, 0, 0, 0), "Test=0\nPass=0\nFail=0");
  EXPECT_EQ(PlainCounterText(8, 12, 10, 2), "\tTest=000012\tPass=\t10\n\t\t\tFail=\t2");
}

}  // namespace
