#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/run/counters.h"
#include "settings/result_codes.h"
#include "sim/firmware_registry.h"
#include "sim/k480_firmware.h"
#include "sim/k480_isp_image.h"
#include "support/run_rig.h"

// Whole runs of the check-only and T2 (QC) passes on the simulated rig.
namespace {

using qeltest::ByteBusDrive;
using qeltest::RigText;
using qeltest::RunRig;

// A drive that reports the identity the test settings ask for.
std::string Identified(uint8_t chip, const std::string& extra = "") {
  return ByteBusDrive(chip, "vendor = QELTEST\nproduct = RUN DRIVE\nvid = 0x13FE\npid = 0x1F00\n" + extra);
}

std::string DutName(int s) {
  char name[8];
  std::snprintf(name, sizeof name, "dut%02d", s);
  return name;
}

std::string SerialOf(sim::Rig& rig, int s) {
  std::istringstream in(rig.DescribeDrives());
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(DutName(s), 0) != 0) continue;
    const size_t at = line.find(" serial=");
    return at == std::string::npos ? std::string() : line.substr(at + 8);
  }
  return {};
}

bool Has(const DutText& t, const char* what) { return t.view().find(what) != std::string_view::npos; }

// T1 then T2: every slot ends with the code of the pass that failed it; a
// T1 failure never reaches T2, and a drive is counted once per run.
TEST(CheckRun, T2ChecksTheDrivesThatPassedT1) {
  struct Slot {
    std::string drive;
    uint8_t code;
    bool t2;  // checked in the T2 pass
    const char* what;
  };
  const Slot table[] = {
      {Identified(0x81), 0, true, "good"},
      {Identified(0x86), 0, true, "good"},
      {ByteBusDrive(0x81, "vendor = QELTEST\nproduct = RUN DRIVE\npid = 0x1E00\n"), RESULT_T2_DEVICE_PID, true,
       "reports another product ID"},
      {ByteBusDrive(0x86, "vendor = OTHER\nproduct = RUN DRIVE\npid = 0x1F00\n"), RESULT_T2_INQUIRY_VENDOR, true,
       "reports another vendor"},
      {Identified(0x81, "flash_bad = 0-299\n"), RESULT_TOO_MANY_BAD_BLOCKS, false, "fails in T1"},
      {"", 0, false, "empty socket"},
  };
  std::vector<std::string> slots;
  for (const Slot& s : table) slots.push_back(s.drive);
  RunRig r(RigText(slots), "[OPERATOR]\nDUTs=6\n[TESTER]\nT1/T2 Function=2\n");
  ASSERT_EQ(r.RunToIdle(), 1);
  for (int s = 0; s < int(std::size(table)); ++s) {
    SCOPED_TRACE(table[s].what);
    EXPECT_EQ(g_dutRecords[s].result, table[s].code) << g_runReport[s].view();
    EXPECT_EQ(Has(g_runReport[s], "--- T2 start ---"), table[s].t2) << g_runReport[s].view();
    const std::string caption = r.host.Caption(DUT_LABEL_ID_BASE + s);
    if (table[s].code) {
      EXPECT_EQ(caption, "Error " + std::to_string(table[s].code));
    } else if (table[s].t2) {
      EXPECT_TRUE(caption.ends_with(" MB\r\n 1")) << caption;
    }
  }
  EXPECT_TRUE(Has(g_runReport[0], "\t--- T2 is done ---\r\n"));
  EXPECT_TRUE(Has(g_runReport[0], "\tProduct ID is:0x1F00\r\n"));
  EXPECT_TRUE(Has(g_runReport[0], "\tDevice is formatted.\r\n"));
  // Two passes, each with its own end; one run counted.
  EXPECT_EQ(r.host.endOfPassCalls.load(), 2);
  EXPECT_EQ(r.host.CounterText(), "Test=5, Pass=2, Fail=3");
  EXPECT_EQ(qel::run::g_runCount.load(), 1u);
  EXPECT_EQ(qel::run::g_slotPassCount[0].load(), 1u);
  const std::vector<std::string> st = r.host.Statuses();
  EXPECT_NE(std::find(st.begin(), st.end(), "Process-T2:QC check"), st.end());
  EXPECT_NE(std::find(st.begin(), st.end(), "T2 Checking ..."), st.end());
  EXPECT_EQ(g_runState.load(), uint32_t(RUN_IDLE));
  EXPECT_EQ(r.host.statusPicture.load(), 136u);
}

