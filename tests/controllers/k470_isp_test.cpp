// The K470 controller code: the images built into the program (stand-ins of
// the layout the flow expects), their choice by chip code, the IM patch, the
// ISP blocks and the download from an image or an ISP file, checked by what
// the simulated controller then runs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "settings/result_codes.h"
#include "controllers/k470_isp_images.h"
#include "sim/k470_code_image.h"
#include "tests/controllers/k470_fixture.h"

namespace {
using namespace k470test;

// The settings are globals, so each test starts from the defaults and puts them back afterwards.
// Without that, an ID32, an ISP path or a named ISP block set by one test would steer the format
// in the next.
class K470Isp : public ::testing::Test {
 protected:
  void SetUp() override { DefaultSettings(); }
  void TearDown() override {
    DefaultSettings();
    // IspFiles installs a hook that writes into a string of its own. Clearing it here also covers
    // a test that stopped early on a failed assertion.
    qel::SetMessageBoxHook(nullptr);
  }
};

// The embedded bytes are compared with a freshly built run, then the banners are looked up at
// fixed offsets. An image takes 56 banner bytes and 32768 bytes after them, hence 32824 for the
// second one. The entries with a version ending in 01 take 216 bytes: 65648 + 216 = 65864.
TEST(K470Images, BuiltInRunIsTheRecipeWithTheStatedBanners) {
  // Both sizes are asserted before the memcmp below, which would otherwise read past the shorter
  // run.
  ASSERT_EQ(qel::g_k470IspImageDataSize, qel::K470_IMAGE_RUN_SIZE);
  const std::vector<uint8_t> recipe = sim::BuildK470BuiltInImages();
  ASSERT_EQ(recipe.size(), qel::K470_IMAGE_RUN_SIZE);
  EXPECT_EQ(0, std::memcmp(qel::g_k470IspImageData, recipe.data(), recipe.size()));
  struct Item {
    size_t offset;
    const char* banner;
  } items[] = {
      {0, "Vexal Droam Tebrix, USB Product-T280(0xA1), Ver A1.00"},
      {32824, "Vexal Droam Tebrix, USB Product-T280(0xA2), Ver A2.00"},
      {65648, "Vexal Droam Tebrix, USB Product-T280(0xA2), Ver A2.01"},
      {65864, "Vexal Droam Tebrix, USB Product-T280(0xA4), Ver A4.00"},
      {98688, "Vexal Droam Tebrix, USB Product-T280(0xA4), Ver A4.01"},
      {98904, "Vexal Droam Tebrix, USB Product-T280(0xA6), Ver A6.00"},
      {131728, "Vexal Droam Tebrix, USB Product-T280(0xA6), Ver A6.01"},
  };
  for (const Item& i : items) {
    const char* at = reinterpret_cast<const char*>(qel::g_k470IspImageData + i.offset);
    // strlen puts the first zero at byte 53, and the memcmp after it shows that zeros fill bytes
    // 53 to 55, which makes the banner 56 bytes long.
    EXPECT_EQ(std::strlen(at), 53u);
    EXPECT_STREQ(at, i.banner);
    EXPECT_EQ(0, std::memcmp(at + 53, "\0\0\0", 3));
  }
}

// From 0xA2 to 0xA7 an odd chip code shares the image of the even code below it, so 0xA3 runs the
// 0xA2 image. 0xA1 has its own, and the other codes in the rows have none. An image of 0 in a row
// means that a null pointer is expected.
TEST(K470Images, ChoiceByChipCodeAndWhatTheControllerRuns) {
  struct Row {
    uint8_t chip, image;
  } rows[] = {{0xA0, 0},    {0xA1, 0xA1}, {0xA2, 0xA2}, {0xA3, 0xA2}, {0xA4, 0xA4}, {0xA5, 0xA4},
              {0xA6, 0xA6}, {0xA7, 0xA6}, {0xA8, 0},    {0xAB, 0},    {0x9F, 0},    {0xB0, 0}};
  std::vector<uint8_t> code(qel::K470_CODE_BYTES);
  for (const Row& r : rows) {
    SCOPED_TRACE(int(r.chip));
    const qel::K470BuiltInImage* img = qel::K470ImageForChip(r.chip);
    // The row ends here for a chip without an image, since the lines below dereference the
    // pointer.
    if (!r.image) {
      EXPECT_EQ(img, nullptr);
      continue;
    }
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->chip, r.image);
    qel::K470CopyImage(*img, code.data());
    // The check is given the chip code and not the image code. For 0xA5 the code must be accepted
    // by that controller and still report 0xA4 as its major version.
    const sim::K470RunningCode rc = sim::CheckK470Code(code.data(), r.chip);
    EXPECT_TRUE(rc.valid) << rc.why;
    EXPECT_EQ(rc.major, r.image);
    EXPECT_FALSE(rc.imFeature);
    // Another controller does not run it.
    EXPECT_FALSE(sim::CheckK470Code(code.data(), uint8_t(r.image == 0xA6 ? 0xA4 : 0xA6)).valid);
  }
}

