#pragma once
// A simulated byte-bus drive on a rig of its own, the settings a production
// starts from, the class of each chip code, and the checks that a produced
// drive boots and serves its capacity. Shared by the Format-level tests.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "controllers/j90_6x.h"
#include "controllers/k410a.h"
#include "controllers/k420_byte.h"
#include "controllers/k462b.h"
#include "controllers/k464_byte.h"
#include "controllers/k46m.h"
#include "settings/byte_order.h"
#include "drive/pump.h"
#include "drive/storage_host.h"
#include "sim/bytebus_firmware.h"
#include "sim/rig.h"

namespace bytebus_test {

inline void DefaultSettings() {
  ResetMpSettings(&g_mpSettings);
  g_mpSettings.Check_ROM = 1;
  std::memset(&g_preformatOptions, 0, sizeof g_preformatOptions);
  PreformatOptions& p = g_preformatOptions;
  p.ID13 = 1;
  p.ID14 = 255;
  p.ID1 = 0x42;
  p.ID2 = 0x26;
  p.ID3 = 0xFFFF;
  p.ID4 = 0xFF;
  p.ID6 = 4;
  p.ID25Flags = 1;
  p.ID26 = 0xFF;
  p.ID27Flags = PFO5A_ID28;
  g_settingFlashMaker = 0;
  g_settingFlashSize = 0;
  g_settingFlashCount = 0;
  g_abortFlag = 0;
}

struct Geometry {
  const char* name;
  uint8_t chip;
  uint32_t ce, blocks;
  uint8_t device;
  std::vector<uint32_t> bad;
  uint32_t pages = 64;
  uint8_t maker = 0xEC;  // Samsung
  uint8_t third = 0x10;  // bit 2 clear: 64-page blocks
  uint8_t fifth = 0x44;  // bits 4-6: the plane size
  uint8_t fourth = 0x95;  // bits 0-1: the page size (1 = 2 KB)
};

inline sim::FlashChipId IdFor(const Geometry& g) {
  sim::FlashChipId id;
  const uint8_t b[6] = {g.maker, g.device, g.third, g.fourth, g.fifth, 0x00};
  std::memcpy(id.bytes, b, 6);
  return id;
}

class ByteBusRig {
 public:
  explicit ByteBusRig(const Geometry& g, bool ramFault = false, bool romFault = false, bool writeProtect = false) {
    sim::DriveConfig c;
    c.name = "dut";
    c.letter = 'E';
    c.chip = g.chip;
    c.writeProtect = writeProtect;
    dut = &rig.AddDrive(c);
    sim::ByteBusConfig bc;
    bc.chipCode = g.chip;
    bc.nand.ceCount = g.ce;
    bc.nand.blocksPerCe = g.blocks;
    bc.nand.pagesPerBlock = g.pages;
    bc.nand.pageSize = 2048;
    bc.id = IdFor(g);
    bc.factoryBad = g.bad;
    bc.ramFault = ramFault;
    bc.romFault = romFault;
    fw = sim::InstallByteBusFirmware(*dut, bc);
    udisk_SetHost(&rig);
    handle = rig.OpenVolume("\\\\.\\E:");
  }
  ~ByteBusRig() {
    rig.CloseHandle(handle);
    udisk_SetHost(nullptr);
  }
  sim::Rig rig;
  sim::DutDevice* dut = nullptr;
  std::shared_ptr<sim::ByteBusFirmware> fw;
  UdiskHandle handle = UDISK_NO_HANDLE;
};

// The operator's stop, raised while the drive's controller works on the
// (skip + 1)-th command the rule matches; that command then completes as
// usual. No clock: the command waits at a gate until the stop is up.
class StopDuring {
 public:
  StopDuring(sim::DutDevice& dut, sim::FaultRule rule) : gate_(std::make_shared<sim::CommandGate>()) {
    rule.kind = sim::FaultKind::Hold;
    dut.AddHold(rule, gate_);
    thread_ = std::thread([g = gate_] {
      g->WaitForArrivals(1);
      g_abortFlag = 1;
      g->Open();
    });
  }
  ~StopDuring() {
    // A command that never came: the gate is passed here so the thread ends.
    gate_->Open();
    gate_->Pass();
    thread_.join();
    g_abortFlag = 0;
  }
  StopDuring(const StopDuring&) = delete;
  StopDuring& operator=(const StopDuring&) = delete;

