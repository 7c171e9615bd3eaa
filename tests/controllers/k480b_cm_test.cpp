// CK480B_CM produced end to end on simulated drives of 128, 192 and 256
// pages per block: the controller must boot the relink form from what was
// written (every window's header, data table and count) and serve the
// capacity the format decided; worked examples and failures of the flow.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "settings/result_codes.h"
#include "controllers/k480_allocator.h"
#include "controllers/k480_allocator_cm.h"
#include "controllers/k480b_cm.h"
#include "settings/byte_order.h"
#include "drive/disk_commands.h"
#include "drive/serial_number.h"
#include "tests/controllers/k480_fixture.h"

namespace {
using namespace k480test;

class K480Cm : public ::testing::Test {
 protected:
  void SetUp() override { DefaultSettings(); }
  void TearDown() override { DefaultSettings(); }
};

sim::K480IspFileOptions CmCode() {
  sim::K480IspFileOptions o;
  o.form = sim::K480CodeForm::Relink;
  return o;
}

std::vector<std::pair<uint32_t, uint32_t>> CmBad(const sim::K480FlashPart& p, uint32_t ce, uint32_t pairs,
                                                 uint32_t lone, uint32_t seed) {
  auto bad = PairedBad(p, ce, pairs, seed);
  for (uint32_t c = 0; c < ce; ++c)
    for (uint32_t k = 0; k < lone; ++k) bad.push_back({c, p.ranges[0][0] + 611 + 41 * k});
  return bad;
}

TEST_F(K480Cm, ProducesDrivesTheControllerBootsWithTheirCapacity) {
  struct Row {
    const char* name;
    uint8_t chip;
    const char* part;
    uint32_t ce, pairs, lone;
    uint32_t sectors;  // units x windowBlocks x pages x 16
    uint32_t windows;
  };
  const Row rows[] = {
      {"128 pages, one die", 0xB3, "TH58-2G", 1, 10, 6, 1910u * 2048, 2},
      {"128 pages, chip B0 (BACKUP table)", 0xB0, "TH58-2G", 1, 10, 6, 1910u * 2048, 2},
      {"128 pages, big die: two windows a plane", 0xB3, "TH58-4G", 1, 20, 4, 2 * 1910u * 2048, 4},
      {"two dies meeting at 2074", 0xB5, "SD-4G", 1, 10, 2, 2 * 1910u * 2048, 4},
      {"two CEs of two big dies: sixteen windows", 0xB3, "TH58-8G", 2, 30, 4, 8 * 1910u * 2048, 16},
      {"192 pages", 0xB3, "TC58-D3-2G", 1, 6, 4, 1274u * 3072, 2},
      {"256 pages, Micron-Intel", 0xB4, "MT-8G-256", 1, 12, 4, 2 * 1910u * 4096, 4},
      {"256 pages, Hynix", 0xB2, "H27-4G-256", 1, 8, 2, 1910u * 4096, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DefaultSettings();
    IspFile isp(CmCode(), "12345", "-CM_");
    const sim::K480FlashPart& part = *sim::FindK480FlashPart(row.part);
    const auto bad = CmBad(part, row.ce, row.pairs, row.lone, row.ce * 5 + row.chip);
    Drive d(row.chip, row.part, row.ce, bad);
    auto drive = d.Make<CK480B_CM>();
    ASSERT_EQ(drive->Format(), 1) << d.log;
    const sim::K480BootResult b = d.fw->BootResult();
    ASSERT_TRUE(b.booted) << b.failure << "\n" << d.log;
    EXPECT_EQ(b.form, uint8_t(sim::K480CodeForm::Relink));
    EXPECT_EQ(b.windows, row.windows);
    EXPECT_EQ(b.totalSectors, row.sectors);
    EXPECT_EQ(udisk_GetCapacity(d.handle, row.chip), b.capacity);
    EXPECT_EQ(b.eraseSkip, uint32_t(drive->eraseSkipCount));
    EXPECT_GE(drive->eraseSkipCount, 10) << "at least the minimum reserve";
    for (const auto& blk : bad) {
      EXPECT_EQ(b.mappedBlocks.count(blk), 0u) << blk.first << ":" << blk.second;
      EXPECT_EQ(b.systemBlocks.count(blk), 0u) << blk.first << ":" << blk.second;
    }
    EXPECT_EQ(drive->badBlocks, int32_t(std::set<std::pair<uint32_t, uint32_t>>(bad.begin(), bad.end()).size()));
    EXPECT_EQ(b.cis[78], 3);
    EXPECT_EQ(b.cis[81], 0);
    EXPECT_NE(d.log.find("\t[T290 CM]\r\n"), std::string::npos);
    EXPECT_NE(d.log.find("\t=== CM Preformat Done ===\r\n"), std::string::npos);
    // The Micron-Intel flash has its interleave wiring set first.
    EXPECT_EQ(d.fw->FtState().interleaveSet, std::string(row.part) == "MT-8G-256");
  }
}

TEST_F(K480Cm, ReservesOfTheWorkedExamples) {
  {
    SCOPED_TRACE("E = 4 on 128 pages: R = 56, allowed = 2084 - (1910 + 56) - 5");
    IspFile isp(CmCode(), "12345", "-CM_");
    Drive d(0xB3, "TH58-2G", 1, {{0, 1500}, {0, 1501}});
    ASSERT_EQ(d.Make<CK480B_CM>()->Format(), 1) << d.log;
    EXPECT_NE(d.log.find("\tMax. Bad Block Allowed = 113(2)\r\n"), std::string::npos) << d.log;
  }
  {
    SCOPED_TRACE("E = 4 on 192 pages: R = 64, allowed = 1404 - (1274 + 64) - 5");
    DefaultSettings();
    IspFile isp(CmCode(), "12345", "-CM_");
    Drive d(0xB3, "TC58-D3-2G", 1);
    ASSERT_EQ(d.Make<CK480B_CM>()->Format(), 1) << d.log;
    EXPECT_NE(d.log.find("\tMax. Bad Block Allowed = 61(0)\r\n"), std::string::npos) << d.log;
  }
  {
    SCOPED_TRACE("4096 good blocks, windows of 1910, R 56: U = 4096 - 2 x 56 - 5 = 3979");
    for (uint32_t id19 : {3980u, 3979u}) {
      DefaultSettings();
      IspFile isp(CmCode(), "12345", "-CM_");
      g_preformatOptions.ID19 = id19;
      Drive d(0xB2, "MT-8G-256", 1);
      auto drive = d.Make<CK480B_CM>();
      EXPECT_EQ(drive->Format(), 0);
      if (id19 == 3980) {
        EXPECT_EQ(drive->errorCode, RESULT_BOUNDARY_MISMATCH);
        EXPECT_NE(d.log.find("\t### Error: ID19 setting too large. ###\r\n"), std::string::npos);
      } else {
        // Accepted as a size, but the blocks left after the windows' own
        // and the reserve cannot hold it.
        EXPECT_EQ(drive->errorCode, RESULT_PREFORMAT);
        EXPECT_NE(d.log.find("\t### Err: CM Preformat Abort ###\r\n\tmaxLB_Cnt<(needBlockCnt+EraseSkipCnt)\r\n"),
                  std::string::npos)
            << d.log;
        EXPECT_EQ(d.log.find("Re-try"), std::string::npos);
      }
    }
  }
}

TEST_F(K480Cm, RecordsOfTheFormat) {
  IspFile isp(CmCode(), "12345", "-CM_");
  // Interleave byte 3 takes the wider group whatever ID36 says.
  g_preformatOptions.ID0 = 3;
  Drive d(0xB3, "TH58-2G", 1);
  auto drive = d.Make<CK480B_CM>();
  ASSERT_EQ(drive->Format(), 1) << d.log;
  const sim::K480BootResult b = d.fw->BootResult();
  ASSERT_TRUE(b.booted) << b.failure;
  const std::vector<uint8_t>& h = b.header;
  EXPECT_EQ(h[24], 1) << "one plane way";
  EXPECT_EQ(h[11] & 0x40, 0x40);
  EXPECT_EQ(h[11] & 0x38, 0x00) << "chip B3 with Toshiba 128-page flash: neither bit 3 nor bit 4";
  EXPECT_EQ(h[9], 0) << "no FAT hint";
  EXPECT_EQ(h[42], CK480Byte::kPageMap[39]) << "the count page";
  EXPECT_EQ(h[10], 3);
  EXPECT_EQ(h[37], 128);
  // The error-message record in the first boot block.
  std::vector<uint8_t> data, spare;
  ASSERT_TRUE(d.fw->RawPage(0, b.bootBlock / 128, CK480Byte::kPageMap[40], &data, &spare));
  const std::string first(reinterpret_cast<const char*>(data.data()));
  EXPECT_EQ(first.rfind("QEL_MP(V2.173) ", 0), 0u);
  EXPECT_NE(first.find(", ### CM Err:0 Low Level Format DONE ###"), std::string::npos) << first;
  const std::string note = " (Erase_Skip_No=" + std::to_string(drive->eraseSkipCount) + ") ";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.data() + 6112), note.size()), note);
  // The second boot block is whole in itself and names itself twice.
  ASSERT_TRUE(d.fw->RawPage(0, b.partnerBlock / 128, 0, &data, &spare));
  EXPECT_EQ(qel::GetBE32(data.data() + 12), b.partnerBlock);
  EXPECT_EQ(qel::GetBE32(data.data() + 16), b.partnerBlock);
}