// The rows fit this split of the patch value: bits 0-1 go to the first option byte, the bits from
// 4 up to the second, bits 2-3 to the third. 0x26 gives 2, 2 and 1. The three bytes lie 39 apart,
// but where they begin depends on the image.
TEST(K470Images, PatchSetsTheOptionBytes) {
  struct Row {
    uint8_t chip, v;
    uint32_t at[3];
    uint8_t want[3];
  } rows[] = {
      {0xA4, 0x1F, {0x5812, 0x5839, 0x5860}, {3, 1, 3}},
      {0xA2, 0x26, {0x580E, 0x5835, 0x585C}, {2, 2, 1}},
      {0xA6, 0x7F, {0x5CBF, 0x5CE6, 0x5D0D}, {3, 7, 3}},
  };
  std::vector<uint8_t> code(qel::K470_CODE_BYTES);
  for (const Row& r : rows) {
    SCOPED_TRACE(int(r.chip));
    const qel::K470BuiltInImage* img = qel::K470ImageForChip(r.chip);
    // The patch changes the buffer in place, so every row starts from a fresh copy of the
    // unpatched image.
    qel::K470CopyImage(*img, code.data());
    ASSERT_TRUE(qel::K470ApplyPatch(*img, code.data(), r.v));
    for (int k = 0; k < 3; ++k) EXPECT_EQ(code[r.at[k]], r.want[k]) << k;
    // The banner has 53 characters, so offset 48 leaves the last five, the version.
    EXPECT_STREQ(qel::K470ImageBanner(*img, true) + 48, r.chip == 0xA2 ? "A2.01" : r.chip == 0xA4 ? "A4.01" : "A6.01");
    const sim::K470RunningCode rc = sim::CheckK470Code(code.data(), r.chip);
    // The simulated controller refuses code whose checksum is wrong, as the end of this test
    // shows. A valid result therefore means that the checksum still holds after the option bytes
    // were changed.
    ASSERT_TRUE(rc.valid) << rc.why;
    EXPECT_TRUE(rc.imFeature);
    EXPECT_EQ(rc.minor, 1);
    EXPECT_EQ(std::vector<uint8_t>(rc.options, rc.options + 3), std::vector<uint8_t>(r.want, r.want + 3));
  }
  // The 0xA1 image has no patch, and the call reports that by returning false.
  qel::K470CopyImage(*qel::K470ImageForChip(0xA1), code.data());
  EXPECT_FALSE(qel::K470ApplyPatch(*qel::K470ImageForChip(0xA1), code.data(), 0x1F));
  // A damaged code byte is refused by its checksum.
  qel::K470CopyImage(*qel::K470ImageForChip(0xA2), code.data());
  code[0x1000] ^= 1;
  EXPECT_EQ(sim::CheckK470Code(code.data(), 0xA2).why, "code checksum mismatch");
}

