#include "sim/k470_sysarea.h"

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

// Spare slot 0 of a system page: two bytes of its kind and 0xF0.
bool Slot0(const uint8_t* page, uint16_t kind) {
  const uint8_t* s = page + 2048;
  return s[0] == uint8_t(kind) && s[1] == uint8_t(kind >> 8) && s[2] == 0xF0;
}

}  // namespace

bool DecodeK470SysArea(const K470FlashShape& shape, const K470PageReader& read, const K470BadQuery& bad,
                       K470BootMap* out, std::string* why) {
  *out = K470BootMap();
  const uint32_t ppb = shape.pagesPerBlock;
  const uint32_t normal = shape.ceCount * shape.blocksPerCe;
  const uint32_t total = std::min<uint32_t>(normal + shape.extendedBlocks, 0xFFFF);
  if (!ppb || !normal || !shape.sectorsPerPage) return Fail(why, "no geometry");
  std::vector<uint8_t> page(2560), boot(2560);

  // The boot page: the highest block whose page 0 or 1 carries it.
  uint32_t bootBlock = 0xFFFF, bootPage = 0;
  for (uint32_t b = normal; b-- > 0 && bootBlock == 0xFFFF;) {
    if (bad && bad(b)) continue;
    for (uint32_t p = 0; p < 2; ++p) {
      if (!read(b, p, boot.data())) continue;
      if (std::memcmp(boot.data(), kSignature, 4) == 0 && Slot0(boot.data(), 0x80)) {
        bootBlock = b;
        bootPage = p;
        break;
      }
    }
  }
  if (bootBlock == 0xFFFF) return Fail(why, "no boot page");
  const uint8_t* rec = boot.data();
  for (int i = 1; i < 8; ++i)
    if (std::memcmp(rec, rec + 64 * i, 64) != 0) return Fail(why, "boot page copies disagree");
  if (rec[43] != shape.chip) return Fail(why, "boot page of another controller");
  if (uint32_t(rec[30]) + 1 != shape.ceCount) return Fail(why, "boot page CE count disagrees");
  out->bootBlock = uint16_t(bootBlock);
  out->bootPage = bootPage;
  out->bootRecord.assign(rec, rec + 64);

  std::set<uint16_t> system;
  auto addSystem = [&](uint16_t b, const char* what) -> bool {
    if (b == 0xFFFF) return true;
    if (b >= total) return Fail(why, std::string(what) + " block out of range");
    if (bad && bad(b)) return Fail(why, std::string(what) + " block is bad");
    if (!system.insert(b).second) return Fail(why, std::string(what) + " block used twice");
    return true;
  };
  addSystem(uint16_t(bootBlock), "boot");
  for (uint16_t b : shape.extraSystem)
    if (b < total) system.insert(b);

  // Page order and half-page mode.
  uint8_t table[64];
  uint32_t inUse = ppb;
  if (shape.chip == 0xA6 || shape.chip == 0xA7) {
    std::memcpy(table, rec + 512, 64);
    inUse = rec[576];
    if (inUse != ppb && inUse != ppb / 2) return Fail(why, "pages in use disagree with the flash");
    const bool llfHalf = (rec[15] & 0x02) == 0;
    if (llfHalf != (inUse != ppb)) return Fail(why, "half-page mode disagrees with the LLF byte");
  } else {
    if (bootPage != 0) return Fail(why, "boot page out of place");
    if (!read(bootBlock, 1, page.data()) || !Slot0(page.data(), 0x80)) return Fail(why, "no page-order page");
    std::memcpy(table, page.data(), 64);
  }
  for (uint8_t p : table)
    if (p >= 2 * ppb) return Fail(why, "page order out of range");
  out->halfPage = inUse != ppb;
  const uint8_t winPage = table[0];
  if (winPage >= ppb) return Fail(why, "page order out of range");
  const uint8_t small = ppb <= 64 ? 1 : 2;
  const bool halfForm = out->halfPage && rec[49] == uint8_t((bootPage << 4) | small);
  if (!halfForm && rec[49] != (ppb <= 64 ? 0x11 : 0x32)) return Fail(why, "page mode byte disagrees");
  if (out->halfPage) {
    for (uint32_t i = 0; i < inUse; ++i) {
      if (table[i] >= ppb) return Fail(why, "half-page table out of range");
      out->userPages.push_back(table[i]);
    }
  } else {
    for (uint32_t i = 0; i < ppb; ++i) out->userPages.push_back(uint8_t(i));
  }

  // The code, from the first ISP block that holds a good copy.
  if (shape.chip != 0xA0) {
    const int shift = ppb == 128 ? 1 : 2;
    uint16_t low = 0;
    if (shape.chip >= 0xA6) low = ppb <= 64 ? (rec[24] >> 4) & 3 : (rec[24] >> 5) & 1;
    const uint32_t d = ppb > 64 ? 4 : 2;
    const uint32_t c = halfForm ? bootPage : (ppb > 64 ? 3 : 1);
    const uint32_t s = c + 16 * d;
    std::vector<uint8_t> code(K470_CODE_SIZE);
    std::string codeWhy = "no ISP block";
    for (int k = 0; k < 2; ++k) {
      const uint16_t field = BE16(rec + 52 + 2 * k);
      if (field == uint16_t(0xFFFF >> shift)) continue;
      const uint32_t blk = (uint32_t(field) << shift) | low;
      if (blk >= shape.blocksPerCe) return Fail(why, "ISP block outside CE 0");
      if (!addSystem(uint16_t(blk), "ISP")) return false;
      out->ispBlocks[k] = uint16_t(blk);
      if (out->code.valid) continue;
      if (!read(blk, bootPage, page.data()) || !Slot0(page.data(), 117) ||
          !std::memchr(page.data(), 0, 2048)) {
        codeWhy = "ISP banner page missing";
        continue;
      }
      bool readAll = true;
      for (uint32_t i = 0; i < 16 && readAll; ++i) {
        readAll = s + i * d < ppb && read(blk, s + i * d, page.data());
        if (readAll) std::memcpy(code.data() + i * 2048, page.data(), 2048);
      }
      if (!readAll) {
        codeWhy = "ISP code unreadable";
        continue;
      }
      K470RunningCode rc = CheckK470Code(code.data(), shape.chip);
      if (rc.valid) out->code = rc;
      else codeWhy = rc.why;
    }
    if (!out->code.valid) return Fail(why, "no code to run: " + codeWhy);
  }

  // Info, Spare and the second Spare block.
  const uint16_t info = BE16(rec + 34), spare = BE16(rec + 12), spare2 = BE16(rec + 46);
  if (info == 0xFFFF || spare2 == 0xFFFF) return Fail(why, "boot page names no Info or Spare block");
  if (!addSystem(info, "Info") || !addSystem(spare, "Spare") || !addSystem(spare2, "Spare")) return false;
  const unsigned tables = rec[21];
  if (tables == 0 || tables > 256) return Fail(why, "bad W.Table count");
  if (!read(info, bootPage, page.data()) || !Slot0(page.data(), 64)) return Fail(why, "Info page unreadable");
  std::vector<uint16_t> tableBlocks;
  for (unsigned t = 0; t < tables; ++t) tableBlocks.push_back(BE16(page.data() + 2 * t));
  if (!(rec[14] & 0x01)) {  // gDIRC on: the directory blocks are the firmware's
    for (unsigned j = 0; j < 16; ++j)
      if (!addSystem(BE16(page.data() + 512 + 2 * j), "gDIRC")) return false;
  }
  for (uint16_t b : tableBlocks)
    if (b == 0xFFFF || !addSystem(b, "W.Table")) return b == 0xFFFF ? Fail(why, "W.Table missing") : false;

  if (!read(spare2, bootPage, page.data()) || !Slot0(page.data(), 32)) return Fail(why, "Spare page unreadable");
  for (int k = 1; k < 8; ++k)
    if (std::memcmp(page.data(), page.data() + 64 * k, 64) != 0) return Fail(why, "Spare page copies disagree");
  uint16_t fat[18];
  for (int k = 0; k < 18; ++k) fat[k] = BE16(page.data() + 12 + 2 * k);
  const unsigned reserves = BE16(page.data() + 2);
  if (reserves > 256) return Fail(why, "reserve list too long");
  for (unsigned i = 0; i < reserves; ++i)
    if (!addSystem(BE16(page.data() + 512 + 2 * i), "reserve")) return false;
  const bool fatOn = (rec[44] & 0x01) != 0;
  for (int k = 0; k < 18; ++k)
    if (!addSystem(fat[k], "FAT")) return false;
  if (fatOn) {
    for (int v = 0; v < 8; ++v) {
      const uint16_t b = fat[2 * v];
      if (b == 0xFFFF || !read(b, winPage, page.data()) || !Slot0(page.data(), uint16_t(v)))
        return Fail(why, "FAT block " + std::to_string(v) + " not found");
    }
    if (fat[17] == 0xFFFF || !read(fat[17], winPage, page.data()) || !Slot0(page.data(), 21))
      return Fail(why, "FAT-Table block not found");
  }

  // The W.Tables and the marks of their data blocks.
  const uint32_t lastPairs = BE16(rec + 22);
  std::vector<uint16_t> l2p;
  for (unsigned t = 0; t < tables; ++t) {
    const uint16_t w = tableBlocks[t];
    if (!read(w, winPage, page.data())) return Fail(why, "W.Table page unreadable");
    const uint8_t* sp = page.data() + 2048;
    if (!Slot0(page.data(), 0x10) || sp[16] != 0x10 || sp[17] != uint8_t(w) || sp[18] != uint8_t(w ^ 0x10) ||
        sp[32] != 0x10 || sp[33] != uint8_t(w >> 8) || sp[34] != uint8_t((w >> 8) ^ 0x10) || sp[48] != 0x10 ||
        sp[49] != 0x00 || sp[50] != 0x10)
      return Fail(why, "W.Table page of another block");
    for (unsigned off : {1986u, 1988u, 1990u, 1992u, 2003u})
      if (!addSystem(BE16(page.data() + off), "W.Table spare")) return false;
    const uint32_t entries = t + 1 < tables ? 512 : 2 * lastPairs;
    if (entries > 512) return Fail(why, "W.Table pair count out of range");
    std::vector<uint8_t> wt(page.begin(), page.begin() + 1024);
    for (uint32_t i = 0; i < entries; ++i) {
      const uint16_t b = BE16(wt.data() + 2 * i);
      l2p.push_back(b);
      if (i % 2) continue;
      // The first block of each pair carries the pair's index.
      if (b >= total || !read(b, bootPage, page.data()) || !Slot0(page.data(), uint16_t(((i / 2) << 8) | 0xF0)))
        return Fail(why, "data block mark missing at table " + std::to_string(t) + " pair " + std::to_string(i / 2));
    }
  }
  std::set<uint16_t> used;
  for (size_t l = 0; l < l2p.size(); ++l) {
    const uint16_t b = l2p[l];
    if (b == 0xFFFF || b >= total) return Fail(why, "logical block " + std::to_string(l) + " unmapped");
    if (bad && bad(b)) return Fail(why, "bad block in the data map");
    if (system.count(b)) return Fail(why, "system block in the data map");
    if (!used.insert(b).second) return Fail(why, "block mapped twice");
    if (l % 2 && !PairFitsPlanes(shape.pairing, l2p[l - 1], b))
      return Fail(why, "pair " + std::to_string(l2p[l - 1]) + "/" + std::to_string(b) + " does not fit the planes");
  }

  // The SETTING page: the firmware takes its settings from it.
  const uint32_t settingPage = out->halfPage ? table[2] : 2;
  if (!read(bootBlock, settingPage, page.data()) || !Slot0(page.data(), 0x80)) return Fail(why, "no SETTING page");
  if (page[512] != 0x30 || page[513] != 0x07) return Fail(why, "SETTING page holds no settings record");
  out->settingPage.assign(page.begin(), page.begin() + 2048);

  // The capacity is exactly what the tables map.
  out->sectorsPerBlock = uint32_t(out->userPages.size()) * shape.sectorsPerPage;
  const uint64_t capacity = uint64_t(BE32(rec + 8)) + 1;
  if (capacity != uint64_t(l2p.size()) * out->sectorsPerBlock) return Fail(why, "capacity disagrees with the tables");
  out->capacity = uint32_t(capacity);
  out->logicalToPhysical = std::move(l2p);
  out->systemBlocks.assign(system.begin(), system.end());
  return true;
}

}  // namespace sim
