#include "drive/disk_commands.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "settings/mp_settings.h"
#include "settings/byte_order.h"
#include "drive/device_table.h"
#include "drive/flash_id.h"
#include "drive/scsi_transport.h"
#include "drive/storage_host.h"

namespace {

// Command-block offsets.
constexpr int kInquiryAlloc = 4;        // INQUIRY / REQUEST SENSE / MODE SENSE allocation length
constexpr int kModeSensePage = 2;
constexpr int kLba = 2;                 // READ/WRITE(10): LBA bytes 2-5
constexpr int kCount = 7;               // READ/WRITE(10): count bytes 7-8
constexpr int kFlashOp = 2;             // FF 03 <op>
constexpr int kLedSelector = 2, kLedOn = 3;
constexpr int kRamFlag = 2, kRamLow = 3, kRamHigh = 4;
constexpr int kTestState = 2;
constexpr int kBigPageFlag = 2;         // FF 24/25/30/31 <flag>
constexpr int kBigPageAddr = 3;         // page number bytes 3-6
constexpr int kLegacyAddr = 2;          // E8 01 a0 a1 a2: 24-bit address bytes 2-4
constexpr int kStatusValue = 2;         // FE 00 <status>

constexpr uint32_t kInquiryLength = 56;
constexpr uint32_t kSenseLength = 18;
constexpr uint32_t kModeSenseLength = 8;
constexpr uint8_t kModeSenseAllPages = 0x3F;
constexpr uint32_t kFlashIdLength = 512;
constexpr uint8_t kFaReadFlashId = 0x68;
constexpr uint32_t kResetWaitMs = 200;

// USB information page layout.
constexpr size_t kUsbInfoCapacity = 6;  // bytes 6-9, big-endian sectors
constexpr size_t kSerialDescriptor = 161;  // length byte; UTF-16 text from 163

std::atomic<uint16_t> g_liveAllocations{0};

int Send(UdiskHandle h, const CommandBlock& c, void* buf, uint32_t len, int dir) {
  return udisk_SendScsi(h, &c, buf, len, dir);
}

int SendNoData(UdiskHandle h, const CommandBlock& c) { return Send(h, c, nullptr, 0, DATA_NONE); }

void HostSleep(uint32_t ms) {
  if (IStorageHost* host = udisk_Host()) host->Sleep(ms);
}

bool IsFamilyB0(uint8_t chip) { return (chip & 0xF0) == 0xB0; }

CommandBlock BigPageCommand(uint8_t sub, uint8_t flag, uint32_t page) {
  CommandBlock c = CommandBlock::Vendor(sub);
  c[kBigPageFlag] = flag;
  qel::PutBE32(&c.b[kBigPageAddr], page);
  return c;
}

CommandBlock BlockCommand(uint8_t op, uint32_t lba, uint32_t count) {
  CommandBlock c = CommandBlock::Op(op);
  qel::PutBE32(&c.b[kLba], lba);
  qel::PutBE16(&c.b[kCount], count);
  return c;
}

}  // namespace

int udisk_TestUnitReady(UdiskHandle h) { return SendNoData(h, CommandBlock::Op(SCSI_TEST_UNIT_READY)); }

int udisk_RequestSense(UdiskHandle h) {
  CommandBlock c = CommandBlock::Op(SCSI_REQUEST_SENSE);
  c[kInquiryAlloc] = kSenseLength;
  uint8_t sense[kSenseLength];
  return Send(h, c, sense, sizeof sense, DATA_IN);
}

int udisk_Inquiry(UdiskHandle h, void* buffer, uint32_t length) {
  CommandBlock c = CommandBlock::Op(SCSI_INQUIRY);
  c[kInquiryAlloc] = kInquiryLength;
  // The transport copies nothing back from a failed command: the caller
  // then gets zeros, never what this stack frame held before.
  uint8_t reply[kInquiryLength] = {};
  int ok = Send(h, c, reply, sizeof reply, DATA_IN);
  if (buffer && length) std::memcpy(buffer, reply, length < kInquiryLength ? length : kInquiryLength);
  return ok;
}

