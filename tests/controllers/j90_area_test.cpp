// The J90 system-area writers on a page store: the 3X zone area and the
// 4X/5X link area byte by byte for worked examples, their capacity rules,
// overflow of the link slots, and failed writes.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "settings/result_codes.h"
#include "controllers/j90_link_area.h"
#include "controllers/j90_zone_area.h"
#include "settings/byte_order.h"

namespace {

using namespace qel::j90;
using Bytes = std::vector<uint8_t>;

Bytes Spare(std::initializer_list<uint8_t> b) { return Bytes(b); }

// Writes kept by sector; a sector may be set to fail.
struct Store {
  std::map<uint32_t, Bytes> at;
  uint32_t failAt = UINT32_MAX;
  bool Write(uint32_t sector, const uint8_t* p, size_t n) {
    if (sector == failAt) return false;
    at[sector] = Bytes(p, p + n);
    return true;
  }
  const Bytes& Get(uint32_t sector) const {
    static const Bytes none;
    auto it = at.find(sector);
    return it == at.end() ? none : it->second;
  }
  Bytes Slice(uint32_t sector, size_t off, size_t n) const {
    const Bytes& b = Get(sector);
    return b.size() >= off + n ? Bytes(b.begin() + off, b.begin() + off + n) : Bytes();
  }
};

TEST(J90ZoneArea, LogicalBlocksInTheControllersArithmetic) {
  struct Case {
    uint32_t total, good;
    uint16_t logical;
  } cases[] = {
      {1024, 1024, 1000},  // allowance 8, nothing over it
      {1024, 1016, 1000},  // 8 bad: all within the allowance
      {1024, 1003, 987},   // 21 bad, 13 over
      {2048, 1536, 1500},  // 512 bad: allowance 4 x (4 - 1) = 12
      {1024, 0, 0},        // would wrap below zero: none
      {512, 512, 0},       // less than one 1024-block unit
  };
  for (const Case& c : cases) EXPECT_EQ(ZoneLogicalBlocks(c.total, c.good), c.logical) << c.total << "/" << c.good;
}

TEST(J90ZoneArea, FlashAddressOfABlock) {
  uint8_t map[32];
  std::iota(map, map + 32, uint8_t(0));
  EXPECT_EQ(BlockToAddress(514, 1024, 256, 6, map), 0x00008080u);  // chip 0, page 514 x 64
  EXPECT_EQ(BlockToAddress(1030, 1024, 256, 6, map), 0x01000180u); // chip 1, page 6 x 64
  map[1] = 0x21;  // chip 1 on select 1, upper die
  EXPECT_EQ(BlockToAddress(1030, 1024, 256, 6, map), 0x01010180u);
  EXPECT_EQ(BlockToAddress(2054, 2048, 256, 7, map), 0x01020180u);
}

struct Zone3X {
  std::vector<uint8_t> map = std::vector<uint8_t>(16384, 0);
  int32_t good = 1024;
  uint8_t chipMap[32];
  Store store;
  ZoneAreaJob job;
  explicit Zone3X(uint8_t chip) {
    std::fill(map.begin(), map.begin() + 128, 0xFF);
    std::iota(chipMap, chipMap + 32, uint8_t(0));
    job.chipCode = chip;
    job.pagesPerBlock = 256;
    job.blocksPerChip = 1024;
    job.param0 = 0x33;
    job.sizeCode = 6;
    job.chipMap = chipMap;
    job.goodMap = map.data();
    job.goodBlocks = &good;
    job.totalBlocks = 1024;
    job.writePage = [this](uint32_t s, const uint8_t* p) { return store.Write(s, p, 2560); };
  }
};

// 0x32, one chip of 1024 blocks of 256 sectors, all good: 1000 logical
// blocks in two zones, system blocks from the top, data from the bottom.
TEST(J90ZoneArea, WorkedExample) {
  Zone3X z(0x32);
  const ZoneAreaResult r = WriteZoneArea(z.job);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.capacitySectors, 1000u * 256);
  EXPECT_EQ(r.zones, 2);
  const uint16_t sys[7] = {1023, 1022, 1021, 1020, 1019, 1018, 1017};
  EXPECT_TRUE(std::equal(sys, sys + 7, r.systemBlocks));
  // Zone 0: blocks 0-511, replacements 512 and 513, flash address of 514,
  // table in 1016; zone 1: 515-1002, replacements 1003, 1004 (1005 by
  // address), table in 1015; 1006-1014 left for the free list.
  EXPECT_EQ(r.zoneTables, (std::vector<uint16_t>{1016, 1015}));
  ASSERT_EQ(r.dataBlocks.size(), 1000u);
  EXPECT_EQ(r.dataBlocks[511], 511);
  EXPECT_EQ(r.dataBlocks[512], 515);
  EXPECT_EQ(r.listedFree, 9);
  EXPECT_EQ(z.good, 0);

