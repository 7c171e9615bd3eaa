// Device table and discovery over the simulated rig: both discovery paths,
// board placement and its refusals, re-scan, port-aligned placement, close
// rules, SN_RAM.bin.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "settings/mp_settings.h"
#include "drive/device_table.h"
#include "drive/disk_commands.h"
#include "drive/scsi_transport.h"
#include "drive/storage_host.h"
#include "drive/usb_ports.h"
#include "sim/rig.h"

namespace {

// Runs device discovery, re-scan and closing against a simulated rig described by ini-like text.
// The small builders each return one section of that text, Load turns the whole into a rig and
// resets the device tables, and a test then scans and inspects the global slots. Slots 0 to 15
// hold drives, 16 to 19 tester boards and 20 to 23 sensor boards; a combined board takes one of
// each kind on a single handle. Slots, ports and settings are global, so the fixture resets them
// around each test and checks that no handle stays open.
std::string Drive(const std::string& name, char letter, const std::string& extra = "") {
  return "[" + name + "]\ntype=drive\nletter=" + letter + "\n" + extra + "\n";
}
std::string Tester(const std::string& name, char letter, int number, const std::string& extra = "") {
  return "[" + name + "]\ntype=tester\nletter=" + letter + "\nnumber=" + std::to_string(number) + "\n" + extra + "\n";
}
// The sockets value 0x0F is what a good sensor read must return, and the concurrent read test
// relies on it.
std::string Sensor(const std::string& name, char letter, int id) {
  return "[" + name + "]\ntype=sensor\nletter=" + letter + "\nid=" + std::to_string(id) + "\nsockets=0x0F\n";
}
std::string Combined(const std::string& name, char letter, int number, int id) {
  return "[" + name + "]\ntype=combined\nletter=" + letter + "\nnumber=" + std::to_string(number) +
         "\nid=" + std::to_string(id) + "\n";
}

// Owns the rig for one test. The device code reaches the rig through a raw pointer given to
// udisk_SetHost, so the rig has to outlive each call made through that pointer.
struct TableFixture : ::testing::Test {
  std::unique_ptr<sim::Rig> rig;

