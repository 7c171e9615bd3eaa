// CK480B_IM produced end to end on simulated Intel/Micron-type flash of 128
// and 256 pages, 4 KB and 8 KB pages, on one CE and over two CEs with
// external interleave: the controller boots the interleave form from what
// was written and serves the capacity decided; the class's checks, worked
// examples and failures.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "settings/result_codes.h"
#include "controllers/k480_allocator.h"
#include "controllers/k480_allocator_im.h"
#include "controllers/k480b_im.h"
#include "settings/byte_order.h"
#include "drive/disk_commands.h"
#include "sim/k480_boot_parts.h"
#include "tests/controllers/k480_fixture.h"

namespace {
using namespace k480test;

class K480Im : public ::testing::Test {
 protected:
  void SetUp() override { DefaultSettings(); }
  void TearDown() override { DefaultSettings(); }
};

sim::K480IspFileOptions ImCode() {
  sim::K480IspFileOptions o;
  o.form = sim::K480CodeForm::Interleave;
  return o;
}

std::vector<std::pair<uint32_t, uint32_t>> ImBad(const sim::K480FlashPart& p, uint32_t ce, uint32_t pairs,
                                                 uint32_t lone, uint32_t seed) {
  auto bad = PairedBad(p, ce, pairs, seed);
  for (uint32_t c = 0; c < ce; ++c)
    for (uint32_t k = 0; k < lone; ++k) bad.push_back({c, p.ranges[0][0] + 1301 + 43 * k});
  return bad;
}

size_t UniqueCount(const std::vector<std::pair<uint32_t, uint32_t>>& v) {
  return std::set<std::pair<uint32_t, uint32_t>>(v.begin(), v.end()).size();
}

TEST_F(K480Im, ProducesDrivesTheControllerBootsWithTheirCapacity) {
  struct Row {
    const char* name;
    uint8_t chip;
    const char* part;
    uint32_t ce;
    const char* version;
    uint32_t pairs, lone;
    uint32_t sectors;
    bool interleaveCommand;
  };
  const Row rows[] = {
      // Row 3 of the table: W0 2, allowed 174, V = 3922 - 10 - 92 = 3820,
      // MaxWindows 1910; 256 x 8 x 3820 cut to 2048 x 2 x 1910 - 64.
      {"256 pages of 4 KB", 0xB4, "MT-4G-256", 1, "16450", 20, 6, 7823296, true},
      {"256 pages of 8 KB", 0xB3, "MT-8G-256", 1, "16450", 20, 6, 15646656, true},
      {"128 pages, small die", 0xB3, "MT-2G-128", 1, "14450", 20, 6, 3911616, true},
      // two dies of 4096: W0 4, allowed 358, V = 7834 - 10 - 184 = 7640.
      {"two dies", 0xB5, "MT-4G-2D-128", 1, "14450", 30, 6, 7823296, true},
      {"a Samsung-coded part takes no interleave command", 0xB3, "K9-2G-C8", 1, "14450", 20, 6, 3911616, false},
      // chip B0: four-block units, C 8, Q 92, windows of 3816: W0 1,
      // allowed 176, V = 3920 - 8 - 92 = 3820.
      {"chip B0, four-block units (BACKUP table)", 0xB0, "MT-2G-128", 1, "45012", 20, 4, 3911616, true},
      // two CEs with external-interleave code: W 2 windows over zones 0 and 1,
      // allowed 358, V = 7834 - 10 - 184 = 7640.
      {"external interleave over two CEs", 0xB4, "MT-4G-256", 2, "16457", 20, 4, 15646656, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DefaultSettings();
    IspFile isp(ImCode(), row.version, "-IM_");
    const sim::K480FlashPart& part = *sim::FindK480FlashPart(row.part);
    const auto bad = ImBad(part, row.ce, row.pairs, row.lone, row.ce * 3 + row.chip);
    Drive d(row.chip, row.part, row.ce, bad);
    auto drive = d.Make<CK480B_IM>();
    ASSERT_EQ(drive->Format(), 1) << d.log;
    const sim::K480BootResult b = d.fw->BootResult();
    ASSERT_TRUE(b.booted) << b.failure << "\n" << d.log;
    EXPECT_EQ(b.form, uint8_t(sim::K480CodeForm::Interleave));
    EXPECT_EQ(b.totalSectors, row.sectors);
    EXPECT_EQ(udisk_GetCapacity(d.handle, row.chip), b.capacity);
    for (const auto& blk : bad) {
      EXPECT_EQ(b.mappedBlocks.count(blk), 0u) << blk.first << ":" << blk.second;
      EXPECT_EQ(b.systemBlocks.count(blk), 0u) << blk.first << ":" << blk.second;
    }
    EXPECT_EQ(drive->badBlocks, int32_t(UniqueCount(bad)));
    EXPECT_EQ(d.fw->FtState().interleaveSet, row.interleaveCommand);
    for (uint32_t at : {81u, 85u, 243u, 245u, 246u}) EXPECT_EQ(b.cis[at], 0) << at;
    EXPECT_NE(d.log.find("\t=== Preformat Done ===\r\n"), std::string::npos);
  }
}

TEST_F(K480Im, WorkedExamplesOfTheLowLevelFormat) {
  const sim::K480FlashPart& part = *sim::FindK480FlashPart("MT-4G-256");
  {
    SCOPED_TRACE("the plane room of row 3 is 43: 44 bad blocks of one plane fail with 43");
    IspFile isp(ImCode(), "16450", "-IM_");
    std::vector<std::pair<uint32_t, uint32_t>> bad;
    for (uint32_t k = 0; k < 88; ++k) bad.push_back({0, 1400 + 4 * k});  // even: (88 + 1) / 2
    Drive d(0xB4, "MT-4G-256", 1, bad);
    auto drive = d.Make<CK480B_IM>();
    EXPECT_EQ(drive->Format(), 0);
    EXPECT_EQ(drive->errorCode, RESULT_PLANE_BAD_LIMIT);
    EXPECT_NE(d.log.find("\t\t---> Max Bad of Plane (44,0)\r\n"), std::string::npos) << d.log;
    EXPECT_NE(d.log.find("\tAdjust Max LBA = 7823360, 7823296\r\n"), std::string::npos);
    EXPECT_NE(d.log.find("\tMaxWindows=2/1910, MaxLBA=7823296, Size=3819 MB\r\n"), std::string::npos);
    EXPECT_NE(d.log.find("\tMax BAD of one plane is 44 (43),4096,1,1\r\n"), std::string::npos);
  }
  {
    SCOPED_TRACE("175 bad blocks are one more than row 3 allows");
    DefaultSettings();
    IspFile isp(ImCode(), "16450", "-IM_");
    std::vector<std::pair<uint32_t, uint32_t>> bad;
    for (uint32_t k = 0; k < 175; ++k) bad.push_back({0, 1400 + k});
    Drive d(0xB4, "MT-4G-256", 1, bad);
    auto drive = d.Make<CK480B_IM>();
    EXPECT_EQ(drive->Format(), 0);
    EXPECT_EQ(drive->errorCode, RESULT_BOUNDARY_MISMATCH);
    EXPECT_NE(d.log.find("\tMax. Bad Block Allowed = 174(175)\r\n\t### Error: Too many bad block.\r\n"),
              std::string::npos)
        << d.log;
  }
  {
    SCOPED_TRACE("external interleave: both windows on zones 0 and 1, super page 64");
    DefaultSettings();
    IspFile isp(ImCode(), "16457", "-IM_");
    Drive d(0xB4, "MT-4G-256", 2, ImBad(part, 2, 4, 0, 1));
    auto drive = d.Make<CK480B_IM>();
    ASSERT_EQ(drive->Format(), 1) << d.log;
    EXPECT_EQ(drive->interleaveMode, 2);
    EXPECT_EQ(drive->superPageSectors, 64);
    EXPECT_NE(d.log.find("\t==> External INTERLEAVE + 2-Plane\r\n"), std::string::npos);
    const sim::K480BootResult b = d.fw->BootResult();
    ASSERT_TRUE(b.booted) << b.failure;
    EXPECT_EQ(b.windows, 2u);
    EXPECT_EQ(b.header[11] & 0x06, 0x04);
    // Data units lie on both CEs.
    size_t onCe1 = 0;
    for (const auto& m : b.mappedBlocks) onCe1 += m.first == 1;
    EXPECT_GT(onCe1, 3000u);
  }
  {
    SCOPED_TRACE("surplus rule");
    Drive d(0xB4, "MT-4G-256", 1);
    auto drive = d.Make<CK480B_IM>();
    int32_t units = 3;
    EXPECT_EQ(drive->SplitSurplusBlocks(30, 0, &units), 20);
    EXPECT_EQ(units, 8);
    units = 3;
    EXPECT_EQ(drive->SplitSurplusBlocks(5, 0, &units), 1);
    EXPECT_EQ(units, 5);
  }
}

TEST_F(K480Im, IspCodeAndTurboChecks) {
  struct Row {
    const char* name;
    uint8_t chip;
    const char* part;
    uint32_t ce;
    const char* version;
    uint8_t options;
    uint8_t result;
    const char* line;
  } rows[] = {
      {"code A4B2 on 256 pages", 0xB4, "MT-4G-256", 1, "2A4B2", 0, RESULT_NO_FLASH,
       "\tError ISP code(V2A4B2) for 256 page flash\r\n"},
      {"128-page flash takes only 4 and 9", 0xB4, "MT-2G-128", 1, "16450", 0, RESULT_NO_FLASH,
       "\tError ISP code(V16450) for 128 page flash\r\n"},
      {"external-interleave code on one CE", 0xB4, "MT-4G-256", 1, "16457", 0, RESULT_NO_FLASH,
       "\tExternal interleave ISP code(V16457): Error 1CE,ID34=FF\r\n"},
      {"code 4A52: bit 4 refuses turbo", 0xB4, "MT-2G-128", 1, "14A52", 0x10, RESULT_NOT_TURBO,
       "\t### Error: No support Turbo mode ###\r\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DefaultSettings();
    IspFile isp(ImCode(), r.version, "-IM_");
    Drive d(r.chip, r.part, r.ce);
    auto drive = d.Make<CK480B_IM>();
    drive->asicOptions = r.options;
    EXPECT_EQ(drive->Format(), 0);
    EXPECT_EQ(drive->errorCode, r.result);
    EXPECT_NE(d.log.find(r.line), std::string::npos) << d.log;
    if (r.result == RESULT_NO_FLASH) {
      EXPECT_NE(d.log.find("\t### Error: Wrong ISP code ###\r\n"), std::string::npos);
    }
  }
  struct Turbo {
    const char* version;
    uint8_t chip, options;
    int result;
    uint8_t turbo;
  } turbos[] = {
      {"14A52", 0xB4, 0x20, 1, 1},  // A5: only bit 4 counts
      {"14452", 0xB4, 0x20, 0, 0},  // outside A0-AF: bit 5
      {"14451", 0xB4, 0x00, 1, 2},
      {"16453", 0xB4, 0x00, 1, 0},
      {"45012", 0xB0, 0x30, 1, 0},  // the first chips have no turbo form
  };
  for (const Turbo& t : turbos) {
    SCOPED_TRACE(t.version);
    DefaultSettings();
    IspFile isp(ImCode(), t.version, "-IM_");
    Drive d(t.chip, "MT-2G-128", 1);
    auto drive = d.Make<CK480B_IM>();
    drive->asicOptions = t.options;
    uint8_t turbo = 0xEE;
    EXPECT_EQ(drive->CheckTurboMode(&turbo), t.result);
    EXPECT_EQ(turbo, t.turbo);
  }
}

TEST_F(K480Im, FlashIdentificationAndWiring) {
  struct Row {
    const char* part;
    uint8_t chip;
    uint32_t ce;
    uint32_t pages;
    int32_t pageSizeCode, zonesPerDie, bigDie, smallDie;
    const uint8_t* map;
    uint8_t interleave;  // the byte FF 71 carries with ID0 code 0
  } rows[] = {
      {"MT-8G-256", 0xB4, 1, 256, 16, 2, 1, 0, CK480B_IM::kPageMap256, 8},
      {"MT-4G-256", 0xB4, 2, 256, 8, 2, 1, 0, CK480B_IM::kPageMap256, 8},
      {"MT-2G-128", 0xB0, 2, 128, 8, 1, 0, 1, CK480B_IM::kSmallDiePageMap, 0},
      {"MT-4G-128", 0xB3, 1, 128, 8, 4, 1, 0, CK480B_IM::kDefaultPageMap, 8},
      {"H27-4G-256", 0xB3, 1, 256, 16, 1, 0, 0, CK480B_IM::kPageMap256, 0xFF},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.part);
    DefaultSettings();
    IspFile isp(ImCode(), r.pages == 256 ? "16450" : (r.chip == 0xB0 ? "45012" : "14450"), "-IM_");
    Drive d(r.chip, r.part, r.ce);
    auto drive = d.Make<CK480B_IM>();
    ASSERT_TRUE(drive->DownloadMpIsp(0));
    ASSERT_EQ(drive->CheckFlash(1), 1) << d.log;
    EXPECT_EQ(drive->pagesPerBlock, r.pages);
    EXPECT_EQ(drive->pageSizeCode, r.pageSizeCode);
    EXPECT_EQ(drive->zonesPerDie, r.zonesPerDie);
    EXPECT_EQ(drive->bigDie, r.bigDie);
    EXPECT_EQ(drive->smallDie, r.smallDie);
    EXPECT_EQ(drive->PageMap(), r.map);
    ASSERT_EQ(drive->SetInterleaveMode(1), 1);
    const sim::K480FtState st = d.fw->FtState();
    EXPECT_EQ(st.interleaveSet, r.interleave != 0xFF) << "Hynix flash takes no command";
    if (st.interleaveSet) {
      EXPECT_EQ(st.interleave[0], r.interleave);
    }
  }
  // The page maps and the form kept on the flash.
  EXPECT_EQ(CK480B_IM::kDefaultPageMap[6], 8);
  EXPECT_EQ(CK480B_IM::kDefaultPageMap[63], 121);
  EXPECT_EQ(CK480B_IM::kSmallDiePageMap[4], 6);
  EXPECT_EQ(CK480B_IM::kPageMap256[127], 251);
  IspFile isp(ImCode(), "16450", "-IM_");
  Drive d(0xB4, "MT-4G-256", 1);
  auto drive = d.Make<CK480B_IM>();
  ASSERT_TRUE(drive->DownloadMpIsp(0));
  ASSERT_TRUE(drive->CheckFlash(0));
  uint8_t stored[64];
  drive->StoredPageMap(stored);
  EXPECT_EQ(stored[1], 2);
  EXPECT_EQ(stored[63], 250) << "the even entries of the 256-page map";
}

// The interleave byte FF 71 carries and header byte 10 keeps: ID0 code 0
// goes by the CE count, with a scale of its own on chips B0 and B1.
TEST_F(K480Im, InterleaveByteByCeCount) {
  struct Row {
    uint8_t chip;
    uint8_t id0;
    uint32_t ce;
    uint8_t interleave, group;
  } rows[] = {
      {0xB3, 0, 3, 8, 64}, {0xB3, 0, 4, 0, 64}, {0xB3, 0, 7, 0, 64}, {0xB3, 0, 8, 1, 64},
      {0xB0, 0, 3, 0, 64}, {0xB0, 0, 4, 1, 64}, {0xB0, 0, 7, 1, 64}, {0xB0, 0, 8, 2, 64},
      {0xB3, 3, 1, 3, 128}, {0xB3, 5, 1, 8, 64}, {0xB3, 6, 1, 4, 64}, {0xB0, 4, 1, 0, 64},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "chip " << std::hex << int(r.chip) << std::dec << ", ID0 " << int(r.id0)
                                    << ", " << r.ce << " CEs");
    DefaultSettings();
    IspFile isp(ImCode(), r.chip == 0xB0 ? "45012" : "14450", "-IM_");
    g_preformatOptions.ID0 = r.id0;
    Drive d(r.chip, "MT-2G-128", r.ce);
    auto drive = d.Make<CK480B_IM>();
    ASSERT_TRUE(drive->DownloadMpIsp(0));
    ASSERT_EQ(drive->CheckFlash(0), 1) << d.log;
    ASSERT_EQ(drive->ceCount, r.ce);
    ASSERT_EQ(drive->SetInterleaveMode(1), 1);
    const sim::K480FtState st = d.fw->FtState();
    ASSERT_TRUE(st.interleaveSet);
    EXPECT_EQ(st.interleave[0], r.interleave);
    EXPECT_EQ(st.interleave[1], r.group);
    uint8_t record[BOOT_HEADER_SIZE];
    drive->bootHeader.Serialize(record);
    EXPECT_EQ(record[10], r.interleave);
    EXPECT_EQ(record[37], r.group);
  }
}

// What a produced drive's header keeps of the settings: the interleave and
// group bytes of FF 71, and ID43 capped at 40 (the other classes cap it
// lower).
TEST_F(K480Im, BootHeaderBytesOfTheSettings) {
  struct Row {
    uint8_t id0, id43;
    uint8_t byte10, byte37, byte43;
  } rows[] = {
      {0, 0xFF, 8, 64, 40},   // ID43 as the setting loader defaults it
      {3, 30, 3, 128, 30},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "ID0 " << int(r.id0) << ", ID43 " << int(r.id43));
    DefaultSettings();
    IspFile isp(ImCode(), "14450", "-IM_");
    g_preformatOptions.ID0 = r.id0;
    g_preformatOptions.ID43 = r.id43;
    Drive d(0xB3, "MT-2G-128", 1);
    ASSERT_EQ(d.Make<CK480B_IM>()->Format(), 1) << d.log;
    const sim::K480BootResult b = d.fw->BootResult();
    ASSERT_TRUE(b.booted) << b.failure;
    ASSERT_EQ(b.header.size(), BOOT_HEADER_SIZE);
    EXPECT_EQ(b.header[10], r.byte10);
    EXPECT_EQ(b.header[37], r.byte37);
    EXPECT_EQ(b.header[43], r.byte43);
  }
}

