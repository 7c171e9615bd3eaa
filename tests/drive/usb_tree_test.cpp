// Host USB topology over the simulated rig: which external hubs the walk
// records (duplicates, the third hub, controllers seen under two names),
// what the port scan puts into the port table (cut and trimmed strings,
// descriptors that claim more than they hold, 32 entries at most, the older
// connection query), the host address, and the drives the device table then
// places by the port they sit on.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "settings/mp_settings.h"
#include "drive/device_table.h"
#include "drive/storage_host.h"
#include "drive/usb_host.h"
#include "drive/usb_ports.h"
#include "drive/usb_tree.h"
#include "sim/rig.h"

namespace {

const char* kHubGuid = "#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";

std::string Hub(const std::string& name, const std::string& extra = "") {
  return "[" + name + "]\ntype=hub\ninstance=USB\\VID_05E3&PID_0605\\" + name + "\ndescription=" + name + " hub\n" +
         extra + "\n";
}
std::string HubName(const std::string& name) { return "USB#VID_05E3&PID_0605#" + name + kHubGuid; }
std::string Drive(const std::string& name, const std::string& extra) {
  return "[" + name + "]\ntype=drive\n" + extra + "\n";
}

struct UsbTreeFixture : ::testing::Test {
  std::unique_ptr<sim::Rig> rig;