int udisk_IsWriteProtected(UdiskHandle h) {
  CommandBlock c = CommandBlock::Op(SCSI_MODE_SENSE6);
  c[kModeSensePage] = kModeSenseAllPages;
  c[kInquiryAlloc] = kModeSenseLength;
  uint8_t reply[kModeSenseLength] = {};
  if (!Send(h, c, reply, sizeof reply, DATA_IN)) return 0;
  return (reply[2] & 0x80) ? 1 : 0;
}

uint32_t udisk_GetCapacity(UdiskHandle h, uint8_t chipCode) {
  udisk_TestUnitReady(h);
  uint8_t reply[8] = {};
  if (!Send(h, CommandBlock::Op(SCSI_READ_CAPACITY10), reply, sizeof reply, DATA_IN)) return 0;
  if (IsFamilyB0(chipCode)) {
    uint8_t info[UDISK_RAM_PAGE_SIZE];
    if (!udisk_ReadUsbInfo(h, info)) return 0;
    return qel::GetBE32(info + kUsbInfoCapacity);
  }
  // A last LBA of 0xFFFFFFFF would wrap to 0: that is "no capacity" too.
  return qel::GetBE32(reply) + 1;
}

int udisk_ReadSectors(UdiskHandle h, uint32_t lba, uint32_t count, void* buffer) {
  if (count == 0 || count > UDISK_MAX_SECTORS_PER_COMMAND || !buffer) return 0;
  return Send(h, BlockCommand(SCSI_READ10, lba, count), buffer, count * UDISK_SECTOR_SIZE, DATA_IN);
}

int udisk_WriteSectors(UdiskHandle h, uint32_t lba, uint32_t count, const void* buffer) {
  if (count == 0 || count > UDISK_MAX_SECTORS_PER_COMMAND || !buffer) return 0;
  return Send(h, BlockCommand(SCSI_WRITE10, lba, count), const_cast<void*>(buffer), count * UDISK_SECTOR_SIZE,
              DATA_OUT);
}

uint8_t udisk_LegacyGetCisFlag(UdiskHandle h) {
  uint8_t flag = 0;
  if (!Send(h, CommandBlock::Op(0xC2), &flag, 1, DATA_IN)) return 0;
  return flag;
}

uint32_t udisk_LegacyGetCisAddress(UdiskHandle h) {
  uint8_t reply[4];
  if (!Send(h, CommandBlock::Op(0xC3), reply, sizeof reply, DATA_IN)) return 0xFFFFFFFFu;
  return qel::GetLE32(reply);
}

int udisk_LegacyPrepare(UdiskHandle h) { return SendNoData(h, CommandBlock::Op(0xC4)); }

int udisk_LegacyReadPage(UdiskHandle h, uint32_t address, void* buffer528) {
  CommandBlock c = CommandBlock::Op(0xE8);
  c[1] = 0x01;
  qel::PutLE24(&c.b[kLegacyAddr], address);
  c[5] = 0x01;
  return Send(h, c, buffer528, UDISK_LEGACY_PAGE_SIZE, DATA_IN);
}

int udisk_GetFlashIds(UdiskHandle h, void* buffer512) {
  if (!buffer512) return 0;
  auto* table = static_cast<uint8_t*>(buffer512);
  std::memset(table, 0xFF, kFlashIdLength);
  CommandBlock c = CommandBlock::Vendor(0x03);
  c[kFlashOp] = kFaReadFlashId;
  int ok = Send(h, c, table, kFlashIdLength, DATA_IN);
  if (g_mpSettings.ForceFlashIdEnable) qel::ApplyForcedFlashIdsFromSettings(udisk_GetAsicCode(h), table);
  return ok;
}

