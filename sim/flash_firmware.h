#pragma once
// Flash-access firmware of the old-generation controllers: the FF 03
// operations (sector, page, block and pair access, flash ID, extended ID,
// flash mode, the firmware's block scan), the FF 09 / 0A page commands, the
// FF 22 / 23 4 KB page commands and FF 1F (access mode), over a NandArray.
//
// Sector addresses are 512-byte sectors of the whole flash: the normal
// blocks of all CEs in CE order, then (in flash mode) the extended blocks,
// CE by CE.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/nand.h"
#include "sim/sim_device.h"

namespace sim {

class DutDevice;

enum class FlashBus : uint8_t { Byte, Parallel };

struct FlashChipId {
  uint8_t bytes[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};  // maker, device, 3rd, 4th, 5th, 6th
};

struct FlashFirmwareConfig {
  uint8_t chipCode = 0x85;
  FlashBus bus = FlashBus::Byte;
  // One ID per CE; CEs without an entry read as absent (0xFF). Usually the
  // NAND's CE count, but a controller may see a chip the array has not.
  std::vector<FlashChipId> ids;
  std::array<uint8_t, 512> extendedId{};  // reply of FF 03 7A (set all 0xFF by default)
  // The BCH controllers (the secure-drive generation on its byte bus) keep
  // bytes 3-15 of every sector's spare slot for their ECC: whatever the host
  // sends there, the flash holds the controller's bytes.
  bool eccOwnsSpareTail = false;
  FlashFirmwareConfig() { extendedId.fill(0xFF); }
};

// Block status bytes of the firmware scan (FF 03 7C).
enum : uint8_t {
  FW_SCAN_BLANK = 0x00,
  FW_SCAN_USED = 'U',
  FW_SCAN_BAD_MARK = 'B',
  FW_SCAN_READ_ERROR = 'R',
  FW_SCAN_NO_BLOCK = 0xFF,
};

class FlashFirmware : public CommandHandler {
 public:
  FlashFirmware(const FlashFirmwareConfig& cfg, std::shared_ptr<NandArray> nand);

  bool Handle(const Command& cmd, Reply& reply) override;

  NandArray& Nand() { return *nand_; }
  bool FlashMode() const;
  uint8_t AccessMode() const;
  // Commands this firmware answered (any status).
  uint64_t CommandCount() const;

  // The FlashIdTable reply for a chip code, in that code's entry layout.
  static void BuildIdTable(uint8_t chipCode, FlashBus bus, const std::vector<FlashChipId>& ids, uint8_t* out512);

 private:
  struct Location {
    NandAddress at;
    uint32_t sector;  // within the page
  };
  bool Locate(uint32_t sector, Location* out) const;
  // Global block number -> CE and physical block.
  bool LocateBlock(uint32_t block, uint32_t* ce, uint32_t* physical) const;
  uint32_t NumberedBlocks() const;

  bool ReadSectorWithSpare(uint32_t sector, uint8_t* data512, uint8_t* slot16);
  bool ProgramSector(uint32_t sector, const uint8_t* data512, const uint8_t* slot16);

 public:
  // The controller's ECC bytes of a sector: slot bytes 3-15 over the data
  // and slot bytes 0-2 (all 0xFF for an all-0xFF sector, as an erased one
  // reads).
  static void ControllerEcc(const uint8_t* data512, uint8_t* slot16);

 private:

  Status FlashAccess(const Command& cmd);
  Status ReadPages(const Command& cmd);
  Status WritePages(const Command& cmd);
  Status Page4K(const Command& cmd, bool write);
  Status Pair(const Command& cmd, uint8_t op);
  Status FwScan(const Command& cmd);
  uint8_t ScanStatus(uint32_t block, uint8_t mode);

  FlashFirmwareConfig cfg_;
  std::shared_ptr<NandArray> nand_;
  mutable std::mutex mu_;
  bool flashMode_ = false;
  uint8_t accessMode_ = 0;
  uint64_t commands_ = 0;
};

// Plugs flash firmware over a new NandArray into a simulated drive.
std::shared_ptr<FlashFirmware> InstallFlashFirmware(DutDevice& drive, const FlashFirmwareConfig& cfg,
                                                    const NandGeometry& geometry, uint32_t seed = 1);

}  // namespace sim
