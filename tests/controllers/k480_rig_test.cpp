// The shipped default rig with the K480 controller registered for its chip
// codes: every drive of the family on it is producible and then serves the
// disk its CIS states.
#include <gtest/gtest.h>

#include "settings/byte_order.h"
#include "sim/firmware_registry.h"
#include "tests/controllers/k480_fixture.h"

namespace {
using namespace k480test;

TEST(K480Rig, DefaultRigDrivesOfTheFamilyAreProducible) {
  DefaultSettings();
  IspFile isp;
  const int reg = sim::RegisterK480Firmware();
  std::string error;
  auto rig = sim::Rig::FromFile(std::string(QEL_SOURCE_DIR) + "/sim/rigs/default_rig.ini", &error);
  sim::UnregisterFirmware(reg);
  ASSERT_TRUE(rig) << error;
  udisk_SetHost(rig.get());
  int produced = 0;
  for (int i = 0; i < 16; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "dut%02d", i);
    sim::DutDevice* dut = rig->Drive(name);
    ASSERT_NE(dut, nullptr);
    if (dut->ChipCode() < 0xB0 || dut->ChipCode() > 0xB8) continue;
    SCOPED_TRACE(name);
    const std::string path = std::string("\\\\.\\") + dut->Config().letter + ":";
    UdiskHandle h = rig->OpenVolume(path.c_str());
    ASSERT_NE(h, UDISK_NO_HANDLE);
    std::string log;
    {
      CK480Byte d(h);
      d.logText = &log;
      d.statusItemId = 1012 + i;
      ASSERT_EQ(d.Format(), 1) << log;
      uint8_t cap[8] = {};
      ASSERT_EQ(d.SendCommand(CommandBlock::Op(SCSI_READ_CAPACITY10), cap, 8, DATA_IN), 1);
      EXPECT_LE(qel::GetBE32(cap) + 1, dut->Config().capacitySectors);
      EXPECT_GT(qel::GetBE32(cap) + 1, dut->Config().capacitySectors / 2);
    }
    rig->CloseHandle(h);
    ++produced;
  }
  udisk_SetHost(nullptr);
  EXPECT_EQ(produced, 11);
  DefaultSettings();
}

}  // namespace