  // Replaces the rig, so handles from an earlier one must be closed first; loops that scan call
  // udisk_CloseAll before loading again. The host is set before InitDeviceTables because the
  // initialisation depends on it: g_udiskIsNt, for example, is already settled when Load returns.
  void Load(const std::string& text) {
    std::string err;
    rig = sim::Rig::FromText(text, &err);
    ASSERT_TRUE(rig) << err;
    udisk_SetHost(rig.get());
    InitDeviceTables();
  }
  // These globals survive from one test to the next. A leftover tag counter would change the tags
  // handed out, and leftover port serials would change where drives are placed.
  void SetUp() override {
    ResetMpSettings(&g_mpSettings);
    udisk_SetSettingMode(0);
    g_udiskTagCounter = 0;
    g_usbHubCount = 0;
    for (auto& p : g_usbPorts) ResetUsbPortEntry(p);
  }
  // The order matters: handles are closed through the host, then counted on the rig, and only then
  // is the host detached. A leak in the device code therefore fails whichever test caused it.
  void TearDown() override {
    udisk_CloseAll();
    if (rig) {
      EXPECT_EQ(rig->OpenHandleCount(), 0u) << "handles left open";
    }
    udisk_SetHost(nullptr);
    ResetMpSettings(&g_mpSettings);
  }
  // Compares the whole mask, one bit per letter: 'E' is 1 << 4. The sensor half of a combined
  // board has mask 0, so its letter finds the tester half only. Returns -1 when no slot has the
  // letter.
  int SlotOfLetter(char l) {
    for (int i = 0; i < UDISK_SLOT_COUNT; ++i)
      if (g_udiskSlots[i].driveMask == 1u << (l - 'A')) return i;
    return -1;
  }
};

TEST_F(TableFixture, DiscoversTheFullLineAndLeavesThe17thDriveOut) {
  std::string t = "[rig]\nos=xp\n";
  t += Tester("t0", 'B', 15) + Tester("t1", 'D', 14) + Tester("t2", 'E', 13) + Combined("c3", 'F', 12, 3);
  t += Sensor("s0", 'G', 0) + Sensor("s1", 'H', 1) + Sensor("s2", 'I', 2);
  // Seventeen letters for sixteen drive slots, so the drive at Z, named d16, has nowhere to go.
  const std::string letters = "JKLMNOPQRSTUVWXYZ";
  for (size_t i = 0; i < letters.size(); ++i)
    t += Drive("d" + std::to_string(i), letters[i], i == 1 ? "chip=0x85" : i == 2 ? "chip=0x72\ntag=PLDSK" : "chip=0xB3");
  Load(t);
  ASSERT_EQ(g_udiskIsNt, 1);

  UdiskScanCounts c = udisk_ScanDevices();
  EXPECT_EQ(UdiskDutCount(c), 16);
  EXPECT_EQ(UdiskTesterCount(c), 4);
  EXPECT_EQ(UdiskSensorCount(c), 4);
  EXPECT_EQ(g_udiskHandleMode, 1);
  EXPECT_EQ(rig->OpenHandleCount("d16"), 0u) << "the 17th drive is closed";
  EXPECT_EQ(rig->OpenHandleCount("system-disk"), 0u) << "fixed disk skipped without ID41";

  // Tester boards by their number field, slot 16 + 15 - n.
  EXPECT_EQ(SlotOfLetter('B'), 16);
  EXPECT_EQ(SlotOfLetter('D'), 17);
  EXPECT_EQ(SlotOfLetter('E'), 18);
  EXPECT_EQ(SlotOfLetter('F'), 19);
  EXPECT_EQ(g_udiskSlots[19].type, BOARD_TESTER_SENSOR);
  EXPECT_EQ(g_udiskSlots[23].type, BOARD_TESTER_SENSOR);
  // The combined board has number 12 and id 3, so it fills slots 19 and 23 with the same handle.
  // Only slot 19 carries the drive mask.
  EXPECT_EQ(g_udiskSlots[23].handle, g_udiskSlots[19].handle);
  EXPECT_EQ(g_udiskSlots[23].driveMask, 0u);
  for (int id = 0; id < 3; ++id) {
    EXPECT_EQ(g_udiskSlots[20 + id].type, BOARD_SENSOR);
    EXPECT_EQ(SlotOfLetter(char('G' + id)), 20 + id);
  }
  // DUTs in letter order.
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(SlotOfLetter(letters[i]), i);
    EXPECT_EQ(udisk_GetDevicePosition(i), i);
  }
  EXPECT_EQ(udisk_GetDeviceType(0), 0xB3);
  EXPECT_EQ(udisk_GetDeviceType(1), 0x85);
  EXPECT_EQ(udisk_GetDeviceType(2), 0x77) << "0x72 with PLDSK becomes 0x77";
  // 0xFD goes once to the older controllers only.
  EXPECT_EQ(rig->Drive("d1")->CountCommands(0xFD), 1u);
  EXPECT_EQ(rig->Drive("d0")->CountCommands(0xFD), 0u);
  // Finds the 0xFD command in d1's trace and checks its fixed bytes; the count above ensures that
  // the loop meets exactly one.
  auto fd = rig->Drive("d1")->Trace();
  for (auto& e : fd)
    if (e.cdb[0] == 0xFD) {
      EXPECT_EQ(e.cdb[1], 0x3F);
      EXPECT_EQ(e.cdb[2], 0xFF);
      EXPECT_EQ(e.cdb[11], 0x16);
    }
  EXPECT_EQ(g_udiskDupTesterId, 0);
  EXPECT_EQ(g_udiskDupSensorId, 0);
}

TEST_F(TableFixture, FixedDrivesCountOnlyWithId41) {
  Load("[rig]\nos=vista\n" + Drive("r", 'E') + Drive("f", 'F', "drive_type=fixed"));
  EXPECT_EQ(UdiskDutCount(udisk_ScanDevices()), 1);
  // The setting is read during the scan, so a second scan on the same rig is enough to bring in
  // the fixed drive.
  g_mpSettings.ID41 = 1;
  EXPECT_EQ(UdiskDutCount(udisk_ScanDevices()), 2);
  EXPECT_EQ(rig->OpenHandleCount("system-disk"), 0u) << "an ATA disk is not a recognised disk";
}

TEST_F(TableFixture, DuplicateTesterReplacesAndClosesTheOld) {
  // Both boards have number 15 and so want slot 16. F is found after E and wins, the reverse of
  // the rule for sensor boards.
  Load("[rig]\nos=xp\n" + Tester("old", 'E', 15) + Tester("new", 'F', 15));
  UdiskScanCounts c = udisk_ScanDevices();
  EXPECT_EQ(g_udiskDupTesterId, 1);
  EXPECT_EQ(SlotOfLetter('F'), 16) << "the later board takes the slot";
  EXPECT_EQ(rig->OpenHandleCount("old"), 0u) << "the replaced board's handle is closed";
  EXPECT_EQ(UdiskTesterCount(c), 1) << "one board holds the slot";
}

