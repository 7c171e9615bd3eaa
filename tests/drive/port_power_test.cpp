// Port power and device state over the simulated rig: which devices the
// installer operations take, what disabling and enabling a hub does to the
// drives below it, the two change methods with their waits (measured on the
// rig's virtual clock), refused changes, and the tester ports' power.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "settings/mp_settings.h"
#include "drive/device_table.h"
#include "drive/port_power.h"
#include "drive/pump.h"
#include "drive/scsi_transport.h"
#include "drive/storage_host.h"
#include "drive/usb_host.h"
#include "sim/rig.h"

namespace {

sim::Rig* g_pumpRig = nullptr;

// What the main window does with the rig's notifications: every one sets
// the flag the change-state wait looks at.
void PumpRigChanges() {
  sim::DeviceChange c;
  while (g_pumpRig && g_pumpRig->PollDeviceChange(&c)) g_deviceChangeSeen.store(1);
}

std::string Drive(const std::string& name, const std::string& extra) {
  return "[" + name + "]\ntype=drive\n" + extra + "\n";
}

// One tester board whose four sockets hold recognised drives, powered, and a
// drive of another vendor on a root port.
std::string BoardRig(const std::string& rigKeys = "") {
  std::string t = "[rig]\nos=xp\nsystem_disk=\nusb_enumerate_ms=250\n" + rigKeys + "\n";
  t += "[t0]\ntype=tester\nletter=E\nnumber=15\npowered=1\nattach_ms=0\ndetach_ms=0\n"
       "port0=a\nport1=b\nport2=c\nport3=d\n";
  t += Drive("a", "letter=J\nvid=0x1E3D\nserial=A1");
  t += Drive("b", "letter=K\nvid=0x0951\nserial=B1");
  t += Drive("c", "letter=L\nvid=0x0930\nserial=C1");
  t += Drive("d", "letter=M\nvid=0x13FE\nserial=D1");
  t += Drive("other", "letter=N\nvid=0x13FE\nserial=O1");
  return t;
}

struct PortPowerFixture : ::testing::Test {
  std::unique_ptr<sim::Rig> rig;

