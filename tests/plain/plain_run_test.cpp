// QEL_MP's run on a simulated rig of plain hubs: drives that sit there at
// Start, one worker per drive, slot k with device-table slot k, the pass
// shown by the worker, and the short end of the run.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "app/handler/lan_handler.h"
#include "app/run/mp_worker.h"
#include "settings/result_codes.h"
#include "app/summary_report.h"
#include "drive/serial_number.h"
#include "plain/plain_run.h"
#include "sim/bytebus_firmware.h"
#include "sim/sim_dut.h"
#include "support/run_rig.h"

namespace {

using namespace qeltest;
using namespace qel::plain;

// The dialog of QEL_MP: the end of a pass only posts WM_QEL_RUN_DONE; every
// thread start notes the busy mask it found.
class PlainHost : public TestRunHost {
 public:
  void EndOfPass() override {
    ++endOfPassCalls;
    PostRunDone();
  }
  void StartThread(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lk(maskMu);
      masksAtStart.push_back(g_busyMask.load());
    }
    TestRunHost::StartThread(std::move(fn));
  }
  std::mutex maskMu;
  std::vector<uint16_t> masksAtStart;
};

std::string PlainRigText(const std::vector<std::string>& drives) {
  std::string t = "[rig]\nos = xp\nclock = virtual\nsystem_disk = C\n\n";
  for (size_t i = 0; i < drives.size(); ++i)
    t += "[dut0" + std::to_string(i) + "]\ntype = drive\n" + drives[i] + "\n\n";
  return t;
}

class PlainRun : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& drives, const std::string& ini = "",
             qel::settings::ProgramVariant variant = qel::settings::ProgramVariant::Kln2) {
    rig_ = std::make_unique<RunRig>(PlainRigText(drives), "[ARCHAISM]\nUseSensorKit=0\n" + ini, "plain", variant);
    // The rig's own host stands in for the window; this one is QEL_MP's.
    qel::run::SetRunHost(&host_);
    SetSlotDisplay(&host_);
    host_.toolIni = rig_->host.toolIni;
    host_.snLog = rig_->host.snLog;
    qel::run::g_plainWorkerForm = true;
  }
  void TearDown() override {
    host_.JoinThreads();
    qel::run::g_plainWorkerForm = false;
    rig_.reset();
  }
  // Start, the workers, WM_QEL_RUN_DONE: the run as the dialog runs it.
  PlainStartOutcome RunOnce(PlainStartRequest req = {}) {
    const PlainStartOutcome o = StartPlainRun(req);
    if (o.result != PlainStartResult::Started) return o;
    EXPECT_TRUE(host_.WaitRunDone(consumed_)) << "the run did not end";
    ++consumed_;
    PlainRunDoneOptions d;
    d.startedSlots = o.slots;
    CompletePlainRun(d);
    // The progress thread runs until the run is idle again.
    host_.JoinThreads();
    return o;
  }

  PlainHost host_;
  std::unique_ptr<RunRig> rig_;
  int consumed_ = 0;
};

