// The J90 3X boot: information block, zone directory, zone tables and the
// free list, and the checks every J90 boot makes of the map it built.
#include <cstring>
#include <string>
#include <unordered_set>

#include "sim/j90_boot.h"

namespace sim {

namespace {

uint16_t BE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t BE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Compares literally: the caller supplies the XOR byte itself, such as 0x41 for 40 00 00 01.
bool SpareIs(const uint8_t* s, uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f) {
  return s[0] == a && s[1] == b && s[2] == c && s[3] == d && s[4] == e && s[5] == f;
}

bool Refuse(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

}  // namespace

// Clears out first, because the decoders append to its lists. The cross-check runs only after a
// successful decode, so why keeps the decoder's reason when it refuses.
bool DecodeJ90Area(const J90BootGeometry& geo, const J90SectorReader& read, const J90BadQuery& bad, J90BootMap* out,
                   std::string* why) {
  *out = J90BootMap();
  const bool ok = geo.form == J90Form::Zone3X ? DecodeZoneArea3X(geo, read, bad, out, why)
                                               : DecodeLinkArea(geo, read, bad, out, why);
  return ok && CheckJ90Map(geo, bad, *out, why);
}

// System blocks may repeat, since several references can name the same one, but free and data
// blocks may not. The sets are filled in the order system, free, data, so each later list is
// tested against the earlier ones.
bool CheckJ90Map(const J90BootGeometry& geo, const J90BadQuery& bad, const J90BootMap& m, std::string* why) {
  std::unordered_set<uint32_t> own(m.systemBlocks.begin(), m.systemBlocks.end());
  own.insert(geo.reserved.begin(), geo.reserved.end());
  for (uint32_t b : m.systemBlocks)
    if (b >= geo.totalBlocks) return Refuse(why, "system block " + std::to_string(b) + " outside the flash");
  std::unordered_set<uint32_t> spare;
  for (uint32_t b : m.freeBlocks) {
    if (b >= geo.totalBlocks) return Refuse(why, "free block " + std::to_string(b) + " outside the flash");
    if (own.count(b)) return Refuse(why, "free block " + std::to_string(b) + " is a system block");
    // insert reports false in second when the number is already in the set.
    if (!spare.insert(b).second) return Refuse(why, "free block " + std::to_string(b) + " listed twice");
  }
  std::unordered_set<uint32_t> used;
  for (uint32_t b : m.logicalBlocks) {
    if (b >= geo.totalBlocks) return Refuse(why, "data block " + std::to_string(b) + " outside the flash");
    if (bad(b)) return Refuse(why, "data block " + std::to_string(b) + " is bad");
    if (own.count(b)) return Refuse(why, "data block " + std::to_string(b) + " is a system block");
    if (spare.count(b)) return Refuse(why, "data block " + std::to_string(b) + " is on the free list");
    if (!used.insert(b).second) return Refuse(why, "data block " + std::to_string(b) + " mapped twice");
  }
  // DiskRead and DiskWrite index logicalBlocks by sector / sectorsPerBlock after checking only the
  // capacity, so this equality is what keeps them inside the vector.
  if (uint64_t(m.logicalBlocks.size()) * m.sectorsPerBlock != m.capacitySectors)
    return Refuse(why, "capacity does not match the mapped blocks");
  return true;
}

// The 3X stores plain 16-bit block numbers without a checksum. Several are taken over unchecked
// here and rely on CheckJ90Map for their range, so this decoder alone does not prove the map
// usable.
bool DecodeZoneArea3X(const J90BootGeometry& geo, const J90SectorReader& read, const J90BadQuery& bad,
                      J90BootMap* out, std::string* why) {
  const uint32_t spb = geo.sectorsPerBlock;
  uint8_t d[512], s[16];
  // The information block is the highest block that carries it.
  int64_t info = -1;
  uint8_t rec[64];
  for (uint32_t b = geo.totalBlocks; b-- > 0;) {
    if (bad(b) || !read(b, 0, d, s)) continue;
    if (BE32(d) != 0x5AA5A55Au || !SpareIs(s, 0x80, 0, 0, 0, 0x80, 0xF0)) continue;
    info = b;
    break;
  }
  if (info < 0) return Refuse(why, "no information block");
  std::memcpy(rec, d, 64);
  for (uint32_t k = 64; k < 512; ++k)
    if (d[k] != rec[k % 64]) return Refuse(why, "information record not repeated");
  out->infoBlock = uint32_t(info);
  out->sectorsPerBlock = spb;
  out->capacitySectors = BE32(rec + 8);
  const uint32_t zones = rec[21];
  // Blocks in the last zone, with 0 standing for a full 512.
  uint32_t last = BE16(rec + 22);
  if (last == 0) last = 512;
  if (zones == 0 || zones > 100 || last > 512) return Refuse(why, "zone count out of range");
  if (rec[30] + 1u != geo.chips) return Refuse(why, "chip count differs from the flash");
  // Two zones with 488 blocks in the last make 1000 blocks; at 256 sectors a block the capacity
  // must be 256000 sectors.
  if (uint64_t((zones - 1) * 512 + last) * spb != out->capacitySectors)
    return Refuse(why, "capacity does not match the zones");
  const uint32_t dirBlock = BE16(rec + 34);
  out->systemBlocks = {uint32_t(info), dirBlock, BE16(rec + 36), BE16(rec + 12)};

  uint8_t dir[1024];
  // The first sector holds the zone slots, the second the record with the free count and three
  // more system blocks.
  if (!read(dirBlock, 0, dir, s) || !SpareIs(s, 0x40, 0, 0, 1, 0x41, 0xF0) || !read(dirBlock, 1, dir + 512, s))
    return Refuse(why, "no zone directory");
  // Unused slots must be zero, so a zone count smaller than the directory really holds is caught.
  for (uint32_t i = zones; i < 100; ++i)
    if (BE16(dir + 2 * i) != 0) return Refuse(why, "zone slot beyond the zones in use");
  const uint8_t* r = dir + 512;
  const uint32_t freeCount = BE16(r + 2);
  for (uint32_t off : {12u, 16u, 20u}) out->systemBlocks.push_back(BE16(r + off));

  uint8_t table[1024], zrec[512];
  for (uint32_t i = 0; i < zones; ++i) {
    const uint32_t t = BE16(dir + 2 * i);
    // The range test comes before the reads. The mark carries the zone number, so a directory slot
    // pointing at another zone's table is refused.
    if (t >= geo.totalBlocks || !read(t, 0, table, s) ||
        !SpareIs(s, 0x10, 0, 0, uint8_t(i), uint8_t(i ^ 0x10), 0xF0) || !read(t, 1, table + 512, s) ||
        !read(t, 2, zrec, s))
      return Refuse(why, "zone table " + std::to_string(i) + " missing");
    out->systemBlocks.push_back(t);
    out->systemBlocks.push_back(BE16(zrec + 194));
    out->systemBlocks.push_back(BE16(zrec + 200));
    const uint32_t n = i + 1 < zones ? 512 : last;
    for (uint32_t idx = 0; idx < 512; ++idx) {
      const uint16_t v = BE16(table + 2 * idx);
      // Entries past the zone's count must be 0xFFFF; anything else would be a mapping the
      // capacity does not cover.
      if (idx >= n) {
        if (v != 0xFFFF) return Refuse(why, "zone " + std::to_string(i) + " maps past its blocks");
        continue;
      }
      uint8_t m[512], ms[16];
      if (v >= geo.totalBlocks || !read(v, 0, m, ms)) return Refuse(why, "zone " + std::to_string(i) + " names no block");
      // Each data block names its zone and index in its first page's spare.
      const uint8_t s0 = uint8_t(2 * i + (idx > 255 ? 1 : 0)), s1 = uint8_t(idx);
      // Zone 1 index 300 expects 03 2C: twice the zone plus one for the upper half, then the low
      // byte. Bytes 2 and 3 may hold anything the XOR confirms. DiskWrite keeps existing marks so
      // that this test still passes after a rewrite.
      if (ms[0] != s0 || ms[1] != s1 || ms[4] != uint8_t(ms[0] ^ ms[1] ^ ms[2] ^ ms[3]) || ms[5] != 0xF0)
        return Refuse(why, "block " + std::to_string(v) + " not marked for zone " + std::to_string(i));
      // Zones are walked in order, so the position in the vector is 512 * i + idx, the logical
      // block number.
      out->logicalBlocks.push_back(v);
    }
  }
  // The free list: 1024 block numbers per 2 KB page at sectors 8, 16, ... of
  // the information block.
  for (uint32_t k = 0, page = 1; k < freeCount; ++page) {
    // The last of a page's four sectors must lie inside the block; with 256 sectors that allows 31
    // pages.
    if (8 * page + 4 > spb) return Refuse(why, "free list longer than its block");
    uint8_t lp[2048];
    for (uint32_t q = 0; q < 4; ++q)
      if (!read(uint32_t(info), 8 * page + q, lp + 512 * q, s)) return Refuse(why, "free list unreadable");
    for (uint32_t e = 0; e < 1024 && k < freeCount; ++e, ++k) out->freeBlocks.push_back(BE16(lp + 2 * e));
  }
  return true;
}

}  // namespace sim
