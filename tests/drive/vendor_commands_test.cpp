#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "settings/byte_order.h"
#include "drive/vendor_commands.h"
#include "flash_fixture.h"

namespace {

using qeltest::FlashRig;
using qeltest::FlashRigOptions;

class VendorCommandTest : public qeltest::SettingsTest {};

std::vector<sim::TraceEntry> Vendor(FlashRig& r, uint8_t sub) {
  std::vector<sim::TraceEntry> out;
  for (const sim::TraceEntry& t : r.dut->Trace())
    if (t.cdb[0] == 0xFF && t.cdb[1] == sub) out.push_back(t);
  return out;
}

TEST_F(VendorCommandTest, CisCommandsByChipFamily) {
  struct Case {
    uint8_t chip;
    size_t writes, reads;
    int readResult;
  };
  // 0x85: written twice; 0x92: once; families B0 and C0 keep the CIS elsewhere.
  const Case cases[] = {{0x85, 2, 1, 0}, {0x92, 1, 1, 0}, {0xB3, 0, 0, CIS_NOT_READ}, {0xC1, 0, 1, 0}};
  for (const Case& c : cases) {
    FlashRigOptions o;
    o.chip = c.chip;
    FlashRig r(o);
    CVDDrive d(r.handle);
    std::vector<uint8_t> page(CIS_PAGE_SIZE, 0x5A);
    int w = d.WriteCis(page.data());
    if (c.writes == 0) {
      EXPECT_EQ(w, 1);
    }
    EXPECT_EQ(Vendor(r, VC_WRITE_CIS).size(), c.writes) << std::hex << int(c.chip);
    int rd = d.ReadCis(page.data());
    EXPECT_EQ(Vendor(r, VC_READ_CIS).size(), c.reads) << std::hex << int(c.chip);
    if (c.readResult == CIS_NOT_READ) {
      EXPECT_EQ(rd, CIS_NOT_READ);
      EXPECT_TRUE(std::all_of(page.begin(), page.end(), [](uint8_t v) { return v == 0; }));
    }
  }
}

TEST_F(VendorCommandTest, CommandBlocksCarryTheirFieldsInPlace) {
  FlashRig r;
  CFlashDrive d(r.handle);
  std::vector<uint8_t> buf(8192, 0);

  struct Case {
    const char* name;
    std::function<void()> send;
    std::vector<uint8_t> cdb;  // the first bytes expected
    uint32_t length;
    int direction;
  };
  const Case cases[] = {
      {"ReadRam 0FFF", [&] { d.ReadRam(0x0FFF, buf.data()); }, {0xFF, 0x11, 0x00, 0xFF, 0x0F}, 512, DATA_IN},
      {"ReadRam 1000", [&] { d.ReadRam(0x1000, buf.data()); }, {0xFF, 0x11, 0x01, 0x00, 0x10}, 512, DATA_IN},
      {"ReadRam C600", [&] { d.ReadRam(0xC600, buf.data()); }, {0xFF, 0x11, 0x01, 0x00, 0xC6}, 512, DATA_IN},
      {"WriteRam", [&] { d.WriteRam(0x2345, buf.data()); }, {0xFF, 0x12, 0x01, 0x45, 0x23}, 512, DATA_OUT},
      {"ReadPages 4", [&] { d.ReadPages(0x123456, 4, buf.data(), 1); },
       {0xFF, 0x0A, 0x01, 0x04, 0x56, 0x34, 0x12, 0x00}, 2560, DATA_IN},
      {"ReadPages 8", [&] { d.ReadPages(0x01000000, 8, buf.data(), 0); },
       {0xFF, 0x0A, 0x00, 0x08, 0x00, 0x00, 0x00, 0x01}, 5120, DATA_IN},
      {"ReadSector a", [&] { d.ReadSector(0x0A0B0C, buf.data(), 1); }, {0xFF, 0x03, 'a', 1, 0x0C, 0x0B, 0x0A, 0},
       1024, DATA_IN},
      {"ReadSector t", [&] { d.ReadSector(1, buf.data(), 0); }, {0xFF, 0x03, 't', 1, 1}, 1024, DATA_IN},
      {"WritePage2K c", [&] { d.WritePage2K(0x100, buf.data(), 1); }, {0xFF, 0x03, 'c', 1, 0x00, 0x01}, 2560,
       DATA_OUT},
      {"WritePage2K b", [&] { d.WritePage2K(0x100, buf.data(), 0); }, {0xFF, 0x03, 'b', 1, 0x00, 0x01}, 2560, DATA_OUT},
      {"WriteSector 81", [&] { d.WriteSector(4, buf.data(), 1); }, {0xFF, 0x03, 0x81, 1, 4}, 1024, DATA_OUT},
      {"WriteSector 80", [&] { d.WriteSector(4, buf.data(), 0); }, {0xFF, 0x03, 0x80, 1, 4}, 1024, DATA_OUT},
      {"EraseBlock", [&] { d.EraseBlock(0x00010200); }, {0xFF, 0x03, 0x66, 1, 0x00, 0x02, 0x01, 0x00}, 0,
       DATA_NONE},
      {"ReadPage4K", [&] { d.ReadPage4K(0x200, buf.data(), 1); }, {0xFF, 0x23, 1, 8, 0x00, 0x02}, 4608, DATA_IN},
      {"SetFlashMode 1", [&] { d.SetFlashMode(1); }, {0xFF, 0x03, 0x7B, 1}, 0, DATA_NONE},
      {"SetFlashMode 2", [&] { d.SetFlashMode(2); }, {0xFF, 0x03, 0x7B, 0}, 0, DATA_NONE},
      {"ReadFlashIdTable", [&] { d.ReadFlashIdTable(buf.data()); }, {0xFF, 0x03, 0x68, 0}, 512, DATA_IN},
      {"ReadExtendedFlashId", [&] { d.ReadExtendedFlashId(buf.data()); }, {0xFF, 0x03, 0x7A, 0}, 512, DATA_IN},
      {"EraseBlockPair", [&] { d.EraseBlockPair(0x100, 0x40200); },
       {0xFF, 0x03, 0xD4, 1, 0x00, 0x01, 0, 0, 0x00, 0x02, 0x04, 0}, 0, DATA_NONE},
      {"ReadPagePair", [&] { d.ReadPagePair(4, 8, buf.data(), 0); }, {0xFF, 0x03, 0xD1, 1, 4, 0, 0, 0, 8}, 4608,
       DATA_IN},
      {"WritePagePair", [&] { d.WritePagePair(4, 8, buf.data(), 1); }, {0xFF, 0x03, 0xD2, 1, 4, 0, 0, 0, 8}, 4608,
       DATA_OUT},
      {"WritePasswordBlock", [&] { d.WritePasswordBlock(0x1234, buf.data()); }, {0xFF, 0x31, 0xFF, 0x12, 0x34},
       512, DATA_OUT},
      {"ReadRom", [&] { d.ReadRom(3, buf.data()); }, {0xFF, 0x06, 0x00, 0x03}, 512, DATA_IN},
      {"SetAccessMode", [&] { d.SetAccessMode(5); }, {0xFF, 0x1F, 0x05}, 0, DATA_NONE},
      {"ResetController", [&] { d.ResetController(); }, {0xFF, 0x1D, 0x00}, 0, DATA_NONE},
      {"FwScan 256", [&] { d.ReadFwScanStatus(0x0102, 256, buf.data()); }, {0xFF, 0x03, 0x7C, 0x02, 0x01, 0x00, 2},
       512, DATA_IN},
  };
  for (const Case& c : cases) {
    r.dut->ClearTrace();
    c.send();
    auto trace = r.dut->Trace();
    ASSERT_FALSE(trace.empty()) << c.name;
    const sim::TraceEntry& t = trace.back();
    for (size_t i = 0; i < 12; ++i) {
      const uint8_t want = i < c.cdb.size() ? c.cdb[i] : 0;
      EXPECT_EQ(t.cdb[i], want) << c.name << " byte " << i;
    }
    EXPECT_EQ(t.length, c.length) << c.name;
    if (c.length) {
      EXPECT_EQ(t.direction, c.direction) << c.name;
    }
  }
}

TEST_F(VendorCommandTest, FwScanModeFollowsId15) {
  FlashRig r;
  CFlashDrive d(r.handle);
  uint8_t buf[512];
  const std::pair<uint32_t, uint8_t> cases[] = {{0, 2}, {1, 1}, {2, 0}, {3, 0xFF}, {0x81, 1}, {0x7F, 0xFF}};
  for (auto [id15, mode] : cases) {
    g_preformatOptions.ID15 = id15;
    r.dut->ClearTrace();
    d.ReadFwScanStatus(0, 16, buf);
    EXPECT_EQ(r.dut->Trace().back().cdb[6], mode) << id15;
    EXPECT_EQ(r.dut->Trace().back().cdb[5], 16);
  }
  EXPECT_EQ(d.ReadFwScanStatus(0, 257, buf), 0);
  EXPECT_EQ(d.ReadFwScanStatus(0x10000, 1, buf), 0);
}

TEST_F(VendorCommandTest, TimingByteIsRefusedAtZeroAndClamped) {
  struct Case {
    double value;
    int want;
  };
  const Case cases[] = {{48000, 246}, {0, -1}, {-48000, 255}, {1, 0}, {1e12, 255}, {468432.22, 255}, {2000, 22}};
  for (const Case& c : cases) EXPECT_EQ(CVDDrive::TimingByte(c.value), c.want) << c.value;

  FlashRig r;
  CVDDrive d(r.handle);
  r.dut->ClearTrace();
  EXPECT_EQ(d.SetTiming(0), 0);
  EXPECT_TRUE(Vendor(r, VC_SET_TIMING).empty());
  EXPECT_EQ(d.SetTiming(48000), 1);
  ASSERT_EQ(Vendor(r, VC_SET_TIMING).size(), 1u);
  EXPECT_EQ(Vendor(r, VC_SET_TIMING)[0].cdb[2], 246);
}

TEST_F(VendorCommandTest, ParamPacketCarriesItsXor) {
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = uint8_t(i * 7 + 1);
  uint8_t p[512];
  ASSERT_EQ(CVDDrive::BuildParamPacket(9, key, 32, p), 1);
  EXPECT_EQ(p[0], 'S');
  EXPECT_EQ(p[1], 'C');
  EXPECT_EQ(p[2], 0xA0);
  EXPECT_EQ(p[3], 9);
  EXPECT_EQ(p[4], 32);
  EXPECT_EQ(std::memcmp(p + 5, key, 32), 0);
  uint8_t x = 0;
  for (int i = 0; i <= 37; ++i) x ^= p[i];
  EXPECT_EQ(x, 0);  // the check byte makes the XOR of everything up to it zero
  EXPECT_EQ(CVDDrive::BuildParamPacket(5, key, 507, p), 0);
  EXPECT_EQ(CVDDrive::BuildParamPacket(5, nullptr, 4, p), 0);
}

TEST_F(VendorCommandTest, AsicCode72BecomesItsOemVariantOnlyByInquiry) {
  struct Case {
    const char* vendor;
    const char* tag;
    const char* settingVendor;
    bool inquiryFails;
    uint8_t want;
  };
  const Case cases[] = {
      {"GENERIC", "PLDSK", "", false, 0x77},       {"PELLOSAN", "VDDSK", "", false, 0x77},
      {"ACME", "VDDSK", "ACME    ", false, 0x77}, {"GENERIC", "VDDSK", "ACME    ", false, 0x72},
      {"GENERIC", "PLDSK", "", true, 0x72},
  };
  for (const Case& c : cases) {
    qeltest::ResetSettings();
    std::strncpy(g_mpSettings.VENDOR_NAME, c.settingVendor, 8);
    FlashRigOptions o;
    o.chip = 0x72;
    o.vendor = c.vendor;
    o.tag = c.tag;
    FlashRig r(o);
    if (c.inquiryFails) r.dut->AddFault({SCSI_INQUIRY, -1, -1, sim::FaultKind::CheckCondition, false, 0});
    CVDDrive d(r.handle);
    EXPECT_EQ(d.asicCode, c.want) << c.vendor << "/" << c.tag;
  }
}

TEST_F(VendorCommandTest, WriteProtectSoftwareBitIsClearedHardwareBitStays) {
  struct Case {
    bool soft, hardware, statusFails;
    int want;
    size_t setStatus;  // FF 04 commands sent
    bool modeSense;
  };
  const Case cases[] = {
      {false, false, false, 0, 0, false},
      {true, false, false, 0, 1, false},  // the software bit is cleared and stays clear
      {false, true, false, 1, 1, false},  // the switch cannot be cleared
      {true, true, false, 1, 1, false},
      {false, false, true, 0, 0, true},   // no status byte: MODE SENSE decides
      {false, true, true, 1, 0, true},
  };
  for (const Case& c : cases) {
    FlashRigOptions o;
    o.softWriteProtect = c.soft;
    o.writeProtectSwitch = c.hardware;
    FlashRig r(o);
    CVDDrive d(r.handle);
    if (c.statusFails) r.dut->AddFault({0xFF, VC_GET_STATUS, -1, sim::FaultKind::CheckCondition, false, 0});
    r.dut->ClearTrace();
    EXPECT_EQ(d.IsWriteProtected(), c.want) << c.soft << c.hardware << c.statusFails;
    const auto set = Vendor(r, VC_SET_STATUS);
    ASSERT_EQ(set.size(), c.setStatus) << c.soft << c.hardware;
    if (!set.empty()) {
      EXPECT_EQ(set[0].cdb[2] & 0x08, 0) << "the status goes back less bit 3";
    }
    bool modeSense = false;
    for (const auto& t : r.dut->Trace()) modeSense = modeSense || t.cdb[0] == SCSI_MODE_SENSE6;
    EXPECT_EQ(modeSense, c.modeSense);
    EXPECT_EQ(r.dut->WriteProtected(), c.want == 1) << "what the drive holds afterwards";
  }
}

TEST_F(VendorCommandTest, WritePagesJudgesByReadBack) {
  FlashRigOptions o;
  o.geometry.blocksPerCe = 64;
  FlashRig r(o);
  CFlashDrive d(r.handle);
  std::vector<uint8_t> page(2560, 0x3C);
  EXPECT_EQ(d.WritePages(0, 4, page.data(), 1), 1);
  EXPECT_EQ(d.WritePages(0, 4, page.data(), 1), 1);  // reprogramming the same bits reads back equal
  EXPECT_EQ(r.Nand().Reprograms().size(), 4u);        // ... but the NAND saw it
  std::vector<uint8_t> other(2560, 0xC3);
  EXPECT_EQ(d.WritePages(0, 4, other.data(), 1), 0);  // 0x3C & 0xC3 = 0 != 0xC3

  r.Nand().InjectProgramFail(0, 2);
  const uint32_t block2 = 2 * 64 * 4;
  EXPECT_EQ(d.WritePages(block2, 4, page.data(), 1), 0);
  d.checkCmdStatus = 0;  // status ignored: still judged by the read-back, which is blank
  EXPECT_EQ(d.WritePages(block2, 4, page.data(), 1), 0);
  r.Nand().InjectReadFail(0, 3);
  EXPECT_EQ(d.WritePages(3 * 64 * 4, 4, page.data(), 1), 0);
  EXPECT_EQ(d.WritePages(0, 0, page.data(), 1), 0);
  EXPECT_EQ(d.WritePages(0, 200, page.data(), 1), 0);  // more than one transfer can carry
}

// Which read-back bytes of an eight-sector write count: both pages' data up
// to n x 512 bytes into the transfer, the first page's four spare slots
// (on the secure generation only the three bytes of each slot that are not
// its ECC's), never the padding after the slots.
TEST_F(VendorCommandTest, WritePagesComparesTheHostsBytesOnly) {
  struct Case {
    uint8_t asic;
    uint32_t page;    // of the two the write covers
    int offset;       // in that page's 2560 transfer bytes: a byte the flash already holds at 0; -1 none
    int want;
  };
  const Case cases[] = {
      {0x85, 0, -1, 1},              // the padding after the slots differs and does not count
      {0x85, 0, 1000, 0},            // data
      {0x85, 0, 2048 + 16 + 1, 0},   // slot 1, byte 1
      {0x85, 0, 2048 + 48 + 15, 0},  // slot 3, last byte
      {0x92, 0, 2048 + 16 + 2, 0},   // the host's part of a slot
      {0x92, 0, 2048 + 16 + 5, 1},   // the ECC's part
      {0x85, 1, 1535, 0},            // the last byte within n x 512
      {0x85, 1, 1536, 1},            // past it
      {0x85, 1, 2048 + 3, 1},        // the second page's slots lie past it too
  };
  FlashRigOptions o;
  o.geometry.blocksPerCe = 64;
  FlashRig r(o);
  uint32_t block = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.asic) << std::dec << " page " << c.page << " byte " << c.offset);
    CFlashDrive d(r.handle);
    d.asicCode = c.asic;
    const uint32_t ppb = o.geometry.pagesPerBlock;
    if (c.offset >= 0) {
      std::vector<uint8_t> data(512, 0xFF), slot(16, 0xFF);
      const bool inData = c.offset < 2048;
      const uint32_t sector = inData ? uint32_t(c.offset) / 512 : uint32_t(c.offset - 2048) / 16;
      (inData ? data[c.offset % 512] : slot[(c.offset - 2048) % 16]) = 0x00;
      ASSERT_EQ(r.Nand().ProgramSectors({0, block, c.page}, sector, 1, inData ? data.data() : nullptr,
                                        inData ? nullptr : slot.data()),
                sim::NandResult::Ok);
    }
    const std::vector<uint8_t> pages(2 * 2560, 0x3C);
    EXPECT_EQ(d.WritePages(block * ppb * 4, 8, pages.data(), 1), c.want);
    ++block;
  }
}

TEST_F(VendorCommandTest, EraseStatusCountsOnlyWithId28) {
  FlashRigOptions o;
  o.geometry.blocksPerCe = 64;
  FlashRig r(o);
  CFlashDrive d(r.handle);
  r.Nand().InjectEraseFail(0, 1);
  EXPECT_EQ(d.EraseBlock(64 * 4), 0);
  d.checkCmdStatus = 0;
  EXPECT_EQ(d.EraseBlock(64 * 4), 1);
  EXPECT_EQ(d.EraseBlock(0), 1);
}

}  // namespace
