#pragma once
// What every simulated controller does the same way once its firmware runs:
// data handed back to the host, and the disk it serves after booting it from
// the flash.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "settings/byte_order.h"
#include "sim/sim_device.h"

namespace sim {

// Copies a reply into an IN transfer, never more than the host asked for.
inline void CopyIn(const Command& cmd, const uint8_t* src, uint32_t n) {
  if (cmd.data && cmd.direction == DATA_IN) std::memcpy(cmd.data, src, std::min(n, cmd.length));
}

// READ CAPACITY(10), READ(10) and WRITE(10) of a disk of `sectors` 512-byte
// sectors that the firmware booted from the flash; until a boot succeeds
// (or after one that failed) each ends with CHECK CONDITION. read and write
// move the data through the firmware's own map. False for any other command.
template <class Read, class Write>
bool ServeBootedDisk(const Command& cmd, Reply& reply, bool booted, uint32_t sectors, Read&& read, Write&& write) {
  switch (cmd.cdb.b[0]) {
    case 0x25: {
      if (!booted) {
        reply.status = Status::CheckCondition;
        return true;
      }
      uint8_t r[8];
      qel::PutBE32(r, sectors - 1);
      qel::PutBE32(r + 4, 512);
      CopyIn(cmd, r, 8);
      reply.status = Status::Good;
      return true;
    }
    case 0x28:
      reply.status = booted ? read(cmd) : Status::CheckCondition;
      return true;
    case 0x2A:
      reply.status = booted ? write(cmd) : Status::CheckCondition;
      return true;
    default:
      return false;
  }
}

}  // namespace sim