// Intel and Micron flash get the patched image when ID32 asks for it.
TEST_F(K470Isp, ImFeatureOnIntelAndMicronFlash) {
  // Both conditions are needed: the same part with ID32 at 0 gets the plain image, and so does a
  // K9G8G08 with ID32 set.
  struct Row {
    const char* part;
    uint8_t id32;
    bool im;
    uint8_t options[3];
  } rows[] = {{"MT29F16G", 0x1F, true, {3, 1, 3}}, {"MT29F16G", 0, false, {}}, {"K9G8G08", 0x1F, false, {}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.part) + " " + std::to_string(row.id32));
    DefaultSettings();
    // ID32 has to be set before Format runs, because the image is chosen and patched during the
    // format.
    g_preformatOptions.ID32 = row.id32;
    Drive r({"", 0xA4, row.part, 1, {}});
    auto d = r.Make();
    ASSERT_EQ(d->Format(), 1) << r.log;
    const sim::K470BootMap m = r.fw->BootMap();
    ASSERT_TRUE(m.code.valid);
    EXPECT_EQ(m.code.imFeature, row.im);
    EXPECT_EQ(m.code.minor, row.im ? 1 : 0);
    if (row.im) {
      EXPECT_EQ(std::vector<uint8_t>(m.code.options, m.code.options + 3),
                std::vector<uint8_t>(row.options, row.options + 3));
      EXPECT_NE(r.log.find("\t>> Enable IM feature setting (3,1,3)\r\n"), std::string::npos);
    }
    // The banner page before the code names the version.
    const std::string banner(reinterpret_cast<const char*>(r.Page(d->ispBlocks[0], d->firstPage).data()));
    // The last digit of the banner is the minor version, so it must agree with the code the
    // controller booted and with the answer to the version command below.
    EXPECT_EQ(banner, std::string("Vexal Droam Tebrix, USB Product-T280(0xA4), Ver A4.0") + (row.im ? "1" : "0"));
    // The controller reports the version it runs.
    CommandBlock c = CommandBlock::Vendor(VC_GET_ISP_VERSION);
    uint8_t v[3] = {};
    ASSERT_EQ(d->SendCommand(c, v, 3, DATA_IN), 1);
    EXPECT_EQ(v[0], 0xA4);
    EXPECT_EQ(v[1], row.im ? 1 : 0);
  }
}

// The hook is a plain function pointer and cannot carry state, so the captured text goes into a
// global.
std::string g_messageBox;
void CaptureMessageBox(const char* text, bool) { g_messageBox = text; }