  const Bytes info = z.store.Slice(1023 * 256, 0, 64);
  const Bytes want = {0x5A, 0xA5, 0xA5, 0x5A, 0, 0, 0, 0, 0x00, 0x03, 0xE8, 0x00, 0x03, 0xF9, 0xFF, 0xFF,
                      0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x02, 0x01, 0xE8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x33,
                      0xFF, 0xFF, 0x03, 0xFE, 0x03, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x0A, 0x35, 0xFD, 0xFF, 0xFF,
                      0xFF, 0xFF, 0xFF, 0xFF, 0x38, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(info, want);
  EXPECT_EQ(z.store.Slice(1023 * 256, 1984, 64), want);  // repeated over the page
  EXPECT_EQ(z.store.Slice(1023 * 256, 2048 + 48, 6), Spare({0x80, 0, 0, 0, 0x80, 0xF0}));

  const uint32_t dir = 1022 * 256;
  EXPECT_EQ(z.store.Slice(dir, 0, 6), Bytes({0x03, 0xF8, 0x03, 0xF7, 0, 0}));
  EXPECT_EQ(z.store.Slice(dir, 199, 3), Bytes({0x00, 0xFF, 0xFF}));
  EXPECT_EQ(z.store.Slice(dir, 231, 2), Bytes({0xFF, 0x00}));
  const Bytes rec = {0, 0, 0x00, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0xFC, 0, 0, 0x03, 0xFB, 0, 0, 0x03, 0xFA};
  EXPECT_EQ(z.store.Slice(dir, 512, rec.size()), rec);
  EXPECT_EQ(z.store.Slice(dir, 512 + 15 * 32, rec.size()), rec);
  EXPECT_EQ(z.store.Slice(dir, 2048 + 16, 6), Spare({0x40, 0, 0, 0x01, 0x41, 0xF0}));

  // Zone tables: big-endian entries, the zone record twice, zone in the spare.
  const uint32_t t1 = 1015 * 256;
  EXPECT_EQ(z.store.Slice(t1, 0, 4), Bytes({0x02, 0x03, 0x02, 0x04}));
  EXPECT_EQ(z.store.Slice(t1, 2 * 487, 4), Bytes({0x03, 0xEA, 0xFF, 0xFF}));
  EXPECT_EQ(z.store.Slice(t1, 1024 + 194, 8), Bytes({0x03, 0xEB, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0xEC}));
  EXPECT_EQ(z.store.Slice(t1, 1024 + 218, 4), Bytes({0x00, 0x00, 0xFB, 0x40}));  // block 1005 x 64
  EXPECT_EQ(z.store.Slice(t1, 1280 + 218, 4), Bytes({0x00, 0x00, 0xFB, 0x40}));
  EXPECT_EQ(z.store.Slice(t1, 1024 + 236, 6), Bytes({0xFF, 0, 0, 0, 0, 0}));
  EXPECT_EQ(z.store.Slice(t1, 2048, 6), Spare({0x10, 0, 0, 0x01, 0x11, 0xF0}));
  EXPECT_EQ(z.store.Slice(t1, 1536, 4), Bytes({0, 0, 0, 0}));

  // Data marks: zone, index (index 256 and up adds 1 to the first byte).
  EXPECT_EQ(z.store.Slice(515 * 256, 2048, 6), Spare({0x02, 0x00, 0, 0, 0x02, 0xF0}));
  EXPECT_EQ(z.store.Slice((515 + 300) * 256, 2048 + 32, 6), Spare({0x03, 0x2C, 0, 0, 0x2F, 0xF0}));
  EXPECT_EQ(z.store.Slice(0, 0, 4), Bytes({0xFF, 0xFF, 0xFF, 0xFF}));

  // Free list: sector 8 of the information block.
  EXPECT_EQ(z.store.Slice(1023 * 256 + 8, 0, 20),
            Bytes({0x03, 0xEE, 0x03, 0xEF, 0x03, 0xF0, 0x03, 0xF1, 0x03, 0xF2, 0x03, 0xF3, 0x03, 0xF4, 0x03, 0xF5,
                   0x03, 0xF6, 0xFF, 0xFF}));
  EXPECT_TRUE(z.store.Get(1023 * 256 + 16).empty());
}

// 0x33 keeps no flash address in its zone record: one block fewer per zone.
TEST(J90ZoneArea, Chip33TakesNoAddressBlock) {
  Zone3X z(0x33);
  const ZoneAreaResult r = WriteZoneArea(z.job);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.dataBlocks[512], 514);
  EXPECT_EQ(z.store.Slice(1016 * 256, 1024 + 218, 4), Bytes({0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(r.listedFree, 11);
}

// A failed directory write ends the area there, and so does a free-list
// page that does not take: the controller would read the blocks it lists
// from a page that does not hold them. Bad blocks are never taken.
TEST(J90ZoneArea, FailedWritesAndBadBlocks) {
  {
    Zone3X z(0x32);
    z.store.failAt = 1022 * 256;
    const ZoneAreaResult r = WriteZoneArea(z.job);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errorCode, RESULT_PREFORMAT);
    EXPECT_TRUE(z.store.Get(1023 * 256).empty());
  }
  {
    Zone3X z(0x32);
    z.store.failAt = 1023 * 256 + 8;  // the free list's first page
    std::string log;
    z.job.log = [&log](const std::string& s) { log += s; };
    const ZoneAreaResult r = WriteZoneArea(z.job);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errorCode, RESULT_PREFORMAT);
    EXPECT_EQ(log, "\t### Error: Free-list write failed.\r\n");
  }
  {
    Zone3X z(0x32);
    for (uint32_t b : {0u, 7u, 1023u, 700u}) z.map[b / 8] &= uint8_t(~(1u << (b % 8)));
    z.good = 1020;
    const ZoneAreaResult r = WriteZoneArea(z.job);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.systemBlocks[0], 1022);
    EXPECT_EQ(r.dataBlocks[0], 1);
    for (uint16_t b : r.dataBlocks) EXPECT_TRUE(b != 0 && b != 7 && b != 700 && b != 1023) << b;
  }
}

