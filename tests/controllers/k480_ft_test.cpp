// The factory NAND test run before production: the FT code from the ISP
// file, the ROM fuse rewrite, the MLC tests of the 128-page and the 192-page
// classes against the simulated controller, their compare rule and the
// failures that end a Format with 80.
#include <gtest/gtest.h>

#include "settings/result_codes.h"
#include "controllers/k480b_d3.h"
#include "settings/byte_order.h"
#include "tests/controllers/k480_fixture.h"

namespace {
using namespace k480test;

// Runs the FT steps on a simulated drive and judges them by the log text they write and by the
// simulator's own state: erase and program counters, blocks left erased, fuse rewrites. The
// choices travel through the global g_preformatOptions: ID38 decides on the fuse rewrite, bit n-1
// of ID39 selects test n, and ID42 holds the device ID to burn. A drive test sets these after the
// defaults and before the run, then calls Format, or DownloadMpIsp followed by FtNandTest to
// exercise the test alone. The settings outlive a test, so the fixture restores the defaults on
// both sides.
class K480Ft : public ::testing::Test {
 protected:
  void SetUp() override { DefaultSettings(); }
  void TearDown() override { DefaultSettings(); }
};

// A page's 8568 bytes split into eight full kilobytes and a last part of 376. Each part is held to
// its own limit, inclusive, and nothing is summed over the page: 8 x 6 + 3 = 51 wrong bits pass
// when spread out, while 7 in one kilobyte fail.
TEST(K480FtCompare, BitErrorsPerKilobyte) {
  struct Row {
    const char* name;
    std::vector<std::pair<uint32_t, int>> flips;  // (chunk start, bits flipped in it)
    int full, last;
    bool pass;
  } rows[] = {
      {"identical", {}, 6, 3, true},
      {"7 bits in one kilobyte", {{1024, 7}}, 6, 3, false},
      {"6 bits in each full kilobyte and 3 in the last part",
       {{0, 6}, {1024, 6}, {2048, 6}, {3072, 6}, {4096, 6}, {5120, 6}, {6144, 6}, {7168, 6}, {8192, 3}}, 6, 3, true},
      {"4 bits in the last 376 bytes", {{8192, 4}}, 6, 3, false},
      {"8 bits under the wider limit", {{0, 8}}, 8, 4, true},
      {"9 bits under the wider limit", {{0, 9}}, 8, 4, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<uint8_t> want(8568, 0x5A), got = want;
    // Steps of 13 bytes put every flip in a different byte, so the number of flips equals the
    // number of wrong bits. The largest row reaches offset 8 x 13 = 104, well inside one kilobyte.
    for (auto [at, bits] : r.flips)
      for (int b = 0; b < bits; ++b) got[at + uint32_t(b) * 13] ^= 0x01;
    EXPECT_EQ(FtCompare(want.data(), got.data(), r.full, r.last), r.pass);
  }
  // Bytes past the 8568 are not compared.
  std::vector<uint8_t> a(9216, 0), b(9216, 0);
  std::fill(b.begin() + 8568, b.end(), 0xFF);
  // With both limits at 0, a single compared byte of the 0xFF tail would fail the call.
  EXPECT_TRUE(FtCompare(a.data(), b.data(), 0, 0));
}

TEST_F(K480Ft, RunsBeforeProductionAndTheDriveIsStillProduced) {
  IspFile isp;
  g_preformatOptions.ID38 = 2;  // the test without the fuse rewrite
  // Bits 0 to 4 select tests 1 to 5.
  g_preformatOptions.ID39 = 0x1F;
  Drive d(0xB3, "TH58-4G", 1);
  auto drive = d.Make();
  ASSERT_EQ(drive->Format(), 1) << d.log;
  ASSERT_TRUE(d.fw->Booted()) << d.fw->BootResult().failure;
  EXPECT_TRUE(d.fw->FtState().clockSet);
  for (int t = 1; t <= 5; ++t) EXPECT_NE(d.log.find("\t--- FT - MLC Test" + std::to_string(t) + " ! ---\r\n"), std::string::npos) << t;
  // The pattern stops before the address, so it counts the success lines of all five tests, with
  // or without the trailing blank.
  EXPECT_EQ(Count(d.log, "\tTEST success CE: 0x0  block addr: 0x"), 5u) << d.log;
  // The success line gives a page address: 0x3ff80 / 128 = 2047, the block found in the second
  // area. The line end in the pattern keeps out the tests that print a blank after the same
  // address.
  EXPECT_EQ(Count(d.log, "\tTEST success CE: 0x0  block addr: 0x3ff80\r\n"), 1u) << "test 2's line has no blank";
  // 0x3fe80 / 128 = 2045 = 0x7fd, the destination block named by test 5's erase line below.
  EXPECT_EQ(Count(d.log, "\tTEST success CE: 0x0  block addr: 0x3fe80 \r\n"), 1u) << "test 5 ends on its last destination";
  // Tests 2, 3 and 4 name the blocks they found; 5 names a source and a destination.
  EXPECT_EQ(Count(d.log, "\tBlock Erase OK Block info: CE: 0x0  block addr: 0x0\r\n"), 3u);
  EXPECT_NE(d.log.find("\tSource Block Erase OK Block info: CE: 0x0  block addr: 0x7ff\r\n"), std::string::npos);
  EXPECT_NE(d.log.find("\tDestination Block Erase OK Block info: CE: 0x0  block addr: 0x7fd\r\n"), std::string::npos);
  EXPECT_EQ(d.log.find("Fail compare"), std::string::npos);
}

// The counts show the rule: 0x0B selects tests 1, 2 and 4, so 3 x 2 erases while searching plus 2
// for the cleanup make 8. Test 5 uses two blocks in each area, so it needs 4 and then 4 again.
TEST_F(K480Ft, OnlyTheLastSelectedTestErasesItsBlocks) {
  // Every test erases the block it finds in each area (two areas here);
  // only the last selected one erases its blocks again when it is done.
  struct Row {
    uint16_t id39;
    std::vector<int> tests;
    uint64_t erases;
  } rows[] = {
      {0x01, {1}, 2 + 2},
      {0x05, {1, 3}, 2 + 2 + 2},
      {0x0B, {1, 2, 4}, 2 + 2 + 2 + 2},
      {0x10, {5}, 4 + 4},  // a source and a destination per area
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id39);
    // SetUp runs once for the whole test, not per row, so each row has to clear the options of the
    // one before.
    DefaultSettings();
    IspFile isp;
    g_preformatOptions.ID38 = 2;
    g_preformatOptions.ID39 = r.id39;
    Drive d(0xB3, "TH58-2G", 1);
    auto drive = d.Make();
    ASSERT_TRUE(drive->DownloadMpIsp(0));
    // Read after the MP code is loaded, so the difference below holds only the erases made by
    // FtNandTest.
    const uint64_t before = d.fw->Nand().Counters().blockErases;
    ASSERT_EQ(drive->FtNandTest(), 1) << d.log;
    for (int t = 1; t <= 5; ++t) {
      const bool ran = std::find(r.tests.begin(), r.tests.end(), t) != r.tests.end();
      EXPECT_EQ(d.log.find("\t--- FT - MLC Test" + std::to_string(t) + " ! ---\r\n") != std::string::npos, ran) << t;
    }
    EXPECT_EQ(d.fw->Nand().Counters().blockErases - before, r.erases);
    // Blocks 0 and 2047 are the ones found first in the two areas; both must be blank again
    // whichever test ran last.
    EXPECT_TRUE(d.fw->Nand().BlockErased(0, 0));
    EXPECT_TRUE(d.fw->Nand().BlockErased(0, 2047));
  }
}

TEST_F(K480Ft, FailuresOfTheTest) {
  struct Row {
    const char* name;
    sim::K480IspFileOptions isp;
    std::function<void(sim::K480Firmware&)> fault;
    uint16_t id39;
    bool viaFormat;
    // Holds the errorCode of the drive when the row goes through Format, otherwise the return
    // value of FtNandTest.
    int result;
    std::vector<const char*> lines;
  };
  sim::K480IspFileOptions noFt;
  // The FT code is the chunk at index 5 of the file, so five chunks, 0 to 4, end just before it.
  noFt.chunks = 5;
  const std::vector<Row> rows = {
      {"seven flipped bits in a page",
       {},
       [](sim::K480Firmware& f) {
         // Bytes 100 to 106 of page 4 in block 0 share the first kilobyte, giving 7 wrong bits
         // against a limit of 6. The log names the page, 0x4, not the start of the block.
         for (uint32_t i = 0; i < 7; ++i) f.Nand().InjectBitFlip(0, 0, 4, 100 + i, 0x01);
       },
       0x01, false, 0, {"\t*** Fail compare block at CE: 0x0  block addr: 0x4 ***\r\n", "\tFT - MLC Test 1 Fail !\r\n"}},
      {"six flipped bits pass",
       {},
       [](sim::K480Firmware& f) {
         // One flip fewer than the row above, exactly at the limit, so the test goes on to its
         // last block, 2047.
         for (uint32_t i = 0; i < 6; ++i) f.Nand().InjectBitFlip(0, 0, 4, 100 + i, 0x01);
       },
       0x01, false, 1, {"\tTEST success CE: 0x0  block addr: 0x3ff80 \r\n"}},
      {"first block of an area does not erase", {}, [](sim::K480Firmware& f) { f.Nand().InjectEraseFail(0, 0); }, 0x02,
       false, 1, {"\tBlock Erase OK Block info: CE: 0x0  block addr: 0x2\r\n"}},
      {"no block of an area erases",
       {},
       [](sim::K480Firmware& f) {
         // Odd blocks form one of the two areas. With every one of them below 2048 failing, the
         // search has nothing to fall back on, unlike the row above where block 2 replaces block
         // 0.
         for (uint32_t b = 1; b < 2048; b += 2) f.Nand().InjectEraseFail(0, b);
       },
       0x01, false, 0,
       {"\t*** Erase fail block - CE: 0x0  block addr: 0x1 ***\r\n", "\tBLOCK ALL ERROR !\r\n",
        "\tFT - MLC Test 1 Fail !\r\n"}},
      {"ISP file without the FT code", noFt, nullptr, 0x01, true, RESULT_FT_NAND_TEST,
       {"\t### Err: FT ISP code is not found ###\r\n", "\t### Error: FT NAND Test fail ###\r\n"}},
      {"a failing test fails the Format",
       {},
       [](sim::K480Firmware& f) {
         // Bytes 4000 to 4019 all lie in the fourth kilobyte (3072 to 4095), so 20 wrong bits meet
         // one limit of 6. The block is the one found in the second area, so the first area passes
         // before the failure.
         for (uint32_t i = 0; i < 20; ++i) f.Nand().InjectBitFlip(0, 2047, 9, 4000 + i, 0x80);
       },
       0x01, true, RESULT_FT_NAND_TEST, {"\t### Error: FT NAND Test fail ###\r\n"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DefaultSettings();
    IspFile isp(r.isp);
    g_preformatOptions.ID38 = 2;
    g_preformatOptions.ID39 = r.id39;
    Drive d(0xB3, "TH58-2G", 1);
    // Faults go in before the first command reaches the drive. The check is needed because the row
    // without FT code has no fault, and calling an empty std::function throws.
    if (r.fault) r.fault(*d.fw);
    auto drive = d.Make();
    if (r.viaFormat) {
      EXPECT_EQ(drive->Format(), 0);
      EXPECT_EQ(drive->errorCode, r.result);
    } else {
      ASSERT_TRUE(drive->DownloadMpIsp(0));
      EXPECT_EQ(drive->FtNandTest(), r.result) << d.log;
    }
    // Each line is looked up on its own, so the order of a row's lines is not tested.
    for (const char* line : r.lines) EXPECT_NE(d.log.find(line), std::string::npos) << line << "\n" << d.log;
  }
}

TEST_F(K480Ft, RomFuseRewriteGivesTheCesTheSettingsDeviceId) {
  {
    SCOPED_TRACE("2 GB parts rewritten to D7");
    IspFile isp;
    g_preformatOptions.ID38 = 1;
    // No MLC test is selected, which leaves the fuse rewrite as the only step.
    g_preformatOptions.ID39 = 0;
    g_preformatOptions.ID42 = 0xD7;
    Drive d(0xB3, "TH58-2G", 2);
    auto drive = d.Make();
    ASSERT_TRUE(drive->DownloadMpIsp(0));
    ASSERT_EQ(drive->FtNandTest(), 1) << d.log;
    EXPECT_NE(d.log.find("\t--- FT - [ROM Fuse Rewrite] test ---\r\n\tRewrite Device ID = 0xD7\r\n"), std::string::npos);
    // One rewrite for each of the two CEs.
    EXPECT_EQ(d.fw->FtState().fuseRewrites, 2u);
    EXPECT_EQ(d.fw->FlashId(1)[1], 0xD7);
    // The flash is checked again and now reads as the part the fuses name.
    EXPECT_EQ(Count(d.log, "\tCE-0, Flash ID="), 2u);
    EXPECT_NE(d.log.find("\tCE-1, Flash ID=98-D7-94-32-76-54-0A-00\r\n"), std::string::npos);
    // The block count covers both CEs and follows the new ID: 4148 blocks a CE, where this part
    // had 2084 before the rewrite.
    EXPECT_EQ(drive->flashBlocks, 2 * 4148);
  }
  {
    SCOPED_TRACE("every CE already has the device ID");
    DefaultSettings();
    IspFile isp;
    g_preformatOptions.ID38 = 1;
    g_preformatOptions.ID39 = 0;
    g_preformatOptions.ID42 = 0xD7;
    // This part already reads D7 in its ID, so the setting asks for no change.
    Drive d(0xB3, "TH58-4G", 1);
    auto drive = d.Make();
    ASSERT_TRUE(drive->DownloadMpIsp(0));
    ASSERT_EQ(drive->FtNandTest(), 1) << d.log;
    EXPECT_EQ(d.fw->FtState().fuseRewrites, 0u);
    EXPECT_EQ(Count(d.log, "\tCE-0, Flash ID="), 1u) << "no second flash check";
  }
}

TEST_F(K480Ft, LargestFlashTestsNoArea) {
  IspFile isp;
  g_preformatOptions.ID38 = 2;
  g_preformatOptions.ID39 = 0x1F;
  Drive d(0xB4, "TH58-16G", 2);  // 33184 blocks: size class 4
  auto drive = d.Make();
  ASSERT_TRUE(drive->DownloadMpIsp(0));
  ASSERT_EQ(drive->FtNandTest(), 1) << d.log;
  EXPECT_EQ(drive->ftSizeClass, 4);
  // All five tests still report success, with the last CE and an address that stayed 0; the next
  // check shows that nothing was written.
  EXPECT_EQ(Count(d.log, "\tTEST success CE: 0x1  block addr: 0x0"), 5u);
  EXPECT_EQ(d.fw->Nand().Counters().sectorPrograms, 0u);
}

// The FT code takes the page commands only in the modes of its build: byte
// 11 names the block's pages, bytes 2 and 10 a program mode the build knows,
// and a read names the mode the page was written in (a copy's pages in mode
// 1 for the 128-page build; one read mode for the 192-page build).
TEST_F(K480Ft, TheFtCodeRefusesPageCommandsOfAnotherMode) {
  // One vendor command: 0x72 writes a page, 0x73 reads one, 0x75 copies to the block two further
  // on and 0x76 erases.
  struct Step {
    uint8_t op, byte2, byte10, byte11;
    uint32_t block;
    bool accepted;
  };
  struct Row {
    const char* name;
    sim::K480CodeForm form;
    const char* part;
    // Page addresses from one block to the next. The 192-page build still steps by 256, so block
    // 10 starts at page 2560 there and at 1280 on the 128-page build.
    uint32_t stride;
    std::vector<Step> steps;
  };
  // The steps of a row share one drive, so their order matters. In the first row the last three
  // writes are refused after an erase, which leaves block 10 blank and readable in mode 0. The
  // copy makes block 12 readable in mode 1 only, and erasing it brings mode 0 back.
  const Row rows[] = {
      {"128-page build", sim::K480CodeForm::Plain, "TH58-2G", 128,
       {{0x72, 0, 0, 0x80, 10, true},
        {0x72, 1, 125, 0x80, 10, true},
        {0x72, 1, 127, 0x80, 10, true},
        {0x72, 0, 125, 0x80, 10, false},
        {0x72, 1, 0, 0x80, 10, false},
        {0x72, 0, 0, 0xC0, 10, false},
        {0x73, 0, 0, 0x80, 10, true},
        {0x73, 1, 0, 0x80, 10, false},
        {0x73, 0, 0, 0x00, 10, false},
        {0x75, 0, 0, 0x80, 10, true},  // to block 12
        {0x73, 0, 0, 0x80, 12, false},
        {0x73, 1, 0, 0x80, 12, true},
        {0x76, 0, 0, 0x00, 12, true},
        {0x73, 0, 0, 0x80, 12, true}}},
      {"192-page build", sim::K480CodeForm::D3, "TC58-D3-2G", 256,
       {{0x72, 1, 0, 192, 10, true},
        {0x72, 0, 125, 192, 10, true},
        {0x72, 1, 127, 192, 10, false},
        {0x72, 0, 0, 0x80, 10, false},
        {0x75, 0, 0, 192, 10, true},
        {0x73, 0, 0, 192, 12, true},
        {0x73, 1, 0, 192, 12, false}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim::K480IspFileOptions o;
    o.form = row.form;
    const std::vector<uint8_t> file = sim::BuildK480IspFile(o);
    Drive d(0xB3, row.part, 1);
    auto drive = d.Make();
    // The FT chunk is cut from the file and sent directly, so the commands meet the FT code
    // without FtNandTest running first.
    std::vector<uint8_t> ft(file.begin() + 5 * 4096, file.begin() + 6 * 4096);
    ASSERT_EQ(drive->SendCommand(CommandBlock::Vendor(0x50), ft.data(), 4096, DATA_OUT), 1);
    std::vector<uint8_t> wire(9216, 0x5A);
    for (const Step& s : row.steps) {
      SCOPED_TRACE(testing::Message() << std::hex << int(s.op) << " " << int(s.byte2) << " " << int(s.byte10) << " "
                                      << int(s.byte11) << " block " << std::dec << s.block);
      CommandBlock c = CommandBlock::Vendor(s.op);
      c[2] = s.byte2;
      qel::PutBE32(&c[3], s.block * row.stride);
      c[10] = s.byte10;
      c[11] = s.byte11;
      int direction = DATA_NONE;
      uint32_t length = 0;
      if (s.op == 0x72) direction = DATA_OUT, length = 9216;
      if (s.op == 0x73) direction = DATA_IN, length = 9216;
      if (s.op == 0x76) direction = DATA_IN, length = 1;
      // The copy's destination has only bytes 7 to 9, since 10 and 11 carry the mode and the page
      // count. Block 10 with stride 128 gives (10 + 2) x 128 = 1536 = 0x600, sent as 00 06 00.
      if (s.op == 0x75) {
        const uint32_t to = (s.block + 2) * row.stride;
        c[7] = uint8_t(to >> 16);
        c[8] = uint8_t(to >> 8);
        c[9] = uint8_t(to);
      }
      if (s.op == 0x72) {
        // Each accepted write goes to a freshly erased block.
        CommandBlock e = CommandBlock::Vendor(0x76);
        qel::PutBE32(&e[3], s.block * row.stride);
        uint8_t status = 0xFF;
        // An assertion, so a failed erase stops the test instead of passing for a refused write.
        ASSERT_EQ(drive->SendCommand(e, &status, 1, DATA_IN), 1);
      }
      // Only acceptance is checked; the bytes read back into the shared buffer are not compared.
      EXPECT_EQ(drive->SendCommand(c, length ? wire.data() : nullptr, length, direction), s.accepted ? 1 : 0);
    }
  }
}

TEST_F(K480Ft, TestsOf192PageFlash) {
  sim::K480IspFileOptions o;
  o.form = sim::K480CodeForm::D3;
  {
    SCOPED_TRACE("every test of the class");
    IspFile isp(o, "12345", "-D3_");
    g_preformatOptions.ID38 = 2;
    g_preformatOptions.ID39 = 0x3F;  // bit 3 belongs to no test of this class
    Drive d(0xB3, "TC58-D3-2G", 1);
    auto drive = d.Make<CK480B_D3>();
    ASSERT_TRUE(drive->DownloadMpIsp(0));
    ASSERT_EQ(drive->FtNandTest(), 1) << d.log;
    for (int t : {1, 2, 3, 5, 6}) EXPECT_NE(d.log.find("\t--- FT - MLC Test" + std::to_string(t) + " ! ---\r\n"), std::string::npos) << t;
    EXPECT_EQ(d.log.find("MLC Test4"), std::string::npos);
    EXPECT_EQ(Count(d.log, " \r\n"), 1u) << "only test 1's success line ends with a blank";
    // Test 6 splits each area: the destination is searched from block 1270 (1271).
    EXPECT_NE(d.log.find("\tDestination Block Erase OK Block info: CE: 0x0  block addr: 0x4f6\r\n"), std::string::npos);
    // 0x4f6 is 1270 and 0x4f7 is 1271: the even and the odd area each take the first block of
    // their destination part.
    EXPECT_NE(d.log.find("\tDestination Block Erase OK Block info: CE: 0x0  block addr: 0x4f7\r\n"), std::string::npos);
    EXPECT_TRUE(d.fw->Nand().BlockErased(0, 1270)) << "the last test cleans up";
  }
  {
    SCOPED_TRACE("an even area without an erasable block ends test 1");
    DefaultSettings();
    IspFile isp(o, "12345", "-D3_");
    g_preformatOptions.ID38 = 2;
    g_preformatOptions.ID39 = 0x01;
    Drive d(0xB3, "TC58-D3-2G", 1);
    // Every even block of the part's 1404 fails, while the odd ones still erase, so only the even
    // area can end the test.
    for (uint32_t b = 0; b < 1404; b += 2) d.fw->Nand().InjectEraseFail(0, b);
    auto drive = d.Make<CK480B_D3>();
    ASSERT_TRUE(drive->DownloadMpIsp(0));
    EXPECT_EQ(drive->FtNandTest(), 0);
    // Searched as one string, so the message for the whole area has to come directly before the
    // failed block's line.
    EXPECT_NE(d.log.find("\tEven BLOCK ALL ERROR !\r\n\t*** Erase fail block - CE: 0x0  block addr: 0x7fe ***\r\n"),
              std::string::npos)
        << d.log;
  }
}

}  // namespace
