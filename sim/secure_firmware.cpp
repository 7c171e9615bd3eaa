#include "sim/secure_firmware.h"

#include <cstring>

#include "settings/byte_order.h"
#include "sim/sim_dut.h"

namespace sim {
namespace {

constexpr uint32_t kCisSize = 2048;
constexpr uint32_t kBlockSize = 512;
constexpr uint32_t kKeySize = 32;
constexpr uint32_t kPacketData = 506;

bool In(const Command& cmd, uint32_t n) { return cmd.direction == DATA_IN && cmd.data && cmd.length >= n; }
bool Out(const Command& cmd, uint32_t n) { return cmd.direction == DATA_OUT && cmd.data && cmd.length >= n; }

}  // namespace

SecureFirmware::SecureFirmware(DutDevice& drive, const SecureFirmwareConfig& cfg)
    : drive_(drive), cfg_(cfg), cis_(cfg.cis) {
  cis_.resize(kCisSize, 0xFF);
}

bool SecureFirmware::Handle(const Command& cmd, Reply& reply) {
  if (cmd.cdb[0] != 0xFF) return false;
  const uint8_t* c = cmd.cdb.b;
  const bool tipAlt = cfg_.chipCode == 0x25 || cfg_.chipCode == 0x26;
  std::lock_guard<std::mutex> lk(mu_);
  Status st = Status::Good;
  switch (c[1]) {
    case 0x1B:
      if (!In(cmd, kCisSize)) st = Status::CheckCondition;
      else std::memcpy(cmd.data, cis_.data(), kCisSize);
      break;
    case 0x1C:
      if (!Out(cmd, kCisSize)) st = Status::CheckCondition;
      else {
        std::memcpy(cis_.data(), cmd.data, kCisSize);
        ++cisWrites_;
      }
      break;
    case 0x0C:
    case 0x0E: {
      const uint32_t v = qel::GetLE32(c + 2);
      // The controller cannot lay out more sectors than its medium has.
      const uint64_t medium = cfg_.mediumSectors ? cfg_.mediumSectors() : drive_.Sectors().SectorCount();
      if (c[1] == 0x0C && v > medium) st = Status::CheckCondition;
      else (c[1] == 0x0C ? total_ : start_) = v;
      break;
    }
    case 0x33: {
      if (cfg_.chipCode < 0x90 || cfg_.chipCode > 0x9F) return false;
      AreaSelection s{c[2], c[3], c[4], {}};
      if (cmd.direction == DATA_OUT) {
        if (!Out(cmd, kKeySize)) {
          st = Status::CheckCondition;
          break;
        }
        s.key.assign(cmd.data, cmd.data + kKeySize);
      }
      selections_.push_back(s);
      break;
    }
    case 0xAF:
      timing_ = c[2];
      break;
    case 0xA0:
      st = ParamPacket(cmd);
      break;
    case 0x31:
      if (c[2] != 0xFF || !Out(cmd, kBlockSize)) st = Status::CheckCondition;
      else blocks_[qel::GetBE16(c + 3)].assign(cmd.data, cmd.data + kBlockSize);
      break;
    case 0x1A:
    case 0x25:
      if ((c[1] == 0x25) != tipAlt) return false;
      if (c[8] != 1 || !Out(cmd, kBlockSize)) st = Status::CheckCondition;
      else tip_.assign(cmd.data, cmd.data + kBlockSize);
      break;
    default:
      return false;
  }
  reply.status = st;
  return true;
}

Status SecureFirmware::ParamPacket(const Command& cmd) {
  if (!Out(cmd, kBlockSize)) return Status::CheckCondition;
  const uint8_t* p = cmd.data;
  const uint32_t n = p[4];
  uint8_t x = 0;
  for (uint32_t i = 0; i < n + 5 && i < kBlockSize; ++i) x ^= p[i];
  if (p[0] != 'S' || p[1] != 'C' || p[2] != 0xA0 || n > kPacketData || p[n + 5] != x) {
    ++rejected_;
    return Status::CheckCondition;
  }
  packets_[p[3]].assign(p + 5, p + 5 + n);
  return Status::Good;
}

std::vector<uint8_t> SecureFirmware::Cis() const {
  std::lock_guard<std::mutex> lk(mu_);
  return cis_;
}
void SecureFirmware::SetCis(const std::vector<uint8_t>& page) {
  std::lock_guard<std::mutex> lk(mu_);
  cis_ = page;
  cis_.resize(kCisSize, 0xFF);
}
int SecureFirmware::CisWrites() const {
  std::lock_guard<std::mutex> lk(mu_);
  return cisWrites_;
}
uint32_t SecureFirmware::PartitionTotal() const {
  std::lock_guard<std::mutex> lk(mu_);
  return total_;
}
uint32_t SecureFirmware::PartitionStart() const {
  std::lock_guard<std::mutex> lk(mu_);
  return start_;
}
std::vector<AreaSelection> SecureFirmware::Selections() const {
  std::lock_guard<std::mutex> lk(mu_);
  return selections_;
}
int SecureFirmware::TimingByte() const {
  std::lock_guard<std::mutex> lk(mu_);
  return timing_;
}
std::map<uint8_t, std::vector<uint8_t>> SecureFirmware::ParamPackets() const {
  std::lock_guard<std::mutex> lk(mu_);
  return packets_;
}
int SecureFirmware::RejectedPackets() const {
  std::lock_guard<std::mutex> lk(mu_);
  return rejected_;
}
std::map<uint16_t, std::vector<uint8_t>> SecureFirmware::SecureBlocks() const {
  std::lock_guard<std::mutex> lk(mu_);
  return blocks_;
}
std::vector<uint8_t> SecureFirmware::PasswordTip() const {
  std::lock_guard<std::mutex> lk(mu_);
  return tip_;
}

std::shared_ptr<SecureFirmware> InstallSecureFirmware(DutDevice& drive, const SecureFirmwareConfig& cfg) {
  auto fw = std::make_shared<SecureFirmware>(drive, cfg);
  drive.AddHandler(fw);
  return fw;
}

}  // namespace sim
