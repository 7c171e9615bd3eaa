#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/run/disk_tests.h"
#include "app/run/run_clock.h"
#include "settings/mp_settings.h"
#include "settings/byte_order.h"
#include "drive/storage_host.h"
#include "sim/rig.h"

namespace {

using qel::run::DiskTestResult;

class RigClockForTests : public qel::run::IRunClock {
 public:
  explicit RigClockForTests(sim::Rig& r) : rig(r) {}
  uint64_t NowMs() override { return rig.NowMs(); }
  void SleepMs(uint32_t ms) override { rig.Sleep(ms); }
  sim::Rig& rig;
};

class DiskTests : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetMpSettings(&g_mpSettings);
    g_mpSettings.CopyTestTimeOut = 20000;
    g_stopRequest = 0;
    sim::DriveConfig c;
    c.name = "dut";
    c.letter = 'E';
    c.chip = 0x81;
    c.capacitySectors = 64000;
    dut_ = &rig_.AddDrive(c);
    udisk_SetHost(&rig_);
    qel::run::SetRunClock(&clock_);
    record_.slot = 0;
    record_.labelId = 0;
    record_.report = &report_;
    record_.handle = rig_.OpenVolume("\\\\.\\E:");
  }
  void TearDown() override {
    rig_.CloseHandle(record_.handle);
    qel::run::SetRunClock(nullptr);
    udisk_SetHost(nullptr);
    g_stopRequest = 0;
    ResetMpSettings(&g_mpSettings);
  }
  // LBA and sector count of every WRITE(10) the drive received.
  std::vector<std::pair<uint32_t, uint32_t>> Writes() {
    std::vector<std::pair<uint32_t, uint32_t>> w;
    for (const sim::TraceEntry& e : dut_->Trace())
      if (e.cdb[0] == SCSI_WRITE10) w.emplace_back(qel::GetBE32(&e.cdb.b[2]), qel::GetBE16(&e.cdb.b[7]));
    return w;
  }

  sim::Rig rig_;
  RigClockForTests clock_{rig_};
  sim::DutDevice* dut_ = nullptr;
  DutText report_;
  DutRecord record_;
};

TEST_F(DiskTests, LbaTestCoversItsAreaFromTheDataStartAndBlanksIt) {
  ASSERT_EQ(qel::run::LBATest(&record_, 64000, 10, 128), DiskTestResult::Passed) << report_.view();
  std::vector<std::pair<uint32_t, uint32_t>> w = Writes();
  ASSERT_EQ(w.size(), 2u * 320);
  EXPECT_EQ(w.front().first, 128u);
  EXPECT_EQ(w[319].first + w[319].second - 1, 20607u);
  EXPECT_EQ(w[320].first, 128u);  // the blanking pass
  std::vector<uint8_t> back(512 * 64, 0xAA);
  CommandBlock rd = CommandBlock::Op(SCSI_READ10);
  qel::PutBE32(&rd.b[2], 20607 - 63);
  qel::PutBE16(&rd.b[7], 64);
  ASSERT_EQ(udisk_SendScsi(record_.handle, &rd, back.data(), uint32_t(back.size()), DATA_IN), 1);
  for (uint8_t b : back) ASSERT_EQ(b, 0);
}

TEST_F(DiskTests, LbaTestEndsAtTheCapacity) {
  ASSERT_EQ(qel::run::LBATest(&record_, 1000, 10, 0), DiskTestResult::Passed);
  std::vector<std::pair<uint32_t, uint32_t>> w = Writes();
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w[15].first, 960u);
  EXPECT_EQ(w[15].second, 40u);
}

TEST_F(DiskTests, AStopLeavesTheDriveUnprovenNotGood) {
  g_stopRequest = 1;
  EXPECT_EQ(qel::run::LBATest(&record_, 64000, 10, 0), DiskTestResult::Stopped);
  EXPECT_EQ(qel::run::CopyTest(&record_, 64000, 100, 0), DiskTestResult::Stopped);
  EXPECT_TRUE(Writes().empty());
}

