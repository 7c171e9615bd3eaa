// The rig's ASPI manager as the transport reaches it: loading, adapters,
// addresses, deferred completion and the time-out path.
#include <gtest/gtest.h>

#include "rig_test_util.h"

namespace {

// Runs the transport's ASPI path against a simulated host built from rig text. Each test makes a
// rig, puts it in force with HostScope, and only then calls udisk_LoadAspi, so that the load meets
// the simulated manager. Commands go to a 16-bit address with the adapter in the high byte and the
// target in the low one: 0x0105 is "aspi = 1:5", drive d1.
const char* kAspiRig = R"(
[rig]
os = 98
aspi = 1
aspi_adapters = 2
[d0]
type = drive
aspi = 0:0
chip = 0xB3
[d1]
type = drive
aspi = 1:5
chip = 0x85
)";

TEST(RigAspi, LoadsThroughModuleAndAddressesTargets) {
  auto rig = simtest::MakeRig(kAspiRig);
  simtest::HostScope scope(rig.get());
  ASSERT_EQ(udisk_LoadAspi(), ASPI_LOAD_OK);
  EXPECT_EQ(g_aspiAdapterCount, 2);
  CommandBlock info = CommandBlock::Vendor(0x02);
  uint8_t reply[16] = {};
  ASSERT_EQ(udisk_SendScsi(0x0105, &info, reply, 16, DATA_IN), 1);
  EXPECT_EQ(reply[0], 0x85);
  g_udiskHandleMode = 0;
  // By the byte rule adapter 0, target 0 would be address 0; it has a value of its own instead,
  // and chip 0xB3 shows that d0 answered.
  ASSERT_EQ(udisk_SendScsi(UDISK_ASPI_ADDRESS_ZERO, &info, reply, 16, DATA_IN), 1);
  EXPECT_EQ(reply[0], 0xB3) << "0x5013 is adapter 0, target 0";
  EXPECT_EQ(udisk_SendScsi(0x0003, &info, reply, 16, DATA_IN), 0) << "no device at 0:3";
  EXPECT_EQ(udisk_SendScsi(0x0700, &info, reply, 16, DATA_IN), 0) << "no adapter 7";
}

TEST(RigAspi, LoadFailuresAsTheManagerReportsThem) {
  auto missing = simtest::MakeRig("[rig]\nos=98\naspi=0\n");
  {
    simtest::HostScope scope(missing.get());
    EXPECT_EQ(udisk_LoadAspi(), ASPI_LOAD_NO_LIBRARY);
  }
  auto noAdapter = simtest::MakeRig("[rig]\nos=98\naspi=1\naspi_adapters=0\n");
  {
    simtest::HostScope scope(noAdapter.get());
    EXPECT_EQ(udisk_LoadAspi(), ASPI_LOAD_NO_ADAPTER);
    // A load that ends without an adapter must leave no module handle set.
    EXPECT_EQ(g_aspiModule, nullptr);
  }
}

TEST(RigAspi, DeferredCompletionIsPolledToTheEnd) {
  auto rig = simtest::MakeRig(std::string(kAspiRig) + "");
  rig->Options().aspiCompletionDelayMs = 25;
  simtest::HostScope scope(rig.get());
  ASSERT_EQ(udisk_LoadAspi(), ASPI_LOAD_OK);
  CommandBlock info = CommandBlock::Vendor(0x02);
  uint8_t reply[16] = {};
  uint64_t t0 = rig->NowMs();
  ASSERT_EQ(udisk_SendScsi(0x0105, &info, reply, 16, DATA_IN), 1);
  EXPECT_EQ(reply[0], 0x85) << "data arrives with the late completion";
  EXPECT_GE(rig->NowMs() - t0, 25u);
}

TEST(RigAspi, TimedOutRequestIsHeldUntilTheManagerLetsGo) {
  // The key joins the section opened last, so the fault must be appended after [d1], the drive at
  // 1:5.
  std::string text = std::string(kAspiRig) + "fault = FF:02 timeout once\n";  // on d1
  auto rig = simtest::MakeRig(text);
  simtest::HostScope scope(rig.get());
  ASSERT_EQ(udisk_LoadAspi(), ASPI_LOAD_OK);
  // The count is compared with this start value, not with 0, so blocks held from before do not
  // matter.
  size_t before = udisk_PendingAspiBlocks();
  CommandBlock info = CommandBlock::Vendor(0x02);
  uint8_t reply[16] = {};
  uint64_t t0 = rig->NowMs();
  EXPECT_EQ(udisk_SendScsi(0x0105, &info, reply, 16, DATA_IN), 0);
  EXPECT_GE(rig->NowMs() - t0, 4000u) << "4000 polls of 1 ms";
  EXPECT_EQ(udisk_PendingAspiBlocks(), before + 1);
  rig->Advance(rig->Options().aspiLateCompletionMs);
  EXPECT_EQ(udisk_PendingAspiBlocks(), before) << "reclaimed once the manager completed it";
  // The fault was marked "once" and is used up, so the same command now succeeds.
  EXPECT_EQ(udisk_SendScsi(0x0105, &info, reply, 16, DATA_IN), 1);
}

TEST(RigAspi, CheckConditionIsAnErrorStatus) {
  auto rig = simtest::MakeRig(std::string(kAspiRig) + "fault = FF:02 check once\n");
  simtest::HostScope scope(rig.get());
  ASSERT_EQ(udisk_LoadAspi(), ASPI_LOAD_OK);
  CommandBlock info = CommandBlock::Vendor(0x02);
  uint8_t reply[16] = {};
  // Calls the layer below udisk_SendScsi, because the status code itself is checked here and not
  // just 1 or 0.
  EXPECT_EQ(udisk_AspiExecScsi(0x0105, &info, reply, 16, SRB_DIR_IN, 4), sim::SIM_SS_ERR);
}

}  // namespace