TEST_F(PlainRun, ThreeDrivesGetSlotsZeroToTwoAndTheWholeMaskFirst) {
  Start({ByteBusDrive(0x81), ByteBusDrive(0x86), ByteBusDrive(0x82)});
  const PlainStartOutcome o = RunOnce();
  ASSERT_EQ(o.result, PlainStartResult::Started);
  EXPECT_EQ(o.slots, 0x0007);
  EXPECT_EQ(o.driveCount, 3);
  EXPECT_TRUE(o.armCleaning);
  // Three workers and the progress thread: every one of them saw the whole mask.
  ASSERT_EQ(host_.masksAtStart.size(), 4u);
  for (uint16_t m : host_.masksAtStart) EXPECT_EQ(m, 0x0007);
  EXPECT_EQ(host_.endOfPassCalls.load(), 1);
  EXPECT_EQ(host_.registryCleanings.load(), 0) << "QEL_MP cleans from its idle timer, not at the end of a run";
  for (int s = 0; s < 3; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(g_dutRecords[s].result, 0) << g_runReport[s].view();
    // The worker showed its own pass: the caption is its capacity, and the
    // drive holds the passed test state of its slot.
    EXPECT_TRUE(host_.Caption(DUT_LABEL_ID_BASE + s).ends_with(" MB")) << host_.Caption(DUT_LABEL_ID_BASE + s);
    EXPECT_EQ(rig_->Rig().Drive("dut0" + std::to_string(s))->TestState(), 0x40 | s);
    EXPECT_FALSE(rig_->Rig().Drive("dut0" + std::to_string(s))->LedOn());
  }
  for (int s = 3; s < 16; ++s) EXPECT_EQ(g_runReport[s].size(), 0u) << s;
  EXPECT_EQ(qel::run::g_testCount.load(), 3u);
  EXPECT_EQ(qel::run::g_passCount.load(), 3u);
  EXPECT_EQ(qel::run::g_failCount.load(), 0u);
  EXPECT_EQ(qel::run::g_runCount.load(), 1u);
  EXPECT_EQ(g_runState.load(), RUN_IDLE);
  EXPECT_TRUE(host_.buttonsEnabled.load());
  EXPECT_EQ(host_.statusPicture.load(), qel::run::BMP_RUN_PASS);
  // No slot pass counts in QEL_MP.
  for (int s = 0; s < 16; ++s) EXPECT_EQ(qel::run::g_slotPassCount[s].load(), 0u);
}

TEST_F(PlainRun, AFailedDriveIsCountedAndLit) {
  Start({ByteBusDrive(0x81), ByteBusDrive(0x81, "flash_bad = 0-299\n")});
  RunOnce();
  EXPECT_EQ(g_dutRecords[0].result, 0);
  EXPECT_NE(g_dutRecords[1].result, 0);
  EXPECT_EQ(host_.Caption(DUT_LABEL_ID_BASE + 1), "Error " + std::to_string(g_dutRecords[1].result));
  EXPECT_TRUE(rig_->Rig().Drive("dut01")->LedOn());
  EXPECT_EQ(rig_->Rig().Drive("dut01")->TestState(), 0x81);
  EXPECT_EQ(qel::run::g_testCount.load(), 2u);
  EXPECT_EQ(qel::run::g_failCount.load(), 1u);
  EXPECT_EQ(host_.statusPicture.load(), qel::run::BMP_RUN_FAIL);
}

// QEL_MP's short end of a run saves the serial number too: a file that does
// not take it is named to the operator and in SAVELOG.log, and the drive
// keeps its pass.
TEST_F(PlainRun, ASerialNumberThatIsNotSavedIsToldAndLogged) {
  Start({ByteBusDrive(0x81)});
  std::filesystem::create_directories(rig_->Folder() / "sn.log");  // no file can be written there
  RunOnce();
  const std::string snLog = (rig_->Folder() / "sn.log").string();
  ASSERT_EQ(host_.Messages().size(), 1u);
  EXPECT_NE(host_.Messages()[0].find("CurrentSN=101 could not be written to [" + snLog + "]"), std::string::npos)
      << host_.Messages()[0];
  EXPECT_NE(rig_->Log("SAVELOG.log").find("\tCurrentSN=101 not saved to [" + snLog + "]"), std::string::npos)
      << rig_->Log("SAVELOG.log");
  EXPECT_NE(rig_->Log("KLN2.INI").find("CurrentSN=101"), std::string::npos);
  EXPECT_EQ(g_dutRecords[0].result, 0);
  EXPECT_EQ(qel::run::g_passCount.load(), 1u);
  EXPECT_EQ(host_.statusPicture.load(), qel::run::BMP_RUN_PASS);
}

