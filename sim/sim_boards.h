#pragma once
// Simulated tester and sensor boards. A tester board switches the power of
// four hub ports (a drive in the socket attaches after a delay and leaves
// when the power goes), lights their LEDs, has a button and per-port current
// detectors; a sensor board reports which sockets hold a drive. A combined
// board is both behind one device.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "drive/storage_host.h"
#include "sim/sim_target.h"

namespace sim {

class DutDevice;

constexpr uint8_t SIM_BOARD_TESTER = 0x10;
constexpr uint8_t SIM_BOARD_SENSOR = 0x11;
constexpr uint8_t SIM_BOARD_TESTER_SENSOR = 0x12;

struct BoardConfig {
  std::string name;
  char letter = 0;
  bool tester = true;
  bool sensor = false;       // both: a combined board
  uint8_t testerNumber = 15; // the 4-bit number field; the host puts it in slot 16 + 15 - n
  uint8_t sensorId = 0;      // 0-3 (more bits are wired: the host masks them)
  std::string tag = "VDDSK";
  std::array<std::string, 4> sockets;  // drive names sitting in ports 0-3 (tester)
  std::string sensesTester;  // sensor board: the tester whose sockets it watches
  int socketMask = -1;       // sensor board: fixed socket bits instead
  uint32_t attachDelayMs = 1500;
  uint32_t detachDelayMs = 200;
  bool powered = false;      // ports powered at start
  bool buttonHeld = false;
  int aspiAdapter = -1, aspiTarget = -1;
  std::vector<FaultRule> faults;
  // On the USB: the board's own controller, and the hub whose four ports
  // feed its sockets (a hub of the rig's usual kind unless set otherwise).
  uint16_t vid = 0x04B4, pid = 0x1004;
  std::string hub;   // where the board is plugged in; empty: a root port
  int hubPort = 0;
  uint16_t socketHubVid = 0x05E3, socketHubPid = 0x0605;
};

// What the board needs from the rig.
struct BoardBus {
  // A port's power changed; the rig attaches or detaches the socket's drive.
  std::function<void(int port, bool on)> portPower;
  // Current state of the drive in a socket: attached, over-current, suspend
  // leak and how many suspend measurements it lasts (0: all of them).
  std::function<bool(const std::string& drive, bool* overCurrent, bool* leak, uint32_t* leakSamples)> driveState;
  // Socket bits of another tester board (a sensor board watching it).
  std::function<uint8_t(const std::string& tester)> occupiedSockets;
};

class BoardDevice : public Target {
 public:
  explicit BoardDevice(const BoardConfig& cfg);

  const BoardConfig& Config() const { return cfg_; }
  uint8_t ChipCode() const;
  void SetBus(BoardBus bus) { bus_ = std::move(bus); }

  bool PortPowered(int port) const { return power_[port & 3].load(); }
  bool LedOn(int port) const { return led_[port & 3].load(); }
  bool SuspendDetectorOn() const { return suspendDetector_.load(); }
  void SetButton(bool held) { button_ = held; }
  // Ports whose socket holds a drive (bit j = port j).
  uint8_t OccupiedSockets() const;
  // Four status bytes as FF 81 returns them.
  void StatusBytes(uint8_t out[4]) const;

 protected:
  bool HandleBuiltIn(const Command& cmd, Reply& reply) override;

 private:
  BoardConfig cfg_;
  BoardBus bus_;
  std::array<std::atomic<bool>, 4> power_{};
  std::array<std::atomic<bool>, 4> led_{};
  std::atomic<bool> suspendDetector_{false};
  // Suspend measurements per socket since the detector was switched.
  mutable std::array<std::atomic<uint32_t>, 4> suspendReads_{};
  std::atomic<bool> button_{false};
  bool sensorEnabled_ = false;
};

}  // namespace sim
