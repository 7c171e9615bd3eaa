/*
 * Tests the W.Table form of the system area, from its arithmetic to an area that boots. The math
 * tests call the computing functions directly; the Preformat tests run a K420 or K464 format on
 * the simulated flash of a Rig and check the returned layout, the log or the raw page bytes.
 * Rig::Decode then plays the firmware: it reads the same flash back and gives the capacity and the
 * block map, or a reason for refusing. The decoder tests format first, then damage one thing and
 * expect that refusal. Geometry and write failures are therefore set on the Rig before Run, damage
 * after it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "settings/result_codes.h"
#include "controllers/old_gen_sysarea_wtable.h"
#include "sim/bytebus_sysarea.h"
#include "sysarea_rig.h"

using namespace qel;

using namespace sysarea_test;

TEST(WTableMath, TimingByteAndDpllWorkedExamples) {
  EXPECT_EQ(TimingByteFromDpll(0x24), 0x11);
  EXPECT_EQ(TimingByteFromDpll(0x26), 0x12);
  OldGenOptions o;
  DpllValues d = ComputeDpll(o, 1);
  EXPECT_EQ(d.word, 0x168);
  EXPECT_EQ(d.byte, 0x24);
  EXPECT_EQ(d.interfaceType, 5);
  struct {
    uint8_t ce, type;
  } rows[] = {{1, 5}, {2, 6}, {3, 6}, {4, 7}, {8, 7}};
  // With the options at their defaults the interface type depends on the CE count alone: 5 for one
  // CE, 6 for two or three, 7 from four on.
  for (auto r : rows) EXPECT_EQ(ComputeDpll(o, r.ce).interfaceType, r.type) << int(r.ce);
  o.id7 = 0x99;
  o.id10 = 3;
  EXPECT_EQ(ComputeDpll(o, 4).word, 0x99);
  EXPECT_EQ(ComputeDpll(o, 4).interfaceType, 3);
  // ID7 and ID10 replace the computed values at four CEs but not at three, so the same options
  // still give the default word 0x168 here.
  EXPECT_EQ(ComputeDpll(o, 3).word, 0x168);
}

TEST(WTableMath, ReservedCountsAndToshibaAllowance) {
  OldGenOptions o;
  WTableFlash f = Flash(0x81, 1);
  // 5 + 18 + 4 x 7 for 2048 blocks.
  EXPECT_EQ(ReservedBlocks(WTableForm::K420, o, f, 2048), 51u);
  o.id14 = 0;
  o.id13 = 0;
  o.id20 = 3;
  // With ID13 off the 18 FAT blocks drop out, with ID14 at 0 a unit costs 6 blocks instead of 7,
  // and ID20 adds its 3. K420 rounds the 512-block units down: 2047 blocks make 3 units, so the
  // sum is 5 + 18 + 3 = 26.
  EXPECT_EQ(ReservedBlocks(WTableForm::K420, o, f, 2047), 5u + 3 * 6 + 3);
  OldGenOptions k;
  f.chipCode = 0x83;
  // 5 + 18 + 8 + 4 + U(=4, rounded up) x 7.
  EXPECT_EQ(ReservedBlocks(WTableForm::K464, k, f, 2000), 5u + 18 + 8 + 4 + 4 * 7);
  EXPECT_EQ(ToshibaBadAllowance(2000, 1), 37u);
  EXPECT_EQ(ToshibaBadAllowance(1040, 2), 40u);
  EXPECT_EQ(ToshibaBadAllowance(9000, 2), 896u);
  EXPECT_EQ(ToshibaBadAllowance(5000, 0), 194u);
  uint8_t t[64];
  WTableFlash p;
  p.isToshiba = true;
  p.extIdBits = 2;
  // The table turns a running index into a page number and leaves pages out on the way: index 4 is
  // already page 6, and the 64 entries reach up to page 123.
  PageOrderTable(p, t);
  EXPECT_EQ(t[3], 3);
  EXPECT_EQ(t[4], 6);
  EXPECT_EQ(t[63], 123);
  p.isToshiba = false;
  p.ablFlash = true;
  PageOrderTable(p, t);
  EXPECT_EQ(t[0], 2);
  EXPECT_EQ(t[63], 127);
}

TEST(WTablePreformat, ThousandDataBlocksGiveTwoTablesAndBootsBack) {
  Rig rig(2048, 2048, {7, 100, 1500});
  OldGenOptions o;
  o.id19 = 1000;
  WTableResult r = rig.Run(WTableForm::K420, o, Flash(0x81, 1));
  ASSERT_EQ(r.ok, 1) << rig.log << int(r.errorCode);
  EXPECT_EQ(r.layout.tableBlocks.size(), 2u);
  // A W.Table maps 512 blocks as 256 pairs. Of 1000 blocks the first table takes 512, and the
  // other 488 make the 244 pairs of the second.
  EXPECT_EQ(r.layout.lastTablePairs, 244);
  // The capacity is counted in sectors, 256 to a block: 64 pages of 4 sectors.
  EXPECT_EQ(r.cisDataValue, 1000u * 256);
  const std::vector<uint8_t>* boot = rig.flash.Page(r.layout.sysbootBlock, 0);
  ASSERT_NE(boot, nullptr);
  EXPECT_EQ((*boot)[21], 2);
  EXPECT_EQ((*boot)[22], 0);
  EXPECT_EQ((*boot)[23], 244);
  sim::SysAreaMap m;
  std::string why;
  // Decoding reads only what the format left on the flash, so it catches a layout that looks right
  // in the result but was not written that way.
  ASSERT_TRUE(rig.Decode(&m, &why)) << why;
  EXPECT_EQ(m.capacitySectors, 1000u * 256);
  EXPECT_EQ(m.logicalToPhysical.size(), 1000u);
}

TEST(WTablePreformat, Ck420SysbootRecordByteByByte) {
  Rig rig(1024, 1024);
  OldGenOptions o;  // defaults: ID13 1, ID14 0xFF, DPLL 0x42
  WTableFlash f = Flash(0x81, 1);
  f.noCacheProgram = true;
  f.cbOption = 0;
  WTableResult r = rig.Run(WTableForm::K420, o, f);
  ASSERT_EQ(r.ok, 1) << rig.log;
  const WTableLayout& L = r.layout;
  // 1024 blocks, none bad: R = 5 + 18 + 2 x 7 = 37, N = 986.
  EXPECT_EQ(L.reserved, 37u);
  // 1024 - 37 leaves 987 blocks; blocks are mapped in pairs, so the odd one is given up.
  EXPECT_EQ(L.dataBlocks, 986u);
  EXPECT_EQ(L.sysbootBlock, 1023);
  uint8_t want[64];
  // Bytes that are not set below have to stay 0xFF in the record, and the comparison checks them
  // as well.
  std::memset(want, 0xFF, 64);
  const uint8_t head[] = {0x5A, 0xA5, 0xA5, 0x5A, 0, 0, 0, 0};
  std::memcpy(want, head, 8);
  want[8] = 0x00;
  want[9] = 0x03;
  want[10] = 0xDA;
  want[11] = 0x00;  // 986 x 256 = 0x3DA00
  want[12] = uint8_t(L.reserveSystemBlock >> 8);
  want[13] = uint8_t(L.reserveSystemBlock);
  want[20] = 0;
  want[21] = 2;
  want[22] = 0;
  // 986 - 512 = 474 blocks are left for the second table, which gives 237 pairs.
  want[23] = uint8_t((986 - 512) / 2);
  want[30] = 0;
  want[31] = 0x33;
  want[32] = 0x68;  // DPLL word 0x168
  want[33] = 0x11;  // timing of 0x24
  want[34] = uint8_t(L.infoBlock >> 8);
  // The value is 2048 - 32 = 2016, or 0x07E0, stored high byte first.
  want[35] = uint8_t(L.infoBlock);
  want[36] = uint8_t((64 * 32 - 0x20) >> 8);
  want[37] = uint8_t(64 * 32 - 0x20);
  want[38] = want[39] = 1;
  // The interface type that ComputeDpll gives for one CE; the two-CE K464 record below has 6 in
  // this place.
  want[40] = 5;
  want[41] = 0;
  want[42] = 0;
  want[43] = 0x81;
  want[44] = 0x14 | 0x80 | 0x01 | 0x02;
  want[45] = 0x24;
  want[46] = uint8_t(L.spareBlock >> 8);
  want[47] = uint8_t(L.spareBlock);
  want[48] = 0x01;
  want[50] = 0x8F;  // no-cache set, multi-plane set
  want[51] = 0x00;
  const std::vector<uint8_t>& boot = *rig.flash.Page(L.sysbootBlock, 0);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(boot[i], want[i]) << "byte " << i;
  // The page holds eight copies of the 64-byte record, which fill its first 512 bytes; the decoder
  // refuses an area whose copies disagree.
  for (int c = 1; c < 8; ++c) EXPECT_EQ(0, std::memcmp(boot.data(), boot.data() + 64 * c, 64));
  EXPECT_EQ(boot[2048], 0x80);
  EXPECT_EQ(boot[2052], 0x80);
  EXPECT_EQ(boot[2053], 0xF0);
  EXPECT_EQ(rig.flash.Page(L.sysbootBlock, 1), nullptr);  // no page-order page on K420
  sim::SysAreaMap m;
  std::string why;
  ASSERT_TRUE(rig.Decode(&m, &why)) << why;
  EXPECT_EQ(m.capacitySectors, 986u * 256);
}

TEST(WTablePreformat, Ck464SysbootRecordByteByByte) {
  Rig rig(2048, 2048);
  OldGenOptions o;
  o.id23 = 1;
  o.id3 = 0x0001;
  WTableFlash f = Flash(0x85, 2);
  f.flashMode = false;
  f.modeOption5 = true;
  f.bigBlockKind = true;  // page order: odd pages
  WTableResult r = rig.Run(WTableForm::K464, o, f);
  ASSERT_EQ(r.ok, 1) << rig.log;
  const WTableLayout& L = r.layout;
  const std::vector<uint8_t>& boot = *rig.flash.Page(L.sysbootBlock, 0);
  EXPECT_EQ(boot[14], 0xFF);
  EXPECT_EQ(boot[16], 0xFF);
  EXPECT_EQ(boot[24] << 8 | boot[25], L.extraSystem[0]);
  EXPECT_EQ(boot[26] << 8 | boot[27], L.extraSystem[1]);
  // Without this check the comparison of bytes 24 and 25 could also hold for a block that was
  // never taken.
  EXPECT_NE(L.extraSystem[0], NO_BLOCK);
  // K464 on chip 0x85 counts 16 pages where K420 counts 32, so this is 1024 - 32 = 992.
  EXPECT_EQ(boot[36] << 8 | boot[37], 64 * 16 - 0x20);
  // 2 CEs: 0x14, not ABL 0x80, ID13 0x01, ID14 bit 0 0x02, ID3 low byte 0x20.
  EXPECT_EQ(boot[44], 0x14 | 0x80 | 0x01 | 0x02 | 0x20);
  // 0x41 with ID23; flash mode clear 0x02, modeOption4 clear 0x04; modeOption5
  // set; no-cache clear 0x10; multi-plane set.
  EXPECT_EQ(boot[50], 0x41 | 0x02 | 0x04 | 0x10);
  EXPECT_EQ(boot[40], 6);
  EXPECT_EQ(boot[43], 0x85);
  const std::vector<uint8_t>* order = rig.flash.Page(L.sysbootBlock, 1);
  ASSERT_NE(order, nullptr);
  // Entry i is page 2i + 1 for this flash, so the 64 entries run from page 1 to page 127.
  EXPECT_EQ((*order)[0], 1);
  EXPECT_EQ((*order)[63], 127);
  // W.Tables live on page table[0] = 1.
  EXPECT_EQ(rig.flash.Page(L.tableBlocks[0], 0), nullptr);
  EXPECT_NE(rig.flash.Page(L.tableBlocks[0], 1), nullptr);
  sim::SysAreaMap m;
  std::string why;
  ASSERT_TRUE(rig.Decode(&m, &why)) << why;
  EXPECT_EQ(m.capacitySectors, r.cisDataValue);
}

TEST(WTablePreformat, WithoutFatBlocks) {
  Rig rig(1024, 1024);
  OldGenOptions o;
  o.id13 = 0;
  WTableResult r = rig.Run(WTableForm::K420, o, Flash(0x81, 1));
  ASSERT_EQ(r.ok, 1) << rig.log;
  const std::vector<uint8_t>& spare = *rig.flash.Page(r.layout.spareBlock, 0);
  // Bytes 12 to 47 have room for 18 block numbers of two bytes, as many as the blocks ID13 saves;
  // they stay erased.
  for (int i = 12; i < 48; ++i) EXPECT_EQ(spare[i], 0xFF) << i;
  const std::vector<uint8_t>& boot = *rig.flash.Page(r.layout.sysbootBlock, 0);
  EXPECT_EQ(boot[36], 0);
  EXPECT_EQ(boot[37], 0);
  EXPECT_EQ(boot[44] & 0x01, 0);
}

TEST(WTablePreformat, Ck464ToshibaAllowanceFromTheTable) {
  std::set<uint32_t> bad;
  for (uint32_t b = 0; b < 30; ++b) bad.insert(b * 50 + 3);
  Rig rig(2000, 2000, bad);
  WTableFlash f = Flash(0x85, 1);
  f.isToshiba = true;
  WTableResult r = rig.Run(WTableForm::K464, OldGenOptions(), f);
  ASSERT_EQ(r.ok, 1) << rig.log;
  // 2000 blocks with 30 bad: the allowance is 37, and the log sets it against the bad count less
  // one, hence 29.
  EXPECT_NE(rig.log.find("Max. Bad Block Allowed = 37(29)"), std::string::npos) << rig.log;
  // L = total - A - R, the allowance rather than the real count.
  const uint32_t R = ReservedBlocks(WTableForm::K464, OldGenOptions(), f, 2000);
  EXPECT_EQ(r.layout.reserved, R);
  sim::SysAreaMap m;
  std::string why;
  ASSERT_TRUE(rig.Decode(&m, &why)) << why;
}

TEST(WTablePreformat, CapacityChecksFailBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    uint16_t id18, id19;
    uint32_t badCount;
    uint8_t code;
  } cases[] = {
      {"too many bad for ID18", 10, 0, 20, RESULT_BOUNDARY_MISMATCH},
      {"ID19 too large", 0, 2000, 0, RESULT_BOUNDARY_MISMATCH},
      {"fewer good blocks than reserved (L would underflow)", 0, 0, 1000, RESULT_BOUNDARY_MISMATCH},
  };
  for (const Case& c : cases) {
    std::set<uint32_t> bad;
    // The bad blocks are the lowest ones. In the third case 1000 of them leave 24 good blocks,
    // fewer than the 37 that K420 reserves at this size, and an unsigned subtraction would wrap to
    // a huge capacity.
    for (uint32_t b = 0; b < c.badCount; ++b) bad.insert(b);
    Rig rig(1024, 1024, bad);
    OldGenOptions o;
    o.id18 = c.id18;
    o.id19 = c.id19;
    WTableResult r = rig.Run(WTableForm::K420, o, Flash(0x81, 1));
    EXPECT_EQ(r.ok, 0) << c.name;
    EXPECT_EQ(r.errorCode, c.code) << c.name;
    // A refused drive must keep its contents, so the checks have to come before the first page
    // write.
    EXPECT_EQ(rig.flash.writes, 0) << c.name;
  }
}

TEST(WTablePreformat, ExhaustedPairsShrinkCapacityOrFailWithFixedSize) {
  // Half-unit planes of 16-block units: the eight zone groups cover only the
  // first 256 blocks, so the pair taker runs dry long before the data does.
  for (bool fixed : {false, true}) {
    Rig rig(1024, 1024);
    rig.geo.bigBlockKind = true;
    rig.geo.planeUnitBlocks = 32;
    OldGenOptions o;
    // 600 blocks need 300 pairs, which the 256 blocks covered by the zone groups cannot supply. A
    // size asked for by ID19 is not reduced, so the format has to fail.
    if (fixed) o.id19 = 600;
    WTableResult r = rig.Run(WTableForm::K420, o, Flash(0x81, 1), /*multiPlane=*/false);
    if (!fixed) {
      ASSERT_EQ(r.ok, 1) << rig.log;
      // At most 128 pairs fit into 256 blocks, so the first table is never filled and no second
      // one is started.
      EXPECT_EQ(r.layout.tableBlocks.size(), 1u);
      EXPECT_LT(r.layout.lastTablePairs, 256);
      EXPECT_EQ(r.cisDataValue, 2u * r.layout.lastTablePairs * 256);
      sim::SysAreaMap m;
      std::string why;
      ASSERT_TRUE(rig.Decode(&m, &why)) << why;
      EXPECT_EQ(m.capacitySectors, r.cisDataValue);
    } else {
      EXPECT_EQ(r.ok, 0);
      EXPECT_EQ(r.errorCode, RESULT_PREFORMAT);
    }
  }
}

