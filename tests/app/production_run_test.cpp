#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/run/counters.h"
#include "app/settings/result_codes.h"
#include "support/run_rig.h"

namespace {

using qeltest::ByteBusDrive;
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
  ASSERT_EQ(r.RunToIdle(), 1);
  for (int s = 0; s < 16; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(g_dutRecords[s].result, 0) << g_runReport[s].view();
    EXPECT_TRUE(r.host.Caption(DUT_LABEL_ID_BASE + s).ends_with(" MB\r\n 1")) << r.host.Caption(DUT_LABEL_ID_BASE + s);
    EXPECT_EQ(g_dutRecords[s].handle, UDISK_NO_HANDLE);  // closed at the end of the pass
  }
  EXPECT_EQ(r.host.endOfPassCalls.load(), 1);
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
