// K470-family drives on a rig with the simulated controller registered for
// their chip codes: each gets CEs of a part that fit its stated size, is
// producible and then serves a disk within that size.
#include <gtest/gtest.h>

#include "sim/firmware_registry.h"
#include "tests/controllers/k470_fixture.h"

namespace {
using namespace k470test;

TEST(K470Rig, RegisteredControllerMakesTheFamilyProducible) {
  DefaultSettings();
  const int reg = sim::RegisterK470Firmware();
  sim::Rig rig;
  struct Row {
    uint8_t chip;
    uint32_t sectors;
  } rows[] = {{0xA2, 1u << 19}, {0xA4, 1u << 22}, {0xA6, 1u << 21}, {0xA0, 1u << 20}};
  std::vector<sim::DutDevice*> duts;
  for (size_t i = 0; i < std::size(rows); ++i) {
    sim::DriveConfig c;
    c.name = "dut" + std::to_string(i);
    c.letter = char('E' + i);
    c.chip = rows[i].chip;
    c.capacitySectors = rows[i].sectors;
    duts.push_back(&rig.AddDrive(c));
  }
  sim::UnregisterFirmware(reg);
  // A drive added once the registration is gone has no K470 controller.
  sim::DriveConfig other;
  other.name = "late";
  other.letter = 'Q';
  other.chip = 0xA2;
  rig.AddDrive(other);
  udisk_SetHost(&rig);
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(int(rows[i].chip));
    const std::string path = std::string("\\\\.\\") + char('E' + i) + ":";
    UdiskHandle h = rig.OpenVolume(path.c_str());
    ASSERT_NE(h, UDISK_NO_HANDLE);
    std::string log;
    {
      CK470Byte d(h);
      d.logText = &log;
      ASSERT_EQ(d.Format(), 1) << log;
      uint8_t cap[8] = {};
      ASSERT_EQ(d.SendCommand(CommandBlock::Op(SCSI_READ_CAPACITY10), cap, 8, DATA_IN), 1);
      EXPECT_LE(qel::GetBE32(cap) + 1, rows[i].sectors);
      EXPECT_GT(qel::GetBE32(cap) + 1, rows[i].sectors / 2);
    }
    rig.CloseHandle(h);
  }
  UdiskHandle late = rig.OpenVolume("\\\\.\\Q:");
  std::string log;
  {
    CK470Byte d(late);
    d.logText = &log;
    EXPECT_EQ(d.Format(), 0);
  }
  rig.CloseHandle(late);
  udisk_SetHost(nullptr);
  DefaultSettings();
}

}  // namespace