TEST_F(K480Cm, ReproducedDriveAndTheExtraScan) {
  for (const char* part : {"TH58-2G", "MT-8G-256"}) {
    SCOPED_TRACE(part);
    DefaultSettings();
    IspFile isp(CmCode(), "12345", "-CM_");
    const auto bad = CmBad(*sim::FindK480FlashPart(part), 1, 6, 2, 9);
    Drive d(0xB3, part, 1, bad);
    ASSERT_EQ(d.Make<CK480B_CM>()->Format(), 1) << d.log;
    const uint32_t capacity = d.fw->BootResult().capacity;
    d.log.clear();
    g_mpSettings.EraseAllFirst = 1;
    auto again = d.Make<CK480B_CM>();
    ASSERT_EQ(again->Format(), 1) << d.log;
    EXPECT_NE(d.log.find("\tDefect Table ("), std::string::npos) << d.log;
    // The map came from the defect table: the one scan is the extra one.
    const std::string extra = "\t----- Extra Scan -----\r\n";
    EXPECT_EQ(d.log.find("\tScan (0,"), d.log.find(extra) + extra.size());
    EXPECT_NE(d.log.find("\t----- Extra Scan -----\r\n\tScan (0,"), std::string::npos);
    EXPECT_EQ(again->badBlocks, int32_t(std::set<std::pair<uint32_t, uint32_t>>(bad.begin(), bad.end()).size()));
    ASSERT_TRUE(d.fw->Booted()) << d.fw->BootResult().failure;
    EXPECT_EQ(d.fw->BootResult().capacity, capacity);
  }
  {
    SCOPED_TRACE("blank drive with EraseAllFirst 1: erase, then the extra scan");
    DefaultSettings();
    IspFile isp(CmCode(), "12345", "-CM_");
    g_mpSettings.EraseAllFirst = 1;
    Drive d(0xB3, "TH58-2G", 1, {{0, 1300}});
    auto drive = d.Make<CK480B_CM>();
    ASSERT_EQ(drive->Format(), 1) << d.log;
    EXPECT_NE(d.log.find("\t--> ROOT is not found\r\n"), std::string::npos);
    EXPECT_LT(d.log.find("\tSafeErase (0,2084)"), d.log.find("\t----- Extra Scan -----\r\n"));
    EXPECT_EQ(drive->badBlocks, 1);
  }
}