// The remount starts the code in flash first and resets second (the
// family's other classes reset first); its result is the reset's.
TEST_F(K480Im, RemountStartsTheCodeThenResets) {
  struct Row {
    const char* what;
    int faulted;  // the sub-command that fails, -1 none
    int result;
  } rows[] = {
      {"both answer", -1, 1},
      {"the start fails", VC_START_ISP, 1},
      {"the reset fails", VC_RESET, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    IspFile isp(ImCode(), "14450", "-IM_");
    Drive d(0xB3, "MT-2G-128", 1);
    auto drive = d.Make<CK480B_IM>();
    ASSERT_TRUE(drive->DownloadMpIsp(0));
    if (r.faulted >= 0) d.dut->AddFault({0xFF, r.faulted, -1, sim::FaultKind::CheckCondition, true});
    d.dut->ClearTrace();
    EXPECT_EQ(drive->RemountDisk(), r.result);
    std::vector<uint8_t> sent;
    for (const sim::TraceEntry& e : d.dut->Trace())
      if (e.cdb[0] == 0xFF) sent.push_back(e.cdb[1]);
    EXPECT_EQ(sent, (std::vector<uint8_t>{VC_START_ISP, VC_RESET}));
  }
}

TEST_F(K480Im, PlaneCountsOfAOneZoneDie) {
  IspFile isp(ImCode(), "16450", "-IM_");
  Drive d(0xB3, "H27-4G-256", 1, {{0, 1200}, {0, 1202}, {0, 1204}});
  auto drive = d.Make<CK480B_IM>();
  ASSERT_TRUE(drive->DownloadMpIsp(0));
  ASSERT_TRUE(drive->CheckFlash(0));
  ASSERT_TRUE(drive->ScanAll());
  EXPECT_NE(d.log.find("\t\t---> Max Bad of Plane (4,1)\r\n"), std::string::npos) << d.log;
  EXPECT_EQ(drive->maxBadPerPlane, 4);
}

TEST_F(K480Im, ReproducedDrivesAndTheInPlaceRefresh) {
  struct Row {
    uint8_t chip;
    const char* part;
    const char* version;
    const char* found;
  } rows[] = {
      {0xB4, "MT-4G-256", "16450", "\tDefect Table ("},
      {0xB0, "MT-2G-128", "45012", "\tFound BACKUP Table ("},
      {0xB3, "MT-8G-256", "16450", "\tDefect Table ("},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.part);
    DefaultSettings();
    IspFile isp(ImCode(), r.version, "-IM_");
    const auto bad = ImBad(*sim::FindK480FlashPart(r.part), 1, 8, 3, 11);
    Drive d(r.chip, r.part, 1, bad);
    ASSERT_EQ(d.Make<CK480B_IM>()->Format(), 1) << d.log;
    const sim::K480BootResult first = d.fw->BootResult();
    ASSERT_TRUE(first.booted) << first.failure;
    d.log.clear();
    auto again = d.Make<CK480B_IM>();
    ASSERT_EQ(again->Format(), 1) << d.log;
    EXPECT_NE(d.log.find(r.found), std::string::npos) << d.log;
    EXPECT_EQ(d.log.find("\tScan (0,"), std::string::npos) << "a produced drive is not scanned again";
    EXPECT_EQ(again->badBlocks, int32_t(UniqueCount(bad)));
    ASSERT_TRUE(d.fw->Booted()) << d.fw->BootResult().failure;
    EXPECT_EQ(d.fw->BootResult().capacity, first.capacity);

    // The device-name serial refreshes the boot block in place.
    const sim::K480BootResult before = d.fw->BootResult();
    g_mpSettings.SN_Format = 5;
    d.log.clear();
    auto refresh = d.Make<CK480B_IM>();
    ASSERT_EQ(refresh->Format(), 1) << d.log;
    EXPECT_NE(d.log.find("\tChange boot block O.K. !\r\n"), std::string::npos) << d.log;
    EXPECT_EQ(d.log.find("Preformat"), std::string::npos);
    ASSERT_TRUE(d.fw->Booted()) << d.fw->BootResult().failure;
    EXPECT_EQ(d.fw->BootResult().cis, before.cis);
  }
}

