/*
 * Lays out the system area on good blocks taken from the drive's map: data and replacement blocks
 * from the bottom, system and table blocks from the top. WriteZoneArea works out the logical size,
 * reserves seven system blocks, then writes the zones, the directory that names their tables, the
 * information page and finally the free list. That order matters, as each later page holds block
 * numbers or counts settled by the earlier steps. MapTaker clears a block's bit and lowers the
 * good count with every take, so no block is given out twice.
 */
#include "controllers/j90_zone_area.h"

#include <algorithm>
#include <cstring>

#include "settings/result_codes.h"
#include "settings/byte_order.h"

namespace qel::j90 {

namespace {

constexpr uint32_t kPage = 2560;
constexpr uint32_t kZoneSlots = 100;  // the directory's bytes 0-199
// Marks both an empty table slot and a failed take. WriteZoneArea limits the map to 0xFFFF blocks,
// so the highest real block is 0xFFFE and cannot be mistaken for it.
constexpr uint16_t kNone = 0xFFFF;

// Puts the same six-byte tag at offsets 2048, 2064, 2080 and 2096; the rest of the spare area is
// left as the caller filled it.
void SetSpares(uint8_t* page, const uint8_t (&spare)[6]) {
  for (uint32_t k = 0; k < 4; ++k) std::memcpy(page + 2048 + 16 * k, spare, 6);
}

// Takes blocks out of the map, lowest or highest first.
class MapTaker {
 public:
  MapTaker(uint8_t* map, int32_t* good, uint32_t total) : map_(map), good_(good), total_(total) {}
  uint16_t Bottom() {
    // low_ stays on the block just taken; its bit is now clear, so the next call steps past it.
    // Top works the same way from above.
    for (; low_ < total_; ++low_)
      if (Take(low_)) return uint16_t(low_);
    return kNone;
  }
  uint16_t Top() {
    for (; high_ > 0; --high_)
      if (Take(high_ - 1)) return uint16_t(high_ - 1);
    return kNone;
  }
  // Blocks still in the map (the count the free list can really hold).
  uint32_t Left() const {
    uint32_t n = 0;
    // Everything outside low_ to high_ is already taken or bad, so counting between them is
    // enough.
    for (uint32_t b = low_; b < high_; ++b) n += map_[b >> 3] >> (b & 7) & 1;
    return n;
  }

