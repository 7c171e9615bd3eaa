#pragma once
// A simulated K450-family drive on a rig of its own, an ISP file whose name
// fits its flash, and the checks that a produced drive boots and serves the
// capacity its CIS states.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "controllers/k450_byte.h"
#include "settings/byte_order.h"
#include "k470_fixture.h"
#include "sim/k450_firmware.h"
#include "sim/k450_isp_image.h"
#include "sim/rig.h"

namespace k450test {

using k470test::Count;
using k470test::CopyText;

struct Geometry {
  const char* name;
  const char* part;
  uint32_t ce;
  std::vector<uint32_t> bad;
  const char* ispName;  // the ISP file's name (its tag must fit the flash)
};

class Drive {
 public:
  explicit Drive(const Geometry& g, uint8_t chip = 0xC0, uint8_t otherCeFifthId = 0) {
    sim::DriveConfig c;
    c.name = "dut";
    c.letter = 'E';
    c.chip = chip;
    dut = &rig.AddDrive(c);
    sim::K450Config k;
    k.chipCode = chip;
    k.part = g.part;
    k.ceCount = g.ce;
    k.factoryBad = g.bad;
    k.otherCeFifthId = otherCeFifthId;
    fw = sim::InstallK450Firmware(*dut, k);
    udisk_SetHost(&rig);
    handle = rig.OpenVolume("\\\\.\\E:");
    k470test::DefaultSettings();
    SetIsp(g.ispName, sim::BuildK450IspFile(1, 0x23));
  }
  ~Drive() {
    rig.CloseHandle(handle);
    udisk_SetHost(nullptr);
  }
  void SetIsp(const std::string& name, const std::vector<uint8_t>& bytes) {
    ispPath = dir.File(name, bytes);
    CopyText(g_mpSettings.IspCode, sizeof g_mpSettings.IspCode, ispPath);
  }
  std::unique_ptr<CK450Byte> Make() {
    auto d = std::make_unique<CK450Byte>(handle);
    d->logText = &log;
    return d;
  }
  sim::Rig rig;
  sim::DutDevice* dut = nullptr;
  std::shared_ptr<sim::K450Firmware> fw;
  UdiskHandle handle = UDISK_NO_HANDLE;
  k470test::TempDir dir;
  std::string ispPath;
  std::string log;
};

// After a Format the controller has booted from what was written: it serves
// exactly the capacity the CIS states through blocks that are neither bad
// nor system blocks nor mapped twice, and data written reads back.
inline void ExpectProducedDrive(Drive& r, CK450Byte& d, const Geometry& g) {
  ASSERT_TRUE(r.fw->Booted()) << r.fw->BootFailure() << "\n" << r.log;
  const sim::K450BootMap m = r.fw->BootMap();
  EXPECT_EQ(m.capacity, d.maxLba);
  EXPECT_EQ(m.backupAddress, uint32_t(d.backupBlock));
  EXPECT_EQ(m.windows, d.windowsBuilt);
  EXPECT_EQ(m.isp[1], 0x23);

  CommandBlock cap = CommandBlock::Op(SCSI_READ_CAPACITY10);
  uint8_t reply[8] = {};
  ASSERT_EQ(d.SendCommand(cap, reply, 8, DATA_IN), 1);
  EXPECT_EQ(qel::GetBE32(reply) + 1, m.capacity);

  const std::set<uint16_t> system(m.systemBlocks.begin(), m.systemBlocks.end());
  const std::set<uint32_t> bad(g.bad.begin(), g.bad.end());
  const uint32_t backup = d.BlockOfAddress(uint32_t(d.backupBlock));
  std::set<uint16_t> seen;
  for (uint16_t b : m.logicalToPhysical) {
    EXPECT_TRUE(seen.insert(b).second) << "block " << b << " mapped twice";
    EXPECT_EQ(bad.count(b), 0u) << b;
    EXPECT_EQ(system.count(b), 0u) << b;
    EXPECT_NE(b, backup);
  }
  const uint32_t spb = m.sectorsPerBlock;
  for (uint32_t lba : {0u, spb - 1, m.capacity / 2 + 1, m.capacity - 2}) {
    std::vector<uint8_t> out(1024), in(1024, 0);
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i * 7 + lba);
    CommandBlock w = CommandBlock::Op(SCSI_WRITE10);
    qel::PutBE32(&w.b[2], lba);
    qel::PutBE16(&w.b[7], 2);
    ASSERT_EQ(d.SendCommand(w, out.data(), 1024, DATA_OUT), 1) << lba;
    CommandBlock rd = CommandBlock::Op(SCSI_READ10);
    qel::PutBE32(&rd.b[2], lba);
    qel::PutBE16(&rd.b[7], 2);
    ASSERT_EQ(d.SendCommand(rd, in.data(), 1024, DATA_IN), 1) << lba;
    EXPECT_EQ(in, out) << lba;
  }
  // The marks survive the writes: the controller boots again.
  d.ResetController();
  EXPECT_TRUE(r.fw->Booted()) << r.fw->BootFailure();
}

}  // namespace k450test
