#pragma once
// A simulated K480-family drive on a rig, with the settings and the ISP file
// a production of it needs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "controllers/k480_byte.h"
#include "drive/pump.h"
#include "drive/storage_host.h"
#include "sim/k480_firmware.h"
#include "sim/k480_isp_image.h"
#include "sim/rig.h"

namespace k480test {

// How many times `what` occurs in `text` (a log, say), overlaps included.
inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

inline void CopyText(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// The ISP file of a test, removed when the test ends. `tag` is the class tag
// of the file name ("-D3_", "-CM_", "-IM_"; empty for the plain class).
class IspFile {
 public:
  explicit IspFile(const sim::K480IspFileOptions& o = {}, const std::string& version = "12345",
                   const std::string& tag = "") {
    dir_ = std::filesystem::temp_directory_path() /
           ("k480_" + std::to_string(::getpid()) + "_" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / ("K480" + (tag.empty() ? std::string("_") : tag) + "V" + version + "_.BIN")).string();
    sim::WriteK480IspFile(path_, o);
    CopyText(g_mpSettings.IspCode, sizeof g_mpSettings.IspCode, path_);
    CopyText(g_mpSettings.IspVersion, sizeof g_mpSettings.IspVersion, version);
  }
  ~IspFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::string path_;
};

inline void DefaultSettings() {
  ResetMpSettings(&g_mpSettings);
  MpSettings& mp = g_mpSettings;
  mp.Check_ROM = 1;
  mp.STRING_DESC_ENABLE = 1;
  mp.SN_Format = 0;
  mp.SN_INC = 1;
  mp.SortFlash = 1;
  mp.SetMaxRetryCount = 5;
  std::memcpy(mp.VENDOR_NAME, "VEXAL   ", 8);
  std::memcpy(mp.PRODUCT_NAME, "FLASH DISK      ", 16);
  for (int i = 0; i < 10; ++i) mp.MarkBadFirst[i] = mp.MarkBadLast[i] = -1;
  std::memset(&g_preformatOptions, 0, sizeof g_preformatOptions);
  PreformatOptions& p = g_preformatOptions;
  p.ID4 = 0xFF;
  p.ID43 = 0xFF;
  p.ID44 = -1;
  p.ID46 = -1;
  p.ID51 = -1;
  p.ID52 = -1;
  p.ID32Long = -1;
  p.ID34 = 0xFF;
  p.ID42 = 0xD7;
  g_settingFlashMaker = 0;
  g_settingFlashSize = 0;
  g_settingFlashCount = 0;
  g_abortFlag = 0;
}

struct Geometry {
  const char* name;
  uint8_t chip;
  const char* part;
  uint32_t ce;
  std::vector<std::pair<uint32_t, uint32_t>> bad;
};

// Factory-bad blocks in whole pairs (both planes of a pair), spread over
// every CE and die of the part.
inline std::vector<std::pair<uint32_t, uint32_t>> PairedBad(const sim::K480FlashPart& p, uint32_t ce, uint32_t pairs,
                                                             uint32_t seed) {
  std::vector<std::pair<uint32_t, uint32_t>> v;
  uint32_t x = seed * 2654435761u + 12345;
  for (uint32_t c = 0; c < ce; ++c) {
    for (uint32_t k = 0; k < pairs; ++k) {
      x = x * 1103515245u + 12345;
      const auto& r = p.ranges[(x >> 8) % 4][1] ? p.ranges[(x >> 8) % 4] : p.ranges[0];
      const uint32_t span = (r[1] - r[0]) / 2;
      uint32_t b = r[0] + 2 * ((x >> 12) % span);
      if (b < 1100) b += 1200;  // keep clear of the boot-block search ranges
      if (b + 1 >= r[1]) continue;
      v.push_back({c, b});
      v.push_back({c, b + 1});
    }
  }
  return v;
}

// Sees every command a drive is sent before its firmware does, and answers
// none of them.
class CommandTap : public sim::CommandHandler {
 public:
  explicit CommandTap(std::function<void(const sim::Command&)> see) : see_(std::move(see)) {}
  bool Handle(const sim::Command& cmd, sim::Reply&) override {
    see_(cmd);
    return false;
  }

 private:
  std::function<void(const sim::Command&)> see_;
};

class Drive {
 public:
  explicit Drive(uint8_t chip, const std::string& part, uint32_t ce,
                 std::vector<std::pair<uint32_t, uint32_t>> bad = {}, int slot = 0,
                 std::shared_ptr<sim::CommandHandler> tap = nullptr) {
    sim::DriveConfig c;
    c.name = "dut";
    c.letter = 'E';
    c.chip = chip;
    c.capacitySectors = 0xFFFFFFF0u;
    dut = &rig.AddDrive(c);
    if (tap) dut->AddHandler(std::move(tap));
    sim::K480Config k;
    k.chipCode = chip;
    k.part = *sim::FindK480FlashPart(part);
    k.ceCount = ce;
    k.factoryBad = std::move(bad);
    fw = sim::InstallK480Firmware(*dut, k);
    udisk_SetHost(&rig);
    handle = rig.OpenVolume("\\\\.\\E:");
    slot_ = slot;
  }
  ~Drive() {
    rig.CloseHandle(handle);
    udisk_SetHost(nullptr);
  }
  template <class T = CK480Byte>
  std::unique_ptr<T> Make() {
    auto d = std::make_unique<T>(handle);
    d->logText = &log;
    d->statusItemId = 1012 + slot_;
    return d;
  }
  sim::Rig rig;
  sim::DutDevice* dut = nullptr;
  std::shared_ptr<sim::K480Firmware> fw;
  UdiskHandle handle = UDISK_NO_HANDLE;
  std::string log;

 private:
  int slot_ = 0;
};

// Formats the drive of one table row and checks its result code and log
// lines; a drive that passed must boot with the given size. True when it
// passed and booted.
template <class T>
bool ExpectFormatOutcome(Drive& d, T& drive, uint8_t code, uint32_t sectors, const std::vector<const char*>& lines) {
  EXPECT_EQ(drive.Format(), code ? 0 : 1) << d.log;
  EXPECT_EQ(drive.errorCode, code);
  for (const char* line : lines) EXPECT_NE(d.log.find(line), std::string::npos) << line << "\n" << d.log;
  if (code) {
    EXPECT_EQ(d.log.find("Re-try"), std::string::npos);
    return false;
  }
  const sim::K480BootResult b = d.fw->BootResult();
  EXPECT_TRUE(b.booted) << b.failure;
  EXPECT_EQ(b.totalSectors, sectors);
  return b.booted;
}

}  // namespace k480test