TEST_F(K480Im, AllocatorUnitsAndRecords) {
  auto bitmap = [](uint32_t blocks, std::initializer_list<uint32_t> bad) {
    std::vector<uint8_t> m(2048, 0);
    for (uint32_t b = 0; b < blocks; ++b) m[b / 8] |= uint8_t(1u << (b % 8));
    for (uint32_t b : bad) m[b / 8] &= uint8_t(~(1u << (b % 8)));
    return m;
  };
  {
    SCOPED_TRACE("four-block units");
    const auto m = bitmap(32, {5});
    CBlockAllocator_IM a(0, 0, 32, 0, 0, 128, false, 0);
    a.LoadZone(0, m.data());
    uint8_t e[2];
    EXPECT_EQ(a.GetPairEntry(0, e, K480_RANGE_A), 1);
    EXPECT_EQ(qel::GetBE16(e), 0);
    EXPECT_EQ(a.Cursor(0, K480_RANGE_A), 4u);
    EXPECT_EQ(a.GetPairEntry(0, e, K480_RANGE_A), 1);
    EXPECT_EQ(qel::GetBE16(e), 3) << "block 6: 4, 5 are broken by the bad block";
    for (uint32_t b = 0; b < 4; ++b) EXPECT_FALSE(a.IsBlockFree(0, b));
    for (uint32_t b = 6; b < 10; ++b) EXPECT_FALSE(a.IsBlockFree(0, b));
    EXPECT_TRUE(a.IsBlockFree(0, 4));
  }
  {
    SCOPED_TRACE("pairs for boot blocks and references; the limit of a place is included");
    const auto m = bitmap(64, {3});
    CBlockAllocator_IM a(0, 0, 64, 0, 0, 256, true, 0);
    a.LoadZone(0, m.data());
    a.MarkBlockUsed(0, 0);
    uint32_t page = 0;
    EXPECT_EQ(a.GetBlockAddress(0, 1, 4, &page), 1);
    EXPECT_EQ(page, 4u * 256) << "0 is taken, 2 has no partner";
    EXPECT_EQ(a.GetBlockAddress(0, 7, 8, &page), 1);
    EXPECT_EQ(page, 8u * 256);
    uint8_t ref[3];
    a.get6Byte_TypeC(0, ref, K480_RANGE_A);
    EXPECT_EQ(ref[0], 0);
    EXPECT_EQ(qel::GetBE16(ref + 1), 6) << "the first whole pair from the cursor";
    EXPECT_FALSE(a.IsBlockFree(0, 7));
  }
  {
    SCOPED_TRACE("external entries meet at one block of both CEs");
    auto z0 = bitmap(64, {0, 1});
    auto z1 = bitmap(64, {2, 3, 4});
    CBlockAllocator_IM a(2, 0, 64, 0, 0, 256, true, 0);
    a.LoadZone(0, z0.data());
    a.LoadZone(1, z1.data());
    uint8_t e[2];
    EXPECT_EQ(a.GetExternalEntry(0, e, K480_RANGE_A), 1);
    EXPECT_EQ(qel::GetBE16(e), 6);
    EXPECT_FALSE(a.IsBlockFree(0, 6));
    EXPECT_FALSE(a.IsBlockFree(1, 7));
    EXPECT_TRUE(a.IsBlockFree(0, 2));
    // The last zone has no odd CE: its external count is 0.
    a.LoadZone(7, z0.data());
    EXPECT_EQ(a.GetExternalBlocksWithRollback(7, K480_RANGE_A), 0);
    EXPECT_TRUE(a.IsBlockFree(7, 2));
  }
  {
    SCOPED_TRACE("split-pair records keep 12 bits of each code, the die's bits above them");
    std::vector<uint8_t> m(2048, 0);
    for (uint32_t b : {4100u, 4105u, 10u, 13u}) m[b / 8] |= uint8_t(1u << (b % 8));
    CBlockAllocator_IM a(0, 0, 16, 4096, 8192, 256, true, 0);
    a.LoadZone(0, m.data());
    uint8_t e[2] = {0xAA, 0xAA};
    EXPECT_EQ(a.GetPairEntry(0, e, K480_RANGE_A), 0);
    EXPECT_EQ(e[0], 0xAA) << "the entry is the caller's to write";
    const uint8_t* rec = a.PairRecords();
    EXPECT_EQ(rec[0], 10);
    EXPECT_EQ(rec[2], 13);
    // Blocks 4100 and 4105 of the second die: codes 0x1004 and 0x1009.
    EXPECT_EQ(a.GetPairEntry(0, e, K480_RANGE_B), 0);
    EXPECT_EQ(rec[0], 0x04);
    EXPECT_EQ(rec[1], 0x00);
    EXPECT_EQ(rec[2], 0x09);
    EXPECT_FALSE(a.IsBlockFree(0, 4100));
    EXPECT_FALSE(a.IsBlockFree(0, 4105));
  }
}

