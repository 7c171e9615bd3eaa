// The main dialog's window-free decisions.
#include <gtest/gtest.h>

#include "app/win32/main_dialog_logic.h"

using namespace qel_ui;

// With Reset(true), a volume event gives a rescan only if at least one node change was counted
// since the last rescan. The steps share one filter, so their order matters: each expected answer
// depends on the count the earlier calls left behind.
TEST(DeviceChangeFilter, NtFamilyNeedsANodeChangeBeforeAVolumeEvent) {
  DeviceChangeFilter f;
  f.Reset(true);
  // A removal without a preceding node change causes no rescan.
  EXPECT_FALSE(f.Filter(DEVCHANGE_REMOVE_COMPLETE));
  // Node changes are counted but never answered with a rescan here, so a burst of them ends in a
  // single rescan at the next volume event.
  EXPECT_FALSE(f.Filter(DEVCHANGE_NODES_CHANGED));
  EXPECT_FALSE(f.Filter(DEVCHANGE_NODES_CHANGED));
  EXPECT_EQ(f.NodeChanges(), 2u);
  EXPECT_TRUE(f.Filter(DEVCHANGE_ARRIVAL));
  // The count was reset by the rescan answer.
  EXPECT_FALSE(f.Filter(DEVCHANGE_REMOVE_COMPLETE));
  EXPECT_FALSE(f.Filter(0x8003));  // query-remove failed and the like: never
}

// Reset(false) swaps the roles: the node change itself asks for the rescan, while arrival and
// removal return false and only update what LastWasArrival reports.
TEST(DeviceChangeFilter, OtherSystemsRescanOnTheNodeChangeAndRecordArrival) {
  DeviceChangeFilter f;
  f.Reset(false);
  EXPECT_TRUE(f.Filter(DEVCHANGE_NODES_CHANGED));
  EXPECT_FALSE(f.Filter(DEVCHANGE_ARRIVAL));
  EXPECT_TRUE(f.LastWasArrival());
  EXPECT_FALSE(f.Filter(DEVCHANGE_REMOVE_COMPLETE));
  EXPECT_FALSE(f.LastWasArrival());
}

TEST(HotKeys, StopActsAlwaysOthersOnlyWhileIdle) {
  struct Case {
    // Laid out as in WM_HOTKEY: the virtual key in the high word, the modifiers in the low word.
    // 0x530002 is key 0x53 ('S') with modifier 2 (Ctrl); 0x530004 has the same key with Shift and
    // must decode to None.
    uint32_t lParam;
    bool busy;
    HotKeyAction want;
  } cases[] = {
      {0x530002, false, HotKeyAction::Start},   {0x530002, true, HotKeyAction::None},
      {0x520002, false, HotKeyAction::Report},  {0x520002, true, HotKeyAction::None},
      {0x540002, false, HotKeyAction::Stop},    {0x540002, true, HotKeyAction::Stop},
      {0x550002, false, HotKeyAction::TestUsb}, {0x550002, true, HotKeyAction::None},
      {0x510002, false, HotKeyAction::Quit},    {0x510002, true, HotKeyAction::None},
      {0x530004, false, HotKeyAction::None},  // Shift+S is not ours
      {0x000002, false, HotKeyAction::None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeHotKey(c.lParam, c.busy), c.want) << std::hex << c.lParam << " busy " << c.busy;
  }
}

// Update answers true only on the change from held to released. The first call pins the starting
// state: a released button with no press before it must not count as a release.
TEST(TesterButton, HoldingStartsNothingReleasingStartsOnce) {
  TesterButtonEdge e;
  EXPECT_FALSE(e.Update(false));
  EXPECT_FALSE(e.Update(true));
  EXPECT_FALSE(e.Update(true));
  EXPECT_TRUE(e.Update(false));
  EXPECT_FALSE(e.Update(false));
}

