// What the test-result dialog shows and saves in its two modes.
#include <gtest/gtest.h>

#include <string>

#include "app/result_text.h"
#include "app/run/power_on.h"
#include "app/run/run_done.h"
#include "app/run_state.h"

namespace {

using namespace qel::resulttext;

// The tests fill the global per-slot texts and the two time lines, then compare what the dialog
// shows with what is saved. The mode picks the source, run reports or card information, along with
// the caption and file name. Shown text gets a line break after the head and after every filled
// slot, while saved text is the bare slot texts joined.
class ResultText : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  // Runs before and after a test, since these globals would otherwise carry text into the next
  // one.
  static void Clear() {
    for (int i = 0; i < DUT_SLOT_COUNT; ++i) {
      g_runReport[i].Clear();
      g_cardInfo[i].Clear();
    }
    qel::run::g_startTimeText.clear();
    qel::run::g_endTimeText.clear();
  }
};

TEST_F(ResultText, NothingReadYet) {
  // The break after the head remains even when no slot has text.
  EXPECT_EQ(DialogText(MODE_CARD_INFO), "\r\n");
  EXPECT_EQ(SaveText(MODE_CARD_INFO), "");
  EXPECT_STREQ(Caption(MODE_CARD_INFO), "Card Information");
  EXPECT_STREQ(DefaultFileName(MODE_CARD_INFO), "cardinfo.txt");
  EXPECT_STREQ(Caption(MODE_TEST_RESULT), "Test Result");
  EXPECT_STREQ(DefaultFileName(MODE_TEST_RESULT), "reportmsg.txt");
}

TEST_F(ResultText, ReportsBetweenTheTimeLines) {
  qel::run::g_startTimeText = "Starting Time: 08:00:00\r\n";
  qel::run::g_endTimeText = "Ending Time: 08:05:00\r\n";
  g_runReport[5].Append("Device 6:0x81\r\n\tdone\r\n");
  // Only slot 5 is filled, and the empty slots add neither text nor a break.
  EXPECT_EQ(DialogText(MODE_TEST_RESULT),
            "Starting Time: 08:00:00\r\n\r\nDevice 6:0x81\r\n\tdone\r\n\r\nEnding Time: 08:05:00\r\n");
  // A text's own line breaks are shown as they stand, a bare LF too.
  g_runReport[2].Append("Device 3:0x86\nbare line feed\n");
  // Slot 2 was filled after slot 5 but comes first, as the order follows the slot index.
  EXPECT_EQ(DialogText(MODE_TEST_RESULT),
            "Starting Time: 08:00:00\r\n\r\nDevice 3:0x86\nbare line feed\n\r\nDevice 6:0x81\r\n\tdone\r\n\r\n"
            "Ending Time: 08:05:00\r\n");
  // Saved: the texts alone, in slot order, without separators or times.
  EXPECT_EQ(SaveText(MODE_TEST_RESULT), "Device 3:0x86\nbare line feed\nDevice 6:0x81\r\n\tdone\r\n");
}

TEST_F(ResultText, CardInformationOfTheModeOnly) {
  g_cardInfo[0].Append("---- Device 1\r\n");
  g_cardInfo[3].Append("---- Device 4\r\n");
  // Put in the other mode's source to prove that it stays out of both results.
  g_runReport[0].Append("not shown");
  EXPECT_EQ(DialogText(MODE_CARD_INFO), "\r\n---- Device 1\r\n\r\n---- Device 4\r\n\r\n");
  EXPECT_EQ(SaveText(MODE_CARD_INFO), "---- Device 1\r\n---- Device 4\r\n");
}

}  // namespace