TEST_F(TableFixture, DuplicateTesterEvictsACombinedBoardWhole) {
  // The combined board holds slots 16 and 20 on one handle. Evicting it from 16 alone would leave
  // slot 20 pointing at a closed handle.
  Load("[rig]\nos=xp\n" + Combined("c", 'E', 15, 0) + Tester("t", 'F', 15));
  UdiskScanCounts c = udisk_ScanDevices();
  EXPECT_EQ(g_udiskDupTesterId, 1);
  EXPECT_EQ(rig->OpenHandleCount("c"), 0u);
  EXPECT_EQ(udisk_IsDeviceOpen(20), 0) << "the sensor half went with it";
  EXPECT_EQ(UdiskTesterCount(c), 1);
  EXPECT_EQ(UdiskSensorCount(c), 0);
}

TEST_F(TableFixture, DuplicateSensorIdClosesTheLaterBoard) {
  // Both boards want slot 20 + 1 = 21. Here the first one found keeps the slot and the later one
  // is closed, and only the sensor flag is raised.
  Load("[rig]\nos=xp\n" + Sensor("first", 'E', 1) + Sensor("second", 'F', 1));
  UdiskScanCounts c = udisk_ScanDevices();
  EXPECT_EQ(g_udiskDupSensorId, 1);
  EXPECT_EQ(g_udiskDupTesterId, 0);
  EXPECT_EQ(SlotOfLetter('E'), 21);
  EXPECT_EQ(rig->OpenHandleCount("second"), 0u);
  EXPECT_EQ(UdiskSensorCount(c), 1);
}

TEST_F(TableFixture, CombinedBoardWhoseSensorSlotIsTaken) {
  // The tester half would fit in the free slot 17, but the sensor half needs slot 21, which E
  // already holds. The board is refused as a whole, and both duplicate flags are raised.
  Load("[rig]\nos=xp\n" + Sensor("s", 'E', 1) + Combined("c", 'F', 14, 1));
  UdiskScanCounts c = udisk_ScanDevices();
  EXPECT_EQ(g_udiskDupTesterId, 1);
  EXPECT_EQ(g_udiskDupSensorId, 1);
  EXPECT_EQ(udisk_IsDeviceOpen(17), 0) << "nothing recorded";
  EXPECT_EQ(rig->OpenHandleCount("c"), 0u);
  EXPECT_EQ(UdiskTesterCount(c), 0);
  EXPECT_EQ(UdiskSensorCount(c), 1);
}

TEST_F(TableFixture, TesterNumberOffTheTableIsRefused) {
  // n = 11 would put the board in slot 20 (a sensor slot), n = 0 in slot 31.
  for (int n : {0, 11}) {
    // The sensor board with id 0 belongs in slot 20, so the check on that slot's type shows that a
    // tester with number 11 did not take it. Numbers 12 to 15 are the ones that map to tester
    // slots 19 to 16.
    Load("[rig]\nos=xp\n" + Tester("t", 'E', n) + Sensor("s", 'F', 0));
    UdiskScanCounts c = udisk_ScanDevices();
    EXPECT_EQ(UdiskTesterCount(c), 0) << n;
    EXPECT_EQ(g_udiskSlots[20].type, BOARD_SENSOR) << n;
    EXPECT_EQ(rig->OpenHandleCount("t"), 0u) << n;
    // The next pass replaces the rig, so its handles have to be closed while it still exists.
    udisk_CloseAll();
  }
}

TEST_F(TableFixture, RescanAfterPullingADriveAndACombinedBoard) {
  // Drive n starts detached, so the first scan gives slots 0 and 1 to J and K and leaves L for the
  // later plug-in.
  Load("[rig]\nos=xp\n" + Combined("c", 'E', 14, 1) + Drive("a", 'J') + Drive("b", 'K') + Drive("n", 'L', "attached=0"));
  udisk_ScanDevices();
  ASSERT_EQ(SlotOfLetter('J'), 0);
  ASSERT_EQ(SlotOfLetter('K'), 1);
  rig->Unplug("a");
  rig->Unplug("c");
  uint32_t removed = 0, added = 0;
  UdiskScanCounts c = udisk_RefreshDevices(&removed, &added);
  // The masks have one bit per slot. A combined board is reported once, by its tester bit 17; the
  // sensor half in slot 21 gets no bit of its own.
  EXPECT_EQ(removed, (1u << 0) | (1u << 17));
  EXPECT_EQ(added, 0u);
  EXPECT_EQ(UdiskDutCount(c), 1);
  EXPECT_EQ(UdiskTesterCount(c), 0);
  EXPECT_EQ(UdiskSensorCount(c), 0);
  EXPECT_EQ(udisk_IsDeviceOpen(21), 0) << "the sensor half is freed too";
  // The position of a sensor half names its tester slot, and it still reads 17 after the board has
  // left. Closing everything puts each position back to its own index.
  EXPECT_EQ(udisk_GetDevicePosition(21), 17);
  EXPECT_EQ(rig->OpenHandleCount("a"), 0u);
  EXPECT_EQ(rig->OpenHandleCount("c"), 0u);

  rig->Plug("n");
  rig->Plug("c");
  // The freed slot 0 is filled before new ones are used, so L lands ahead of K, which stays in
  // slot 1. The board returns to 17 and 21 because its number and id fix those slots.
  c = udisk_RefreshDevices(&removed, &added);
  EXPECT_EQ(removed, 0u);
  EXPECT_EQ(added, (1u << 0) | (1u << 17)) << "the new drive takes the freed slot";
  EXPECT_EQ(SlotOfLetter('L'), 0);
  EXPECT_EQ(udisk_IsDeviceMatched(0), 1);
  EXPECT_EQ(UdiskDutCount(c), 2);
  EXPECT_EQ(UdiskSensorCount(c), 1);
  EXPECT_EQ(g_udiskSlots[21].handle, g_udiskSlots[17].handle);
}

