// The J90 4X / 5X boot: information page, zone directory, list header,
// list pages and zone tables whose units are whole groups of four blocks or
// link entries that combine partially good groups.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "sim/j90_boot.h"

namespace sim {

namespace {

uint16_t BE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t BE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Returns false so that callers can report and leave in one statement; a null why drops the text.
bool Refuse(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

// What a spare says: four bytes, their XOR, 0xF0.
bool Marked(const uint8_t* s, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  // For example 80 F0 00 01 must be followed by 71 F0.
  return s[0] == a && s[1] == b && s[2] == c && s[3] == d && s[4] == uint8_t(a ^ b ^ c ^ d) && s[5] == 0xF0;
}

// The four blocks a link entry joins into one unit.
bool Expand(const uint8_t* e, uint32_t total, std::array<uint32_t, 4>* out) {
  const uint8_t b2 = e[2];
  int64_t g, p;
  // Two blocks from each of two groups: b2 names the two to skip in group g and the two to take
  // from group p, a signed 7-bit distance away. Entry 80 0A D8 03 has g = 10, skips 1 and 3, and p
  // = 13, giving blocks 40, 42, 52 and 54.
  if (e[0] & 0x80) {
    g = int64_t(e[0] & 0x7F) << 8 | e[1];
    const int64_t dist = e[3] & 0x7F;
    p = (e[3] & 0x80) ? g - dist : g + dist;
    const uint32_t skipA = (b2 >> 4) & 3, skipB = (b2 >> 6) & 3;
    // Equal skips would leave three blocks of g where the unit has room for two.
    if (skipA == skipB) return false;
    size_t n = 0;
    for (uint32_t q = 0; q < 4; ++q)
      if (q != skipA && q != skipB) (*out)[n++] = uint32_t(4 * g + q);
    (*out)[2] = uint32_t(4 * p + (b2 & 3));
    (*out)[3] = uint32_t(4 * p + ((b2 >> 2) & 3));
    // A repeated partner block, or a partner group equal to g, could put one block into the unit
    // twice.
    if ((b2 & 3) == ((b2 >> 2) & 3) || dist == 0) return false;
  } else {
    // Three blocks of group g and one of group p, with a 10-bit distance and bit 2 of b2 as its
    // sign. Entry 00 0A 94 02 leaves out block 2 of group 10 and takes block 1 of group 8: 40, 41,
    // 43 and 33.
    g = int64_t(e[0]) << 8 | e[1];
    const int64_t dist = int64_t(b2 & 3) << 8 | e[3];
    p = (b2 & 4) ? g - dist : g + dist;
    if (dist == 0) return false;
    const uint32_t badBlock = (b2 >> 6) & 3;
    size_t n = 0;
    for (uint32_t q = 0; q < 4; ++q)
      if (q != badBlock) (*out)[n++] = uint32_t(4 * g + q);
    (*out)[3] = uint32_t(4 * p + ((b2 >> 4) & 3));
  }
  // A backward distance can pass group 0. The block numbers computed from such a p have wrapped,
  // so p is tested before they are trusted.
  if (p < 0) return false;
  for (uint32_t b : *out)
    if (b >= total) return false;
  return true;
}

// State of a single decode. Order matters: ListPage needs info_ and w_ from the information page,
// and Unit needs list_ and posFirst_ from the list pages. The object is not reusable, since list_
// only grows, and geo and read are held by reference and must outlive it.
class Area {
 public:
  Area(const J90BootGeometry& geo, const J90SectorReader& read, J90BootMap* out, std::string* why)
      : geo_(geo), read_(read), out_(out), why_(why), spb_(geo.sectorsPerBlock) {}

  bool Decode(const J90BadQuery& bad);

 private:
  // A block reference: the block's first sector and the XOR of its bytes.
  bool Ref(const uint8_t* p, uint32_t* block, bool allowNone = false) {
    // All ones also satisfies the XOR test, as FF ^ FF ^ FF is FF, so the "none" value has to be
    // recognised before the address is decoded.
    if (allowNone && BE32(p) == 0xFFFFFFFFu) {
      *block = UINT32_MAX;
      return true;
    }
    // With 32 sectors a block, 00 40 00 40 is sector 16384 and so block 512. An address inside a
    // block is refused, not rounded down.
    const uint32_t sector = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    if (p[3] != uint8_t(p[0] ^ p[1] ^ p[2]) || sector % spb_ != 0 || sector / spb_ >= geo_.totalBlocks) return false;
    *block = sector / spb_;
    return true;
  }
  bool Sector(uint32_t block, uint32_t sector, uint8_t* d, uint8_t* s) { return read_(block, sector, d, s); }
  void System(uint32_t b) { out_->systemBlocks.push_back(b); }
  void Group(uint32_t g, std::vector<uint32_t>* to) {
    for (uint32_t q = 0; q < 4; ++q) to->push_back(4 * g + q);
  }
  bool ListPage(uint32_t j, uint8_t kind, uint8_t* d);
  bool Unit(uint32_t z, uint32_t idx, uint16_t v, const uint8_t* link, std::array<uint32_t, 4>* blocks);

  const J90BootGeometry& geo_;
  const J90SectorReader& read_;
  J90BootMap* out_;
  std::string* why_;
  uint32_t spb_;
  // w_ is the block where list pages continue once the information block is full; UINT32_MAX means
  // there is none.
  uint32_t info_ = 0, w_ = UINT32_MAX;
  std::vector<std::array<uint8_t, 4>> list_;  // list positions from 48 on
  // Positions below this belong to units the zones use; from here on the entries are free.
  uint32_t posFirst_ = 48;
};

// List pages share one running number j and sit on every second sector. With 32 sectors a block,
// pages 0 to 12 use sectors 7 to 31 of the information block, and page 13 is sector 1 of w_.
bool Area::ListPage(uint32_t j, uint8_t kind, uint8_t* d) {
  uint8_t s[16];
  const uint32_t inInfo = (spb_ - 7 + 1) / 2;
  uint32_t block = info_, sector = 7 + 2 * j;
  uint8_t t = 0;
  if (j >= inInfo) {
    if (w_ == UINT32_MAX || j - inInfo >= spb_ / 2) return Refuse(why_, "list pages run past their blocks");
    block = w_;
    sector = 1 + 2 * (j - inInfo);
    t = 1;
  }
  // The mark's second byte tells the list kind and its fourth which of the two blocks the page is
  // in, so a page of another list is not taken for this one.
  if (!Sector(block, sector, d, s) || !Marked(s, 0x80, kind, 0, t))
    return Refuse(why_, "list page " + std::to_string(j) + " missing");
  return true;
}

// Turns a zone table value into four blocks. A clear top bit means a whole group; otherwise the
// low 15 bits are a link position, below 48 in the zone's own link page and above that in the
// shared list. 0x8032 is position 50, list_[2].
bool Area::Unit(uint32_t z, uint32_t idx, uint16_t v, const uint8_t* link, std::array<uint32_t, 4>* blocks) {
  if (!(v & 0x8000)) {
    if (4u * v + 3 >= geo_.totalBlocks) return Refuse(why_, "group beyond the flash");
    *blocks = {4u * v, 4u * v + 1, 4u * v + 2, 4u * v + 3};
    return true;
  }
  const uint32_t pos = v & 0x7FFF;
  const uint8_t* e;
  if (pos < 48) {
    e = link + (geo_.form == J90Form::Link4X ? 64 : 256) + 4 * pos;
  } else {
    // Entries from posFirst_ on go to the free list, so a zone using one would put data in blocks
    // offered for replacement. The size test guards the index below.
    if (pos >= posFirst_ || pos - 48 >= list_.size())
      return Refuse(why_, "zone " + std::to_string(z) + " names a list position past the overflow");
    e = list_[pos - 48].data();
  }
  if (!Expand(e, geo_.totalBlocks, blocks))
    return Refuse(why_, "zone " + std::to_string(z) + " unit " + std::to_string(idx) + ": bad link entry");
  return true;
}

// Works from the information page to the directory and list header, then the lists, then the
// zones. Results are appended to out_ on the way, so after a refusal its content is incomplete.
bool Area::Decode(const J90BadQuery& bad) {
  const bool four = geo_.form == J90Form::Link4X;
  uint8_t d[512], s[16], copy[512], cs[16];
  bool found = false;
  // Searches from the top down, so the highest good block with a valid page wins.
  for (uint32_t b = geo_.totalBlocks; b-- > 0;) {
    if (bad(b) || !Sector(b, 1, d, s)) continue;
    if (BE32(d) != 0x5AA5A55Au || !Marked(s, 0x80, 0, 0, 0)) continue;
    info_ = b;
    found = true;
    break;
  }
  if (!found) return Refuse(why_, "no information page");
  // Sector 3 repeats sector 1; the data and the six mark bytes must agree before any field is
  // used.
  if (!Sector(info_, 3, copy, cs) || std::memcmp(d, copy, 512) != 0 || std::memcmp(s, cs, 6) != 0)
    return Refuse(why_, "information page copies differ");
  for (uint32_t k = 64; k < 512; ++k)
    if (d[k] != d[k % 64]) return Refuse(why_, "information record not repeated");
  uint8_t info[64];
  std::memcpy(info, d, 64);
  out_->infoBlock = info_;
  out_->sectorsPerBlock = spb_;
  out_->capacitySectors = BE32(info + 8);
  const uint32_t zones = info[21];
  // Units in the last zone. The 4X stores nine bits, 01 2C for 300; the 5X stores half the count,
  // 96 for 300. Zero stands for a full zone.
  uint32_t last = four ? uint32_t(info[22] & 1) << 8 | info[23] : 2u * info[23];
  if (last == 0) last = 512;
  // The limit of 64 zones keeps the four-byte directory entries inside the 256 bytes that are
  // stored twice.
  if (zones == 0 || zones > 64 || last > 512) return Refuse(why_, "zone count out of range");
  if (info[30] + 1u != geo_.chips) return Refuse(why_, "chip count differs from the flash");
  // Two zones with 300 units in the last make 812 units; at 32 sectors a block the capacity must
  // be 103936 sectors.
  const uint32_t units = (zones - 1) * 512 + last;
  if (uint64_t(units) * 4 * spb_ != out_->capacitySectors) return Refuse(why_, "capacity does not match the zones");

  uint32_t dirBlock, r4, v, r3, r5;
  if (!Ref(info + 34, &dirBlock) || !Ref(info + 46, &r4) || !Ref(info + 12, &v) || !Ref(info + 16, &r3) ||
      !Ref(info + 38, &r5) || !Ref(info + 24, &w_, true))
    return Refuse(why_, "information page names no block");
  System(info_);
  for (uint32_t b : {dirBlock, r4, v, r3, r5}) System(b);
  if (w_ != UINT32_MAX) System(w_);

  uint8_t dir[512], hdr[512];
  if (!Sector(dirBlock, 1, dir, s) || !Marked(s, 0x40, 0, 0, 0) || std::memcmp(dir, dir + 256, 256) != 0)
    return Refuse(why_, "no zone directory");
  if (!Sector(r4, 1, hdr, s) || !Marked(s, 0x20, 0, 0, 0)) return Refuse(why_, "no list header");
  const uint32_t fg = BE16(hdr + 2);
  posFirst_ = BE16(hdr + 4);
  const uint32_t posEnd = BE16(hdr + 6);
  const uint32_t items = BE16(hdr + 10);
  if (posFirst_ < 48 || posEnd < posFirst_) return Refuse(why_, "list positions out of order");
  if (four) {
    uint32_t r1, r2;
    if (!Ref(hdr + 12, &r1) || !Ref(hdr + 16, &r2)) return Refuse(why_, "list header names no block");
    System(r1);
    System(r2);
    for (uint32_t k = 0; k < 3 && BE32(hdr + 20 + 4 * k) != 0xFFFFFFFFu; ++k) {
      uint32_t b;
      if (!Ref(hdr + 20 + 4 * k, &b)) return Refuse(why_, "list header names no block");
      out_->freeBlocks.push_back(b);
    }
  } else {
    // Eighteen whole groups, 72 blocks, are kept from data use.
    for (uint32_t k = 0; k < 18; ++k) Group(BE16(hdr + 12 + 2 * k), &out_->systemBlocks);
  }

  // List pages: whole groups, link entries, single blocks.
  const uint32_t fgPages = (fg + 255) / 256;
  // Byte 29 is the sector after the last group page: 300 groups need two pages, so it must be 11.
  // Byte 28 is 0 when there are none.
  if (info[28] != (fg ? 7 : 0) || info[29] != 7 + 2 * fgPages) return Refuse(why_, "group pages miscounted");
  uint32_t j = 0;
  for (uint32_t p = 0, left = fg; p < fgPages; ++p, ++j) {
    if (!ListPage(j, 0x0F, d)) return false;
    for (uint32_t k = 0; k < 256 && left > 0; ++k, --left) Group(BE16(d + 2 * k), &out_->freeBlocks);
  }
  // posEnd counts from position 0, though the first 48 slots of page 0 are skipped. A value of 200
  // needs two pages, which give 80 and 72 entries.
  const uint32_t linkPages = (posEnd + 127) / 128;
  if (four && info[50] != uint8_t(info[29] + 2 * linkPages)) return Refuse(why_, "link pages miscounted");
  for (uint32_t p = 0, pos = 48; p < linkPages; ++p, ++j) {
    if (!ListPage(j, 0xF0, d)) return false;
    for (uint32_t k = p == 0 ? 48 : 0; k < 128 && pos < posEnd; ++k, ++pos) {
      std::array<uint8_t, 4> e;
      std::memcpy(e.data(), d + 4 * k, 4);
      list_.push_back(e);
    }
  }
  // list_ holds exactly posEnd - 48 entries by now, so the index stays in range. Each unused entry
  // yields four free blocks.
  for (uint32_t pos = posFirst_; pos < posEnd; ++pos) {
    std::array<uint32_t, 4> blocks;
    if (!Expand(list_[pos - 48].data(), geo_.totalBlocks, &blocks)) return Refuse(why_, "bad link entry on the list");
    out_->freeBlocks.insert(out_->freeBlocks.end(), blocks.begin(), blocks.end());
  }
  // Three or fewer single blocks have no page of their own; the 4X header holds up to three, taken
  // above.
  if (items > 3) {
    for (uint32_t at = 0; at < items; at += 128, ++j) {
      if (!ListPage(j, 0xFF, d)) return false;
      for (uint32_t k = 0; k < 128 && at + k < items; ++k) {
        uint32_t b;
        if (!Ref(d + 4 * k, &b)) return Refuse(why_, "single block reference broken");
        out_->freeBlocks.push_back(b);
      }
    }
  }

  // Zone tables.
  uint8_t table[1024], link[512];
  for (uint32_t z = 0; z < zones; ++z) {
    uint32_t t;
    if (!Ref(dir + 4 * z, &t)) return Refuse(why_, "zone directory names no block");
    // Sectors 0 and 1 together hold the 512 two-byte unit values and sector 3 the link page; the
    // marks 0, 1 and 2 keep them apart.
    if (!Sector(t, 0, table, s) || !Marked(s, 0x10, 0, 0, 0) || !Sector(t, 1, table + 512, s) ||
        !Marked(s, 0x10, 1, 0, 0) || !Sector(t, 3, link, s) || !Marked(s, 0x10, 2, 0, 0))
      return Refuse(why_, "zone table " + std::to_string(z) + " missing");
    System(t);
    const uint32_t n = z + 1 < zones ? 512 : last;
    for (uint32_t idx = 0; idx < 512; ++idx) {
      const uint16_t value = BE16(table + 2 * idx);
      if (idx >= n) {
        if (value != 0xFFFF) return Refuse(why_, "zone " + std::to_string(z) + " maps past its units");
        continue;
      }
      std::array<uint32_t, 4> blocks;
      if (!Unit(z, idx, value, link, &blocks)) return false;
      // The unit's first block names its zone and index.
      uint8_t md[512], ms[16];
      // The 4X mark holds the full index, 01 2C for unit 300. The 5X mark holds half of it, so
      // units 300 and 301 both carry 96.
      const bool marked = Sector(blocks[0], 0, md, ms) &&
                          (four ? Marked(ms, uint8_t(idx >> 8), uint8_t(idx), uint8_t(z), 0)
                                : Marked(ms, uint8_t((idx >> 9) & 0x7F), uint8_t(idx >> 1), uint8_t(z), 0));
      if (!marked) return Refuse(why_, "unit " + std::to_string(idx) + " of zone " + std::to_string(z) + " not marked");
      // Append order is the logical numbering: block q of unit idx in zone z becomes logical block
      // 4 * (512 * z + idx) + q.
      out_->logicalBlocks.insert(out_->logicalBlocks.end(), blocks.begin(), blocks.end());
    }
    // The zone's replacement units, and the 4X's zone-link block.
    const uint32_t extraAt = four ? 448 : 450, extras = four ? 2 : 4;
    // The same encoding as data units, but the blocks go to systemBlocks, so mapping one as data
    // is refused. The index from 512 up serves only the error text.
    for (uint32_t k = 0; k < extras; ++k) {
      std::array<uint32_t, 4> blocks;
      if (!Unit(z, 512 + k, BE16(link + extraAt + 2 * k), link, &blocks)) return false;
      out_->systemBlocks.insert(out_->systemBlocks.end(), blocks.begin(), blocks.end());
    }
    if (four) {
      uint32_t s0;
      // The reference is stored three times and all copies must be equal.
      if (!Ref(link + 456, &s0) || std::memcmp(link + 456, link + 460, 4) != 0 ||
          std::memcmp(link + 456, link + 464, 4) != 0)
        return Refuse(why_, "zone " + std::to_string(z) + " names no link block");
      if (z == 0) System(s0);
    }
  }
  return true;
}

}  // namespace

// out must come in empty, as DecodeJ90Area provides it, because the lists are appended to.
bool DecodeLinkArea(const J90BootGeometry& geo, const J90SectorReader& read, const J90BadQuery& bad, J90BootMap* out,
                    std::string* why) {
  Area a(geo, read, out, why);
  return a.Decode(bad);
}

}  // namespace sim
