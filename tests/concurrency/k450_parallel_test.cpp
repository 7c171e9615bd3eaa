// K450 drives produced at once, one worker thread each: every drive ends
// with exactly the ROOT pages, tables and capacity it gets when produced
// alone, and the shared settings records are only read (the serial counter
// aside, which is shared by design).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "controllers/k450_byte.h"
#include "drive/pump.h"
#include "drive/storage_host.h"
#include "sim/k450_firmware.h"
#include "sim/k450_isp_image.h"
#include "sim/rig.h"

namespace {

struct Dut {
  const char* part;
  uint32_t ce;
  std::vector<uint32_t> bad;
};

std::vector<Dut> Duts() {
  const char* parts[3] = {"K9F2G08", "K9G8G08", "K9F2G08"};
  std::vector<Dut> v;
  for (uint32_t i = 0; i < 6; ++i) {
    Dut d{parts[i % 3], 1 + (i % 2), {}};
    for (uint32_t k = 0; k < 3 * i; ++k) d.bad.push_back(11 + k * 53);
    v.push_back(d);
  }
  return v;
}

struct Produced {
  int result = 0;
  uint8_t errorCode = 0;
  bool booted = false;
  uint32_t capacity = 0;
  std::vector<uint8_t> pageB, pageC;
  std::vector<uint16_t> map;
};

class Line {
 public:
  explicit Line(const std::vector<Dut>& duts) {
    for (size_t i = 0; i < duts.size(); ++i) {
      sim::DriveConfig c;
      c.name = "dut" + std::to_string(i);
      c.letter = char('E' + i);
      c.chip = 0xC0 + (i & 1);
      sim::DutDevice& dev = rig_.AddDrive(c);
      sim::K450Config k;
      k.chipCode = c.chip;
      k.part = duts[i].part;
      k.ceCount = duts[i].ce;
      k.factoryBad = duts[i].bad;
      k.seed = uint32_t(i + 1);
      fw_.push_back(sim::InstallK450Firmware(dev, k));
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

  Produced Format(size_t i) {
    Produced p;
    CK450Byte d(handles_[i]);
    std::string log;
    d.logText = &log;
    p.result = d.Format();
    p.errorCode = d.errorCode;
    sim::K450Firmware& fw = *fw_[i];
    p.booted = fw.Booted();
    if (!p.booted) return p;
    const sim::K450BootMap m = fw.BootMap();
    p.capacity = m.capacity;
    p.map = m.logicalToPhysical;
    p.pageB = fw.RawPage(m.root, m.pageTable[1]);
    p.pageC = fw.RawPage(m.root, m.pageTable[2]);
    return p;
  }

 private:
  sim::Rig rig_;
  std::vector<std::shared_ptr<sim::K450Firmware>> fw_;
  std::vector<UdiskHandle> handles_;
};

TEST(K450Parallel, DrivesAtOnceEachGetTheirOwnSystemArea) {
  const std::vector<Dut> duts = Duts();
  ResetMpSettings(&g_mpSettings);
  g_mpSettings.ACTL = -1;
  for (int i = 0; i < 10; ++i) g_mpSettings.MarkBadFirst[i] = g_mpSettings.MarkBadLast[i] = -1;
  std::memset(&g_preformatOptions, 0, sizeof g_preformatOptions);
  g_preformatOptions.ID27Flags = PFO5A_ID28;
  g_preformatOptions.ID32Long = -1;
  g_abortFlag = 0;
  // One ISP file whose tag any Samsung fit takes.
  const std::string isp = (std::filesystem::temp_directory_path() /
                           ("K450_PA-D_" + std::to_string(reinterpret_cast<uintptr_t>(&duts)) + ".bin"))
                              .string();
  const std::vector<uint8_t> image = sim::BuildK450IspFile(2, 0x10);
  std::FILE* f = std::fopen(isp.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(image.data(), 1, image.size(), f);
  std::fclose(f);
  std::snprintf(g_mpSettings.IspCode, sizeof g_mpSettings.IspCode, "%s", isp.c_str());
  const PreformatOptions options = g_preformatOptions;
  MpSettings settings = g_mpSettings;

  std::vector<Produced> alone(duts.size());
  {
    Line line(duts);
    for (size_t i = 0; i < duts.size(); ++i) alone[i] = line.Format(i);
  }
  std::vector<Produced> together(duts.size());
  {
    Line line(duts);
    std::vector<std::thread> workers;
    for (size_t i = 0; i < duts.size(); ++i) workers.emplace_back([&, i] { together[i] = line.Format(i); });
    for (std::thread& t : workers) t.join();
  }
  std::filesystem::remove(isp);

  for (size_t i = 0; i < duts.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(alone[i].result, 1) << int(alone[i].errorCode);
    ASSERT_TRUE(alone[i].booted);
    EXPECT_EQ(together[i].result, 1) << int(together[i].errorCode);
    ASSERT_TRUE(together[i].booted);
    EXPECT_EQ(together[i].capacity, alone[i].capacity);
    EXPECT_EQ(together[i].pageB, alone[i].pageB);
    EXPECT_EQ(together[i].pageC, alone[i].pageC);
    EXPECT_EQ(together[i].map, alone[i].map);
  }
  settings.CurrentSN = g_mpSettings.CurrentSN;
  EXPECT_EQ(0, std::memcmp(&g_preformatOptions, &options, sizeof options));
  EXPECT_EQ(0, std::memcmp(&g_mpSettings, &settings, sizeof settings));
}

}  // namespace