// The Info, Spare and SYSBOOT pages and the mark of a data block: a write
// that does not take fails with 25 and leaves nothing that boots; the mark
// names its block.
TEST(WTablePreformat, FailedPageWritesGiveCode25) {
  for (int which = 0; which < 4; ++which) {
    Rig rig(1024, 1024);
    // Dry run to learn the layout, then fail that block's writes.
    Rig probe(1024, 1024);
    // Both rigs have the same geometry and options, so the block numbers learned from the probe
    // are also the ones the second run will use.
    WTableResult p = probe.Run(WTableForm::K420, OldGenOptions(), Flash(0x81, 1));
    ASSERT_EQ(p.ok, 1);
    sim::SysAreaMap pm;
    std::string pwhy;
    ASSERT_TRUE(probe.Decode(&pm, &pwhy)) << pwhy;
    // Entry 2 of the map is the first block of data pair 1, since each pair holds two logical
    // blocks.
    const uint16_t targets[] = {p.layout.infoBlock, p.layout.spareBlock, p.layout.sysbootBlock,
                                pm.logicalToPhysical[2]};
    rig.flash.failWritesTo.insert(targets[which]);
    WTableResult r = rig.Run(WTableForm::K420, OldGenOptions(), Flash(0x81, 1));
    EXPECT_EQ(r.ok, 0) << which;
    EXPECT_EQ(r.errorCode, RESULT_PREFORMAT) << which;
    if (which == 3) {
      char line[64];
      std::snprintf(line, sizeof line, "\t### Write Error: data block 0x%04X\r\n", unsigned(targets[3]));
      EXPECT_NE(rig.log.find(line), std::string::npos) << rig.log;
      // The Info page comes after the tables and their data-block marks, so a failed mark must
      // leave it unwritten.
      EXPECT_EQ(rig.flash.Page(p.layout.infoBlock, 0), nullptr);
    }
    sim::SysAreaMap m;
    std::string why;
    EXPECT_FALSE(rig.Decode(&m, &why)) << which;
  }
}

