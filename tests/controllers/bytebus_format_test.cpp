#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/settings/mp_settings.h"
#include "app/settings/preformat_options.h"
#include "app/settings/result_codes.h"
#include "controllers/k420_byte.h"
#include "controllers/k464_byte.h"
#include "drive/byte_order.h"
#include "drive/pump.h"
#include "drive/storage_host.h"
#include "sim/bytebus_firmware.h"
#include "sim/rig.h"

namespace {

void DefaultSettings() {
  ResetMpSettings(&g_mpSettings);
  g_mpSettings.Check_ROM = 1;
  std::memset(&g_preformatOptions, 0, sizeof g_preformatOptions);
  PreformatOptions& p = g_preformatOptions;
  p.ID13 = 1;
  p.ID14 = 255;
  p.ID1 = 0x42;
  p.ID2 = 0x26;
  p.ID3 = 0xFFFF;
  p.ID4 = 0xFF;
  p.ID6 = 4;
  p.ID25Flags = 1;
  p.ID26 = 0xFF;
  p.ID27Flags = PFO5A_ID28;
  g_settingFlashMaker = 0;
  g_settingFlashSize = 0;
  g_settingFlashCount = 0;
  g_abortFlag = 0;
}

struct Geometry {
  const char* name;
  uint8_t chip;
  uint32_t ce, blocks;
  uint8_t device;
  std::vector<uint32_t> bad;
};

sim::FlashChipId IdFor(uint8_t device) {
  sim::FlashChipId id;
  const uint8_t b[6] = {0xEC, device, 0x10, 0x95, 0x44, 0x00};
  std::memcpy(id.bytes, b, 6);
  return id;
}

class ByteBusRig {
 public:
  explicit ByteBusRig(const Geometry& g, bool ramFault = false, bool romFault = false) {
    sim::DriveConfig c;
    c.name = "dut";
    c.letter = 'E';
    c.chip = g.chip;
    dut = &rig.AddDrive(c);
    sim::ByteBusConfig bc;
    bc.chipCode = g.chip;
    bc.nand.ceCount = g.ce;
    bc.nand.blocksPerCe = g.blocks;
    bc.nand.pagesPerBlock = 64;
    bc.nand.pageSize = 2048;
    bc.id = IdFor(g.device);
    bc.factoryBad = g.bad;
    bc.ramFault = ramFault;
    bc.romFault = romFault;
    fw = sim::InstallByteBusFirmware(*dut, bc);
    udisk_SetHost(&rig);
    handle = rig.OpenVolume("\\\\.\\E:");
  }
  ~ByteBusRig() {
    rig.CloseHandle(handle);
    udisk_SetHost(nullptr);
  }
  sim::Rig rig;
  sim::DutDevice* dut = nullptr;
  std::shared_ptr<sim::ByteBusFirmware> fw;
  UdiskHandle handle = UDISK_NO_HANDLE;
};

std::unique_ptr<qel::COldGenByteDrive> MakeDrive(uint8_t chip, UdiskHandle h) {
  if (chip == 0x81) return std::make_unique<CK420Byte>(h);
  return std::make_unique<CK464Byte>(h);
}

class ByteBusFormat : public ::testing::Test {
 protected:
  void SetUp() override { DefaultSettings(); }
  void TearDown() override { DefaultSettings(); }
};

// After a Format the firmware boots from what was written and serves a disk
// of exactly the capacity the SYSBOOT page and the CIS state.
void ExpectProducedDrive(ByteBusRig& r, qel::COldGenByteDrive& d, const Geometry& g) {
  ASSERT_TRUE(r.fw->Booted()) << r.fw->BootFailure();
  const sim::SysAreaMap m = r.fw->BootMap();
  const std::vector<uint8_t>& cis = r.fw->Cis();
  ASSERT_EQ(0, std::memcmp(cis.data(), "USBC", 4));
  EXPECT_EQ(qel::GetLE32(cis.data() + 385), m.capacitySectors);
  EXPECT_EQ(uint32_t(d.cisDataValue), m.capacitySectors);
  EXPECT_EQ(qel::GetLE32(cis.data() + 393), uint32_t(d.backupBlock));

  CommandBlock cap = CommandBlock::Op(SCSI_READ_CAPACITY10);
  uint8_t reply[8] = {};
  ASSERT_EQ(d.SendCommand(cap, reply, 8, DATA_IN), 1);
  EXPECT_EQ(qel::GetBE32(reply) + 1, m.capacitySectors);
  EXPECT_EQ(qel::GetBE32(reply + 4), 512u);

  std::set<uint16_t> seen;
  std::set<uint16_t> system(m.systemBlocks.begin(), m.systemBlocks.end());
  const uint32_t backup = uint32_t(d.backupBlock) / (64 * 4);
  std::set<uint32_t> bad(g.bad.begin(), g.bad.end());
  for (uint16_t b : m.logicalToPhysical) {
    EXPECT_TRUE(seen.insert(b).second) << "block " << b << " mapped twice";
    EXPECT_EQ(bad.count(b), 0u) << b;
    EXPECT_EQ(system.count(b), 0u) << b;
    EXPECT_NE(b, backup);
  }

  // Data written through the disk reads back.
  std::vector<uint8_t> out(1024), in(1024, 0);
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i * 7 + 3);
  const uint32_t lba = m.capacitySectors / 2 + 1;
  CommandBlock w = CommandBlock::Op(SCSI_WRITE10);
  qel::PutBE32(&w.b[2], lba);
  qel::PutBE16(&w.b[7], 2);
  ASSERT_EQ(d.SendCommand(w, out.data(), 1024, DATA_OUT), 1);
  CommandBlock rd = CommandBlock::Op(SCSI_READ10);
  qel::PutBE32(&rd.b[2], lba);
  qel::PutBE16(&rd.b[7], 2);
  ASSERT_EQ(d.SendCommand(rd, in.data(), 1024, DATA_IN), 1);
  EXPECT_EQ(in, out);
}

