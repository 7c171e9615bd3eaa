#pragma once
// The command block and handle conventions every device command uses.
#include <cstddef>
#include <cstdint>
#include <cstring>

// Device handle as the disk layer carries it: a Windows handle of "\\.\X:" in
// handle mode, else an ASPI address (LUN << 16 | adapter << 8 | target).
using UdiskHandle = int32_t;
constexpr UdiskHandle UDISK_NO_HANDLE = -1;
// ASPI address 0 travels as this value outside the disk layer, so that no
// valid device is ever 0.
constexpr UdiskHandle UDISK_ASPI_ADDRESS_ZERO = 0x5013;

enum DataDirection : int { DATA_NONE = 0, DATA_IN = 2, DATA_OUT = 4 };

constexpr uint32_t UDISK_SCSI_TIMEOUT = 4;          // seconds, every command
constexpr uint32_t UDISK_MAX_TRANSFER = 65540;      // data bytes one command carries
constexpr uint32_t UDISK_SECTOR_SIZE = 512;

// The 12-byte command descriptor block, copied unchanged into the request.
struct CommandBlock {
  uint8_t b[12];

  CommandBlock() { Clear(); }
  void Clear() { std::memset(b, 0, sizeof b); }
  uint8_t& operator[](size_t i) { return b[i]; }
  uint8_t operator[](size_t i) const { return b[i]; }
  // Vendor command: FF <sub> with the given parameter bytes from byte 2 on.
  static CommandBlock Vendor(uint8_t sub) {
    CommandBlock c;
    c.b[0] = 0xFF;
    c.b[1] = sub;
    return c;
  }
  static CommandBlock Op(uint8_t op) {
    CommandBlock c;
    c.b[0] = op;
    return c;
  }
};
static_assert(sizeof(CommandBlock) == 12, "CommandBlock is 12 bytes on the wire");

// Standard SCSI operation codes the system sends.
enum ScsiOp : uint8_t {
  SCSI_TEST_UNIT_READY = 0x00,
  SCSI_REQUEST_SENSE = 0x03,
  SCSI_INQUIRY = 0x12,
  SCSI_MODE_SENSE6 = 0x1A,
  SCSI_READ_CAPACITY10 = 0x25,
  SCSI_READ10 = 0x28,
  SCSI_WRITE10 = 0x2A,
};