TEST(SysAreaDecoder, RefusesDoubleMappedBadAndSystemBlocks) {
  struct Case {
    const char* name;
    int kind;
  } cases[] = {{"mapped twice", 0}, {"bad block", 1}, {"system block", 2}};
  for (const Case& c : cases) {
    Rig rig(1024, 1024);
    WTableResult r = rig.Run(WTableForm::K420, OldGenOptions(), Flash(0x81, 1));
    ASSERT_EQ(r.ok, 1);
    // Rewrite the first W.Table page with one wrong entry.
    const uint16_t tb = r.layout.tableBlocks[0];
    std::vector<uint8_t> page = *rig.flash.Page(tb, 0);
    uint16_t victim = uint16_t(page[2] << 8 | page[3]);
    // Entry 1, in bytes 2 and 3, gets a copy of entry 0 or the Info block. For the bad-block case
    // it keeps its value, and the block itself is marked bad on the flash instead.
    uint16_t replacement = c.kind == 0 ? uint16_t(page[0] << 8 | page[1])
                           : c.kind == 1 ? victim
                                         : r.layout.infoBlock;
    if (c.kind == 1) rig.flash.bad.insert(victim);
    page[2] = uint8_t(replacement >> 8);
    page[3] = uint8_t(replacement);
    // Pages are stored under block x 64 + page, so this replaces page 0 of the table block
    // directly, without a simulated write.
    rig.flash.pages[uint64_t(tb) * 64] = page;
    sim::SysAreaMap m;
    std::string why;
    EXPECT_FALSE(rig.Decode(&m, &why)) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
  }
}