// The T2 pass judged by settings that differ from those T1 produced with:
// each case changes them as the T2 pass begins.
TEST(CheckRun, T2CodesBySetting) {
  struct Case {
    const char* what;
    std::function<void(uint32_t capacity)> change;
    uint8_t code;
    bool dosChecked;
  };
  const Case cases[] = {
      {"as produced", [](uint32_t) {}, 0, true},
      {"another chip version", [](uint32_t) { g_mpSettings.FW_VERSION = 0x99; }, RESULT_T2_FW_VERSION, true},
      {"capacity above the bound",
       [](uint32_t c) { g_mpSettings.BOUNDARY_CHECK = int32_t(c / 200 - 5); }, RESULT_T2_CAPACITY_HIGH, true},
      {"capacity below the low bound",
       [](uint32_t c) {
         g_mpSettings.BOUNDARY_CHECK = int32_t(c / 200 + 5);
         g_mpSettings.BOUNDARY_CHECK_LOW = int32_t(c / 200 + 2);
       },
       RESULT_T2_CAPACITY_LOW, true},
      // The code follows the bounds that are set, whichever side is missed.
      {"capacity above the bound with a low bound",
       [](uint32_t c) {
         g_mpSettings.BOUNDARY_CHECK = int32_t(c / 200 - 5);
         g_mpSettings.BOUNDARY_CHECK_LOW = int32_t(c / 200 - 10);
       },
       RESULT_T2_CAPACITY_LOW, true},
      {"capacity more than 200 sectors below the bound, no low bound",
       [](uint32_t c) { g_mpSettings.BOUNDARY_CHECK = int32_t(c / 200 + 5); }, RESULT_T2_CAPACITY_HIGH, true},
      {"capacity within the bounds",
       [](uint32_t c) {
         g_mpSettings.BOUNDARY_CHECK = int32_t(c / 200 + 5);
         g_mpSettings.BOUNDARY_CHECK_LOW = int32_t(c / 200 - 2);
       },
       0, true},
      // One F1 chip: 0x200, product ID 0x6527 under the Toshiba vendor ID.
      {"FLASH_OP TSB90nm", [](uint32_t) { g_mpSettings.FLASH_OP = 5; }, RESULT_T2_VENDOR_ID, true},
      {"FLASH_OP MLC43TSBID names no ID for this flash", [](uint32_t) { g_mpSettings.FLASH_OP = 4; }, 0, true},
      {"a CD-ROM area: no DOS check", [](uint32_t) { g_mpSettings.CdromSectors = 2048; }, 0, false},
      {"another product name",
       [](uint32_t) { std::snprintf(g_mpSettings.PRODUCT_NAME, sizeof g_mpSettings.PRODUCT_NAME, "OTHER"); },
       RESULT_T2_INQUIRY_PRODUCT, true},
      // The names are held blank-padded, and the padding is compared too: a
      // shorter name does not pass as the start of a longer one.
      {"a shorter vendor name",
       [](uint32_t) { std::memcpy(g_mpSettings.VENDOR_NAME, "QELTES  ", 8); }, RESULT_T2_INQUIRY_VENDOR, true},
      {"a shorter product name",
       [](uint32_t) { std::memcpy(g_mpSettings.PRODUCT_NAME, "RUN DRIV        ", 16); }, RESULT_T2_INQUIRY_PRODUCT,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunRig r(RigText({Identified(0x81)}), "[OPERATOR]\nDUTs=1\n[TESTER]\nT1/T2 Function=2\n");
    const MpSettings saved = g_mpSettings;
    r.host.onStatus = [&c](const std::string& s) {
      if (s == "Process-T2:QC check") c.change(g_dutRecords[0].capacity);
    };
    ASSERT_EQ(r.RunToIdle(), 1);
    g_mpSettings = saved;
    ASSERT_TRUE(Has(g_runReport[0], "--- T2 start ---")) << g_runReport[0].view();
    EXPECT_EQ(g_dutRecords[0].result, c.code) << g_runReport[0].view();
    if (c.code == 0) {
      EXPECT_EQ(Has(g_runReport[0], "\tDevice is formatted.\r\n"), c.dosChecked) << g_runReport[0].view();
    }
  }
}

// Stop pressed as the T2 pass begins: the pass ends at its first wait and
// the run closes as a stopped run.
TEST(CheckRun, AStopAtTheStartOfT2ClosesTheRun) {
  RunRig r(RigText({Identified(0x81), Identified(0x86)}), "[OPERATOR]\nDUTs=2\n[TESTER]\nT1/T2 Function=2\n");
  r.host.onStatus = [](const std::string& s) {
    if (s == "Process-T2:QC check") {
      g_stopRequest = 1;
      g_abortFlag = 1;
    }
  };
  ASSERT_EQ(r.RunToIdle(), 1);
  EXPECT_EQ(r.host.RunDonePosted(), 2);
  for (int s = 0; s < 2; ++s) {
    EXPECT_FALSE(Has(g_runReport[s], "--- T2 start ---"));
    EXPECT_EQ(r.host.Caption(DUT_LABEL_ID_BASE + s), " STOP ");
  }
  EXPECT_EQ(r.host.CounterText(), "Test=0, Pass=0, Fail=0");
  EXPECT_EQ(r.host.statusPicture.load(), 1007u);
  EXPECT_EQ(g_runState.load(), uint32_t(RUN_IDLE));
}

TEST(CheckRun, NoT2PassWithoutAGoodDrive) {
  RunRig r(RigText({Identified(0x81, "flash_bad = 0-299\n"), Identified(0x81, "enumerates = 0\n")}),
           "[OPERATOR]\nDUTs=2\n[TESTER]\nT1/T2 Function=2\n");
  ASSERT_EQ(r.RunToIdle(), 1);
  EXPECT_EQ(r.host.endOfPassCalls.load(), 1);
  const std::vector<std::string> st = r.host.Statuses();
  EXPECT_EQ(std::find(st.begin(), st.end(), "Process-T2:QC check"), st.end());
  EXPECT_EQ(r.host.CounterText(), "Test=2, Pass=0, Fail=2");
}

// CONFIGURE_ONLY: T2 writes the identity and a serial of its own into each
// good drive's CIS; drives rewritten in the same second get different ones.
TEST(CheckRun, T2ConfigureOnlyRewritesTheIdentity) {
  RunRig r(RigText({Identified(0x81), Identified(0x86)}),
           "[OPERATOR]\nDUTs=2\n[TESTER]\nT1/T2 Function=2\n[OEM]\nCONFIGURE_ONLY=1\n");
  ASSERT_EQ(r.RunToIdle(), 1);
  std::vector<std::string> serials;
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(g_dutRecords[s].result, 0) << g_runReport[s].view();
    const std::vector<std::string> h = r.host.CaptionHistory(DUT_LABEL_ID_BASE + s);
    EXPECT_NE(std::find(h.begin(), h.end(), "Update VID PID"), h.end());
    const std::vector<uint8_t> cis = r.Rig().ByteBus(DutName(s))->CisCopy();
    ASSERT_GE(cis.size(), 2048u);
    EXPECT_EQ(0, std::memcmp(cis.data() + 0x124, "USBC\xFE\x13\x00\x1F", 8));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cis.data()) + 524, 24), "QELTEST RUN DRIVE       ");
    // The T2 serial replaced the T1 one: 13 characters, the slot last.
    const std::string serial = SerialOf(r.Rig(), s);
    ASSERT_EQ(serial.size(), 13u) << serial;
    EXPECT_EQ(serial.back(), char('0' + s));
    serials.push_back(serial);
    // The controller was restarted on the new page and still boots its disk.
    EXPECT_TRUE(r.Rig().ByteBus(DutName(s))->Booted());
  }
  EXPECT_NE(serials[0], serials[1]);
}