// Each row writes a file, names it in the settings and formats a new drive. A row must leave its
// text in the log; an empty text is found in any log and so checks nothing there.
TEST_F(K470Isp, IspFiles) {
  TempDir dir;
  struct Row {
    const char* name;
    uint8_t chip;
    std::vector<uint8_t> file;
    bool produced;
    const char* text;
  } rows[] = {
      {"32 KB for A2", 0xA2, sim::BuildK470IspFile(0xA2, false), true, "Loading ... New code ["},
      {"64 KB: the second half", 0xA2, sim::BuildK470IspFile(0xA2, true), true, "Loading ... New code ["},
      {"A8 with its own code", 0xA8, sim::BuildK470IspFile(0xA8, false), true, "Loading ... New code ["},
      {"40 KB", 0xA2, std::vector<uint8_t>(40960, 0x5A), false, "ISP file is not 32K or 64K bytes"},
      {"short", 0xA2, std::vector<uint8_t>(1000, 0x5A), false, "ISP file is not 32K or 64K bytes"},
      {"code for another controller", 0xA2, sim::BuildK470IspFile(0xA6, false), false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DefaultSettings();
    g_mpSettings.Check_ROM = 0;
    // The name is made from the length, so files of equal length share a path. Each is written
    // just before the format that reads it.
    const std::string path = dir.File(std::string("isp_") + std::to_string(row.file.size()) + ".bin", row.file);
    CopyText(g_mpSettings.IspCode, sizeof g_mpSettings.IspCode, path);
    Drive r({"", row.chip, "K9F2G08", 1, {}});
    auto d = r.Make();
    // The result is kept and not asserted, because a file that yields no working drive may fail in
    // the format or only at boot. A wrong length and foreign code are both covered by the branch
    // below.
    const int rc = d->Format();
    EXPECT_NE(r.log.find(row.text), std::string::npos) << r.log;
    if (!row.produced) {
      // Installed code the controller does not run is not a produced drive:
      // the format itself went through, the boot did not.
      if (rc == 1) {
        EXPECT_FALSE(r.fw->Booted());
      } else {
        EXPECT_EQ(d->errorCode, RESULT_ISP_INSTALL);
      }
      continue;
    }
    ASSERT_EQ(rc, 1) << r.log;
    ASSERT_TRUE(r.fw->Booted()) << r.fw->BootFailure();
    EXPECT_EQ(r.fw->BootMap().code.major, row.chip);
    // Code from a file has the file's path in its banner page, where a built-in image has its
    // version text. The second ISP block is read here, the first in the test for the IM feature.
    const std::string banner(reinterpret_cast<const char*>(r.Page(d->ispBlocks[1], d->firstPage).data()));
    EXPECT_EQ(banner, path);
  }

  // A file that does not open: the operator is told, the drive fails with 60.
  g_messageBox.clear();
  qel::SetMessageBoxHook(&CaptureMessageBox);
  CopyText(g_mpSettings.IspCode, sizeof g_mpSettings.IspCode, "/nonexistent/k470/ISP.BIN");
  Drive r({"", 0xA2, "K9F2G08", 1, {}});
  auto d = r.Make();
  EXPECT_EQ(d->Format(), 0);
  EXPECT_EQ(d->errorCode, RESULT_ISP_INSTALL);
  EXPECT_EQ(g_messageBox, "### Could not open ISP file:/nonexistent/k470/ISP.BIN ###");
}

// FindIspBlocks is called directly on block maps made by the rows. On 0xA2 it takes multiples of
// four other than block 0, the first from the bottom and the second from the top: 8 and 2044,
// passing over 100. On 0xA6 any low bits will do, but both copies must share them: 2 goes with
// 1022, and 6 is passed over.
TEST_F(K470Isp, IspBlocksOfCe0) {
  Drive r({"", 0xA2, "K9F2G08", 1, {}});
  auto d = r.Make();
  d->options = g_preformatOptions;
  ASSERT_EQ(d->CheckFlash(), 1);
  struct Row {
    uint8_t chip;
    std::vector<uint32_t> usable;
    // With this set to 1 a missing second copy is an error; with 0 the search succeeds and returns
    // 0xFFFF for it.
    uint8_t id25;
    int result;
    uint16_t first, second;
    const char* text;
  } rows[] = {
      {0xA2, {0, 1, 2, 3, 8, 100, 2044, 2045}, 0, 1, 8, 2044, ""},
      {0xA2, {0, 1, 2, 3}, 0, 0, 0xFFFF, 0xFFFF, "No GOOD block on CE-0 for ISP code(1)\r\n"},
      {0xA6, {1, 2, 3}, 0, 1, 1, 0xFFFF, ""},
      {0xA6, {1, 2, 3}, 1, 0, 1, 0xFFFF, "No GOOD block on CE-0 for ISP code(2)\r\n"},
      {0xA6, {2, 3, 6, 1022}, 1, 1, 2, 1022, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(int(row.chip));
    r.log.clear();
    d->asicCode = row.chip;
    d->options.ID25Flags = row.id25;
    // The map and the count of good blocks are replaced together, since the search lowers the
    // count by the blocks it takes.
    std::memset(d->goodBlockMap, 0, sizeof d->goodBlockMap);
    for (uint32_t b : row.usable) CFlashDrive::SetMapBit(b, d->goodBlockMap);
    d->goodBlocks = int32_t(row.usable.size());
    uint16_t first, second;
    EXPECT_EQ(d->FindIspBlocks(&first, &second), row.result);
    if (row.result) {
      EXPECT_EQ(first, row.first);
      EXPECT_EQ(second, row.second);
      // A block that was taken no longer counts as good: 8 usable blocks become 6, and 3 become 2
      // when there is only one copy.
      EXPECT_EQ(d->goodBlocks, int32_t(row.usable.size()) - (second == 0xFFFF ? 1 : 2));
    }
    EXPECT_NE(r.log.find(row.text), std::string::npos) << r.log;
  }
  r.log.clear();
  // A CE without blocks has a message of its own, without the copy number, and the whole log is
  // compared here.
  d->blocksPerCe[0] = 0;
  uint16_t a, b;
  EXPECT_EQ(d->FindIspBlocks(&a, &b), 0);
  EXPECT_EQ(r.log, "No GOOD block on CE-0 for ISP code\r\n");
}

// A copy that cannot be written: with the status check the download fails
// and the next attempt goes without the block; without it the other copy
// carries the code, and where neither copy holds it the next attempt goes
// without both blocks.
TEST_F(K470Isp, FailedCopies) {
  // Blocks 4 and 1020 are the ones the search picks on this part, 1020 being the 03FC of the third
  // text. A retry happens inside the one Format call, so every row still ends with a result of 1.
  struct Row {
    const char* name;
    bool checkStatus;
    std::vector<uint32_t> failing;
    int retries;
    const char* text;
  } rows[] = {
      {"status checked", true, {4}, 1, "### Err: ISP code install fail(0004:0:0).\r\n"},
      {"status not checked, second copy good", false, {4}, 0, "### Err: ISP code install fail(0004:33:2).\r\n"},
      {"status not checked, no good copy", false, {4, 1020}, 1, "### Err: ISP code install fail(03FC:33:2).\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DefaultSettings();
    if (!row.checkStatus) g_preformatOptions.ID27Flags = 0;
    Drive r({"", 0xA2, "K9F1G08", 1, {}});
    // The failures are injected before Format, so the first attempt already meets them.
    for (uint32_t b : row.failing) r.fw->Nand().InjectProgramFail(0, b);
    auto d = r.Make();
    ASSERT_EQ(d->Format(), 1) << r.log;
    EXPECT_EQ(Count(r.log, row.text), 1) << r.log;
    EXPECT_EQ(Count(r.log, "*** Re-try"), row.retries);
    ASSERT_TRUE(r.fw->Booted()) << r.fw->BootFailure();
    EXPECT_TRUE(r.fw->BootMap().code.valid);
    // After a retry no refusing block is an ISP block of the drive.
    if (!row.retries) continue;
    // This is reached only after a retry. Without one, block 4 may stay an ISP block, as the
    // controller boots from the other copy.
    for (uint32_t b : row.failing) {
      EXPECT_NE(r.fw->BootMap().ispBlocks[0], b);
      EXPECT_NE(r.fw->BootMap().ispBlocks[1], b);
    }
  }
}

// The setting fixes the first copy only; the second is still searched for. Block 40 is in the list
// given to the drive and is refused like 5000, which fails the format and does not fall back to
// another block.
TEST_F(K470Isp, IspBlockNamedBySetting) {
  struct Row {
    int32_t block;
    bool produced;
  } rows[] = {{101, true}, {40, false}, {5000, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.block);
    DefaultSettings();
    g_ispBlock = row.block;
    Drive r({"", 0xA6, "K9G8G08", 1, {40}});
    auto d = r.Make();
    const int rc = d->Format();
    if (!row.produced) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(d->errorCode, RESULT_ISP_INSTALL);
      EXPECT_NE(r.log.find("is not a usable block"), std::string::npos);
      continue;
    }
    ASSERT_EQ(rc, 1) << r.log;
    EXPECT_EQ(d->ispBlocks[0], 101);
    // 128-page flash: the field holds the block >> 1, byte 24 its low bit.
    const std::vector<uint8_t> p = r.Page(d->sysBootBlock, 0);
    EXPECT_EQ(qel::GetBE16(p.data() + 52), 50u);
    // 101 is 2 * 50 + 1, so the field holds 50 and the low bit 1 gives 0x30. An even block would
    // give 0x10.
    EXPECT_EQ(p[24], 0x30);
    ASSERT_TRUE(r.fw->Booted()) << r.fw->BootFailure();
    EXPECT_EQ(r.fw->BootMap().ispBlocks[0], 101);
    // The second copy shares the low bits the boot page keeps for both.
    EXPECT_EQ(d->ispBlocks[1] & 3, 101 & 3);
    // The simulated controller rebuilds both block numbers from the boot page, so this fails if
    // the shifted fields and the low bits do not fit together.
    EXPECT_EQ(r.fw->BootMap().ispBlocks[1], d->ispBlocks[1]);
  }
}

}  // namespace
