/*
 * Turns flash traits and user options into the bytes of the boot page, and sizes the reserved
 * area. The functions keep no state apart from page tables built once on first use. A caller works
 * out the DPLL values first, because the CE configuration byte needs their enable word, then
 * gathers the single bytes in a record that BuildK470BootPage lays out.
 */
#include "controllers/k470_boot_page.h"

#include <cstring>

#include "settings/byte_order.h"

namespace qel {

namespace {

// Paired2 runs 2, 3, 6, 7, 10 and Paired0 runs 0, 1, 2, 3, 6, 7, 10. The highest entry is 127, so
// all but the linear table need blocks of more than 64 pages.
struct Tables {
  uint8_t odd[64], even[64], paired0[64], paired2[64], linear[64];
  Tables() {
    for (int i = 0; i < 64; ++i) {
      odd[i] = uint8_t(2 * i + 1);
      even[i] = uint8_t(2 * i);
      linear[i] = uint8_t(i);
      // Pages in pairs: 4k + 2 and 4k + 3; the table from 0 begins 0, 1, 2, 3.
      paired2[i] = uint8_t(4 * (i / 2) + 2 + (i & 1));
      paired0[i] = i < 4 ? uint8_t(i) : uint8_t(4 * ((i - 2) / 2) + 2 + (i & 1));
    }
  }
};
const Tables& PageTables() {
  static const Tables t;
  return t;
}

}  // namespace

// The pointer leads to 64 entries that live as long as the program.
const uint8_t* K470PageTable(K470PageOrder order) {
  const Tables& t = PageTables();
  switch (order) {
    case K470PageOrder::Odd: return t.odd;
    case K470PageOrder::Even: return t.even;
    case K470PageOrder::Paired0: return t.paired0;
    case K470PageOrder::Paired2: return t.paired2;
    case K470PageOrder::Linear: break;
  }
  return t.linear;
}

K470Dpll K470DpllValues(const PreformatOptions& p, uint32_t ceCount) {
  K470Dpll d;
  d.word = p.ID1;
  d.byte = p.ID2;
  d.type = p.ID4;
  d.extra = p.ID5;
  d.enable = uint16_t(p.ID3) == 0xFFFF ? 0 : uint16_t(p.ID3);
  // A nonzero ID6 is a CE count from which the second set of values applies; a zero in that set
  // keeps the first value.
  if (p.ID6 && ceCount >= p.ID6) {
    if (p.ID7) d.word = p.ID7;
    if (p.ID8) d.byte = p.ID8;
    if (p.ID10) d.type = p.ID10;
    if (p.ID11) d.extra = p.ID11;
  }
  // Must follow the override, which can itself bring in 0xFF. One CE gives 5, two or three give 6,
  // more give 7.
  if (d.type == 0xFF) d.type = ceCount <= 1 ? 5 : ceCount <= 3 ? 6 : 7;
  // Word 0x42 selects fixed values and also discards a DPLL byte set through the options.
  if (d.word == 0x42) {
    d.byte = 0x24;
    d.word = 360;
  }
  return d;
}

// Example: 0x24 has nibbles 4 and 2, so a = 6 / 2 + 1 = 4, b = 1, the low nibble is 4 - 1 - 2 = 1,
// and the result is 0x11.
uint8_t K470TimingByte(uint8_t v) {
  const uint8_t a = uint8_t(((v & 0x0F) + (v >> 4)) / 2 + 1);
  const uint8_t b = uint8_t((a >> 1) - 1);
  return uint8_t((uint8_t(a - b - 2) & 0x0F) | uint8_t(b << 4));
}

// The flash decides the starting bits, and the ID22 tests can then only clear some. Toshiba flash
// without 4K pages reaches 0xD7 before the option tests; with ID22 = 0 and no other option set
// that becomes 0x81.
uint8_t K470FlashConfigByte(const K470FlashTraits& f, const PreformatOptions& p) {
  uint8_t v = 0xE3;
  if (f.isToshiba || f.isSamsung || f.page4K) v = 0xE7;
  if (f.page4K) v |= 0x08;
  const bool intelMicron = f.isIntel || f.isMicron;
  const bool m = f.stOrHynix || intelMicron;
  if (m && !f.page4K) {
    v &= uint8_t(~0x20);
  } else {
    v |= 0x10;
    if (!(f.page4K && !intelMicron)) v &= uint8_t(~0x20);
  }
  if (intelMicron && (p.ID25Flags & PFO58_ID29)) v &= uint8_t(~0x80);
  if (p.ID14) v &= uint8_t(~0x01);
  const uint8_t id22 = p.ID22;
  if (!(id22 & 0x10) || f.cmd05E0Off) v &= uint8_t(~0x02);
  if (!(id22 & 0x40)) v &= uint8_t(~0x04);
  if (!(id22 & 0x80)) v &= uint8_t(~0x08);
  if (!(id22 & 0x20)) v &= uint8_t(~0x10);
  if (!(id22 & 0x02)) v &= uint8_t(~0x20);
  if (!(id22 & 0x01)) v &= uint8_t(~0x40);
  if (f.chip >= 0xA0 && f.chip <= 0xA5) v &= uint8_t(~0x08);
  return v;
}

uint8_t K470LlfConfigByte(const K470FlashTraits& f) {
  uint8_t v = 0xFF;
  if (f.chip >= 0xA4 && !f.checkCmdStatus) v = 0xFE;
  if (f.chip >= 0xA6 && f.halfPage) v &= uint8_t(~0x02);
  return v;
}

uint8_t K470CeConfigByte(const K470FlashTraits& f, const PreformatOptions& p, uint16_t dpllEnable) {
  uint8_t v;
  // The low two bits of ID0 give 0x10, 0x14 or 0x18, with 3 held to 0x18.
  if (p.ID0) v = (p.ID0 & 3) == 3 ? 0x18 : uint8_t(((p.ID0 & 3) | 4) << 2);
  else v = f.ceCount <= 2 ? 0x10 : f.ceCount <= 4 ? 0x14 : 0x18;
  // Replaces the whole value so far, so it has to come before the flag bits are added. A 3 is not
  // capped here and gives 0x1C.
  if (f.sortAutoEnabled) v = uint8_t(((f.sortParam2 & 3) | 4) << 2);
  if (f.workaroundFlag || !f.ablFlash) v |= 0x80;
  if (p.ID13) v |= 0x01;
  if (f.chip == 0xA0 && p.ID14) v |= 0x02;
  if (dpllEnable) v |= 0x20;
  return v;
}

uint8_t K470FlashOptionByte(const K470FlashTraits& f, const PreformatOptions& p, bool fastInit) {
  uint8_t v = f.flashMode ? 0x89 : 0x8B;
  if (!f.modeOption4) v |= 0x04;
  if (!(p.ID22 & 0x04) && !f.noCacheProgram) v |= 0x10;
  if (!f.multiPlane) v |= 0x20;
  if (p.ID25Flags & PFO58_ID30) v &= uint8_t(~0x20);
  // Order settles bit 5: the workaround flag clears it for good, while Intel or Micron flash on
  // codes from 0xA4 sets it again even after ID30 cleared it.
  if (f.workaroundFlag) v &= uint8_t(~0x20);
  else if ((f.isIntel || f.isMicron) && f.chip >= 0xA4) v |= 0x20;
  if (fastInit) v &= uint8_t(~0x80);
  return v;
}

uint8_t K470CopyBackByte(const K470FlashTraits& f, const PreformatOptions& p) {
  if (p.ID22 & 0x08) return 0;
  if (f.page4K && (f.isIntel || f.isMicron)) return 0;
  return f.cbOption;
}

// Mode 1 with first page 1 gives 0x11 for 64 pages and 0x12 for larger blocks.
uint8_t K470PageModeByte(int sortMode, uint8_t firstPage, uint16_t pagesPerBlock) {
  const bool small = pagesPerBlock <= 64;
  if (sortMode == 1 || sortMode == 2) return uint8_t((firstPage << 4) | (small ? 1 : 2));
  return small ? 0x11 : 0x32;
}

// Keeps as many low bits as K470IspShift shifts by: block 6 gives 0x20 with 64 pages and 0x10 with
// 128.
uint8_t K470IspLowBitsByte(uint8_t chip, uint16_t first, uint16_t pagesPerBlock) {
  if (chip < 0xA6) return 0xFF;
  if (pagesPerBlock <= 64) return uint8_t((first & 3) << 4);
  return uint8_t(((first & 1) << 5) | 0x10);
}

// Example: code 0xA6, 4096 blocks, with FAT area and gdirc: base 7 + 18 = 25, windows rounded up
// to 8, reserved 25 + 7 * 8 = 81 plus extra.
K470Reserve K470ReservedBlocks(uint8_t chip, uint32_t total, bool fatArea, bool gdirc, uint32_t extra) {
  K470Reserve r;
  r.base = (chip == 0xA0 ? 5 : 7) + (fatArea ? 18 : 0);
  r.windows = total > r.base ? (total - r.base + 511) / 512 : 0;
  r.reserved = r.base + (gdirc ? 7 : 6) * r.windows + extra;
  return r;
}

uint32_t K470BadAllowance(bool toshiba, uint32_t extIdBits, uint32_t total) {
  if (!toshiba) return total / 25;
  if (extIdBits == 2) {
    if (total <= 1040) return 40;
    if (total <= 2 * 1040) return 80;
    if (total <= 4 * 1040) return 224;
    if (total <= 8 * 1040) return 448;
    return 896;
  }
  if (total <= 2048) return 80;
  if (total <= 4096) return 160;
  if (total <= 8192) return 320;
  return 640;
}

// Adds two FATs and a spare MB to the size. For 1024 MB, each FAT takes 262144 * 2 / 512 = 1024
// sectors, so 2112 sectors round down to 1 MB and the need is 1026 MB of blocks. The 64-bit
// product is capped instead of wrapping.
uint32_t K470NeedBlocks(uint32_t mb, uint32_t blocksPerMb) {
  const uint64_t f = mb <= 2047 ? 2 : 4;
  const uint64_t fat = ((uint64_t(mb) * 2048 / 8) * f / 512) * 2 + 64;
  const uint64_t need = (fat / 2048 + mb + 1) * blocksPerMb;
  return need > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(need);
}

// The target must hold 2048 bytes; whatever is not written stays 0xFF.
void BuildK470BootPage(const K470BootRecord& r, uint8_t* page) {
  std::memset(page, 0xFF, 2048);
  uint8_t rec[64];
  std::memset(rec, 0xFF, sizeof rec);
  std::memcpy(rec, BOOT_BLOCK_SIGNATURE, 4);
  PutBE32(rec + 4, 0);
  PutBE32(rec + 8, r.lastSector);
  PutBE16(rec + 12, r.spareBlock);
  rec[14] = r.flashConfig;
  rec[15] = r.llfConfig;
  // 16-19 stay 0xFF
  rec[20] = 0;
  rec[21] = r.tables;
  PutBE16(rec + 22, r.lastPairs);
  rec[24] = r.ispLowBits;
  // 25-29 stay 0xFF
  rec[30] = uint8_t(r.ceCount - 1);
  rec[31] = 0;
  // The word is split: 360 is 0x0168, so 0x68 goes here and 0x01 into byte 48.
  rec[32] = uint8_t(r.dpll.word);
  rec[33] = K470TimingByte(r.dpll.byte);
  PutBE16(rec + 34, r.infoBlock);
  PutBE16(rec + 36, r.fatArea);
  rec[38] = rec[39] = r.formatFlag ? 1 : 3;
  rec[40] = r.dpll.type;
  rec[41] = r.byte41;
  rec[42] = 0;
  rec[43] = r.chip;
  rec[44] = r.ceConfig;
  rec[45] = r.dpll.byte;
  PutBE16(rec + 46, r.spareBlock2);
  rec[48] = uint8_t(r.dpll.word >> 8);
  rec[49] = r.pageMode;
  rec[50] = r.flashOption;
  rec[51] = r.copyBack;
  PutBE16(rec + 52, r.isp0);
  PutBE16(rec + 54, r.isp1);
  PutBE32(rec + 56, r.actl);
  rec[60] = 0xFF;
  rec[61] = 0;
  rec[62] = rec[63] = 0xFF;
  for (int k = 0; k < 8; ++k) std::memcpy(page + 64 * k, rec, 64);
  if (r.pageTableCopy) {
    std::memcpy(page + 512, r.pageTable, 64);
    page[576] = r.pagesInBlock;
  }
}

}  // namespace qel