const Geometry kGeometries[] = {
    {"K420 one CE of 1024", 0x81, 1, 1024, 0xF1, {}},
    {"K420 two CEs of 2048 with factory-bad blocks", 0x81, 2, 2048, 0xDA, {5, 77, 1023, 2048, 3000, 4094}},
    {"K420 one CE of 4096, bad near the top", 0x81, 1, 4096, 0xDC, {4095, 4094, 4000, 12}},
    {"K464 one CE of 1024", 0x86, 1, 1024, 0xF1, {3, 700}},
    {"K464 two CEs of 2048", 0x86, 2, 2048, 0xDA, {1, 2, 3, 2049, 4000}},
};

TEST_F(ByteBusFormat, ProducesBootableDrivesOnSimulatedGeometries) {
  for (const Geometry& g : kGeometries) {
    SCOPED_TRACE(g.name);
    DefaultSettings();
    ByteBusRig r(g);
    auto d = MakeDrive(g.chip, r.handle);
    std::string log;
    d->logText = &log;
    ASSERT_EQ(d->Format(), 1) << log << " code " << int(d->errorCode);
    EXPECT_EQ(d->errorCode, 0);
    EXPECT_EQ(d->totalBlocks, int32_t(g.ce * g.blocks));
    EXPECT_EQ(d->badBlocks, int32_t(g.bad.size()));
    ExpectProducedDrive(r, *d, g);
    EXPECT_EQ(r.dut->CountCommands(0xFF, 0x1C), 2u);  // the CIS is sent twice below 0x90

    // A second production of the same drive takes the map from the BACKUP block.
    auto again = MakeDrive(g.chip, r.handle);
    std::string log2;
    again->logText = &log2;
    ASSERT_EQ(again->Format(), 1) << log2;
    ExpectProducedDrive(r, *again, g);
  }
}

TEST_F(ByteBusFormat, ScanAndTestEveryBlock) {
  g_preformatOptions.TEST = 1;
  g_preformatOptions.TEST_ALLBLOCK = 1;
  const Geometry g = {"K464 tested", 0x86, 1, 1024, 0xF1, {9}};
  ByteBusRig r(g);
  auto d = MakeDrive(g.chip, r.handle);
  std::string log;
  d->logText = &log;
  ASSERT_EQ(d->Format(), 1) << log;
  ExpectProducedDrive(r, *d, g);
}

TEST_F(ByteBusFormat, FailuresGiveTheirCodesAndFormatReturnsZero) {
  struct Case {
    const char* name;
    uint8_t chip;
    int setup;  // what goes wrong
    uint8_t code;
  } cases[] = {
      {"ROM sum mismatch with Check_ROM", 0x81, 0, RESULT_ASIC_TEST_1},
      {"RAM fault", 0x81, 1, RESULT_ASIC_TEST_2},
      {"CIS write fails", 0x81, 2, RESULT_PREFORMAT},
      {"CIS write fails (K464)", 0x86, 2, RESULT_PREFORMAT},
      {"too few good blocks", 0x81, 3, RESULT_TOO_MANY_BAD_BLOCKS},
      {"stop request", 0x86, 4, RESULT_TERMINATED},
      {"fixed card size too large", 0x81, 5, RESULT_BOUNDARY_MISMATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultSettings();
    Geometry g = {"", c.chip, 1, 1024, 0xF1, {}};
    if (c.setup == 3)
      for (uint32_t b = 0; b < 300; ++b) g.bad.push_back(b * 3 + 1);
    ByteBusRig r(g, c.setup == 1, c.setup == 0);
    if (c.setup == 2) r.fw->SetCisWriteFails(true);
    if (c.setup == 4) g_abortFlag = 1;
    if (c.setup == 5) g_preformatOptions.ID19 = 1020;
    auto d = MakeDrive(g.chip, r.handle);
    std::string log;
    d->logText = &log;
    EXPECT_EQ(d->Format(), 0) << log;
    EXPECT_EQ(d->errorCode, c.code) << log;
    g_abortFlag = 0;
  }
}

TEST_F(ByteBusFormat, RomMismatchWithoutCheckRomIsOnlyLogged) {
  g_mpSettings.Check_ROM = 0;
  const Geometry g = {"", 0x81, 1, 1024, 0xF1, {}};
  ByteBusRig r(g, false, true);
  CK420Byte d(r.handle);
  std::string log;
  d.logText = &log;
  EXPECT_EQ(d.Format(), 1) << log;
  EXPECT_NE(log.find("ROM test failed.(It should be 81,00752B00)"), std::string::npos) << log;
}

TEST_F(ByteBusFormat, ParameterPageDisagreeingWithTheFlashIdsIsRefused) {
  const Geometry g = {"", 0x81, 1, 1024, 0xF1, {}};
  ByteBusRig r(g);
  CK420Byte d(r.handle);
  std::string log;
  d.logText = &log;
  // The controller claims 9 CEs after its reset.
  r.dut->Ram(0xB000)[401] = 8;
  ASSERT_EQ(d.CheckFlash(), 1);
  EXPECT_EQ(d.IdentifyFlash(), -1);
  r.dut->Ram(0xB000)[401] = 1;  // two CEs, one found
  EXPECT_EQ(d.IdentifyFlash(), -1);
  r.dut->Ram(0xB000)[401] = 0;
  EXPECT_EQ(d.IdentifyFlash(), 1);
  EXPECT_EQ(d.flashBlocks, 1024);
}

}  // namespace
