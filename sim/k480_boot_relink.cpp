// The boot of the relink form of the K480 system area: a window per CE,
// die and plane, each with two relink blocks (the first holds the window's
// header page), a data table of single blocks of the window's plane in the
// boot block, a count page with the logical blocks of every window, and an
// erase-skip reserve that the firmware keeps out of the counts.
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
constexpr uint32_t kMaxTable = 1536;
constexpr uint32_t kCountPageAt = 0xFF6;  // ISP part 2: the page of the count page
}  // namespace

bool K480Firmware::BootRelinkForm(uint32_t block, K480BootResult* out) {
  K480BootResult r;
  const uint32_t stride = cfg_.part.stride, pages = cfg_.part.pagesPerBlock;
  const bool wide = pages == 256;  // the boot page keeps the map in pairs of pages
  const bool parityBit = stride < 256;
  std::vector<uint8_t> page(kData), spare(kSpare), boot(kData);
  try {
    Need(BootRead(0, block, 0, false, boot.data(), spare.data()), "boot page unreadable");
    const uint8_t* h = boot.data();
    for (int k = 1; k < 16; ++k) Need(std::memcmp(h, h + 64 * k, 64) == 0, "header copies differ");
    r.header.assign(h, h + 64);
    r.bootBlock = block * stride;
    r.partnerBlock = qel::GetBE32(h + 16);
    const uint8_t* m = h + 2048;
    auto pageOf = [&](uint32_t slot) { return uint32_t(m[slot & 63]) * (wide ? 2 : 1); };
    for (int k = 1; k < 64; ++k) Need(m[k] > m[k - 1] && pageOf(k) < pages, "page map");
    for (int k = 1; k < 16; ++k) Need(std::memcmp(m, m + 64 * k, 64) == 0, "page map copies differ");
    Need(pageOf(3) == h[8] || h[8] == 0, "boot page copy");
    Need(BootRead(0, block, pageOf(3), false, page.data(), spare.data()) && spare[0] == kMarkBoot &&
             std::memcmp(page.data(), boot.data(), kData) == 0,
         "boot page copy");
    const bool vendor = (h[11] & 0x80) != 0;

    // Each boot block is whole in itself: the second one names itself twice.
    const uint32_t pb = (r.partnerBlock & 0xFFFFFF) / stride;
    Need((r.partnerBlock >> 24) == 0 && r.partnerBlock % stride == 0, "partner boot block");
    if (pb != block) {
      Need(BootRead(0, pb, 0, false, page.data(), spare.data()) && spare[0] == kMarkBoot &&
               std::memcmp(page.data(), kSig, 4) == 0 && qel::GetBE32(page.data() + 12) == r.partnerBlock &&
               qel::GetBE32(page.data() + 16) == r.partnerBlock,
           "partner boot block");
      r.systemBlocks.insert({0, pb});
    }
    r.systemBlocks.insert({0, block});

    // The ISP: part 1 as the ROM reads it, the rest in the area's vendor
    // mode; part 2 names the count page.
    uint32_t countPage = 0;
    const uint8_t ispPages[3] = {h[20], h[26], h[27]};
    for (int part = 1; part <= 3; ++part) {
      K480CodeForm form = K480CodeForm::Plain;
      Need(BootRead(0, block, ispPages[part - 1], part == 1 ? false : vendor, page.data(), spare.data()),
           "ISP code unreadable");
      Need(K480IspPartValid(page.data(), part, nullptr, &form) && form == K480CodeForm::Relink, "ISP code");
      if (part == 2) countPage = page[kCountPageAt];
    }
    r.form = uint8_t(K480CodeForm::Relink);

    // The defect table (chips 0xB2 and up) or the BACKUP table.
    const uint32_t rowBytes = MapRowBytes() < 2048 && wide ? 2048 : MapRowBytes();
    r.defectMap.assign(8 * size_t(rowBytes), 0);
    const uint32_t ceCount = nand_->Geometry().ceCount;
    if (cfg_.chipCode >= 0xB2) {
      Need(BootRead(0, block, pageOf(30), false, page.data(), spare.data()) && spare[0] == kMarkBoot &&
               std::memcmp(page.data(), kDefectSignature, 16) == 0,
           "defect table signature");
      const uint32_t dt = qel::GetBE32(page.data() + 16);
      Need((dt >> 24) == 0 && dt % stride == 0, "defect table address");
      r.systemBlocks.insert({0, dt / stride});
      for (uint32_t c = 0; c < ceCount; ++c) {
        Need(BootRead(0, dt / stride, pageOf(2 * c), false, page.data(), spare.data()) && spare[0] == kMarkDefect,
             "defect table");
        std::memcpy(r.defectMap.data() + c * rowBytes, page.data(), rowBytes);
      }
    } else {
      for (uint32_t half = 0; half < 2; ++half) {
        Need(BootRead(0, block, pageOf(30 + half), false, page.data(), spare.data()) && spare[0] == kMarkBoot,
             "BACKUP table");
        const size_t at = size_t(half) * kData;
        if (at < r.defectMap.size()) std::memcpy(r.defectMap.data() + at, page.data(), std::min<size_t>(kData, r.defectMap.size() - at));
      }
    }
    auto good = [&](uint32_t ce, uint32_t b) {
      return ce < ceCount && cfg_.part.Holds(b) && b / 8 < rowBytes && (r.defectMap[ce * rowBytes + b / 8] >> (b % 8) & 1);
    };
    auto system = [&](uint32_t ce, uint32_t b, const char* why) {
      Need(good(ce, b), why);
      Need(r.systemBlocks.insert({ce, b}).second, "system block used twice");
    };

    // Windows and their logical blocks.
    r.windows = h[5];
    Need(r.windows >= 1 && r.windows <= kMaxWindows, "window count");
    Need(countPage > 0 && countPage < pages, "count page");
    std::vector<uint8_t> counts(kData), header(kData), table(kData);
    Need(BootRead(0, block, countPage, vendor, counts.data(), spare.data()) && spare[0] == kMarkBoot, "count page");
    uint64_t logical = 0;
    for (uint32_t w = 0; w < r.windows; ++w) {
      uint8_t ref1[3], ref2[3];
      TableSlot(boot.data() + 3072, 6, w, ref1);
      TableSlot(boot.data() + 4096, 6, w, ref2);
      uint32_t ce1, ce2;
      const uint32_t b1 = BlockOfReference(ref1, stride, parityBit, &ce1), b2 = BlockOfReference(ref2, stride, parityBit, &ce2);
      system(ce1, b1, "relink block");
      system(ce2, b2, "relink block");
      Need(BootRead(ce1, b1, 0, vendor, header.data(), spare.data()) && spare[0] == kMarkRoot, "window header");
      Need(std::memcmp(header.data() + 189, ref1, 3) == 0 && std::memcmp(header.data() + 195, ref2, 3) == 0,
           "window header");
      // The page holds the header's first kilobyte at 0 and its second at 7168.
      const uint32_t count = qel::GetBE16(header.data() + 7168 + 21);
      Need(count == qel::GetBE16(counts.data() + 2 * w), "window count differs from the count page");
      r.eraseSkip = qel::GetBE16(header.data() + 170);
      if (count == 0) continue;
      // The window's own blocks and its data table: single blocks of its plane.
      const uint32_t zone = header[160], parity = w & 1;
      Need(zone < ceCount && std::memcmp(header.data() + 7168, kSig, 4) == 0, "window header");
      auto blockOf = [&](const uint8_t* code) { return stride >= 256 ? qel::GetBE16(code) : qel::GetBE16(code) * 2u + parity; };
      for (int e = 0; e < 9; ++e) system(zone, blockOf(header.data() + 8 * e), "window block");
      system(zone, blockOf(header.data() + 183), "window block");
      // Each window keeps blocks of its own for relocation (k x E - 4, with
      // E the header's reserve factor) beside its logical blocks.
      const uint32_t entries = qel::GetBE16(header.data() + 168) / 2;
      const int32_t relocation = int32_t(pages == 192 ? 6 : 5) * header[163] - 4;
      Need(int64_t(count) + std::max(relocation, 0) <= int64_t(entries) && entries <= kMaxTable,
           "window too small for its logical blocks");
      Need(w < 16 && BootRead(0, block, h[48 + w], vendor, table.data(), spare.data()), "data table");
      for (uint32_t j = 0; j < entries; ++j) {
        const uint32_t b = blockOf(table.data() + 2 * j);
        Need((b & 1) == parity, "data block of the other plane");
        Need(good(zone, b), "data block");
        Need(r.systemBlocks.count({zone, b}) == 0 && r.mappedBlocks.insert({zone, b}).second, "block mapped twice");
      }
      logical += count;
    }

    // The CIS page.
    uint32_t cisCe;
    const uint32_t cisBlock = BlockOfReference(h + 28, stride, parityBit, &cisCe);
    system(cisCe, cisBlock, "CIS block");
    Need(BootRead(cisCe, cisBlock, 0, vendor, page.data(), spare.data()) && spare[0] == kMarkCis, "CIS page");
    r.cis = page;
    const uint8_t* cis = r.cis.data();
    r.totalSectors = qel::GetBE32(cis + 6);
    for (int k = 1; k < 4; ++k) Need(qel::GetBE32(cis + 6 + 4 * k) == r.totalSectors, "CIS capacity copies");
    Need(r.totalSectors > 0 && uint64_t(r.totalSectors) <= logical * pages * 16, "capacity beyond the windows");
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