TEST_F(K480Im, SplitPairShareOfTheWindows) {
  // L = 84 without the flag: 3 windows take at most 252 split pairs.
  struct Row {
    int splits;
    int32_t index;
    int result;
    int32_t perWindow;
    bool throws;
  } rows[] = {{253, 0, 0, -1, true}, {252, 0, 1, 84, false}, {150, 0, 0, -1, false}, {252, 1, 1, 126, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.splits);
    // A zone of lone blocks: every entry of the trial count is a split pair.
    std::vector<uint8_t> m(2048, 0);
    for (int k = 0; k < r.splits; ++k) {
      const uint32_t b = uint32_t(4 * k);
      m[b / 8] |= uint8_t(1u << (b % 8));
      m[(b + 3) / 8] |= uint8_t(1u << ((b + 3) % 8));
    }
    CBlockAllocator_IM a(0, 0, 16384, 0, 0, 128, true, 0);
    a.LoadZone(0, m.data());
    EXPECT_EQ(a.GetBlocksWithRollback(0, K480_RANGE_A), r.splits);
    EXPECT_EQ(a.TypeBCount(), r.splits);
    int32_t perWindow = -1;
    if (r.throws) {
      EXPECT_THROW(a.CheckTypeBCount(&perWindow, r.index, 3, false), std::runtime_error);
      continue;
    }
    EXPECT_EQ(a.CheckTypeBCount(&perWindow, r.index, 3, false), r.result);
    EXPECT_EQ(perWindow, r.perWindow);
  }
}