TEST_F(K480Cm, RelinkBlocksAndVerifiedWrites) {
  {
    SCOPED_TRACE("a relink block that does not read back is passed over");
    IspFile isp(CmCode(), "12345", "-CM_");
    Drive d(0xB3, "TH58-2G", 1);
    // Blocks 0-4 are taken (block 0, the boot blocks, the CIS and the
    // defect table); the first relink block would be block 5.
    d.fw->Nand().InjectBitFlip(0, 5, 3, 10, 0x01);
    auto drive = d.Make<CK480B_CM>();
    ASSERT_EQ(drive->Format(), 1) << d.log;
    EXPECT_NE(d.log.find("Bad relink_L1 Block, addr=0x280"), std::string::npos) << d.log;
    ASSERT_TRUE(d.fw->Booted()) << d.fw->BootResult().failure;
    EXPECT_EQ(d.fw->BootResult().systemBlocks.count({0, 6}), 1u) << "the next block took its place";
  }
  {
    SCOPED_TRACE("a relink candidate is written and checked on every page, wherever it fails");
    sim::NandCounters counters[2];
    for (uint32_t page : {3u, 127u}) {
      DefaultSettings();
      IspFile isp(CmCode(), "12345", "-CM_");
      Drive d(0xB3, "TH58-2G", 1);
      d.fw->Nand().InjectBitFlip(0, 5, page, 10, 0x01);
      ASSERT_EQ(d.Make<CK480B_CM>()->Format(), 1) << d.log;
      EXPECT_NE(d.log.find("Bad relink_L1 Block, addr=0x280"), std::string::npos) << d.log;
      counters[page == 127] = d.fw->Nand().Counters();
    }
    EXPECT_EQ(counters[0].sectorPrograms, counters[1].sectorPrograms);
    EXPECT_EQ(counters[0].pageReads, counters[1].pageReads);
  }
  {
    SCOPED_TRACE("a system page that does not read back fails the format");
    DefaultSettings();
    IspFile isp(CmCode(), "12345", "-CM_");
    Drive d(0xB3, "TH58-2G", 1);
    d.fw->Nand().InjectBitFlip(0, 3, 0, 200, 0x04);  // the CIS page
    auto drive = d.Make<CK480B_CM>();
    EXPECT_EQ(drive->Format(), 0);
    EXPECT_EQ(drive->errorCode, RESULT_PREFORMAT);
    EXPECT_NE(d.log.find("\t### Err: Write/check page data Fail ###\r\n\t### Err: CM Preformat Abort ###\r\n"
                         "\tFormatFlash: write/check page data Fail\r\n"),
              std::string::npos)
        << d.log;
  }
}