TEST_F(TableFixture, RescanOutsideNtReturnsZeroAndLeavesTheMasks) {
  Load("[rig]\nos=98\naspi=1\n" + Drive("a", 'J'));
  // The marker values show that the call writes neither mask on this path, so a caller has to
  // initialise them itself.
  uint32_t removed = 0xDEAD, added = 0xBEEF;
  EXPECT_EQ(udisk_RefreshDevices(&removed, &added), 0);
  EXPECT_EQ(removed, 0xDEADu);
  EXPECT_EQ(added, 0xBEEFu);
}

TEST_F(TableFixture, AspiDiscoveryAddressesAndAddressZero) {
  std::string t = "[rig]\nos=me\naspi=1\naspi_adapters=2\nsystem_disk=\n";
  t += "[d0]\ntype=drive\naspi=0:0\nchip=0xB3\n[d1]\ntype=drive\naspi=1:2\nchip=0x85\n";
  // All five boards carry number 15, yet four of them are placed: on this path testers fill slots
  // 16 to 19 in the order found, not by number.
  for (int k = 0; k < 5; ++k) t += "[t" + std::to_string(k) + "]\ntype=tester\nnumber=15\naspi=0:" + std::to_string(3 + k) + "\n";
  Load(t);
  ASSERT_EQ(g_udiskIsNt, 0);
  UdiskScanCounts c = udisk_ScanDevices();
  EXPECT_EQ(g_udiskHandleMode, 0);
  EXPECT_NE(g_aspiModule, nullptr);
  EXPECT_EQ(UdiskDutCount(c), 2);
  EXPECT_EQ(UdiskTesterCount(c), 4) << "a fifth board has no tester slot";
  EXPECT_EQ(g_udiskSlots[0].handle, 0);
  // Adapter 0, target 0 packs to handle 0, which the slot stores as it is. The accessor returns a
  // special value for it instead, while 1:2 packs to 0x0102.
  EXPECT_EQ(udisk_GetDeviceHandle(0), UDISK_ASPI_ADDRESS_ZERO);
  EXPECT_EQ(udisk_GetDeviceHandle(1), 0x0102);
  // There are no drive letters on this path, so the mask is simply 1 shifted by the slot number.
  EXPECT_EQ(udisk_GetDriveMask(1), 1u << 1);
  EXPECT_EQ(udisk_GetDevicePosition(1), 1);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(g_udiskSlots[16 + k].handle, 3 + k);
    EXPECT_EQ(g_udiskSlots[16 + k].driveMask, 1u << (16 + k));
  }
  EXPECT_EQ(g_udiskSlots[20].handle, UDISK_NO_HANDLE) << "sensor slots untouched by the fifth board";
  // The accessor's TEST UNIT READY reached adapter 0, target 0.
  EXPECT_GE(rig->Drive("d0")->CountCommands(SCSI_TEST_UNIT_READY), 1u);
}

