// The real USB host under Wine, which has no USB hub driver: the hub walk,
// the port scan and the device-state operations run against the real
// APIs and must come back cleanly with nothing found; the adapter address
// matches what GetAdaptersInfo itself reports; the text conversion and the
// installer's refusals behave as the portable code expects.
#include <gtest/gtest.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "settings/mp_settings.h"
#include "drive/port_power.h"
#include "drive/storage_host.h"
#include "drive/usb_host.h"
#include "drive/usb_ports.h"
#include "drive/usb_tree.h"
#include "drive/win32/win32_storage_host.h"
#include "drive/win32/win32_usb_host.h"

namespace {

struct RealUsbHost : ::testing::Test {
  Win32StorageHost storage;
  Win32UsbHost usb;
  void SetUp() override {
    ResetMpSettings(&g_mpSettings);
    udisk_SetHost(&storage);
    usbhost_SetHost(&usb);
  }
  void TearDown() override {
    usbhost_SetHost(nullptr);
    udisk_SetHost(nullptr);
  }
};

TEST_F(RealUsbHost, WalkAndScanFindNothingAndFailCleanly) {
  EXPECT_EQ(usb.OpenUsbNode("\\\\.\\HCD0"), UDISK_NO_HANDLE) << "Wine exposes no host controller by that name";
  EXPECT_EQ(usb.OpenUsbNode(nullptr), UDISK_NO_HANDLE);
  std::strcpy(g_usbPorts[2].serial, "OLD");
  g_usbHubCount = 5;
  usbtree_FindHubs();
  EXPECT_EQ(g_usbHubCount, 0);
  EXPECT_EQ(g_usbHubNames[0][0], '\0');
  EXPECT_STREQ(g_usbPorts[2].serial, "");
  EXPECT_EQ(usbtree_ScanHubPorts(0), 0);
  std::strcpy(g_usbHubNames[1], "USB#VID_05E3&PID_0605#NONE#{f18a0e88-c30c-11d0-8815-00a0c906bed8}");
  EXPECT_EQ(usbtree_ScanHubPorts(1), 0) << "a recorded hub that cannot be opened";
  g_usbHubNames[1][0] = '\0';
}

TEST_F(RealUsbHost, ControllerInterfaceListEnds) {
  DeviceListHandle list =
      usb.GetClassDevs(&GUID_USB_HOST_CONTROLLER_INTERFACE, nullptr, DEVLIST_PRESENT | DEVLIST_DEVICE_INTERFACE);
  ASSERT_NE(list, 0u);
  char path[1024];
  uint32_t i = 0;
  for (; i < 64; ++i) {
    ListItem r = usb.GetInterfacePath(list, GUID_USB_HOST_CONTROLLER_INTERFACE, i, path, sizeof path);
    if (r == ListItem::End) break;
    ASSERT_EQ(r, ListItem::Item);
    EXPECT_NE(path[0], '\0');
  }
  EXPECT_LT(i, 64u) << "the list ends";
  usb.DestroyDeviceList(list);
  EXPECT_EQ(usb.GetInterfacePath(0, GUID_USB_HOST_CONTROLLER_INTERFACE, 0, path, sizeof path), ListItem::Failed);
}

TEST_F(RealUsbHost, InstallerOperationsOnTheUsbList) {
  // Nothing of the rig is present: enabling takes nothing and succeeds.
  EXPECT_TRUE(SetUsbHubsState(1));
  DeviceListHandle list = usb.GetClassDevs(&GUID_USB_DEVICE_CLASS, "USB", DEVLIST_PRESENT | DEVLIST_ALL_CLASSES);
  ASSERT_NE(list, 0u);
  uint32_t n = 0;
  while (n < 4096 && usb.EnumDevice(list, n) == ListItem::Item) ++n;
  EXPECT_EQ(usb.EnumDevice(list, n), ListItem::End);
  // A member that does not exist: every step refuses, nothing waits.
  EXPECT_FALSE(ChangeDeviceStateByInstaller(list, n + 10, DEVSTATE_ENABLE));
  EXPECT_FALSE(ChangeDeviceStateAndWait(list, n + 10, DEVSTATE_ENABLE, 0));
  char id[512];
  EXPECT_FALSE(usb.GetDeviceInstanceId(list, n + 10, id, sizeof id));
  uint32_t flags = 0;
  EXPECT_FALSE(usb.GetInstallParamsFlags(list, n + 10, &flags));
  DevicePropertyChangeParams p{DEVICE_CLASS_INSTALL_HEADER_SIZE, INSTALL_PROPERTY_CHANGE, DEVSTATE_ENABLE,
                               DEVSCOPE_GLOBAL, 0};
  EXPECT_FALSE(usb.SetClassInstallParams(list, n + 10, &p, sizeof p));
  EXPECT_FALSE(usb.SetClassInstallParams(list, 0, &p, sizeof p - 1)) << "a record of the wrong size";
  usb.DestroyDeviceList(list);
}

TEST_F(RealUsbHost, ConfigurationTreeCallsEndCleanly) {
  // A node that does not exist: every query refuses.
  const uint32_t bogus = 0x7FFF0001;
  uint32_t other = 0;
  char text[64];
  EXPECT_FALSE(usb.GetChildDevNode(bogus, &other));
  EXPECT_FALSE(usb.GetSiblingDevNode(bogus, &other));
  EXPECT_FALSE(usb.GetDevNodeText(bogus, DEVPROP_DRIVER_KEY, text, sizeof text));
  EXPECT_FALSE(usb.GetDevNodeText(bogus, DEVPROP_DEVICE_DESCRIPTION, text, 0));
  // Where there is a tree (not under Wine), a walk over the root's children
  // ends and every text fits its buffer.
  uint32_t root = 0, child = 0;
  int visited = 0;
  if (usb.LocateRootDevNode(&root) && usb.GetChildDevNode(root, &child)) {
    do {
      std::memset(text, 'X', sizeof text);
      if (usb.GetDevNodeText(child, DEVPROP_DEVICE_DESCRIPTION, text, sizeof text)) {
        EXPECT_LT(strnlen(text, sizeof text), sizeof text);
      }
    } while (++visited < 10000 && usb.GetSiblingDevNode(child, &child));
  }
  EXPECT_LT(visited, 10000);
}

TEST_F(RealUsbHost, HostAddressIsTheFirstAdapters) {
  ULONG bytes = 0;
  std::vector<IP_ADAPTER_INFO> infos;
  bool have = false;
  if (GetAdaptersInfo(nullptr, &bytes) == ERROR_BUFFER_OVERFLOW) {
    infos.resize(bytes / sizeof(IP_ADAPTER_INFO) + 1);
    bytes = ULONG(infos.size() * sizeof(IP_ADAPTER_INFO));
    have = GetAdaptersInfo(infos.data(), &bytes) == NO_ERROR;
  }
  EXPECT_EQ(GetHostMacAddress(), have ? 1 : 0);
  if (have) {
    uint8_t expect[6] = {};
    std::memcpy(expect, infos[0].Address, std::min<UINT>(infos[0].AddressLength, 6));
    EXPECT_EQ(std::memcmp(g_hostMacAddress, expect, 6), 0);
  }
  EXPECT_EQ(std::memcmp(g_mpSettings.HostMac, g_hostMacAddress, 6), 0);
}

TEST_F(RealUsbHost, TextConversionStaysInsideTheBuffer) {
  const uint16_t abc[] = {'A', 'B', 'C', 'D'};
  char out[8];
  std::memset(out, 'X', sizeof out);
  usb.WideToAnsi(abc, 4, out, 3);
  EXPECT_STREQ(out, "AB");
  EXPECT_EQ(out[3], 'X') << "nothing written past the buffer";
  usb.WideToAnsi(abc, 4, out, sizeof out);
  EXPECT_STREQ(out, "ABCD");
  usb.WideToAnsi(abc, 0, out, sizeof out);
  EXPECT_STREQ(out, "");
  // A character the code page cannot show still gives a bounded text.
  const uint16_t han[] = {0x4E2D, 'Z'};
  usb.WideToAnsi(han, 2, out, sizeof out);
  EXPECT_GE(std::strlen(out), 2u);
  EXPECT_EQ(out[std::strlen(out) - 1], 'Z');
}

}  // namespace
