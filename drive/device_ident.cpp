// Identification and board commands of the device table.
#include <cstring>

#include "settings/mp_settings.h"
#include "drive/device_table.h"
#include "drive/scsi_transport.h"

namespace {

constexpr uint32_t kInquiryLength = 56;
constexpr int kInquiryAlloc = 4;
constexpr size_t kInquiryVendor = 8;  // 8-byte vendor field
constexpr size_t kInquiryTag = 36;    // the product tag the controllers report
constexpr uint32_t kAsicInfoLength = 16;
constexpr uint8_t kChipRecoded = 0x72, kChipRecodedAs = 0x77;

// Board command-block fields.
constexpr int kOutKind = 2, kOutIndex = 3, kOutValue = 4;
constexpr int kBoardOp = 2, kBoardOpValue = 3;
constexpr uint8_t FA_BOARD_OUTPUT = 0xE0, FA_BOARD_INPUT = 0xE1;

// Callers test the result before using the reply, and pass a buffer of at least 56 bytes.
int Inquiry56(UdiskHandle h, uint8_t* reply) {
  CommandBlock c = CommandBlock::Op(SCSI_INQUIRY);
  c[kInquiryAlloc] = kInquiryLength;
  return udisk_SendScsi(h, &c, reply, kInquiryLength, DATA_IN);
}

// Compares only the length of the text, so a short tag acts as a prefix. Offset plus length must
// stay within the 56-byte reply; the furthest use here ends at 36 + 7 = 43.
bool At(const uint8_t* reply, size_t offset, const char* text) {
  return std::memcmp(reply + offset, text, std::strlen(text)) == 0;
}

// The configured vendor name, compared on its first 8 bytes. An empty name
// matches nothing: an unset setting must not accept every device whose
// vendor field happens to be zero.
bool IsConfiguredVendor(const uint8_t* reply) {
  const char* v = g_mpSettings.VENDOR_NAME;
  if (v[0] == '\0') return false;
  return std::memcmp(reply + kInquiryVendor, v, 8) == 0;
}

int BoardRead(UdiskHandle h, uint8_t op, uint8_t* b) {
  CommandBlock c = CommandBlock::Vendor(0x03);
  c[kBoardOp] = op;
  return udisk_SendScsi(h, &c, b, 1, DATA_IN);
}

int BoardOutput(UdiskHandle h, uint8_t on) {
  CommandBlock c = CommandBlock::Vendor(0x03);
  c[kBoardOp] = FA_BOARD_OUTPUT;
  c[kBoardOpValue] = on;
  return udisk_SendScsi(h, &c, nullptr, 0, DATA_NONE);
}

}  // namespace

// One match in either the tag or the vendor field is enough. A failed inquiry counts as
// unsupported, so discovery closes that volume.
int udisk_IsSupportedDisk(UdiskHandle h) {
  uint8_t q[kInquiryLength] = {};
  if (!Inquiry56(h, q)) return 0;
  static const char* const kTags5[] = {"VDDSK", "WQDSK", "WRDSK", "WZDSK", "NOVEK", "PLDSK"};
  for (const char* t : kTags5)
    if (At(q, kInquiryTag, t)) return 1;
  if (At(q, kInquiryTag, "PELA") || At(q, kInquiryTag, "WRDS") || At(q, kInquiryTag, "MOVIDSK")) return 1;
  if (At(q, kInquiryVendor, "PELLOSAN") || IsConfiguredVendor(q)) return 1;
  return 0;
}

// Asks for no more than 16 bytes however large the buffer is, so anything past them keeps the
// caller's content.
int udisk_GetDeviceInfo(UdiskHandle h, void* buffer, uint32_t length) {
  CommandBlock c = CommandBlock::Vendor(0x02);
  return udisk_SendScsi(h, &c, buffer, length < kAsicInfoLength ? length : kAsicInfoLength, DATA_IN);
}

// Code 0x72 alone does not settle the chip, so a second inquiry decides: a known tag or vendor
// turns it into 0x77. If that inquiry fails, 0x72 stands.
uint8_t udisk_RecodeChip(UdiskHandle h, uint8_t code) {
  if (code != kChipRecoded) return code;
  uint8_t q[kInquiryLength] = {};
  if (Inquiry56(h, q) && (At(q, kInquiryTag, "PLDSK") || At(q, kInquiryVendor, "PELLOSAN") || IsConfiguredVendor(q)))
    return kChipRecodedAs;
  return code;
}

// The code is the first information byte; 0 means the read failed.
uint8_t udisk_GetAsicCode(UdiskHandle h) {
  uint8_t info[kAsicInfoLength] = {};
  if (!udisk_GetDeviceInfo(h, info, sizeof info)) return 0;
  return udisk_RecodeChip(h, info[0]);
}

int udisk_GetTesterStatus(UdiskHandle h, uint8_t status[4]) {
  CommandBlock c = CommandBlock::Vendor(0x81);
  return udisk_SendScsi(h, &c, status, 4, DATA_IN);
}

int udisk_SetTesterOutput(UdiskHandle h, uint8_t kind, uint8_t index, uint8_t value) {
  CommandBlock c = CommandBlock::Vendor(0x82);
  c[kOutKind] = kind;
  c[kOutIndex] = index;
  c[kOutValue] = value;
  return udisk_SendScsi(h, &c, nullptr, 0, DATA_NONE);
}

// A failed command reads the same as a button that is not pressed.
int udisk_GetTesterButton(UdiskHandle h) {
  CommandBlock c = CommandBlock::Vendor(0x83);
  c[2] = 0x01;
  uint8_t b = 0;
  return (udisk_SendScsi(h, &c, &b, 1, DATA_IN) && b) ? 1 : 0;
}

// The inputs are inverted, and bits 2 and 3 hold the number: 0xF7 gives 2. The failure value 255
// lies outside 0 to 3, which lets the board placement refuse it.
uint8_t udisk_GetSensorId(UdiskHandle h) {
  uint8_t b = 0;
  if (!BoardRead(h, FA_BOARD_INPUT, &b)) return 255;
  return uint8_t((~b >> 2) & 3);
}

uint8_t udisk_GetSensorInputs(UdiskHandle h) {
  // Output stage on, read, off: another thread's read in between would
  // switch the stage off under us.
  UdiskDeviceLock lock(h);
  uint8_t b = 0;
  bool ok = BoardOutput(h, 1) != 0;
  // The read stands before ok so that it runs even when switching on failed.
  ok = BoardRead(h, FA_BOARD_INPUT, &b) && ok;
  // Runs on failure too, so the stage is not left on.
  BoardOutput(h, 0);
  if (!ok) return 0xFF;
  // The mask drops the high bits that ~ sets after promotion to int; without it 0x5F would give
  // 0xFA instead of 0x0A. Results stay within 0 to 15, apart from the failure value 0xFF.
  return uint8_t((~b & 0xFF) >> 4);
}
