// Two slots that claim the same drive at power-on: the slots are closed and
// the power cycle repeats. A slot whose drive then never comes fails with 23
// and must signal nothing through the handle it held before the close.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "app/result_display.h"
#include "settings/result_codes.h"
#include "support/run_rig.h"

using qeltest::ByteBusDrive;
using qeltest::RigText;
using qeltest::RunRig;

namespace {

class RecordingSignals : public IDutSignals {
 public:
  struct Signal {
    UdiskHandle handle;
    uint8_t state;
  };
  void SetLed(UdiskHandle, bool) override {}
  void SetTestState(UdiskHandle handle, uint8_t state) override {
    std::lock_guard<std::mutex> lk(mu);
    signals.push_back({handle, state});
  }
  std::mutex mu;
  std::vector<Signal> signals;
};

TEST(DuplicateDrive, ASlotThatFailsAfterTheCloseSignalsNoOldHandle) {
  RunRig r(RigText({ByteBusDrive(0x86), ByteBusDrive(0x86)}), "[OPERATOR]\nDUTs=2\n");
  RecordingSignals signals;
  SetDutSignals(&signals);
  // Each step is keyed to a caption of slot 1 in the first power cycle; the
  // power-on thread sets them in this order and carries out the step before
  // it goes on. The run clock gives no order: the progress thread moves it
  // too.
  // 1. Slot 1 starts its wait: slot 0's drive leaves and slot 1's drive is
  //    held out, so the first re-scan of the wait frees the device-table
  //    index slot 0 was bound to before any drive can take it.
  // 2. The second round of the wait: slot 1's drive comes and takes that
  //    index; both slots claim it.
  // 3. Slot 1 found it: the drive leaves before the cycle repeats, and in
  //    the repeat neither slot finds a drive.
  std::atomic<int> step{0};
  r.host.onCaption = [&](uint32_t label, const std::string& text) {
    if (label != DUT_LABEL_ID_BASE + 1) return;
    if (step == 0 && text == "Wait DISK") {
      r.Rig().Unplug("dut00");
      r.Rig().Unplug("dut01");
      ++step;
    } else if (step == 1 && text.rfind("Wait DISK (0,1,", 0) == 0) {
      r.Rig().Plug("dut01");
      ++step;
    } else if (step == 2 && text.rfind("Driver-", 0) == 0) {
      r.Rig().Unplug("dut01");
      ++step;
    }
  };
  ASSERT_EQ(r.RunToIdle(), 1);
  r.host.onCaption = nullptr;
  ASSERT_EQ(step.load(), 3);
  SetDutSignals(&DeviceDutSignals());
  EXPECT_NE(r.Log("SAVELOG.log").find("\n\tDevice Status="), std::string::npos) << r.Log("SAVELOG.log");
  EXPECT_EQ(g_dutRecords[0].result, RESULT_NOT_RECOGNIZED);
  EXPECT_EQ(g_dutRecords[1].result, RESULT_NOT_RECOGNIZED);
  // The failures (state 0x80 | slot) went to no drive.
  std::lock_guard<std::mutex> lk(signals.mu);
  for (const auto& s : signals.signals) EXPECT_LT(s.state, 0x80) << "handle " << s.handle;
}

}  // namespace
