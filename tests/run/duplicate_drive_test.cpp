// Two slots that claim the same drive at power-on: the slots are closed and
// the power cycle repeats. A slot whose drive then never comes fails with 23
// and must signal nothing through the handle it held before the close.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "app/result_display.h"
#include "app/settings/result_codes.h"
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
  // While slot 1 waits for its drive, slot 0's drive leaves: slot 1's drive
  // takes the device-table index slot 0 was bound to, and both slots claim
  // it. When the cycle repeats, slot 1's drive leaves too: neither slot
  // finds a drive again.
  std::atomic<int> waits{0};
  r.host.onCaption = [&](uint32_t label, const std::string& text) {
    if (text != "Wait DISK") return;
    if (label == DUT_LABEL_ID_BASE + 1 && waits.load() == 1) r.Rig().Unplug("dut00");
    if (label == DUT_LABEL_ID_BASE + 0 && waits.load() == 2) r.Rig().Unplug("dut01");
    ++waits;
  };
  ASSERT_EQ(r.RunToIdle(), 1);
  r.host.onCaption = nullptr;
  SetDutSignals(&DeviceDutSignals());
  EXPECT_NE(r.Log("SAVELOG.log").find("\n\tDevice Status="), std::string::npos) << r.Log("SAVELOG.log");
  EXPECT_EQ(g_dutRecords[0].result, RESULT_NOT_RECOGNIZED);
  EXPECT_EQ(g_dutRecords[1].result, RESULT_NOT_RECOGNIZED);
  // The failures (state 0x80 | slot) went to no drive.
  std::lock_guard<std::mutex> lk(signals.mu);
  for (const auto& s : signals.signals) EXPECT_LT(s.state, 0x80) << "handle " << s.handle;
}

}  // namespace