int udisk_SetLed(UdiskHandle h, int on, uint8_t selector) {
  CommandBlock c = CommandBlock::Vendor(0x08);
  c[kLedSelector] = selector;
  c[kLedOn] = uint8_t(on);
  return SendNoData(h, c);
}

int udisk_ReadControllerRam(UdiskHandle h, uint8_t highByte, void* buffer512) {
  CommandBlock c = CommandBlock::Vendor(0x11);
  c[kRamFlag] = 0x01;  // every page this reads lies at 0x1000 or above
  c[kRamLow] = 0x00;
  c[kRamHigh] = highByte;
  return Send(h, c, buffer512, UDISK_RAM_PAGE_SIZE, DATA_IN);
}

int udisk_ReadUsbInfo(UdiskHandle h, void* buffer512) { return udisk_ReadControllerRam(h, UDISK_RAM_USB_INFO, buffer512); }

int udisk_SetTestState(UdiskHandle h, uint8_t state) {
  CommandBlock c = CommandBlock::Vendor(0x14);
  c[kTestState] = state;
  return SendNoData(h, c);
}

int udisk_GetTestState(UdiskHandle h, uint8_t* state) {
  if (!state) return 0;
  uint8_t b = 0;
  if (!Send(h, CommandBlock::Vendor(0x13), &b, 1, DATA_IN)) return 0;
  *state = b;
  return 1;
}

int udisk_ResetDevice(UdiskHandle h) {
  int ok = SendNoData(h, CommandBlock::Vendor(0x1D));
  HostSleep(kResetWaitMs);
  return ok;
}

int udisk_RemountAndReset(UdiskHandle h) {
  SendNoData(h, CommandBlock::Vendor(0x2D));
  return udisk_ResetDevice(h);
}

int udisk_EraseBlock(UdiskHandle h, uint32_t page) { return SendNoData(h, BigPageCommand(0x26, 0, page)); }

int udisk_SetVendorMode(UdiskHandle h, int on) { return SendNoData(h, CommandBlock::Vendor(on ? 0x2C : 0x2B)); }

int udisk_ReadPage4K(UdiskHandle h, uint32_t page, void* buffer5120, int newStyle) {
  CommandBlock c = newStyle ? BigPageCommand(0x31, 0x01, page) : BigPageCommand(0x25, 0x01, page);
  return Send(h, c, buffer5120, UDISK_PAGE4K_SIZE, DATA_IN);
}

int udisk_ReadPage(UdiskHandle h, uint32_t page, void* buffer9216, int newStyle) {
  CommandBlock c = newStyle ? BigPageCommand(0x31, 0x81, page) : BigPageCommand(0x25, 0x01, page);
  return Send(h, c, buffer9216, UDISK_BIG_PAGE_SIZE, DATA_IN);
}

int udisk_WritePage(UdiskHandle h, uint32_t page, const void* data8192, const void* spare1024, int newStyle) {
  if (!data8192 || !spare1024) return 0;
  auto* wire = static_cast<uint8_t*>(udisk_Alloc(UDISK_BIG_PAGE_SIZE));
  if (!wire) return 0;
  // On the wire the spare bytes go first.
  std::memcpy(wire, spare1024, UDISK_BIG_PAGE_SPARE);
  std::memcpy(wire + UDISK_BIG_PAGE_SPARE, data8192, UDISK_BIG_PAGE_DATA);
  CommandBlock c = newStyle ? BigPageCommand(0x30, 0x81, page) : BigPageCommand(0x24, 0x01, page);
  int ok = Send(h, c, wire, UDISK_BIG_PAGE_SIZE, DATA_OUT);
  udisk_Free(wire);
  return ok;
}

