// Sixteen byte-bus drives (and sixteen of the two-chip bus) produced at
// once, one worker thread each, as the production run does: every drive must end with exactly the system area and
// CIS it gets when produced alone. The values a Format computes for its own
// drive (cluster offset, timing byte, format flag, extra-reserved blocks)
// must never travel to another drive through the shared settings records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "controllers/j90_6x.h"
#include "controllers/k410a.h"
#include "controllers/k410ap.h"
#include "controllers/k420_byte.h"
#include "controllers/k420_parallel.h"
#include "controllers/k462b.h"
#include "controllers/k462bp.h"
#include "controllers/k464_byte.h"
#include "controllers/k464_parallel.h"
#include "controllers/k46m.h"
#include "controllers/k46m_parallel.h"
#include "settings/byte_order.h"
#include "drive/pump.h"
#include "drive/storage_host.h"
#include "sim/bytebus_firmware.h"
#include "sim/rig.h"

namespace {

void Settings() {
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
  // Working bytes a Format must not use to hand its values around.
  p.OldFormatByte1D = 0x5C;
  p.ClusterOffset = 0x1234;
  p.FormatFlag = 0;
  g_abortFlag = 0;
}

struct Dut {
  uint8_t chip;
  uint32_t ce, blocks;
  uint8_t device;
  std::vector<uint32_t> bad;
  bool pairs = false;  // two chips per CE (blocks per chip), the parallel classes
};

// Sixteen different drives of every system-area form: capacities (and so
// cluster offsets) differ, and the 0x83 ones carry extra-reserved blocks in
// their CIS.
std::vector<Dut> Duts(bool pairs = false) {
  std::vector<Dut> v;
  const uint8_t chips[8] = {0x81, 0x86, 0x83, 0x75, 0x71, uint8_t(pairs ? 0x77 : 0x61), 0x76, 0x74};
  for (uint32_t i = 0; i < 16; ++i) {
    Dut d;
    d.pairs = pairs;
    d.chip = chips[i % 8];
    d.ce = 1 + (i / 8);
    // (Two-chip drives have twice the blocks for their chip count.)
    d.blocks = (i % 3 == 0 && !pairs) ? 2048 : 1024;
    d.device = d.blocks == 2048 ? 0xDA : 0xF1;
    // Factory-bad blocks spread over the flash. On 0x83 they go bad in whole
    // pairs: a lone good partner is taken before the extra-reserved blocks,
    // which must come from below 0x100.
    for (uint32_t k = 0; k < 3 * i; ++k) {
      const uint32_t b = 7 + k * 29 % ((pairs ? 2 : 1) * d.ce * d.blocks - 8);
      if (pairs && std::count(d.bad.begin(), d.bad.end(), b)) continue;
      d.bad.push_back(b);
      // On the two-chip bus a block goes bad with its partner on the other
      // chip: a lone block would find no partner on a chip where every
      // other block is good, and the pairs would run out before the
      // capacity the bad-block count allows.
      if (pairs) d.bad.push_back(b / d.blocks % 2 ? b - d.blocks : b + d.blocks);
      else if (d.chip == 0x83) d.bad.push_back(b ^ 1);
    }
    v.push_back(d);
  }
  return v;
}

// What a produced drive holds where its firmware reads it.
struct Produced {
  int result = 0;
  uint8_t errorCode = 0;
  bool booted = false;
  uint32_t capacity = 0;
  std::vector<uint8_t> sysboot;  // page 0 of the SYSBOOT block (data part)
  std::vector<uint8_t> cisHead;  // CIS bytes 0-511 (the tool text with its clock follows)
  std::vector<uint16_t> map;
};

class Line {
 public:
  explicit Line(const std::vector<Dut>& duts) {
    for (size_t i = 0; i < duts.size(); ++i) {
      sim::DriveConfig c;
      c.name = "dut" + std::to_string(i);
      c.letter = char('E' + i);
      c.chip = duts[i].chip;
      sim::DutDevice& dev = rig_.AddDrive(c);
      sim::ByteBusConfig bc;
      bc.chipCode = duts[i].chip;
      bc.nand.ceCount = duts[i].ce * (duts[i].pairs ? 2 : 1);
      bc.bus = duts[i].pairs ? sim::FlashBus::Parallel : sim::FlashBus::Byte;
      bc.nand.blocksPerCe = duts[i].blocks;
      bc.nand.pagesPerBlock = 64;
      bc.nand.pageSize = 2048;
      const uint8_t id[6] = {0xEC, duts[i].device, 0x10, 0x95, 0x44, 0x00};
      std::memcpy(bc.id.bytes, id, 6);
      bc.factoryBad = duts[i].bad;
      bc.seed = uint32_t(i + 1);
      fw_.push_back(sim::InstallByteBusFirmware(dev, bc));
    }
    udisk_SetHost(&rig_);
    for (size_t i = 0; i < duts.size(); ++i) {
      const std::string path = std::string("\\\\.\\") + char('E' + i) + ":";
      handles_.push_back(rig_.OpenVolume(path.c_str()));
    }
  }
  ~Line() {
    for (UdiskHandle h : handles_) rig_.CloseHandle(h);
    udisk_SetHost(nullptr);
  }

  // Drive i's controller works on a matching command until the gate opens.
  void Hold(size_t i, const sim::FaultRule& rule, std::shared_ptr<sim::CommandGate> gate) {
    rig_.Drive("dut" + std::to_string(i))->AddHold(rule, std::move(gate));
  }