  void Load(const std::string& text) {
    std::string err;
    rig = sim::Rig::FromText("[rig]\nos=xp\nsystem_disk=\n" + text, &err);
    ASSERT_TRUE(rig) << err;
    udisk_SetHost(rig.get());
    usbhost_SetHost(rig.get());
  }
  void SetUp() override {
    ResetMpSettings(&g_mpSettings);
    udisk_SetSettingMode(0);
    for (auto& p : g_usbPorts) ResetUsbPortEntry(p);
    for (int k = 0; k < USB_HUB_RECORD_COUNT; ++k) {
      g_usbHubNames[k][0] = '\0';
      g_usbHubDescriptions[k][0] = '\0';
    }
    g_usbHubCount = 0;
    g_usbHub0PortCount = 0;
    g_usbPortCursor = 0;
  }
  void TearDown() override {
    udisk_CloseAll();
    if (rig) {
      EXPECT_EQ(rig->OpenUsbObjects(), 0u) << "USB handles or lists left open";
    }
    usbhost_SetHost(nullptr);
    udisk_SetHost(nullptr);
    ResetMpSettings(&g_mpSettings);
    udisk_SetSettingMode(0);
  }
};

TEST_F(UsbTreeFixture, RecordsTheFirstTwoHubsAndCountsTheThird) {
  // A on a root port with B below it, C on another root port; the one
  // controller answers as \\.\HCD0 and as an interface.
  Load(Hub("A", "ports=7") + Hub("B", "parent=A\nparent_port=2") + Hub("C") +
       Drive("d", "hub=B\nserial=SER1"));
  usbtree_FindHubs();
  EXPECT_EQ(g_usbHubCount, 3) << "each hub counted once";
  EXPECT_EQ(g_usbHubNames[0], HubName("A"));
  EXPECT_EQ(g_usbHubNames[1], HubName("B"));
  EXPECT_STREQ(g_usbHubDescriptions[0], "A hub");
  EXPECT_STREQ(g_usbHubDescriptions[1], "B hub");
  EXPECT_EQ(g_usbHubNames[2][0], '\0') << "the third is counted, not recorded";
  EXPECT_EQ(g_usbHub0PortCount, 7);
  // The record keeps the connection information of the port the hub sits on.
  UsbNodeConnectionInformation ci;
  ASSERT_GE(g_usbHubInfoLength[1], sizeof ci);
  std::memcpy(&ci, g_usbHubInfo[1], sizeof ci);
  EXPECT_EQ(ci.ConnectionIndex, 2u);
  EXPECT_EQ(ci.DeviceIsHub, 1);
  EXPECT_EQ(ci.DeviceDescriptor.idVendor, 0x05E3);
}

TEST_F(UsbTreeFixture, AHubNameFoundTwiceIsRecordedOnce) {
  // Two controllers whose hubs report the same device name.
  Load("[rig]\nusb_controllers=2\n" + Hub("X") + Hub("Y", "controller=1\ninstance=USB\\VID_05E3&PID_0605\\X"));
  usbtree_FindHubs();
  EXPECT_EQ(g_usbHubCount, 1);
  EXPECT_EQ(g_usbHubNames[0], HubName("X"));
  EXPECT_EQ(g_usbHubNames[1][0], '\0');
}

TEST_F(UsbTreeFixture, ANewWalkForgetsHubsThatWentAway) {
  Load(Hub("A") + Hub("B"));
  std::strcpy(g_usbPorts[3].serial, "STALE");
  usbtree_FindHubs();
  ASSERT_EQ(g_usbHubCount, 2);
  EXPECT_STREQ(g_usbPorts[3].serial, "") << "serial texts are cleared by the walk";
  // A hub the installer disabled cannot be opened by name: not recorded.
  Load(Hub("A") + Hub("B"));
  DeviceListHandle list = rig->GetClassDevs(&GUID_USB_DEVICE_CLASS, "USB", DEVLIST_PRESENT | DEVLIST_ALL_CLASSES);
  char id[256];
  for (uint32_t i = 0; rig->EnumDevice(list, i) == ListItem::Item; ++i) {
    ASSERT_TRUE(rig->GetDeviceInstanceId(list, i, id, sizeof id));
    if (std::strstr(id, "\\A") == nullptr) continue;
    DevicePropertyChangeParams p{8, INSTALL_PROPERTY_CHANGE, DEVSTATE_DISABLE, DEVSCOPE_CONFIGSPECIFIC, 0};
    ASSERT_TRUE(rig->SetClassInstallParams(list, i, &p, sizeof p));
    ASSERT_TRUE(rig->ChangeState(list, i));
  }
  rig->DestroyDeviceList(list);
  usbtree_FindHubs();
  EXPECT_EQ(g_usbHubCount, 1);
  EXPECT_EQ(g_usbHubNames[0], HubName("B"));
  EXPECT_EQ(g_usbHubNames[1][0], '\0');
}

TEST_F(UsbTreeFixture, PortScanFillsEntriesByPortWithCutAndTrimmedStrings) {
  Load(Hub("A", "ports=5") + Hub("B", "ports=3") +
       Drive("long", "hub=A\nhub_port=1\nchip=0xB3\nvid=0x1E3D\npid=0x6025\n"
                     "serial=ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789\n"
                     "usb_manufacturer=VEXAL CORPORATION\nusb_product=Flash Disk       Drive\n") +
       Drive("full", "hub=A\nhub_port=3\nspeed=full\nserial=S3\nusb_manufacturer=Q       Z\nusb_product=P\n") +
       Drive("liar", "hub=B\nhub_port=2\nserial=SHORT\nserial_len=0xFF\n") +
       Drive("nolen", "hub=B\nhub_port=3\nserial=GONE\nserial_len=1\n"));
  usbtree_FindHubs();
  ASSERT_EQ(g_usbHubCount, 2);
  ASSERT_EQ(g_usbHub0PortCount, 5);
  ASSERT_EQ(usbtree_ScanHubPorts(0), 1);
  ASSERT_EQ(usbtree_ScanHubPorts(1), 1);
  EXPECT_EQ(g_usbPortCursor, 8);

  const UsbPortEntry& e0 = g_usbPorts[0];
  EXPECT_EQ(e0.present, 1);
  EXPECT_EQ(e0.idVendor, 0x1E3D);
  EXPECT_EQ(e0.idProduct, 0x6025);
  EXPECT_STREQ(e0.manufacturer, "VEXAL CO") << "8 characters";
  EXPECT_STREQ(e0.product, "Flash Disk") << "16 characters, trailing blanks removed";
  EXPECT_STREQ(e0.serial, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123") << "the first 30 characters";
  EXPECT_EQ(e0.speed, USB_HIGH_SPEED);

  EXPECT_EQ(g_usbPorts[1].present, 0) << "an empty port";
  EXPECT_STREQ(g_usbPorts[2].manufacturer, "Q");
  EXPECT_EQ(g_usbPorts[2].speed, USB_FULL_SPEED);
  // Hub 1 starts after hub 0's five ports.
  EXPECT_EQ(g_usbPorts[5].present, 0);
  EXPECT_EQ(g_usbPorts[6].present, 1);
  EXPECT_STREQ(g_usbPorts[6].serial, "SHORT") << "a length byte claiming 255 bytes gives only what the device holds";
  EXPECT_EQ(g_usbPorts[7].present, 1);
  EXPECT_STREQ(g_usbPorts[7].serial, "") << "a descriptor shorter than its header has no characters";
}

TEST_F(UsbTreeFixture, AFortyPortHubFillsThirtyTwoEntries) {
  std::string t = Hub("big", "ports=40") + Hub("second");
  for (int p : {1, 32, 33, 40})
    t += Drive("d" + std::to_string(p), "hub=big\nhub_port=" + std::to_string(p) + "\nserial=P" + std::to_string(p));
  t += Drive("s1", "hub=second\nserial=S1");
  Load(t);
  usbtree_FindHubs();
  ASSERT_EQ(g_usbHub0PortCount, 40);
  std::strcpy(g_usbPorts[31].product, "OLD");
  EXPECT_EQ(usbtree_ScanHubPorts(0), 1);
  EXPECT_EQ(g_usbPortCursor, USB_PORT_ENTRY_COUNT);
  EXPECT_STREQ(g_usbPorts[0].serial, "P1");
  EXPECT_STREQ(g_usbPorts[31].serial, "P32");
  EXPECT_STREQ(g_usbPorts[31].product, "USB DISK");
  // Hub 1's entries would begin at 40: there is no room, nothing is written.
  UsbPortEntry before[USB_PORT_ENTRY_COUNT];
  std::memcpy(before, g_usbPorts, sizeof before);
  EXPECT_EQ(usbtree_ScanHubPorts(1), 1);
  EXPECT_EQ(std::memcmp(before, g_usbPorts, sizeof before), 0);
}

TEST_F(UsbTreeFixture, OlderConnectionQueryGivesFullSpeedForAnyFastDevice) {
  Load("[rig]\nusb_connection_ex=0\n" + Hub("A") + Drive("d", "hub=A\nhub_port=2\nserial=S"));
  usbtree_FindHubs();
  ASSERT_EQ(g_usbHubCount, 1) << "the walk works with the older query";
  ASSERT_EQ(usbtree_ScanHubPorts(0), 1);
  EXPECT_EQ(g_usbPorts[1].present, 1);
  EXPECT_EQ(g_usbPorts[1].speed, USB_FULL_SPEED);
  EXPECT_STREQ(g_usbPorts[1].serial, "S");
}

TEST_F(UsbTreeFixture, ScanOfAHubThatIsNotRecordedOrNotThere) {
  Load(Hub("A"));
  EXPECT_EQ(usbtree_ScanHubPorts(0), 0) << "nothing recorded yet";
  EXPECT_EQ(usbtree_ScanHubPorts(2), 0);
  EXPECT_EQ(usbtree_ScanHubPorts(-1), 0);
  std::strcpy(g_usbHubNames[0], "USB#NO#SUCH#HUB");
  EXPECT_EQ(usbtree_ScanHubPorts(0), 0);
  usbhost_SetHost(nullptr);
  usbtree_FindHubs();
  EXPECT_EQ(g_usbHubCount, 0);
}

TEST_F(UsbTreeFixture, HostAddress) {
  struct Case {
    const char* mac;
    int result;
    uint8_t expect[6];
  };
  const Case cases[] = {
      {"00:1A:4D:5C:6E:7F", 1, {0x00, 0x1A, 0x4D, 0x5C, 0x6E, 0x7F}},
      {"02-00-00-00-00-01-AA-BB", 1, {0x02, 0, 0, 0, 0, 0x01}},  // only six bytes are kept
      {"12:34", 1, {0x12, 0x34, 0, 0, 0, 0}},                    // a short one is padded
  };
  for (const Case& c : cases) {
    Load(std::string("[rig]\nmac=") + c.mac + "\n");
    std::memset(g_hostMacAddress, 0xEE, sizeof g_hostMacAddress);
    EXPECT_EQ(GetHostMacAddress(), c.result) << c.mac;
    EXPECT_EQ(std::memcmp(g_hostMacAddress, c.expect, 6), 0) << c.mac;
    EXPECT_EQ(std::memcmp(g_mpSettings.HostMac, c.expect, 6), 0) << c.mac;
  }
  // Without an adapter: random bytes, and 0.
  Load("[rig]\nmac=\n");
  EXPECT_EQ(GetHostMacAddress(), 0);
  uint8_t first[6];
  std::memcpy(first, g_hostMacAddress, 6);
  EXPECT_EQ(GetHostMacAddress(), 0);
  EXPECT_NE(std::memcmp(first, g_hostMacAddress, 6), 0) << "a fresh random address each time";
  EXPECT_EQ(std::memcmp(g_mpSettings.HostMac, g_hostMacAddress, 6), 0);
}

TEST(TrimTrailingSpaces, Cases) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {{"ABC  ", "ABC"}, {"A B ", "A B"}, {"   ", ""}, {"", ""}, {" X", " X"}, {"T\t", "T\t"}};
  for (const Case& c : cases) {
    char buf[16];
    std::strcpy(buf, c.in);
    TrimTrailingSpaces(buf);
    EXPECT_STREQ(buf, c.out) << '"' << c.in << '"';
  }
  TrimTrailingSpaces(nullptr);
}

// The whole chain of port-aligned placement: the walk records the hub, the
// scan reads each port's serial from the drive on it, and the device table
// puts each drive into the slot of its port.
TEST_F(UsbTreeFixture, DrivesLandInTheSlotsOfTheirHubPorts) {
  Load(Hub("line", "ports=8") + Drive("a", "letter=J\nchip=0xB2\nhub=line\nhub_port=3\nserial=QEL00000003A") +
       Drive("b", "letter=K\nchip=0xB2\nhub=line\nhub_port=6\nserial=QEL00000006A") +
       Drive("c", "letter=L\nchip=0xB2\nhub=line\nhub_port=1\nserial=QEL00000001A"));
  InitDeviceTables();
  udisk_SetSettingMode(8);
  g_mpSettings.SN_Format = 5;
  usbtree_FindHubs();
  ASSERT_EQ(usbtree_ScanHubPorts(0), 1);
  uint32_t removed = 0, added = 0;
  udisk_RefreshDevices(&removed, &added);
  EXPECT_EQ(added, (1u << 2) | (1u << 5) | (1u << 0));
  EXPECT_EQ(g_udiskSlots[2].driveMask, 1u << ('J' - 'A'));
  EXPECT_EQ(g_udiskSlots[5].driveMask, 1u << ('K' - 'A'));
  EXPECT_EQ(g_udiskSlots[0].driveMask, 1u << ('L' - 'A'));
  EXPECT_STREQ(g_udiskSlots[5].name, "QEL00000006A");
  EXPECT_EQ(udisk_IsDeviceMatched(5), 1);
}

// The default line: each tester board's sockets hang on a hub of their own,
// so port-aligned placement finds the first two boards' sockets.
TEST_F(UsbTreeFixture, DefaultRigShowsTheSocketHubs) {
  std::string err;
  rig = sim::Rig::FromFile(std::string(QEL_SOURCE_DIR) + "/sim/rigs/default_rig.ini", &err);
  ASSERT_TRUE(rig) << err;
  udisk_SetHost(rig.get());
  usbhost_SetHost(rig.get());
  usbtree_FindHubs();
  EXPECT_EQ(g_usbHubCount, 4);
  EXPECT_NE(std::strstr(g_usbHubNames[0], "VID_05E3&PID_0605"), nullptr);
  ASSERT_EQ(usbtree_ScanHubPorts(0), 1);
  ASSERT_EQ(usbtree_ScanHubPorts(1), 1);
  EXPECT_STREQ(g_usbPorts[0].serial, "QEL000000000000A");
  EXPECT_STREQ(g_usbPorts[3].serial, "QEL000300000003A");
  EXPECT_STREQ(g_usbPorts[4].serial, "QEL000400000004A");
  EXPECT_STREQ(g_usbPorts[7].serial, "QEL000700000007A");
  EXPECT_EQ(g_usbPortCursor, 8);
}

}  // namespace