TEST_F(TableFixture, GetDeviceHandleAsksForSenseWhenNotReady) {
  // Opcode 00 is TEST UNIT READY, made to fail once. The accessor answers with one REQUEST SENSE
  // and still returns the handle, so a drive that is not ready is not treated as missing.
  Load("[rig]\nos=xp\n" + Drive("a", 'J', "fault=00 check once"));
  udisk_ScanDevices();
  // Drops the commands of the scan so that the count covers the accessor alone.
  rig->Drive("a")->ClearTrace();
  UdiskHandle h = udisk_GetDeviceHandle(0);
  EXPECT_NE(h, UDISK_NO_HANDLE);
  EXPECT_EQ(rig->Drive("a")->CountCommands(SCSI_REQUEST_SENSE), 1u);
  EXPECT_EQ(udisk_GetDeviceHandle(5), UDISK_NO_HANDLE);
  // 24 is the first index after the sensor slots; it and -1 must be refused in the same way as an
  // empty slot.
  EXPECT_EQ(udisk_GetDeviceHandle(24), UDISK_NO_HANDLE);
  EXPECT_EQ(udisk_GetDeviceHandle(-1), UDISK_NO_HANDLE);
}

TEST_F(TableFixture, DeviceNameIsFoundInSlots0To7Only) {
  Load("[rig]\nos=xp\n" + Drive("a", 'J'));
  // These handles are made up and unknown to the rig. They only give the lookup something to
  // match, and they are removed at the end so that TearDown does not try to close them.
  g_udiskSlots[3].handle = 0x900;
  std::strcpy(g_udiskSlots[3].name, "PORT3SERIAL");
  g_udiskSlots[9].handle = 0x904;
  std::strcpy(g_udiskSlots[9].name, "PORT9SERIAL");
  char text[32] = "x";
  udisk_GetDeviceName(0x900, text);
  EXPECT_STREQ(text, "PORT3SERIAL");
  // The buffer still holds the previous name, so an empty string shows that a failed lookup clears
  // it.
  udisk_GetDeviceName(0x904, text);
  EXPECT_STREQ(text, "");
  udisk_GetDeviceName(0x908, text);
  EXPECT_STREQ(text, "");
  g_udiskSlots[3].handle = g_udiskSlots[9].handle = UDISK_NO_HANDLE;
}

TEST_F(TableFixture, CloseRulesForCombinedBoards) {
  Load("[rig]\nos=xp\n" + Combined("c", 'E', 15, 0) + Drive("a", 'J') + Drive("b", 'K'));
  udisk_ScanDevices();
  // Closing the sensor half alone keeps the shared handle for the tester half.
  EXPECT_EQ(udisk_CloseDevice(20), 1);
  EXPECT_EQ(rig->OpenHandleCount("c"), 1u);
  EXPECT_EQ(udisk_IsDeviceOpen(16), 1);
  udisk_ScanDevices();
  EXPECT_EQ(udisk_CloseDevice(16), 1);
  EXPECT_EQ(rig->OpenHandleCount("c"), 0u);
  EXPECT_EQ(udisk_IsDeviceOpen(20), 0);
  EXPECT_EQ(udisk_CloseDevice(99), 0);

  udisk_ScanDevices();
  EXPECT_EQ(udisk_CloseDevice(UDISK_CLOSE_DUTS), 1);
  EXPECT_EQ(rig->OpenHandleCount("a"), 0u);
  EXPECT_EQ(udisk_IsDeviceOpen(16), 1) << "boards stay";
  EXPECT_EQ(udisk_CloseDevice(UDISK_CLOSE_ALL), 1);
  // Slots 16 and 20 share one handle, so closing everything has to avoid closing it a second time.
  EXPECT_EQ(rig->OpenHandleCount(), 0u) << "the shared handle closed once";
  for (int i = 0; i < UDISK_SLOT_COUNT; ++i) EXPECT_EQ(udisk_GetDevicePosition(i), i);
}

