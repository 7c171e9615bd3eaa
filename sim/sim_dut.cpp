#include "sim/sim_dut.h"

#include <algorithm>
#include <cstring>

#include "settings/byte_order.h"

namespace sim {
namespace {

uint32_t SeedFromName(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h ? h : 1;
}

void PutPadded(uint8_t* dst, const std::string& s, size_t width) {
  std::memset(dst, ' ', width);
  std::memcpy(dst, s.data(), std::min(s.size(), width));
}

// Command-block offsets the drive firmware decodes.
constexpr int kRamAddrLow = 3, kRamAddrHigh = 4;
constexpr int kTagByte0 = 3, kTagByte1 = 4;
constexpr int kLbaOffset = 2, kCountOffset = 7;
constexpr uint32_t kUsbInfoPage = 0xC600;
constexpr uint32_t kBootInfoPage = 0xC400;
constexpr int kUsbCapacity = 6;
constexpr int kSerialDesc = 161;
constexpr uint8_t kCdromType = 5;

}  // namespace

DutDevice::DutDevice(const DriveConfig& cfg)
    : Target(cfg.name),
      cfg_(cfg),
      store_(cfg.capacitySectors, cfg.seed ? cfg.seed : SeedFromName(cfg.name)),
      ram_(0x10000 + 512, 0),
      portTag_(cfg.portTag),
      deviceType_(cfg.deviceType) {
  if (cfg_.softWriteProtect) status_ |= kWriteProtectBit;
  BuildRamPages();
  for (const FaultRule& f : cfg_.faults) AddFault(f);
}

void DutDevice::BuildRamPages() {
  uint8_t* boot = Ram(kBootInfoPage);
  std::memset(boot, 0, 512);
  std::memcpy(boot, "BOOTINFO", 8);
  uint8_t* usb = Ram(kUsbInfoPage);
  std::memset(usb, 0, 512);
  qel::PutLE16(usb + 0, cfg_.vid);
  qel::PutLE16(usb + 2, cfg_.pid);
  qel::PutBE32(usb + kUsbCapacity, cfg_.capacitySectors);
  SetUsbSerial(cfg_.usbSerial, cfg_.serialDescLength);
}

void DutDevice::SetUsbSerial(const std::string& serial, int rawLength) {
  uint8_t* usb = Ram(kUsbInfoPage);
  std::memset(usb + kSerialDesc, 0, 512 - kSerialDesc);
  // The descriptor has room for what fits in the page; a raw length byte
  // may claim more than that, as a broken controller could.
  size_t chars = std::min<size_t>(serial.size(), (512 - kSerialDesc - 2) / 2);
  usb[kSerialDesc] = rawLength >= 0 ? uint8_t(rawLength) : uint8_t(2 + 2 * chars);
  usb[kSerialDesc + 1] = 3;
  for (size_t i = 0; i < chars; ++i) qel::PutLE16(usb + kSerialDesc + 2 + 2 * i, uint8_t(serial[i]));
}

std::vector<uint8_t> DutDevice::UsbSerialDescriptor() const {
  std::lock_guard<std::mutex> lk(CommandLock());
  const uint8_t* d = ram_.data() + kUsbInfoPage + kSerialDesc;
  return std::vector<uint8_t>(d, d + (512 - kSerialDesc));
}

uint8_t DutDevice::StatusByte() const {
  return uint8_t(status_ | (cfg_.writeProtect ? kWriteProtectBit : 0));
}

void DutDevice::SetCapacity(uint32_t sectors) {
  cfg_.capacitySectors = sectors;
  qel::PutBE32(Ram(kUsbInfoPage) + kUsbCapacity, sectors);
}

void DutDevice::SetDeviceType(uint8_t type) { deviceType_.store(type & 0x1F); }

uint8_t DutDevice::DeviceType() const { return deviceType_.load(); }

void DutDevice::SetLegacyPage(uint32_t address, const std::vector<uint8_t>& bytes528) {
  legacyPages_.emplace_back(address & 0xFFFFFF, bytes528);
}

bool DutDevice::TakeReenumerateRequest(uint32_t* delayMs) {
  std::lock_guard<std::mutex> lk(CommandLock());
  if (reenumerateRequest_ < 0) return false;
  if (delayMs) *delayMs = uint32_t(reenumerateRequest_);
  reenumerateRequest_ = -1;
  return true;
}

void DutDevice::PowerCycle() {
  // Commands and the USB side read what is reset here.
  std::lock_guard<std::mutex> lk(CommandLock());
  // RAM and modes are lost; the port tag lives in the controller's own store.
  tagCodeLoaded_ = false;
  vendorMode_ = false;
  led_ = false;
  BuildRamPages();
}

bool DutDevice::HandleBuiltIn(const Command& cmd, Reply& reply) {
  if (cmd.cdb[0] == 0xFF || cmd.cdb[0] == 0xFE || cmd.cdb[0] == 0xFD) return HandleVendor(cmd, reply);
  return HandleBlock(cmd, reply);
}

bool DutDevice::HandleBlock(const Command& cmd, Reply& reply) {
  const CommandBlock& c = cmd.cdb;
  switch (c[0]) {
    case SCSI_TEST_UNIT_READY:
      return true;
    case SCSI_REQUEST_SENSE:
      ReplySense(cmd);
      return true;
    case SCSI_INQUIRY: {
      uint8_t q[96] = {};
      q[0] = uint8_t(cfg_.peripheralQualifier << 5 | DeviceType());
      q[1] = cfg_.driveType == HOST_DRIVE_REMOVABLE ? 0x80 : 0x00;
      q[2] = 2;
      q[3] = 2;
      q[4] = 91;
      PutPadded(q + 8, cfg_.vendor, 8);
      PutPadded(q + 16, cfg_.product, 16);
      PutPadded(q + 32, cfg_.revision, 4);
      std::memcpy(q + 36, cfg_.tag.data(), std::min<size_t>(cfg_.tag.size(), 20));
      PutReply(cmd, q, std::min<uint32_t>(c[4], sizeof q));
      return true;
    }
    case SCSI_MODE_SENSE6: {
      uint8_t m[8] = {7, 0, uint8_t(WriteProtected() ? 0x80 : 0), 0};
      PutReply(cmd, m, std::min<uint32_t>(c[4], sizeof m));
      return true;
    }
    case SCSI_READ_CAPACITY10: {
      uint8_t r[8];
      const uint32_t unit = DeviceType() == kCdromType ? 4 : 1;
      qel::PutBE32(r, store_.SectorCount() / unit - 1);
      qel::PutBE32(r + 4, 512 * unit);
      PutReply(cmd, r, 8);
      return true;
    }
    case SCSI_READ10:
    case SCSI_WRITE10: {
      // A CD-ROM unit counts 2048-byte sectors over the same medium.
      const uint64_t unit = DeviceType() == kCdromType ? 4 : 1;
      const uint64_t lba64 = uint64_t(qel::GetBE32(&c.b[kLbaOffset])) * unit;
      const uint64_t count64 = uint64_t(qel::GetBE16(&c.b[kCountOffset])) * unit;
      uint64_t bytes = count64 * 512;
      bool isRead = c[0] == SCSI_READ10;
      if (bytes > cmd.length || (count64 && cmd.direction != (isRead ? DATA_IN : DATA_OUT))) {
        SetSense(5, 0x24, 0);
        reply.status = Status::CheckCondition;
        return true;
      }
      if (lba64 + count64 > 0xFFFFFFFFull) {
        SetSense(5, 0x21, 0);
        reply.status = Status::CheckCondition;
        return true;
      }
      const uint32_t lba = uint32_t(lba64), count = uint32_t(count64);
      bool ok = isRead ? store_.Read(lba, count, cmd.data) : (WriteProtected() ? false : store_.Write(lba, count, cmd.data));
      if (!ok) {
        if (!isRead && WriteProtected()) SetSense(7, 0x27, 0);  // DATA PROTECT
        else SetSense(5, 0x21, 0);                              // LBA out of range
        reply.status = Status::CheckCondition;
      }
      return true;
    }
    case 0xC2:
      PutReply(cmd, &cisFlag_, 1);
      return true;
    case 0xC3: {
      uint8_t a[4];
      qel::PutLE32(a, cisAddress_);
      PutReply(cmd, a, 4);
      return true;
    }
    case 0xC4:
      return true;
    case 0xE8: {
      uint32_t addr = qel::GetLE24(&c.b[2]);
      std::vector<uint8_t> page(528, 0xFF);
      for (auto& p : legacyPages_)
        if (p.first == addr) page = p.second;
      page.resize(528, 0xFF);
      PutReply(cmd, page.data(), 528);
      return true;
    }
    default:
      return false;
  }
}

bool DutDevice::HandleVendor(const Command& cmd, Reply& reply) {
  const CommandBlock& c = cmd.cdb;
  auto fail = [&](uint8_t key, uint8_t asc) {
    SetSense(key, asc, 0);
    reply.status = Status::CheckCondition;
    return true;
  };
  if (c[0] == 0xFD) return true;  // the older controllers' start-up command
  if (c[0] == 0xFE) {
    if (c[1] != 0) return false;
    status_ = c[2];
    return true;
  }
  switch (c[1]) {
    case 0x01: {  // status byte
      const uint8_t st = StatusByte();
      PutReply(cmd, &st, 1);
      return true;
    }
    case 0x02: {  // AsicInfo
      uint8_t a[16] = {};
      a[0] = cfg_.chip;
      a[1] = cfg_.asicOptions;
      if (cfg_.highSpeed) a[cfg_.chip > 0x70 ? 10 : 2] = 'H';
      qel::PutLE16(a + 4, cfg_.vid);
      qel::PutLE16(a + 6, cfg_.pid);
      PutReply(cmd, a, 16);
      return true;
    }
    case 0x04:  // set status: stores the byte; the switch is not the firmware's to change
      status_ = c[2];
      return true;
    case 0x08:
      led_ = c[3] != 0;
      return true;
    case 0x11:  // read RAM
      if (cmd.length < 512) return fail(5, 0x24);
      PutReply(cmd, Ram(uint32_t(c[kRamAddrHigh]) << 8 | c[kRamAddrLow]), 512);
      return true;
    case 0x12:  // write RAM
      if (cmd.length < 512 || cmd.direction != DATA_OUT) return fail(5, 0x24);
      std::memcpy(Ram(uint32_t(c[kRamAddrHigh]) << 8 | c[kRamAddrLow]), cmd.data, 512);
      return true;
    case 0x13:  // the test state back
      PutReply(cmd, &testState_, 1);
      return true;
    case 0x14:
      testState_ = c[2];
      return true;
    case 0x1D:
      ++resets_;
      return true;
    case 0x2B:
    case 0x2C:
      vendorMode_ = c[1] == 0x2C;
      return true;
    case 0x2D:
      return true;
    case 0x50: {  // RAM code download: 0 = 4096 bytes, 1 = 2048 bytes
      uint32_t need = c[2] == 0 ? 4096 : 2048;
      if (cmd.direction != DATA_OUT || cmd.length != need) return fail(5, 0x24);
      ramCode_[c[2] & 1].assign(cmd.data, cmd.data + need);
      if (c[2] == 0) tagCodeLoaded_ = true;
      return true;
    }
    case 0x51:
    case 0x69: {
      bool alt = c[1] == 0x69;
      if (alt != IsFamilyC0()) return false;
      // Family 0xC0 runs its tag commands from the RAM code sent before.
      if (alt && !tagCodeLoaded_) return fail(5, 0x2C);
      if (c[2] == 0) {
        uint8_t t[2] = {0, 0};
        if (portTag_.size() >= 2) {
          t[0] = uint8_t(portTag_[0]);
          t[1] = uint8_t(portTag_[1]);
        }
        PutReply(cmd, t, 2);
        return true;
      }
      if (c[2] == (alt ? 0xF4 : 0x02)) {
        portTag_ = std::string{char(c[kTagByte0]), char(c[kTagByte1])};
        if (cmd.direction == DATA_IN && cmd.data) std::memset(cmd.data, 0, cmd.length);
        reenumerateRequest_ = cfg_.reenumerateDelayMs;
        return true;
      }
      return fail(5, 0x24);
    }
    case 0x62:
      PutReply(cmd, cfg_.ispVersion, 3);
      return true;
    default:
      return false;
  }
}

}  // namespace sim
