#pragma once
// Firmware of a simulated K470-family controller (chip codes 0xA0-0xAB)
// beside its flash-access firmware (sim/flash_firmware.h): the ROM the
// self-test sums, the CIS store, the ISP version, the controller reset and,
// after it, the boot from the flash (sim/k470_sysarea.h): the code it finds
// in the ISP blocks runs, and only a consistent system area gives a disk,
// whose READ CAPACITY, READ(10) and WRITE(10) follow the decoded map (in
// half-page mode only the pages of the page order hold user data).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/flash_firmware.h"
#include "sim/k470_sysarea.h"
#include "sim/plane_pairing.h"
#include "sim/sim_device.h"

namespace sim {

class DutDevice;

// A flash part as fitted: its ID and the NAND that matches it.
struct K470FlashPart {
  const char* name;
  uint8_t id[6];
  NandGeometry nand;  // one CE
  PlanePairing pairing = PlanePairing::Any;
};
// "K9F2G08" (Samsung, 2048 x 64 x 2 KB), "K9G8G08" (Samsung MLC, 4096 x 128
// x 2 KB), "TC58NVG3" (Toshiba MLC with 64 extended blocks, 4096 x 128 x 2
// KB), "MT29F16G" (Micron MLC, 2048 x 128 x 4 KB), "HY27UF08" (Hynix SLC,
// 1024 x 64 x 2 KB), "K9F1G08" (Samsung SLC, 1024 x 64 x 2 KB), "K9HAG08"
// (Samsung MLC, two dies, 8192 x 128 x 2 KB). Null for an unknown name.
const K470FlashPart* FindK470FlashPart(const std::string& name);

struct K470Config {
  uint8_t chipCode = 0xA2;
  std::string part = "K9F2G08";
  uint32_t ceCount = 1;
  std::vector<uint32_t> factoryBad;  // global normal block numbers
  uint32_t seed = 1;
  bool ramFault = false;
  bool romFault = false;  // one ROM cell reads with a bit flipped
};

class K470Firmware : public CommandHandler {
 public:
  K470Firmware(DutDevice& drive, const K470Config& cfg);

  bool Handle(const Command& cmd, Reply& reply) override;

  void AttachFlash(std::shared_ptr<FlashFirmware> flash) { flash_ = std::move(flash); }
  FlashFirmware& Flash() { return *flash_; }
  NandArray& Nand() { return flash_->Nand(); }
  const K470Config& Config() const { return cfg_; }
  const K470FlashPart& Part() const { return part_; }

  bool Booted() const;
  std::string BootFailure() const;
  K470BootMap BootMap() const;
  std::vector<uint8_t> Cis() const;
  uint64_t CommandCount() const { return commands_.load(); }
  // Global block number -> CE and block within it (extended blocks follow
  // the normal ones, CE by CE).
  bool BlockAddress(uint32_t block, uint32_t* ce, uint32_t* physical) const;
  // First 2 KB of a page with the spare slots of its first four sectors.
  bool ReadSystemPage(uint32_t block, uint32_t page, uint8_t* out2560);
  // Power-on: the controller starts from the flash as after a reset.
  void PowerOn();

 private:
  void Boot();
  Status DiskRead(const Command& cmd);
  Status DiskWrite(const Command& cmd);
  uint32_t TotalBlocks() const;

  DutDevice& drive_;
  K470Config cfg_;
  K470FlashPart part_;
  std::vector<uint8_t> rom_;
  std::shared_ptr<FlashFirmware> flash_;
  mutable std::mutex mu_;
  std::vector<uint8_t> cis_;
  bool booted_ = false;
  std::string bootFailure_ = "not booted";
  K470BootMap map_;
  std::atomic<uint64_t> commands_{0};
};

// Builds the controller on a drive: the flash-access firmware over a new
// NAND of ceCount CEs of the part (factory-bad blocks marked) and the K470
// firmware, which boots from it at once.
std::shared_ptr<K470Firmware> InstallK470Firmware(DutDevice& drive, const K470Config& cfg);

// Registers the firmware for chip codes 0xA0-0xAB with the rig's registry:
// a drive gets CEs of a part chosen to fit its configured capacity.
int RegisterK470Firmware();

}  // namespace sim