struct FlashState {
  uint64_t programs = 0, erases = 0;
  std::vector<uint8_t> cis;
  bool operator==(const FlashState&) const = default;
};

FlashState StateOf(RunRig& r, int s) {
  sim::ByteBusFirmware* fw = r.Rig().ByteBus(DutName(s));
  const sim::NandCounters c = fw->Flash().Nand().Counters();
  return {c.sectorPrograms, c.blockErases, fw->CisCopy()};
}

// Check-only after production: the drives are read and judged, nothing on
// them changes, and the passes count without adding to the slots' pass
// counts.
TEST(CheckRun, CheckOnlyChangesNothingAndCounts) {
  struct Slot {
    std::string drive;
    uint8_t code;
    const char* what;
  };
  const Slot table[] = {
      {Identified(0x81), 0, "good"},
      {Identified(0x86), 0, "good"},
      {ByteBusDrive(0x81, "vendor = QELTESTX\nproduct = RUN DRIVE\n"), RESULT_WRONG_VENDOR, "a longer vendor"},
      {ByteBusDrive(0x86, "vendor = QELTEST\nproduct = RUN DRIVE 2\n"), RESULT_WRONG_PRODUCT, "another product"},
  };
  std::vector<std::string> slots;
  for (const Slot& s : table) slots.push_back(s.drive);
  RunRig r(RigText(slots), "[OPERATOR]\nDUTs=4\n");
  ASSERT_EQ(r.RunToIdle(), 1);
  for (int s = 0; s < 4; ++s) ASSERT_EQ(g_dutRecords[s].result, 0) << g_runReport[s].view();
  ASSERT_EQ(r.host.CounterText(), "Test=4, Pass=4, Fail=0");
  std::vector<FlashState> before;
  for (int s = 0; s < 4; ++s) before.push_back(StateOf(r, s));

  qel::run::StartRequest check;
  check.checkOnly = true;
  ASSERT_EQ(r.RunToIdle(check), 1);
  for (int s = 0; s < 4; ++s) {
    SCOPED_TRACE(table[s].what);
    EXPECT_EQ(g_dutRecords[s].result, table[s].code) << g_runReport[s].view();
    EXPECT_TRUE(StateOf(r, s) == before[size_t(s)]);
    EXPECT_FALSE(Has(g_runReport[s], "MP Version"));  // no production step ran
    EXPECT_EQ(qel::run::g_slotPassCount[s].load(), 1u);
  }
  EXPECT_TRUE(Has(g_runReport[0], "Device 1\r\n"));
  EXPECT_TRUE(Has(g_runReport[0], "non W.P\r\n"));
  EXPECT_TRUE(Has(g_runReport[2], "Error: Wrong Vendor String.\r\n"));
  EXPECT_EQ(r.host.CounterText(), "Test=8, Pass=6, Fail=2");
  EXPECT_TRUE(r.host.Caption(DUT_LABEL_ID_BASE).ends_with(" MB\r\n 1")) << r.host.Caption(DUT_LABEL_ID_BASE);
}