// Setting_Mode 8: an untagged drive gets the next tag and leaves; when it is
// back, its tag places it in the slot of the hub port whose serial ends in it.
TEST_F(TableFixture, PortTagReenumerationInMode8) {
  Load("[rig]\nos=xp\nreenumerate_ms=300\n" + Drive("b3", 'J', "chip=0xB3\nreenumerate_ms=20") +
       Drive("c1", 'K', "chip=0xC1\nreenumerate_ms=20") + Drive("b0", 'L', "chip=0xB0\nreenumerate_ms=20") +
       Drive("old", 'M', "chip=0x85"));
  udisk_SetSettingMode(8);
  // The serial ends in the tag with its two characters swapped: tag "A0" matches a serial ending
  // in "0A". The ports are deliberately out of order so that a match by tag cannot be confused
  // with filling from slot 0.
  std::strcpy(g_usbPorts[5].serial, "HUBPORT0A");  // tag "A0"
  std::strcpy(g_usbPorts[2].serial, "HUBPORT1A");  // tag "A1"
  std::strcpy(g_usbPorts[6].serial, "HUBPORT2A");  // tag "A2"
  uint32_t removed, added;
  UdiskScanCounts c = udisk_RefreshDevices(&removed, &added);
  EXPECT_EQ(added, 1u << 0) << "only the old controller is placed, at the cursor";
  EXPECT_EQ(udisk_IsDeviceMatched(0), 0);
  EXPECT_EQ(UdiskDutCount(c), 1);
  EXPECT_EQ(rig->OpenHandleCount("b3"), 0u) << "tagged drives are closed";
  EXPECT_EQ(rig->Drive("b3")->PortTag(), "A0");
  EXPECT_EQ(rig->Drive("c1")->PortTag(), "A1");
  EXPECT_EQ(rig->Drive("b0")->PortTag(), "A2");
  EXPECT_EQ(g_udiskTagCounter, 3);
  // The code loaded before tagging depends on the chip: 0xC1 gets the 4096-byte tag code and 0xB0
  // the 2048-byte serial number code.
  EXPECT_EQ(rig->Drive("c1")->LastRamCode(0), std::vector<uint8_t>(g_tagRamCode, g_tagRamCode + 4096));
  EXPECT_EQ(rig->Drive("b0")->LastRamCode(1), std::vector<uint8_t>(g_snRamCode, g_snRamCode + 2048));
  EXPECT_TRUE(rig->Drive("b3")->LastRamCode(1).empty());

  // Time in the rig moves only when advanced. After 20 the drives are still away; after a further
  // 300 they are back and can be placed by tag.
  rig->Advance(20);
  c = udisk_RefreshDevices(&removed, &added);
  EXPECT_EQ(added, 0u) << "while they are away";
  rig->Advance(300);
  c = udisk_RefreshDevices(&removed, &added);
  // Tags A0, A1 and A2 went to J, K and L in that order, which leads to ports 5, 2 and 6 and to
  // the slots with the same numbers. The old controller keeps slot 0, making four drives.
  EXPECT_EQ(added, (1u << 5) | (1u << 2) | (1u << 6));
  EXPECT_EQ(SlotOfLetter('J'), 5);
  EXPECT_EQ(SlotOfLetter('K'), 2);
  EXPECT_EQ(SlotOfLetter('L'), 6);
  EXPECT_EQ(udisk_IsDeviceMatched(5), 1);
  EXPECT_EQ(UdiskDutCount(c), 4);
}

TEST_F(TableFixture, TagCounterWrapsAfter20) {
  Load("[rig]\nos=xp\n" + Drive("b3", 'J', "chip=0xB3"));
  udisk_SetSettingMode(8);
  // Tag 19 is "B9": the letter changes after ten tags and the digit is the remainder. The counter
  // then returns to 0, so tags repeat after twenty drives.
  g_udiskTagCounter = 19;
  uint32_t removed, added;
  udisk_RefreshDevices(&removed, &added);
  EXPECT_EQ(rig->Drive("b3")->PortTag(), "B9");
  EXPECT_EQ(g_udiskTagCounter, 0);
}

TEST_F(TableFixture, Mode8SerialMatchWithFormat5) {
  Load("[rig]\nos=xp\n" + Drive("m", 'J', "chip=0xB2\nserial=PORTSER7") + Drive("x", 'K', "chip=0xB2\nserial=NOPORT"));
  udisk_SetSettingMode(8);
  // With this format the drive's whole serial is compared with the port serials, instead of a
  // two-character tag. Port 7 matches, so the drive goes to slot 7 and the serial is kept as the
  // slot's name.
  g_mpSettings.SN_Format = 5;
  g_usbHubCount = 1;
  std::strcpy(g_usbPorts[7].serial, "PORTSER7");
  uint32_t removed, added;
  udisk_RefreshDevices(&removed, &added);
  EXPECT_EQ(added, 1u << 7);
  EXPECT_STREQ(g_udiskSlots[7].name, "PORTSER7");
  EXPECT_EQ(udisk_IsDeviceMatched(7), 1);
  EXPECT_EQ(rig->OpenHandleCount("x"), 0u) << "a serial without a port is left out";
  char text[32];
  udisk_GetDeviceName(g_udiskSlots[7].handle, text);
  EXPECT_STREQ(text, "PORTSER7");
}

