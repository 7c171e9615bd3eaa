#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/run/counters.h"
#include "settings/result_codes.h"
#include "sim/firmware_registry.h"
#include "sim/k450_firmware.h"
#include "sim/k450_isp_image.h"
#include "sim/k470_firmware.h"
#include "sim/k480_firmware.h"
#include "sim/k480_isp_image.h"
#include "support/run_rig.h"

namespace {

using qeltest::ByteBusDrive;
using qeltest::ParallelDrive;
using qeltest::RigText;
using qeltest::RunRig;

std::vector<std::string> Serials(sim::Rig& rig) {
  std::vector<std::string> out;
  std::istringstream in(rig.DescribeDrives());
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find(" serial=");
    if (at != std::string::npos) out.push_back(line.substr(at + 8));
  }
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ProductionRun, SixteenByteBusDrivesPass) {
  std::vector<std::string> slots;
  for (int s = 0; s < 16; ++s) slots.push_back(ByteBusDrive(s % 2 ? 0x86 : 0x81));
  RunRig r(RigText(slots));
  // The formats keep their working values with their own drive: sixteen
  // at once leave the shared records as they were (the serial counter
  // aside, which is shared by design).
  MpSettings mpBefore = g_mpSettings;
  const PreformatOptions pfBefore = g_preformatOptions;
  ASSERT_EQ(r.RunToIdle(), 1);
  mpBefore.CurrentSN = g_mpSettings.CurrentSN;
  EXPECT_EQ(0, std::memcmp(&mpBefore, &g_mpSettings, sizeof mpBefore));
  EXPECT_EQ(0, std::memcmp(&pfBefore, &g_preformatOptions, sizeof pfBefore));
  for (int s = 0; s < 16; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(g_dutRecords[s].result, 0) << g_runReport[s].view();
    EXPECT_TRUE(r.host.Caption(DUT_LABEL_ID_BASE + s).ends_with(" MB\r\n 1")) << r.host.Caption(DUT_LABEL_ID_BASE + s);
    EXPECT_EQ(g_dutRecords[s].handle, UDISK_NO_HANDLE);  // closed at the end of the pass
  }
  EXPECT_EQ(r.host.endOfPassCalls.load(), 1);
  EXPECT_EQ(r.host.registryCleanings.load(), 1);
  EXPECT_EQ(r.host.CleaningStatus(), "RegClean...");
  // The run was still in its end of pass when it told the window.
  EXPECT_EQ(r.host.RunStateAtRunDone(), std::vector<uint32_t>{RUN_SUSPEND_TEST});
  // Every drive boots its disk; none got a pass signal on a closed handle.
  std::istringstream drives(r.Rig().DescribeDrives());
  std::string line;
  int booted = 0;
  while (std::getline(drives, line)) booted += line.find("booted=1") != std::string::npos ? 1 : 0;
  EXPECT_EQ(booted, 16);
  for (int s = 0; s < 16; ++s) {
    char name[8];
    std::snprintf(name, sizeof name, "dut%02d", s);
    for (const sim::TraceEntry& e : r.Rig().Drive(name)->Trace())
      EXPECT_FALSE(e.cdb[0] == 0xFF && e.cdb[1] == 0x14 && (e.cdb[2] & 0x40)) << name;
  }
  EXPECT_EQ(r.host.CounterText(), "Test=16, Pass=16, Fail=0");
  EXPECT_EQ(g_runState.load(), uint32_t(RUN_IDLE));
  EXPECT_EQ(r.host.statusPicture.load(), 135u);

  // Sixteen serial numbers, unique and consecutive from CurrentSN.
  std::vector<std::string> serials = Serials(r.Rig());
  ASSERT_EQ(serials.size(), 16u);
  std::set<std::string> unique(serials.begin(), serials.end());
  EXPECT_EQ(unique.size(), 16u);
  EXPECT_EQ(*unique.begin(), "0000000000100");
  EXPECT_EQ(*unique.rbegin(), "0000000000115");
  EXPECT_NE(r.Log("KLN2.INI").find("CurrentSN=116"), std::string::npos);
  EXPECT_NE(r.Log("sn.log").find("CurrentSN=116"), std::string::npos);
  EXPECT_EQ(Count(r.Log("DEFECT.log"), "\tPort-"), 16u);
  EXPECT_EQ(qel::run::g_slotPassCount[3].load(), 1u);
}

}  // namespace

