// CK480B_D3 produced end to end on simulated 192-page flash: the controller
// boots from what was written and serves the capacity the low-level format
// decided; the class's own tables give the worked examples.
#include <gtest/gtest.h>

#include <set>

#include "settings/result_codes.h"
#include "controllers/k480_allocator.h"
#include "controllers/k480b_d3.h"
#include "settings/byte_order.h"
#include "drive/disk_commands.h"
#include "tests/controllers/k480_fixture.h"

namespace {
using namespace k480test;

class K480D3 : public ::testing::Test {
 protected:
  void SetUp() override { DefaultSettings(); }
  void TearDown() override { DefaultSettings(); }
};

sim::K480IspFileOptions D3Code() {
  sim::K480IspFileOptions o;
  o.form = sim::K480CodeForm::D3;
  return o;
}

// Bad blocks of a D3 drive: whole pairs, and lone blocks of both planes (a
// good block whose plane partner is bad), away from the boot-block places.
std::vector<std::pair<uint32_t, uint32_t>> D3Bad(const sim::K480FlashPart& p, uint32_t ce, uint32_t pairs,
                                                 uint32_t lone, uint32_t seed) {
  auto bad = PairedBad(p, ce, pairs, seed);
  for (uint32_t c = 0; c < ce; ++c)
    for (uint32_t k = 0; k < lone; ++k) bad.push_back({c, p.ranges[0][0] + 601 + 37 * k});
  return bad;
}

TEST_F(K480D3, ProducesDrivesTheControllerBootsWithTheirCapacity) {
  struct Row {
    const char* name;
    uint8_t chip;
    const char* part;
    uint32_t ce;
    uint32_t pairs, lone;
    bool id54;
    uint32_t sectors;  // worked out by hand from the class's tables
  };
  const Row rows[] = {
      // 1404 blocks, R 5: allowed 79, D = 1325 - 5 - 46 = 1274, cut to 1274 x 3072 - 64.
      {"one die of 1404 blocks", 0xB3, "TC58-D3-2G", 1, 8, 6, false, 3913664},
      // 2780 blocks, big die: W 2, allowed 136, D = 2644 - 4 - 92 = 2548, MaxWindows 1274.
      {"big die, chip B0 (BACKUP table)", 0xB0, "TC58-D3-4G", 1, 20, 4, false, 7827392},
      // two dies of 1404: W 2, allowed 163, D = 2645 - 5 - 92 = 2548.
      {"two small dies", 0xB2, "TC58-D3-4G-2D", 1, 12, 4, false, 7827392},
      // two CEs of two big dies: W 8, allowed 555, D = 10565 - 5 - 368 = 10192.
      {"two CEs of two big dies", 0xB3, "TC58-D3-8G", 2, 30, 4, false, 31309760},
      // four dies, big: W 8 on one CE.
      {"four dies", 0xB3, "SD-D3-16G", 1, 30, 0, false, 31309760},
      // Samsung on B4 with ID54: 189 pages used, windows of 2592, R 6:
      // allowed 2804 - (2592 + 46) - 6 = 160, D = 2592, 2592 x 189 x 16 - 64.
      {"Samsung, chip B4, ID54", 0xB4, "K9-D3-4G", 1, 10, 0, true, 7838144},
      // Samsung on B2 without ID54: a big die (32 x 128 MB), windows of 1276,
      // allowed 2804 - 2 x (1276 + 46) - 6 = 154, D = 2552.
      {"Samsung, chip B2", 0xB2, "K9-D3-4G", 1, 10, 0, false, 7839680},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DefaultSettings();
    g_mpSettings.ID54 = row.id54 ? 1 : 0;
    IspFile isp(D3Code(), "12345", "-D3_");
    const sim::K480FlashPart& part = *sim::FindK480FlashPart(row.part);
    const auto bad = D3Bad(part, row.ce, row.pairs, row.lone, row.ce * 7 + row.chip);
    Drive d(row.chip, row.part, row.ce, bad);
    auto drive = d.Make<CK480B_D3>();
    ASSERT_EQ(drive->Format(), 1) << d.log;
    const sim::K480BootResult b = d.fw->BootResult();
    ASSERT_TRUE(b.booted) << b.failure << "\n" << d.log;
    EXPECT_EQ(b.form, uint8_t(sim::K480CodeForm::D3));
    EXPECT_EQ(b.totalSectors, row.sectors);
    EXPECT_EQ(udisk_GetCapacity(d.handle, row.chip), b.capacity);
    for (const auto& blk : bad) {
      EXPECT_EQ(b.mappedBlocks.count(blk), 0u) << blk.first << ":" << blk.second;
      EXPECT_EQ(b.systemBlocks.count(blk), 0u) << blk.first << ":" << blk.second;
    }
    EXPECT_EQ(drive->badBlocks, int32_t(std::set<std::pair<uint32_t, uint32_t>>(bad.begin(), bad.end()).size()));
    EXPECT_EQ(d.log.find("typeb"), std::string::npos) << "lone blocks go to references, never to split pairs";
    // Boot blocks lie where the class puts them: [1, 32) of CE 0 first.
    EXPECT_LT(b.bootBlock / 256, 32u);
    EXPECT_NE(d.log.find("\tLow Level Format DONE\r\n"), std::string::npos);
  }
}

TEST_F(K480D3, ReproducedDriveFindsItsDefectTableAtTheBootBlocksSignaturePage) {
  IspFile isp(D3Code(), "12345", "-D3_");
  const sim::K480FlashPart& part = *sim::FindK480FlashPart("TC58-D3-2G");
  const auto bad = D3Bad(part, 1, 6, 2, 3);
  Drive d(0xB3, "TC58-D3-2G", 1, bad);
  ASSERT_EQ(d.Make<CK480B_D3>()->Format(), 1) << d.log;
  const uint32_t boot = d.fw->BootResult().bootBlock / 256;
  d.log.clear();
  auto again = d.Make<CK480B_D3>();
  ASSERT_EQ(again->Format(), 1) << d.log;
  // Searched in 128-page steps: the signature of block b is at 2 x 128 x b + map[30].
  char line[64];
  std::snprintf(line, sizeof line, "\tFound BACKUP Table (%08X-%04X)\r\n", 2 * 128 * boot + 89, boot);
  EXPECT_NE(d.log.find(line), std::string::npos) << d.log;
  EXPECT_EQ(d.log.find("Scan ("), std::string::npos);
  EXPECT_EQ(again->badBlocks, int32_t(std::set<std::pair<uint32_t, uint32_t>>(bad.begin(), bad.end()).size()));
  ASSERT_TRUE(d.fw->Booted()) << d.fw->BootResult().failure;
}

TEST_F(K480D3, FlashIdentification) {
  struct Row {
    const char* name;
    uint8_t chip;
    const char* part;
    uint32_t ce;
    bool id54;
    int ok;
    uint16_t pagesUsed;
    int32_t windowBlocks;
    bool samsungMap;
    int32_t bigDie, mapRowBytes;
  };
  const Row rows[] = {
      {"Toshiba 1404", 0xB3, "TC58-D3-2G", 1, false, 1, 192, 1274, false, 0, 1024},
      {"Toshiba two big dies", 0xB3, "TC58-D3-8G", 1, false, 1, 192, 1274, false, 1, 1024},
      {"four dies", 0xB3, "SD-D3-16G", 1, false, 1, 192, 1274, false, 1, 2048},
      {"Samsung B4 with ID54", 0xB4, "K9-D3-4G", 1, true, 1, 189, 2592, true, 0, 1024},
      {"Samsung B4", 0xB4, "K9-D3-4G", 1, false, 1, 192, 2552, true, 0, 1024},
      {"Samsung B1 with ID54", 0xB1, "K9-D3-4G", 1, true, 1, 189, 1220, true, 1, 1024},
      {"Samsung B3", 0xB3, "K9-D3-4G", 1, false, 1, 192, 1276, true, 1, 1024},
      // 8 x 11120 blocks reach 65535.
      {"too many blocks", 0xB3, "SD-D3-16G", 8, false, 0, 0, 0, false, 0, 0},
      // 8 x 2808 = 22464 stays below.
      {"eight CEs of 2808", 0xB3, "TC58-D3-4G-2D", 8, false, 1, 192, 1274, false, 0, 1024},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DefaultSettings();
    g_mpSettings.ID54 = r.id54;
    IspFile isp(D3Code(), "12345", "-D3_");
    Drive d(r.chip, r.part, r.ce);
    auto drive = d.Make<CK480B_D3>();
    ASSERT_TRUE(drive->DownloadMpIsp(0));
    ASSERT_EQ(drive->CheckFlash(1), r.ok) << d.log;
    if (!r.ok) {
      EXPECT_NE(d.log.find("\t### Error: Block number too large to support.\r\n"), std::string::npos);
      continue;
    }
    EXPECT_EQ(drive->pagesPerBlock, 192);
    EXPECT_EQ(drive->pagesUsed, r.pagesUsed);
    EXPECT_EQ(drive->windowBlocks, r.windowBlocks);
    EXPECT_EQ(drive->PageMap(), r.samsungMap ? CK480B_D3::kSamsungPageMap : CK480B_D3::kPageMap);
    EXPECT_EQ(drive->bigDie, r.bigDie);
    EXPECT_EQ(drive->mapRowBytes, r.mapRowBytes);
    EXPECT_EQ(drive->largePageCmd, 0);
  }
  // The page maps: every third page from 2, or 0, 1 and every third from 3.
  EXPECT_EQ(CK480B_D3::kPageMap[1], 2);
  EXPECT_EQ(CK480B_D3::kPageMap[30], 89);
  EXPECT_EQ(CK480B_D3::kPageMap[63], 188);
  EXPECT_EQ(CK480B_D3::kSamsungPageMap[1], 1);
  EXPECT_EQ(CK480B_D3::kSamsungPageMap[2], 3);
  EXPECT_EQ(CK480B_D3::kSamsungPageMap[63], 186);
}

TEST_F(K480D3, TurboModeFromTheVersionText) {
  struct Row {
    uint8_t chip;
    const char* version;
    uint8_t options;
    int result;
    uint8_t turbo;
  } rows[] = {
      {0xB0, "170", 0, 1, 1},   {0xB0, "19F", 0, 1, 1},   {0xB0, "1A0", 0, 1, 0},   {0xB1, "16F", 0, 1, 0},
      {0xB4, "22A51", 0x10, 0, 0},  // second and third A5: bit 4 decides
      {0xB4, "22A52", 0x20, 1, 1},  // ... even for a '2'
      {0xB4, "22A52", 0x10, 0, 0},
      {0xB4, "22151", 0x10, 0, 0},  // '1' needs bit 4 clear
      {0xB4, "22152", 0x10, 1, 1},  // '2' needs bit 5 clear
      {0xB4, "22152", 0x20, 0, 0},
      {0xB4, "21151", 0x00, 1, 0},  // not a '2' code: no turbo
      {0xB4, "22153", 0x00, 1, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.version);
    DefaultSettings();
    IspFile isp(D3Code(), r.version, "-D3_");
    Drive d(r.chip, "TC58-D3-2G", 1);
    auto drive = d.Make<CK480B_D3>();
    drive->asicOptions = r.options;
    uint8_t turbo = 0xEE;
    EXPECT_EQ(drive->CheckTurboMode(&turbo), r.result);
    EXPECT_EQ(turbo, r.turbo);
  }
}

TEST_F(K480D3, BootHeaderAndTablesOfTheClass) {
  IspFile isp(D3Code(), "12345", "-D3_");
  g_preformatOptions.ID43 = 30;
  Drive d(0xB3, "TC58-D3-2G", 1);
  ASSERT_EQ(d.Make<CK480B_D3>()->Format(), 1) << d.log;
  const sim::K480BootResult b = d.fw->BootResult();
  ASSERT_TRUE(b.booted) << b.failure;
  const std::vector<uint8_t>& h = b.header;
  EXPECT_EQ(h[25], 192) << "pages used";
  EXPECT_EQ(h[8], 0) << "no second half of the boot page";
  EXPECT_EQ(h[42], CK480B_D3::kPageMap[39]) << "the option byte without HID";
  EXPECT_EQ(h[11] & 0x18, 0x18) << "192 pages and Toshiba flash";
  EXPECT_EQ(h[43], 13) << "ID43 is capped at 13";
  // The program table of 192-page flash.
  std::vector<uint8_t> data, spare;
  ASSERT_TRUE(d.fw->RawPage(0, b.bootBlock / 256, 0, &data, &spare));
  const uint8_t head[] = {0x30, 0x41, 0x26, 0x75, 0x63, 0x40, 0x17, 0x05, 0x62, 0x31, 0x27, 0x04, 0x53};
  EXPECT_EQ(0, std::memcmp(data.data() + 5120, head, sizeof head));
  const uint8_t tail[] = {0x63, 0x40, 0x17, 0x05, 0x62, 0x31, 0x27, 0x54};
  EXPECT_EQ(0, std::memcmp(data.data() + 5632 + 24, tail, sizeof tail)) << "bytes 88-95 of the table";
  EXPECT_EQ(data[5632 + 32], 0);
  // The CIS page: the bytes this class clears.
  for (uint32_t at : {81u, 85u, 243u, 245u, 246u}) EXPECT_EQ(b.cis[at], 0) << at;
  EXPECT_EQ(b.cis[82], 0xFF);
}

// The program table of the boot page by class and pages per block: the
// 94-page table is CK480Byte's only; the D3 code takes the default table for
// every count but 192. The 128-byte table's first half is repeated at 0-511,
// its second half at 512-1023.
TEST_F(K480D3, ProgramTableByClassAndPagesPerBlock) {
  Drive d(0xB3, "TC58-D3-2G", 1);
  struct Row {
    const char* what;
    bool d3;
    uint32_t pages;
    std::vector<std::pair<int, uint8_t>> bytes;  // index in the 128-byte table, value
  } rows[] = {
      {"plain class, 94 pages", false, 94,
       {{0, 0}, {1, 0x54}, {2, 3}, {3, 1}, {4, 0x54}, {5, 0}, {6, 1}, {91, 0x54}, {93, 1}, {94, 0}, {126, 0}, {127, 0}}},
      {"D3, 94 pages", true, 94,
       {{0, 0}, {1, 0}, {2, 2}, {3, 0}, {4, 3}, {5, 0}, {6, 3}, {91, 0}, {93, 0}, {94, 3}, {126, 3}, {127, 2}}},
      {"D3, 128 pages", true, 128, {{1, 0}, {2, 2}, {3, 0}, {4, 3}, {125, 0}, {126, 3}, {127, 2}}},
      {"D3, 192 pages", true, 192, {{0, 0x30}, {1, 0x41}, {2, 0x26}, {3, 0x75}, {95, 0x54}, {96, 0}, {127, 0}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::unique_ptr<CK480Byte> drive;
    if (r.d3) drive = d.Make<CK480B_D3>();
    else drive = d.Make();
    drive->pagesPerBlock = r.pages;
    uint8_t out[1024];
    std::memset(out, 0xEE, sizeof out);
    drive->BuildProgramTable(out);
    for (const auto& [index, value] : r.bytes)
      for (int copy = 0; copy < 8; ++copy)
        ASSERT_EQ(out[(index < 64 ? 0 : 512) + 64 * copy + index % 64], value) << index << " copy " << copy;
  }
}

TEST_F(K480D3, AllocatorFormOfWholeBlocks) {
  // 256-page addressing: a block's code is the block itself, references
  // carry no parity bit, and a good block whose partner is bad is taken for
  // a reference before any pair is broken.
  std::vector<uint8_t> map(2048, 0);
  for (uint32_t b = 0; b < 64; ++b) map[b / 8] |= uint8_t(1u << (b % 8));
  map[10 / 8] &= uint8_t(~(1u << (10 % 8)));  // block 10 bad: 11 is an orphan
  CBlockAllocator_D3 a(0, 0, 64, 0, 0, 2048, 256, 0);
  a.LoadZone(0, map.data());
  uint8_t ref[3];
  a.get6Byte_TypeC(0, ref, K480_RANGE_A);
  EXPECT_EQ(ref[0], 0);
  EXPECT_EQ(qel::GetBE16(ref + 1), 11);
  EXPECT_EQ(CBlockAllocator::DecodeBlockAddress(ref), 11u * 256);
  a.get6Byte_TypeC(0, ref, K480_RANGE_A);
  EXPECT_EQ(qel::GetBE16(ref + 1), 0) << "then the cursor's first block";
  a.get6Byte_TypeC(0, ref, K480_RANGE_A);
  EXPECT_EQ(qel::GetBE16(ref + 1), 1) << "block 0 left its partner an orphan";
  uint8_t e[2];
  EXPECT_EQ(a.GetPairEntry(0, e, K480_RANGE_A), 1);
  EXPECT_EQ(qel::GetBE16(e), 2);
  EXPECT_EQ(a.PageAddress(3, 7), 3u << 24 | 7u * 256);
  // Trial counts keep the number of split pairs they met.
  std::vector<uint8_t> lone(2048, 0);
  for (uint32_t b : {0u, 1u, 2u, 5u, 6u, 9u}) lone[b / 8] |= uint8_t(1u << (b % 8));
  CBlockAllocator_D3 s(0, 0, 16, 0, 0, 2048, 256, 0);
  s.LoadZone(0, lone.data());
  EXPECT_EQ(s.GetBlocksWithRollback(0, K480_RANGE_A), 3);
  EXPECT_EQ(s.TypeBCount(), 2) << "(2, 5) and (6, 9)";
  int32_t available = 3;
  s.SubtractTypeBCount(true, &available);
  EXPECT_EQ(available, 1);
  // The orphan search and its argument check.
  uint32_t cursor = 0;
  EXPECT_EQ(s._getBadBlockOtherOne(0, &cursor, 16, 1), 1);
  EXPECT_EQ(cursor, 2u) << "block 3 is bad, its partner 2 good";
  try {
    s._getBadBlockOtherOne(0, &cursor, 16, 0);
    ADD_FAILURE() << "offset 0 must throw";
  } catch (const std::runtime_error& ex) {
    EXPECT_STREQ(ex.what(), "_getBadBlockOtherOne: planeBlockOffset can not be zero.");
  }
}

TEST_F(K480D3, FailuresGiveTheirResultCodes) {
  {
    SCOPED_TRACE("more bad blocks than the class's table allows");
    DefaultSettings();
    IspFile isp(D3Code(), "12345", "-D3_");
    std::vector<std::pair<uint32_t, uint32_t>> bad;
    for (uint32_t b = 600; b < 600 + 80; ++b) bad.push_back({0, b});
    Drive d(0xB3, "TC58-D3-2G", 1, bad);
    auto drive = d.Make<CK480B_D3>();
    EXPECT_EQ(drive->Format(), 0);
    EXPECT_EQ(drive->errorCode, RESULT_BOUNDARY_MISMATCH);
    EXPECT_NE(d.log.find("\tMax. Bad Block Allowed = 79(80)\r\n"), std::string::npos) << d.log;
  }
  {
    SCOPED_TRACE("ISP code for 128-page flash on 192-page flash");
    DefaultSettings();
    IspFile isp({}, "12345", "-D3_");
    Drive d(0xB3, "TC58-D3-2G", 1);
    auto drive = d.Make<CK480B_D3>();
    // The controller refuses to boot ISP code of another flash: the remount
    // finds no disk and the drive is not reported as produced.
    EXPECT_EQ(drive->Format(), 0) << d.log;
    EXPECT_EQ(drive->errorCode, RESULT_PREFORMAT);
    EXPECT_NE(d.log.find("\t### Error: Reset Fail ###\r\n"), std::string::npos);
    EXPECT_FALSE(d.fw->Booted());
    EXPECT_EQ(d.fw->BootResult().failure, "ISP code for another flash");
  }
  {
    SCOPED_TRACE("stop request");
    DefaultSettings();
    IspFile isp(D3Code(), "12345", "-D3_");
    Drive d(0xB3, "TC58-D3-2G", 1);
    auto drive = d.Make<CK480B_D3>();
    g_abortFlag = 1;
    EXPECT_EQ(drive->Format(), 0);
    g_abortFlag = 0;
    EXPECT_EQ(drive->errorCode, RESULT_TERMINATED);
  }
}

}  // namespace