// How the format sizes one CE of row 3 (256 pages, 4096 blocks, 2048
// sectors a block) on chip B4: C 10, Q 46, W0 2, U = 4096 - 92 - 10 = 3994.
TEST_F(K480Im, SizingByTheSettings) {
  struct Row {
    const char* name;
    const char* part;
    std::function<void()> set;
    std::vector<std::pair<uint32_t, uint32_t>> bad;
    uint8_t code;
    uint32_t sectors;
    std::vector<const char*> lines;
  };
  // Lone bad blocks of both planes in pairs of their own: every one breaks
  // a pair and leaves a split pair, which Samsung-coded flash cannot use.
  std::vector<std::pair<uint32_t, uint32_t>> lone;
  for (uint32_t k = 0; k < 60; ++k) {
    lone.push_back({0, 1200 + 4 * k});
    lone.push_back({0, 1203 + 4 * k});
  }
  const Row rows[] = {
      // Case c: needed 3000 blocks, MaxWindows 2 x (1500 / 2) + 2.
      {"a fixed block count", "MT-4G-256", [] { g_preformatOptions.ID19 = 3000; }, {}, 0, 6144000,
       {"\t=>Fixed Card Size Enable, override to 3000 Blocks(3000 MB)\r\n",
        "\tMaxWindows=2/1502, MaxLBA=6144000, Size=3000 MB\r\n"}},
      // Case b: V = 3994, MaxWindows 1996, at most 2 x 1024 - 2 - 10 - 46 - 2
      // = 1988, at most 1997 - 1; the limit 2048 x 2 x 1988 - 64.
      {"ID17 keeps every good block", "MT-4G-256", [] { g_preformatOptions.ID17 = 1; }, {}, 0, 8142784,
       {"\tAdjust Max LBA = 8179712, 8142784\r\n", "\tMaxWindows=2/1988, MaxLBA=8142784, Size=3975 MB\r\n"}},
      // 4096 x 256 x 8 sectors: the 4 GB class; ID53 4 names no row.
      {"an XP-format group without the capacity", "MT-4G-256",
       [] {
         g_mpSettings.ID45 = 1;
         g_mpSettings.ID53 = 4;
       },
       {}, RESULT_BOUNDARY_MISMATCH, 0, {"\t### Error: No support capacity for this group of XP format. ###\r\n"}},
      // ID53 1: row 2 of the 4 GB class, 7831552 sectors; needed 3824 blocks,
      // MaxWindows 2 x 956 + 2; the FAT32 layout keeps that capacity.
      {"an XP-format class", "MT-4G-256",
       [] {
         g_mpSettings.ID45 = 1;
         g_mpSettings.ID53 = 1;
       },
       {}, 0, 7831552, {"\tMaxWindows=2/1914, MaxLBA=7831552, Size=3824 MB\r\n"}},
      // Samsung-coded, 128 pages: allowed 174, V = 3922 - 102 = 3820,
      // MaxWindows 1910; the first window of the die needs 2 x (955 + 12)
      // units, more than the pairs the 120 lone blocks leave.
      {"a die without room for its windows", "K9-2G-C8", [] {}, lone, RESULT_PREFORMAT, 0,
       {"\tMaxWindows=2/1910, MaxLBA=", "\t### Err: Preformat Abort ###\r\n"
                                        "\tnot enought block for d-block + min_algorithm_need\r\n"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DefaultSettings();
    const bool samsung = std::string(row.part) == "K9-2G-C8";
    IspFile isp(ImCode(), samsung ? "14450" : "16450", "-IM_");
    row.set();
    Drive d(samsung ? 0xB3 : 0xB4, row.part, 1, row.bad);
    auto drive = d.Make<CK480B_IM>();
    ExpectFormatOutcome(d, *drive, row.code, row.sectors, row.lines);
  }
}

// A split-pair record keeps 12 bits of each block code: the controller
// boots it from the die of its window, in either die, whatever the chip's
// units and however many windows share a die.
TEST_F(K480Im, SplitPairsBootFromTheDieOfTheirWindow) {
  struct Row {
    const char* name;
    uint8_t chip;
    const char* part;
    const char* version;
    uint32_t firstBad;  // lone bad blocks from here, every one breaking a unit
    uint32_t groups;
  } rows[] = {
      {"plane pairs, the second die of 4096", 0xB4, "MT-8G-2D-256", "16450", 4096 + 1300, 20},
      // Four-block units, two windows a die: the first die's split pairs
      // fall in its second window.
      {"four-block units, the first die of 8192", 0xB0, "MT-8G-2D-128", "45012", 1300, 30},
      {"four-block units, the second die of 8192", 0xB0, "MT-8G-2D-128", "45012", 8192 + 1300, 30},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DefaultSettings();
    IspFile isp(ImCode(), r.version, "-IM_");
    std::vector<std::pair<uint32_t, uint32_t>> bad;
    for (uint32_t k = 0; k < r.groups; ++k) {
      bad.push_back({0, r.firstBad + 8 * k});
      bad.push_back({0, r.firstBad + 8 * k + 7});
    }
    Drive d(r.chip, r.part, 1, bad);
    auto drive = d.Make<CK480B_IM>();
    ASSERT_EQ(drive->Format(), 1) << d.log;
    const sim::K480BootResult b = d.fw->BootResult();
    ASSERT_TRUE(b.booted) << b.failure << "\n" << d.log;
    // The partners of the lone bad blocks can only be data as split pairs.
    size_t partners = 0;
    for (const auto& blk : bad) partners += b.mappedBlocks.count({0, blk.second ^ 1u});
    EXPECT_GT(partners, 0u);
    EXPECT_EQ(udisk_GetCapacity(d.handle, r.chip), b.capacity);
  }
}

// The window page of every window of a two-die part: byte 161 as the
// header's rule gives it, and the page itself in the die the window's
// units come from, where the controller takes the die of the window's
// split pairs from.
TEST_F(K480Im, WindowPagesOfTwoDieParts) {
  struct Row {
    const char* name;
    uint8_t chip;
    const char* part;
    const char* version;
    std::vector<uint8_t> byte161;
    std::vector<uint32_t> die;
  } rows[] = {
      // No plane pairs, big dies: 16 for the second die, then w mod 2.
      {"four-block units, two windows a die", 0xB0, "MT-8G-2D-128", "45012", {0x00, 0x10, 0x10, 0x10}, {0, 0, 1, 1}},
      {"four-block units, one window a die", 0xB0, "MT-4G-2D-128", "45012", {0x00, 0x10}, {0, 1}},
      // Plane pairs, two zones a die: (w mod 4) / 2.
      {"plane pairs, two windows a die", 0xB5, "MT-4G-2D-128", "14450", {0x00, 0x00, 0x10, 0x10}, {0, 0, 1, 1}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DefaultSettings();
    IspFile isp(ImCode(), r.version, "-IM_");
    const sim::K480FlashPart& part = *sim::FindK480FlashPart(r.part);
    Drive d(r.chip, r.part, 1);
    ASSERT_EQ(d.Make<CK480B_IM>()->Format(), 1) << d.log;
    const sim::K480BootResult b = d.fw->BootResult();
    ASSERT_TRUE(b.booted) << b.failure;
    ASSERT_EQ(b.windows, r.byte161.size());
    std::vector<uint8_t> boot, page, spare;
    ASSERT_TRUE(d.fw->PageAt(b.bootBlock, &boot, &spare));
    for (uint32_t w = 0; w < b.windows; ++w) {
      uint8_t ref[3];
      sim::k480boot::TableSlot(boot.data() + 3072, 6, w, ref);
      uint32_t ce = 0;
      const uint32_t block = sim::k480boot::BlockOfReference(ref, 128, false, &ce);
      ASSERT_TRUE(d.fw->PageAt(ce << 24 | block * 128, &page, &spare));
      EXPECT_EQ(page[160], 0) << w;
      EXPECT_EQ(page[161], r.byte161[w]) << w;
      const auto& die = part.ranges[r.die[w]];
      EXPECT_TRUE(block >= die[0] && block < die[1]) << w << ": block " << block;
    }
  }
}

// Every system page the format writes, from the defect table on, must
// land: a refused write fails the drive with 25 instead of leaving an area
// the controller cannot boot, and the format is not tried again.
TEST_F(K480Im, ARefusedSystemPageWriteFailsTheFormat) {
  const sim::K480FlashPart& part = *sim::FindK480FlashPart("MT-2G-128");
  const auto bad = ImBad(part, 1, 10, 4, 9);
  // Where a drive of this flash and these bad blocks gets its pages.
  // Built only from a drive that was produced and boots: the rows below
  // read its header and boot page, which a failed Format never wrote.
  struct Layout {
    bool complete = false;
    sim::K480BootResult boot;
    std::vector<uint8_t> bootPage;
    uint32_t defectTable = 0;
    uint32_t Slot(uint32_t block, uint32_t k) const { return block + bootPage[2048 + k]; }
  };
  auto layoutOf = [&](uint8_t chip, const char* version) {
    IspFile isp(ImCode(), version, "-IM_");
    Drive d(chip, "MT-2G-128", 1, bad);
    Layout l;
    const int formatted = d.Make<CK480B_IM>()->Format();
    EXPECT_EQ(formatted, 1) << d.log;
    l.boot = d.fw->BootResult();
    EXPECT_TRUE(l.boot.booted) << l.boot.failure;
    std::vector<uint8_t> spare, signature;
    if (formatted != 1 || !l.boot.booted || l.boot.header.size() != BOOT_HEADER_SIZE ||
        !d.fw->PageAt(l.boot.bootBlock, &l.bootPage, &spare))
      return l;
    if (chip != 0xB0 && d.fw->PageAt(l.Slot(l.boot.bootBlock, 30), &signature, &spare))
      l.defectTable = qel::GetBE32(signature.data() + 16);
    l.complete = true;
    return l;
  };
  const Layout b3 = layoutOf(0xB3, "14450");
  ASSERT_TRUE(b3.complete);
  const Layout b0 = layoutOf(0xB0, "45012");
  ASSERT_TRUE(b0.complete);
  ASSERT_NE(b3.defectTable, 0u);
  auto referenced = [](const uint8_t* ref3) {
    uint32_t ce = 0;
    const uint32_t block = sim::k480boot::BlockOfReference(ref3, 128, false, &ce);
    return ce << 24 | block * 128;
  };
  auto firstWindow = [&](const Layout& l) {
    uint8_t rootRef[3];
    sim::k480boot::TableSlot(l.bootPage.data() + 3072, 6, 0, rootRef);
    return referenced(rootRef);
  };
  const struct {
    const char* what;
    uint8_t chip;
    uint32_t page;
  } rows[] = {
      {"CE 0's row of the defect table", 0xB3, b3.Slot(b3.defectTable, 0)},
      {"the first window page", 0xB3, firstWindow(b3)},
      {"the boot page", 0xB3, b3.boot.bootBlock},
      {"the partner's boot page", 0xB3, b3.boot.partnerBlock},
      {"the first zone table", 0xB3, b3.Slot(b3.boot.bootBlock, 4)},
      {"the partner's zone table", 0xB3, b3.Slot(b3.boot.partnerBlock, 4)},
      {"the partner's defect-table signature", 0xB3, b3.Slot(b3.boot.partnerBlock, 30)},
      {"the CIS page", 0xB3, referenced(b3.boot.header.data() + 28)},
      {"the first half of the BACKUP table", 0xB0, b0.Slot(b0.boot.bootBlock, 30)},
      {"the second half of the BACKUP table", 0xB0, b0.Slot(b0.boot.bootBlock, 31)},
      {"the partner's first half of the BACKUP table", 0xB0, b0.Slot(b0.boot.partnerBlock, 30)},
      {"the partner's second half of the BACKUP table", 0xB0, b0.Slot(b0.boot.partnerBlock, 31)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    IspFile isp(ImCode(), row.chip == 0xB0 ? "45012" : "14450", "-IM_");
    Drive d(row.chip, "MT-2G-128", 1, bad);
    d.fw->Nand().InjectProgramFail(row.page >> 24, (row.page & 0xFFFFFF) / 128, int(row.page % 128));
    auto drive = d.Make<CK480B_IM>();
    EXPECT_EQ(drive->Format(), 0);
    EXPECT_EQ(drive->errorCode, RESULT_PREFORMAT);
    EXPECT_NE(d.log.find("\t### Err: Write page data Fail ###\r\n\t### Err: Preformat Abort ###\r\n"
                         "\tFormatFlash: write page data Fail\r\n"),
              std::string::npos)
        << d.log;
    EXPECT_NE(d.log.find("\t### Error: Low level format failed ###\r\n"), std::string::npos);
    EXPECT_EQ(d.log.find("Re-try"), std::string::npos);
    EXPECT_EQ(d.log.find("=== Preformat Done ==="), std::string::npos);
  }
}

TEST_F(K480Im, FailuresGiveTheirResultCodes) {
  {
    SCOPED_TRACE("more windows than the zone tables hold");
    IspFile isp(ImCode(), "14450", "-IM_");
    Drive d(0xB3, "MT-4G-128", 5);  // 5 CEs of four zones
    auto drive = d.Make<CK480B_IM>();
    EXPECT_EQ(drive->Format(), 0);
    EXPECT_EQ(drive->errorCode, RESULT_PREFORMAT);
    EXPECT_NE(d.log.find("\t### Err: Preformat Abort ###\r\n\tnot enought block for zone table\r\n"),
              std::string::npos)
        << d.log;
  }
  {
    SCOPED_TRACE("MP code without the interleave command");
    DefaultSettings();
    IspFile isp({}, "16450", "-IM_");
    Drive d(0xB4, "MT-4G-256", 1);
    auto drive = d.Make<CK480B_IM>();
    EXPECT_EQ(drive->Format(), 0);
    EXPECT_EQ(drive->errorCode, RESULT_MP_ISP_INSTALL) << "a failed Format always has a code";
    EXPECT_NE(d.log.find("\t### Error: Set Interleave Mode ###\r\n"), std::string::npos) << d.log;
  }
  {
    SCOPED_TRACE("stop request");
    DefaultSettings();
    IspFile isp(ImCode(), "16450", "-IM_");
    Drive d(0xB4, "MT-4G-256", 1);
    auto drive = d.Make<CK480B_IM>();
    g_abortFlag = 1;
    EXPECT_EQ(drive->Format(), 0);
    g_abortFlag = 0;
    EXPECT_EQ(drive->errorCode, RESULT_TERMINATED);
  }
}

}  // namespace