namespace {

// The MP code file named by [ISP] CODE: its first UDISK_MP_ISP_SIZE bytes,
// and whether the file holds more.
enum class MpCodeRead { Missing, Short, Exact, Longer };
MpCodeRead ReadMpCode(uint8_t* code) {
  char path[sizeof g_mpSettings.IspCode + 1];
  std::memcpy(path, g_mpSettings.IspCode, sizeof g_mpSettings.IspCode);
  path[sizeof g_mpSettings.IspCode] = '\0';
  if (!path[0]) return MpCodeRead::Missing;
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return MpCodeRead::Missing;
  // One byte more than the code tells a longer file from an exact one.
  const size_t got = std::fread(code, 1, UDISK_MP_ISP_SIZE + 1, f);
  std::fclose(f);
  return got < UDISK_MP_ISP_SIZE ? MpCodeRead::Short : got == UDISK_MP_ISP_SIZE ? MpCodeRead::Exact : MpCodeRead::Longer;
}

int SendMpCode(UdiskHandle h, const uint8_t* code) {
  CommandBlock load = CommandBlock::Vendor(0x50);
  void* data = const_cast<uint8_t*>(code);
  if (!Send(h, load, data, UDISK_MP_ISP_SIZE, DATA_OUT)) Send(h, load, data, UDISK_MP_ISP_SIZE, DATA_OUT);
  CommandBlock start = CommandBlock::Vendor(0x2D);
  int ok = SendNoData(h, start);
  if (!ok) ok = SendNoData(h, start);
  return ok;
}

int DownloadMpCode(UdiskHandle h, bool wholeFile) {
  auto* code = static_cast<uint8_t*>(udisk_Alloc(UDISK_MP_ISP_SIZE + 1));
  if (!code) return 0;
  const MpCodeRead read = ReadMpCode(code);
  const bool usable = read == MpCodeRead::Exact || (!wholeFile && read == MpCodeRead::Longer);
  const int ok = usable ? SendMpCode(h, code) : 0;
  udisk_Free(code);
  return ok;
}

}  // namespace

int udisk_DownloadMpIsp(UdiskHandle h) { return DownloadMpCode(h, true); }

int udisk_DownloadIspFileMpCode(UdiskHandle h) { return DownloadMpCode(h, false); }

int udisk_GetIspVersion(UdiskHandle h, void* buffer3) {
  return Send(h, CommandBlock::Vendor(0x62), buffer3, 3, DATA_IN);
}

int udisk_SetStatusBits(UdiskHandle h) {
  uint8_t status = 0;
  if (!Send(h, CommandBlock::Vendor(0x01), &status, 1, DATA_IN)) return 0;
  CommandBlock c = CommandBlock::Op(0xFE);
  c[1] = 0x00;
  c[kStatusValue] = uint8_t(status | 3);
  return SendNoData(h, c);
}

void udisk_PutBE32(uint32_t value, uint8_t* out4) { qel::PutBE32(out4, value); }

int udisk_GetUsbSerial(UdiskHandle h, char* text31) {
  if (!text31) return 0;
  text31[0] = '\0';
  if (!IsFamilyB0(udisk_GetAsicCode(h))) return 0;
  uint8_t info[UDISK_RAM_PAGE_SIZE];
  if (!udisk_ReadUsbInfo(h, info)) return 0;
  // A descriptor length below 2 has no characters; the old code wrapped it.
  unsigned length = info[kSerialDescriptor];
  size_t chars = length < 2 ? 0 : (length - 2) / 2;
  if (chars > UDISK_USB_SERIAL_CHARS) chars = UDISK_USB_SERIAL_CHARS;
  for (size_t i = 0; i < chars; ++i) text31[i] = char(info[kSerialDescriptor + 2 + 2 * i]);
  text31[chars] = '\0';
  return 1;
}

void* udisk_Alloc(size_t bytes) {
  void* p = ::operator new(bytes ? bytes : 1, std::nothrow);
  if (p) g_liveAllocations.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void udisk_Free(void* block) {
  if (!block) return;
  ::operator delete(block);
  g_liveAllocations.fetch_sub(1, std::memory_order_relaxed);
}

uint16_t udisk_LiveAllocations() { return g_liveAllocations.load(std::memory_order_relaxed); }