TEST_F(TableFixture, ChipCode72BecomesVendorSpecific77) {
  struct Case {
    const char* extra;
    const char* vendorSetting;
    uint8_t expect;
  };
  // The code changes to 0x77 for a PLDSK tag, for the built-in vendor, or for the vendor in the
  // settings. In the last row skip=1 lets the first INQUIRY pass, so the drive is accepted, and
  // the failing second one leaves the code at 0x72.
  const Case cases[] = {
      {"tag=PLDSK", "", 0x77},
      {"vendor=PELLOSAN\ntag=VDDSK", "", 0x77},
      {"vendor=ACME\ntag=VDDSK", "ACME    ", 0x77},
      {"vendor=ACME\ntag=VDDSK", "", 0x72},
      {"tag=VDDSK", "", 0x72},
      {"tag=PLDSK\nfault=12 check once skip=1", "", 0x72},  // INQUIRY of the code check fails
  };
  for (const Case& c : cases) {
    // Clears the vendor name left by the previous row; otherwise the ACME row with no vendor
    // setting would match as well.
    ResetMpSettings(&g_mpSettings);
    std::memcpy(g_mpSettings.VENDOR_NAME, c.vendorSetting, std::strlen(c.vendorSetting));
    Load("[rig]\nos=xp\n" + Drive("d", 'J', std::string("chip=0x72\n") + c.extra));
    udisk_ScanDevices();
    EXPECT_EQ(udisk_GetDeviceType(0), c.expect) << c.extra;
    udisk_CloseAll();
  }
}

TEST_F(TableFixture, SupportedDiskTagsAndVendors) {
  struct Case {
    const char* extra;
    int supported;
  };
  // An X in place of the final K is accepted for WRDSX but not for MOVIDSX. An unknown tag still
  // passes with the PELLOSAN vendor, and a failed INQUIRY means not supported.
  const Case cases[] = {
      {"tag=VDDSK", 1}, {"tag=WQDSK", 1}, {"tag=WRDSK", 1}, {"tag=WZDSK", 1}, {"tag=NOVEK", 1},
      {"tag=PLDSK", 1}, {"tag=PELA9", 1}, {"tag=WRDSX", 1}, {"tag=MOVIDSK", 1}, {"tag=MOVIDSX", 0},
      {"tag=XXDSK", 0}, {"tag=XX\nvendor=PELLOSAN", 1}, {"tag=XX\nvendor=GENERIC", 0},
      {"tag=VDDSK\nfault=12 check once", 0},
  };
  for (const Case& c : cases) {
    Load("[rig]\nos=xp\n" + Drive("d", 'J', c.extra));
    // Opened directly on the rig without a scan, so no slot owns the handle and udisk_CloseAll
    // would not release it.
    UdiskHandle h = rig->OpenVolume("\\\\.\\J:");
    EXPECT_EQ(udisk_IsSupportedDisk(h), c.supported) << c.extra;
    rig->CloseHandle(h);
  }
}

TEST_F(TableFixture, WindowsVersions) {
  struct Case {
    const char* os;
    int version;
    uint8_t nt;
  };
  // Vista and 7 share one version value. NT 4 and 2003 count as other and leave g_udiskIsNt at 0,
  // so that flag means a recognised NT version, not the NT family.
  const Case cases[] = {{"98", UDISK_OS_WIN98, 0},  {"me", UDISK_OS_WINME, 0},   {"2000", UDISK_OS_WIN2000, 1},
                        {"xp", UDISK_OS_WINXP, 1},  {"vista", UDISK_OS_NT6, 1},  {"7", UDISK_OS_NT6, 1},
                        {"nt4", UDISK_OS_OTHER, 0}, {"2003", UDISK_OS_OTHER, 0}, {"none", UDISK_OS_OTHER, 0}};
  for (const Case& c : cases) {
    Load(std::string("[rig]\nos=") + c.os + "\n");
    EXPECT_EQ(udisk_GetWindowsVersion(), c.version) << c.os;
    EXPECT_EQ(g_udiskIsNt, c.nt) << c.os;
  }
}

// The notify hook is a plain function pointer that cannot capture anything, so the messages are
// collected in a global.
std::vector<std::string> g_notes;
void RecordNote(const char* text) { g_notes.push_back(text); }