// Check-only against settings the drives were not made with.
TEST(CheckRun, CheckOnlyAgainstOtherSettings) {
  struct Case {
    const char* what;
    std::string check;  // the setting of the check-only pass
    uint8_t code;
  };
  const Case cases[] = {
      {"same settings", "", 0},
      {"another PID", "[OEM]\nPID=0x1F01\n", RESULT_WRONG_USB_IDS},
      {"a boundary the drive misses", "[OEM]\nBOUNDARY_CHECK=100\n", RESULT_BOUNDARY_MISMATCH},
      {"a clip below the capacity", "[OEM]\nBOUNDARY_CLIP=100\n", RESULT_CLIP_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunRig r(RigText({Identified(0x81)}), "[OPERATOR]\nDUTs=1\n");
    ASSERT_EQ(r.RunToIdle(), 1);
    ASSERT_EQ(g_dutRecords[0].result, 0) << g_runReport[0].view();
    r.WriteIni(qeltest::MergeIni(qeltest::MergeIni(qeltest::BaseIni(), "[OPERATOR]\nDUTs=1\n"), c.check));
    r.LoadSettings();
    qel::run::StartRequest check;
    check.checkOnly = true;
    ASSERT_EQ(r.RunToIdle(check), 1);
    EXPECT_EQ(g_dutRecords[0].result, c.code) << g_runReport[0].view();
  }
}

// The K480 family keeps no 2 KB CIS page: both checks go by the IDs the
// controller reports.
TEST(CheckRun, K480DrivesThroughBothChecks) {
  const int reg = sim::RegisterK480Firmware();
  const std::string k480 = "chip = 0xB3\ncapacity = 4G\nvendor = QELTEST\nproduct = RUN DRIVE\n";
  RunRig r(RigText({k480 + "pid = 0x1F00\n", k480 + "pid = 0x1E00\n"}),
           "[OPERATOR]\nDUTs=2\n[OEM]\nSN_Format=0\n[TESTER]\nT1/T2 Function=2\n");
  sim::UnregisterFirmware(reg);
  const std::string isp = (r.Folder() / "K480_V12345_.BIN").string();
  ASSERT_TRUE(sim::WriteK480IspFile(isp, {}));
  std::snprintf(g_mpSettings.IspCode, sizeof g_mpSettings.IspCode, "%s", isp.c_str());
  std::snprintf(g_mpSettings.IspVersion, sizeof g_mpSettings.IspVersion, "12345");
  ASSERT_EQ(r.RunToIdle(), 1);
  EXPECT_EQ(g_dutRecords[0].result, 0) << g_runReport[0].view();
  EXPECT_TRUE(Has(g_runReport[0], "\tDevice is formatted.\r\n")) << g_runReport[0].view();
  EXPECT_EQ(g_dutRecords[1].result, RESULT_T2_DEVICE_PID) << g_runReport[1].view();

  qel::run::StartRequest check;
  check.checkOnly = true;
  g_mpSettings.T1T2Function = 1;
  ASSERT_EQ(r.RunToIdle(check), 1);
  EXPECT_EQ(g_dutRecords[0].result, 0) << g_runReport[0].view();
  EXPECT_EQ(g_dutRecords[1].result, RESULT_WRONG_USB_IDS) << g_runReport[1].view();
}

// A drive that was never produced has no CIS identity to show.
TEST(CheckRun, CheckOnlyOfAnUnproducedDrive) {
  RunRig r(RigText({Identified(0x81)}), "[OPERATOR]\nDUTs=1\n");
  qel::run::StartRequest check;
  check.checkOnly = true;
  ASSERT_EQ(r.RunToIdle(check), 1);
  EXPECT_NE(g_dutRecords[0].result, 0) << g_runReport[0].view();
  EXPECT_EQ(r.host.CounterText(), "Test=1, Pass=0, Fail=1");
}

}  // namespace
