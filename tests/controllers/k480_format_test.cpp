#include <gtest/gtest.h>

#include "tests/controllers/k480_fixture.h"

namespace {
using namespace k480test;

class K480Format : public ::testing::Test {
 protected:
  void SetUp() override { DefaultSettings(); }
  void TearDown() override { DefaultSettings(); }
};

TEST_F(K480Format, Smoke) {
  IspFile isp;
  Drive d(0xB3, "TH58-4G", 1);
  auto drive = d.Make();
  const int r = drive->Format();
  std::printf("%s\n", d.log.c_str());
  const sim::K480BootResult b = d.fw->BootResult();
  std::printf("boot: %d %s cap=%u\n", b.booted, b.failure.c_str(), b.capacity);
  EXPECT_EQ(r, 1);
}

}  // namespace
