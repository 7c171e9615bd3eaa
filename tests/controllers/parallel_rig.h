#pragma once
// A simulated two-chip (parallel bus) drive built from a rig file, the class
// of each chip code on that bus, and the checks that a produced drive boots,
// maps its data over chip pairs and serves its capacity.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bytebus_rig.h"
#include "controllers/k410ap.h"
#include "controllers/k420_parallel.h"
#include "controllers/k462bp.h"
#include "controllers/k464_parallel.h"
#include "controllers/k46m_parallel.h"
#include "sim/rig_file.h"

namespace parallel_test {

// ce chip enables of two chips each, `blocks` blocks per chip; bad blocks
// numbered over the chips in order (chip A of CE 0, chip B of CE 0, ...).
struct PairGeometry {
  const char* name;
  uint8_t chip;
  uint32_t ce, blocks;
  uint8_t device;
  std::vector<uint32_t> bad;
  uint32_t pages = 64;
};

inline std::string RigText(const PairGeometry& g, const std::string& extra = "") {
  std::string bad;
  for (uint32_t b : g.bad) bad += (bad.empty() ? "" : ", ") + std::to_string(b);
  char id[64];
  std::snprintf(id, sizeof id, "EC %02X 10 95 44 00", g.device);
  std::string t = "[rig]\nclock = virtual\n[dut]\ntype = drive\nletter = E\n";
  t += "chip = " + std::to_string(g.chip) + "\nflash = parallel\n";
  t += "flash_ce = " + std::to_string(g.ce) + "\nflash_blocks = " + std::to_string(g.blocks) + "\n";
  t += "flash_pages = " + std::to_string(g.pages) + "\nflash_id = " + id + "\n";
  if (!bad.empty()) t += "flash_bad = " + bad + "\n";
  return t + extra;
}

class ParallelRig {
 public:
  explicit ParallelRig(const PairGeometry& g, const std::string& extra = "") {
    std::string err;
    rig = sim::BuildRig(RigText(g, extra), &err);
    if (!rig) {
      ADD_FAILURE() << err;
      return;
    }
    dut = rig->Drive("dut");
    fw = rig->ByteBus("dut");
    udisk_SetHost(rig.get());
    handle = rig->OpenVolume("\\\\.\\E:");
  }
  ~ParallelRig() {
    if (rig) rig->CloseHandle(handle);
    udisk_SetHost(nullptr);
  }
  sim::NandArray& Nand() { return fw->Flash().Nand(); }

  std::unique_ptr<sim::Rig> rig;
  sim::DutDevice* dut = nullptr;
  sim::ByteBusFirmware* fw = nullptr;
  UdiskHandle handle = UDISK_NO_HANDLE;
};

inline std::unique_ptr<qel::COldGenParallelDrive> MakeParallelDrive(uint8_t chip, UdiskHandle h) {
  switch (chip) {
    case 0x71:
    case 0x72:
    case 0x77:
    case 0x78:
      return std::make_unique<CK46mParallelByte>(h);
    case 0x74:
    case 0x76:
      return std::make_unique<CK462Bp>(h);
    case 0x75:
      return std::make_unique<CK410AP>(h);
    case 0x81:
      return std::make_unique<CK420ParallelByte>(h);
    default:
      return std::make_unique<CK464ParallelByte>(h);
  }
}

// After a Format the firmware boots from what was written; every logical
// block pair is a chip-A and a chip-B block of one chip enable, none bad,
// none the firmware keeps for itself, and data written through the disk
// lands on both chips and reads back.
inline void ExpectProducedPairDrive(ParallelRig& r, qel::COldGenParallelDrive& d, const PairGeometry& g) {
  ASSERT_TRUE(r.fw->Booted()) << r.fw->BootFailure();
  const sim::SysAreaMap m = r.fw->BootMap();
  const std::vector<uint8_t> cis = r.fw->CisCopy();
  ASSERT_EQ(0, std::memcmp(cis.data(), "USBC", 4));
  EXPECT_EQ(qel::GetLE32(cis.data() + 385), m.capacitySectors);
  EXPECT_EQ(uint32_t(d.cisDataValue), m.capacitySectors);
  EXPECT_EQ(qel::GetLE32(cis.data() + 393), uint32_t(d.backupBlock));

  CommandBlock cap = CommandBlock::Op(SCSI_READ_CAPACITY10);
  uint8_t reply[8] = {};
  ASSERT_EQ(d.SendCommand(cap, reply, 8, DATA_IN), 1);
  EXPECT_EQ(qel::GetBE32(reply) + 1, m.capacitySectors);

  const uint32_t backup = uint32_t(d.backupBlock) / (g.pages * 4);
  EXPECT_EQ(backup / g.blocks % 2, 0u) << "BACKUP block on chip B";
  std::set<uint32_t> bad(g.bad.begin(), g.bad.end());
  std::set<uint16_t> system(m.systemBlocks.begin(), m.systemBlocks.end());
  std::set<uint16_t> seen;
  ASSERT_EQ(m.logicalToPhysical.size() % 2, 0u);
  for (size_t l = 0; l < m.logicalToPhysical.size(); ++l) {
    const uint16_t b = m.logicalToPhysical[l];
    EXPECT_TRUE(seen.insert(b).second) << "block " << b << " mapped twice";
    EXPECT_EQ(bad.count(b), 0u) << b;
    EXPECT_EQ(system.count(b), 0u) << b;
    EXPECT_NE(b, backup);
    EXPECT_NE(b, backup + g.blocks);
    const uint32_t chip = b / g.blocks;
    EXPECT_EQ(chip % 2, l % 2) << "logical " << l << " on chip " << chip;
    if (l % 2) {
      EXPECT_EQ(chip, m.logicalToPhysical[l - 1] / g.blocks + 1u) << "pair " << l / 2;
    }
  }

  // Two sectors across the middle of a pair's page pair, then the last ones.
  for (uint32_t lba : {m.capacitySectors / 2 + 3, m.capacitySectors - 2}) {
    std::vector<uint8_t> out(1024), in(1024, 0);
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i * 7 + lba);
    CommandBlock w = CommandBlock::Op(SCSI_WRITE10);
    qel::PutBE32(&w.b[2], lba);
    qel::PutBE16(&w.b[7], 2);
    ASSERT_EQ(d.SendCommand(w, out.data(), 1024, DATA_OUT), 1);
    CommandBlock rd = CommandBlock::Op(SCSI_READ10);
    qel::PutBE32(&rd.b[2], lba);
    qel::PutBE16(&rd.b[7], 2);
    ASSERT_EQ(d.SendCommand(rd, in.data(), 1024, DATA_IN), 1);
    EXPECT_EQ(in, out);
    // The even bytes went to chip A, the odd ones to chip B.
    const uint32_t spb = g.pages * 4;
    const uint32_t k = lba / (2 * spb), off = lba % (2 * spb);
    const uint16_t a = m.logicalToPhysical[2 * k], b = m.logicalToPhysical[2 * k + 1];
    std::vector<uint8_t> pa(2048), pb(2048), spare(64);
    ASSERT_EQ(r.Nand().ReadPage({a / g.blocks, a % g.blocks, off / 8}, pa.data(), spare.data()), sim::NandResult::Ok);
    ASSERT_EQ(r.Nand().ReadPage({b / g.blocks, b % g.blocks, off / 8}, pb.data(), spare.data()), sim::NandResult::Ok);
    const uint32_t at = (off % 8) * 256;
    EXPECT_EQ(pa[at], out[0]);
    EXPECT_EQ(pb[at], out[1]);
  }
}

}  // namespace parallel_test
