// The simulated NAND and its flash-access firmware model the device: what
// was programmed stays, erase gives 0xFF, bad blocks stay bad.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "settings/byte_order.h"
#include "flash_fixture.h"
#include "sim/flash_firmware.h"
#include "sim/nand.h"

namespace {

using qeltest::Id;

// With 2048-byte pages this gives 4 sectors per page, 32 per block and 512 per CE, so CE 1 starts
// at sector 512 and the extended blocks lie past sector 1023. The sector numbers in the firmware
// tests are worked out from these figures by hand and must change with them.
sim::NandGeometry Small(uint32_t pageSize = 2048) {
  sim::NandGeometry g;
  g.ceCount = 2;
  g.blocksPerCe = 16;
  g.extendedBlocksPerCe = 2;
  g.pagesPerBlock = 8;
  g.pageSize = pageSize;
  return g;
}

TEST(SimNand, ProgramAndsEraseRestoresAndReprogrammingIsRecorded) {
  sim::NandArray n(Small());
  std::vector<uint8_t> d(2048), s(64);
  ASSERT_EQ(n.ReadPage({1, 3, 2}, d.data(), s.data()), sim::NandResult::Ok);
  EXPECT_EQ(d, std::vector<uint8_t>(2048, 0xFF));
  EXPECT_EQ(n.StoredPages(), 0u);  // reading costs nothing

  // All four sectors get a first program here, and only sector 1 is programmed again below, so
  // exactly one reprogram is expected. Its spare slot takes 0x3C twice, and ANDing equal bytes
  // leaves s[16] unchanged.
  std::vector<uint8_t> a(512 * 4, 0xF0), slots(64, 0x3C);
  ASSERT_EQ(n.ProgramSectors({1, 3, 2}, 0, 4, a.data(), slots.data()), sim::NandResult::Ok);
  std::vector<uint8_t> b(512, 0x0F);
  ASSERT_EQ(n.ProgramSectors({1, 3, 2}, 1, 1, b.data(), slots.data()), sim::NandResult::Ok);
  ASSERT_EQ(n.ReadPage({1, 3, 2}, d.data(), s.data()), sim::NandResult::Ok);
  EXPECT_EQ(d[0], 0xF0);
  EXPECT_EQ(d[512], 0x00);  // 0xF0 & 0x0F: bits only go down
  EXPECT_EQ(s[16], 0x3C);
  ASSERT_EQ(n.Reprograms().size(), 1u);
  EXPECT_EQ(n.Reprograms()[0].sector, 1u);
  EXPECT_EQ(n.StoredPages(), 1u);

  ASSERT_EQ(n.EraseBlock(1, 3), sim::NandResult::Ok);
  ASSERT_EQ(n.ReadPage({1, 3, 2}, d.data(), s.data()), sim::NandResult::Ok);
  EXPECT_EQ(d, std::vector<uint8_t>(2048, 0xFF));
  EXPECT_EQ(n.StoredPages(), 0u);
  ASSERT_EQ(n.ProgramSectors({1, 3, 2}, 1, 1, b.data(), nullptr), sim::NandResult::Ok);
  EXPECT_EQ(n.Reprograms().size(), 1u);  // after an erase it is a first program again
  // Both calls step just outside the geometry: CE 2 where only 0 and 1 exist, then sectors 3 and 4
  // of a page whose last sector is 3.
  EXPECT_EQ(n.ReadPage({2, 0, 0}, d.data(), s.data()), sim::NandResult::Fail);
  EXPECT_EQ(n.ProgramSectors({0, 0, 0}, 3, 2, b.data(), nullptr), sim::NandResult::Fail);
}

// Uniform sectors (erased data behind a marker, zero-filled tables) and
// sectors of mixed bytes, in either order on one page, read back as a plain
// AND of everything programmed since the erase, at every page size.
TEST(SimNand, MixedSectorsOfAPageReadBackAsProgrammed) {
  for (uint32_t pageSize : {512u, 2048u, 8192u}) {
    SCOPED_TRACE(pageSize);
    sim::NandArray n(Small(pageSize));
    const sim::NandGeometry& g = n.Geometry();
    const uint32_t spp = g.SectorsPerPage(), slot = g.SpareSlot();
    std::vector<uint8_t> want(pageSize, 0xFF), wantSpare(g.SpareSize(), 0xFF);
    // Programs one sector and applies the same AND to the expected page, so want and wantSpare
    // follow the array step by step. Only page 3 is mirrored, as it is the page read back. A
    // failing ASSERT leaves the lambda alone, and the test body carries on.
    auto program = [&](uint32_t page, uint32_t sector, const std::vector<uint8_t>& bytes, uint8_t spareByte) {
      const std::vector<uint8_t> spare(slot, spareByte);
      ASSERT_EQ(n.ProgramSectors({0, 5, page}, sector, 1, bytes.data(), spare.data()), sim::NandResult::Ok);
      if (page != 3) return;
      for (uint32_t i = 0; i < 512; ++i) want[sector * 512 + i] &= bytes[i];
      for (uint32_t i = 0; i < slot; ++i) wantSpare[sector * slot + i] &= spareByte;
    };
    std::vector<uint8_t> mixed(512);
    for (uint32_t i = 0; i < 512; ++i) mixed[i] = uint8_t(i * 7 + 1);
    // Byte 511 would otherwise be 0xFA (511 * 7 + 1 = 3578, modulo 256) against 0x01 at byte 0.
    // Making them equal means that a check of the two ends alone would take this sector for a
    // uniform one.
    mixed[511] = mixed[0];  // equal ends: only the middle differs
    program(3, 0, std::vector<uint8_t>(512, 0xF0), 0x7E);
    program(3, 0, std::vector<uint8_t>(512, 0x3C), 0xFF);
    if (spp > 2) program(3, 1, std::vector<uint8_t>(512, 0x00), 0x00);
    program(3, spp - 1, mixed, 0xA5);  // the same sector when a page holds one
    if (spp > 2) program(3, 2, mixed, 0xFF);
    // The last sector goes from mixed to uniform bytes, the reverse of a uniform start. On a
    // 512-byte page it is also sector 0, which by now has taken 0xF0, 0x3C, the mixed bytes and
    // 0x0F.
    program(3, spp - 1, std::vector<uint8_t>(512, 0x0F), 0xFF);

    std::vector<uint8_t> d(pageSize), s(g.SpareSize());
    ASSERT_EQ(n.ReadPage({0, 5, 3}, d.data(), s.data()), sim::NandResult::Ok);
    EXPECT_EQ(d, want);
    EXPECT_EQ(s, wantSpare);
    // With one sector per page the later programs land on the same bytes, and want[0] becomes 0x30
    // & 0x01 & 0x0F = 0, so the figure holds for larger pages only.
    if (spp > 1) {
      EXPECT_EQ(want[0], 0x30);  // 0xF0 & 0x3C
    }
    // A single-sector page takes four programs on sector 0, three of them after the first. On
    // larger pages only sector 0 and the last sector are programmed twice, which makes two.
    EXPECT_EQ(n.Reprograms().size(), spp == 1 ? 3u : 2u);
    // Any part of the page reads as that part of the whole, sector by
    // sector and across a sector boundary.
    struct Part {
      uint32_t offset, length, spareOffset, spareLength;
    };
    std::vector<Part> parts;
    for (uint32_t k = 0; k < spp; ++k) parts.push_back({k * 512, 512, k * slot, slot});
    // Neither offset is aligned: data starts inside sector 0 and spare inside slot 0, and both run
    // to the end of the page. On pages of several sectors this crosses every boundary.
    parts.push_back({300, pageSize - 300, 5, g.SpareSize() - 5});
    for (const Part& part : parts) {
      std::vector<uint8_t> pd(part.length), ps(part.spareLength);
      ASSERT_EQ(n.ReadPart({0, 5, 3}, part.offset, part.length, pd.data(), part.spareOffset, part.spareLength,
                           ps.data()),
                sim::NandResult::Ok);
      EXPECT_TRUE(std::equal(pd.begin(), pd.end(), want.begin() + part.offset)) << part.offset;
      EXPECT_TRUE(std::equal(ps.begin(), ps.end(), wantSpare.begin() + part.spareOffset)) << part.spareOffset;
    }
    // Each request ends one byte too far, the first in the data area (pageSize - 8 + 9) and the
    // second in the spare. The other area has length zero and a valid offset, so it cannot be the
    // cause of the failure.
    EXPECT_EQ(n.ReadPart({0, 5, 3}, pageSize - 8, 9, d.data(), 0, 0, nullptr), sim::NandResult::Fail);
    EXPECT_EQ(n.ReadPart({0, 5, 3}, 0, 0, nullptr, g.SpareSize() - 1, 2, s.data()), sim::NandResult::Fail);
    // Pages around the one programmed, before and after it in the block, read erased.
    for (uint32_t page : {2u, 4u, 7u}) {
      ASSERT_EQ(n.ReadPage({0, 5, page}, d.data(), s.data()), sim::NandResult::Ok);
      EXPECT_EQ(d, std::vector<uint8_t>(pageSize, 0xFF)) << page;
      EXPECT_EQ(s, std::vector<uint8_t>(g.SpareSize(), 0xFF)) << page;
    }
    EXPECT_EQ(n.StoredPages(), 1u);
    ASSERT_EQ(n.EraseBlock(0, 5), sim::NandResult::Ok);
    ASSERT_EQ(n.ReadPage({0, 5, 3}, d.data(), s.data()), sim::NandResult::Ok);
    EXPECT_EQ(d, std::vector<uint8_t>(pageSize, 0xFF));
  }
}

TEST(SimNand, FactoryBadBlocksNeverHeal) {
  sim::NandArray n(Small());
  n.MarkFactoryBad(0, 4);
  std::vector<uint8_t> d(2048), s(64), d2(2048), s2(64);
  ASSERT_EQ(n.ReadPage({0, 4, 0}, d.data(), s.data()), sim::NandResult::Ok);
  EXPECT_EQ(s, std::vector<uint8_t>(64, 0x00));
  uint8_t part[512], partSpare[16];
  ASSERT_EQ(n.ReadPart({0, 4, 0}, 1024, 512, part, 32, 16, partSpare), sim::NandResult::Ok);
  EXPECT_TRUE(std::equal(part, part + 512, d.begin() + 1024));
  EXPECT_EQ(std::vector<uint8_t>(partSpare, partSpare + 16), std::vector<uint8_t>(16, 0x00));
  EXPECT_NE(d, std::vector<uint8_t>(2048, 0x00));  // scrambled, not blank, not zero
  EXPECT_EQ(n.EraseBlock(0, 4), sim::NandResult::Fail);
  // Programming 0xFF would clear no bit even in a good block, so the failure must come from the
  // block being bad and not from the data.
  std::vector<uint8_t> ones(2048, 0xFF);
  EXPECT_EQ(n.ProgramSectors({0, 4, 0}, 0, 4, ones.data(), ones.data()), sim::NandResult::Fail);
  // The scrambled content has to be repeatable: a second read after the refused erase and program
  // must return the same bytes as the first.
  ASSERT_EQ(n.ReadPage({0, 4, 0}, d2.data(), s2.data()), sim::NandResult::Ok);
  EXPECT_EQ(d, d2);
  EXPECT_EQ(s, s2);
  EXPECT_TRUE(n.IsFactoryBad(0, 4));
  n.ClearFaults();
  EXPECT_TRUE(n.IsFactoryBad(0, 4));
}

TEST(SimNand, InjectedFaultsHitOnlyWhereInjected) {
  sim::NandArray n(Small());
  std::vector<uint8_t> d(2048), s(64), data(2048, 0x00);
  n.InjectReadFail(0, 1, 5);
  EXPECT_EQ(n.ReadPage({0, 1, 5}, d.data(), s.data()), sim::NandResult::Fail);
  EXPECT_EQ(n.ReadPage({0, 1, 4}, d.data(), s.data()), sim::NandResult::Ok);
  // Without a page argument the fault covers the block, so page 7 fails although it was never
  // named.
  n.InjectReadFail(1, 1);
  EXPECT_EQ(n.ReadPage({1, 1, 7}, d.data(), s.data()), sim::NandResult::Fail);
  n.InjectProgramFail(0, 2, 3);
  EXPECT_EQ(n.ProgramSectors({0, 2, 3}, 0, 4, data.data(), nullptr), sim::NandResult::Fail);
  // This page matters later: its zeros keep block 2 from being blank when the erase fails, and
  // they are what CE 1 shows once it is shorted to CE 0.
  EXPECT_EQ(n.ProgramSectors({0, 2, 2}, 0, 4, data.data(), nullptr), sim::NandResult::Ok);
  n.InjectEraseFail(0, 2);
  EXPECT_EQ(n.EraseBlock(0, 2), sim::NandResult::Fail);
  EXPECT_FALSE(n.BlockErased(0, 2));  // a failed erase leaves the cells
  // The offset counts through the data area and on into the spare, so 2048 + 5 is spare byte 5.
  // The page is erased, and flipping mask 0x10 in 0xFF gives 0xEF.
  n.InjectBitFlip(1, 6, 0, 2048 + 5, 0x10);
  n.InjectBitFlip(1, 6, 0, 600, 0x01);
  ASSERT_EQ(n.ReadPage({1, 6, 0}, d.data(), s.data()), sim::NandResult::Ok);
  EXPECT_EQ(s[5], 0xEF);
  EXPECT_EQ(d[600], 0xFE);
  uint8_t sector1[512], slot0[16];
  ASSERT_EQ(n.ReadPart({1, 6, 0}, 512, 512, sector1, 0, 16, slot0), sim::NandResult::Ok);
  EXPECT_EQ(sector1[600 - 512], 0xFE);
  EXPECT_EQ(slot0[5], 0xEF);
  EXPECT_EQ(slot0[4], 0xFF);
  n.InjectReadFail(1, 6, 0);
  EXPECT_EQ(n.ReadPart({1, 6, 0}, 0, 512, sector1, 0, 0, nullptr), sim::NandResult::Fail);
  n.InjectCeShort(1, 0);
  // CE 1's own page was never programmed and would read 0xFF. The zero comes from CE 0, block 2,
  // page 2, which still holds its data because the erase above failed.
  ASSERT_EQ(n.ReadPage({1, 2, 2}, d.data(), s.data()), sim::NandResult::Ok);
  EXPECT_EQ(d[0], 0x00);  // CE 0's cells
  const sim::NandCounters c = n.Counters();
  EXPECT_EQ(c.failedPrograms, 1u);
  EXPECT_EQ(c.failedErases, 1u);
}

class SimFirmware : public qeltest::SettingsTest {};

TEST_F(SimFirmware, IdTableInEachChipCodeLayout) {
  const std::vector<sim::FlashChipId> ids = {Id({0x98, 0xD3, 0x94, 0xA5, 0x76, 0x55}), Id({0xEC, 0xDC, 0x10, 0x95, 0x54, 0x01})};
  struct Case {
    uint8_t chip;
    sim::FlashBus bus;
    std::vector<std::pair<size_t, uint8_t>> bytes;
  };
  // The offsets show the spacing of the ids: the second starts 6 bytes after the first for 0x30
  // and 0x85, 18 for 0xB3 and 9 for 0xC1. For 0x50 the spacing is 4, and the third id byte comes
  // before the first two. The 0xFF entries fall where a third id would start.
  const Case cases[] = {
      {0x30, sim::FlashBus::Byte, {{1, 0x98}, {2, 0xD3}, {7, 0xEC}, {8, 0xDC}, {13, 0xFF}, {48, 0x55}, {49, 0xAA}}},
      {0x50, sim::FlashBus::Byte, {{1, 0x94}, {2, 0x98}, {3, 0xD3}, {5, 0x10}, {6, 0xEC}, {8, 0x55}, {9, 0xAA}}},
      {0x85, sim::FlashBus::Parallel,
       {{1, 0x98}, {2, 0xD3}, {5, 0x76}, {6, 0x55}, {7, 0xEC}, {13, 0xFF}, {48, 0xAA}, {49, 0x55}}},
      {0xB3, sim::FlashBus::Byte, {{1, 0x98}, {6, 0x55}, {19, 0xEC}, {24, 0x01}, {37, 0xFF}}},
      {0xC1, sim::FlashBus::Byte, {{1, 0x98}, {10, 0xEC}, {15, 0x01}, {19, 0xFF}}},
  };
  for (const Case& c : cases) {
    uint8_t t[512];
    sim::FlashFirmware::BuildIdTable(c.chip, c.bus, ids, t);
    for (auto [i, v] : c.bytes) EXPECT_EQ(t[i], v) << std::hex << int(c.chip) << " byte " << std::dec << i;
  }
}

TEST_F(SimFirmware, PageCommandsCarryDataAndSpareSlots) {
  qeltest::FlashRigOptions o;
  o.geometry = Small();
  qeltest::FlashRig r(o);
  CFlashDrive d(r.handle);
  // Each page takes 2560 bytes of the transfer: 2048 of data, 64 of spare, then filler up to a
  // multiple of 512. The second page therefore starts at byte 2560.
  std::vector<uint8_t> w(5120);
  for (size_t i = 0; i < w.size(); ++i) w[i] = uint8_t(i * 13);
  const uint32_t sector = 5 * 8 * 4 + 4;  // block 5, page 1
  ASSERT_EQ(d.WritePages(sector, 8, w.data(), 1), 1);
  std::vector<uint8_t> data(2048), spare(64);
  ASSERT_EQ(r.Nand().ReadPage({0, 5, 2}, data.data(), spare.data()), sim::NandResult::Ok);
  EXPECT_EQ(std::memcmp(data.data(), w.data() + 2560, 2048), 0);
  EXPECT_EQ(std::memcmp(spare.data(), w.data() + 2560 + 2048, 64), 0);

  std::vector<uint8_t> one(1024);
  // One sector comes back as 512 data bytes followed by its own 16-byte slot. For sector 1 of the
  // page that slot is at 2048 + 16 in the written buffer.
  ASSERT_EQ(d.ReadSector(sector + 1, one.data(), 1), 1);
  EXPECT_EQ(std::memcmp(one.data(), w.data() + 512, 512), 0);
  EXPECT_EQ(std::memcmp(one.data() + 512, w.data() + 2048 + 16, 16), 0);

  // 4096 data bytes and 8 slots of 16 make 4224, rounded up to 4608. Sector 4 of the run is the
  // first of the second page, so its slot sits at 4096 + 64.
  std::vector<uint8_t> big(4608);
  ASSERT_EQ(d.ReadPage4K(sector, big.data(), 1), 1);  // 8 data sectors, then their spare slots
  EXPECT_EQ(std::memcmp(big.data() + 4 * 512, w.data() + 2560, 512), 0);
  EXPECT_EQ(std::memcmp(big.data() + 4096 + 4 * 16, w.data() + 2560 + 2048, 16), 0);

  // Sectors past the flash and extended blocks outside flash mode are refused.
  EXPECT_EQ(d.ReadPages(2 * 16 * 8 * 4, 4, big.data(), 1), 0);
  // Sector 1024 is the first one past the 32 normal blocks. The same read that was just refused
  // must succeed once flash mode is on.
  ASSERT_EQ(d.SetFlashMode(1), 1);
  EXPECT_EQ(d.ReadPages(2 * 16 * 8 * 4, 4, big.data(), 1), 1);
  EXPECT_TRUE(r.fw->FlashMode());
  ASSERT_EQ(d.SetAccessMode(3), 1);
  EXPECT_EQ(r.fw->AccessMode(), 3);
}

TEST_F(SimFirmware, PairCommandsInterleaveTheChips) {
  qeltest::FlashRigOptions o;
  o.chip = 0x75;
  o.bus = sim::FlashBus::Parallel;
  o.geometry = Small();
  qeltest::FlashRig r(o);
  CFlashDrive d(r.handle);
  std::vector<uint8_t> w(4608, 0xFF);
  // Even bytes go to the first address's chip and odd bytes to the second's. Each chip gets 2112
  // bytes, data then spare, so spare[63] of the first comes from w[2 * 2111].
  for (uint32_t k = 0; k < 2112; ++k) {
    w[2 * k] = 0xA0;
    w[2 * k + 1] = 0x0B;
  }
  // Both addresses mean block 2 of their CE: sector 64 on CE 0, and sector 576 on CE 1, whose
  // blocks follow the 16 of CE 0.
  const uint32_t a = 2 * 8 * 4, b = (16 + 2) * 8 * 4;
  ASSERT_EQ(d.WritePagePair(a, b, w.data(), 1), 1);
  std::vector<uint8_t> data(2048), spare(64);
  ASSERT_EQ(r.Nand().ReadPage({0, 2, 0}, data.data(), spare.data()), sim::NandResult::Ok);
  EXPECT_EQ(data[100], 0xA0);
  EXPECT_EQ(spare[63], 0xA0);
  ASSERT_EQ(r.Nand().ReadPage({1, 2, 0}, data.data(), spare.data()), sim::NandResult::Ok);
  EXPECT_EQ(data[100], 0x0B);
  std::vector<uint8_t> back(4608, 0);
  ASSERT_EQ(d.ReadPagePair(a, b, back.data(), 1), 1);
  EXPECT_EQ(std::memcmp(back.data(), w.data(), 4224), 0);
  ASSERT_EQ(d.EraseBlockPair(a, b), 1);
  EXPECT_TRUE(r.Nand().BlockErased(0, 2));
  EXPECT_TRUE(r.Nand().BlockErased(1, 2));
}

TEST_F(SimFirmware, FirmwareScanStatusPerBlock) {
  qeltest::FlashRigOptions o;
  o.chip = 0x92;
  o.geometry = Small();
  qeltest::FlashRig r(o);
  sim::NandArray& n = r.Nand();
  n.MarkFactoryBad(0, 1);
  // Each block differs in one way: 0 stays blank, 1 is factory bad, 2 has data in its first page,
  // 3 in its last, and 4 fails to read in its last. A status thus tells which pages the scan
  // looked at.
  std::vector<uint8_t> data(2048, 0x55), slots(64, 0xFF);
  n.ProgramSectors({0, 2, 0}, 0, 4, data.data(), slots.data());
  n.ProgramSectors({0, 3, 7}, 0, 4, data.data(), slots.data());
  n.InjectReadFail(0, 4, 7);
  CFlashDrive d(r.handle);
  uint8_t st[512];
  struct Case {
    uint32_t id15;
    std::vector<uint8_t> want;  // blocks 0..4
  };
  const Case cases[] = {
      {0, {0, 'B', 'U', 'U', 'R'}},  // first, second and last page
      {1, {0, 'B', 'U', 0, 0}},      // first and second
      {2, {0, 'B', 0, 'U', 'R'}},    // last only
      {3, {'U', 'U', 'U', 'U', 'U'}},
  };
  for (const Case& c : cases) {
    g_preformatOptions.ID15 = c.id15;
    ASSERT_EQ(d.ReadFwScanStatus(0, 32, st), 1);
    EXPECT_EQ(std::vector<uint8_t>(st, st + 5), c.want) << c.id15;
  }
  // The loop ends with ID15 at 3, which reports 'U' even for blank blocks, so it must go back to 0
  // before a blank block can read as 0.
  g_preformatOptions.ID15 = 0;
  // Two CEs of 16 blocks end at block 31, so st[1] is the last real block and st[2] the first
  // beyond it. A range that starts past the end, as at 40, is refused outright.
  ASSERT_EQ(d.ReadFwScanStatus(30, 4, st), 1);
  EXPECT_EQ(st[1], 0);
  EXPECT_EQ(st[2], 0xFF);  // past the last block
  EXPECT_EQ(d.ReadFwScanStatus(40, 4, st), 0);
}

}  // namespace
