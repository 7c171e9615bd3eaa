#pragma once
// Firmware of the J90 controllers below chip code 0x60 (0x32/0x33, 0x41-0x43,
// 0x51/0x53/0x54) beside the flash-access firmware: the mask ROM, the flash
// parameter page in RAM, the CIS store, the reset and, after it, the boot
// from the zone directory and zone tables on the flash, which decides what
// the disk serves through READ CAPACITY, READ(10) and WRITE(10).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/flash_firmware.h"
#include "sim/j90_boot.h"
#include "sim/sim_device.h"

namespace sim {

class DutDevice;

struct J90Config {
  uint8_t chipCode = 0x41;
  // 0x32/0x33: 2048-byte pages, 64 a block; the others 512-byte pages, 32
  // (small-block flash) or 64 a block.
  NandGeometry nand;
  FlashChipId id;                    // one chip ID for every CE
  std::vector<uint32_t> factoryBad;  // global block numbers
  uint32_t seed = 1;
  bool romFault = false;
  bool ramFault = false;
  bool cisWriteFails = false;
  // What the parameter page reports when it is wrong: the size code (0: the
  // geometry's) and the CE count (0: the NAND's).
  uint8_t sizeCode = 0;
  uint8_t reportedCes = 0;
};

class J90Firmware : public CommandHandler {
 public:
  J90Firmware(DutDevice& drive, const J90Config& cfg);

  bool Handle(const Command& cmd, Reply& reply) override;

  void AttachFlash(std::shared_ptr<FlashFirmware> flash) { flash_ = std::move(flash); }
  FlashFirmware& Flash() { return *flash_; }

  static J90Form FormOf(uint8_t chipCode);
  // The parameter page's address and the offset of its three parameter bytes.
  static uint32_t ParamPageAddress(uint8_t chipCode);
  // The size code of a geometry (0 when the controller has none for it).
  static uint8_t SizeCode(uint8_t chipCode, const NandGeometry& g);

  bool Booted() const;
  std::string BootFailure() const;
  J90BootMap BootMap() const;
  const std::vector<uint8_t>& Cis() const { return cis_; }
  uint64_t CommandCount() const { return commands_.load(); }
  void SetCisWriteFails(bool f) { cfg_.cisWriteFails = f; }

 private:
  void BuildParamPage();
  void Boot();
  uint32_t SectorsPerBlock() const { return cfg_.nand.pagesPerBlock * cfg_.nand.SectorsPerPage(); }
  bool ReadBlockSector(uint32_t block, uint32_t sector, uint8_t* data512, uint8_t* spare16);
  bool IsBad(uint32_t block) const;
  Status DiskRead(const Command& cmd);
  Status DiskWrite(const Command& cmd);

  DutDevice& drive_;
  J90Config cfg_;
  std::vector<uint8_t> rom_;
  std::shared_ptr<FlashFirmware> flash_;
  mutable std::mutex mu_;
  std::vector<uint8_t> cis_;
  bool booted_ = false;
  std::string bootFailure_ = "not booted";
  J90BootMap map_;
  std::atomic<uint64_t> commands_{0};
};

// The whole simulated controller on a drive: flash-access firmware over a new
// NAND (factory-bad blocks marked) and the J90 firmware.
std::shared_ptr<J90Firmware> InstallJ90Firmware(DutDevice& drive, const J90Config& cfg);

// Registers the J90 firmware for its chip codes; the flash is sized from the
// drive's stated capacity. Returns the registry id.
int RegisterJ90Firmware();

}  // namespace sim