 private:
  bool Take(uint32_t b) {
    uint8_t& byte = map_[b >> 3];
    const uint8_t bit = uint8_t(1u << (b & 7));
    if (!(byte & bit)) return false;
    byte = uint8_t(byte & ~bit);
    --*good_;
    return true;
  }
  uint8_t* map_;
  int32_t* good_;
  uint32_t total_;
  uint32_t low_ = 0;
  // Initialised from total_, which must therefore stay declared before it.
  uint32_t high_ = total_;
};

}  // namespace

// Each full 1024 blocks give 1000 logical ones, and bad blocks beyond the allowance are
// subtracted. With 4096 blocks and 4000 good, 96 are bad, 32 are allowed and 64 are over, which
// leaves 3936.
uint16_t ZoneLogicalBlocks(uint32_t total, uint32_t good) {
  const int32_t bad = int32_t(total) - int32_t(std::min(good, total));
  const int32_t allowance = 4 * (int32_t(total / 512) - bad / 512);
  const int32_t over = std::max(0, bad - allowance);
  const int32_t logical = int32_t(total / 1024) * 1000 - over;
  // Kept in 16 bits by the controller: a count that would wrap is none.
  return logical > 0 && logical <= 0xFFFF ? uint16_t(logical) : 0;
}

uint32_t BlockToAddress(uint32_t block, uint16_t bpc, uint16_t ppb, uint8_t sizeCode, const uint8_t* chipMap) {
  if (!bpc) return 0;
  const uint32_t chip = block / bpc;
  // A page here is four sectors. With 1024 blocks per chip, 256 sectors per block and no chip map,
  // block 1030 is chip 1, page 6 * 64 = 384, address 0x01000180.
  uint32_t page = (block % bpc) * (ppb / 4u);
  const uint8_t m = chipMap ? chipMap[chip & 31] : uint8_t(chip);
  uint8_t top = m;
  if (m >= 32) {
    top = m & 0x1F;
    // The chip's upper map bits select a die above the chip's own pages.
    if (sizeCode == 6 || sizeCode == 7) {
      // Finds the first bit above the chip's own page numbers. 65536 pages give 16, so map byte
      // 0x25 yields chip 5 and adds 1 << 16 to the page.
      uint32_t bits = 0;
      while ((1u << bits) < uint32_t(bpc) * (ppb / 4u)) ++bits;
      page += uint32_t(m >> 5) << bits;
    }
  }
  return uint32_t(top) << 24 | (page & 0xFFFFFF);
}

ZoneAreaResult WriteZoneArea(const ZoneAreaJob& job) {
  ZoneAreaResult res;
  // Returns the result with whatever was filled in so far. Blocks taken before the failure stay
  // cleared in the map and off the good count.
  auto fail = [&](const char* line) {
    if (line && job.log) job.log(line);
    res.ok = false;
    res.errorCode = RESULT_PREFORMAT;
    return res;
  };
  // Sixteen sectors per block is the least that leaves room for one free-list page after the
  // information page.
  if (!job.goodMap || !job.goodBlocks || !job.writePage || job.pagesPerBlock < 16 || !job.blocksPerChip)
    return fail("\t### Error: Preformat without a flash geometry.\r\n");
  const uint32_t ppb = job.pagesPerBlock;
  MapTaker take(job.goodMap, job.goodBlocks, std::min<uint32_t>(job.totalBlocks, 0xFFFF));

  // Must be worked out before the first take, because every take lowers *goodBlocks.
  const uint16_t logical = ZoneLogicalBlocks(job.totalBlocks, uint32_t(std::max(*job.goodBlocks, 0)));
  const uint32_t zones = (uint32_t(logical) + 511) / 512;
  if (!logical || zones > kZoneSlots) return fail("\t### Error: Too many bad block.\r\n");
  res.logicalBlocks = logical;
  res.zones = uint8_t(zones);
  res.capacitySectors = uint32_t(logical) * ppb;

  uint16_t b[7];
  // b[0] is the highest good block and receives the information page and free list; b[1] receives
  // the directory. The others are only recorded by number in those two pages.
  for (uint16_t& s : b) {
    s = take.Top();
    if (s == kNone) return fail("\t### Error: Not enough good block for system area.\r\n");
  }
  std::copy(b, b + 7, res.systemBlocks);

  std::vector<uint8_t> page(kPage);
  // One zone: its data blocks from the bottom, each marked with its index;
  // two replacement blocks (and on 0x32 a third by flash address); the table
  // in a block from the top.
  auto zoneTable = [&](uint32_t i, uint32_t n) -> uint16_t {
    uint16_t table[512];
    std::fill(std::begin(table), std::end(table), kNone);
    for (uint32_t idx = 0; idx < n; ++idx) {
      const uint16_t blk = take.Bottom();
      if (blk == kNone) return kNone;
      table[idx] = blk;
      res.dataBlocks.push_back(blk);
      std::fill(page.begin(), page.end(), 0xFF);
      // The two bytes are the logical block number, zone * 512 + idx, high byte first: zone 3,
      // index 300 gives 7 and 44, that is 1836. The fifth tag byte is their XOR.
      const uint8_t s0 = uint8_t(i * 2 + (idx > 255 ? 1 : 0)), s1 = uint8_t(idx);
      const uint8_t spare[6] = {s0, s1, 0, 0, uint8_t(s0 ^ s1), 0xF0};
      SetSpares(page.data(), spare);
      if (!job.writePage(uint32_t(blk) * ppb, page.data())) return kNone;
    }
    uint8_t record[256];
    std::memset(record, 0xFF, sizeof record);
    std::memset(record + 240, 0, 16);
    const uint16_t r1 = take.Bottom(), r2 = take.Bottom();
    if (r1 == kNone || r2 == kNone) return kNone;
    PutBE16(record + 194, r1);
    PutBE16(record + 200, r2);
    if (job.chipCode == 0x32) {
      const uint16_t r3 = take.Bottom();
      if (r3 == kNone) return kNone;
      PutBE32(record + 218, BlockToAddress(r3, job.blocksPerChip, job.pagesPerBlock, job.sizeCode, job.chipMap));
    }
    std::memset(record + 231, 0xFF, 3);
    std::memset(record + 237, 0, 3);
    const uint16_t t = take.Top();
    if (t == kNone) return kNone;
    std::fill(page.begin(), page.end(), 0);
    // Slots past the zone's last logical block keep 0xFFFF. The table fills the first 1024 bytes,
    // followed by two copies of the record.
    for (uint32_t k = 0; k < 512; ++k) PutBE16(page.data() + 2 * k, table[k]);
    std::memcpy(page.data() + 1024, record, 256);
    std::memcpy(page.data() + 1280, record, 256);
    std::memset(page.data() + 2048, 0xFF, 512);
    const uint8_t spare[6] = {0x10, 0x00, 0x00, uint8_t(i), uint8_t(i ^ 0x10), 0xF0};
    SetSpares(page.data(), spare);
    if (!job.writePage(uint32_t(t) * ppb, page.data())) return kNone;
    return t;
  };

  std::vector<uint8_t> dir(kPage, 0);
  for (uint32_t i = 0; i < zones; ++i) {
    // The last zone takes the remainder: 3936 logical blocks make eight zones, the last with 3936
    // - 3584 = 352.
    const uint32_t n = i + 1 < zones ? 512 : logical - 512 * (zones - 1);
    const uint16_t t = zoneTable(i, n);
    if (t == kNone) return fail("\t### Error: Zone-table write failed.\r\n");
    res.zoneTables.push_back(t);
    PutBE16(dir.data() + 2 * i, t);
  }

  // The free list takes every block left; the directory counts them.
  const uint32_t listPages = (ppb - 4) / 8;  // pages at sectors 8, 16, ... of the information block
  // Counted after all zones have taken their blocks and before the directory is written, since the
  // directory stores the number.
  const uint32_t listed = std::min<uint32_t>(take.Left(), listPages * 1024);
  res.listedFree = uint16_t(listed);
  std::memset(dir.data() + 200, 0xFF, 32);
  uint8_t rec[32] = {};
  PutBE16(rec + 2, uint16_t(listed));
  PutBE16(rec + 12, b[3]);
  PutBE16(rec + 16, b[4]);
  PutBE16(rec + 20, b[5]);
  for (uint32_t k = 0; k < 16; ++k) std::memcpy(dir.data() + 512 + 32 * k, rec, 32);
  std::memset(dir.data() + 2048, 0xFF, 512);
  const uint8_t dirSpare[6] = {0x40, 0x00, 0x00, 0x01, 0x41, 0xF0};
  SetSpares(dir.data(), dirSpare);
  if (!job.writePage(uint32_t(b[1]) * ppb, dir.data())) return fail("\t### Error: Zone-directory write failed.\r\n");

  uint8_t info[64];
  std::memset(info, 0xFF, sizeof info);
  PutBE32(info, 0x5AA5A55A);
  std::memset(info + 4, 0, 4);
  PutBE32(info + 8, res.capacitySectors);
  PutBE16(info + 12, b[6]);
  info[20] = 0;
  info[21] = uint8_t(zones);
  // Logical blocks in the last zone, with 0 standing for a full one.
  PutBE16(info + 22, uint16_t(logical % 512));
  info[30] = job.lastCe;
  info[31] = job.param0;
  PutBE16(info + 34, b[1]);
  PutBE16(info + 36, b[2]);
  info[42] = 0;
  info[43] = 10;
  info[44] = job.lastCe + 1 < 5 ? 0x35 : 0x39;
  info[45] = 0xFD;
  info[52] = 0x38;
  const uint8_t infoSpare[6] = {0x80, 0x00, 0x00, 0x00, 0x80, 0xF0};
  for (uint32_t k = 0; k < 2048; k += 64) std::memcpy(page.data() + k, info, 64);
  std::memset(page.data() + 2048, 0xFF, 512);
  SetSpares(page.data(), infoSpare);
  const uint32_t infoSector = uint32_t(b[0]) * ppb;
  if (!job.writePage(infoSector, page.data())) return fail("\t### Error: Info-block write failed.\r\n");

  // Starts at 1 to keep clear of the information page. 1500 blocks fill page 1 with 1024 numbers
  // and page 2 with 476, the rest of which stays 0xFF.
  for (uint32_t p = 1, left = listed; left > 0; ++p) {
    std::memset(page.data(), 0xFF, 2048);
    for (uint32_t k = 0; k < 1024 && left > 0; ++k, --left) {
      const uint16_t blk = take.Bottom();
      if (blk == kNone) {
        left = 0;  // the map holds fewer than counted: the list ends with this page
        break;
      }
      PutBE16(page.data() + 2 * k, blk);
    }
    std::memset(page.data() + 2048, 0xFF, 512);
    SetSpares(page.data(), infoSpare);
    if (!job.writePage(infoSector + 8 * p, page.data())) return fail("\t### Error: Free-list write failed.\r\n");
  }
  res.ok = true;
  return res;
}

}  // namespace qel::j90
