#pragma once
// A simulated drive with old-generation flash firmware over simulated NAND,
// reached through the real transport, and clean settings for every test.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "drive/flash_drive.h"
#include "drive/pump.h"
#include "drive/storage_host.h"
#include "sim/flash_firmware.h"
#include "sim/rig.h"

namespace qeltest {

inline sim::FlashChipId Id(std::initializer_list<uint8_t> bytes) {
  sim::FlashChipId id;
  size_t i = 0;
  for (uint8_t b : bytes)
    if (i < 6) id.bytes[i++] = b;
  return id;
}

// Resets both settings records to an empty load with ID28 set, as a fresh
// setting without numbered keys would leave them.
inline void ResetSettings() {
  ResetMpSettings(&g_mpSettings);
  std::memset(&g_preformatOptions, 0, sizeof g_preformatOptions);
  g_preformatOptions.ID27Flags = PFO5A_ID28;
  g_settingFlashMaker = 0;
  g_settingFlashSize = 0;
  g_settingFlashCount = 0;
  g_abortFlag = 0;
  g_verboseBadBlockLog = 0;
}

// Answers chosen vendor commands itself before the firmware sees them.
class ScriptedReplies : public sim::CommandHandler {
 public:
  struct Rule {
    uint8_t sub;
    int op;  // byte 2, -1 any
    std::vector<uint8_t> reply;
    sim::Status status = sim::Status::Good;
    int times = -1;  // answers this many times, -1 = always
  };
  std::vector<Rule> rules;
  bool Handle(const sim::Command& cmd, sim::Reply& reply) override {
    if (cmd.cdb[0] != 0xFF) return false;
    for (Rule& r : rules) {
      if (cmd.cdb[1] != r.sub || (r.op >= 0 && cmd.cdb[2] != uint8_t(r.op)) || r.times == 0) continue;
      if (r.times > 0) --r.times;
      if (cmd.direction == DATA_IN && cmd.data && !r.reply.empty())
        std::memcpy(cmd.data, r.reply.data(), std::min<size_t>(cmd.length, r.reply.size()));
      reply.status = r.status;
      return true;
    }
    return false;
  }
};

// Raises the stop flag once it has seen `after` commands; passes every
// command on.
class StopAfter : public sim::CommandHandler {
 public:
  bool Handle(const sim::Command&, sim::Reply&) override {
    if (++seen_ >= after_) g_abortFlag = 1;
    return false;
  }
  // Counting restarts now; the flag rises on the n-th command from here.
  void Arm(uint64_t n) {
    seen_ = 0;
    after_ = n;
  }
  uint64_t Seen() const { return seen_; }

 private:
  std::atomic<uint64_t> after_{~0ull};
  std::atomic<uint64_t> seen_{0};
};

struct FlashRigOptions {
  uint8_t chip = 0x85;
  sim::FlashBus bus = sim::FlashBus::Byte;
  sim::NandGeometry geometry;
  std::vector<sim::FlashChipId> ids;  // empty: one Samsung-style ID per CE
  std::string vendor = "GENERIC";
  std::string tag = "VDDSK";
  bool writeProtectSwitch = false;
  bool softWriteProtect = false;  // status bit 3 set at start
};

class FlashRig {
 public:
  explicit FlashRig(const FlashRigOptions& o = {}) {
    sim::DriveConfig c;
    c.name = "dut";
    c.letter = 'E';
    c.chip = o.chip;
    c.vendor = o.vendor;
    c.tag = o.tag;
    c.writeProtect = o.writeProtectSwitch;
    c.softWriteProtect = o.softWriteProtect;
    dut = &rig.AddDrive(c);
    stopper = std::make_shared<StopAfter>();
    dut->AddHandler(stopper);
    scripted = std::make_shared<ScriptedReplies>();
    dut->AddHandler(scripted);
    sim::FlashFirmwareConfig fc;
    fc.chipCode = o.chip;
    fc.bus = o.bus;
    fc.ids = o.ids;
    if (fc.ids.empty())
      for (uint32_t i = 0; i < o.geometry.ceCount; ++i) fc.ids.push_back(Id({0xEC, 0xD3, 0x10, 0x95, 0x44, 0x00}));
    fw = sim::InstallFlashFirmware(*dut, fc, o.geometry, 7);
    udisk_SetHost(&rig);
    handle = rig.OpenVolume("\\\\.\\E:");
  }
  ~FlashRig() {
    rig.CloseHandle(handle);
    udisk_SetHost(nullptr);
  }
  sim::NandArray& Nand() { return fw->Nand(); }

  sim::Rig rig;
  sim::DutDevice* dut = nullptr;
  std::shared_ptr<StopAfter> stopper;
  std::shared_ptr<ScriptedReplies> scripted;
  std::shared_ptr<sim::FlashFirmware> fw;
  UdiskHandle handle = UDISK_NO_HANDLE;
};

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSettings(); }
  void TearDown() override { ResetSettings(); }
};

}  // namespace qeltest