// The end of a QEL_MP run writes the day's summary report like QEL_KLN2's.
TEST_F(PlainRun, TheRunEndWritesTheSummaryReport) {
  Start({ByteBusDrive(0x81), ByteBusDrive(0x81, "flash_bad = 0-299\n")}, "[OPERATOR]\nSummaryReport=1\n");
  for (auto& c : qel::run::g_resultCodeCount) c = 0;
  qel::summary::SessionContext ctx;
  ctx.enabled = true;
  ctx.logDir = rig_->Folder().string();
  ctx.sessionStart = qel::LocalTimeNow();
  qel::summary::SetSessionContext(ctx);
  RunOnce();
  const std::string path = qel::summary::SummaryReportPath(ctx.logDir, qel::LocalTimeNow(), 0);
  std::string text = qeltest::ReadFile(path);
  std::erase(text, '\r');
  qel::summary::SetSessionContext({});
  EXPECT_NE(text.find("Total : 2     Pass : 1     Fail : 1\n"), std::string::npos) << path << "\n" << text;
}

TEST_F(PlainRun, CheckOnlyRunShowsEachPassItself) {
  // The drives answer INQUIRY with the rig's strings until they start again
  // from their new CIS: the string check is left out here.
  Start({ByteBusDrive(0x81), ByteBusDrive(0x86)}, "[OEM]\nVENDOR_NAME=\n");
  RunOnce();
  ASSERT_EQ(qel::run::g_passCount.load(), 2u);
  // Some other state in the drives, so that the check's own pass shows.
  for (const char* d : {"dut00", "dut01"}) {
    UdiskHandle h = UDISK_NO_HANDLE;
    for (int k = 0; k < 2; ++k)
      if (rig_->Rig().Drive(d)->TestState() == (0x40 | k)) h = udisk_GetDeviceHandle(k);
    ASSERT_NE(h, UDISK_NO_HANDLE) << d;
    udisk_SetTestState(h, 0x3F);
  }
  PlainStartRequest req;
  req.checkOnly = true;
  const PlainStartOutcome o = RunOnce(req);
  EXPECT_EQ(o.slots, 0x0003);
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(g_dutRecords[s].result, 0) << g_runReport[s].view();
    EXPECT_NE(g_runReport[s].view().find("non W.P"), std::string::npos);
    EXPECT_TRUE(host_.Caption(DUT_LABEL_ID_BASE + s).ends_with(" MB")) << host_.Caption(DUT_LABEL_ID_BASE + s);
    EXPECT_EQ(rig_->Rig().Drive("dut0" + std::to_string(s))->TestState(), 0x40 | s);
  }
  EXPECT_EQ(qel::run::g_testCount.load(), 4u);
  EXPECT_EQ(qel::run::g_passCount.load(), 4u);
}

// The setting loaded again without [OEM] VENDOR_NAME and PRODUCT_NAME: a key
// that is there, even empty, is a blank-padded name, and a name puts the
// INQUIRY block over the CIS text at 512.
void LoadWithoutNames(RunRig& r) {
  std::istringstream in(ReadFile(r.ToolIni()));
  std::string ini, line;
  while (std::getline(in, line))
    if (!line.starts_with("VENDOR_NAME=") && !line.starts_with("PRODUCT_NAME=")) ini += line + "\n";
  r.WriteIni(ini);
  r.LoadSettings();
}