// Exclusion needs all of these at once: a board, an empty socket, a run without a stop request,
// port 0xFF and result 0. Most run rows break one condition to show that it alone prevents
// exclusion.
TEST(SocketDecision, OnlyWaitingSlotsAreExcludedDuringARun) {
  struct Case {
    const char* what;
    bool board, occupied, run, stop;
    uint8_t port, result;
    SocketView view;
    bool exclude;
    // Nonzero only in idle rows whose port is neither 0xFF nor 0xFE. Port 2 gives 1005 with result
    // 0 and 1006 with result 7; port 0x41 gives 1006 even though its result is 0.
    uint32_t idle;
  } cases[] = {
      {"no board", false, false, true, false, 0xFF, 0, SocketView::NoBoard, false, 0},
      {"waiting, empty socket", true, false, true, false, 0xFF, 0, SocketView::Empty, true, 0},
      {"waiting, drive seated", true, true, true, false, 0xFF, 0, SocketView::Occupied, false, 0},
      {"bound to device 3", true, false, true, false, 3, 0, SocketView::Empty, false, 0},
      {"result shown", true, false, true, false, 0x40, 0, SocketView::Empty, false, 0},
      {"not arrived", true, false, true, false, 0x80, 0, SocketView::Empty, false, 0},
      {"already failed", true, false, true, false, 0xFF, 23, SocketView::Empty, false, 0},
      {"already excluded", true, false, true, false, 0xFE, 0, SocketView::Empty, false, 0},
      {"stop requested", true, false, true, true, 0xFF, 0, SocketView::Empty, false, 0},
      {"idle, never used", true, false, false, false, 0xFF, 0, SocketView::Empty, false, 0},
      {"idle, excluded", true, false, false, false, 0xFE, 0, SocketView::Empty, false, 0},
      {"idle, passed drive gone", true, false, false, false, 2, 0, SocketView::Empty, false, 1005},
      {"idle, failed drive gone", true, false, false, false, 2, 7, SocketView::Empty, false, 1006},
      {"idle, shown", true, false, false, false, 0x41, 0, SocketView::Empty, false, 1006},
  };
  for (const auto& c : cases) {
    SocketDecision d = DecideSocket(c.board, c.occupied, c.run, c.stop, c.port, c.result);
    EXPECT_EQ(d.view, c.view) << c.what;
    EXPECT_EQ(d.exclude, c.exclude) << c.what;
    EXPECT_EQ(d.idleBitmap, c.idle) << c.what;
  }
}

TEST(Texts, DriveCaptionAndCounts) {
  // The lowest set bit of the mask picks the letter: bit 4 is 'A' + 4 = 'E', and with bits 7 and 9
  // set, 7 wins and gives 'H'. An empty mask yields '?'.
  EXPECT_EQ(DriveCaption(1u << 4, 0xB5), "Disk-E\n(0xB5)");
  EXPECT_EQ(DriveCaption((1u << 7) | (1u << 9), 0x07), "Disk-H\n(0x07)");
  EXPECT_EQ(DriveCaption(0, 0x10), "Disk-?\n(0x10)");
  // The counts are packed by hex digit: 0x2305 splits into 2 sensors, 3 testers and 05 drives.
  ScanCounts c = UnpackScanCounts(0x2305);
  EXPECT_EQ(c.drives, 5);
  EXPECT_EQ(c.testers, 3);
  EXPECT_EQ(c.sensors, 2);
  // Tester and serial number are printed in hex, so 0x12 shows as 012, not 018. A second argument
  // of 0 gives the two-line layout, 5 the single line.
  EXPECT_EQ(FirstScanStatus(false, 0, c, "001122334455", 0x12, 0x2A),
            "5 Devices, 3 Tester, 2 Sensor\nMAC=001122334455, Tester=012, SN=002A");
  EXPECT_EQ(FirstScanStatus(false, 5, c, "M", 1, 2), "5 Devices,3 Tester, 2 Sensor, MAC=M, Tester=001, SN=0002");
  EXPECT_EQ(FirstScanStatus(true, 0, c, "M", 1, 2), "5 devices\nMAC=M, Tester=001, SN=0002");
  EXPECT_EQ(RescanStatus(false, c), "5 Devices,3 Tester, 2 Sensor");
  EXPECT_EQ(RescanStatus(true, c), "5 devices");
}

TEST(Texts, SlotCountTitleAndSettingLine) {
  // Without an override, 8 slots stay 8 and 9 round up to 16; a nonzero second argument replaces
  // the count, even with a smaller one.
  EXPECT_EQ(ShownSlotCount(8, 0), 8);
  EXPECT_EQ(ShownSlotCount(9, 0), 16);
  EXPECT_EQ(ShownSlotCount(16, 8), 8);
  // A build text of ten blanks counts as none, so no ".B1"-style suffix follows the version.
  // Passing true first also drops the <T1...> and automation tags.
  EXPECT_EQ(MainTitle(false, std::string(10, ' '), 2),
            "VD USB Mass Production Utility ver 2.173     <T1+T2>  (Tester Automation)");
  EXPECT_EQ(MainTitle(false, "B1", 1), "VD USB Mass Production Utility ver 2.173.B1     <T1 only>  (Tester Automation)");
  EXPECT_EQ(MainTitle(true, "B1", 1), "VD USB Mass Production Utility ver 2.173.B1");
  EXPECT_EQ(MainTitle(true, std::string(10, ' '), 2), "VD USB Mass Production Utility ver 2.173");
  EXPECT_EQ(SettingInfoLine("P1", "N", 0x13FE, 0x1F00, "VEND", "PROD", true),
            "PN=P1 (Note:N) VID/PID=13FE/1F00 Vendor:VEND Product:PROD     <Suspend DUT first>");
}
