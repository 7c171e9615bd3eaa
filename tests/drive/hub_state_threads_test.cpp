// The hub power cycle as the run does it: the power-on thread disables and
// enables the rig's hubs and waits for the device-change flag, while the
// UI thread takes the notifications, sets the flag and looks at the drive
// letters. Run under TSan: the rig, the flag and the device changes are
// shared between the two.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "settings/mp_settings.h"
#include "drive/port_power.h"
#include "drive/pump.h"
#include "drive/storage_host.h"
#include "drive/scsi_transport.h"
#include "drive/usb_host.h"
#include "drive/usb_tree.h"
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

// The UI thread reads a drive's serial string through its hub while a
// worker gives the same drive a new port tag, which makes it re-enumerate:
// the two must not wait on each other's locks.
TEST(HubStateThreads, PortScanBesideAPortTagWrite) {
  std::string t = "[rig]\nos=xp\nsystem_disk=\nreenumerate_ms=0\n[h]\ntype=hub\n";
  t += "[d]\ntype=drive\nletter=J\nchip=0xB3\nhub=h\nserial=QEL0001\nreenumerate_ms=1\n";
  std::string err;
  std::unique_ptr<sim::Rig> rig = sim::Rig::FromText(t, &err);
  ASSERT_TRUE(rig) << err;
  udisk_SetHost(rig.get());
  usbhost_SetHost(rig.get());
  g_udiskHandleMode = 1;
  usbtree_FindHubs();
  ASSERT_EQ(g_usbHubCount, 1);

  std::atomic<int> finished{0};
  std::thread ui([&] {
    for (int i = 0; i < 400; ++i) usbtree_ScanHubPorts(0);
    ++finished;
  });
  std::thread worker([&] {
    for (int i = 0; i < 400; ++i) {
      UdiskHandle h = rig->OpenVolume("\\\\.\\J:");
      if (h != UDISK_NO_HANDLE) {
        CommandBlock c = CommandBlock::Vendor(0x51);
        c[2] = 0x02;
        c[3] = 'A';
        c[4] = uint8_t('0' + i % 10);
        udisk_SendScsi(h, &c, nullptr, 0, DATA_NONE);
        rig->CloseHandle(h);
      }
      rig->Advance(1);
    }
    ++finished;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (finished.load() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (finished.load() < 2) {
    ADD_FAILURE() << "the scan and the tag write wait on each other";
    std::abort();  // the threads cannot be joined
  }
  ui.join();
  worker.join();
  rig->Advance(10);
  EXPECT_TRUE(rig->IsAttached("d"));
  usbhost_SetHost(nullptr);
  udisk_SetHost(nullptr);
}

}  // namespace