// The CIS text of every drive names the program that produced it, the one
// whose setting loader ran: QEL_MP through its own run, QEL_KLN2 through its
// tester run.
TEST_F(PlainRun, EveryDrivesCisNamesTheProgramThatProducedIt) {
  using qel::settings::ProgramVariant;
  struct Case {
    ProgramVariant variant;
    const char* text;  // at CIS byte 512, with the rig's date and hour
  };
  const Case cases[] = {
      {ProgramVariant::Mp, "QEL_MP(V2.173) 2026-03-02 10:00:00"},
      {ProgramVariant::Kln2, "QEL_KLN2(V2.173) 2026-03-02 10:00:00"},
  };
  const std::vector<std::string> drives = {ByteBusDrive(0x81), ByteBusDrive(0x86)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.variant == ProgramVariant::Mp) {
      Start(drives, "", c.variant);
      LoadWithoutNames(*rig_);
      ASSERT_EQ(RunOnce().result, PlainStartResult::Started);
    } else {
      qel::run::g_plainWorkerForm = false;
      rig_.reset();
      rig_ = std::make_unique<RunRig>(RigText(drives), "", "kln2", c.variant);
      LoadWithoutNames(*rig_);
      ASSERT_EQ(rig_->RunToIdle(), 1);
    }
    // Bytes 512-767: the text, its NUL and the page's 0xFF; the identity
    // the run writes begins at 768.
    std::vector<uint8_t> want(256, 0xFF);
    const size_t n = std::strlen(c.text);
    std::memcpy(want.data(), c.text, n);
    want[n] = 0;
    for (size_t s = 0; s < drives.size(); ++s) {
      SCOPED_TRACE(s);
      EXPECT_EQ(g_dutRecords[s].result, 0) << g_runReport[s].view();
      const sim::ByteBusFirmware* fw = rig_->Rig().ByteBus("dut0" + std::to_string(s));
      ASSERT_NE(fw, nullptr);
      const std::vector<uint8_t>& cis = fw->Cis();
      ASSERT_EQ(cis.size(), 2048u);
      EXPECT_EQ(std::vector<uint8_t>(cis.begin() + 512, cis.begin() + 768), want);
    }
  }
}

TEST_F(PlainRun, NoDriveStartsNothing) {
  Start({});
  const PlainStartOutcome o = StartPlainRun({});
  EXPECT_EQ(o.result, PlainStartResult::NoDrive);
  EXPECT_EQ(g_runState.load(), RUN_IDLE);
  EXPECT_EQ(g_busyMask.load(), 0);
  EXPECT_TRUE(host_.buttonsEnabled.load());
  EXPECT_TRUE(host_.masksAtStart.empty());
  EXPECT_EQ(host_.Statuses().back(), "DISK preformat Processing");
}

// The box's count and its text in the INI are taken by a start that goes
// ahead; one that comes during a run is ignored whole.
TEST_F(PlainRun, OnlyATakenStartStoresTheDutBox) {
  Start({}, "[OPERATOR]\nDUTs=4\n");
  PlainStartRequest req;
  req.dutCount = 9;
  int saved = 0;
  req.saveDutText = [&] { ++saved; };
  g_runState.store(RUN_DUTS);
  EXPECT_EQ(StartPlainRun(req).result, PlainStartResult::Ignored);
  g_runState.store(RUN_IDLE);
  EXPECT_EQ(g_mpSettings.DutCount, 4);
  EXPECT_EQ(saved, 0);
  EXPECT_EQ(StartPlainRun(req).result, PlainStartResult::NoDrive);
  EXPECT_EQ(g_mpSettings.DutCount, 9);
  EXPECT_EQ(saved, 1);
}

TEST_F(PlainRun, DutsLimitsTheSlotsAndAStopCountsNothing) {
  Start({ByteBusDrive(0x81), ByteBusDrive(0x81), ByteBusDrive(0x81)}, "[OPERATOR]\nDUTs=2\n");
  g_stopRequest = 0;
  host_.onCaption = [](uint32_t, const std::string& text) {
    if (text == "Boundary Check") g_stopRequest = 1;  // the first worker past its class stops the run
  };
  PlainStartRequest req;
  req.handlerStart = true;  // a run the TCP handler started
  const PlainStartOutcome o = RunOnce(req);
  EXPECT_EQ(o.slots, 0x0003);
  EXPECT_FALSE(o.armCleaning) << "a handler's run does not arm the registry cleaning";
  EXPECT_EQ(qel::run::g_testCount.load(), 0u);
  EXPECT_EQ(qel::run::g_runCount.load(), 0u);
  EXPECT_EQ(host_.statusPicture.load(), qel::run::BMP_RUN_STOPPED);
  host_.onCaption = nullptr;
}