TEST_F(DiskTests, AReadFailureFailsTheTestAndTheAreaIsStillBlanked) {
  sim::FaultRule f;
  f.opcode = SCSI_READ10;
  f.kind = sim::FaultKind::CheckCondition;
  f.once = false;
  dut_->AddFault(f);
  EXPECT_EQ(qel::run::LBATest(&record_, 64000, 1, 0), DiskTestResult::Failed);
  EXPECT_NE(report_.view().find("\t### Error: CopyTest Fail(Read LBA=0x00000000)\r\n"), std::string::npos);
  EXPECT_EQ(Writes().size(), 1u + 32u);
}

TEST_F(DiskTests, CopyTestSpreadsItsPatternByThePercentage) {
  ASSERT_EQ(qel::run::CopyTest(&record_, 64000, 1, 0), DiskTestResult::Passed) << report_.view();
  std::vector<std::pair<uint32_t, uint32_t>> w = Writes();
  ASSERT_EQ(w.size(), 10u);  // 64 sectors every 6400
  EXPECT_EQ(w[1].first, 6400u);
  EXPECT_EQ(w[1].second, 64u);
  EXPECT_NE(report_.view().find("\t\tParameter = 64, 6400\r\n"), std::string::npos);
}

TEST_F(DiskTests, CopyTestPatternFiles) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  const std::filesystem::path full = dir / ("qel_pattern_" + std::to_string(reinterpret_cast<uintptr_t>(this)));
  const std::filesystem::path empty = full.string() + "_empty";
  {
    std::ofstream f(full, std::ios::binary);
    for (int i = 0; i < 16 * 512 - 100; ++i) f.put(char(i * 13));
    std::ofstream e(empty, std::ios::binary);
  }
  std::snprintf(g_mpSettings.CopyTestPatternFile, sizeof g_mpSettings.CopyTestPatternFile, "%s", full.string().c_str());
  ASSERT_EQ(qel::run::CopyTest(&record_, 64000, 50, 0), DiskTestResult::Passed) << report_.view();
  std::vector<std::pair<uint32_t, uint32_t>> w = Writes();
  ASSERT_EQ(w.size(), 2000u);  // a 16-sector copy every 32 sectors
  EXPECT_EQ(w[1].first, 32u);
  EXPECT_EQ(w[1].second, 16u);

  // An empty pattern would test nothing: the test fails.
  std::snprintf(g_mpSettings.CopyTestPatternFile, sizeof g_mpSettings.CopyTestPatternFile, "%s", empty.string().c_str());
  EXPECT_EQ(qel::run::CopyTest(&record_, 64000, 50, 0), DiskTestResult::Failed);
  EXPECT_NE(report_.view().find("pattern file is empty"), std::string::npos);
  std::filesystem::remove(full);
  std::filesystem::remove(empty);
}

// A pattern file of any size is taken: 16 MB and one sector is written in
// 64-sector chunks and a last one-sector chunk per copy, a copy every
// 32769 sectors at 100 %.
TEST_F(DiskTests, CopyTestTakesAPatternFileOfAnySize) {
  const std::filesystem::path big =
      std::filesystem::temp_directory_path() / ("qel_big_pattern_" + std::to_string(reinterpret_cast<uintptr_t>(this)));
  // Removed however the test ends: 16 MB left in the temporary folder by
  // each failed run would add up.
  struct RemovedAtEnd {
    std::filesystem::path path;
    ~RemovedAtEnd() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  } removed{big};
  {
    std::ofstream f(big, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = char(i * 7 + 3);
    for (int mb = 0; mb < 16; ++mb) f.write(chunk.data(), std::streamsize(chunk.size()));
    f.write(chunk.data(), 512);
  }
  std::snprintf(g_mpSettings.CopyTestPatternFile, sizeof g_mpSettings.CopyTestPatternFile, "%s", big.string().c_str());
  EXPECT_EQ(qel::run::CopyTest(&record_, 33000, 100, 0), DiskTestResult::Passed) << report_.view();
  EXPECT_NE(report_.view().find("\t\tParameter = 32769, 32769\r\n"), std::string::npos) << report_.view();
  const std::vector<std::pair<uint32_t, uint32_t>> w = Writes();
  // 512 + 1 writes for the first copy, 3 + 1 for the one cut at the
  // capacity (231 sectors).
  ASSERT_EQ(w.size(), 517u);
  EXPECT_EQ(w[512], std::make_pair(32768u, 1u));
  EXPECT_EQ(w[513].first, 32769u);
  EXPECT_EQ(w.back(), std::make_pair(33000u - 39u, 39u));
}

}  // namespace
