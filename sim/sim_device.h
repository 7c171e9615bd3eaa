#pragma once
// What every simulated device (drive, tester board, sensor board) answers:
// one SCSI command at a time, with a status the simulated storage stack turns
// into what the host sees. Devices model the hardware, never the host's
// expectations.
#include <cstdint>

#include "drive/scsi_types.h"

namespace sim {

enum class Status : uint8_t {
  Good,            // command completed, SCSI status 0
  CheckCondition,  // SCSI status 2
  Timeout,         // the request never completes within the host's time-out
  Gone,            // the device has left the bus
};

struct Command {
  CommandBlock cdb;
  uint8_t* data = nullptr;  // IN: to fill (zeroed by the stack), OUT: what the host sent
  uint32_t length = 0;
  int direction = DATA_NONE;
};

struct Reply {
  Status status = Status::Good;
};

// A piece of device firmware: one family of commands (identity, flash access,
// CIS store, ...). A device asks its handlers in order; the first that
// returns true has answered.
class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  virtual bool Handle(const Command& cmd, Reply& reply) = 0;
};

}  // namespace sim
