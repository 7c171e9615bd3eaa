#pragma once
// A simulated drive of one of the controllers that keep logical units (chip
// codes 0x61 and up) with its secure firmware, reached through the real
// transport, a CIS page as the CIS writer leaves it, and captured captions.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "settings/byte_order.h"
#include "drive/drive.h"
#include "drive/storage_host.h"
#include "sim/rig.h"
#include "sim/secure_firmware.h"

namespace qeltest {

// Captions shown through the status sink, oldest first.
inline std::vector<std::string>& Captions() {
  static std::vector<std::string> c;
  return c;
}
inline void CaptureCaption(void*, int32_t, const char* text) { Captions().push_back(text); }

// A CIS page as the CIS writer leaves it: signature, zeros, 0xFF from 512,
// and a second system block at 420.
inline std::vector<uint8_t> FreshCis(uint16_t systemBlock2 = 0x0123) {
  std::vector<uint8_t> cis(2048, 0);
  std::memcpy(cis.data(), "USBC", 4);
  std::memset(cis.data() + 512, 0xFF, 1536);
  qel::PutLE16(cis.data() + 420, systemBlock2);
  return cis;
}

struct SecureRigOptions {
  uint8_t chip = 0x90;
  uint32_t capacity = 262144;
  uint8_t deviceType = 0;  // 5: the unit answers INQUIRY as a CD-ROM
  uint8_t peripheralQualifier = 0;
  std::vector<sim::FaultRule> faults;
  bool cis = true;         // the controller holds a CIS page
};

class SecureRig {
 public:
  explicit SecureRig(const SecureRigOptions& o = {}) {
    sim::DriveConfig c;
    c.name = "dut";
    c.letter = 'E';
    c.chip = o.chip;
    c.capacitySectors = o.capacity;
    c.deviceType = o.deviceType;
    c.peripheralQualifier = o.peripheralQualifier;
    c.faults = o.faults;
    dut = &rig.AddDrive(c);
    sim::SecureFirmwareConfig fc;
    fc.chipCode = o.chip;
    if (o.cis) fc.cis = FreshCis();
    fw = sim::InstallSecureFirmware(*dut, fc);
    udisk_SetHost(&rig);
    handle = rig.OpenVolume("\\\\.\\E:");
    Captions().clear();
    qel::SetStatusSink(&CaptureCaption);
  }
  ~SecureRig() {
    qel::SetStatusSink(nullptr);
    rig.CloseHandle(handle);
    udisk_SetHost(nullptr);
  }
  // Traced commands with bytes 0 and 1 as given (sub -1: any).
  std::vector<sim::TraceEntry> Commands(uint8_t op, int sub = -1) const {
    std::vector<sim::TraceEntry> out;
    for (const sim::TraceEntry& t : dut->Trace())
      if (t.cdb[0] == op && (sub < 0 || t.cdb[1] == uint8_t(sub))) out.push_back(t);
    return out;
  }
  std::vector<uint8_t> Sectors(uint32_t lba, uint32_t count) {
    std::vector<uint8_t> s(size_t(count) * 512);
    EXPECT_TRUE(dut->Sectors().Read(lba, count, s.data()));
    return s;
  }

  sim::Rig rig;
  sim::DutDevice* dut = nullptr;
  std::shared_ptr<sim::SecureFirmware> fw;
  UdiskHandle handle = UDISK_NO_HANDLE;
};

// Clean settings records for every test.
class SecureTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    ResetMpSettings(&g_mpSettings);
    std::memset(&g_preformatOptions, 0, sizeof g_preformatOptions);
  }
};

}  // namespace qeltest
