// K470-family drives produced at once, one worker thread each: every drive
// ends with exactly the system area it gets when produced alone, and its
// SETTING page carries its own cluster offset and format flag; the shared
// settings records are only read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "controllers/k470_byte.h"
#include "settings/byte_order.h"
#include "drive/pump.h"
#include "drive/storage_host.h"
#include "sim/k470_firmware.h"
#include "sim/rig.h"

namespace {

// Puts both global records into a known state; it must run before the test takes its snapshots.
// The reset and the memset come first, since the assignments after them override single fields.
void Settings() {
  ResetMpSettings(&g_mpSettings);
  g_mpSettings.Check_ROM = 1;
  g_mpSettings.ACTL = -1;
  for (int i = 0; i < 10; ++i) g_mpSettings.MarkBadFirst[i] = g_mpSettings.MarkBadLast[i] = -1;
  std::memset(&g_preformatOptions, 0, sizeof g_preformatOptions);
  PreformatOptions& p = g_preformatOptions;
  p.ID13 = 1;
  p.ID14 = 255;
  p.ID1 = 66;
  p.ID2 = 38;
  p.ID3 = 0xFFFF;
  p.ID4 = 0xFF;
  p.ID6 = 4;
  p.ID22 = 0xD3;
  p.ID25Flags = 0x05;
  p.ID27Flags = PFO5A_ID28;
  p.ID32 = 15;
  // Working bytes a Format must not use to hand its values around.
  p.ClusterOffset = 0x1234;
  // The test expects 1 in byte 0x20 of the SETTING page, so a flag taken from this record would
  // show up as 0.
  p.FormatFlag = 0;
  g_abortFlag = 0;
}

struct Dut {
  uint8_t chip;
  const char* part;
  uint32_t ce;
  std::vector<uint32_t> bad;
};

// Builds eight drives that differ in chip, CE count or number of bad blocks. Drive 5, for example,
// gets chip 0xA6, part K9G8G08, two CEs and ten bad blocks 9, 46, ..., 342; drive 0 gets none.
std::vector<Dut> Duts() {
  const char* parts[4] = {"K9F2G08", "K9G8G08", "MT29F16G", "K9F1G08"};
  const uint8_t chips[4] = {0xA2, 0xA6, 0xA5, 0xA0};
  std::vector<Dut> v;
  for (uint32_t i = 0; i < 8; ++i) {
    Dut d{chips[i % 4], parts[i % 4], 1 + i / 4, {}};
    for (uint32_t k = 0; k < 2 * i; ++k) d.bad.push_back(9 + k * 37);
    v.push_back(d);
  }
  return v;
}

// What one production leaves behind. The fields after booted keep their defaults when the drive
// does not boot.
struct Produced {
  int result = 0;
  uint8_t errorCode = 0;
  bool booted = false;
  uint32_t capacity = 0;
  std::vector<uint8_t> boot, setting;
  std::vector<uint16_t> map;
  uint16_t clusterOffset = 0;
};

// A rig with its drives, where index i means the same drive in every vector. Only one may live at
// a time, because the constructor installs its rig as the global host and the destructor clears
// it.
class Line {
 public:
  explicit Line(const std::vector<Dut>& duts) {
    for (size_t i = 0; i < duts.size(); ++i) {
      sim::DriveConfig c;
      c.name = "dut" + std::to_string(i);
      c.letter = char('E' + i);
      c.chip = duts[i].chip;
      sim::DutDevice& dev = rig_.AddDrive(c);
      sim::K470Config k;
      k.chipCode = duts[i].chip;
      k.part = duts[i].part;
      k.ceCount = duts[i].ce;
      k.factoryBad = duts[i].bad;
      // The seed depends on the index alone, so a second Line built from the same list simulates
      // the same flash.
      k.seed = uint32_t(i + 1);
      fw_.push_back(sim::InstallK470Firmware(dev, k));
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

  // Runs in the calling thread with a drive object of its own and touches only entry i, so calls
  // with different i may overlap.
  Produced Format(size_t i) {
    Produced p;
    CK470Byte d(handles_[i]);
    std::string log;
    d.logText = &log;
    p.result = d.Format();
    p.errorCode = d.errorCode;
    p.clusterOffset = d.options.ClusterOffset;
    sim::K470Firmware& fw = *fw_[i];
    p.booted = fw.Booted();
    // Leaves setting empty, so callers must check booted before they index into it.
    if (!p.booted) return p;
    const sim::K470BootMap m = fw.BootMap();
    p.capacity = m.capacity;
    p.map = m.logicalToPhysical;
    p.setting = m.settingPage;
    std::vector<uint8_t> page(2560);
    fw.ReadSystemPage(m.bootBlock, m.bootPage, page.data());
    // The last 512 bytes of the buffer are left out of the comparison.
    p.boot.assign(page.begin(), page.begin() + 2048);
    return p;
  }

 private:
  sim::Rig rig_;
  std::vector<std::shared_ptr<sim::K470Firmware>> fw_;
  std::vector<UdiskHandle> handles_;
};

TEST(K470Parallel, DrivesAtOnceEachGetTheirOwnSystemArea) {
  const std::vector<Dut> duts = Duts();
  Settings();
  const PreformatOptions options = g_preformatOptions;
  // Raw bytes, taken before the first Format, so the closing memcmp covers both runs.
  std::vector<uint8_t> settings(reinterpret_cast<const uint8_t*>(&g_mpSettings),
                                reinterpret_cast<const uint8_t*>(&g_mpSettings) + sizeof g_mpSettings);

  std::vector<Produced> alone(duts.size());
  {
    // The inner scope destroys this Line before the next one is built; otherwise its destructor
    // would clear the host of the second run.
    Line line(duts);
    for (size_t i = 0; i < duts.size(); ++i) alone[i] = line.Format(i);
  }
  std::vector<Produced> together(duts.size());
  {
    Line line(duts);
    std::vector<std::thread> workers;
    // The index is captured by value because the loop goes on changing it. Each worker writes its
    // own element of a vector that is already full size, so no lock is needed.
    for (size_t i = 0; i < duts.size(); ++i) workers.emplace_back([&, i] { together[i] = line.Format(i); });
    for (std::thread& t : workers) t.join();
  }

  std::vector<uint16_t> offsets;
  for (size_t i = 0; i < duts.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(alone[i].result, 1) << int(alone[i].errorCode);
    ASSERT_TRUE(alone[i].booted);
    EXPECT_EQ(together[i].result, 1) << int(together[i].errorCode);
    ASSERT_TRUE(together[i].booted);
    EXPECT_EQ(together[i].capacity, alone[i].capacity);
    EXPECT_EQ(together[i].boot, alone[i].boot);
    EXPECT_EQ(together[i].setting, alone[i].setting);
    EXPECT_EQ(together[i].map, alone[i].map);
    // The SETTING page: this drive's format flag and cluster offset.
    EXPECT_EQ(qel::GetLE16(together[i].setting.data() + 0x24), together[i].clusterOffset);
    EXPECT_EQ(together[i].setting[0x20], 1);
    offsets.push_back(together[i].clusterOffset);
  }
  // The drives differ, and so do their offsets: none came from another.
  std::sort(offsets.begin(), offsets.end());
  // unique drops only neighbouring duplicates, hence the sort. Offsets 5, 5, 9 would leave two
  // values and pass; eight equal ones leave one and fail.
  EXPECT_GT(std::unique(offsets.begin(), offsets.end()) - offsets.begin(), 1);
  EXPECT_EQ(0, std::memcmp(&g_preformatOptions, &options, sizeof options));
  EXPECT_EQ(0, std::memcmp(&g_mpSettings, settings.data(), settings.size()));
}

}  // namespace
