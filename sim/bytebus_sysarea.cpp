#include "sim/bytebus_sysarea.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace sim {
namespace {

uint16_t BE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t BE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

constexpr uint8_t kSignature[4] = {0x5A, 0xA5, 0xA5, 0x5A};

bool Fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

// The mark the format writes on page 0 of data pair k: the secure
// generation's three-byte slots (the rest of each slot is its ECC's), the
// older chips' six bytes in each slot. `slots` counts the 16-byte slots: four
// on one page; eight on the two-chip bus, whose page pair carries both
// chips' spare bytes interleaved (the secure marks there are the four slots
// of one page, given twice).
bool HasDataMark(const uint8_t* spare, unsigned k, bool secure, unsigned slots) {
  const uint8_t lo = uint8_t(k), hi = uint8_t(k >> 8);
  if (secure) {
    const uint8_t want[4][3] = {{0xF0, lo, 0xF0}, {0xF0, lo, uint8_t(0xF0 ^ lo)}, {0xF0, lo, uint8_t(0xF0 ^ lo)},
                                {0xF0, lo, 0x00}};
    for (unsigned s = 0; s < slots; ++s)
      if (std::memcmp(spare + 16 * s, want[s % 4], 3) != 0) return false;
    return true;
  }
  const uint8_t want[6] = {hi, lo, 0xFF, 0x00, uint8_t(lo ^ 0xFF ^ hi), 0xF0};
  for (unsigned s = 0; s < slots; ++s)
    if (std::memcmp(spare + 16 * s, want, 6) != 0) return false;
  return true;
}

}  // namespace