TEST_F(TableFixture, SnRamFileShortOrMissing) {
  namespace fs = std::filesystem;
  fs::path old = fs::current_path();
  fs::path dir = fs::path(::testing::TempDir()) / "snram_test";
  fs::create_directories(dir);
  // SN_RAM.bin is looked up in the current directory, so the test moves to a directory of its own
  // and removes any file left there before Load runs the first initialisation.
  fs::current_path(dir);
  fs::remove(dir / "SN_RAM.bin");
  g_notes.clear();
  udisk_SetNotify(&RecordNote);

  Load("[rig]\nos=xp\n");
  // Copied while no file is present, as the reference for the later comparisons.
  std::vector<uint8_t> builtIn(g_snRamCode, g_snRamCode + UDISK_SN_RAM_SIZE);
  EXPECT_TRUE(g_notes.empty()) << "no file, no message";

  std::vector<uint8_t> head(100, 0xEE);
  std::ofstream(dir / "SN_RAM.bin", std::ios::binary).write(reinterpret_cast<const char*>(head.data()), 100);
  InitDeviceTables();
  ASSERT_EQ(g_notes.size(), 1u);
  EXPECT_EQ(g_notes[0], " *** New [SN_RAM.BIN] was used *** ");
  EXPECT_EQ(std::vector<uint8_t>(g_snRamCode, g_snRamCode + 100), head);
  EXPECT_EQ(std::vector<uint8_t>(g_snRamCode + 100, g_snRamCode + UDISK_SN_RAM_SIZE),
            std::vector<uint8_t>(builtIn.begin() + 100, builtIn.end()))
      << "the rest keeps the built-in code";

  fs::remove(dir / "SN_RAM.bin");
  // Without the file, initialisation has to restore the first 100 bytes too, so it cannot rely on
  // what the previous run left in the buffer. No second message is sent.
  InitDeviceTables();
  EXPECT_EQ(std::vector<uint8_t>(g_snRamCode, g_snRamCode + UDISK_SN_RAM_SIZE), builtIn);
  EXPECT_EQ(g_notes.size(), 1u);
  // Both the hook and the current directory belong to the whole process and would carry over into
  // later tests.
  udisk_SetNotify(nullptr);
  fs::current_path(old);
}

TEST_F(TableFixture, InitResetsSlotsPortsAndFlags) {
  // Two testers with the same number raise the duplicate flag, which gives the reset something to
  // clear.
  Load("[rig]\nos=xp\n" + Tester("a", 'E', 15) + Tester("b", 'F', 15) + Drive("d", 'J'));
  udisk_ScanDevices();
  ASSERT_EQ(g_udiskDupTesterId, 1);
  g_usbPorts[3].present = 1;
  std::strcpy(g_usbPorts[3].serial, "X");
  std::strcpy(g_usbPorts[20].serial, "KEEP");
  EXPECT_EQ(InitDeviceTables(), 1);
  EXPECT_EQ(g_udiskDupTesterId, 0);
  EXPECT_EQ(g_usbPorts[3].present, 0);
  EXPECT_STREQ(g_usbPorts[3].serial, "");
  EXPECT_STREQ(g_usbPorts[20].serial, "KEEP") << "only the first 16 entries";
  EXPECT_EQ(rig->OpenHandleCount(), 0u);
  for (int i = 0; i < UDISK_SLOT_COUNT; ++i) {
    EXPECT_EQ(g_udiskSlots[i].handle, UDISK_NO_HANDLE);
    EXPECT_EQ(g_udiskSlots[i].position, i);
  }
}

// The sensor read is three commands; another thread's read must not switch
// the board's output stage off between them.
TEST_F(TableFixture, SensorReadsDoNotInterleave) {
  Load("[rig]\nos=xp\n" + Sensor("s", 'E', 2));
  udisk_ScanDevices();
  UdiskHandle h = g_udiskSlots[22].handle;
  ASSERT_NE(h, UDISK_NO_HANDLE);
  // Mismatches are counted in an atomic and checked after both threads have joined. With 300 reads
  // on each thread, an interleaved sequence has many chances to show up as a value other than
  // 0x0F.
  std::atomic<int> wrong{0};
  auto reader = [&] {
    for (int i = 0; i < 300; ++i)
      if (udisk_GetSensorInputs(h) != 0x0F) ++wrong;
  };
  std::thread a(reader), b(reader);
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(udisk_GetSensorId(h), 2);
}

TEST_F(TableFixture, SensorReadFailures) {
  // The fault line follows the sensor's last line directly, so it belongs to that section. skip=1
  // lets the first matching command through, and the scan still places the board in slot 22; later
  // ones fail.
  Load("[rig]\nos=xp\n" + Sensor("s", 'E', 2) + "fault=FF:03:E1 check always skip=1\n");
  udisk_ScanDevices();
  UdiskHandle h = g_udiskSlots[22].handle;
  // 0xFF marks a failed read, and the id uses the same value, 255. A good read here would give
  // 0x0F and id 2.
  EXPECT_EQ(udisk_GetSensorInputs(h), 0xFF);
  // The output stage is switched off again even when the read failed.
  auto trace = rig->Board("s")->Trace();
  ASSERT_GE(trace.size(), 1u);
  EXPECT_EQ(trace.back().cdb[2], 0xE0);
  EXPECT_EQ(trace.back().cdb[3], 0);
  EXPECT_EQ(udisk_GetSensorId(h), 255);
}

}  // namespace