std::vector<std::string> g_captions;
void CaptureCaption(void*, int32_t, const char* text) { g_captions.push_back(text); }

// Each boot block gets the whole system area and its own ISP code, the
// second one even when the first refused its code; the Format then fails
// with 60 after the format has ended. The caption names the download when
// it starts and when it has gone in.
TEST_F(K480Cm, BothBootBlocksTakeTheirIspCode) {
  struct Row {
    const char* name;
    bool refuseFirst;  // the first boot block (block 1) refuses ISP part 1 (page T[20] = 39)
    int result;
    uint8_t code;
    size_t installed, refused, captions;
  } rows[] = {
      {"both take it", false, 1, 0, 2, 0, 4},
      {"the first boot block refuses it", true, 0, RESULT_ISP_INSTALL, 1, 1, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DefaultSettings();
    IspFile isp(CmCode(), "12345", "-CM_");
    Drive d(0xB3, "TH58-2G", 1);
    if (r.refuseFirst) d.fw->Nand().InjectProgramFail(0, 1, 39);
    auto drive = d.Make<CK480B_CM>();
    g_captions.clear();
    qel::SetStatusSink(&CaptureCaption);
    const int result = drive->Format();
    qel::SetStatusSink(nullptr);
    EXPECT_EQ(result, r.result) << d.log;
    EXPECT_EQ(drive->errorCode, r.code);
    EXPECT_EQ(Count(d.log, "\t--- Download ISP Code:"), 2u);
    EXPECT_EQ(Count(d.log, "\t--- ISP Code installed.\r\n"), r.installed);
    EXPECT_EQ(Count(d.log, "### Error: ISP code install failed.\r\n"), r.refused);
    EXPECT_EQ(std::count(g_captions.begin(), g_captions.end(), "Download ISP Code"), ptrdiff_t(r.captions));
    EXPECT_NE(d.log.find("\t=== CM Preformat Done ===\r\n"), std::string::npos) << d.log;
    if (r.code) {
      EXPECT_NE(d.log.find("\t### Error: Low level format failed ###\r\n"), std::string::npos);
    }
  }
}

// One CE of 2084 blocks on chip B3: E 4, R 56, C 5; U = 2084 - 56 - 5 =
// 2023. Used before the windows: evens 0, 2, 4, 6, 8 and odds 1, 3, 5, 7
// (block 0, the boot blocks, the CIS reference, the defect table, the four
// relink blocks); a window's header takes 10 blocks of its parity and its
// count keeps 16 (4 x 5 - 4) of the rest back.
TEST_F(K480Cm, ReservesByTheSettings) {
  struct Row {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> bad;
    uint32_t sectors;
    std::vector<std::string> lines;
  };
  std::vector<std::pair<uint32_t, uint32_t>> oddsBad;
  for (uint32_t b = 41; b < 2084; b += 2) oddsBad.push_back({0, b});
  const Row rows[] = {
      // Counts 1037 - 10 - 16 = 1011 and 1038 - 10 - 16 = 1012: S 2023,
      // less 10 a window: 2003 blocks.
      {"every window keeps the minimum reserve", {}, 2003u * 2048, {"\t(MaxLBA: 003F3800 < 003E9800)\r\n"}},
      // The odd window has 20 - 4 = 16 blocks, fewer than 16 + 10: a short
      // window with count 0 and no reserve; the even one gives 1011 - 10.
      {"a short window", oddsBad, 1001u * 2048, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DefaultSettings();
    IspFile isp(CmCode(), "12345", "-CM_");
    g_preformatOptions.ID17 = 1;
    Drive d(0xB3, "TH58-2G", 1, row.bad);
    auto drive = d.Make<CK480B_CM>();
    ASSERT_EQ(drive->Format(), 1) << d.log;
    for (const std::string& line : row.lines) EXPECT_NE(d.log.find(line), std::string::npos) << line << "\n" << d.log;
    EXPECT_EQ(drive->eraseSkipCount, 10);
    const sim::K480BootResult b = d.fw->BootResult();
    ASSERT_TRUE(b.booted) << b.failure << "\n" << d.log;
    EXPECT_EQ(b.windows, 2u);
    EXPECT_EQ(b.totalSectors, row.sectors);
    EXPECT_EQ(b.eraseSkip, 10u);
  }
}

// A relink slot tries at most 100 blocks; after the hundredth failure the
// last one tried stays in the slot. The blocks tried are gone from the
// windows, so the capacity follows the good blocks left (ID17).
TEST_F(K480Cm, HundredFailedRelinkBlocks) {
  IspFile isp(CmCode(), "12345", "-CM_");
  g_preformatOptions.ID17 = 1;
  Drive d(0xB3, "TH58-2G", 1);
  for (uint32_t b = 5; b < 5 + 101; ++b) d.fw->Nand().InjectBitFlip(0, b, 3, 10, 0x01);
  auto drive = d.Make<CK480B_CM>();
  ASSERT_EQ(drive->Format(), 1) << d.log;
  // Blocks 5-104 for the first slot; the next slot passes 105 over.
  EXPECT_EQ(Count(d.log, "Bad relink_L1 Block, addr="), 101u);
  EXPECT_NE(d.log.find("Bad relink_L1 Block, addr=0x3400"), std::string::npos);
  EXPECT_NE(d.log.find("Bad relink_L1 Block, addr=0x3480"), std::string::npos);
  const sim::K480BootResult b = d.fw->BootResult();
  ASSERT_TRUE(b.booted) << b.failure;
  EXPECT_EQ(b.systemBlocks.count({0, 104}), 1u) << "the hundredth block stays in the slot";
  EXPECT_EQ(b.systemBlocks.count({0, 106}), 1u);
}

// With the system area kept in vendor mode the boot ROM still reads ISP
// part 1 as the flash holds it: only the parts after it are scrambled.
TEST_F(K480Cm, VendorModeAreaKeepsIspPart1AsTheRomReadsIt) {
  IspFile isp(CmCode(), "12345", "-CM_");
  g_preformatOptions.ID35Flags = PFO61_ID35;
  Drive d(0xB3, "TH58-2G", 1);
  ASSERT_EQ(d.Make<CK480B_CM>()->Format(), 1) << d.log;
  const sim::K480BootResult b = d.fw->BootResult();
  ASSERT_TRUE(b.booted) << b.failure;
  EXPECT_EQ(b.header[11] & 0x80, 0x80);
  EXPECT_NE(d.log.find("\t==> Homogeneous ON\r\n"), std::string::npos);
  const std::vector<uint8_t> file = sim::BuildK480IspFile(CmCode());
  // ISP part 2 as written: the chunk with its parameter bytes (Toshiba flash:
  // 0xFF1 = 0; ID52 unset: 0xFF2 = 1; ID50 0; 0xFF6 = the count page),
  // 0xFF after it, then scrambled by the vendor mode.
  std::vector<uint8_t> part2(8192, 0xFF);
  std::memcpy(part2.data(), file.data() + 8192, 4096);
  part2[0xFF1] = 0;
  part2[0xFF2] = 1;
  part2[0xFF3] = 0;
  part2[0xFF6] = CK480Byte::kPageMap[39];
  sim::K480Firmware::Scramble(part2.data(), 8192);
  for (uint32_t block : {b.bootBlock, b.partnerBlock}) {
    SCOPED_TRACE(block);
    std::vector<uint8_t> data, spare;
    ASSERT_TRUE(d.fw->PageAt(block + CK480Byte::kPageMap[20], &data, &spare));
    EXPECT_EQ(0, std::memcmp(data.data(), file.data() + 4096, 4096)) << "ISP part 1 as the file holds it";
    ASSERT_TRUE(d.fw->PageAt(block + CK480Byte::kPageMap[21], &data, &spare));
    EXPECT_EQ(0, std::memcmp(data.data(), part2.data(), 8192)) << "ISP part 2 in vendor mode";
  }
}

// The serial number of a CM drive, whatever its format, is taken in the
// one locked step that records the run's first and last serial.
TEST_F(K480Cm, EverySerialFormatRecordsTheRunsSerials) {
  for (int32_t format : {5, 0, 4}) {
    SCOPED_TRACE(format);
    DefaultSettings();
    IspFile isp(CmCode(), "12345", "-CM_");
    g_mpSettings.SN_Format = format;
    g_mpSettings.CurrentSN = 42;
    qel::ClearSerialRecord();
    Drive d(0xB3, "TH58-2G", 1);
    ASSERT_EQ(d.Make<CK480B_CM>()->Format(), 1) << d.log;
    const sim::K480BootResult b = d.fw->BootResult();
    ASSERT_TRUE(b.booted) << b.failure;
    std::string serial;
    for (uint32_t k = 0; 2 + 2 * k < b.cis[448]; ++k) serial += char(b.cis[450 + 2 * k]);
    EXPECT_EQ(qel::LastSerial(), serial);
    EXPECT_EQ(qel::FirstSerial(), serial);
    if (format == 5) {
      EXPECT_EQ(serial.size(), 13u) << "the date-and-slot form: " << serial;
    }
    EXPECT_EQ(qel::CurrentSerialCounter(), format == 4 ? 43u : 42u);
  }
  qel::ClearSerialRecord();
}

TEST_F(K480Cm, FlashIdentification) {
  struct Row {
    const char* name;
    const char* part;
    uint32_t ce;
    int ok;
    uint32_t multiplier;
    int32_t windowBlocks, mapRowBytes, bigDie;
    const uint8_t* map;
  };
  const Row rows[] = {
      {"192 pages, two dies", "TC58-D3-4G-2D", 1, 1, 256, 1274, 1024, 0, CK480B_CM::kPageMap192},
      {"128 pages, two big dies", "TH58-8G", 1, 1, 128, 1910, 2048, 1, CK480Byte::kPageMap},
      {"256 pages", "MT-8G-256", 1, 1, 256, 1910, 2048, 1, CK480B_CM::kPageMap256},
      {"four dies are not in the class's table", "TH58-16G", 1, 0, 0, 0, 0, 0, nullptr},
      {"eight CEs of 2084 blocks", "TH58-2G", 8, 1, 128, 1910, 1024, 0, CK480Byte::kPageMap},
      {"eight CEs of 8296 blocks reach 0xFFFF", "TH58-8G", 8, 0, 0, 0, 0, 0, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DefaultSettings();
    IspFile isp(CmCode(), "12345", "-CM_");
    Drive d(0xB3, r.part, r.ce);
    auto drive = d.Make<CK480B_CM>();
    ASSERT_TRUE(drive->DownloadMpIsp(0));
    ASSERT_EQ(drive->CheckFlash(1), r.ok) << d.log;
    if (!r.ok) continue;
    EXPECT_EQ(drive->blockMultiplier, r.multiplier);
    EXPECT_EQ(drive->windowBlocks, r.windowBlocks);
    EXPECT_EQ(drive->mapRowBytes, r.mapRowBytes);
    EXPECT_EQ(drive->bigDie, r.bigDie);
    EXPECT_EQ(drive->PageMap(), r.map);
    EXPECT_NE(d.log.find("\tPage/Block="), std::string::npos);
  }
}

// FF 71 and the header bytes it shares: the interleave byte from ID0 (code 0:
// 0 below four CEs, 1 for four to seven, 2 for eight), the group byte 128
// with ID36 or with interleave byte 3, else 64.
TEST_F(K480Cm, InterleaveCommandAndItsHeaderBytes) {
  struct Row {
    uint8_t id0;
    uint32_t ce;
    bool id36;
    uint8_t interleave, group;
  } rows[] = {
      {0, 3, false, 0, 64},  {0, 4, false, 1, 64},  {0, 7, false, 1, 64}, {0, 8, false, 2, 64},
      {0, 1, true, 0, 128},  {2, 1, false, 2, 64},  {3, 1, false, 3, 128}, {4, 1, false, 0, 64},
      {5, 1, false, 8, 64},  {6, 1, false, 4, 64},  {7, 1, false, 0, 64},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "ID0 " << int(r.id0) << ", " << r.ce << " CEs, ID36 " << r.id36);
    DefaultSettings();
    IspFile isp(CmCode(), "12345", "-CM_");
    g_preformatOptions.ID0 = r.id0;
    g_preformatOptions.ID4 = 2;
    if (r.id36) g_preformatOptions.ID35Flags |= PFO61_ID36;
    Drive d(0xB3, "TH58-2G", r.ce);
    auto drive = d.Make<CK480B_CM>();
    ASSERT_TRUE(drive->DownloadMpIsp(0));
    ASSERT_EQ(drive->CheckFlash(0), 1) << d.log;
    ASSERT_EQ(drive->ceCount, r.ce);
    ASSERT_EQ(drive->SetInterleaveMode(1), 1);
    const sim::K480FtState st = d.fw->FtState();
    ASSERT_TRUE(st.interleaveSet);
    EXPECT_EQ(st.interleave[0], r.interleave);
    EXPECT_EQ(st.interleave[1], r.group);
    EXPECT_EQ(st.interleave[2], 2);
    uint8_t record[BOOT_HEADER_SIZE];
    drive->bootHeader.Serialize(record);
    EXPECT_EQ(record[10], r.interleave);
    EXPECT_EQ(record[37], r.group);
    EXPECT_EQ(record[38], 2);
  }
}

TEST_F(K480Cm, AllocatorOfSingleBlocks) {
  std::vector<uint8_t> map(2048, 0);
  for (uint32_t b = 0; b < 32; ++b) map[b / 8] |= uint8_t(1u << (b % 8));
  map[0] &= uint8_t(~0x05);  // blocks 0 and 2 bad
  CBlockAllocator_CM a(0, 32, 0, 0, 128, false, 2048);
  a.LoadZone(1, map.data());
  uint8_t e[8];
  a.getTypeA(1, K480_RANGE_A, true, e);
  EXPECT_EQ(qel::GetBE16(e), 2) << "block 4: the first good even block, as a pair code";
  a.GetTypeAEntry8(1, K480_RANGE_A, false, e);
  EXPECT_EQ(qel::GetBE16(e), 0) << "block 1";
  EXPECT_EQ(0, std::memcmp(e + 2, "\0\0\0\0\0\0", 6));
  EXPECT_EQ(a.TrialCount(1, K480_RANGE_A, true), 13) << "even blocks 6-30";
  EXPECT_EQ(a.TrialCount(1, K480_RANGE_A, true), 13) << "the count changes nothing";
  uint8_t ref[3];
  a.get6Byte_TypeC(1, ref, K480_RANGE_A);
  EXPECT_EQ(ref[0], 0x81) << "block 3 (odd): the parity bit";
  CBlockAllocator_CM wide(0, 32, 0, 0, 256, true, 2048);
  wide.LoadZone(0, map.data());
  wide.get6Byte_TypeC(0, ref, K480_RANGE_A);
  EXPECT_EQ(ref[0], 0x00);
  EXPECT_EQ(qel::GetBE16(ref + 1), 1) << "whole-block code";
  try {
    for (int i = 0; i < 20; ++i) wide.getTypeA(0, K480_RANGE_A, false, e);
    ADD_FAILURE() << "exhaustion must throw";
  } catch (const std::runtime_error& ex) {
    EXPECT_STREQ(ex.what(), "getTypeA error");
  }
}

TEST_F(K480Cm, FailuresGiveTheirResultCodes) {
  {
    SCOPED_TRACE("Micron-Intel flash on chip B0");
    IspFile isp(CmCode(), "12345", "-CM_");
    Drive d(0xB0, "MT-8G-256", 1);
    auto drive = d.Make<CK480B_CM>();
    EXPECT_EQ(drive->Format(), 0);
    EXPECT_EQ(drive->errorCode, RESULT_FLASH_NOT_SUPPORTED) << "a failed Format always has a code";
    EXPECT_NE(d.log.find("\t### Error: Not supported Flash ###\r\n"), std::string::npos) << d.log;
  }
  {
    SCOPED_TRACE("MP code without the interleave command");
    DefaultSettings();
    IspFile isp({}, "12345", "-CM_");
    Drive d(0xB4, "MT-8G-256", 1);
    auto drive = d.Make<CK480B_CM>();
    EXPECT_EQ(drive->Format(), 0);
    EXPECT_EQ(drive->errorCode, RESULT_MP_ISP_INSTALL);
    EXPECT_NE(d.log.find("\t### Error: Set Interleave Mode ###\r\n"), std::string::npos) << d.log;
  }
  for (uint16_t vid : {uint16_t(0x0951), uint16_t(0x0930)}) {
    SCOPED_TRACE(vid);
    DefaultSettings();
    IspFile isp(CmCode(), "12345", "-CM_");
    g_mpSettings.VID = vid;
    g_preformatOptions.ID44 = -1;
    Drive d(0xB3, "TH58-2G", 1);
    auto drive = d.Make<CK480B_CM>();
    if (vid == 0x0951) {
      EXPECT_EQ(drive->Format(), 0);
      EXPECT_EQ(drive->errorCode, RESULT_NO_DOWNGRADE_TABLE);
    } else {
      EXPECT_EQ(drive->Format(), 1) << d.log;
      EXPECT_NE(d.log.find("\t--> ROOT is not found\r\n"), std::string::npos);
    }
  }
  {
    SCOPED_TRACE("stop request");
    DefaultSettings();
    IspFile isp(CmCode(), "12345", "-CM_");
    Drive d(0xB3, "TH58-2G", 1);
    auto drive = d.Make<CK480B_CM>();
    g_abortFlag = 1;
    EXPECT_EQ(drive->Format(), 0);
    g_abortFlag = 0;
    EXPECT_EQ(drive->errorCode, RESULT_TERMINATED);
  }
}

}  // namespace