  Produced Format(size_t i, uint8_t chip, bool pairs) {
    Produced p;
    std::unique_ptr<qel::COldGenByteDrive> d;
    if (pairs && chip == 0x81)
      d = std::make_unique<CK420ParallelByte>(handles_[i]);
    else if (pairs && chip == 0x75)
      d = std::make_unique<CK410AP>(handles_[i]);
    else if (pairs && (chip == 0x71 || chip == 0x77))
      d = std::make_unique<CK46mParallelByte>(handles_[i]);
    else if (pairs && (chip == 0x74 || chip == 0x76))
      d = std::make_unique<CK462Bp>(handles_[i]);
    else if (pairs)
      d = std::make_unique<CK464ParallelByte>(handles_[i]);
    else if (chip == 0x81)
      d = std::make_unique<CK420Byte>(handles_[i]);
    else if (chip == 0x75)
      d = std::make_unique<CK410A>(handles_[i]);
    else if (chip == 0x71)
      d = std::make_unique<CK46m>(handles_[i]);
    else if (chip == 0x61)
      d = std::make_unique<CJ90_6X>(handles_[i]);
    else if (chip == 0x74 || chip == 0x76)
      d = std::make_unique<CK462B>(handles_[i]);
    else
      d = std::make_unique<CK464Byte>(handles_[i]);
    std::string log;
    d->logText = &log;
    p.result = d->Format();
    p.errorCode = d->errorCode;
    sim::ByteBusFirmware& fw = *fw_[i];
    p.booted = fw.Booted();
    if (!p.booted) return p;
    const sim::SysAreaMap m = fw.BootMap();
    p.capacity = m.capacitySectors;
    p.map = m.logicalToPhysical;
    std::vector<uint8_t> data(2048), spare(64);
    const uint32_t perCe = d->blocksPerChip;
    fw.Flash().Nand().ReadPage({m.sysbootBlock / perCe, m.sysbootBlock % perCe, 0}, data.data(), spare.data());
    p.sysboot = data;
    p.cisHead.assign(fw.Cis().begin(), fw.Cis().begin() + 512);
    return p;
  }

 private:
  sim::Rig rig_;
  std::vector<std::shared_ptr<sim::ByteBusFirmware>> fw_;
  std::vector<UdiskHandle> handles_;
};

void ProduceAloneAndTogether(const std::vector<Dut>& duts) {
  Settings();
  const PreformatOptions before = g_preformatOptions;

  // Each drive alone.
  std::vector<Produced> alone(duts.size());
  {
    Line line(duts);
    for (size_t i = 0; i < duts.size(); ++i) alone[i] = line.Format(i, duts[i].chip, duts[i].pairs);
  }
  // All of them at once, on drives fresh from the factory.
  std::vector<Produced> together(duts.size());
  {
    Line line(duts);
    std::vector<std::thread> workers;
    for (size_t i = 0; i < duts.size(); ++i)
      workers.emplace_back([&, i] { together[i] = line.Format(i, duts[i].chip, duts[i].pairs); });
    for (std::thread& t : workers) t.join();
  }

  std::vector<uint32_t> capacities;
  for (size_t i = 0; i < duts.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(alone[i].result, 1) << int(alone[i].errorCode);
    ASSERT_TRUE(alone[i].booted);
    EXPECT_EQ(together[i].result, 1) << int(together[i].errorCode);
    ASSERT_TRUE(together[i].booted);
    EXPECT_EQ(together[i].capacity, alone[i].capacity);
    EXPECT_EQ(together[i].sysboot, alone[i].sysboot);
    EXPECT_EQ(together[i].cisHead, alone[i].cisHead);
    EXPECT_EQ(together[i].map, alone[i].map);
    EXPECT_EQ(qel::GetLE32(together[i].cisHead.data() + 385), together[i].capacity);
    capacities.push_back(alone[i].capacity);
  }
  // The drives really differ, so a value taken from a neighbour would show.
  std::sort(capacities.begin(), capacities.end());
  EXPECT_GT(std::unique(capacities.begin(), capacities.end()) - capacities.begin(), 8);
  // The shared records were only read.
  EXPECT_EQ(std::memcmp(&before, &g_preformatOptions, sizeof before), 0);
}

TEST(ByteBusParallel, SixteenDrivesAtOnceEachGetTheirOwnSystemArea) { ProduceAloneAndTogether(Duts()); }

TEST(ByteBusParallel, SixteenPairBusDrivesAtOnceEachGetTheirOwnSystemArea) { ProduceAloneAndTogether(Duts(true)); }

// One drive's controller busy on a single command for as long as it takes:
// the other drive's whole Format runs meanwhile, so nothing on the host or
// on the bus is held across a command of another drive.
TEST(ByteBusParallel, ADriveBusyOnOneCommandHoldsNoOtherDriveBack) {
  Settings();
  std::vector<Dut> duts = Duts();
  duts.resize(2);
  Line line(duts);
  auto gate = std::make_shared<sim::CommandGate>();
  sim::FaultRule busy;
  busy.opcode = 0xFF;  // a vendor command well inside the low-level format
  busy.skip = 40;
  line.Hold(0, busy, gate);
  Produced held;
  std::thread worker([&] { held = line.Format(0, duts[0].chip, false); });
  gate->WaitForArrivals(1);
  const Produced other = line.Format(1, duts[1].chip, false);
  gate->Open();
  worker.join();
  EXPECT_EQ(other.result, 1) << int(other.errorCode);
  EXPECT_TRUE(other.booted);
  EXPECT_EQ(held.result, 1) << int(held.errorCode);
  EXPECT_TRUE(held.booted);
}

}  // namespace