TEST(J90LinkArea, UnitCounts) {
  struct Case {
    bool five, small;
    uint32_t total, good;
    uint16_t units;
  } cases[] = {
      {false, true, 4096, 4096, 1000},   // U 8: 500 x 8 / 4
      {false, true, 4096, 4095, 1000},   // 1 bad within 2 x 8
      {false, true, 4096, 3496, 853},    // 600 bad: allowance 14, (4000 - 586) / 4
      {false, false, 8192, 8192, 1968},  // 492 x 16 / 4
      {false, false, 8192, 7000, 1716},  // 1192 bad: allowance 192 - 8, (7872 - 1008) / 4
      {true, false, 4096, 4096, 980},    // 245 per 1024 blocks from 3072 up
      {true, false, 2048, 2048, 460},    // 230 per 1024 below
      {true, false, 4096, 3996, 955},    // 100 bad: 25 units fewer
      {true, false, 1024, 0, 0},         // would wrap: none
  };
  for (const Case& c : cases) {
    const uint16_t u = c.five ? UnitCount5X(c.total, c.good) : UnitCount4X(c.total, c.good, c.small);
    EXPECT_EQ(u, c.units) << c.total << "/" << c.good;
  }
}

// A 4X flash of 4096 blocks (one run, Samsung 0x76 with third ID byte 0x20).
struct Link4096 {
  std::vector<uint8_t> map = std::vector<uint8_t>(16384, 0);
  uint8_t ids[512];
  Store store;
  LinkAreaJob job;
  Link4096(Variant v, uint8_t device, uint8_t f, uint32_t blocks, uint16_t pages) {
    std::fill(map.begin(), map.begin() + blocks / 8, 0xFF);
    std::memset(ids, 0xFF, sizeof ids);
    const uint8_t e[4] = {0, f, 0xEC, device};
    std::memcpy(ids, e, 4);
    job.variant = v;
    job.chipCode = v == Variant::K4X ? 0x41 : 0x53;
    job.pagesPerBlock = pages;
    job.param0 = 0x33;
    job.totalBlocks = blocks;
    job.goodBlocks = blocks - 1;  // the BACKUP block is out of the map by now
    job.smallBlock = pages == 32;
    job.writeSector = [this](uint32_t s, const uint8_t* p) { return store.Write(s, p, 1024); };
  }
  Bytes Ref(uint32_t block) const {
    const uint32_t s = block * job.pagesPerBlock;
    return {uint8_t(s >> 16), uint8_t(s >> 8), uint8_t(s), uint8_t((s >> 16) ^ (s >> 8) ^ s)};
  }
  Bytes Spare(uint32_t sector) const { return store.Slice(sector, 512, 6); }
};

