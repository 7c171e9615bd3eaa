// The boot of the simulated K480 controller: what its mask ROM and flash ISP
// read, in order, from the system area the host wrote. Every structure is
// checked as the controller depends on it; the first inconsistency leaves
// the drive without a disk and names what was wrong.
#include <algorithm>
#include <cstring>

#include "settings/byte_order.h"
#include "sim/k480_boot_parts.h"
#include "sim/k480_firmware.h"
#include "sim/k480_isp_image.h"
#include "sim/sim_dut.h"

namespace sim {
using namespace k480boot;
namespace {

// Where the ROM looks for a boot page on CE 0: every place any form of the
// system area puts its boot blocks.
constexpr uint32_t kBootRanges[5][2] = {{0, 96}, {128, 192}, {256, 320}, {512, 576}, {1024, 1088}};
constexpr uint32_t kBootInfoRam = 0xC400, kUsbInfoRam = 0xC600;

}  // namespace

uint32_t K480Firmware::MapRowBytes() const {
  const uint32_t max = cfg_.part.MaxBlock();
  return max <= 8192 ? 1024 : max <= 16384 ? 2048 : 4096;
}

bool K480Firmware::BootRead(uint32_t ce, uint32_t block, uint32_t page, bool vendor, uint8_t* data, uint8_t* spare) {
  if (ce >= nand_->Geometry().ceCount || !cfg_.part.Holds(block) || page >= cfg_.part.pagesPerBlock) return false;
  if (!WirePageRead({ce, block, page}, data, spare)) return false;
  if (vendor) Scramble(data, kData);
  return true;
}

void K480Firmware::Boot() {
  K480BootResult r;
  r.failure = "no boot block";
  const uint32_t stride = cfg_.part.stride;
  std::vector<uint8_t> data(kData), spare(kSpare);
  for (const auto& range : kBootRanges) {
    for (uint32_t b = range[0]; b < range[1] && !r.booted; ++b) {
      if (!BootRead(0, b, 0, false, data.data(), spare.data())) continue;
      if (spare[0] != kMarkBoot || std::memcmp(data.data(), kSig, 4) != 0) continue;
      if (qel::GetBE32(data.data() + 12) != b * stride) continue;
      // ISP part 1, read once as the flash holds it, says which form the
      // rest of the system area is in.
      K480CodeForm form = K480CodeForm::Plain;
      std::vector<uint8_t> part(kData), partSpare(kSpare);
      const bool known = BootRead(0, b, data[20], false, part.data(), partSpare.data()) &&
                         K480IspPartValid(part.data(), 1, nullptr, &form);
      K480BootResult attempt;
      bool ok = false;
      if (!known) attempt.failure = "ISP code";
      else if (form == K480CodeForm::Relink) ok = BootRelinkForm(b, &attempt);
      else if (form == K480CodeForm::Interleave) ok = BootInterleaveForm(b, &attempt);
      else ok = BootFrom(b, &attempt);
      if (ok) r = attempt;
      else if (r.failure == "no boot block") r.failure = attempt.failure;
    }
    if (r.booted) break;
  }
  boot_ = r;
  mode_ = r.booted ? Mode::Flash : Mode::Rom;
  PublishBoot(r);
}

void K480Firmware::PublishBoot(const K480BootResult& r) {
  uint8_t* boot = drive_.Ram(kBootInfoRam);
  std::memset(boot, 0, 512);
  uint8_t* usb = drive_.Ram(kUsbInfoRam);
  std::memset(usb + 6, 0, 4);
  if (!r.booted) return;
  std::memcpy(boot, r.header.data(), r.header.size());
  qel::PutLE16(usb + 0, qel::GetBE16(r.cis.data() + 2));
  qel::PutLE16(usb + 2, qel::GetBE16(r.cis.data() + 0));
  qel::PutBE32(usb + 6, r.capacity);
  // The serial descriptor: its 50-byte field, and on past it as far as
  // its length byte says (a drive's own serial kept whole runs longer),
  // within the RAM page.
  constexpr size_t kSerialField = 448, kSerialRam = 161, kFieldBytes = 50;
  std::memset(usb + kSerialRam, 0, 512 - kSerialRam);
  const size_t bytes = std::min<size_t>(std::max<size_t>(r.cis[kSerialField], kFieldBytes), 512 - kSerialRam);
  std::memcpy(usb + kSerialRam, r.cis.data() + kSerialField, bytes);
}

// The plain form and the 192-page form: a root page per window with its
// record and split pairs, zone tables in the boot blocks.
bool K480Firmware::BootFrom(uint32_t block, K480BootResult* out) {
  K480BootResult r;
  const bool large = cfg_.part.largePageForm;
  const uint32_t stride = cfg_.part.stride, pages = cfg_.part.pagesPerBlock;
  std::vector<uint8_t> page(kData), spare(kSpare), boot(kData, 0xFF);
  try {
    auto need = Need;
    // The boot page (its second half in page 5 with the large form).
    need(BootRead(0, block, 0, false, page.data(), spare.data()), "boot page unreadable");
    std::memcpy(boot.data(), page.data(), large ? 4096 : kData);
    const uint8_t* h = boot.data();
    if (large) {
      need(BootRead(0, block, h[8], false, page.data(), spare.data()) && spare[0] == kMarkBoot,
           "second half of the boot page");
      std::memcpy(boot.data() + 4096, page.data(), 4096);
    }
    for (int k = 1; k < 16; ++k) need(std::memcmp(h, h + 64 * k, 64) == 0, "header copies differ");
    r.header.assign(h, h + 64);
    r.bootBlock = block * stride;
    r.partnerBlock = qel::GetBE32(h + 16);
    const uint8_t* map = h + 2048;
    for (int k = 1; k < 64; ++k) need(map[k] > map[k - 1] && map[k] < pages, "page map");
    for (int k = 1; k < 16; ++k) need(std::memcmp(map, map + 64 * k, 64) == 0, "page map copies differ");
    const bool vendor = (h[11] & 0x80) != 0;

    // The partner carries the same header with both addresses its own.
    NandAddress pa{(r.partnerBlock >> 24) & 0x7F, (r.partnerBlock & 0xFFFFFF) / stride, 0};
    need(pa.ce == 0 && pa.block != block, "partner boot block");
    need(BootRead(0, pa.block, 0, false, page.data(), spare.data()) && spare[0] == kMarkBoot &&
             std::memcmp(page.data(), kSig, 4) == 0 && qel::GetBE32(page.data() + 12) == r.partnerBlock &&
             qel::GetBE32(page.data() + 16) == r.partnerBlock,
         "partner boot block");
    r.systemBlocks.insert({0, block});
    r.systemBlocks.insert({0, pa.block});

    // ISP parts 1-3 (part 1 as the ROM reads it, the others in the area's mode).
    bool turbo = false;
    K480CodeForm form = K480CodeForm::Plain;
    const uint8_t ispPages[3] = {h[20], h[26], h[27]};
    for (int part = 1; part <= 3; ++part) {
      need(BootRead(0, block, ispPages[part - 1], part == 1 ? false : vendor, page.data(), spare.data()),
           "ISP code unreadable");
      need(K480IspPartValid(page.data(), part, part == 1 ? &turbo : nullptr, part == 1 ? &form : nullptr),
           "ISP code");
    }
    // The 192-page form: blocks counted whole, references without parity,
    // 6-byte root references and a 4 KB zone table of its own per window.
    const bool d3 = form == K480CodeForm::D3;
    need(d3 == (stride == 256), "ISP code for another flash");
    r.form = uint8_t(form);

    // The defect table (chips 0xB2 and up) or the BACKUP table.
    const uint32_t rowBytes = MapRowBytes();
    r.defectMap.assign(8 * size_t(rowBytes), 0);
    const uint32_t ceCount = nand_->Geometry().ceCount;
    if (cfg_.chipCode >= 0xB2) {
      need(BootRead(0, block, map[30], false, page.data(), spare.data()) && spare[0] == kMarkBoot &&
               std::memcmp(page.data(), "VD T291 DEFECT!!", 16) == 0,
           "defect table signature");
      const uint32_t dt = qel::GetBE32(page.data() + 16);
      need((dt >> 24) == 0 && dt % stride == 0, "defect table address");
      r.systemBlocks.insert({0, dt / stride});
      for (uint32_t c = 0; c < ceCount; ++c) {
        need(BootRead(0, dt / stride, map[2 * c], false, page.data(), spare.data()) &&
                 spare[0] == kMarkDefect,
             "defect table");
        std::memcpy(r.defectMap.data() + c * rowBytes, page.data(), rowBytes);
      }
    } else {
      for (int half = 0; half < 2; ++half) {
        need(BootRead(0, block, map[30 + half], false, page.data(), spare.data()) && spare[0] == kMarkBoot,
             "BACKUP table");
        const size_t at = size_t(half) * kData;
        std::memcpy(r.defectMap.data() + at, page.data(), std::min<size_t>(kData, r.defectMap.size() - std::min(at, r.defectMap.size())));
      }
    }
    auto good = [&](uint32_t ce, uint32_t b) {
      return cfg_.part.Holds(b) && b / 8 < rowBytes && (r.defectMap[ce * rowBytes + b / 8] >> (b % 8) & 1);
    };

    // Windows: root references, root pages and zone tables.
    r.windows = h[5];
    r.maxWindows = qel::GetBE16(h + 21);
    const uint32_t planeWays = h[24];
    need(r.windows >= 1 && r.windows <= 32 && r.maxWindows >= 2 && planeWays == 2, "window parameters");
    const uint32_t entry = (turbo || d3) ? 6 : 3;
    const uint32_t rootBase = large ? 5120 : 3072;
    auto rootRef = [&](uint32_t tableOffset, uint32_t i, uint8_t ref[3]) {
      TableSlot(boot.data() + tableOffset, entry, i, ref);
    };
    auto blockOfRef = [&](const uint8_t ref[3], uint32_t* ce) { return BlockOfReference(ref, stride, true, ce); };
    auto takeBlock = [&](uint32_t ce, uint32_t b, const char* why) {
      need(ce < ceCount && good(ce, b), why);
      need(r.systemBlocks.count({ce, b}) == 0 && r.mappedBlocks.insert({ce, b}).second, "block mapped twice");
    };
    std::vector<uint8_t> root(kData), table(kData);
    std::vector<std::pair<uint32_t, uint32_t>> roots;
    for (uint32_t i = 0; i < r.windows; ++i) {
      uint8_t refA[3], refB[3];
      rootRef(rootBase, i, refA);
      rootRef(rootBase + 1024, i, refB);
      uint32_t ceA, ceB;
      const uint32_t a = blockOfRef(refA, &ceA), b = blockOfRef(refB, &ceB);
      need(ceA < ceCount && good(ceA, a) && ceB < ceCount && good(ceB, b) && !(ceA == ceB && a == b), "root block");
      r.systemBlocks.insert({ceA, a});
      r.systemBlocks.insert({ceB, b});
      need(BootRead(ceA, a, 0, vendor, root.data(), spare.data()) && spare[0] == kMarkRoot, "window root page");
      need(std::memcmp(root.data() + 7168, kSig, 4) == 0 && std::memcmp(root.data() + 189, refA, 3) == 0 &&
               std::memcmp(root.data() + 195, refB, 3) == 0,
           "window record");
      const uint32_t zone = root[160];
      need(zone < ceCount, "window zone");
      const uint32_t die = root[161] >> 4;
      need(die < 4 && cfg_.part.ranges[die][1] > 0, "window die");
      const uint32_t dieFirst = cfg_.part.ranges[die][0];
      const uint32_t tableEnd = qel::GetBE16(root.data() + 168);
      const uint32_t n = (d3 ? tableEnd : tableEnd & 0x0FFF) / planeWays;
      need(n >= r.maxWindows / planeWays && n <= (d3 ? 2048u : 1024u), "window too small for its logical blocks");
      need(!d3 || i < 16, "zone table form");
      need(BootRead(0, block, h[48 + (i % 16)], vendor, table.data(), spare.data()), "zone table");
      for (uint32_t j = 0; j < n; ++j) {
        uint32_t o = (i >= 16 ? 4096 : 0) + 2 * j;
        if (turbo && large && !d3) o = (o / 1024) * 2048 + o % 1024;
        need(d3 || !turbo || (i < 16 && 2 * j < 4096), "zone table form");
        const uint16_t v = qel::GetBE16(table.data() + o);
        if ((v & 0x8000) && v >= 0xB400) {
          const uint32_t off = v - 0xB400;
          need(off + 3 <= 1024, "split-pair record");
          const uint8_t* rec = root.data() + 3072 + off;
          const uint32_t e = CodeInDie(rec[0] | uint32_t(rec[1] >> 4) << 8, dieFirst, stride),
                         od = CodeInDie(rec[2] | uint32_t(rec[1] & 0x0F) << 8, dieFirst, stride);
          takeBlock(zone, d3 ? e : 2 * e, "split pair even block");
          takeBlock(zone, d3 ? od : 2 * od + 1, "split pair odd block");
          need(d3 ? ((e & 1) == 0 && (od & 1) == 1) : true, "split pair planes");
        } else {
          const uint32_t b = BlockOfCode(v, stride);
          need((b & 1) == 0, "pair block");
          takeBlock(zone, b, "pair block");
          takeBlock(zone, b + 1, "pair block");
        }
      }
    }

    // The CIS page in the root block.
    uint32_t cisCe;
    const uint32_t cisBlock = blockOfRef(h + 28, &cisCe);
    need(cisCe < ceCount && good(cisCe, cisBlock), "CIS block");
    need(BootRead(cisCe, cisBlock, 0, vendor, page.data(), spare.data()) && spare[0] == kMarkCis, "CIS page");
    r.systemBlocks.insert({cisCe, cisBlock});
    need(r.mappedBlocks.count({cisCe, cisBlock}) == 0, "CIS block mapped");
    r.cis = page;
    const uint8_t* cis = r.cis.data();
    r.totalSectors = qel::GetBE32(cis + 6);
    for (int k = 1; k < 4; ++k) need(qel::GetBE32(cis + 6 + 4 * k) == r.totalSectors, "CIS capacity copies");
    const uint32_t blockSectors = uint32_t(h[25] ? h[25] : 128) * 16;
    need(r.totalSectors > 0 && uint64_t(r.totalSectors) <= uint64_t(r.windows) * r.maxWindows * blockSectors,
         "capacity beyond the windows");
    const uint32_t lun0 = qel::GetBE32(cis + 38);
    r.capacity = lun0 ? lun0 : r.totalSectors;
    need(r.capacity <= r.totalSectors, "LUN 0 beyond the capacity");
    need(r.capacity <= drive_.Sectors().SectorCount(), "capacity beyond the medium");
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
