// The command methods of CVDDrive: thin builders over SendCommand.
#include <cmath>
#include <cstring>
#include <thread>

#include "settings/byte_order.h"
#include "drive/device_table.h"
#include "drive/flash_id.h"
#include "drive/storage_host.h"
#include "drive/vd_drive.h"

namespace {

CommandBlock FlashOp(uint8_t op, uint8_t arg) {
  CommandBlock c = CommandBlock::Vendor(VC_FLASH_ACCESS);
  c[cdb::kFlashOp] = op;
  c[cdb::kFlashArg] = arg;
  return c;
}

void HostSleep(uint32_t ms) {
  if (IStorageHost* host = udisk_Host()) host->Sleep(ms);
  else std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

int CVDDrive::GetDeviceInfo(void* buffer, uint32_t length) {
  if (!buffer) return 0;
  CommandBlock c = CommandBlock::Vendor(VC_GET_ASIC_INFO);
  return SendCommand(c, buffer, length < 16 ? length : 16, DATA_IN);
}

uint8_t CVDDrive::GetAsicCode() {
  uint8_t info[16] = {};
  if (!GetDeviceInfo(info, sizeof info)) {
    asicOptions = 0xFF;
    return 0;
  }
  asicOptions = info[1];
  return udisk_RecodeChip(deviceHandle, info[0]);
}

int CVDDrive::SetAccessMode(uint8_t mode) {
  CommandBlock c = CommandBlock::Vendor(VC_SET_ACCESS_MODE);
  c[2] = mode;
  return SendCommand(c, nullptr, 0, DATA_NONE);
}

int CVDDrive::ResetController() {
  CommandBlock c = CommandBlock::Vendor(VC_RESET);
  int r = SendCommand(c, nullptr, 0, DATA_NONE);
  HostSleep(200);
  return r;
}

int CVDDrive::ReadSector(uint32_t sector, void* buffer, int flag) {
  if (!buffer) return 0;
  CommandBlock c = FlashOp(flag ? FA_READ_SECTOR : FA_READ_SECTOR_T, 1);
  qel::PutLE24(&c[cdb::kSector], sector);
  return SendCommand(c, buffer, SECTOR_WITH_SPARE_SIZE, DATA_IN);
}

int CVDDrive::WritePage2K(uint32_t sector, const void* buffer, int flag) {
  if (!buffer) return 0;
  CommandBlock c = FlashOp(flag ? FA_WRITE_PAGE_2K_C : FA_WRITE_PAGE_2K, 1);
  qel::PutLE24(&c[cdb::kSector], sector);
  return SendCommand(c, const_cast<void*>(buffer), PAGE_2K_TRANSFER_SIZE, DATA_OUT);
}

int CVDDrive::WriteSector(uint32_t sector, const void* buffer, int flag) {
  if (!buffer) return 0;
  CommandBlock c = FlashOp(flag ? FA_WRITE_SECTOR_81 : FA_WRITE_SECTOR, 1);
  qel::PutLE24(&c[cdb::kSector], sector);
  return SendCommand(c, const_cast<void*>(buffer), SECTOR_WITH_SPARE_SIZE, DATA_OUT);
}

int CVDDrive::WriteCis(const void* page) {
  const uint8_t family = asicCode & 0xF0;
  if (family == 0xB0 || family == 0xC0) return 1;
  if (!page) return 0;
  CommandBlock c = CommandBlock::Vendor(VC_WRITE_CIS);
  int r = SendCommand(c, const_cast<void*>(page), CIS_PAGE_SIZE, DATA_OUT);
  if (asicCode < 0x90) r = SendCommand(c, const_cast<void*>(page), CIS_PAGE_SIZE, DATA_OUT);
  return r;
}

int CVDDrive::ReadCis(void* page) {
  if (!page) return 0;
  if ((asicCode & 0xF0) == 0xB0) {
    std::memset(page, 0, CIS_PAGE_SIZE);
    return CIS_NOT_READ;
  }
  CommandBlock c = CommandBlock::Vendor(VC_READ_CIS);
  return SendCommand(c, page, CIS_PAGE_SIZE, DATA_IN);
}

namespace {
CommandBlock RamCommand(uint8_t sub, uint32_t address) {
  CommandBlock c = CommandBlock::Vendor(sub);
  c[cdb::kRamHigh] = address >= 0x1000 ? 1 : 0;
  qel::PutLE16(&c[cdb::kRamAddress], address);
  return c;
}
}  // namespace

int CVDDrive::WriteRam(uint32_t address, const void* buffer) {
  if (!buffer) return 0;
  return SendCommand(RamCommand(VC_WRITE_RAM, address), const_cast<void*>(buffer), 512, DATA_OUT);
}

int CVDDrive::ReadRam(uint32_t address, void* buffer) {
  if (!buffer) return 0;
  return SendCommand(RamCommand(VC_READ_RAM, address), buffer, 512, DATA_IN);
}

int CVDDrive::ReadFlashIdTable(void* buffer, void* beforeLimit) {
  if (!buffer) return 0;
  auto* t = static_cast<uint8_t*>(buffer);
  std::memset(t, 0xFF, FLASH_ID_TABLE_SIZE);
  CommandBlock c = FlashOp(FA_READ_FLASH_ID, 0);
  if (!SendCommand(c, t, FLASH_ID_TABLE_SIZE, DATA_IN)) return 0;
  qel::ApplyForcedFlashIdsFromSettings(asicCode, t, static_cast<uint8_t*>(beforeLimit));
  return 1;
}

int CVDDrive::ReadRom(uint8_t index, void* buffer) {
  if (!buffer) return 0;
  CommandBlock c = CommandBlock::Vendor(VC_READ_ROM);
  c[3] = index;
  return SendCommand(c, buffer, 512, DATA_IN);
}

int CVDDrive::IsWriteProtected() {
  constexpr uint8_t kWriteProtectBit = 0x08;
  uint8_t status = 0;
  CommandBlock get = CommandBlock::Vendor(VC_GET_STATUS);
  if (SendCommand(get, &status, 1, DATA_IN)) {
    if (!(status & kWriteProtectBit)) return 0;
    // The software bit may be cleared; the switch cannot.
    CommandBlock set = CommandBlock::Vendor(VC_SET_STATUS);
    set[2] = uint8_t(status & ~kWriteProtectBit);
    SendCommand(set, nullptr, 0, DATA_NONE);
    status = 0;
    if (!SendCommand(get, &status, 1, DATA_IN)) return 1;
    return (status & kWriteProtectBit) ? 1 : 0;
  }
  uint8_t sense[8] = {};
  CommandBlock ms = CommandBlock::Op(SCSI_MODE_SENSE6);
  ms[2] = 0x3F;
  ms[4] = sizeof sense;
  if (!SendCommand(ms, sense, sizeof sense, DATA_IN)) return 0;
  return (sense[2] & 0x80) ? 1 : 0;
}

int CVDDrive::ReadPages(uint32_t sector, uint32_t n, void* buffer, int flag) {
  if (!buffer || n == 0 || PageTransferSize(n) > UDISK_MAX_TRANSFER || n > 255) return 0;
  CommandBlock c = CommandBlock::Vendor(VC_READ_PAGES);
  c[cdb::kPageFlag] = flag ? 1 : 0;
  c[cdb::kPageCount] = uint8_t(n);
  qel::PutLE32(&c[cdb::kSector], sector);
  return SendCommand(c, buffer, PageTransferSize(n), DATA_IN);
}

int CVDDrive::ReadPage4K(uint32_t sector, void* buffer, int flag) {
  if (!buffer) return 0;
  CommandBlock c = CommandBlock::Vendor(VC_READ_PAGE_4K);
  c[cdb::kPageFlag] = flag ? 1 : 0;
  c[cdb::kPageCount] = 8;
  qel::PutLE32(&c[cdb::kSector], sector);
  return SendCommand(c, buffer, PAGE_4K_TRANSFER_SIZE, DATA_IN);
}

int CVDDrive::SetFlashMode(int on) {
  CommandBlock c = FlashOp(FA_SET_FLASH_MODE, on == 1 ? 1 : 0);
  return SendCommand(c, nullptr, 0, DATA_NONE);
}

int CVDDrive::MarkBadBlock(uint32_t sector) {
  uint8_t zeros[PAGE_2K_TRANSFER_SIZE] = {};
  return WritePage2K(sector, zeros, 0);
}

namespace {
CommandBlock PairCommand(uint8_t op, uint32_t a, uint32_t b) {
  CommandBlock c = FlashOp(op, 1);
  qel::PutLE32(&c[cdb::kSector], a);
  qel::PutLE32(&c[cdb::kSectorB], b);
  return c;
}
}  // namespace

int CVDDrive::EraseBlockPair(uint32_t sectorA, uint32_t sectorB) {
  return SendCommand(PairCommand(FA_ERASE_BLOCK_PAIR, sectorA, sectorB), nullptr, 0, DATA_NONE);
}

int CVDDrive::ReadPagePair(uint32_t sectorA, uint32_t sectorB, void* buffer, int flag) {
  if (!buffer) return 0;
  return SendCommand(PairCommand(flag ? FA_READ_PAGE_PAIR : FA_READ_PAGE_PAIR_D1, sectorA, sectorB), buffer,
                     PAGE_PAIR_TRANSFER_SIZE, DATA_IN);
}

int CVDDrive::WritePagePair(uint32_t sectorA, uint32_t sectorB, const void* buffer, int flag) {
  if (!buffer) return 0;
  return SendCommand(PairCommand(flag ? FA_WRITE_PAGE_PAIR : FA_WRITE_PAGE_PAIR_D3, sectorA, sectorB),
                     const_cast<void*>(buffer), PAGE_PAIR_TRANSFER_SIZE, DATA_OUT);
}

int CVDDrive::ReadExtendedFlashId(void* buffer) {
  if (!buffer) return 0;
  CommandBlock c = FlashOp(FA_READ_EXTENDED_ID, 0);
  return SendCommand(c, buffer, 512, DATA_IN);
}

int CVDDrive::WritePasswordBlock(uint16_t blockNumber, const void* buffer) {
  if (!buffer) return 0;
  CommandBlock c = CommandBlock::Vendor(VC_WRITE_SECURE_BLOCK);
  c[2] = 0xFF;
  qel::PutBE16(&c[3], blockNumber);
  return SendCommand(c, const_cast<void*>(buffer), 512, DATA_OUT);
}

int CVDDrive::TimingByte(double value) {
  if (value == 0 || !std::isfinite(value)) return -1;
  double t = 256.0 - 468432.22 / value + 0.5;
  if (t < 0) return 0;
  if (t > 255) return 255;
  return int(t);  // truncation, as the controller expects
}

int CVDDrive::SetTiming(double value) {
  int t = TimingByte(value);
  if (t < 0) return 0;
  CommandBlock c = CommandBlock::Vendor(VC_SET_TIMING);
  c[2] = uint8_t(t);
  SendCommand(c, nullptr, 0, DATA_NONE);
  return 1;  // firmware without the command still runs at its default timing
}

int CVDDrive::BuildParamPacket(uint8_t id, const void* data, uint32_t length, uint8_t* packet) {
  constexpr uint32_t kMaxData = 512 - 6;
  if (!packet || length > kMaxData || length > 255 || (length && !data)) return 0;
  std::memset(packet, 0, 512);
  packet[0] = 'S';
  packet[1] = 'C';
  packet[2] = VC_PARAM_PACKET;
  packet[3] = id;
  packet[4] = uint8_t(length);
  if (length) std::memcpy(packet + 5, data, length);
  uint8_t x = 0;
  for (uint32_t i = 0; i < length + 5; ++i) x ^= packet[i];
  packet[length + 5] = x;
  return 1;
}

int CVDDrive::SendParamPacket(uint8_t id, const void* data, uint32_t length) {
  uint8_t packet[512];
  if (!BuildParamPacket(id, data, length, packet)) return 0;
  CommandBlock c = CommandBlock::Vendor(VC_PARAM_PACKET);
  return SendCommand(c, packet, sizeof packet, DATA_OUT);
}