// 4096 good blocks of 32 sectors: 1000 units in two zones, all whole groups.
TEST(J90LinkArea, WorkedExample4X) {
  Link4096 f(Variant::K4X, 0x76, 0x20, 4096, 32);
  PartialBlockPool pool(Variant::K4X, 4096, 4096, 1);
  ASSERT_TRUE(pool.Classify(f.map.data(), f.ids));
  const LinkAreaResult r = WriteLinkArea(f.job, pool);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.unitCount, 1000);
  EXPECT_EQ(r.zones, 2);
  EXPECT_EQ(r.capacitySectors, 128000u);
  EXPECT_EQ(r.extraPerZone, 0u);
  // The singles list (4064-4067 from group 1016, 4088-4093) is handed out
  // from its end: S0 4093, tables 4092 and 4091, G 4090, R1-R5 4089, 4088,
  // 4067, 4066, 4065; I0 4095 and V 4094 were held back.
  EXPECT_EQ(r.s0, 4093);
  EXPECT_EQ(r.zoneTables, (std::vector<uint32_t>{4092, 4091}));
  EXPECT_EQ(r.dir, 4090);
  EXPECT_EQ((std::vector<int64_t>(r.r, r.r + 5)), (std::vector<int64_t>{4089, 4088, 4067, 4066, 4065}));
  EXPECT_EQ(r.i0, 4095);
  EXPECT_EQ(r.v, 4094);
  EXPECT_EQ(r.w, -1);
  EXPECT_EQ(r.listedGroups, 17u);  // groups 1000-1015 and 1021
  EXPECT_EQ(r.listedItems, 0u);

  // Zone tables: groups from the bottom; the replacement units from the top.
  const uint32_t t0 = 4092 * 32, t1 = 4091 * 32;
  EXPECT_EQ(f.store.Slice(t0, 0, 4), Bytes({0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(f.store.Slice(t0 + 1, 510, 2), Bytes({0x01, 0xFF}));
  EXPECT_EQ(f.store.Slice(t1, 0, 2), Bytes({0x02, 0x00}));
  EXPECT_EQ(f.store.Slice(t1 + 1, 2 * 231, 4), Bytes({0x03, 0xE7, 0xFF, 0xFF}));  // unit 487, then none
  EXPECT_EQ(f.Spare(t0), Bytes({0x10, 0, 0, 0, 0x10, 0xF0}));
  EXPECT_EQ(f.Spare(t0 + 1), Bytes({0x10, 0x01, 0, 0, 0x11, 0xF0}));
  EXPECT_EQ(f.Spare(t0 + 3), Bytes({0x10, 0x02, 0, 0, 0x12, 0xF0}));
  EXPECT_TRUE(f.store.Get(t0 + 2).empty());
  Bytes link = f.store.Slice(t0 + 3, 0, 512);
  EXPECT_EQ(Bytes(link.begin() + 440, link.begin() + 456), Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                                   0x03, 0xF9, 0x03, 0xFA, 0xFF, 0xFF, 0xFF, 0xFF}));
  for (int k = 0; k < 3; ++k) EXPECT_EQ(Bytes(link.begin() + 456 + 4 * k, link.begin() + 460 + 4 * k), f.Ref(4093));
  EXPECT_EQ(Bytes(link.begin() + 468, link.begin() + 480), Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                                  0, 0, 0}));
  // Data marks: unit index, zone.
  EXPECT_EQ(f.Spare(812 * 4 * 32), Bytes({0x01, 0x2C, 0x01, 0x00, 0x2C, 0xF0}));  // zone 1 unit 300

  // Zone directory at G + 1: references, copied into the second half.
  const Bytes dir = f.store.Slice(4090 * 32 + 1, 0, 512);
  Bytes refs = f.Ref(4092);
  const Bytes r1 = f.Ref(4091);
  refs.insert(refs.end(), r1.begin(), r1.end());
  EXPECT_EQ(Bytes(dir.begin(), dir.begin() + 8), refs);
  EXPECT_EQ(Bytes(dir.begin() + 256, dir.begin() + 264), refs);
  EXPECT_EQ(f.Spare(4090 * 32 + 1), Bytes({0x40, 0, 0, 0, 0x40, 0xF0}));

  // List header at R4 + 1: 17 groups, list positions 48 and 48, one single
  // (4064) that stands in the header itself.
  Bytes hdr = {0, 0, 0x00, 0x11, 0x00, 0x30, 0x00, 0x30, 0, 0, 0, 0};
  for (uint32_t b : {4089u, 4088u, 4064u}) {
    const Bytes x = f.Ref(b);
    hdr.insert(hdr.end(), x.begin(), x.end());
  }
  hdr.insert(hdr.end(), 8, 0xFF);
  EXPECT_EQ(f.store.Slice(4066 * 32 + 1, 0, 32), hdr);
  EXPECT_EQ(f.store.Slice(4066 * 32 + 1, 480, 32), hdr);
  EXPECT_EQ(f.Spare(4066 * 32 + 1), Bytes({0x20, 0, 0, 0, 0x20, 0xF0}));

  // Information page at I0 + 1 and I0 + 3.
  Bytes info = {0x5A, 0xA5, 0xA5, 0x5A, 0, 0, 0, 0, 0x00, 0x01, 0xF4, 0x00};
  for (Bytes x : {f.Ref(4094), f.Ref(4067)}) info.insert(info.end(), x.begin(), x.end());
  const Bytes mid = {0x00, 0x02, 0x01, 0xE8, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x09, 0x00, 0x33, 0xFF, 0xFF};
  info.insert(info.end(), mid.begin(), mid.end());
  for (Bytes x : {f.Ref(4090), f.Ref(4065)}) info.insert(info.end(), x.begin(), x.end());
  const Bytes tail = {0x00, 0x06, 0x95, 0xFF};
  info.insert(info.end(), tail.begin(), tail.end());
  const Bytes r4 = f.Ref(4066);
  info.insert(info.end(), r4.begin(), r4.end());
  info.push_back(0x0B);  // 9 + 2 x one link page
  info.insert(info.end(), 13, 0xFF);
  ASSERT_EQ(info.size(), 64u);
  EXPECT_EQ(f.store.Slice(4095 * 32 + 1, 0, 64), info);
  EXPECT_EQ(f.store.Slice(4095 * 32 + 3, 448, 64), info);
  EXPECT_EQ(f.Spare(4095 * 32 + 3), Bytes({0x80, 0, 0, 0, 0x80, 0xF0}));

  // List pages from I0 + 7: the whole groups, then the (empty) link list.
  const uint32_t lp = 4095 * 32 + 7;
  EXPECT_EQ(f.store.Slice(lp, 0, 4), Bytes({0x03, 0xE8, 0x03, 0xE9}));
  EXPECT_EQ(f.store.Slice(lp, 30, 6), Bytes({0x03, 0xF7, 0x03, 0xFD, 0xFF, 0xFF}));
  EXPECT_EQ(f.Spare(lp), Bytes({0x80, 0x0F, 0, 0, 0x8F, 0xF0}));
  EXPECT_EQ(f.store.Slice(lp + 2, 188, 8), Bytes({0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(f.Spare(lp + 2), Bytes({0x80, 0xF0, 0, 0, 0x70, 0xF0}));
  EXPECT_TRUE(f.store.Get(lp + 4).empty());
}

// Once a zone's 48 link slots are taken its link entries go on the shared
// overflow list: table value 0x8030 for the first, list position 48 (byte 192
// of the first link-list page); the list header counts them.
TEST(J90LinkArea, LinkSlotsOverflowToTheList) {
  Link4096 f(Variant::K4X, 0x76, 0x20, 4096, 32);
  for (uint32_t byte = 0; byte < 300; ++byte) f.map[byte] = 0xEE;  // 600 groups of three (bad block 0)
  f.job.goodBlocks = 4096 - 600;
  PartialBlockPool pool(Variant::K4X, 4096, 4096, 1);
  ASSERT_TRUE(pool.Classify(f.map.data(), f.ids));
  const LinkAreaResult r = WriteLinkArea(f.job, pool);
  ASSERT_TRUE(r.ok) << int(r.errorCode);
  EXPECT_EQ(r.unitCount, 853);
  EXPECT_EQ(r.extraPerZone, 32u);
  ASSERT_GT(r.overflow, 0u);

  // Zone 0: 32 link units, the whole groups, then link units again.
  const uint32_t t0 = uint32_t(r.zoneTables[0]) * 32;
  Bytes table = f.store.Slice(t0, 0, 512);
  const Bytes second = f.store.Slice(t0 + 1, 0, 512);
  table.insert(table.end(), second.begin(), second.end());
  const Bytes link = f.store.Slice(t0 + 3, 0, 512);
  uint32_t firstOverflow = 0, slotsSeen = 0;
  for (uint32_t idx = 0; idx < 512; ++idx) {
    const uint16_t v = qel::GetBE16(&table[2 * idx]);
    if (idx < 32) {
      EXPECT_EQ(v, 0x8000 + idx) << idx;
    }
    if (v >= 0x8000 && v < 0x8030) ++slotsSeen;
    if (v == 0x8030) firstOverflow = idx;
  }
  EXPECT_EQ(slotsSeen, 48u);
  ASSERT_GT(firstOverflow, 0u);
  // The overflow entry's unit is marked at its first block like any other.
  const uint32_t i0 = uint32_t(r.i0) * 32;
  const Bytes entry = f.store.Slice(i0 + 7, 192, 4);
  LinkEntry e;
  std::copy(entry.begin(), entry.end(), e.b.begin());
  const uint32_t first = ExpandLinkEntry(e)[0];
  EXPECT_EQ(r.units[firstOverflow][0], first);
  EXPECT_EQ(f.Spare(first * 32), Bytes({uint8_t(firstOverflow >> 8), uint8_t(firstOverflow), 0, 0,
                                        uint8_t((firstOverflow >> 8) ^ firstOverflow), 0xF0}));
  EXPECT_EQ(f.store.Slice(i0 + 7, 0, 192), Bytes(192, 0));
  // The header: first unassigned position after the overflow entries.
  const uint32_t hdr = uint32_t(r.r[3]) * 32 + 1;
  EXPECT_EQ(qel::GetBE16(f.store.Slice(hdr, 4, 2).data()), 48 + r.overflow);
  EXPECT_EQ(qel::GetBE16(f.store.Slice(hdr, 6, 2).data()), 48 + r.overflow + r.unassigned);
  // No whole group is left: the link list starts right at I0 + 7.
  EXPECT_EQ(f.store.Slice(i0 + 1, 28, 2), Bytes({0x00, 0x07}));
  // No block in two units, no unit with a block of an unusable group.
  std::vector<uint32_t> all;
  for (const auto& u : r.units) all.insert(all.end(), u.begin(), u.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  for (uint32_t b : all) EXPECT_FALSE(b < 2400 && b % 4 == 0) << b;  // block 0 of the groups of three
}

// 5X on 32-sector blocks: every zone-table value is a whole group, the link
// slots stay empty; the list header names its eighteen groups and the
// first blocks of the even ones carry 0-7 in their spare.
TEST(J90LinkArea, FiveXSmallBlocksUseWholeGroupsOnly) {
  Link4096 f(Variant::K5X, 0x76, 0x20, 4096, 32);
  for (uint32_t byte = 0; byte < 4; ++byte) f.map[byte] = 0x3C;  // B pairs that could link
  f.job.goodBlocks = 4096 - 16;
  PartialBlockPool pool(Variant::K5X, 4096, 4096, 1);
  ASSERT_TRUE(pool.Classify(f.map.data(), f.ids));
  ASSERT_FALSE(pool.FrontArea().empty());
  const LinkAreaResult r = WriteLinkArea(f.job, pool);
  ASSERT_TRUE(r.ok);
  for (uint32_t t : r.zoneTables) {
    for (uint32_t half = 0; half < 2; ++half) {
      const Bytes tab = f.store.Slice(t * 32 + half, 0, 512);
      for (size_t k = 0; k < 512; k += 2) EXPECT_TRUE(tab[k] == 0xFF || !(tab[k] & 0x80)) << k;
    }
    const Bytes link = f.store.Slice(t * 32 + 3, 0, 512);
    EXPECT_EQ(Bytes(link.begin() + 256, link.begin() + 448), Bytes(192, 0xFF));
    EXPECT_EQ(link[496], 0);
  }
  ASSERT_EQ(r.headerGroups.size(), 18u);
  const Bytes hdr = f.store.Slice(uint32_t(r.r[3]) * 32 + 1, 0, 64);
  for (uint32_t k = 0; k < 18; ++k) EXPECT_EQ(qel::GetBE16(&hdr[12 + 2 * k]), r.headerGroups[k]);
  EXPECT_EQ(Bytes(hdr.begin() + 48, hdr.end()), Bytes(16, 0));
  for (uint32_t k = 0; k < 8; ++k)
    EXPECT_EQ(f.Spare(4 * r.headerGroups[2 * k] * 32), Bytes({uint8_t(k), 0, 0, 0, uint8_t(k), 0xF0}));
  EXPECT_TRUE(f.store.Get(4 * r.headerGroups[1] * 32).empty());
  for (uint32_t q = 0; q < 4; ++q)
    EXPECT_EQ(f.Spare((4 * r.headerGroups[17] + q) * 32), Bytes({0xFF, 0x01, 0xFF, 0x01, 0x00, 0xF0}));
  // The unused link entries stand on the list for the firmware.
  EXPECT_EQ(r.unassigned, uint32_t(pool.FrontArea().size()) - 1);  // one went to the singles list
}

// 5X information page: the flash-type byte from ID0, else by chip count,
// with bit 0 for chips 0x53/0x54 under ID13; byte 23 the half unit count,
// byte 50 the zone count.
TEST(J90LinkArea, FiveXInformationBytes) {
  struct Case {
    uint8_t chip, id0, id13, type;
  } cases[] = {
      {0x51, 0, 0, 0x94}, {0x53, 0, 1, 0x95}, {0x51, 0, 1, 0x94}, {0x54, 2, 1, 0x99}, {0x53, 7, 0, 0x9C},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.chip));
    Link4096 f(Variant::K5X, 0xDA, '$', 8192, 64);
    f.job.chipCode = c.chip;
    f.job.id0 = c.id0;
    f.job.id13 = c.id13;
    PartialBlockPool pool(Variant::K5X, 8192, 8192, 1);
    ASSERT_TRUE(pool.Classify(f.map.data(), f.ids));
    const LinkAreaResult r = WriteLinkArea(f.job, pool);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.unitCount, 1960);
    const Bytes info = f.store.Slice(uint32_t(r.i0) * 64 + 1, 0, 64);
    EXPECT_EQ(info[44], c.type);
    EXPECT_EQ(info[21], 4);
    EXPECT_EQ(info[22], 0);
    EXPECT_EQ(info[23], uint8_t(980));  // 1960 / 2, low byte
    EXPECT_EQ(info[50], 4);
    EXPECT_EQ(qel::GetBE32(&info[8]), 1960u * 4 * 64);
  }
}

