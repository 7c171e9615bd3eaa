#pragma once
// A simulated J90 drive (chip codes 0x32/0x33, 0x41-0x43, 0x51/0x53/0x54) on
// a rig of its own, the class of each chip code, and the checks that a
// produced drive boots from what its Format wrote and serves its capacity.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bytebus_rig.h"
#include "controllers/j90_3x.h"
#include "controllers/j90_4x.h"
#include "controllers/j90_5x.h"
#include "sim/j90_firmware.h"

namespace j90_test {

using bytebus_test::DefaultSettings;

struct Geometry {
  const char* name;
  uint8_t chip;
  uint32_t ce;
  uint32_t blocks;       // per CE
  uint32_t pages;        // per block: 64 2 KB pages (3X), 32 or 64 512-byte pages
  uint8_t maker, device, third;
  std::vector<uint32_t> bad;
};

inline sim::J90Config ConfigFor(const Geometry& g) {
  sim::J90Config c;
  c.chipCode = g.chip;
  c.nand.ceCount = g.ce;
  c.nand.blocksPerCe = g.blocks;
  c.nand.pagesPerBlock = g.pages;
  c.nand.pageSize = g.chip < 0x40 ? 2048 : 512;
  const uint8_t id[6] = {g.maker, g.device, g.third, 0x15, 0x00, 0x00};
  std::memcpy(c.id.bytes, id, 6);
  c.factoryBad = g.bad;
  return c;
}

class J90Rig {
 public:
  explicit J90Rig(const Geometry& g, bool writeProtect = false) : J90Rig(ConfigFor(g), writeProtect) {}
  explicit J90Rig(const sim::J90Config& c, bool writeProtect = false) {
    sim::DriveConfig d;
    d.name = "dut";
    d.letter = 'E';
    d.chip = c.chipCode;
    d.writeProtect = writeProtect;
    dut = &rig.AddDrive(d);
    fw = sim::InstallJ90Firmware(*dut, c);
    udisk_SetHost(&rig);
    handle = rig.OpenVolume("\\\\.\\E:");
  }
  ~J90Rig() {
    rig.CloseHandle(handle);
    udisk_SetHost(nullptr);
  }
  sim::NandArray& Nand() { return fw->Flash().Nand(); }
  sim::Rig rig;
  sim::DutDevice* dut = nullptr;
  std::shared_ptr<sim::J90Firmware> fw;
  UdiskHandle handle = UDISK_NO_HANDLE;
};

inline std::unique_ptr<qel::CJ90Drive> MakeDrive(uint8_t chip, UdiskHandle h) {
  if (chip < 0x40) return std::make_unique<CJ90_3X>(h);
  if (chip < 0x50) return std::make_unique<CJ90_4X>(h);
  return std::make_unique<CJ90_5X>(h);
}

inline std::string FormatLog(qel::CJ90Drive& d, int* result) {
  std::string log;
  d.logText = &log;
  *result = d.Format();
  d.logText = nullptr;
  return log;
}

// After a Format the firmware boots from what was written and serves a disk
// of exactly the capacity the information page and the CIS state; data
// written through the disk reads back, at its start, middle and end.
inline void ExpectProducedDrive(J90Rig& r, qel::CJ90Drive& d, const Geometry& g) {
  ASSERT_TRUE(r.fw->Booted()) << r.fw->BootFailure();
  const sim::J90BootMap m = r.fw->BootMap();
  const std::vector<uint8_t>& cis = r.fw->Cis();
  ASSERT_EQ(0, std::memcmp(cis.data(), "USBC", 4));
  EXPECT_EQ(qel::GetLE32(cis.data() + 385), m.capacitySectors);
  EXPECT_EQ(uint32_t(d.cisDataValue), m.capacitySectors);
  EXPECT_EQ(qel::GetLE32(cis.data() + 393), uint32_t(d.backupBlock));
  EXPECT_GT(m.capacitySectors, 0u);

  CommandBlock cap = CommandBlock::Op(SCSI_READ_CAPACITY10);
  uint8_t reply[8] = {};
  ASSERT_EQ(d.SendCommand(cap, reply, 8, DATA_IN), 1);
  EXPECT_EQ(qel::GetBE32(reply) + 1, m.capacitySectors);

  // No factory-bad block carries data (the firmware refuses one too).
  const std::set<uint32_t> bad(g.bad.begin(), g.bad.end());
  for (uint32_t b : m.logicalBlocks) EXPECT_EQ(bad.count(b), 0u) << b;

  std::vector<uint8_t> out(1024), in(1024, 0);
  for (uint32_t lba : {0u, m.capacitySectors / 2 + 1, m.capacitySectors - 2}) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i * 7 + lba);
    CommandBlock w = CommandBlock::Op(SCSI_WRITE10);
    qel::PutBE32(&w.b[2], lba);
    qel::PutBE16(&w.b[7], 2);
    ASSERT_EQ(d.SendCommand(w, out.data(), 1024, DATA_OUT), 1);
    CommandBlock rd = CommandBlock::Op(SCSI_READ10);
    qel::PutBE32(&rd.b[2], lba);
    qel::PutBE16(&rd.b[7], 2);
    ASSERT_EQ(d.SendCommand(rd, in.data(), 1024, DATA_IN), 1);
    EXPECT_EQ(in, out) << "lba " << lba;
  }
  CommandBlock past = CommandBlock::Op(SCSI_READ10);
  qel::PutBE32(&past.b[2], m.capacitySectors);
  qel::PutBE16(&past.b[7], 1);
  EXPECT_EQ(d.SendCommand(past, in.data(), 512, DATA_IN), 0);
}

// A first production on which block `grown` fails its erase once: the
// drive is produced with that block out of its map and the fault is gone
// afterwards, so that only the stored map remembers it. *backup: the BACKUP
// block's address.
inline void ProduceWithAGrownBadBlock(J90Rig& r, const Geometry& g, uint32_t grown, int32_t* backup) {
  r.Nand().InjectEraseFail(0, grown);
  auto d = MakeDrive(g.chip, r.handle);
  int result = -1;
  const std::string log = FormatLog(*d, &result);
  ASSERT_EQ(result, 1) << log;
  *backup = d->backupBlock;
  ASSERT_GE(*backup, 0);
  EXPECT_EQ(d->badBlocks, int32_t(g.bad.size()) + 1);  // the factory-bad blocks and the grown one
  ASSERT_FALSE(CFlashDrive::MapBit(grown, d->goodBlockMap));
  r.Nand().ClearFaults();
}

}  // namespace j90_test
