// J90 drives (3X, 4X and 5X) produced at once, one worker thread each: every
// drive must end with exactly the area, map and CIS it gets when produced
// alone. The pairing work areas and the 5X's whole-group toggle belong to one
// drive's Format and never meet another's.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "controllers/j90_3x.h"
#include "controllers/j90_4x.h"
#include "controllers/j90_5x.h"
#include "settings/byte_order.h"
#include "drive/pump.h"
#include "drive/storage_host.h"
#include "sim/j90_firmware.h"
#include "sim/rig.h"

namespace {

void Settings() {
  ResetMpSettings(&g_mpSettings);
  g_mpSettings.Check_ROM = 0;
  std::memset(&g_preformatOptions, 0, sizeof g_preformatOptions);
  g_preformatOptions.ID13 = 1;
  g_preformatOptions.ID27Flags = PFO5A_ID28;
  g_abortFlag = 0;
}

struct Dut {
  uint8_t chip;
  uint32_t blocks, pages;
  uint8_t device, third;
};

std::vector<Dut> Duts() {
  const Dut kinds[4] = {
      {0x32, 1024, 64, 0xF1, 0x00},
      {0x41, 4096, 32, 0x76, 0x20},
      {0x53, 2048, 64, 0x76, '$'},
      {0x51, 2048, 32, 0x75, 0x00},
  };
  std::vector<Dut> v;
  for (int i = 0; i < 8; ++i) v.push_back(kinds[i % 4]);
  return v;
}

struct Produced {
  int result = 0;
  uint8_t errorCode = 0;
  bool booted = false;
  uint32_t capacity = 0;
  std::vector<uint32_t> map;
  std::vector<uint8_t> cisHead;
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
      sim::J90Config jc;
      jc.chipCode = duts[i].chip;
      jc.nand.blocksPerCe = duts[i].blocks;
      jc.nand.pagesPerBlock = duts[i].pages;
      jc.nand.pageSize = duts[i].chip < 0x40 ? 2048 : 512;
      const uint8_t id[6] = {0xEC, duts[i].device, duts[i].third, 0x15, 0, 0};
      std::memcpy(jc.id.bytes, id, 6);
      // Different bad blocks on every drive.
      for (uint32_t k = 0; k < 4 * i; ++k) jc.factoryBad.push_back(5 + (k * 97 + i * 13) % (duts[i].blocks - 16));
      jc.seed = uint32_t(i + 1);
      fw_.push_back(sim::InstallJ90Firmware(dev, jc));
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

  Produced Format(size_t i, uint8_t chip) {
    Produced p;
    std::unique_ptr<qel::CJ90Drive> d;
    if (chip < 0x40) d = std::make_unique<CJ90_3X>(handles_[i]);
    else if (chip < 0x50) d = std::make_unique<CJ90_4X>(handles_[i]);
    else d = std::make_unique<CJ90_5X>(handles_[i]);
    std::string log;
    d->logText = &log;
    p.result = d->Format();
    p.errorCode = d->errorCode;
    p.booted = fw_[i]->Booted();
    if (!p.booted) return p;
    const sim::J90BootMap m = fw_[i]->BootMap();
    p.capacity = m.capacitySectors;
    p.map = m.logicalBlocks;
    p.cisHead.assign(fw_[i]->Cis().begin(), fw_[i]->Cis().begin() + 512);
    return p;
  }

 private:
  sim::Rig rig_;
  std::vector<std::shared_ptr<sim::J90Firmware>> fw_;
  std::vector<UdiskHandle> handles_;
};

TEST(J90Parallel, DrivesAtOnceEachGetTheirOwnArea) {
  const std::vector<Dut> duts = Duts();
  Settings();
  std::vector<Produced> alone(duts.size());
  {
    Line line(duts);
    for (size_t i = 0; i < duts.size(); ++i) alone[i] = line.Format(i, duts[i].chip);
  }
  std::vector<Produced> together(duts.size());
  {
    Line line(duts);
    std::vector<std::thread> workers;
    for (size_t i = 0; i < duts.size(); ++i)
      workers.emplace_back([&, i] { together[i] = line.Format(i, duts[i].chip); });
    for (std::thread& t : workers) t.join();
  }
  for (size_t i = 0; i < duts.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(alone[i].result, 1) << int(alone[i].errorCode);
    ASSERT_TRUE(alone[i].booted);
    EXPECT_EQ(together[i].result, 1) << int(together[i].errorCode);
    ASSERT_TRUE(together[i].booted);
    EXPECT_EQ(together[i].capacity, alone[i].capacity);
    EXPECT_EQ(together[i].map, alone[i].map);
    EXPECT_EQ(together[i].cisHead, alone[i].cisHead);
    EXPECT_EQ(qel::GetLE32(together[i].cisHead.data() + 385), together[i].capacity);
  }
  Settings();
}

}  // namespace