// With three singles or fewer before the list header the 5X drops them:
// bytes 10-11 are 0 and bytes 20-31 hold group numbers, not references.
TEST(J90LinkArea, FiveXDropsThreeSingles) {
  Link4096 f(Variant::K5X, 0x76, 0x20, 4096, 32);
  PartialBlockPool pool(Variant::K5X, 4096, 4096, 1);
  ASSERT_TRUE(pool.Classify(f.map.data(), f.ids));
  const LinkAreaResult r = WriteLinkArea(f.job, pool);
  ASSERT_TRUE(r.ok);
  const Bytes hdr = f.store.Slice(uint32_t(r.r[3]) * 32 + 1, 0, 64);
  EXPECT_EQ(qel::GetBE16(&hdr[10]), 0);
  EXPECT_EQ(qel::GetBE16(&hdr[20]), r.headerGroups[4]);
  EXPECT_EQ(r.listedItems, 0u);
  EXPECT_TRUE(pool.Items().empty());
}

// A list too long for the information block continues in W (the block held
// for V, V taken anew), with the toggle set in its spares. Here: 32768 blocks
// of 32 sectors of which the tables use about 3000 groups, leaving over 5000
// whole groups, 21 list pages of them.
TEST(J90LinkArea, ListPagesContinueInASecondBlock) {
  Link4096 f(Variant::K5X, 0xD3, '$', 32768, 32);
  f.job.goodBlocks = 32768 - 19360;
  PartialBlockPool pool(Variant::K5X, 32768, 32768, 1);
  ASSERT_TRUE(pool.Classify(f.map.data(), f.ids));
  const uint32_t heldBefore = pool.HeldBefore();
  const LinkAreaResult r = WriteLinkArea(f.job, pool);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.unitCount, 3000);
  EXPECT_GT(r.listedGroups, 256u * 13);
  ASSERT_GE(r.w, 0);
  EXPECT_NE(uint32_t(r.w), heldBefore);  // the 5X's held item receives nothing
  EXPECT_NE(r.v, r.w);
  EXPECT_EQ(f.store.Slice(uint32_t(r.i0) * 32 + 1, 24, 4), f.Ref(uint32_t(r.w)));
  EXPECT_EQ(f.Spare(uint32_t(r.i0) * 32 + 31), Bytes({0x80, 0x0F, 0, 0, 0x8F, 0xF0}));
  EXPECT_EQ(f.Spare(uint32_t(r.w) * 32 + 1), Bytes({0x80, 0x0F, 0, 0x01, 0x8E, 0xF0}));
  // 21 group pages: 13 in I0, 8 in W, then the link list in W.
  EXPECT_EQ(f.Spare(uint32_t(r.w) * 32 + 17), Bytes({0x80, 0xF0, 0, 0x01, 0x71, 0xF0}));
}

TEST(J90LinkArea, FailedWriteOrNoUnitsFails) {
  {
    Link4096 f(Variant::K4X, 0x76, 0x20, 4096, 32);
    f.store.failAt = 4090 * 32 + 1;  // the zone directory
    PartialBlockPool pool(Variant::K4X, 4096, 4096, 1);
    ASSERT_TRUE(pool.Classify(f.map.data(), f.ids));
    const LinkAreaResult r = WriteLinkArea(f.job, pool);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errorCode, RESULT_PREFORMAT);
    EXPECT_TRUE(f.store.Get(4095 * 32 + 1).empty());
  }
  {
    // A flash kind the 4X does not classify: nothing but the held byte.
    Link4096 f(Variant::K4X, 0x75, 0x00, 4096, 32);
    PartialBlockPool pool(Variant::K4X, 4096, 4096, 1);
    ASSERT_TRUE(pool.Classify(f.map.data(), f.ids));
    const LinkAreaResult r = WriteLinkArea(f.job, pool);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errorCode, RESULT_PREFORMAT);
  }
}

}  // namespace
