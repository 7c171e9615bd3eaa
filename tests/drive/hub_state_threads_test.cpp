// The hub power cycle as the run does it: the power-on thread disables and
// enables the rig's hubs and waits for the device-change flag, while the
// UI thread takes the notifications, sets the flag and looks at the drive
// letters. Run under TSan: the rig, the flag and the device changes are
// shared between the two.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "app/settings/mp_settings.h"
#include "drive/port_power.h"
#include "drive/pump.h"
#include "drive/storage_host.h"
#include "drive/usb_host.h"
#include "sim/rig.h"

namespace {

TEST(HubStateThreads, PowerOnThreadCyclesHubsWhileTheUiTakesNotifications) {
  std::string t = "[rig]\nos=xp\nsystem_disk=\nusb_enumerate_ms=50\n";
  t += "[t0]\ntype=tester\nletter=E\nnumber=15\npowered=1\nattach_ms=0\nport0=a\nport1=b\n";
  t += "[t1]\ntype=tester\nletter=F\nnumber=14\npowered=1\nattach_ms=0\nport0=c\nport1=d\n";
  for (const char* d : {"a", "b", "c", "d"}) t += std::string("[") + d + "]\ntype=drive\nvid=0x1E3D\n";
  std::string err;
  std::unique_ptr<sim::Rig> rig = sim::Rig::FromText(t, &err);
  ASSERT_TRUE(rig) << err;
  udisk_SetHost(rig.get());
  usbhost_SetHost(rig.get());
  ResetMpSettings(&g_mpSettings);
  g_enableUsbMethod = 0;  // change state and wait for the notification
  g_stopRequest.store(0);
  while (rig->PollDeviceChange(nullptr)) {
  }

  std::atomic<bool> done{false};
  std::atomic<int> seen{0};
  std::thread ui([&] {
    sim::DeviceChange c;
    while (!done.load()) {
      while (rig->PollDeviceChange(&c)) {
        g_deviceChangeSeen.store(1);
        ++seen;
      }
      rig->GetLogicalDrives();
      std::this_thread::yield();
    }
  });
  std::thread powerOn([&] {
    for (int round = 0; round < 5; ++round) {
      EXPECT_TRUE(SetUsbHubsState(0));
      EXPECT_TRUE(SetUsbHubsState(2));
    }
  });
  powerOn.join();
  rig->Advance(100);
  done.store(true);
  ui.join();
  while (rig->PollDeviceChange(nullptr)) ++seen;

  EXPECT_FALSE(rig->UsbDisabled("t0-hub"));
  EXPECT_FALSE(rig->UsbDisabled("t1-hub"));
  for (const char* d : {"a", "b", "c", "d"}) EXPECT_TRUE(rig->IsAttached(d)) << d;
  // Each round took both hubs' nodes and their two drives away and back.
  EXPECT_EQ(seen.load(), 5 * 2 * 2 * 3);
  usbhost_SetHost(nullptr);
  udisk_SetHost(nullptr);
  g_enableUsbMethod = 1;
}

}  // namespace
