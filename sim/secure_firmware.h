#pragma once
// Firmware of the controllers that keep logical units, secure areas and
// passwords (chip codes 0x61 and up): the CIS store (FF 1B / 1C), the
// partition size commands (FF 0C / 0E), area selection with an AES key
// (FF 33), the bus timing (FF AF), parameter packets with their XOR check
// (FF A0), the secure blocks (FF 31) and the password hints (FF 1A, FF 25 on
// chip codes 0x25 and 0x26). It keeps what the host sent, as the controller
// would, for tests to read back.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/sim_device.h"

namespace sim {

class DutDevice;

struct SecureFirmwareConfig {
  uint8_t chipCode = 0x92;
  std::vector<uint8_t> cis;  // the CIS page the controller holds; empty = erased (0xFF)
  // The sectors of the medium the controller serves (a controller that boots
  // its disk from the flash serves that disk); null: the drive's sector store.
  std::function<uint64_t()> mediumSectors;
};

struct AreaSelection {
  uint8_t aes = 0, area = 0, keyCode = 0;
  std::vector<uint8_t> key;  // the 32 bytes sent with it, if any
};

class SecureFirmware : public CommandHandler {
 public:
  SecureFirmware(DutDevice& drive, const SecureFirmwareConfig& cfg);
  bool Handle(const Command& cmd, Reply& reply) override;

  std::vector<uint8_t> Cis() const;
  void SetCis(const std::vector<uint8_t>& page);
  int CisWrites() const;
  uint32_t PartitionTotal() const;  // 0xFFFFFFFF until set
  uint32_t PartitionStart() const;
  std::vector<AreaSelection> Selections() const;
  int TimingByte() const;  // -1 until set
  // Accepted parameter packets by id (their data bytes), and the count of
  // packets refused for a bad header, length or check byte.
  std::map<uint8_t, std::vector<uint8_t>> ParamPackets() const;
  int RejectedPackets() const;
  std::map<uint16_t, std::vector<uint8_t>> SecureBlocks() const;
  std::vector<uint8_t> PasswordTip() const;  // empty until written

 private:
  Status ParamPacket(const Command& cmd);

  DutDevice& drive_;
  SecureFirmwareConfig cfg_;
  mutable std::mutex mu_;
  std::vector<uint8_t> cis_;
  int cisWrites_ = 0;
  uint32_t total_ = 0xFFFFFFFFu, start_ = 0xFFFFFFFFu;
  std::vector<AreaSelection> selections_;
  int timing_ = -1;
  std::map<uint8_t, std::vector<uint8_t>> packets_;
  int rejected_ = 0;
  std::map<uint16_t, std::vector<uint8_t>> blocks_;
  std::vector<uint8_t> tip_;
};

std::shared_ptr<SecureFirmware> InstallSecureFirmware(DutDevice& drive, const SecureFirmwareConfig& cfg);

}  // namespace sim
