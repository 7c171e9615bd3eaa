#include "sim/sim_boards.h"

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

// Board command-block fields.
constexpr int kKind = 2, kIndex = 3, kValue = 4;
constexpr uint8_t kKindSwitch = 1, kKindLed = 3;
constexpr uint8_t kSwitchSuspendDetector = 3, kSwitchPortBase = 4, kLedPortBase = 7;
constexpr uint8_t kBoardOutput = 0xE0, kBoardInput = 0xE1;

}  // namespace

BoardDevice::BoardDevice(const BoardConfig& cfg) : Target(cfg.name), cfg_(cfg) {
  for (int j = 0; j < 4; ++j) {
    power_[j] = cfg.powered;
    led_[j] = false;
  }
  button_ = cfg.buttonHeld;
  for (const FaultRule& f : cfg_.faults) AddFault(f);
}

uint8_t BoardDevice::ChipCode() const {
  if (cfg_.tester && cfg_.sensor) return SIM_BOARD_TESTER_SENSOR;
  return cfg_.tester ? SIM_BOARD_TESTER : SIM_BOARD_SENSOR;
}

uint8_t BoardDevice::OccupiedSockets() const {
  if (cfg_.socketMask >= 0) return uint8_t(cfg_.socketMask & 0x0F);
  if (!cfg_.tester && !cfg_.sensesTester.empty() && bus_.occupiedSockets) return bus_.occupiedSockets(cfg_.sensesTester);
  uint8_t m = 0;
  for (int j = 0; j < 4; ++j)
    if (!cfg_.sockets[j].empty()) m |= uint8_t(1 << j);
  return m;
}

void BoardDevice::StatusBytes(uint8_t out[4]) const {
  uint8_t d = 0, suspend = 0;
  for (int j = 0; j < 4; ++j) {
    if (!power_[j] || cfg_.sockets[j].empty() || !bus_.driveState) continue;
    bool over = false, leak = false;
    uint32_t leakSamples = 0;
    if (!bus_.driveState(cfg_.sockets[j], &over, &leak, &leakSamples)) continue;
    if (suspendDetector_) {
      // The detector measures the suspend current only; a drive that
      // settles stops drawing it after its first measurements.
      const uint32_t reads = ++suspendReads_[j];
      if (leak && (leakSamples == 0 || reads <= leakSamples)) suspend |= uint8_t(1 << j);
    } else {
      d |= uint8_t(1 << (j + 4));
      if (over) d |= uint8_t(1 << j);
    }
  }
  out[0] = 0;
  out[1] = 0;
  out[2] = uint8_t((cfg_.testerNumber & 0x0F) << 4 | suspend);
  out[3] = uint8_t(d ^ 0x08);
}

bool BoardDevice::HandleBuiltIn(const Command& cmd, Reply& reply) {
  const CommandBlock& c = cmd.cdb;
  auto bad = [&] {
    SetSense(5, 0x24, 0);
    reply.status = Status::CheckCondition;
    return true;
  };
  switch (c[0]) {
    case SCSI_TEST_UNIT_READY:
      return true;
    case SCSI_REQUEST_SENSE:
      ReplySense(cmd);
      return true;
    case SCSI_INQUIRY: {
      uint8_t q[56] = {};
      q[1] = 0x80;
      q[2] = 2;
      q[3] = 2;
      q[4] = 51;
      std::memcpy(q + 8, "BOARD   ", 8);
      std::memcpy(q + 16, cfg_.tester ? "TESTER BOARD    " : "SENSOR BOARD    ", 16);
      std::memcpy(q + 32, "1.00", 4);
      std::memcpy(q + 36, cfg_.tag.data(), std::min<size_t>(cfg_.tag.size(), 20));
      PutReply(cmd, q, std::min<uint32_t>(c[4], sizeof q));
      return true;
    }
    case 0xFF:
      break;
    default:
      return false;
  }
  switch (c[1]) {
    case 0x02: {
      uint8_t a[16] = {};
      a[0] = ChipCode();
      PutReply(cmd, a, 16);
      return true;
    }
    case 0x81: {
      if (!cfg_.tester) return false;
      uint8_t s[4];
      StatusBytes(s);
      PutReply(cmd, s, 4);
      return true;
    }
    case 0x82: {
      if (!cfg_.tester) return false;
      if (c[kKind] == kKindSwitch && c[kIndex] == kSwitchSuspendDetector) {
        suspendDetector_ = c[kValue] != 0;
        for (auto& n : suspendReads_) n = 0;
        return true;
      }
      if (c[kKind] == kKindSwitch && c[kIndex] >= kSwitchPortBase && c[kIndex] < kSwitchPortBase + 4) {
        int port = c[kIndex] - kSwitchPortBase;
        bool on = c[kValue] != 0;
        bool was = power_[port].exchange(on);
        if (was != on && bus_.portPower) bus_.portPower(port, on);
        return true;
      }
      if (c[kKind] == kKindLed && c[kIndex] <= kLedPortBase && c[kIndex] > kLedPortBase - 4) {
        led_[kLedPortBase - c[kIndex]] = c[kValue] != 0;
        return true;
      }
      return bad();
    }
    case 0x83: {
      if (!cfg_.tester || c[2] != 1) return false;
      uint8_t b = button_ ? 1 : 0;
      PutReply(cmd, &b, 1);
      return true;
    }
    case 0x03: {
      if (!cfg_.sensor) return false;
      if (c[2] == kBoardOutput) {
        sensorEnabled_ = c[3] != 0;
        return true;
      }
      if (c[2] == kBoardInput) {
        // Active low: id in bits 2-3, sockets in bits 4-7 (read only while
        // the board's output stage is on).
        uint8_t sockets = sensorEnabled_ ? OccupiedSockets() : 0;
        uint8_t b = uint8_t(0x03 | ((~cfg_.sensorId & 3) << 2) | ((~sockets & 0x0F) << 4));
        PutReply(cmd, &b, 1);
        return true;
      }
      return false;
    }
    default:
      return false;
  }
}

}  // namespace sim
