// The boot of the interleave form of the K480 system area: every system
// block is a plane pair, a window's page carries its record and its split
// pairs, its table of units (block pairs, or four blocks on the first chips
// of the family) lies in the boot block, and a window may span two CEs.
#include <algorithm>
#include <cstring>

#include "sim/k480_boot_parts.h"
#include "sim/k480_firmware.h"
#include "sim/k480_isp_image.h"
#include "sim/sim_dut.h"

namespace sim {
using namespace k480boot;

namespace {
constexpr uint32_t kMaxWindows = 16;
constexpr uint32_t kRowBytes = 2048;
constexpr uint32_t kMaxEntries = 1024;

// The first block of the die that holds `block`; a block outside every die
// ends the boot.
uint32_t DieStart(const K480FlashPart& part, uint32_t block) {
  for (const auto& r : part.ranges)
    if (r[1] > r[0] && block >= r[0] && block < r[1]) return r[0];
  Need(false, "window die");
  return 0;
}
}  // namespace

bool K480Firmware::BootInterleaveForm(uint32_t block, K480BootResult* out) {
  K480BootResult r;
  const uint32_t stride = cfg_.part.stride, pages = cfg_.part.pagesPerBlock;
  const bool pairUnits = cfg_.chipCode != 0xB0 && cfg_.chipCode != 0xB1;
  const uint32_t unit = pairUnits ? 2 : 4;
  std::vector<uint8_t> page(kData), spare(kSpare), boot(kData);
  try {
    Need(BootRead(0, block, 0, false, boot.data(), spare.data()), "boot page unreadable");
    const uint8_t* h = boot.data();
    for (int k = 1; k < 16; ++k) Need(std::memcmp(h, h + 64 * k, 64) == 0, "header copies differ");
    r.header.assign(h, h + 64);
    r.bootBlock = block * stride;
    r.partnerBlock = qel::GetBE32(h + 16);
    // The boot page's map names every second slot of 256-page blocks; the
    // slots come in pairs of neighbouring pages.
    const uint8_t* m = h + 2048;
    for (int k = 1; k < 64; ++k) Need(m[k] > m[k - 1] && m[k] < pages, "page map");
    for (int k = 1; k < 16; ++k) Need(std::memcmp(m, m + 64 * k, 64) == 0, "page map copies differ");
    auto slotPage = [&](uint32_t k) { return pages == 256 ? uint32_t(m[(k / 2) & 63]) + (k & 1) : uint32_t(m[k & 63]); };
    const bool vendor = (h[11] & 0x80) != 0;
    const bool external = (h[11] & 0x06) == 0x04;

    // The partner, a plane pair like every system block.
    const uint32_t pb = (r.partnerBlock & 0xFFFFFF) / stride;
    Need((r.partnerBlock >> 24) == 0 && r.partnerBlock % stride == 0 && pb != block && (pb & 1) == 0 &&
             (block & 1) == 0,
         "partner boot block");
    Need(BootRead(0, pb, 0, false, page.data(), spare.data()) && spare[0] == kMarkBoot &&
             std::memcmp(page.data(), kSig, 4) == 0 && qel::GetBE32(page.data() + 12) == r.partnerBlock &&
             qel::GetBE32(page.data() + 16) == r.partnerBlock,
         "partner boot block");
    for (uint32_t b : {block, block + 1, pb, pb + 1}) r.systemBlocks.insert({0, b});

    const uint8_t ispPages[3] = {h[20], h[26], h[27]};
    for (int part = 1; part <= 3; ++part) {
      K480CodeForm form = K480CodeForm::Plain;
      Need(BootRead(0, block, ispPages[part - 1], part == 1 ? false : vendor, page.data(), spare.data()),
           "ISP code unreadable");
      Need(K480IspPartValid(page.data(), part, nullptr, &form) && form == K480CodeForm::Interleave, "ISP code");
    }
    r.form = uint8_t(K480CodeForm::Interleave);

    r.defectMap.assign(8 * size_t(kRowBytes), 0);
    const uint32_t ceCount = nand_->Geometry().ceCount;
    if (pairUnits) {
      Need(BootRead(0, block, slotPage(30), false, page.data(), spare.data()) && spare[0] == kMarkBoot &&
               std::memcmp(page.data(), kDefectSignature, 16) == 0,
           "defect table signature");
      const uint32_t dt = qel::GetBE32(page.data() + 16);
      Need(dt % stride == 0 && (dt >> 24) < ceCount, "defect table address");
      const uint32_t dtCe = dt >> 24, dtBlock = (dt & 0xFFFFFF) / stride;
      r.systemBlocks.insert({dtCe, dtBlock});
      r.systemBlocks.insert({dtCe, dtBlock + 1});
      for (uint32_t c = 0; c < ceCount; ++c) {
        Need(BootRead(dtCe, dtBlock, slotPage(2 * c), false, page.data(), spare.data()) && spare[0] == kMarkDefect,
             "defect table");
        std::memcpy(r.defectMap.data() + c * kRowBytes, page.data(), kRowBytes);
      }
    } else {
      for (uint32_t half = 0; half < 2; ++half) {
        Need(BootRead(0, block, slotPage(30 + half), false, page.data(), spare.data()) && spare[0] == kMarkBoot,
             "BACKUP table");
        std::memcpy(r.defectMap.data() + half * kData, page.data(), kData);
      }
    }
    auto good = [&](uint32_t ce, uint32_t b) {
      return ce < ceCount && cfg_.part.Holds(b) && b / 8 < kRowBytes &&
             (r.defectMap[ce * kRowBytes + b / 8] >> (b % 8) & 1);
    };
    auto systemPair = [&](uint32_t ce, uint32_t b, const char* why) {
      Need((b & 1) == 0 && good(ce, b) && good(ce, b + 1), why);
      Need(r.systemBlocks.insert({ce, b}).second && r.systemBlocks.insert({ce, b + 1}).second,
           "system block used twice");
    };
    auto take = [&](uint32_t ce, uint32_t b, const char* why) {
      Need(good(ce, b), why);
      Need(r.systemBlocks.count({ce, b}) == 0 && r.mappedBlocks.insert({ce, b}).second, "block mapped twice");
    };

    r.windows = h[5];
    r.maxWindows = qel::GetBE16(h + 21);
    Need(r.windows >= 1 && r.windows <= kMaxWindows && r.maxWindows >= 2, "window parameters");
    std::vector<uint8_t> root(kData), table(kData);
    uint64_t dataBlocks = 0;
    for (uint32_t w = 0; w < r.windows; ++w) {
      uint8_t ref1[3], ref2[3];
      TableSlot(boot.data() + 3072, 6, w, ref1);
      TableSlot(boot.data() + 4096, 6, w, ref2);
      uint32_t ce1, ce2;
      const uint32_t b1 = BlockOfReference(ref1, stride, false, &ce1), b2 = BlockOfReference(ref2, stride, false, &ce2);
      systemPair(ce1, b1, "root block");
      systemPair(ce2, b2, "root block");
      Need(BootRead(ce1, b1, 0, vendor, root.data(), spare.data()) && spare[0] == kMarkRoot, "window page");
      Need(std::memcmp(root.data() + 7168, kSig, 4) == 0 && std::memcmp(root.data() + 189, ref1, 3) == 0 &&
               std::memcmp(root.data() + 195, ref2, 3) == 0,
           "window record");
      const uint32_t zone = root[160] & 0x0F;
      // The die of a window is the die its own page lies in: the window's
      // split-pair records name their blocks inside it. (Byte 161 does not
      // name the die on every geometry: with four-block units and two
      // windows a die, the first die's second window carries 0x10.)
      const uint32_t dieFirst = DieStart(cfg_.part, b1);
      Need(zone < ceCount && (!external || ((root[160] >> 4) == zone + 1 && zone + 1 < ceCount)), "window zone");
      const uint32_t entries = qel::GetBE16(root.data() + 168) / 2;
      Need(entries > 0 && entries <= kMaxEntries, "window table size");
      Need(BootRead(0, block, h[48 + w], vendor, table.data(), spare.data()), "zone table");
      const uint32_t zones = external ? 2 : 1;
      for (uint32_t j = 0; j < entries; ++j) {
        const uint16_t v = qel::GetBE16(table.data() + 2 * j);
        if (v == 0xFFFF) continue;  // a split pair the flash keeps no record of
        if ((v & 0x8000) && v >= 0xB400) {
          const uint32_t off = v - 0xB400;
          const uint32_t records = (external || !pairUnits) ? 2 : 1;
          Need(off + 3 * records <= 1024, "split-pair record");
          for (uint32_t k = 0; k < records; ++k) {
            const uint8_t* rec = root.data() + 3072 + off + 3 * k;
            const uint32_t e = CodeInDie(rec[0] | uint32_t(rec[1] >> 4) << 8, dieFirst, stride),
                           o = CodeInDie(rec[2] | uint32_t(rec[1] & 0x0F) << 8, dieFirst, stride);
            const uint32_t even = stride >= 256 ? e : 2 * e, odd = stride >= 256 ? o : 2 * o + 1;
            Need((even & 1) == 0 && (odd & 1) == 1, "split pair planes");
            const uint32_t ce = external ? zone + k : zone;
            take(ce, even, "split pair block");
            take(ce, odd, "split pair block");
          }
          dataBlocks += uint64_t(unit) * zones;
          continue;
        }
        const uint32_t b = BlockOfCode(v, stride);
        Need((b & 1) == 0, "unit block");
        for (uint32_t z = 0; z < zones; ++z)
          for (uint32_t k = 0; k < unit; ++k) take(zone + z, b + k, "unit block");
        dataBlocks += uint64_t(unit) * zones;
      }
    }

    uint32_t cisCe;
    const uint32_t cisBlock = BlockOfReference(h + 28, stride, false, &cisCe);
    systemPair(cisCe, cisBlock, "CIS block");
    Need(BootRead(cisCe, cisBlock, 0, vendor, page.data(), spare.data()) && spare[0] == kMarkCis, "CIS page");
    r.cis = page;
    const uint8_t* cis = r.cis.data();
    r.totalSectors = qel::GetBE32(cis + 6);
    for (int k = 1; k < 4; ++k) Need(qel::GetBE32(cis + 6 + 4 * k) == r.totalSectors, "CIS capacity copies");
    const uint64_t blockSectors = uint64_t(pages) * (cfg_.part.pageBytes / 512);
    Need(r.totalSectors > 0 && r.totalSectors <= dataBlocks * blockSectors, "capacity beyond the windows");
    const uint32_t lun0 = qel::GetBE32(cis + 38);
    r.capacity = lun0 ? lun0 : r.totalSectors;
    Need(r.capacity <= r.totalSectors, "LUN 0 beyond the capacity");
    Need(r.capacity <= drive_.Sectors().SectorCount(), "capacity beyond the medium");
    r.booted = true;
    r.failure.clear();
  } catch (const BootFailure& f) {
    r.booted = false;
    r.failure = f.why;
  }
  *out = r;
  return r.booted;
}

}  // namespace sim