  void Load(const std::string& text) {
    std::string err;
    rig = sim::Rig::FromText(text, &err);
    ASSERT_TRUE(rig) << err;
    udisk_SetHost(rig.get());
    usbhost_SetHost(rig.get());
    g_pumpRig = rig.get();
    rig->Advance(1);
    while (rig->PollDeviceChange(nullptr)) {
    }
  }
  void SetUp() override {
    ResetMpSettings(&g_mpSettings);
    g_enableUsbMethod = 1;
    portpower_SetPlainProgram(false);
    portpower_SetRetryQuery(nullptr);
    g_stopRequest.store(0);
    g_deviceChangeSeen.store(0);
    qel::SetPumpHook(PumpRigChanges);
  }
  void TearDown() override {
    qel::SetPumpHook(nullptr);
    g_pumpRig = nullptr;
    udisk_CloseAll();
    if (rig) {
      EXPECT_EQ(rig->OpenUsbObjects(), 0u) << "installer lists or USB handles left open";
    }
    usbhost_SetHost(nullptr);
    udisk_SetHost(nullptr);
    portpower_SetPlainProgram(false);
    portpower_SetRetryQuery(nullptr);
    g_enableUsbMethod = 1;
    g_stopRequest.store(0);
    ResetMpSettings(&g_mpSettings);
  }
  // The time a call takes on the rig's clock.
  template <typename F>
  uint64_t Timed(F f) {
    uint64_t t0 = rig->NowMs();
    f();
    return rig->NowMs() - t0;
  }
  std::vector<std::string> Log() { return rig->UsbStateLog(); }
};

TEST(DeviceRules, HubsAndDrivesByInstanceId) {
  ResetMpSettings(&g_mpSettings);
  struct Case {
    const char* id;
    uint16_t hubVid, hubPid;
    bool plain;
    bool hub, drive;
  };
  const Case cases[] = {
      {"USB\\VID_0409&PID_005A\\5&1", 0, 0, false, true, false},
      {"USB\\VID_05E3&PID_0605\\6&2", 0, 0, false, true, false},
      {"USB\\VID_05E3&PID_0608\\6&2", 0, 0, false, false, false},  // the vendor without the product
      {"USB\\VID_04CC&PID_1520\\1", 0, 0, false, true, false},
      {"USB\\VID_050D&PID_0307\\1", 0, 0, false, true, false},
      {"USB\\VID_050D&PID_0308\\1", 0, 0, false, false, false},
      {"USB\\VID_1A40&PID_0101\\1", 0x1A40, 0x0101, false, true, false},
      {"USB\\VID_ABCD&PID_00EF\\1", 0xabcd, 0x00ef, false, true, false},  // upper-case hex digits
      {"USB\\VID_1A40&PID_0101\\1", 0x1A40, 0, false, false, false},      // HUB_PID 0: the rule is off
      {"USB\\VID_1A40&PID_0101\\1", 0, 0x0101, false, false, false},
      {"USB\\VID_1A40&PID_0101\\1", 0x1A40, 0x0101, true, false, false},  // QEL_MP has no configured hub
      {"USB\\VID_05E3&PID_0605\\1", 0, 0, true, true, false},
      {"USB\\VID_1E3D&PID_6025\\SER", 0, 0, false, false, true},
      {"USB\\VID_0930&PID_6545\\SER", 0, 0, false, false, true},
      {"USB\\VID_0951&PID_1666\\SER", 0, 0, false, false, true},
      {"USB\\VID_13FE&PID_1E00\\SER", 0, 0, false, false, false},
  };
  for (const Case& c : cases) {
    g_mpSettings.HUB_VID = c.hubVid;
    g_mpSettings.HUB_PID = c.hubPid;
    portpower_SetPlainProgram(c.plain);
    EXPECT_EQ(IsRigHubInstance(c.id), c.hub) << c.id << " plain=" << c.plain;
    EXPECT_EQ(IsRecognisedDriveInstance(c.id), c.drive) << c.id;
  }
  portpower_SetPlainProgram(false);
  ResetMpSettings(&g_mpSettings);
}

TEST_F(PortPowerFixture, DisablingTheHubRemovesItsDrivesAndEnablingBringsThemBack) {
  Load(BoardRig());
  ASSERT_TRUE(rig->IsAttached("a"));
  EXPECT_TRUE(SetUsbHubsState(0));
  EXPECT_TRUE(rig->UsbDisabled("t0-hub"));
  for (const char* d : {"a", "b", "c", "d"}) EXPECT_FALSE(rig->IsAttached(d)) << d;
  EXPECT_TRUE(rig->IsAttached("t0")) << "the board is not behind its sockets' hub";
  EXPECT_TRUE(rig->IsAttached("other"));
  EXPECT_EQ(rig->GetLogicalDrives() & (1u << ('J' - 'A')), 0u);
  // Four volumes went and the hub's own node: five notifications.
  EXPECT_EQ(rig->PendingDeviceChanges(), 5u);
  EXPECT_EQ(Log(), std::vector<std::string>{"disable t0-hub"});

  rig->ClearUsbStateLog();
  EXPECT_TRUE(SetUsbHubsState(1));
  EXPECT_FALSE(rig->UsbDisabled("t0-hub"));
  for (const char* d : {"a", "b", "c", "d"}) EXPECT_TRUE(rig->IsAttached(d)) << d << " is back after enumeration";
  EXPECT_EQ(Log(), std::vector<std::string>{"enable t0-hub"});
}

TEST_F(PortPowerFixture, ModeOneLeavesDrivesAloneModeTwoEnablesHubsAndDrivesInInstallerOrder) {
  Load(BoardRig());
  ASSERT_TRUE(SetUsbDrivesState(0));
  EXPECT_FALSE(rig->IsAttached("a"));
  EXPECT_FALSE(rig->IsAttached("b"));
  EXPECT_TRUE(rig->IsAttached("d")) << "not a recognised vendor";
  EXPECT_TRUE(rig->IsAttached("other"));
  EXPECT_EQ(Log(), (std::vector<std::string>{"disable a", "disable b", "disable c"}));

  rig->ClearUsbStateLog();
  ASSERT_TRUE(SetUsbHubsState(1));
  EXPECT_EQ(Log(), std::vector<std::string>{"enable t0-hub"});
  EXPECT_TRUE(rig->UsbDisabled("a")) << "mode 1 never touches the drives";

  rig->ClearUsbStateLog();
  ASSERT_TRUE(SetUsbHubsState(2));
  EXPECT_EQ(Log(), (std::vector<std::string>{"enable t0-hub", "enable a", "enable b", "enable c"}));
  rig->Advance(400);
  for (const char* d : {"a", "b", "c", "d"}) EXPECT_TRUE(rig->IsAttached(d)) << d;
}

TEST_F(PortPowerFixture, OnlyTheNtFamilyChangesDeviceState) {
  for (const char* os : {"98", "me", "none"}) {
    Load(BoardRig(std::string("os=") + os));
    EXPECT_FALSE(SetUsbHubsState(0)) << os;
    EXPECT_FALSE(SetUsbDrivesState(0)) << os;
    EXPECT_TRUE(Log().empty()) << os;
    EXPECT_TRUE(rig->IsAttached("a")) << os;
  }
}

TEST_F(PortPowerFixture, ConfiguredHubIsSwitchedOnlyWithBothIds) {
  Load(BoardRig() + "[ext]\ntype=hub\nvid=0x1A40\npid=0x0101\n" + Drive("e", "letter=O\nhub=ext\nserial=E1"));
  g_mpSettings.HUB_VID = 0x1A40;
  ASSERT_TRUE(SetUsbHubsState(0));
  EXPECT_EQ(Log(), std::vector<std::string>{"disable t0-hub"});
  EXPECT_TRUE(rig->IsAttached("e"));
  g_mpSettings.HUB_PID = 0x0101;
  rig->ClearUsbStateLog();
  ASSERT_TRUE(SetUsbHubsState(0));
  EXPECT_EQ(Log(), (std::vector<std::string>{"disable t0-hub", "disable ext"})) << "asked again, though disabled";
  EXPECT_FALSE(rig->IsAttached("e"));
}

// The class-installer method: three 300 ms steps per device. The change-state
// method: 300 ms, then until the notification arrives (here at once), at most
// about 5 s; mode 2 100 ms.
TEST_F(PortPowerFixture, MethodsAndTheirWaits) {
  struct Case {
    int method;
    bool plain;
    int mode;
    uint64_t minMs, maxMs;
  };
  const Case cases[] = {
      {1, false, 0, 900, 900},   // class installer
      {1, true, 0, 300, 330},    // QEL_MP always changes state and waits
      {0, false, 0, 300, 330},   // change state: the removal is announced at once
      {0, false, 2, 400, 400},   // mode 2 waits only 100 ms
      {7, false, 0, 300, 330},   // any value but 1 is the change-state method
  };
  for (const Case& c : cases) {
    Load(BoardRig());
    g_enableUsbMethod = c.method;
    portpower_SetPlainProgram(c.plain);
    const int mode = c.mode == 2 ? 2 : 0;
    // Mode 2 enables: take the hub down first so that there is a change.
    if (mode == 2) {
      ASSERT_TRUE(SetUsbHubsState(0));
      rig->ClearUsbStateLog();
    }
    uint64_t ms = Timed([&] { EXPECT_TRUE(SetUsbHubsState(mode)); });
    EXPECT_GE(ms, c.minMs) << "method " << c.method << " mode " << c.mode;
    EXPECT_LE(ms, c.maxMs) << "method " << c.method << " mode " << c.mode;
    EXPECT_EQ(Log(), std::vector<std::string>{mode == 2 ? "enable t0-hub" : "disable t0-hub"});
  }
}

TEST_F(PortPowerFixture, ChangeStateWaitsForTheNotificationOrTheStop) {
  Load(BoardRig());
  g_enableUsbMethod = 0;
  // Already enabled: nothing changes, nothing is announced, the wait runs out.
  uint64_t ms = Timed([&] { EXPECT_TRUE(SetUsbHubsState(1)); });
  EXPECT_GE(ms, 300u + 500u * 10u);
  EXPECT_LE(ms, 300u + 500u * 10u + 10u);
  // A stop request cuts the wait short (the fixed 300 ms stays).
  g_stopRequest.store(1);
  ms = Timed([&] { EXPECT_TRUE(SetUsbHubsState(1)); });
  EXPECT_EQ(ms, 300u);
  g_stopRequest.store(0);
  // Without a message pump (a thread without windows) the flag never comes.
  qel::SetPumpHook(nullptr);
  ms = Timed([&] { EXPECT_TRUE(SetUsbHubsState(0)); });
  EXPECT_GE(ms, 300u + 5000u);
  EXPECT_FALSE(rig->IsAttached("a")) << "the change itself happened";
}

TEST_F(PortPowerFixture, SingleDeviceOperationsReportRefusals) {
  Load(BoardRig());
  // Find the sockets' hub and drive a in a list of our own.
  DeviceListHandle list = rig->GetClassDevs(&GUID_USB_DEVICE_CLASS, "USB", DEVLIST_PRESENT | DEVLIST_ALL_CLASSES);
  ASSERT_NE(list, 0u);
  uint32_t hub = UINT32_MAX, a = UINT32_MAX;
  char id[512];
  for (uint32_t i = 0; rig->EnumDevice(list, i) == ListItem::Item; ++i) {
    ASSERT_TRUE(rig->GetDeviceInstanceId(list, i, id, sizeof id));
    if (std::string(id).find("VID_05E3&PID_0605") != std::string::npos) hub = i;
    if (std::string(id).find("VID_1E3D") != std::string::npos) a = i;
  }
  ASSERT_NE(hub, UINT32_MAX);
  ASSERT_NE(a, UINT32_MAX);

  // A drive whose volume is open cannot be stopped: the installer asks for a
  // reboot, which is no success; the drive stays.
  UdiskHandle open = rig->OpenVolume("\\\\.\\J:");
  ASSERT_NE(open, UDISK_NO_HANDLE);
  EXPECT_FALSE(ChangeDeviceStateByInstaller(list, hub, DEVSTATE_DISABLE));
  EXPECT_FALSE(ChangeDeviceStateByInstaller(list, a, DEVSTATE_DISABLE));
  EXPECT_TRUE(rig->IsAttached("a"));
  EXPECT_EQ(Log(), (std::vector<std::string>{"veto t0-hub", "veto a"}));
  rig->CloseHandle(open);
  uint32_t flags = 0;
  ASSERT_TRUE(rig->GetInstallParamsFlags(list, a, &flags));
  EXPECT_EQ(flags & INSTALL_NEED_REBOOT, INSTALL_NEED_REBOOT);
  rig->DestroyDeviceList(list);

  list = rig->GetClassDevs(&GUID_USB_DEVICE_CLASS, "USB", DEVLIST_PRESENT | DEVLIST_ALL_CLASSES);
  ASSERT_TRUE(rig->GetDeviceInstanceId(list, a, id, sizeof id));
  ASSERT_NE(std::string(id).find("VID_1E3D"), std::string::npos) << "the same order in a new list";
  EXPECT_TRUE(ChangeDeviceStateByInstaller(list, a, DEVSTATE_DISABLE));
  EXPECT_FALSE(rig->IsAttached("a"));
  // Parameters the installer refuses (a member that does not exist).
  EXPECT_FALSE(ChangeDeviceStateByInstaller(list, 999, DEVSTATE_ENABLE));
  EXPECT_FALSE(ChangeDeviceStateAndWait(list, 999, DEVSTATE_ENABLE, 0));
  // A device that left after the list was made: the change fails, and the
  // change-state method does not wait for a notification that cannot come.
  rig->Unplug("b");
  uint32_t b = UINT32_MAX;
  for (uint32_t i = 0; rig->EnumDevice(list, i) == ListItem::Item; ++i) {
    ASSERT_TRUE(rig->GetDeviceInstanceId(list, i, id, sizeof id));
    if (std::string(id).find("VID_0951") != std::string::npos) b = i;
  }
  ASSERT_NE(b, UINT32_MAX);
  // Its parameters were set, so the change-state method still reports true.
  uint64_t ms = Timed([&] { EXPECT_TRUE(ChangeDeviceStateAndWait(list, b, DEVSTATE_DISABLE, 0)); });
  EXPECT_EQ(ms, 300u);
  EXPECT_FALSE(ChangeDeviceStateByInstaller(list, b, DEVSTATE_DISABLE));
  rig->DestroyDeviceList(list);
}

// Before the drives are disabled for the suspend test a retrying handler run
// closes the DUT slots; otherwise their open handles keep the drives up.
TEST_F(PortPowerFixture, DrivesStateClosesTheSlotsWhenTheHandlerRetries) {
  for (bool retry : {false, true}) {
    Load(BoardRig());
    InitDeviceTables();
    udisk_ScanDevices();
    ASSERT_GT(rig->OpenHandleCount("a"), 0u);
    g_udiskHandleMode = 0;
    portpower_SetRetryQuery(retry ? PortPowerRetryFn([] { return true; }) : nullptr);
    uint64_t ms = Timed([&] { EXPECT_TRUE(SetUsbDrivesState(0)); });
    EXPECT_EQ(ms, 3u * (900u + 1000u)) << "three recognised drives, 1 s after each";
    EXPECT_EQ(rig->IsAttached("a"), !retry);
    EXPECT_EQ(g_udiskHandleMode, retry ? 1 : 0);
    EXPECT_EQ(rig->OpenHandleCount("a"), retry ? 0u : 1u);
    EXPECT_EQ(udisk_IsDeviceOpen(16), 1) << "the board stays open";
    g_udiskHandleMode = 1;
    udisk_CloseAll();
    if (retry) {
      ms = Timed([&] { EXPECT_TRUE(SetUsbDrivesState(1)); });
      EXPECT_EQ(ms, 3u * (900u + 2000u)) << "2 s after each enable";
      EXPECT_TRUE(rig->IsAttached("a"));
    }
  }
}

TEST_F(PortPowerFixture, TesterPortsPower) {
  // No board: nothing sent, no time.
  Load("[rig]\nos=xp\n" + Drive("x", "letter=J"));
  InitDeviceTables();
  udisk_ScanDevices();
  EXPECT_EQ(Timed([] { SetTesterPortsPower(0, 1); }), 0u);

  // Two boards: every port switched, LEDs only when asked, 100 ms a port.
  std::string t = BoardRig();
  t += "[t1]\ntype=tester\nletter=F\nnumber=14\npowered=0\n";
  Load(t);
  InitDeviceTables();
  udisk_ScanDevices();
  ASSERT_EQ(udisk_IsDeviceOpen(16), 1);
  ASSERT_EQ(udisk_IsDeviceOpen(17), 1);
  sim::BoardDevice* b0 = rig->Board("t0");
  sim::BoardDevice* b1 = rig->Board("t1");
  b0->ClearTrace();
  b1->ClearTrace();
  EXPECT_EQ(Timed([] { SetTesterPortsPower(1, 0); }), 800u);
  EXPECT_EQ(b0->CountCommands(0xFF, 0x82), 4u);
  EXPECT_EQ(b1->CountCommands(0xFF, 0x82), 4u);
  for (int p = 0; p < 4; ++p) {
    EXPECT_TRUE(b1->PortPowered(p));
    EXPECT_FALSE(b1->LedOn(p));
  }
  EXPECT_EQ(Timed([] { SetTesterPortsPower(0, 1); }), 800u);
  EXPECT_EQ(b0->CountCommands(0xFF, 0x82), 12u) << "power and LED per port";
  for (int p = 0; p < 4; ++p) {
    EXPECT_FALSE(b0->PortPowered(p));
    EXPECT_TRUE(b0->LedOn(p));
  }
  rig->Advance(10);
  EXPECT_FALSE(rig->IsAttached("a")) << "the socket lost its power";
}

}  // namespace

namespace {

// The end of a pass measures the suspend current with the hub disabled: the
// drives are gone from the host then but still sit powered in their sockets.
TEST_F(PortPowerFixture, SuspendDetectorSeesDrivesTheDisabledHubHides) {
  std::string t = BoardRig();
  t.replace(t.find("serial=C1"), 9, "serial=C1\nsuspend_leak=1");
  Load(t);
  InitDeviceTables();
  udisk_ScanDevices();
  ASSERT_EQ(udisk_IsDeviceOpen(16), 1);
  const UdiskHandle board = udisk_GetDeviceHandle(16);
  udisk_CloseDevice(UDISK_CLOSE_DUTS);  // open volumes would keep the hub enabled
  ASSERT_TRUE(SetUsbHubsState(0));
  ASSERT_FALSE(rig->IsAttached("c"));
  ASSERT_EQ(udisk_SetTesterOutput(board, 1, 3, 1), 1);  // the suspend detector
  uint8_t st[4] = {};
  ASSERT_EQ(udisk_GetTesterStatus(board, st), 1);
  EXPECT_EQ(st[2] & 0x0F, 1 << 2) << "only socket 2 leaks";
}

}  // namespace
