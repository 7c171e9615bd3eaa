/*
 * Turns a classified block pool into the system area of a 4X or 5X drive, writing each page
 * through the job's callback. It first computes how many units the good blocks allow, then fills
 * the zone tables, the directory, the list header, the information page and finally the list
 * pages. Each step takes blocks out of the same pool, so the order decides which blocks go where
 * and what is left to list. A failure at any step ends the run with an error code, and pages
 * already written stay on the flash.
 */
#include "controllers/j90_link_area.h"

#include <algorithm>
#include <cstring>

#include "settings/result_codes.h"
#include "settings/byte_order.h"

namespace qel::j90 {

namespace {

constexpr uint32_t kMaxZones = 64;  // the directory page holds 64 references, then their copy

// The data half starts out as 0xFF and the spare half is 0xFF in every fill, so bytes nobody sets
// look like erased flash.
struct Sector {
  uint8_t b[1024];
  Sector() { Fill(0xFF); }
  void Fill(uint8_t data) {
    std::memset(b, data, 512);
    std::memset(b + 512, 0xFF, 512);
  }
  // Spare bytes 0-3, then their XOR and 0xF0: the mark every page here carries.
  void Mark(uint8_t s0, uint8_t s1, uint8_t s2, uint8_t s3) {
    // Mark(0x10, 1, 0, 0) yields 10 01 00 00 11 F0.
    const uint8_t m[6] = {s0, s1, s2, s3, uint8_t(s0 ^ s1 ^ s2 ^ s3), 0xF0};
    std::memcpy(b + 512, m, 6);
  }
  // The first `n` bytes repeated over the 512 data bytes.
  void Repeat(uint32_t n) {
    // n has to divide 512, or the last copy would run over into the spare bytes.
    for (uint32_t k = n; k < 512; k += n) std::memcpy(b + k, b, n);
  }
};

}  // namespace

// Bad blocks reduce the count only beyond an allowance. With 4096 blocks, 3900 good and large
// blocks, u is 8, bad 196 and the allowance 96, so l = (3936 - 100) / 4 = 959.
uint16_t UnitCount4X(uint32_t total, uint32_t good, bool small) {
  const int32_t u = int32_t(total / 512);
  // A good count above the total is capped, so it means no bad blocks instead of a negative
  // number.
  const int32_t bad = int32_t(total) - int32_t(std::min(good, total));
  int32_t l;
  if (small) {
    const int32_t allowance = 2 * (u - bad / 512);
    l = (500 * u - std::max(0, bad - allowance)) / 4;
  } else {
    const int32_t allowance = 12 * u - 4 * (bad / 512);
    l = (492 * u - std::max(0, bad - allowance)) / 4;
  }
  return l > 0 && l <= 0xFFFF ? uint16_t(l) : 0;
}

uint16_t UnitCount5X(uint32_t total, uint32_t good) {
  const int32_t k = int32_t(total / 1024);
  const int32_t bad = int32_t(total) - int32_t(std::min(good, total));
  // 4096 blocks with 4000 good give 4 * 245 - 96 / 4 = 956 units. Below 3072 blocks the rate drops
  // to 230 units per 1024 blocks.
  const int32_t l = (total >= 3072 ? k * 245 : k * 230) - bad / 4;
  // Kept in 16 bits by the controller: a count that would wrap is none.
  return l > 0 && l <= 0xFFFF ? uint16_t(l) : 0;
}

// Sector 0x012345 becomes 01 23 45 67. The sector has to fit 24 bits.
void PutReference(uint8_t* p, uint32_t sector) {
  PutBE24(p, sector);
  p[3] = uint8_t(p[0] ^ p[1] ^ p[2]);
}

LinkAreaResult WriteLinkArea(const LinkAreaJob& job, PartialBlockPool& pool) {
  LinkAreaResult res;
  auto fail = [&](const char* line) {
    if (line && job.log) job.log(line);
    res.ok = false;
    res.errorCode = RESULT_PREFORMAT;
    return res;
  };
  const bool four = job.variant == Variant::K4X;
  const uint32_t ppb = job.pagesPerBlock;
  // The minimum of 16 keeps the fixed sector offsets inside a block and stops ppb - 7 from
  // wrapping in listPage.
  if (!job.writeSector || ppb < 16) return fail("\t### Error: Preformat without a flash geometry.\r\n");
  auto write = [&](uint32_t sector, const Sector& s) { return job.writeSector(sector, s.b); };
  auto next = [&]() -> int64_t { return pool.NextBlock(); };

  const uint16_t l = four ? UnitCount4X(job.totalBlocks, job.goodBlocks, job.smallBlock)
                          : UnitCount5X(job.totalBlocks, job.goodBlocks);
  // 5X units go in pairs: the zones hold the even count the capacity states.
  const uint32_t units = four ? l : l & ~1u;
  // Rounded up: 956 units need two zones, the second holding 444 units.
  const uint32_t zones = (units + 511) / 512;
  if (!units || zones > kMaxZones) return fail("\t### Error: Too many bad block.\r\n");
  res.unitCount = l;
  res.zones = uint8_t(zones);
  // A unit is four blocks, so 956 units of 64-sector blocks make 244736 sectors.
  res.capacitySectors = 4 * units * ppb;

  if (four) {
    res.s0 = next();
    if (res.s0 < 0) return fail("\t### Error: Not enough good block for system area.\r\n");
  }
  // f is the number of whole groups wanted. If the pool has fewer, the shortage is spread over the
  // zones, at most 32 each: l = 984 in two zones wants 989, so 949 groups give 20 link units per
  // zone.
  const int64_t f = int64_t(l) + 5 * int64_t(zones) - 5;
  if (int64_t(pool.FullGroups()) < f) res.extraPerZone = uint32_t(std::min<int64_t>((f - pool.FullGroups()) / zones, 32));
  const bool frontAllowed = four || ppb == 64;
  // The 5X list header needs eighteen whole groups after the zone tables; the
  // tables leave them alone as long as other units can stand in, else a
  // drive with enough good blocks would fail for want of them.
  const uint32_t reserve = four ? 0 : 18;

  // Shared by all zones, so overflow positions keep counting from one zone to the next.
  std::vector<LinkEntry> overflow;
  Sector dir;
  for (uint32_t z = 0; z < zones; ++z) {
    const uint32_t n = z + 1 < zones ? 512 : units - 512 * (zones - 1);
    uint16_t table[512];
    std::fill(std::begin(table), std::end(table), uint16_t(0xFFFF));
    uint8_t link[512];
    std::memset(link, 0xFF, sizeof link);
    if (four) std::memset(link + 477, 0, 512 - 477);
    // The 48 slots of four bytes fill bytes 64 to 255 on the 4X and 256 to 447 on the 5X, which
    // leaves the bytes after 447 free for the replacement units.
    const uint32_t linkBase = four ? 64 : 256;
    uint32_t slots = 0;
    // A source as a table value; the unit's blocks come back through `blocks`.
    auto place = [&](const Source& s, std::array<uint32_t, 4>* blocks) -> int32_t {
      if (s.kind == Source::Group) {
        *blocks = {4 * s.group, 4 * s.group + 1, 4 * s.group + 2, 4 * s.group + 3};
        // Group 10 stands for blocks 40 to 43 and enters the table as plain 10.
        return int32_t(s.group);
      }
      if (s.kind != Source::Link) return -1;
      *blocks = ExpandLinkEntry(s.entry);
      // The high bit tells a link entry from a group. Slots 0 to 47 belong to this zone; once they
      // are full, the value points into the overflow list, the first one being 0x8030.
      if (slots < kLinkSlots) {
        std::memcpy(link + linkBase + 4 * slots, s.entry.b.data(), 4);
        return int32_t(0x8000 | slots++);
      }
      overflow.push_back(s.entry);
      return int32_t(0x8000 + kFirstOverflowPosition + overflow.size() - 1);
    };
    for (uint32_t idx = 0; idx < n; ++idx) {
      Source s;
      // The first extraPerZone units of a zone come from link entries to spare whole groups; later
      // ones do so only when no more than the reserve is left.
      if (idx >= res.extraPerZone && pool.FullGroups() > reserve) {
        const int64_t g = pool.TakeDirectGroup(idx);
        if (g >= 0) {
          s.kind = Source::Group;
          s.group = uint32_t(g);
        }
      } else {
        s = pool.TakeLinkSource(frontAllowed);
      }
      std::array<uint32_t, 4> blocks{};
      const int32_t value = place(s, &blocks);
      if (value < 0) return fail("\t### Error: Not enough good block for the zone tables.\r\n");
      table[idx] = uint16_t(value);
      res.units.push_back(blocks);
      Sector mark;
      if (four) mark.Mark(uint8_t(idx >> 8), uint8_t(idx), uint8_t(z), 0);
      else mark.Mark(uint8_t((idx >> 9) & 0x7F), uint8_t(idx >> 1), uint8_t(z), 0);
      if (!write(blocks[0] * ppb, mark)) return fail("\t### Error: Data-block mark write failed.\r\n");
    }
    // The zone's replacement units.
    const uint32_t extras = four ? 2 : 4;
    // Replacement units go through the same place call and use up slots after the zone's own
    // units. They get no data-block mark and are not added to res.units.
    const uint32_t extraAt = four ? 448 : 450;
    for (uint32_t k = 0; k < extras; ++k) {
      std::array<uint32_t, 4> blocks{};
      const int32_t value = place(pool.TakeLinkSource(frontAllowed), &blocks);
      if (value < 0) return fail("\t### Error: Not enough good block for the zone tables.\r\n");
      PutBE16(link + extraAt + 2 * k, uint16_t(value));
    }
    if (four) {
      for (uint32_t k = 0; k < 3; ++k) PutReference(link + 456 + 4 * k, uint32_t(res.s0) * ppb);
    } else {
      link[496] = 0;
    }
    const int64_t t = next();
    // The link sector has to be complete by now, since the replacement units above may still have
    // added entries to it.
    if (t < 0) return fail("\t### Error: Not enough good block for the zone tables.\r\n");
    const uint32_t at = uint32_t(t) * ppb;
    Sector s;
    for (uint32_t half = 0; half < 2; ++half) {
      // 512 values of two bytes need two sectors: unit 300 is in the second one at byte 88.
      for (uint32_t k = 0; k < 256; ++k) PutBE16(s.b + 2 * k, table[256 * half + k]);
      s.Mark(0x10, uint8_t(half), 0, 0);
      if (!write(at + half, s)) return fail("\t### Error: Zone-table write failed.\r\n");
    }
    std::memcpy(s.b, link, 512);
    s.Mark(0x10, 0x02, 0, 0);
    if (!write(at + 3, s)) return fail("\t### Error: Zone-table write failed.\r\n");
    res.zoneTables.push_back(uint32_t(t));
    PutReference(dir.b + 4 * z, at);
  }
  // Entries of absent zones stay 0xFF in both copies.
  std::memcpy(dir.b + 256, dir.b, 256);
  dir.Mark(0x40, 0, 0, 0);
  res.dir = next();
  if (res.dir < 0 || !write(uint32_t(res.dir) * ppb + 1, dir))
    return fail("\t### Error: Zone-directory write failed.\r\n");

  res.i0 = pool.HeldLast();
  if (four) {
    for (int64_t& r : res.r) {
      r = next();
      if (r < 0) return fail("\t### Error: Not enough good block for system area.\r\n");
    }
    res.v = pool.HeldBefore();
  } else {
    for (uint32_t k = 0; k < 18; ++k) {
      // The argument alternates 0 and 1 over the first seventeen groups, and the eighteenth asks
      // for 0 again.
      const int64_t g = pool.TakeFullGroup(k < 17 ? (k & 1) : 0);
      if (g < 0) return fail("\t### Error: Not enough whole groups for the list header.\r\n");
      res.headerGroups.push_back(uint32_t(g));
    }
    for (uint32_t k = 0; k < 8; ++k) {
      Sector s;
      s.Mark(uint8_t(k), 0, 0, 0);
      // Groups 0, 2, 4 up to 14 of the header are marked with 0 to 7 in their first sector.
      if (!write(4 * res.headerGroups[2 * k] * ppb, s)) return fail("\t### Error: Header-group write failed.\r\n");
    }
    for (uint32_t q = 0; q < 4; ++q) {
      Sector s;
      s.Mark(0xFF, 0x01, 0xFF, 0x01);
      // The last header group gets its mark in the first sector of all four blocks.
      if (!write((4 * res.headerGroups[17] + q) * ppb, s)) return fail("\t### Error: Header-group write failed.\r\n");
    }
    // r[0] and r[1] stay -1 on the 5X, whose list header does not refer to them.
    for (int k = 2; k < 5; ++k) {
      res.r[k] = next();
      if (res.r[k] < 0) return fail("\t### Error: Not enough good block for system area.\r\n");
    }
    res.v = next();
    if (res.v < 0) return fail("\t### Error: Not enough good block for system area.\r\n");
  }
  auto pagesNeeded = [&] {
    const uint32_t fg = pool.FullGroups();
    const uint32_t entries = uint32_t(overflow.size() + pool.FrontLeft() + (four ? pool.BackLeft() : 0));
    const size_t items = pool.Items().size();
    return (fg ? (fg + 255) / 256 + 3 : 3) + (kFirstOverflowPosition + entries + 127) / 128 +
           (items > 3 ? uint32_t((items + 127) / 128) : 0);
  };
  // List pages use every second sector, hence the doubling: a 32-sector block does for a count of
  // 16, while 17 calls for a second block. The block held as v then becomes w, and v gets a new
  // one.
  if (2 * pagesNeeded() > ppb) {
    res.w = res.v;
    res.v = next();
    if (res.v < 0) return fail("\t### Error: Not enough good block for system area.\r\n");
  }

  // From here the pool only gives up what the list pages name.
  const uint32_t fg = pool.FullGroups();
  // The overflow entries have to come first, because zone tables already written refer to them by
  // position, counted from 48.
  std::vector<LinkEntry> list = overflow;
  const std::vector<LinkEntry> loose = pool.UnassignedEntries();
  list.insert(list.end(), loose.begin(), loose.end());
  res.overflow = uint32_t(overflow.size());
  res.unassigned = uint32_t(loose.size());
  const size_t items = pool.Items().size();

  Sector hdr;
  std::memset(hdr.b, 0, 64);
  PutBE16(hdr.b + 2, uint16_t(fg));
  // With 5 overflow and 7 unassigned entries these two fields read 53 and 60, the ends of the two
  // parts of the list.
  PutBE16(hdr.b + 4, uint16_t(kFirstOverflowPosition + overflow.size()));
  PutBE16(hdr.b + 6, uint16_t(kFirstOverflowPosition + list.size()));
  PutBE16(hdr.b + 10, uint16_t(items > 3 ? items : 0));
  if (four) {
    PutReference(hdr.b + 12, uint32_t(res.r[0]) * ppb);
    PutReference(hdr.b + 16, uint32_t(res.r[1]) * ppb);
    std::memset(hdr.b + 20, 0xFF, 12);
    // Up to three single blocks fit into the header itself. Clearing them from the pool keeps them
    // off the list pages, which matches the count of 0 stored above.
    if (items <= 3) {
      for (size_t k = 0; k < items; ++k) PutReference(hdr.b + 20 + 4 * k, pool.Items()[k] * ppb);
      pool.ClearItems();
    }
    hdr.Repeat(32);
  } else {
    // With three singles or fewer the 5X has no room for them: they stay unused.
    if (items <= 3) pool.ClearItems();
    for (uint32_t k = 0; k < 18; ++k) PutBE16(hdr.b + 12 + 2 * k, uint16_t(res.headerGroups[k]));
    hdr.Repeat(64);
  }
  hdr.Mark(0x20, 0, 0, 0);
  if (!write(uint32_t(res.r[3]) * ppb + 1, hdr)) return fail("\t### Error: List-header write failed.\r\n");

  const uint32_t fgPages = (fg + 255) / 256;
  // The 48 reserved positions count too, so there is at least one link page even for an empty
  // list.
  const uint32_t linkPages = (kFirstOverflowPosition + uint32_t(list.size()) + 127) / 128;
  Sector info;
  uint8_t* p = info.b;
  // Fields left unset stay 0xFF, such as the reference to w when no second list block was needed.
  std::memset(p, 0xFF, 64);
  PutBE32(p, 0x5AA5A55A);
  std::memset(p + 4, 0, 4);
  PutBE32(p + 8, res.capacitySectors);
  PutReference(p + 12, uint32_t(res.v) * ppb);
  PutReference(p + 16, uint32_t(res.r[2]) * ppb);
  p[20] = 0;
  p[21] = uint8_t(zones);
  if (four) {
    // The 4X stores the unit count modulo 512: 984 becomes 1 and 0xD8. The 5X stores the low byte
    // of half the count, so 956 gives 0xDE.
    p[22] = uint8_t((l >> 8) & 1);
    p[23] = uint8_t(l);
  } else {
    p[22] = 0;
    p[23] = uint8_t(l / 2);
  }
  if (res.w >= 0) PutReference(p + 24, uint32_t(res.w) * ppb);
  p[28] = fg ? 7 : 0;
  // This is the slot sector where the link pages begin: 300 groups take two pages at sectors 7 and
  // 9, so the value is 11.
  p[29] = uint8_t(7 + 2 * fgPages);
  p[30] = job.lastCe;
  p[31] = job.param0;
  PutReference(p + 34, uint32_t(res.dir) * ppb);
  PutReference(p + 38, uint32_t(res.r[4]) * ppb);
  p[42] = 0;
  p[43] = 6;
  const uint32_t chips = uint32_t(job.lastCe) + 1;
  if (four) {
    p[44] = chips < 3 ? 0x95 : 0x99;
  } else {
    // A nonzero id0 overrides the choice by chip count, and only its low two bits matter: 2 gives
    // 0x98.
    p[44] = job.id0 ? uint8_t(0x90 + 4 * (job.id0 & 3)) : chips < 3 ? 0x94 : 0x98;
    if ((job.chipCode == 0x53 || job.chipCode == 0x54) && job.id13) p[44] |= 1;
  }
  PutReference(p + 46, uint32_t(res.r[3]) * ppb);
  p[50] = four ? uint8_t(p[29] + 2 * linkPages) : uint8_t(zones);
  info.Repeat(64);
  info.Mark(0x80, 0, 0, 0);
  const uint32_t i0 = uint32_t(res.i0) * ppb;
  // The same page goes to sectors 1 and 3, giving the information block a second copy.
  if (!write(i0 + 1, info) || !write(i0 + 3, info)) return fail("\t### Error: Info-block write failed.\r\n");

  // List pages: every second sector from I0 + 7, then from W + 1.
  uint32_t slot = 0;
  auto listPage = [&](Sector& s, uint8_t kind) {
    // A 32-sector block offers 13 slots, sectors 7 to 31; slot 13 moves on to sector 1 of w. The
    // slot counter runs on across all page kinds, so groups, link entries and singles have to be
    // written in the order the information page states.
    const uint32_t inI0 = (ppb - 7 + 1) / 2;
    uint32_t sector;
    uint8_t t = 0;
    if (slot < inI0) {
      sector = i0 + 7 + 2 * slot;
    } else {
      // Running out of room counts as a failed write, also when no w exists.
      if (res.w < 0 || slot - inI0 >= ppb / 2) return false;
      sector = uint32_t(res.w) * ppb + 1 + 2 * (slot - inI0);
      t = 1;
    }
    ++slot;
    s.Mark(0x80, kind, 0, t);
    return write(sector, s);
  };
  while (pool.FullGroups() > 0) {
    Sector s;
    uint32_t k = 0;
    for (; k < 256 && pool.FullGroups() > 0; ++k) {
      const int64_t g = four ? pool.TakeLowestGroup() : pool.TakeFullGroup(0);
      if (g < 0) break;
      PutBE16(s.b + 2 * k, uint16_t(g));
      ++res.listedGroups;
    }
    if (!listPage(s, 0x0F)) return fail("\t### Error: List-page write failed.\r\n");
    // A page cut short while groups remain means the pool returned none; without this exit the
    // loop would not end.
    if (k < 256 && pool.FullGroups() > 0) break;
  }
  for (uint32_t pos = 0, page = 0; page < linkPages; ++page) {
    Sector s;
    // Positions 0 to 47 mean zone slots in the tables, so they are zeroed here and the first list
    // entry lands at byte 192.
    if (page == 0) std::memset(s.b, 0, 4 * kFirstOverflowPosition);
    for (uint32_t k = page == 0 ? kFirstOverflowPosition : 0; k < 128 && pos < list.size(); ++k, ++pos)
      std::memcpy(s.b + 4 * k, list[pos].b.data(), 4);
    if (!listPage(s, 0xF0)) return fail("\t### Error: List-page write failed.\r\n");
  }
  // Either empty or more than three blocks, because smaller numbers were cleared while the header
  // was built.
  const std::vector<uint32_t> singles = pool.Items();
  for (size_t at = 0; at < singles.size(); at += 128) {
    Sector s;
    for (size_t k = 0; k < 128 && at + k < singles.size(); ++k) PutReference(s.b + 4 * k, singles[at + k] * ppb);
    if (!listPage(s, 0xFF)) return fail("\t### Error: List-page write failed.\r\n");
    res.listedItems += uint32_t(std::min<size_t>(128, singles.size() - at));
  }
  // Set only after the last page was accepted, so ok stands for a complete area.
  res.ok = true;
  return res;
}

}  // namespace qel::j90