namespace {

// One slot per fault, the rest good: every slot ends with the code of its
// fault, and the counters count every slot that held a drive.
TEST(ProductionRun, EachSlotEndsWithTheCodeOfItsFault) {
  struct Slot {
    std::string spec;
    uint8_t code;
    const char* what;
  };
  const Slot table[16] = {
      {ByteBusDrive(0x81, "enumerates = 0\n"), RESULT_NOT_RECOGNIZED, "never arrives"},
      {ByteBusDrive(0x81, "over_current = 1\n"), RESULT_OVER_CURRENT, "draws more than 100 mA"},
      {ByteBusDrive(0x86, "speed = full\n"), RESULT_USB11, "USB 1.1"},
      {ByteBusDrive(0x81, "flash_bad = 0-299\n"), RESULT_TOO_MANY_BAD_BLOCKS, "too many bad blocks"},
      {ByteBusDrive(0x86, "suspend_leak = 1\n"), RESULT_SUSPEND_CURRENT, "suspend current"},
      {"", 0, "empty socket"},
      {ByteBusDrive(0x89), RESULT_NOT_SUPPORTED, "a controller class this build does not have"},
      {ByteBusDrive(0x81, "rom_fault = 1\n"), RESULT_ASIC_TEST_1, "ROM test"},
      {ByteBusDrive(0x81, "cis_write_fails = 1\n"), RESULT_PREFORMAT, "CIS write"},
      {ByteBusDrive(0x86), 0, "good"},
      {ByteBusDrive(0x81), 0, "good"},
      {ByteBusDrive(0x86), 0, "good"},
      {ParallelDrive(0x81), 0, "good, two chips"},
      {ParallelDrive(0x86), 0, "good, two chips"},
      {ParallelDrive(0x75), 0, "good, two chips"},
      {ParallelDrive(0x71), 0, "good, two chips"},
  };
  std::vector<std::string> slots;
  for (const Slot& s : table) slots.push_back(s.spec);
  RunRig r(RigText(slots), "[TESTER]\nPOWER_CHECK_DISABLE=0\nCHECK_SUSPENDED=1\nCheckUSBSpeed=1\n");
  uint32_t codeCountsBefore[256];
  for (int c = 0; c < 256; ++c) codeCountsBefore[c] = qel::run::g_resultCodeCount[c].load();
  ASSERT_EQ(r.RunToIdle(), 1);
  // The per-code counts of the summary report: every drive under its own
  // code, the empty socket under none (the scan found 14 drives, and the
  // last two slots count as well as the first fourteen).
  uint32_t wantCounts[256] = {};
  for (int s = 0; s < 16; ++s)
    if (s != 5) ++wantCounts[table[s].code];
  for (int c = 0; c < 256; ++c)
    EXPECT_EQ(qel::run::g_resultCodeCount[c].load() - codeCountsBefore[c], wantCounts[c]) << "code " << c;
  int passed = 0;
  for (int s = 0; s < 16; ++s) {
    SCOPED_TRACE(table[s].what);
    EXPECT_EQ(g_dutRecords[s].result, table[s].code) << g_runReport[s].view();
    const std::string caption = r.host.Caption(DUT_LABEL_ID_BASE + s);
    if (s == 5) {
      EXPECT_EQ(g_portState[s].load(), PORT_EXCLUDED);
    } else if (table[s].code) {
      EXPECT_EQ(caption, "Error " + std::to_string(table[s].code));
    } else {
      EXPECT_TRUE(caption.ends_with(" MB\r\n 1")) << caption;
      ++passed;
    }
  }
  EXPECT_EQ(passed, 7);
  EXPECT_EQ(r.host.CounterText(), "Test=15, Pass=7, Fail=8");
  EXPECT_EQ(r.host.statusPicture.load(), 136u);
  // Serial numbers were taken only by drives that reached the CIS rewrite:
  // the seven good ones and the one that leaked suspend current later.
  EXPECT_NE(r.Log("KLN2.INI").find("CurrentSN=108"), std::string::npos) << r.Log("KLN2.INI");
  EXPECT_NE(g_runReport[0].view().find("Logic Disk is not recognized"), std::string::npos);
}

}  // namespace

