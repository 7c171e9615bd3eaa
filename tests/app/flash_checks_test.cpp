#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/run/flash_checks.h"
#include "settings/mp_settings.h"
#include "settings/result_codes.h"
#include "settings/byte_order.h"
#include "drive/serial_number.h"

namespace {

using qel::run::CapacityFromFlashIds;
using qel::run::FlashSupported;

// A flash-ID reply: CE entries in the 4-byte form (third, maker, device in
// bytes 1-3) or the 6-byte form (maker, device, third in bytes 1-3), the
// rest 0xFF, the end mark after the last entry.
struct Ids {
  uint8_t t[512];
  Ids() { std::memset(t, 0xFF, sizeof t); }
  Ids& Four(int i, uint8_t maker, uint8_t device, uint8_t third) {
    t[4 * i + 0] = 0;
    t[4 * i + 1] = third;
    t[4 * i + 2] = maker;
    t[4 * i + 3] = device;
    return *this;
  }
  Ids& Six(int i, uint8_t maker, uint8_t device, uint8_t third) {
    t[6 * i + 0] = 0;
    t[6 * i + 1] = maker;
    t[6 * i + 2] = device;
    t[6 * i + 3] = third;
    return *this;
  }
  Ids& End(size_t at) {
    t[at] = 0x55;
    t[at + 1] = 0xAA;
    return *this;
  }
};

TEST(FlashChecks, FlashSupportByMode) {
  struct Case {
    const char* what;
    uint8_t mode, chip;
    Ids ids;
    bool want;
  };
  const Case cases[] = {
      {"MLC41 refuses a small-block device without bit 2", 1, 0x50, Ids().Four(0, 0xEC, 0x76, 0x00).End(4), false},
      {"MLC41 takes the same device with bit 2", 1, 0x50, Ids().Four(0, 0xEC, 0x76, 0x04).End(4), true},
      {"ALL123 takes everything", 2, 0x50, Ids().Four(0, 0xEC, 0x76, 0x00).End(4), true},
      {"ALL123 takes even a chip below 0x40", 2, 0x33, Ids().End(0), true},
      {"modes 1, 3, 4, 5 refuse chips below 0x40", 4, 0x3F, Ids().Four(0, 0x98, 0xDA, 0x04), false},
      {"mode 0 refuses an MLC flash", 0, 0x70, Ids().Six(0, 0xEC, 0xDA, 0x00), false},
      {"mode 0 takes an SLC one", 0, 0x70, Ids().Six(0, 0xEC, 0xC1, 0x00), true},
      {"MLC42TSB needs a Toshiba chip", 3, 0x70, Ids().Six(0, 0xEC, 0xDA, 0x00), false},
      {"MLC42TSB with a Toshiba chip", 3, 0x70, Ids().Six(0, 0x98, 0xDA, 0x00), true},
      {"TSB90nm needs an N flag", 5, 0x81, Ids().Six(0, 0x98, 0x79, 0x00), false},
      {"TSB90nm with a large-block device", 5, 0x81, Ids().Six(0, 0x98, 0xDC, 0x00), true},
      {"chip 0x60: 0xDC without bit 2 is SLC", 1, 0x60, Ids().Six(0, 0xEC, 0xDC, 0x00), false},
      {"an absent flash in mode 4 has no Toshiba chip", 4, 0x81, Ids(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(FlashSupported(c.mode, c.chip, c.ids.t), c.want) << c.what;
}

TEST(FlashChecks, CapacityFromFlashIds) {
  struct Case {
    const char* what;
    uint8_t chip;
    Ids ids;
    uint32_t mb;
  };
  const Case cases[] = {
      {"one 0xDA without bit 2 on 0x70: 2048 x 64 x 2 KB", 0x70, Ids().Six(0, 0xEC, 0xDA, 0x00).End(24), 256},
      {"two of them", 0x70, Ids().Six(0, 0xEC, 0xDA, 0x00).Six(1, 0xEC, 0xDA, 0x00).End(24), 512},
      {"0xD3 needs bits 0 and 2", 0x81, Ids().Six(0, 0xEC, 0xD3, 0x04).End(24), 0},
      {"0xD3 with both", 0x81, Ids().Six(0, 0xEC, 0xD3, 0x05).End(24), 1024},
      {"small pages: 0x76 without bit 2", 0x50, Ids().Four(0, 0xEC, 0x76, 0x00).End(4), 64},
      {"small pages: 0x73 of maker 0x20", 0x50, Ids().Four(0, 0x20, 0x73, 0x00).End(4), 16},
      {"small pages: 0x73 of another maker", 0x50, Ids().Four(0, 0xEC, 0x73, 0x00).End(4), 0},
      {"chip below 0x40: 0xDC", 0x33, Ids().Six(0, 0xEC, 0xDC, 0x00).End(6), 512},
      {"chip 0x60: 0xDC with bit 2", 0x60, Ids().Six(0, 0xEC, 0xDC, 0x04).End(6), 512},
      {"nothing", 0x81, Ids(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(CapacityFromFlashIds(c.chip, c.ids.t), c.mb) << c.what;
}

TEST(FlashChecks, ToshibaNaming) {
  struct Case {
    uint8_t mode;
    Ids ids;
    uint32_t blocks;
    bool match;
    const char* word;
    uint16_t pid;
  };
  const Case cases[] = {
      {4, Ids().Six(0, 0x98, 0xDA, 0x00), 0x2000, true, "256M", 0x6507},
      {4, Ids().Six(0, 0x98, 0xDA, 0x00), 0x3000, false, nullptr, 0},
      {6, Ids().Six(0, 0x98, 0xDA, 0x04), 0x1000, true, "128M", 0x6506},
      {6, Ids().Six(0, 0x98, 0xDA, 0x00), 0x1000, true, "512M", 0x6508},
      {6, Ids().Six(0, 0x98, 0x79, 0x00), 0x400, true, "016M", 0},
      {5, Ids().Six(0, 0x98, 0xDC, 0x04), 0x200, true, "128M", 0x6527},
      {5, Ids().Six(0, 0x98, 0xDC, 0x00), 0x2000, true, "01GM", 0x652A},
      {2, Ids().Six(0, 0x98, 0xDC, 0x00), 0x2000, false, nullptr, 0},
  };
  for (const Case& c : cases) {
    qel::run::ToshibaName name{};
    ASSERT_EQ(qel::run::ToshibaNaming(c.mode, 0x81, c.ids.t, c.blocks, &name), c.match) << int(c.mode);
    if (!c.match) continue;
    EXPECT_STREQ(name.shortWord, c.word);
    EXPECT_EQ(name.pid, c.pid);
  }
}

class CisEdit : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetMpSettings(&g_mpSettings);
    qel::ClearSerialRecord();
    std::memset(page_, 0xFF, sizeof page_);
    std::memcpy(page_, "USBC", 4);
    qel::PutLE32(page_ + 385, 1000000);  // capacity
    qel::PutLE32(page_ + 414, 0x800);    // flash blocks
  }
  void TearDown() override { ResetMpSettings(&g_mpSettings); }
  uint8_t Edit(const char** message) {
    qel::run::CisEditInputs in;
    in.chipCode = 0x81;
    in.slot = 3;
    in.flashIds = ids_.t;
    return qel::run::EditCisPage(page_, in, message);
  }
  uint8_t page_[2048];
  Ids ids_;
};

TEST_F(CisEdit, ClipMustLieWithinTheLastFifthOfTheCapacity) {
  struct Case {
    int32_t clip200;
    uint8_t code;
    uint32_t capacity;
  };
  const Case cases[] = {
      {5000, RESULT_CLIP_TOO_SMALL, 1000000},      // equal to the capacity
      {3750, RESULT_CLIP_OUT_OF_RANGE, 1000000},   // 25 % below
      {4500, 0, 900000},                           // 10 % below: written
      {0, 0, 1000000},                             // no clip
  };
  for (const Case& c : cases) {
    SetUp();
    g_mpSettings.BOUNDARY_CLIP = c.clip200;
    const char* message = nullptr;
    EXPECT_EQ(Edit(&message), c.code) << c.clip200;
    EXPECT_EQ(qel::GetLE32(page_ + 385), c.capacity) << c.clip200;
    EXPECT_EQ(message != nullptr, c.code != 0);
  }
}

TEST_F(CisEdit, IdentityInquiryAndDescriptorsStayInTheirFields) {
  g_mpSettings.VID = 0x1234;
  g_mpSettings.PID = 0x5678;
  g_mpSettings.FEATURE = 3;
  // Full fields without a terminator: only 8 and 16 characters are names.
  std::memset(g_mpSettings.VENDOR_NAME, 'V', sizeof g_mpSettings.VENDOR_NAME);
  std::memset(g_mpSettings.PRODUCT_NAME, 'P', sizeof g_mpSettings.PRODUCT_NAME);
  g_mpSettings.SN_Format = 4;
  g_mpSettings.SN_INC = 1;
  g_mpSettings.CurrentSN = 12;
  const char* message = nullptr;
  ASSERT_EQ(Edit(&message), 0);
  EXPECT_EQ(0, std::memcmp(page_ + 292, "USBC\x34\x12\x78\x56", 8));
  EXPECT_EQ(page_[354], 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(page_ + 524), 24), "VVVVVVVVPPPPPPPPPPPPPPPP");
  EXPECT_EQ(0, std::memcmp(page_ + 548, "1.00", 4));
  EXPECT_EQ(0, std::memcmp(page_ + 640, page_ + 512, 40));
  EXPECT_EQ(page_[776], 18);   // vendor: 8 characters
  EXPECT_EQ(page_[794], 34);   // product: 16 characters
  std::tm t{};
  EXPECT_EQ(qel::run::WriteSerialDescriptor(page_, 0x81, 3, t), "0000000000012");
  EXPECT_EQ(page_[828], 0x1C);
  EXPECT_EQ(page_[829], 3);
  EXPECT_EQ(page_[830], '0');
  EXPECT_EQ(page_[830 + 2 * 12], '2');
  EXPECT_EQ(g_mpSettings.CurrentSN, 13u);
}

TEST_F(CisEdit, LocationPrefixAndTheLoopTestText) {
  g_mpSettings.SN_Format = 4;
  std::memcpy(g_mpSettings.Location, "TWN", 4);
  const char* message = nullptr;
  ASSERT_EQ(Edit(&message), 0);
  std::tm t{};
  EXPECT_EQ(qel::run::WriteSerialDescriptor(page_, 0x81, 0, t), "0000000000000");
  const size_t at = 776 + 2 + 2;  // empty vendor and product descriptors
  EXPECT_EQ(page_[at], 0x1C);
  EXPECT_EQ(page_[at + 2], 'T');
  EXPECT_EQ(page_[at + 6], 'N');
  EXPECT_EQ(page_[at + 8], '0');
  EXPECT_EQ(page_[at + 2 + 2 * 12], '0');  // 13 characters: the number is cut, the length stays

  SetUp();
  g_mpSettings.TESTER_LOOP_TEST = 3;
  g_mpSettings.CurrentSN = 50;
  ASSERT_EQ(Edit(&message), 0);
  EXPECT_EQ(qel::run::WriteSerialDescriptor(page_, 0x81, 0, t), "");
  EXPECT_EQ(g_mpSettings.CurrentSN, 50u);  // no number consumed
  for (size_t i = 0; i < 26; ++i) EXPECT_EQ(page_[at + 2 + i], 0x30);
}

}  // namespace
