#pragma once
// Per-chip-code firmware for simulated drives. A controller family's
// simulator (flash access, NAND, CIS store...) registers a factory for its
// chip-code range; every drive the rig builds with a code in that range gets
// the factory's handlers, asked before the drive's identity firmware.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "sim/sim_device.h"

namespace sim {

class DutDevice;

using FirmwareFactory = std::function<void(DutDevice& drive)>;

// Registers a factory for chip codes lo..hi (inclusive). Returns an id for
// UnregisterFirmware. Registration is process-wide and thread-safe.
int RegisterFirmware(uint8_t lo, uint8_t hi, FirmwareFactory factory);
void UnregisterFirmware(int id);

// Runs every factory whose range holds the drive's chip code, in
// registration order.
void ApplyFirmware(DutDevice& drive);

}  // namespace sim