// Chips 0x83 and 0x87: the firmware looks for the four reserved blocks the
// CIS names at the bottom of the area, below every block the area names and
// every data block; named anywhere else, bad, or named twice, they do not
// boot.
TEST(SysAreaDecoder, ReservedBlocksOnlyBelowTheArea) {
  struct Case {
    const char* name;
    int kind;
    const char* refusal;  // null: it boots
  } cases[] = {{"the four the format took", 0, nullptr},
               {"four free blocks above the area", 1, "reserved blocks not below the system area"},
               {"one of them also a FAT block", 2, "FAT block used twice"},
               {"one of them bad", 3, "reserved block is bad"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(1024, 1024, {2});
    OldGenOptions o;
    o.id19 = 100;  // a small disk: blocks 900 and up stay free
    WTableResult r = rig.Run(WTableForm::K464, o, Flash(0x83, 1), /*multiPlane=*/false);
    ASSERT_EQ(r.ok, 1) << rig.log;
    ASSERT_TRUE(r.work.hasExtraReserved);
    // Right after the SYSBOOT block, the lowest free blocks.
    EXPECT_EQ(std::vector<uint16_t>(r.work.extraReserved, r.work.extraReserved + 4),
              (std::vector<uint16_t>{0, 1, 3, 4}));
    // The rig passes these numbers to the decoder in place of the CIS, so the cases below can
    // change them without touching the flash.
    rig.reservedBlocks.assign(r.work.extraReserved, r.work.extraReserved + 4);
    if (c.kind == 1) rig.reservedBlocks = {900, 901, 902, 903};
    if (c.kind == 2) rig.reservedBlocks[3] = r.layout.fatBlocks[0];
    // Block 2 was bad from the start and lies as low as the blocks around it, so its position
    // gives no cause for refusal, only its state.
    if (c.kind == 3) rig.reservedBlocks[1] = 2;
    sim::SysAreaMap m;
    std::string why;
    EXPECT_EQ(rig.Decode(&m, &why), c.refusal == nullptr) << why;
    if (c.refusal) {
      EXPECT_EQ(why, c.refusal);
    }
  }
}

// The firmware finds every system page by what is on the flash: an area
// with one of them lost (erased) or with a capacity beyond its tables does
// not boot.
TEST(SysAreaDecoder, RefusesAnAreaWithAPageLostOrTooLargeACapacity) {
  struct Case {
    const char* name;
    int kind;
  } cases[] = {{"Info page erased", 0}, {"Spare page erased", 1}, {"a FAT block page erased", 2},
               {"the FAT-Table page erased", 3}, {"a W.Table page erased", 4},
               {"capacity beyond the mapped blocks", 5}, {"SYSBOOT copies disagree", 6}};
  for (const Case& c : cases) {
    Rig rig(1024, 1024);
    WTableResult r = rig.Run(WTableForm::K420, OldGenOptions(), Flash(0x81, 1));
    ASSERT_EQ(r.ok, 1);
    const WTableLayout& L = r.layout;
    sim::SysAreaMap m;
    std::string why;
    // The area has to boot before it is damaged; otherwise the refusal below would prove nothing
    // about the damage.
    ASSERT_TRUE(rig.Decode(&m, &why)) << why;
    // The order follows the kinds 0 to 4. The second table exists because 986 data blocks are more
    // than the 512 of one table.
    const uint16_t lost[] = {L.infoBlock, L.spareBlock, L.fatBlocks[6], L.fatTableBlock, L.tableBlocks[1]};
    if (c.kind < 5) {
      rig.flash.pages.erase(uint64_t(lost[c.kind]) * 64);
    } else {
      std::vector<uint8_t>& boot = rig.flash.pages[uint64_t(L.sysbootBlock) * 64];
      // Kind 5 raises the capacity in all eight copies, so they still agree and only the size is
      // wrong; kind 6 changes the first copy alone.
      for (int copy = 0; copy < (c.kind == 5 ? 8 : 1); ++copy) {
        uint8_t* rec = boot.data() + 64 * copy;
        // Adds one block of 256 sectors: 0x3DA00 for 986 blocks becomes 0x3DB00, one block more
        // than the tables map.
        const uint32_t cap = (uint32_t(rec[8]) << 24 | rec[9] << 16 | rec[10] << 8 | rec[11]) + 256;
        rec[8] = uint8_t(cap >> 24);
        rec[9] = uint8_t(cap >> 16);
        rec[10] = uint8_t(cap >> 8);
        rec[11] = uint8_t(cap);
      }
    }
    EXPECT_FALSE(rig.Decode(&m, &why)) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
  }
}
