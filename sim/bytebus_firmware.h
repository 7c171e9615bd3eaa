#pragma once
// Firmware of the old-generation byte-bus controllers (chip codes 0x60-0x95)
// beside the flash-access firmware: the ROM the self-test sums, the flash
// parameter page in RAM, the CIS store, the controller reset and, after it,
// the boot from the flash system area, which decides what the disk serves
// through READ CAPACITY, READ(10) and WRITE(10).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/bytebus_sysarea.h"
#include "sim/flash_firmware.h"
#include "sim/sim_device.h"

namespace sim {

class DutDevice;

struct ByteBusConfig {
  uint8_t chipCode = 0x81;
  // Byte: one 8-bit flash chip per chip enable. Parallel: two chips side by
  // side on each chip enable, driven together as page pairs (chip A on the
  // even bytes); the FlashIdTable then carries AA 55 and lists both chips.
  FlashBus bus = FlashBus::Byte;
  // ceCount counts flash chips (on the parallel bus two per chip enable,
  // chip A first), blocksPerCe the blocks of one chip, pagesPerBlock (2 KB
  // pages).
  NandGeometry nand;
  FlashChipId id;           // one chip ID for every chip
  std::vector<uint32_t> factoryBad;  // global block numbers
  uint32_t seed = 1;
  // Faults of the controller itself.
  bool romFault = false;    // one ROM byte differs from the chip's sum
  bool ramFault = false;    // a stuck bit in the tested RAM
  bool cisWriteFails = false;
};

class ByteBusFirmware : public CommandHandler {
 public:
  ByteBusFirmware(DutDevice& drive, const ByteBusConfig& cfg);

  bool Handle(const Command& cmd, Reply& reply) override;

  void AttachFlash(std::shared_ptr<FlashFirmware> flash) { flash_ = std::move(flash); }
  FlashFirmware& Flash() { return *flash_; }

  // What the last boot found: true when the disk is served.
  bool Booted() const;
  std::string BootFailure() const;
  SysAreaMap BootMap() const;
  const std::vector<uint8_t>& Cis() const { return cis_; }
  // A copy taken under the firmware's lock (while commands may arrive).
  std::vector<uint8_t> CisCopy() const;
  uint64_t CommandCount() const { return commands_.load(); }
  uint32_t ParamPageAddress() const;
  void SetCisWriteFails(bool f) { cfg_.cisWriteFails = f; }
  void SetRomFault(bool f) { cfg_.romFault = f; }
  void SetRamFault(bool f) { cfg_.ramFault = f; }

  // Flash type code of the parameter page for a geometry; 0 when unknown.
  static uint8_t FlashTypeCode(uint32_t blocksPerCe, uint32_t pagesPerBlock);
  // The controller's mask ROM: 256-byte units; the ROM-read command returns
  // the 512 bytes from unit `index` on.
  static std::vector<uint8_t> MaskRom(uint8_t chipCode);
  // The same ROM, with a faulty ROM one cell of it reads with a bit flipped.
  static std::vector<uint8_t> MaskRom(uint8_t chipCode, bool faultyCell);

 private:
  void BuildParamPage();
  void RomPage(uint8_t index, uint8_t* out512) const;
  void Boot();
  bool ReadFlashPage(uint32_t block, uint32_t page, uint8_t* out2560);
  bool Parallel() const { return cfg_.bus == FlashBus::Parallel; }
  // Chip codes 0x90-0x95: the secure-drive generation.
  bool SecureGeneration() const { return cfg_.chipCode >= 0x90 && cfg_.chipCode <= 0x95; }
  bool WritePasswordBlock(const Command& cmd);
  // The disk's sectors on the parallel bus: logical blocks 2k and 2k+1 are
  // the page pairs of data pair k (chip A on the even bytes).
  Status PairRead(const Command& cmd, uint32_t lba, uint32_t n);
  Status PairWrite(const Command& cmd, uint32_t lba, uint32_t n);
  bool BlockAddress(uint32_t block, uint32_t* ce, uint32_t* physical) const;
  bool IsBad(uint32_t block) const;
  Status DiskRead(const Command& cmd);
  Status DiskWrite(const Command& cmd);

  DutDevice& drive_;
  ByteBusConfig cfg_;
  std::shared_ptr<const std::vector<uint8_t>> rom_;  // one per chip code, shared by every drive of it
  std::shared_ptr<FlashFirmware> flash_;
  mutable std::mutex mu_;
  std::vector<uint8_t> cis_;
  bool cisWritten_ = false;
  bool booted_ = false;
  std::string bootFailure_ = "not booted";
  SysAreaMap map_;
  // The block (or a pair's two blocks) a disk write is rewriting, kept for
  // the next write: a block of 64 pages is 160 KB, which every write of a
  // format would otherwise allocate and clear again.
  std::vector<uint8_t> rewrite_[2];
  std::atomic<uint64_t> commands_{0};
};

// Builds the whole simulated controller on a drive: the flash-access firmware
// over a new NAND (factory-bad blocks marked) and the byte-bus firmware.
std::shared_ptr<ByteBusFirmware> InstallByteBusFirmware(DutDevice& drive, const ByteBusConfig& cfg);

}  // namespace sim