bool DecodeSysArea(const SysAreaGeometry& geo, const FlashPageReader& read, const BadBlockQuery& bad,
                         SysAreaMap* out, std::string* why) {
  *out = SysAreaMap();
  if (geo.totalBlocks == 0 || geo.pagesPerBlock == 0) return Fail(why, "no geometry");
  const uint32_t total = std::min<uint32_t>(geo.totalBlocks, 0xFFFF);
  std::vector<uint8_t> page(2560);
  const uint32_t perChip = geo.pairChipBlocks;
  const bool pairs = perChip != 0;
  if (pairs && total % (2 * perChip) != 0) return Fail(why, "chips do not pair up");
  auto onChipA = [&](uint32_t b) { return (b / perChip) % 2 == 0; };

  // SYSBOOT: the firmware searches from the top of the flash down (on the
  // two-chip bus, the chip-A blocks).
  uint32_t sysboot = 0xFFFF;
  for (uint32_t b = total; b-- > 0;) {
    if (pairs && !onChipA(b)) continue;
    if (bad && bad(b)) continue;
    if (!read(b, 0, page.data())) continue;
    if (std::memcmp(page.data(), kSignature, 4) == 0 && page[2048] == 0x80) {
      sysboot = b;
      break;
    }
  }
  if (sysboot == 0xFFFF) return Fail(why, "no SYSBOOT page");
  uint8_t rec[64];
  std::memcpy(rec, page.data(), 64);
  for (int i = 1; i < 8; ++i)
    if (std::memcmp(rec, page.data() + 64 * i, 64) != 0) return Fail(why, "SYSBOOT copies disagree");
  out->sysbootBlock = uint16_t(sysboot);
  const bool secure = geo.secureGeneration;
  // The secure generation states its last sector; one past it is the count
  // (a last sector of FF FF FF FF names no disk).
  const uint32_t capacity = secure ? (BE32(rec + 8) == 0xFFFFFFFFu ? 0 : BE32(rec + 8) + 1) : BE32(rec + 8);
  const unsigned tables = rec[21];
  const uint16_t lastPairs = BE16(rec + 22);
  const uint16_t info = BE16(rec + 34);
  const uint16_t spare = BE16(rec + 46);
  const uint16_t reserve = BE16(rec + 12);

  std::set<uint16_t> system;
  auto addSystem = [&](uint16_t b, const char* what) -> bool {
    if (b == 0xFFFF) return true;
    if (b >= total) return Fail(why, std::string(what) + " block out of range");
    if (bad && bad(b)) return Fail(why, std::string(what) + " block is bad");
    if (!system.insert(b).second) return Fail(why, std::string(what) + " block used twice");
    return true;
  };
  // A block named on its own. On the two-chip bus the firmware drives it as
  // the chip-A block of its pair and keeps the partner with it.
  auto addSingle = [&](uint16_t b, const char* what) -> bool {
    if (!addSystem(b, what)) return false;
    if (!pairs || b == 0xFFFF) return true;
    if (!onChipA(b)) return Fail(why, std::string(what) + " block on chip B");
    if (!system.insert(uint16_t(b + perChip)).second) return Fail(why, std::string(what) + " partner used twice");
    return true;
  };
  // Two blocks named as a pair: on the two-chip bus a chip-A and a chip-B
  // block of one chip enable.
  auto isPair = [&](uint16_t a, uint16_t b) {
    return !pairs || (a < total && b < total && onChipA(a) && b / perChip == a / perChip + 1);
  };
  auto addPair = [&](uint16_t a, uint16_t b, const char* what) -> bool {
    if (pairs && (a == 0xFFFF) != (b == 0xFFFF)) return Fail(why, std::string(what) + " pair half missing");
    if (a != 0xFFFF && !isPair(a, b)) return Fail(why, std::string(what) + " pair not across the chips");
    return addSystem(a, what) && addSystem(b, what);
  };
  if (!addSingle(uint16_t(sysboot), "SYSBOOT") || !addSingle(reserve, "reserve")) return false;
  if (info == 0xFFFF || spare == 0xFFFF) return Fail(why, "SYSBOOT names no Info or Spare block");
  if (!addSingle(info, "Info") || !addSingle(spare, "Spare")) return false;
  if (pairs) {
    if (!addPair(BE16(rec + 24), BE16(rec + 26), "extra")) return false;
  } else if (!addSystem(BE16(rec + 24), "extra") || !addSystem(BE16(rec + 26), "extra")) {
    return false;
  }
  if (secure) {
    const uint16_t password = BE16(rec + 62);
    if (password == 0xFFFF) return Fail(why, "SYSBOOT names no password block");
    if (!addSingle(password, "password")) return false;
    out->passwordBlock = password;
    if (!read(password, 0, page.data()) || std::memcmp(page.data(), "USBC", 4) != 0)
      return Fail(why, "password block unreadable");
    // The SETTING page: the production settings record begins at byte 512
    // with its own size.
    if (!read(sysboot, 2, page.data()) || page[2048] != 0x80 || page[2049] != 0x00 || page[2050] != 0xF0 ||
        (page[512] | page[513] << 8) != 1840)
      return Fail(why, "SETTING page unreadable");
  }
  for (uint16_t b : geo.extraSystem) {
    if (b == 0xFFFF || b >= total) continue;
    system.insert(b);
    if (pairs && onChipA(b)) system.insert(uint16_t(b + perChip));
  }
  const std::set<uint16_t> reserved(geo.reservedBlocks.begin(), geo.reservedBlocks.end());
  for (uint16_t b : geo.reservedBlocks) {
    if (b >= total) return Fail(why, "reserved block out of range");
    if (bad && bad(b)) return Fail(why, "reserved block is bad");
    if (!system.insert(b).second) return Fail(why, "reserved block used twice");
    if (pairs && onChipA(b)) system.insert(uint16_t(b + perChip));
  }

  // Page order: page 1 of the SYSBOOT block, when written, holds it.
  uint8_t tablePage = 0;
  if (read(sysboot, 1, page.data()) && page[2048] == 0x80) tablePage = page[0];
  if (tablePage >= geo.pagesPerBlock) return Fail(why, "page order out of range");

  if (!read(info, 0, page.data()) || page[2048] != 0x40) return Fail(why, "Info page unreadable");
  if (tables == 0 || tables > 128) return Fail(why, "bad W.Table count");
  std::vector<uint16_t> tableBlocks;
  for (unsigned t = 0; t < tables; ++t) tableBlocks.push_back(BE16(page.data() + 2 * t));
  if (rec[14] == 0xFE) {
    for (unsigned i = 0; i < 16; ++i) {
      uint16_t b = BE16(page.data() + 512 + 2 * i);
      if (b == 0xFFFF) break;
      if (!addSingle(b, "directory")) return false;
    }
  }
  for (uint16_t b : tableBlocks)
    if (!addSingle(b, "W.Table")) return false;

  // Spare (Relink) page: FAT blocks and the spare-block list. The FAT
  // entries name blocks only while the FAT blocks are on (SYSBOOT byte 44
  // bit 0); the FAT-Table block is kept whenever one is named.
  const bool fatOn = (rec[44] & 0x01) != 0;
  if (!read(spare, 0, page.data()) || page[2048] != 0x20) return Fail(why, "Spare page unreadable");
  uint16_t fat[18];
  for (unsigned i = 0; i < 18; ++i) {
    fat[i] = BE16(page.data() + 12 + 2 * i);
    if ((fatOn || i == 17) && !addSingle(fat[i], "FAT")) return false;
  }
  const unsigned spares = BE16(page.data() + 2);
  if (spares > 256) return Fail(why, "spare list too long");
  if (pairs) {
    // The list holds pairs and counts their blocks.
    if (spares % 2) return Fail(why, "spare list of half a pair");
    for (unsigned i = 0; i < spares; i += 2)
      if (!addPair(BE16(page.data() + 512 + 2 * i), BE16(page.data() + 514 + 2 * i), "spare")) return false;
  } else {
    for (unsigned i = 0; i < spares; ++i)
      if (!addSystem(BE16(page.data() + 512 + 2 * i), "spare")) return false;
  }

  // FAT blocks on (SYSBOOT byte 44 bit 0): the firmware keeps its FAT cache
  // in the eight even FAT blocks and their table in the FAT-Table block, and
  // knows them by their spare marks.
  if (fatOn) {
    const uint8_t fatPage = geo.fatPagesByOrder ? tablePage : 0;
    for (unsigned v = 0; v < 8; ++v) {
      const uint16_t b = fat[2 * v];
      const uint8_t want[6] = {uint8_t(v), 0, 0, 0, uint8_t(v), 0xF0};
      const uint8_t wantSecure[3] = {uint8_t(v), 0, 0xF0};
      if (b == 0xFFFF || !read(b, fatPage, page.data()) ||
          (secure ? std::memcmp(page.data() + 2048, wantSecure, 3) : std::memcmp(page.data() + 2048, want, 6)) != 0)
        return Fail(why, "FAT block " + std::to_string(v) + " not found");
    }
    const uint8_t wantTable[6] = {0xFF, 0x01, 0xFF, 0x01, 0x00, 0xF0};
    const uint8_t wantSecureTable[3] = {21, 0, 0xF0};
    if (fat[17] == 0xFFFF || !read(fat[17], tablePage, page.data()) ||
        (secure ? std::memcmp(page.data() + 2048, wantSecureTable, 3)
                : std::memcmp(page.data() + 2048, wantTable, 6)) != 0)
      return Fail(why, "FAT-Table block not found");
  }

  const uint32_t spb = geo.pagesPerBlock * 4;
  if (capacity == 0 || capacity % spb != 0) return Fail(why, "capacity is not whole blocks");
  uint32_t lastEntries = 2u * lastPairs;
  if (geo.form == SysAreaForm::Relink) {
    // The capacity names the data blocks; the table count and byte 23 must
    // agree with it.
    const uint32_t n = capacity / spb;
    if ((n + 511) / 512 != tables || rec[22] != 0 || rec[23] != uint8_t(n / 2))
      return Fail(why, "SYSBOOT counts disagree with the capacity");
    lastEntries = n - 512 * (tables - 1);
  }

  // W.Tables: the logical to physical map.
  std::vector<uint16_t> l2p;
  for (unsigned t = 0; t < tables; ++t) {
    if (!read(tableBlocks[t], tablePage, page.data()) || page[2048] != 0x10)
      return Fail(why, "W.Table page unreadable");
    for (unsigned off : {1986u, 1990u})
      if (!addPair(BE16(page.data() + off), BE16(page.data() + off + 2), "reserve")) return false;
    for (unsigned off : {2003u, 2014u})
      if (!addSingle(BE16(page.data() + off), "reserve")) return false;
    const unsigned entries = t + 1 < tables ? 512u : lastEntries;
    if (entries > 512) return Fail(why, "W.Table pair count out of range");
    for (unsigned i = 0; i < entries; ++i) l2p.push_back(BE16(page.data() + 2 * i));
  }
  std::vector<bool> used(total);
  for (size_t l = 0; l < l2p.size(); ++l) {
    const uint16_t b = l2p[l];
    if (b == 0xFFFF || b >= total) return Fail(why, "logical block " + std::to_string(l) + " unmapped");
    if (bad && bad(b)) return Fail(why, "bad block in the data map");
    if (system.count(b)) return Fail(why, "system block in the data map");
    if (used[b]) return Fail(why, "block mapped twice");
    used[b] = true;
    if (pairs && l % 2 == 1 && !isPair(l2p[l - 1], b))
      return Fail(why, "data pair " + std::to_string(l / 2) + " not across the chips");
  }
  if (pairs && l2p.size() % 2) return Fail(why, "half a data pair mapped");
  // The firmware finds its data pairs by the mark on page 0: on the byte bus
  // the first block's (the second block of a pair is its own to write, and
  // a mark there is a page it cannot program again), on the two-chip bus
  // the page pair of both blocks. The index restarts in every W.Table.
  std::vector<uint8_t> second(2560);
  for (size_t l = 0; l < l2p.size(); ++l) {
    const unsigned i = unsigned(l % 512), k = i / 2;
    const std::string pairName = " of pair " + std::to_string(k);
    if (!read(l2p[l], 0, page.data())) return Fail(why, "data block " + std::to_string(l2p[l]) + " unreadable");
    if (pairs) {
      if (i % 2) continue;
      if (l + 1 >= l2p.size() || !read(l2p[l + 1], 0, second.data()))
        return Fail(why, "data block " + std::to_string(l2p[l]) + pairName + " has no partner to read");
      uint8_t spares[128];
      for (unsigned j = 0; j < 64; ++j) {
        spares[2 * j] = page[2048 + j];
        spares[2 * j + 1] = second[2048 + j];
      }
      if (!HasDataMark(spares, k, secure, 8))
        return Fail(why, "data block " + std::to_string(l2p[l]) + pairName + " not marked");
      continue;
    }
    const bool marked = HasDataMark(page.data() + 2048, k, secure, 4);
    if (i % 2 == 0 && !marked) return Fail(why, "data block " + std::to_string(l2p[l]) + pairName + " not marked");
    if (i % 2 == 1 && marked) return Fail(why, "second block " + std::to_string(l2p[l]) + pairName + " marked");
  }

  if (!pairs && !reserved.empty()) {
    uint32_t lowest = 0xFFFF;
    for (uint16_t b : system)
      if (!reserved.count(b)) lowest = std::min<uint32_t>(lowest, b);
    for (uint16_t b : l2p) lowest = std::min<uint32_t>(lowest, b);
    if (*reserved.rbegin() >= lowest) return Fail(why, "reserved blocks not below the system area");
  }

  if (capacity / spb > l2p.size()) return Fail(why, "capacity exceeds the mapped blocks");
  if (pairs && (capacity / spb) % 2) return Fail(why, "capacity ends inside a data pair");
  l2p.resize(capacity / spb);
  out->capacitySectors = capacity;
  out->sectorsPerBlock = spb;
  out->logicalToPhysical = std::move(l2p);
  out->systemBlocks.assign(system.begin(), system.end());
  return true;
}

}  // namespace sim
