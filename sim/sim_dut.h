#pragma once
// A simulated drive under test: identity firmware (INQUIRY, AsicInfo, RAM
// pages, port tags, test state, status) and a sparse sector store behind the
// standard block commands. Family firmware (flash access) plugs in through
// Target::AddHandler, per chip code through sim/firmware_registry.h.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "drive/storage_host.h"
#include "sim/sector_store.h"
#include "sim/sim_target.h"

namespace sim {

struct DriveConfig {
  std::string name;
  char letter = 0;  // drive letter while attached; 0 = first free from 'D'
  uint32_t driveType = HOST_DRIVE_REMOVABLE;
  uint8_t chip = 0xB3;
  uint8_t asicOptions = 0;
  bool highSpeed = true;
  uint16_t vid = 0x13FE, pid = 0x1E00;
  std::string vendor = "GENERIC";     // INQUIRY bytes 8-15, blank-padded
  std::string product = "USB DISK";   // INQUIRY bytes 16-31, blank-padded
  std::string revision = "1.00";
  std::string tag = "VDDSK";          // INQUIRY bytes 36.., the product tag
  uint32_t capacitySectors = 262144;  // 128 MB
  // INQUIRY peripheral device type: 0 direct access, 5 CD-ROM. A CD-ROM
  // unit addresses the same medium in 2048-byte sectors (LBA x 4).
  uint8_t deviceType = 0;
  // INQUIRY byte 0 bits 5-7; non-zero: the unit says no device of its type
  // is connected to it (or none can be).
  uint8_t peripheralQualifier = 0;
  std::string usbSerial;              // serial descriptor in RAM page 0xC6
  std::string usbManufacturer;        // USB string descriptors; empty: vendor / product
  std::string usbProduct;
  std::string hub;                    // the hub it is plugged into; empty: a root port
  int hubPort = 0;                    // 1-based; 0 = the first free port
  bool usbDevice = true;              // false: not on the USB (the system disk, a CD-ROM)
  int serialDescLength = -1;          // -1: from the text; else the raw length byte
  std::string portTag;                // 2 characters kept across power cycles; empty = none
  bool writeProtect = false;      // the hardware switch: no command changes it
  bool softWriteProtect = false;  // bit 3 of the stored status byte at start
  uint8_t ispVersion[3] = {1, 0, 0};
  bool overCurrent = false;  // draws more than 100 mA once powered
  bool suspendLeak = false;  // keeps drawing current while suspended
  uint32_t suspendLeakSamples = 0;  // settles: the leak shows in this many suspend measurements only (0: all)
  bool attached = true;      // on the bus at start (a drive in a tester socket follows the port power)
  bool enumerates = true;    // false: sits in its socket (the sensor sees it) but never shows up as a disk
  uint32_t reenumerateDelayMs = 20;  // after a new port tag
  int aspiAdapter = -1, aspiTarget = -1;  // fixed ASPI address; -1 = first free
  uint32_t seed = 0;         // unwritten-sector pattern; 0 = from the name
  std::vector<FaultRule> faults;
};

class DutDevice : public Target {
 public:
  explicit DutDevice(const DriveConfig& cfg);

  const DriveConfig& Config() const { return cfg_; }
  uint8_t ChipCode() const { return cfg_.chip; }
  SectorStore& Sectors() { return store_; }

  // Controller RAM (64 KB); pages 0xC4 and 0xC6 hold boot and USB information.
  uint8_t* Ram(uint32_t address) { return ram_.data() + (address & 0xFFFF); }
  void SetUsbSerial(const std::string& serial, int rawLength = -1);
  // The serial-number string descriptor as the controller serves it: the
  // bytes of RAM page 0xC6 from the descriptor on, its length byte as stored
  // (a broken one may claim more than the characters written).
  std::vector<uint8_t> UsbSerialDescriptor() const;
  void SetCapacity(uint32_t sectors);
  // What INQUIRY reports from now on, and the sector size of READ(10),
  // WRITE(10) and READ CAPACITY with it.
  void SetDeviceType(uint8_t type);
  uint8_t DeviceType() const;
  // Sectors lba .. lba + count - 1 (512-byte) as the medium holds them.
  bool DumpSectors(uint32_t lba, uint32_t count, const std::string& path) const { return store_.Dump(lba, count, path); }

  // State the host leaves in the drive.
  uint8_t TestState() const { return testState_; }
  // The status byte as FF 01 reports it: the stored byte, with bit 3 also
  // set while the hardware switch is on.
  uint8_t StatusByte() const;
  bool WriteProtected() const { return (StatusByte() & kWriteProtectBit) != 0; }
  std::string PortTag() const { return portTag_; }
  void SetPortTag(const std::string& tag) { portTag_ = tag; }
  const std::vector<uint8_t>& LastRamCode(int which) const { return ramCode_[which & 1]; }
  bool LedOn() const { return led_; }
  bool VendorMode() const { return vendorMode_; }
  int ResetCount() const { return resets_; }
  void SetLegacyPage(uint32_t address, const std::vector<uint8_t>& bytes528);

  // A new port tag makes the drive re-enumerate (leave and come back) after
  // the delay given. The rig asks after each command, outside the drive's
  // lock: it takes its own lock to schedule that, and the rig holds its lock
  // when it power-cycles a drive, so the drive never calls into the rig.
  bool TakeReenumerateRequest(uint32_t* delayMs);
  // The bus lost power / the drive came back: volatile state is reset.
  void PowerCycle();

 protected:
  bool HandleBuiltIn(const Command& cmd, Reply& reply) override;

 private:
  bool HandleVendor(const Command& cmd, Reply& reply);
  bool HandleBlock(const Command& cmd, Reply& reply);
  void BuildRamPages();
  bool IsFamilyC0() const { return (cfg_.chip & 0xF0) == 0xC0; }
  static constexpr uint8_t kWriteProtectBit = 0x08;

  DriveConfig cfg_;
  SectorStore store_;
  std::vector<uint8_t> ram_;
  std::string portTag_;
  uint8_t testState_ = 0;
  uint8_t status_ = 0;  // stored by FE 00 and FF 04; bit 3 = software write protect
  std::atomic<uint8_t> deviceType_{0};
  bool led_ = false;
  bool vendorMode_ = false;
  bool tagCodeLoaded_ = false;
  int resets_ = 0;
  int64_t reenumerateRequest_ = -1;  // delay in ms; -1 = none
  std::array<std::vector<uint8_t>, 2> ramCode_;
  uint8_t cisFlag_ = 0;
  uint32_t cisAddress_ = 0xFFFFFFFFu;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> legacyPages_;
};

}  // namespace sim