namespace {

// Drives of the K480 family go through the heap class, keep their own
// data-area start, and get the logical units of their family.
TEST(ProductionRun, K480FamilyDrivesAlongsideByteBusDrives) {
  const int reg = sim::RegisterK480Firmware();
  std::vector<std::string> slots = {"chip = 0xB3\ncapacity = 4G\n", ByteBusDrive(0x81), "chip = 0xB0\ncapacity = 2G\n",
                                    ByteBusDrive(0x86)};
  RunRig r(RigText(slots), "[OPERATOR]\nDUTs=4\n[OEM]\nSN_Format=0\n");
  sim::UnregisterFirmware(reg);
  const std::string isp = (r.Folder() / "K480_V12345_.BIN").string();
  ASSERT_TRUE(sim::WriteK480IspFile(isp, {}));
  std::snprintf(g_mpSettings.IspCode, sizeof g_mpSettings.IspCode, "%s", isp.c_str());
  std::snprintf(g_mpSettings.IspVersion, sizeof g_mpSettings.IspVersion, "12345");
  ASSERT_EQ(r.RunToIdle(), 1);
  for (int s = 0; s < 4; ++s) EXPECT_EQ(g_dutRecords[s].result, 0) << s << "\n" << g_runReport[s].view();
  EXPECT_EQ(r.host.CounterText(), "Test=4, Pass=4, Fail=0");
  // The K480 drives: the partition builder laid out their unit.
  for (int s : {0, 2}) {
    EXPECT_NE(g_runReport[s].view().find("\tCreate SECURE(CDROM=0,"), std::string::npos) << g_runReport[s].view();
    EXPECT_GT(g_dutRecords[s].capacity, 2000000u);
  }
  // The byte-bus drives: a plain FAT disk written directly.
  EXPECT_EQ(g_runReport[1].view().find("Create SECURE"), std::string::npos);
}

// The secure-drive controllers on both buses: each drive is produced from
// its own copies of the settings (the shared records stay as they were) and
// boots from the area its class wrote.
TEST(ProductionRun, SecureDriveControllersOfBothBusesPass) {
  std::vector<std::string> slots = {ByteBusDrive(0x92), ParallelDrive(0x90), ByteBusDrive(0x94), ParallelDrive(0x95)};
  RunRig r(RigText(slots), "[OPERATOR]\nDUTs=4\n");
  MpSettings mpBefore = g_mpSettings;
  const PreformatOptions pfBefore = g_preformatOptions;
  ASSERT_EQ(r.RunToIdle(), 1);
  for (int s = 0; s < 4; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(g_dutRecords[s].result, 0) << g_runReport[s].view();
    EXPECT_TRUE(r.host.Caption(DUT_LABEL_ID_BASE + s).ends_with(" MB\r\n 1")) << r.host.Caption(DUT_LABEL_ID_BASE + s);
  }
  EXPECT_NE(g_runReport[0].view().find("Low Level Format DONE"), std::string::npos) << g_runReport[0].view();
  EXPECT_NE(g_runReport[1].view().find("ParallelByte Mode Scan Block (8-BCH)"), std::string::npos)
      << g_runReport[1].view();
  EXPECT_EQ(r.host.CounterText(), "Test=4, Pass=4, Fail=0");
  mpBefore.CurrentSN = g_mpSettings.CurrentSN;
  EXPECT_EQ(0, std::memcmp(&mpBefore, &g_mpSettings, sizeof mpBefore));
  EXPECT_EQ(0, std::memcmp(&pfBefore, &g_preformatOptions, sizeof pfBefore));
}

// K450 drives go through their heap class beside byte-bus drives: the
// controller boots from the system area each Format wrote, and the worker
// finds the capacity the CIS gave.
// The K450 ISP file of the setting, in the rig's folder.
void UseK450Isp(RunRig& r) {
  const std::string isp = (r.Folder() / "K450_AB-D_12.BIN").string();
  const std::vector<uint8_t> image = sim::BuildK450IspFile(1, 0x23);
  std::FILE* f = std::fopen(isp.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(image.data(), 1, image.size(), f);
  std::fclose(f);
  std::snprintf(g_mpSettings.IspCode, sizeof g_mpSettings.IspCode, "%s", isp.c_str());
  std::snprintf(g_mpSettings.IspVersion, sizeof g_mpSettings.IspVersion, "123");
}

TEST(ProductionRun, K450DrivesAlongsideByteBusDrives) {
  const int reg = sim::RegisterK450Firmware();
  std::vector<std::string> slots = {"chip = 0xC0\ncapacity = 512M\n", ByteBusDrive(0x81),
                                    "chip = 0xC1\ncapacity = 1G\n"};
  RunRig r(RigText(slots), "[OPERATOR]\nDUTs=3\n[OEM]\nSN_Format=0\n");
  sim::UnregisterFirmware(reg);
  UseK450Isp(r);
  ASSERT_EQ(r.RunToIdle(), 1);
  for (int s = 0; s < 3; ++s) EXPECT_EQ(g_dutRecords[s].result, 0) << s << "\n" << g_runReport[s].view();
  EXPECT_EQ(r.host.CounterText(), "Test=3, Pass=3, Fail=0");
  for (int s : {0, 2}) {
    EXPECT_NE(g_runReport[s].view().find("Low Level Format DONE"), std::string::npos) << g_runReport[s].view();
    EXPECT_GT(g_dutRecords[s].capacity, 900000u);
  }
}

// K470 drives beside a byte-bus drive: the worker hands them to their class,
// the controller boots from the system area each Format wrote (its code from
// the built-in images), and the worker finds the capacity and the logical
// unit it expects.
TEST(ProductionRun, K470DrivesAlongsideByteBusDrives) {
  const int reg = sim::RegisterK470Firmware();
  std::vector<std::string> slots = {"chip = 0xA2\ncapacity = 256M\n", ByteBusDrive(0x81),
                                    "chip = 0xA5\ncapacity = 1G\n"};
  RunRig r(RigText(slots), "[OPERATOR]\nDUTs=3\n[OEM]\nSN_Format=0\n");
  sim::UnregisterFirmware(reg);
  ASSERT_EQ(r.RunToIdle(), 1);
  for (int s = 0; s < 3; ++s) EXPECT_EQ(g_dutRecords[s].result, 0) << s << "\n" << g_runReport[s].view();
  EXPECT_EQ(r.host.CounterText(), "Test=3, Pass=3, Fail=0");
  for (int s : {0, 2}) {
    EXPECT_NE(g_runReport[s].view().find("Low Level Format DONE"), std::string::npos) << g_runReport[s].view();
    EXPECT_GT(g_dutRecords[s].capacity, 400000u);
  }
}

}  // namespace

namespace {

// Erase-only mode: a produced drive is erased ("Erase Done"), a blank one
// has nothing to erase ("No Need Safe Erase", its code 82 taken back to 0);
// both pass without a format.
TEST(ProductionRun, EraseOnlyModeShowsWhatItDidAndPasses) {
  const int reg = sim::RegisterK450Firmware();
  RunRig r(RigText({"chip = 0xC1\ncapacity = 1G\n", "chip = 0xC1\ncapacity = 1G\n"}),
           "[OPERATOR]\nDUTs=2\n[OEM]\nSN_Format=0\n");
  sim::UnregisterFirmware(reg);
  UseK450Isp(r);
  qel::run::StartRequest one;
  one.dutCount = 1;
  ASSERT_EQ(r.RunToIdle(one), 1);
  ASSERT_EQ(g_dutRecords[0].result, 0) << g_runReport[0].view();
  g_mpSettings.EraseAllFirst = 2;
  qel::run::StartRequest two;
  two.dutCount = 2;
  ASSERT_EQ(r.RunToIdle(two), 1);
  const char* shown[2] = {"Erase Done", "No Need Safe Erase"};
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(shown[s]);
    EXPECT_EQ(g_dutRecords[s].result, 0) << g_runReport[s].view();
    const std::vector<std::string> h = r.host.CaptionHistory(DUT_LABEL_ID_BASE + s);
    EXPECT_EQ(std::count(h.begin(), h.end(), shown[s]), 1);
    EXPECT_EQ(std::count(h.begin(), h.end(), shown[1 - s]), 0);
    EXPECT_NE(g_runReport[s].view().find("\tElasped Time = "), std::string::npos);
    EXPECT_EQ(g_runReport[s].view().find("Low Level Format DONE"), std::string::npos) << g_runReport[s].view();
  }
  EXPECT_EQ(r.host.CounterText(), "Test=3, Pass=3, Fail=0");
  g_mpSettings.EraseAllFirst = 0;
}

// Controllers 0x90-0xAF get single zero sectors before their tests: every
// fourth sector up to 2044, then one sector every 0x20000 from 2049 to the
// end, a dot in the report for each far one. Others get none.
TEST(ProductionRun, SecureDriveControllersGetZeroSectorsFirst) {
  RunRig r(RigText({ByteBusDrive(0x92), ByteBusDrive(0x81)}), "[OPERATOR]\nDUTs=2\n");
  ASSERT_EQ(r.RunToIdle(), 1);
  ASSERT_EQ(g_dutRecords[0].result, 0) << g_runReport[0].view();
  const uint32_t capacity = g_dutRecords[0].capacity;
  ASSERT_GT(capacity, 2049u + 0x20000u);
  std::vector<uint32_t> want;
  for (uint32_t lba = 0; lba <= 2044; lba += 4) want.push_back(lba);
  size_t far = 0;
  for (uint64_t lba = 2049; lba < capacity; lba += 0x20000, ++far) want.push_back(uint32_t(lba));
  // The first single-sector zero writes of the drive, in order.
  std::vector<uint32_t> seen;
  for (const sim::TraceEntry& e : r.Rig().Drive("dut00")->Trace()) {
    if (e.cdb[0] != 0x2A || e.cdb[7] != 0 || e.cdb[8] != 1) continue;
    seen.push_back(uint32_t(e.cdb[2]) << 24 | uint32_t(e.cdb[3]) << 16 | uint32_t(e.cdb[4]) << 8 | e.cdb[5]);
    if (seen.size() == want.size()) break;
  }
  EXPECT_EQ(seen, want);
  EXPECT_NE(g_runReport[0].view().find("\t=92=> " + std::string(far, '.')), std::string::npos)
      << g_runReport[0].view();
  EXPECT_EQ(g_runReport[0].view().find("\t=92=> " + std::string(far + 1, '.')), std::string::npos);
  EXPECT_EQ(g_runReport[1].view().find("=81=>"), std::string::npos);
}

// A partition builder whose steps fail on demand.
class FailingLunBuilder : public qeltest::RecordingLunBuilder {
 public:
  int failWrite = 0, failVerify = 0, failTwoDisks = 0, failSecure = 0;
  int DosFormat(UdiskHandle, uint32_t, bool, bool verify) override { return verify ? !failVerify : !failWrite; }
  int SecureConfig(CVDDrive& d, uint32_t, uint32_t) override {
    d.partitionError = 3;
    return !failTwoDisks;
  }
  int CreatePartition(CVDDrive& d, const qel::run::PartitionRequest&) override {
    d.partitionError = 7;
    return !failSecure;
  }
};

// The layout step's failures: each gives the worker its code, with its line
// already in the slot's report.
TEST(LunLayout, FailuresGiveTheirCodesAndLines) {
  struct Case {
    const char* name;
    uint8_t chip;
    uint32_t cdrom;
    int32_t enable2Disks;
    int FailingLunBuilder::*fail;
    uint8_t code;
    const char* line;
  };
  const Case cases[] = {
      {"quick format write", 0x81, 0, 0, &FailingLunBuilder::failWrite, RESULT_DOS_FORMAT,
       "\t### Err: DOS format write failed.\r\n"},
      {"quick format read-back", 0x81, 0, 0, &FailingLunBuilder::failVerify, RESULT_DOS_FORMAT,
       "\t### Err: DOS format check error.\r\n"},
      {"CD-ROM image above the capacity", 0x81, 0x100001, 0, nullptr, RESULT_CDROM_TOO_LARGE,
       "\t### Err: CDROM file too large(00100000<00100001).\r\n"},
      {"two logical units", 0x92, 0, 1, &FailingLunBuilder::failTwoDisks, RESULT_DOS_FORMAT_FAIL,
       "\t### Err: Two-LUN disk failed(3).\r\n"},
      {"secure partition", 0x81, 0x800, 0, &FailingLunBuilder::failSecure, RESULT_DOS_FORMAT_FAIL,
       "\t### Err: SECURE failed(7).\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunRig r(RigText({ByteBusDrive(0x81)}), "[OPERATOR]\nDUTs=1\n");
    FailingLunBuilder b;
    if (c.fail) b.*c.fail = 1;
    qel::run::SetLunBuilder(&b);
    g_mpSettings.CdromSectors = c.cdrom;
    g_mpSettings.Enable2Disks = c.enable2Disks;
    DutRecord* rec = &g_dutRecords[0];
    rec->chipCode = c.chip;
    g_runReport[0].Clear();
    qel::run::LayoutInput in;
    in.record = rec;
    in.capacity = 0x100000;
    uint32_t capacity = 0;
    EXPECT_EQ(qel::run::LayoutLogicalUnits(in, &capacity), c.code);
    EXPECT_NE(g_runReport[0].view().find(c.line), std::string::npos) << g_runReport[0].view();
    qel::run::SetLunBuilder(nullptr);
  }
}

// An [AUTO DISK SIZE] clip: the areas line is logged once, with the disk as
// found; the partition is laid out on the clipped disk with its areas
// worked out again.
TEST(LunLayout, AClippedDiskLogsItsAreasOnce) {
  RunRig r(RigText({ByteBusDrive(0x81)}), "[OPERATOR]\nDUTs=1\n");
  qel::run::SetLunBuilder(&r.lun);
  g_mpSettings.CdromSectors = 0x800;
  g_mpSettings.PublicSizeMB = 300;
  g_mpSettings.DiskSize[0] = 400;
  DutRecord* rec = &g_dutRecords[0];
  rec->chipCode = 0x81;
  g_runReport[0].Clear();
  qel::run::LayoutInput in;
  in.record = rec;
  in.capacity = 0x100000;
  uint32_t capacity = 0;
  ASSERT_EQ(qel::run::LayoutLogicalUnits(in, &capacity), 0) << g_runReport[0].view();
  // 1048576 - 2048 - 128 = 1046400 usable, 300 MB of it public.
  const std::string line = "\tTotal=1048576,CDROM=2048, PublicArea=614400, SecureArea=432000\r\n";
  const std::string_view report = g_runReport[0].view();
  EXPECT_NE(report.find(line), std::string::npos) << report;
  EXPECT_EQ(report.find("\tTotal="), report.rfind("\tTotal=")) << report;
  // 400 MB + 128 sectors: 817152 usable, 614400 of it public.
  EXPECT_EQ(capacity, 819328u);
  ASSERT_EQ(r.lun.partitions.size(), 1u);
  EXPECT_EQ(r.lun.partitions[0].total, 819328u);
  EXPECT_EQ(r.lun.partitions[0].secure, 202752u);
  qel::run::SetLunBuilder(nullptr);
}

}  // namespace
