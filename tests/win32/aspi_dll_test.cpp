// The ASPI path of the _sim programs end to end: the disk layer loads
// WNASPI32.DLL with LoadLibraryA, binds its entry points by name, and the
// stand-in DLL beside the program hands every request block to the rig.
// Under Wine this needs WINEDLLOVERRIDES=wnaspi32=n (tools/wine_ctest.sh).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "settings/byte_order.h"
#include "drive/device_table.h"
#include "drive/disk_commands.h"
#include "drive/scsi_transport.h"
#include "sim/rig.h"
#include "sim/win32/sim_aspi_host.h"

namespace {

std::string Folder(const char* path) {
  std::string s(path);
  size_t cut = s.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : s.substr(0, cut);
}

struct AspiDllFixture : ::testing::Test {
  std::unique_ptr<sim::Rig> rig;
  std::unique_ptr<sim::SimAspiDllHost> host;
  void Load(const std::string& text) {
    std::string err;
    rig = sim::Rig::FromText(text, &err);
    ASSERT_TRUE(rig) << err;
    host = std::make_unique<sim::SimAspiDllHost>(rig.get());
    udisk_SetHost(host.get());
    InitDeviceTables();
  }
  void TearDown() override {
    udisk_CloseAll();
    udisk_SetHost(nullptr);
  }
};

TEST_F(AspiDllFixture, DiscoveryAndCommandsRunThroughTheDllBesideTheProgram) {
  Load(
      "[rig]\nos=98\naspi=1\naspi_adapters=2\nsystem_disk=\n"
      "[d0]\ntype=drive\naspi=0:0\nchip=0xB3\ncapacity=4096\n"
      "[d1]\ntype=drive\naspi=1:3\nchip=0x85\n"
      "[t]\ntype=tester\naspi=0:5\nnumber=15\n"
      "[s]\ntype=sensor\naspi=1:6\nid=1\nsockets=0x05\n");
  const UdiskScanCounts c = udisk_ScanDevices();
  EXPECT_EQ(UdiskDutCount(c), 2);
  EXPECT_EQ(UdiskTesterCount(c), 1);
  EXPECT_EQ(UdiskSensorCount(c), 1);
  EXPECT_EQ(g_udiskHandleMode, 0);

  // The manager in use is the DLL beside this program, not one of the system's.
  HMODULE m = GetModuleHandleA("WNASPI32.DLL");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(static_cast<void*>(m), g_aspiModule);
  EXPECT_NE(GetProcAddress(m, sim::SIM_ASPI_ATTACH_ENTRY), nullptr)
      << "another WNASPI32.DLL was loaded (Wine's own unless WINEDLLOVERRIDES has wnaspi32=n)";
  char dllPath[MAX_PATH] = {}, exePath[MAX_PATH] = {};
  GetModuleFileNameA(m, dllPath, MAX_PATH);
  GetModuleFileNameA(nullptr, exePath, MAX_PATH);
  EXPECT_EQ(Folder(dllPath), Folder(exePath));
  EXPECT_EQ(g_aspiAdapterCount, 2);

  // Data both ways through the DLL, addressed as adapter 0 target 0 (0x5013).
  const UdiskHandle h0 = udisk_GetDeviceHandle(0);
  EXPECT_EQ(h0, UDISK_ASPI_ADDRESS_ZERO);
  std::vector<uint8_t> out(1024), in(1024, 0);
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i * 7);
  ASSERT_EQ(udisk_WriteSectors(h0, 10, 2, out.data()), 1);
  ASSERT_EQ(udisk_ReadSectors(h0, 10, 2, in.data()), 1);
  EXPECT_EQ(in, out);
  EXPECT_EQ(udisk_GetCapacity(udisk_GetDeviceHandle(1), 0x85), 262144u);
  EXPECT_EQ(udisk_GetSensorInputs(g_udiskSlots[21].handle), 0x05);

  // A CHECK CONDITION comes back as an error status: the command fails.
  const UdiskHandle h1 = udisk_GetDeviceHandle(1);
  rig->Drive("d1")->AddFault({SCSI_TEST_UNIT_READY, -1, -1, sim::FaultKind::CheckCondition, true, 0});
  EXPECT_EQ(udisk_TestUnitReady(h1), 0);
  EXPECT_EQ(udisk_TestUnitReady(h1), 1);

  // Unloading the manager frees the DLL.
  udisk_CloseAll();
  EXPECT_EQ(g_aspiModule, nullptr);
  EXPECT_EQ(GetModuleHandleA("WNASPI32.DLL"), nullptr);
}

TEST_F(AspiDllFixture, RigWithoutAManagerHasNoLibrary) {
  Load("[rig]\nos=me\naspi=0\n[d0]\ntype=drive\naspi=0:0\n");
  EXPECT_EQ(udisk_LoadAspi(), ASPI_LOAD_NO_LIBRARY);
  EXPECT_EQ(UdiskDutCount(udisk_ScanDevices()), 0);
  EXPECT_EQ(GetModuleHandleA("WNASPI32.DLL"), nullptr);
}

TEST_F(AspiDllFixture, ManagerWithoutAdaptersIsUnloadedAgain) {
  Load("[rig]\nos=98\naspi=1\naspi_adapters=0\n");
  EXPECT_EQ(udisk_LoadAspi(), ASPI_LOAD_NO_ADAPTER);
  EXPECT_EQ(g_aspiModule, nullptr);
  EXPECT_EQ(GetModuleHandleA("WNASPI32.DLL"), nullptr);
}

}  // namespace