// Every drive in the hubs gets a worker, whatever the handler's sites say;
// the sites choose what the end of the run counts.
TEST_F(PlainRun, AHandlersRunProducesEveryDriveAndCountsItsSites) {
  Start({ByteBusDrive(0x81), ByteBusDrive(0x86), ByteBusDrive(0x82)});
  g_siteMask.Set("1010000000000000");
  g_lanHandler.SetStartFlag(true);
  const PlainStartOutcome o = StartPlainRun({});
  ASSERT_EQ(o.result, PlainStartResult::Started);
  EXPECT_EQ(o.slots, 0x0007) << "slot 2's site is '0': its drive is produced all the same";
  EXPECT_FALSE(o.armCleaning);
  EXPECT_EQ(g_lanHandler.SiteBits(), 0x0007);
  ASSERT_TRUE(host_.WaitRunDone(consumed_));
  ++consumed_;
  PlainRunDoneOptions d;
  d.startedSlots = o.slots;
  d.handlerStart = true;
  CompletePlainRun(d);
  host_.JoinThreads();
  // Counted: the two sites marked '1'.
  EXPECT_EQ(qel::run::g_testCount.load(), 2u);
  EXPECT_EQ(qel::run::g_passCount.load(), 2u);
  EXPECT_EQ(g_dutRecords[1].result, 0) << g_runReport[1].view();
  EXPECT_EQ(rig_->Rig().Drive("dut01")->TestState(), 0x41) << "slot 2's drive shows its pass";
  EXPECT_FALSE(g_lanHandler.StartFlag()) << "the end of the run reported to the link";
  g_lanHandler.SetStartFlag(false);
  g_siteMask.Clear();
}

TEST(PlainRunRules, SlotsToStart) {
  struct Case {
    const char* what;
    int mode, drives, duts;
    uint16_t holding;
    uint16_t want;
  };
  const Case cases[] = {
      {"three drives, DUTs 16", 0, 3, 16, 0x0007, 0x0007},
      {"DUTs below the drive count", 0, 5, 2, 0x001F, 0x0003},
      {"a gap in the table is no drive", 0, 3, 16, 0x0005, 0x0005},
      {"mode 8: by table slot", 8, 3, 16, 0x0141, 0x0141},
      {"mode 8 ignores DUTs", 8, 2, 1, 0x8001, 0x8001},
      {"none", 0, 0, 16, 0x0000, 0x0000},
      {"sixteen", 0, 20, 99, 0xFFFF, 0xFFFF},
  };
  for (const Case& c : cases) {
    bool holds[16] = {};
    for (int k = 0; k < 16; ++k) holds[k] = (c.holding >> k) & 1;
    EXPECT_EQ(PlainSlotsToStart(c.mode, c.drives, c.duts, holds), c.want) << c.what;
  }
}

TEST(PlainRunRules, CountedSlots) {
  g_siteMask.Set("1101000000000001");
  EXPECT_EQ(PlainCountedSlots(true, 0x0001), 0x800B);
  EXPECT_EQ(PlainCountedSlots(false, 0x0006), 0x0006);
  g_siteMask.Clear();
}

TEST(PlainRunRules, CapacityCaption) {
  struct Case {
    uint32_t capacity;
    bool physical, clipped;
    const char* want;
  };
  const Case cases[] = {
      {1000000, true, false, "500.0 MB"},
      {1000000, false, false, "488 MB"},
      {1000000, true, true, "488 MB"},
      {7864448, true, false, "3932.2 MB"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qel::run::PlainCapacityCaption(c.capacity, c.physical, c.clipped), c.want) << c.capacity;
}

}  // namespace