 private:
  std::shared_ptr<sim::CommandGate> gate_;
  std::thread thread_;
};

// A rule for the (n + 1)-th command of one vendor flash operation.
inline sim::FaultRule NthFlashOp(uint8_t op, uint32_t n) {
  sim::FaultRule f;
  f.opcode = 0xFF;
  f.sub = VC_FLASH_ACCESS;
  f.param = op;
  f.skip = n;
  return f;
}

inline std::unique_ptr<qel::COldGenByteDrive> MakeDrive(uint8_t chip, UdiskHandle h) {
  switch (chip) {
    case 0x60:
    case 0x61:
    case 0x62:
      return std::make_unique<CJ90_6X>(h);
    case 0x70:
    case 0x71:
    case 0x72:
    case 0x77:
    case 0x78:
      return std::make_unique<CK46m>(h);
    case 0x74:
    case 0x76:
      return std::make_unique<CK462B>(h);
    case 0x75:
      return std::make_unique<CK410A>(h);
    case 0x81:
      return std::make_unique<CK420Byte>(h);
    default:
      return std::make_unique<CK464Byte>(h);
  }
}


// After a Format the firmware boots from what was written and serves a disk
// of exactly the capacity the SYSBOOT page and the CIS state.
inline void ExpectProducedDrive(ByteBusRig& r, qel::COldGenByteDrive& d, const Geometry& g) {
  ASSERT_TRUE(r.fw->Booted()) << r.fw->BootFailure();
  const sim::SysAreaMap m = r.fw->BootMap();
  const std::vector<uint8_t>& cis = r.fw->Cis();
  ASSERT_EQ(0, std::memcmp(cis.data(), "USBC", 4));
  EXPECT_EQ(qel::GetLE32(cis.data() + 385), m.capacitySectors);
  EXPECT_EQ(uint32_t(d.cisDataValue), m.capacitySectors);
  EXPECT_EQ(qel::GetLE32(cis.data() + 393), uint32_t(d.backupBlock));

  CommandBlock cap = CommandBlock::Op(SCSI_READ_CAPACITY10);
  uint8_t reply[8] = {};
  ASSERT_EQ(d.SendCommand(cap, reply, 8, DATA_IN), 1);
  EXPECT_EQ(qel::GetBE32(reply) + 1, m.capacitySectors);
  EXPECT_EQ(qel::GetBE32(reply + 4), 512u);

  std::set<uint16_t> seen;
  std::set<uint16_t> system(m.systemBlocks.begin(), m.systemBlocks.end());
  if (cis[397] == 4) {
    // Chips 0x83/0x87: four extra-reserved blocks named in the CIS, below 0x100.
    for (int i = 0; i < 4; ++i) {
      const uint16_t b = qel::GetBE16(cis.data() + 398 + 2 * i);
      EXPECT_LE(b, 0xFF);
      EXPECT_EQ(system.count(b), 1u) << "reserved block " << b;
    }
  }
  const uint32_t backup = uint32_t(d.backupBlock) / (g.pages * 4);
  std::set<uint32_t> bad(g.bad.begin(), g.bad.end());
  for (uint16_t b : m.logicalToPhysical) {
    EXPECT_TRUE(seen.insert(b).second) << "block " << b << " mapped twice";
    EXPECT_EQ(bad.count(b), 0u) << b;
    EXPECT_EQ(system.count(b), 0u) << b;
    EXPECT_NE(b, backup);
  }

  // Data written through the disk reads back.
  std::vector<uint8_t> out(1024), in(1024, 0);
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i * 7 + 3);
  const uint32_t lba = m.capacitySectors / 2 + 1;
  CommandBlock w = CommandBlock::Op(SCSI_WRITE10);
  qel::PutBE32(&w.b[2], lba);
  qel::PutBE16(&w.b[7], 2);
  ASSERT_EQ(d.SendCommand(w, out.data(), 1024, DATA_OUT), 1);
  CommandBlock rd = CommandBlock::Op(SCSI_READ10);
  qel::PutBE32(&rd.b[2], lba);
  qel::PutBE16(&rd.b[7], 2);
  ASSERT_EQ(d.SendCommand(rd, in.data(), 1024, DATA_IN), 1);
  EXPECT_EQ(in, out);
}

}  // namespace bytebus_test
