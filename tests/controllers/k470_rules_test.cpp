// The K470 low-level format's fixed rules: page orders, boot-page bytes,
// DPLL values, sizing, the flash-ID decoder and the block allocator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "controllers/k470_allocator.h"
#include "controllers/k470_boot_page.h"
#include "tests/controllers/k470_fixture.h"

namespace {
using namespace qel;

// The caller gets a copy, so a test can change options freely without touching the global ones.
PreformatOptions Defaults() {
  k470test::DefaultSettings();
  return g_preformatOptions;
}

// Each table has 64 page numbers. Odd and Even hold 2i + 1 and 2i. Paired0 starts with 0 and 1 and
// then takes two pages out of every four: 2, 3, 6, 7, up to 122, 123. Paired2 is the same run
// without 0 and 1, so it reaches 127.
TEST(K470Rules, PageOrderTables) {
  const uint8_t* odd = K470PageTable(K470PageOrder::Odd);
  const uint8_t* even = K470PageTable(K470PageOrder::Even);
  const uint8_t* p0 = K470PageTable(K470PageOrder::Paired0);
  const uint8_t* p2 = K470PageTable(K470PageOrder::Paired2);
  const uint8_t* lin = K470PageTable(K470PageOrder::Linear);
  EXPECT_EQ(odd[0], 1);
  EXPECT_EQ(odd[63], 127);
  EXPECT_EQ(even[63], 126);
  EXPECT_EQ(std::vector<uint8_t>(p0, p0 + 8), (std::vector<uint8_t>{0, 1, 2, 3, 6, 7, 10, 11}));
  EXPECT_EQ(p0[62], 122);
  EXPECT_EQ(p0[63], 123);
  EXPECT_EQ(std::vector<uint8_t>(p2, p2 + 6), (std::vector<uint8_t>{2, 3, 6, 7, 10, 11}));
  EXPECT_EQ(p2[63], 127);
  EXPECT_EQ(lin[63], 63);
}

// An ID4 of 0xFF leaves the type to the number of CEs: 5 for one, 6 for two or three, 7 for four.
// Any other ID4 is the type itself, until the CE count reaches ID6 and ID10 replaces it.
TEST(K470Rules, DpllValues) {
  PreformatOptions p = Defaults();
  struct Row {
    uint32_t ces;
    uint16_t id1;
    uint8_t id4, id6;
    uint16_t id7;
    uint16_t wantWord;
    uint8_t wantByte, wantType;
  } rows[] = {
      {1, 0x42, 0xFF, 4, 66, 360, 0x24, 5},   // a word of 'B' stands for 360 with byte 0x24
      {2, 0x42, 0xFF, 4, 66, 360, 0x24, 6},
      {3, 0x50, 0xFF, 4, 66, 0x50, 38, 6},
      {4, 0x50, 0xFF, 4, 0x60, 0x60, 38, 7},  // from ID6 CEs on, ID7/ID8/ID10 take over
      {4, 0x50, 0xFF, 0, 0x60, 0x50, 38, 7},  // ID6 0: never
      {8, 0x50, 0x03, 4, 0x44, 0x44, 38, 7},  // ID10 (7) replaces ID4
      {2, 0x50, 0x03, 4, 0x44, 0x50, 38, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.ces);
    p.ID1 = r.id1;
    p.ID4 = r.id4;
    p.ID6 = r.id6;
    p.ID7 = r.id7;
    const K470Dpll d = K470DpllValues(p, r.ces);
    EXPECT_EQ(d.word, r.wantWord);
    EXPECT_EQ(d.byte, r.wantByte);
    EXPECT_EQ(d.type, r.wantType);
  }
  // 0xFFFF in ID3 means off and gives an enable of 0; another value such as 0x12 passes through
  // unchanged.
  p.ID3 = 0xFFFF;
  EXPECT_EQ(K470DpllValues(p, 1).enable, 0);
  p.ID3 = 0x12;
  EXPECT_EQ(K470DpllValues(p, 1).enable, 0x12);
}

// The rows fit a result with b in the high nibble and a - b - 2 in the low one. 0x24 gives a = 6 /
// 2 + 1 = 4 and b = 1, hence 0x11. 0x00 gives a = 1, and b wraps to 0xFF, hence 0xF0.
TEST(K470Rules, TimingByte) {
  // a = ((v & 0x0F) + (v >> 4)) / 2 + 1, b = (a >> 1) - 1, all 8-bit.
  const uint8_t rows[][2] = {{0x24, 0x11}, {0x26, 0x12}, {0xFF, 0x77}, {0x00, 0xF0}, {0x11, 0x00}};
  for (const auto& r : rows) EXPECT_EQ(K470TimingByte(r[0]), r[1]) << int(r[0]);
}

// The first and fifth rows differ only in ID22, and 0xC6 against 0x80 shows that bits 6, 2 and 1
// depend on it. Bit 0 is set in the rows with ID14 at 0 and clear in those with 255. Bit 7 is
// clear just for the two 4 KB rows of Intel and Micron.
TEST(K470Rules, FlashConfigurationByte) {
  const PreformatOptions base = Defaults();
  struct Row {
    const char* name;
    uint8_t chip;
    bool page4K, toshiba, samsung, intel, micron, hynix, e05;
    uint32_t id14;
    uint8_t id22;
    uint8_t want;
  } rows[] = {
      {"Samsung SLC on A2", 0xA2, false, false, true, false, false, false, false, 255, 0xD3, 0xC6},
      {"Micron 4 KB on A5", 0xA5, true, false, false, false, true, false, true, 255, 0xD3, 0x44},
      {"Hynix on A6", 0xA6, false, false, false, false, false, true, false, 255, 0xD3, 0xC2},
      {"Toshiba 4 KB on A7, all options", 0xA7, true, true, false, false, false, false, false, 0, 0xFF, 0xFF},
      {"Samsung, ID22 0", 0xA2, false, false, true, false, false, false, false, 255, 0x00, 0x80},
      {"Intel 4 KB on A6", 0xA6, true, false, false, true, false, false, false, 0, 0xFF, 0x5F},
      {"other maker on A1", 0xA1, false, false, false, false, false, false, false, 0, 0xD3, 0xC3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    PreformatOptions p = base;
    p.ID14 = r.id14;
    p.ID22 = r.id22;
    // A new traits object for each row keeps the flags of the row before from leaking in.
    K470FlashTraits f;
    f.chip = r.chip;
    f.page4K = r.page4K;
    f.isToshiba = r.toshiba;
    f.isSamsung = r.samsung;
    f.isIntel = r.intel;
    f.isMicron = r.micron;
    f.stOrHynix = r.hynix;
    f.cmd05E0Off = r.e05;
    EXPECT_EQ(K470FlashConfigByte(f, p), r.want);
  }
}

// This covers four bytes of the boot page, each starting from fresh traits. In the LLF byte, bit 0
// is cleared from 0xA4 on when the command status is not checked, and bit 1 is cleared for half
// pages on 0xA6 and 0xA7 but not on 0xA5. 0xA7 with both gives 0xFC.
TEST(K470Rules, LlfCeOptionAndCopyBackBytes) {
  const PreformatOptions base = Defaults();
  struct Llf {
    uint8_t chip;
    bool check, half;
    uint8_t want;
  } llf[] = {{0xA2, false, false, 0xFF}, {0xA4, false, false, 0xFE}, {0xA4, true, false, 0xFF},
             {0xA5, false, true, 0xFE},  {0xA6, true, true, 0xFD},   {0xA7, false, true, 0xFC}};
  for (const Llf& r : llf) {
    K470FlashTraits f;
    f.chip = r.chip;
    f.checkCmdStatus = r.check;
    f.halfPage = r.half;
    EXPECT_EQ(K470LlfConfigByte(f), r.want) << int(r.chip);
  }

  // Bits 2-3 hold a selection. With ID0 at 0 it follows the CE count: 2 CEs give 0, 3 give 1, 5
  // give 2. ID0 values of 1, 3 and 4 force 1, 2 and 0. A nonzero enable adds 0x20, as in 0x30
  // against 0x10, and 0xA0 adds 0x02 to what 0xA2 gets.
  struct Ce {
    uint8_t chip, ces, id0;
    uint32_t id13, id14;
    bool sortAuto;
    int32_t param2;
    bool workaround, abl;
    uint16_t enable;
    uint8_t want;
  } ce[] = {
      {0xA2, 1, 0, 1, 255, false, 2, false, false, 0, 0x91},
      {0xA0, 1, 0, 1, 255, false, 2, false, false, 0, 0x93},
      {0xA4, 3, 0, 0, 0, false, 2, false, true, 0, 0x14},
      {0xA4, 5, 0, 0, 0, false, 2, true, true, 0, 0x98},
      {0xA4, 1, 1, 0, 0, false, 2, false, true, 0, 0x14},
      {0xA4, 1, 3, 0, 0, false, 2, false, true, 0, 0x18},
      {0xA4, 1, 4, 0, 0, false, 2, false, true, 0, 0x10},
      {0xA4, 1, 3, 0, 0, true, 1, false, true, 0, 0x14},  // the sorting table's parameter wins
      {0xA4, 2, 0, 0, 0, false, 2, false, true, 5, 0x30},
  };
  for (const Ce& r : ce) {
    PreformatOptions p = base;
    p.ID0 = r.id0;
    p.ID13 = r.id13;
    p.ID14 = r.id14;
    K470FlashTraits f;
    f.chip = r.chip;
    f.ceCount = r.ces;
    f.sortAutoEnabled = r.sortAuto;
    f.sortParam2 = r.param2;
    f.workaroundFlag = r.workaround;
    f.ablFlash = r.abl;
    EXPECT_EQ(K470CeConfigByte(f, p, r.enable), r.want) << int(r.ces) << " " << int(r.id0);
  }

  // Options are switched on by clearing bits: 0xBF with nothing on, 0x89 with everything on. ID30
  // has the same effect as the multi-plane trait, and bit 2 of ID22 the same as the no-cache
  // trait. Intel flash keeps bit 5 set on 0xA4 but not on 0xA3, and FastInit clears bit 7.
  struct Opt {
    const char* name;
    uint8_t chip;
    bool flashMode, mo4, noCache, multiPlane, workaround, intel, id30, fastInit;
    uint8_t id22;
    uint8_t want;
  } opt[] = {
      {"nothing on", 0xA2, false, false, false, false, false, false, false, false, 0xD3, 0xBF},
      {"everything on", 0xA2, true, true, true, true, false, false, false, false, 0xD3, 0x89},
      {"workaround", 0xA2, false, false, true, false, true, false, false, false, 0xD3, 0x8F},
      {"Intel on A4", 0xA4, true, true, true, true, false, true, false, false, 0xD3, 0xA9},
      {"Intel on A3", 0xA3, true, true, true, true, false, true, false, false, 0xD3, 0x89},
      {"ID30", 0xA2, true, true, true, false, false, false, true, false, 0xD3, 0x89},
      {"ID22 bit 2", 0xA2, true, true, false, true, false, false, false, false, 0xD7, 0x89},
      {"FastInit", 0xA2, true, true, true, true, false, false, false, true, 0xD3, 0x09},
  };
  for (const Opt& r : opt) {
    SCOPED_TRACE(r.name);
    PreformatOptions p = base;
    p.ID22 = r.id22;
    if (r.id30) p.ID25Flags |= PFO58_ID30;
    K470FlashTraits f;
    f.chip = r.chip;
    f.flashMode = r.flashMode;
    f.modeOption4 = r.mo4;
    f.noCacheProgram = r.noCache;
    f.multiPlane = r.multiPlane;
    f.workaroundFlag = r.workaround;
    f.isIntel = r.intel;
    EXPECT_EQ(K470FlashOptionByte(f, p, r.fastInit), r.want);
  }

  // The copy-back byte is the option of the flash unless something forces it to 0. Bit 3 of ID22
  // does so, and so does Micron flash with 4 KB pages; Micron alone does not.
  K470FlashTraits f;
  f.cbOption = 0xFF;
  PreformatOptions p = base;
  EXPECT_EQ(K470CopyBackByte(f, p), 0xFF);
  p.ID22 |= 0x08;
  EXPECT_EQ(K470CopyBackByte(f, p), 0);
  // The options are restored so that the zero below can come only from the flash traits.
  p = base;
  f.page4K = true;
  f.isMicron = true;
  EXPECT_EQ(K470CopyBackByte(f, p), 0);
  f.page4K = false;
  EXPECT_EQ(K470CopyBackByte(f, p), 0xFF);
}

// The low nibble of the page mode is 2 for 128 pages and 1 for 64. The other byte keeps the block
// bits that the shift drops. With 64 pages that is two bits, 6 & 3 = 2, giving 0x20; with 128
// pages it is one bit, placed above a fixed 0x10, so 5 gives 0x30. Before 0xA6 the byte stays
// 0xFF.
TEST(K470Rules, PageModeAndIspLowBits) {
  EXPECT_EQ(K470PageModeByte(1, 1, 128), 0x12);
  EXPECT_EQ(K470PageModeByte(2, 0, 64), 0x01);
  EXPECT_EQ(K470PageModeByte(3, 0, 128), 0x32);
  EXPECT_EQ(K470PageModeByte(0, 0, 64), 0x11);
  EXPECT_EQ(K470IspLowBitsByte(0xA5, 6, 64), 0xFF);
  EXPECT_EQ(K470IspLowBitsByte(0xA6, 6, 64), 0x20);
  EXPECT_EQ(K470IspLowBitsByte(0xA7, 5, 128), 0x30);
  EXPECT_EQ(K470IspLowBitsByte(0xA6, 4, 128), 0x10);
  EXPECT_EQ(K470IspShift(128), 1);
  EXPECT_EQ(K470IspShift(64), 2);
}

// The reserve is a base plus a share for each window of 512 blocks plus the extra blocks passed
// in. For 0xA0, 2048 blocks make 4 windows and 23 + 4 * 7 = 51; for 0xA2, 4096 blocks make 8.
TEST(K470Rules, Sizing) {
  const K470Reserve a0 = K470ReservedBlocks(0xA0, 2048, true, true, 0);
  EXPECT_EQ(a0.base, 23u);
  EXPECT_EQ(a0.windows, 4u);
  EXPECT_EQ(a0.reserved, 51u);
  EXPECT_EQ(K470ReservedBlocks(0xA2, 4096, false, false, 3).reserved, 7u + 6u * 8u + 3u);

  // For other makers the allowance is four percent rounded down, 163 of 4096. For Toshiba it comes
  // in steps that depend on ext, and the upper limit of a step belongs to it: 1040 blocks still
  // give 40, 1041 give 80.
  struct Allow {
    bool toshiba;
    uint32_t ext, total, want;
  } allow[] = {{false, 1, 4096, 163}, {true, 2, 1040, 40},  {true, 2, 1041, 80},  {true, 2, 4160, 224},
               {true, 2, 8320, 448},  {true, 2, 8321, 896}, {true, 0, 2048, 80},  {true, 0, 4097, 320},
               {true, 3, 9000, 640}};
  for (const Allow& r : allow) EXPECT_EQ(K470BadAllowance(r.toshiba, r.ext, r.total), r.want) << r.total;

  // 128 MB on 64-page 2 KB flash (8 blocks a MB).
  EXPECT_EQ(K470NeedBlocks(128, 8), 1032u);
  // 2047 * 8 is 16376, with 24 blocks on top; the next line has 2048 * 4 = 8192 with 20 on top.
  EXPECT_EQ(K470NeedBlocks(2047, 8), 16400u);
  EXPECT_EQ(K470NeedBlocks(2048, 4), 8212u);  // from 2048 MB the FAT factor is 4
}

// The 64-byte record is written eight times to fill the first 512 bytes. Numbers are stored high
// byte first, as the last sector at bytes 8-11 shows. The page order table may follow at 512 with
// the pages in a block at 576, and the rest stays 0xFF.
TEST(K470Rules, BootPageLayout) {
  K470BootRecord r;
  r.lastSector = 0x0012ABCD;
  r.spareBlock = 0x0101;
  r.spareBlock2 = 0x0202;
  r.infoBlock = 0x0303;
  r.flashConfig = 0xC6;
  r.llfConfig = 0xFE;
  r.tables = 5;
  r.lastPairs = 0x00F1;
  r.ispLowBits = 0x30;
  r.ceCount = 2;
  r.dpll.word = 360;
  r.dpll.byte = 0x24;
  r.dpll.type = 6;
  r.dpll.extra = 9;
  r.fatArea = 0x1234;
  r.byte41 = 9;
  r.chip = 0xA6;
  r.ceConfig = 0x91;
  r.pageMode = 0x12;
  r.flashOption = 0x8F;
  r.copyBack = 0xFF;
  // The two ISP fields are written as given, at bytes 52 and 54. The caller must have shifted the
  // block numbers already and put the dropped bits in ispLowBits, which lands in byte 24.
  r.isp0 = 2;
  r.isp1 = 0x7FE;
  r.actl = 0x00800AA1;
  r.pageTableCopy = true;
  std::memcpy(r.pageTable, K470PageTable(K470PageOrder::Odd), 64);
  r.pagesInBlock = 64;
  // The buffer is deliberately not cleared, so every byte the test compares must have been written
  // by the builder.
  uint8_t page[2048];
  BuildK470BootPage(r, page);
  // Byte 32 is 0x68, the low byte of 360, and byte 33 is 0x11, the timing byte that 0x24 gives.
  const uint8_t head[64] = {0x5A, 0xA5, 0xA5, 0x5A, 0,    0,    0,    0,    0x00, 0x12, 0xAB, 0xCD, 0x01,
                            0x01, 0xC6, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0,    5,    0x00, 0xF1, 0x30, 0xFF,
                            0xFF, 0xFF, 0xFF, 0xFF, 1,    0,    0x68, 0x11, 0x03, 0x03, 0x12, 0x34, 1,
                            1,    6,    9,    0,    0xA6, 0x91, 0x24, 0x02, 0x02, 0x01, 0x12, 0x8F, 0xFF,
                            0x00, 0x02, 0x07, 0xFE, 0x00, 0x80, 0x0A, 0xA1, 0xFF, 0x00, 0xFF, 0xFF};
  EXPECT_EQ(std::vector<uint8_t>(page, page + 64), std::vector<uint8_t>(head, head + 64));
  for (int k = 1; k < 8; ++k) EXPECT_EQ(0, std::memcmp(page, page + 64 * k, 64)) << k;
  EXPECT_EQ(page[512], 1);
  EXPECT_EQ(page[512 + 63], 127);
  EXPECT_EQ(page[576], 64);
  EXPECT_TRUE(std::all_of(page + 577, page + 2048, [](uint8_t b) { return b == 0xFF; }));
  // The same buffer is used again, so this also shows that the builder wipes the table left by the
  // first call.
  r.pageTableCopy = false;
  BuildK470BootPage(r, page);
  EXPECT_TRUE(std::all_of(page + 512, page + 2048, [](uint8_t b) { return b == 0xFF; }));
}

// The flash-ID decoder on one entry (bytes 1-5: maker, device, ID bytes 3-5).
TEST(K470Rules, DecodeFlashIdEntries) {
  // The decoder is a method of the drive, so one is made just to call it; no format takes place.
  k470test::DefaultSettings();
  k470test::Drive r({"rig", 0xA2, "K9F2G08", 1, {}});
  auto d = r.Make();
  struct Row {
    uint8_t in[6];
    int mb;
    uint8_t out[6];
  } rows[] = {
      {{0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0, {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},  // no chip
      {{0, 0xEC, 0x75, 0xA5, 0x40, 0x00}, 32, {0, 0xEC, 0x75, 0, 0, 0x00}},
      {{0, 0xEC, 0x79, 0xA5, 0x40, 0x00}, 128, {0, 0xEC, 0x79, 0, 0x40, 0x00}},
      {{0, 0xEC, 0xDA, 0x10, 0x95, 0x44}, 256, {0, 0xEC, 0xDA, 0x10, 0x95, 0x44}},
      {{0, 0xEC, 0xDA, 0xEC, 0xDA, 0x10}, 256, {0, 0xEC, 0xDA, 0, 0, 0x10}},  // an ID that repeats
      {{0, 0xEC, 0xD3, 0xFF, 0xFF, 0xFF}, 1024, {0, 0xEC, 0xD3, 0, 0, 0}},
      {{0, 0xEC, 0x01, 0x10, 0x95, 0x44}, 0, {0, 0xEC, 0x01, 0, 0, 0x44}},
      {{0, 0x98, 0xD7, 0x94, 0xB6, 0x00}, 4096, {0, 0x98, 0xD7, 0x94, 0xB6, 0x00}},
      {{0, 0x2C, 0x03, 0x94, 0xA5, 0x00}, 1024, {0, 0x2C, 0x03, 0x94, 0xA5, 0x00}},
      {{0, 0x45, 0x45, 0x10, 0x10, 0x00}, 0, {0, 0x45, 0x45, 0x10, 0x10, 0x00}},  // maker = device
  };
  // The decoder edits the entry in place, so it works on a copy, and both the size in MB and the
  // changed bytes are compared. When bytes 3 and 4 only repeat maker and device they are set to 0
  // while byte 5 stays. An unknown device gives 0 MB.
  for (const Row& row : rows) {
    uint8_t e[6];
    std::memcpy(e, row.in, 6);
    EXPECT_EQ(d->DecodeFlashId(e), row.mb) << int(row.in[2]);
    EXPECT_EQ(std::vector<uint8_t>(e, e + 6), std::vector<uint8_t>(row.out, row.out + 6)) << int(row.in[2]);
  }
}

// ---- the allocator on maps of its own
class AllocatorRig {
 public:
  // The allocator works directly on the maps and the count of this object, so a copy of the rig
  // would still point at the first one. The geometry must be set before the bank cursors, which
  // are derived from it.
  AllocatorRig(std::vector<uint32_t> usable, K470AllocGeometry g) : alloc(map, pairs, &good) {
    // A set bit marks a usable block, lowest bit first: block 10 is bit 2 of byte 1.
    for (uint32_t b : usable) map[b >> 3] |= uint8_t(1u << (b & 7));
    good = int32_t(usable.size());
    alloc.SetGeometry(g);
    alloc.ResetCursors();
    alloc.SetBankCursors();
  }
  uint8_t map[16384] = {};
  uint8_t pairs[16384] = {};
  int32_t good = 0;
  // This is declared last because its constructor is given the members above, which must be
  // initialised first.
  K470Allocator alloc;
};

K470AllocGeometry OneCe(uint32_t blocks) {
  K470AllocGeometry g;
  g.totalBlocks = blocks;
  g.blocksPerCe[0] = blocks;
  return g;
}

// The upper end is not included, so Range(0, 16) is blocks 0 to 15.
std::vector<uint32_t> Range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> v;
  for (uint32_t b = from; b < to; ++b) v.push_back(b);
  return v;
}

// Usable pairs are moved out of the block map first, and singles and pairs are then served from
// the pair map. A single taken from a pair leaves its partner pending, and the next request gets
// that partner whichever side it asks for.
TEST(K470Allocator, MultiPlanePairsAndTheirPartners) {
  K470AllocGeometry g = OneCe(64);
  g.multiPlane = true;
  AllocatorRig r(Range(0, 16), g);
  r.alloc.MovePairsToPairMap();
  EXPECT_EQ(r.map[0] | r.map[1], 0);  // every usable block was in a pair
  EXPECT_EQ(r.pairs[0], 0xFF);
  // Singles come from the pairs: the first, then its pending partner.
  EXPECT_EQ(r.alloc.GetGoodBlock(0), 0);
  EXPECT_EQ(r.alloc.pendingPartner, 1);
  EXPECT_EQ(r.alloc.GetGoodBlock(1), 1);
  uint16_t a, b;
  r.alloc.GetGoodBlockPair(&a, &b);
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 3);
  // Two singles and one pair are gone, 16 - 4 = 12. Moving blocks between the maps does not change
  // the count.
  EXPECT_EQ(r.good, 12);

  // With the workaround partners are two apart; block 0 is missing.
  g.workaroundFlag = true;
  // Blocks 1 to 11 pair as b and b + 2, each block once: 1-3, 2-4, 5-7, 6-8, 9-11. Block 10 would
  // need 12, which is not usable.
  AllocatorRig w(Range(1, 12), g);
  w.alloc.MovePairsToPairMap();
  std::vector<std::pair<uint16_t, uint16_t>> got;
  for (int k = 0; k < 4; ++k) {
    w.alloc.TakePairFromPairMap(&a, &b);
    got.push_back({a, b});
  }
  const std::vector<std::pair<uint16_t, uint16_t>> want = {{1, 3}, {2, 4}, {5, 7}, {6, 8}};
  EXPECT_EQ(got, want);
  // 9 and 11 paired; 10 has no partner and stayed single.
  EXPECT_EQ(w.alloc.TakeNextGoodBlock(), 10);
}

// Each side has its own cursor, counted in map bytes of eight blocks, so 128 / 8 = 16 for CE 1.
// Requests on one side do not move the other.
TEST(K470Allocator, BankCursorsAlternateUnits) {
  K470AllocGeometry g;
  g.totalBlocks = 256;
  g.blocksPerCe[0] = g.blocksPerCe[1] = 128;
  AllocatorRig r(Range(0, 256), g);
  EXPECT_EQ(r.alloc.bankCursor[1], 16u);  // CE 1 begins at map byte 16
  EXPECT_EQ(r.alloc.GetGoodBlock(0), 0);
  EXPECT_EQ(r.alloc.GetGoodBlock(1), 128);
  EXPECT_EQ(r.alloc.GetGoodBlock(1), 129);

  // One CE: the second cursor starts past the map and side 1 falls back.
  AllocatorRig one(Range(5, 9), OneCe(64));
  EXPECT_EQ(one.alloc.bankCursor[1], 8u);
  // Side 1 finds nothing past the map and takes from the start. Block 5 is then used up, so side 0
  // goes on with 6.
  EXPECT_EQ(one.alloc.GetGoodBlock(1), 5);
  EXPECT_EQ(one.alloc.GetGoodBlock(0), 6);
  EXPECT_EQ(one.good, 2);

  // Half a die is the unit of big-block flash with two planes.
  K470AllocGeometry big = OneCe(128);
  big.bigBlockKind = true;
  big.diesPerCe = 2;
  AllocatorRig h(Range(0, 128), big);
  // 128 blocks on two dies make 64 a die, so half a die is 32 and side 1 begins at block 32.
  EXPECT_EQ(h.alloc.unitBlocks, 32u);
  EXPECT_EQ(h.alloc.GetGoodBlock(1), 32);
  EXPECT_EQ(h.alloc.GetGoodBlock(0), 0);
}

// Each rule replaces a block that does not fit its partner, and a replaced block is lost to the
// pair. The first argument of FillBlockPairTable counts blocks while the result counts pairs, so 2
// asks for a single pair.
TEST(K470Allocator, PairRules) {
  uint16_t table[512];
  // Plane rule: the blocks of a pair agree in the planeBlocks bits.
  K470AllocGeometry g = OneCe(64);
  g.planeBlocks = 32;
  AllocatorRig plane({31, 32, 33}, g);
  // 31 and 32 differ in bit 5, so 33 takes the place of 31, which is why the table starts with the
  // higher block. Two pairs were asked for and the map runs out after one, which sets exhausted.
  EXPECT_EQ(plane.alloc.FillBlockPairTable(4, table), 1u);
  EXPECT_EQ(table[0], 33);
  EXPECT_EQ(table[1], 32);
  EXPECT_TRUE(plane.alloc.exhausted);

  // Rule off (Toshiba with ID29): the pair stands as taken.
  g.planeRuleOff = true;
  AllocatorRig off({31, 32}, g);
  EXPECT_EQ(off.alloc.FillBlockPairTable(2, table), 1u);
  EXPECT_EQ(table[0], 31);
  EXPECT_EQ(table[1], 32);
  EXPECT_FALSE(off.alloc.exhausted);

  // Workaround: neighbours are replaced so that the pair shares a parity.
  K470AllocGeometry w = OneCe(64);
  w.workaroundFlag = true;
  AllocatorRig par({10, 11, 12}, w);
  // 10 and 11 differ in parity. Here the second block is the one replaced, giving 10 and 12.
  EXPECT_EQ(par.alloc.FillBlockPairTable(2, table), 1u);
  EXPECT_EQ(table[0], 10);
  EXPECT_EQ(table[1], 12);

  // Big-block flash with two planes: one block from each half of a die.
  K470AllocGeometry die = OneCe(256);
  die.bigBlockKind = true;
  die.diesPerCe = 2;
  // A die has 128 blocks, so its halves are 0-63 and 64-127. 5 goes with 70 and 40 with 100.
  AllocatorRig d({5, 40, 70, 100, 130}, die);
  uint16_t a, b;
  d.alloc.GetGoodBlockPair(&a, &b);
  EXPECT_EQ(std::make_pair(a, b), std::make_pair(uint16_t(5), uint16_t(70)));
  d.alloc.GetGoodBlockPair(&a, &b);
  EXPECT_EQ(std::make_pair(a, b), std::make_pair(uint16_t(40), uint16_t(100)));
  d.alloc.GetGoodBlockPair(&a, &b);
  EXPECT_EQ(a, K470_NO_BLOCK);  // die 1 holds 130 in its lower half only
  EXPECT_EQ(d.alloc.dieCounter, 8);
  // The failed request did not use up block 130: five blocks less two pairs leaves one.
  EXPECT_EQ(d.good, 1);

  // Hynix multi-chip flash: both blocks of a pair on one CE.
  K470AllocGeometry hy;
  hy.totalBlocks = 128;
  hy.blocksPerCe[0] = hy.blocksPerCe[1] = 64;
  hy.hynixMultiChip = true;
  // CE 0 ends at block 63, so 60 cannot go with 64, and 65 takes its place in the pair.
  AllocatorRig hyn({60, 64, 65}, hy);
  hyn.alloc.GetGoodBlockPair(&a, &b);
  EXPECT_EQ(std::make_pair(a, b), std::make_pair(uint16_t(65), uint16_t(64)));
}

}  // namespace
