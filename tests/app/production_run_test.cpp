#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/run/counters.h"
#include "app/settings/result_codes.h"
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
  ASSERT_EQ(r.RunToIdle(), 1);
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
TEST(ProductionRun, K450DrivesAlongsideByteBusDrives) {
  const int reg = sim::RegisterK450Firmware();
  std::vector<std::string> slots = {"chip = 0xC0\ncapacity = 512M\n", ByteBusDrive(0x81),
                                    "chip = 0xC1\ncapacity = 1G\n"};
  RunRig r(RigText(slots), "[OPERATOR]\nDUTs=3\n[OEM]\nSN_Format=0\n");
  sim::UnregisterFirmware(reg);
  const std::string isp = (r.Folder() / "K450_AB-D_12.BIN").string();
  const std::vector<uint8_t> image = sim::BuildK450IspFile(1, 0x23);
  std::FILE* f = std::fopen(isp.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(image.data(), 1, image.size(), f);
  std::fclose(f);
  std::snprintf(g_mpSettings.IspCode, sizeof g_mpSettings.IspCode, "%s", isp.c_str());
  std::snprintf(g_mpSettings.IspVersion, sizeof g_mpSettings.IspVersion, "123");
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
