/*
 * Builds the byte images of the boot, table and CIS pages and the parameter blocks for scan and
 * erase, all in buffers the caller owns, with no device access and no state kept between calls.
 * Each builder first clears its whole area and then sets fields at fixed offsets, so a caller's
 * own changes must come after the call. The spare bytes are filled separately by FillSpare. Block
 * numbers in boot and table pages are big-endian, while the CIS pages and the spare use
 * little-endian values.
 */
#include "controllers/k450_pages.h"

#include <algorithm>
#include <cstring>

#include "settings/byte_order.h"
#include "drive/serial_number.h"

namespace qel::k450 {
namespace {

// Makes the first 512 bytes four equal copies of the first 128. It must run after the last field
// is set, and only fields below offset 128 are carried over.
void RepeatHeader(uint8_t* data) {
  for (int k = 1; k < 4; ++k) std::memcpy(data + 128 * k, data, 128);
}

// A string descriptor: length, type 3, the characters as UTF-16LE.
uint32_t PutStringDescriptor(uint8_t* at, const std::string& text) {
  // The length must fit one byte, so text may have at most 126 characters. The returned size is
  // not cut to a byte and serves as the offset to the next descriptor.
  at[0] = uint8_t(2 + 2 * text.size());
  at[1] = 3;
  for (size_t i = 0; i < text.size(); ++i) {
    at[2 + 2 * i] = uint8_t(text[i]);
    at[3 + 2 * i] = 0;
  }
  return uint32_t(2 + 2 * text.size());
}

// Text made only of blanks becomes empty, which BuildCisPage1 tests for.
std::string Trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string Fixed(const std::string& s, size_t n) {
  std::string r = s.substr(0, std::min(s.size(), n));
  r.resize(n, ' ');
  return r;
}

// Fills exactly 36 bytes. The 0x1F in the head is the SCSI additional length: the 31 bytes that
// follow the fifth.
void PutInquiry(uint8_t* at, const std::string& vendor, const std::string& product) {
  static constexpr uint8_t kHead[8] = {0x00, 0x80, 0x02, 0x02, 0x1F, 0x00, 0x00, 0x00};
  std::memcpy(at, kHead, 8);
  std::memcpy(at + 8, Fixed(vendor, 8).data(), 8);
  std::memcpy(at + 16, Fixed(product, 16).data(), 16);
  std::memcpy(at + 32, "1.00", 4);
}

}  // namespace

// Touches only the first three bytes of each 16-byte group, so the caller presets the rest, as
// CreateCis does with 0xFF. A value of 0x0FC0 is stored as C0 0F.
void FillSpare(uint8_t* spare, uint16_t a, uint16_t b) {
  PutLE16(spare, a);
  spare[2] = 0xF0;
  PutLE16(spare + 16, b);
  spare[18] = 0;
  for (int s = 2; s < 4; ++s) std::memset(spare + 16 * s, 0, 3);
}

// Rounds up to the next power of two: 4096 gives 12 and 4097 gives 13. Both 0 and 1 give 0, and so
// does a value above 2^63.
uint8_t CeLog2(uint64_t x) {
  for (uint32_t i = 0; i < 64; ++i)
    if (x <= (uint64_t(1) << i)) return uint8_t(i);
  return 0;
}

// Adds one block for each started group of 512 beyond the first 44. For 4096 blocks the rest is
// 4052, which makes 8 groups and 52 blocks before extra.
uint32_t ReservedBlocks(uint32_t total, uint32_t extra) {
  const uint32_t rest = total > 44 ? total - 44 : 0;
  return 44 + (rest + 511) / 512 + extra;
}

// The first branch allows 4 percent, so 4096 blocks give 163; the stepped limits give 224 for the
// same size and stay at 1028 above 8192.
uint32_t BadAllowance(bool toshibaOrHynix, uint32_t total) {
  if (!toshibaOrHynix) return total / 25;
  if (total <= 2048) return 90;
  if (total <= 4096) return 224;
  if (total <= 8192) return 492;
  return 1028;
}

// The bitmap at 1024 marks every block of the chunk, whatever the current map says, because a scan
// judges each block afresh. It has room for 8192 blocks within the 2048-byte parameter block.
void BuildScanBlock(uint8_t* out, FlashKind kind, uint8_t ce, uint16_t start, uint16_t count, uint32_t spp,
                    uint32_t ppb) {
  std::memset(out, 0, 2048);
  const bool sim = kind == FlashKind::SamsungIntelMicron;
  out[0] = sim ? 2 : 1;
  out[1] = ce;
  PutBE16(out + 2, count);
  PutBE16(out + 4, start);
  out[6] = 2;
  if (kind == FlashKind::HynixSt) PutBE16(out + 9, uint16_t(spp * 512));
  out[11] = sim ? 0xFF : kind == FlashKind::HynixSt ? uint8_t(ppb - 3) : 1;
  out[12] = 0xFF;
  out[13] = sim ? 4 : 0;
  out[14] = sim ? 0xFF : uint8_t(ppb - 1);
  out[15] = uint8_t(ppb);
  std::memset(out + 1024, 0xFF, (count + 7u) / 8u);
}

// Unlike a scan, this sends the caller's map, in which bit i stands for block start + i. ChunkLoop
// sets bits only for blocks still good, and the copy is capped to stay inside the parameter block.
void BuildEraseBlock(uint8_t* out, uint8_t ce, uint16_t start, uint16_t count, uint32_t ppb, const uint8_t* map,
                     uint32_t n) {
  std::memset(out, 0, 2048);
  out[1] = ce;
  PutBE16(out + 2, count);
  PutBE16(out + 4, start);
  out[6] = 3;
  out[15] = uint8_t(ppb);
  std::memcpy(out + 1024, map, std::min<uint32_t>(n, 1024));
}

void BuildPageA(uint8_t* d, const uint8_t* table, uint8_t firstPage) {
  std::memset(d, 0xFF, PAGE_DATA);
  d[0] = 0x55;
  d[1] = 0xAA;
  d[2] = 0x80;
  d[3] = 1;
  d[4] = 0xFF;
  // The distance in pages from this page to the next boot page, so the page order can be followed
  // without knowing the table.
  d[63] = uint8_t(table[1] - firstPage);
  std::memcpy(d + 64, table, 64);
  RepeatHeader(d);
}

void BuildPageB(uint8_t* d, const BootGeometry& g, const uint8_t* table) {
  std::memset(d, 0xFF, PAGE_DATA);
  d[0] = 0x55;
  d[1] = 0xAA;
  PutBE16(d + 2, g.root[0]);
  PutBE16(d + 4, g.root[1]);
  // Only bits 8 to 23 of each ROOT address are kept; the low byte is dropped.
  d[18] = uint8_t(g.rootAddress[0] >> 8);
  d[19] = uint8_t(g.rootAddress[0] >> 16);
  d[22] = uint8_t(g.rootAddress[1] >> 8);
  d[23] = uint8_t(g.rootAddress[1] >> 16);
  d[32] = CeLog2(g.blocksPerCe);
  // Pages per CE in units of 65536, less one: 128 pages times 8192 blocks is 0x100000, stored as
  // 15.
  d[35] = uint8_t(((uint64_t(g.pagesPerBlock) * g.blocksPerCe) >> 16) - 1);
  d[36] = uint8_t(g.pagesPerBlock);
  d[37] = CeLog2(g.pagesPerBlock);
  d[39] = CeLog2(uint64_t(g.sectorsPerPage) * 2);
  d[40] = 0x32;
  d[41] = 0;
  d[42] = CeLog2(g.pagesPerBlock);
  // The last index, not the count: 128 pages of 8 with the factor 2 give 2047.
  PutLE16(d + 43, uint16_t(g.pagesPerBlock * g.sectorsPerPage * 2 - 1));
  d[45] = uint8_t(g.pagesPerBlock / 2);
  d[62] = 1;
  d[63] = uint8_t(table[2] - table[1]);
  std::memcpy(d + 72, table + ISP_PAGE_ENTRY, 8);
  RepeatHeader(d);
}

// Packs three hex digits into two bytes, so "4A7" becomes 04 A7 and "12" becomes 01 20. A
// character that is no hex digit counts as 0, and missing text gives two zeros.
void IspVersionBytes(const char* text, uint8_t* out) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
  };
  out[0] = out[1] = 0;
  if (!text || !text[0]) return;
  out[0] = uint8_t(hex(text[0]));
  if (!text[1]) return;
  out[1] = uint8_t(hex(text[1]) << 4 | (text[2] ? hex(text[2]) : 0));
}

// Only id0 of 0 lets the CE count decide; values 1 to 3 and 5 to 7 force a fixed byte, and
// anything else, 4 included, gives 0.
uint8_t CeSettingByte(int32_t id0, bool toshiba, uint32_t ceCount) {
  switch (id0) {
    case 0: break;
    case 1: return 1;
    case 2: return 2;
    case 3: return 3;
    case 5: return 8;
    case 6: return 6;
    case 7: return 4;
    default: return 0;
  }
  if (toshiba) return ceCount < 4 ? 0 : ceCount < 8 ? 1 : 2;
  return ceCount < 4 ? 8 : ceCount < 8 ? 0 : 1;
}

// Searches the table backwards from code to key value: code 6 gives 5. Code 0 and unknown codes
// give 0, which CeSettingByte treats as automatic.
int32_t Id0FromCode(uint8_t code) {
  // The loader's mapping of the key's values 1-7 to the stored code.
  static constexpr uint8_t kCodes[8] = {0, 4, 1, 2, 3, 6, 5, 7};
  for (int32_t v = 1; v < 8; ++v)
    if (kCodes[v] == code) return v;
  return 0;
}

void BuildPageC(uint8_t* d, const BootSystem& s) {
  std::memset(d, 0xFF, PAGE_DATA);
  d[0] = 0x55;
  d[1] = 0xAA;
  d[2] = uint8_t(s.ispTag);
  d[3] = s.version[0];
  d[4] = s.version[1];
  d[12] = 0;
  d[13] = s.windows;
  d[14] = 0;
  d[15] = s.lastPairs;
  PutBE16(d + 16, s.root[0]);
  PutBE16(d + 18, s.root[1]);
  PutBE16(d + 20, s.dirBlock);
  PutBE16(d + 24, s.spareBlock);
  PutBE16(d + 26, s.singleBlock);
  d[36] = s.alignment;
  PutBE16(d + 38, s.cisBlock);
  d[64] = 0x55;
  d[65] = 0xAA;
  d[70] = s.ceSetting;
  d[71] = (s.id4 == 0 || s.id4 == 2 || s.id4 == 3) ? s.id4 : 1;
  if (s.id32 == -1) {
    std::memset(d + 72, 0, 4);
  } else {
    const uint32_t v = uint32_t(s.id32);
    // The value is spread over three bytes: 0x1E gives 2 in byte 72, 3 in byte 74 and 1 in byte
    // 75.
    d[72] = uint8_t(v & 3);
    d[74] = uint8_t((v >> 2) & 3);
    d[75] = uint8_t((v & 0xFF) >> 4);
  }
  // Must follow the id32 step, whose -1 case clears bytes 72 to 75 and would wipe this one.
  d[73] = s.id5;
  d[76] = s.noCacheProgram ? 0 : 1;
  static constexpr uint8_t k77[5] = {1, 1, 2, 0, 2};
  std::memcpy(d + 77, k77, 5);
  PutBE32(d + 90, s.actl);
  RepeatHeader(d);
}

void BuildDirectoryPage(uint8_t* d, const uint16_t* dtables, uint32_t windows, uint16_t e0, uint16_t e1) {
  std::memset(d, 0xFF, PAGE_DATA);
  // Unused entries keep 0xFFFF. The 128 slots end at byte 256, right where e0 begins.
  for (uint32_t w = 0; w < windows && w < 128; ++w) PutBE16(d + 2 * w, dtables[w]);
  PutBE16(d + 256, e0);
  PutBE16(d + 258, e1);
}

void BuildWTablePage(uint8_t* d, uint32_t ppb, const uint16_t* pairs, uint32_t windows) {
  std::memset(d, 0xFF, PAGE_DATA);
  d[23] = uint8_t(ppb / 2 - 1);
  // The caller must supply 34 values. The 17 pairs lie in three separate runs: pair 7 is at 284,
  // pair 8 at 320 and pair 16 at 384.
  for (uint32_t k = 0; k < 17; ++k) {
    const uint32_t at = k < 8 ? 256 + 4 * k : k < 16 ? 320 + 4 * (k - 8) : 384;
    PutBE16(d + at, pairs[2 * k]);
    PutBE16(d + at + 2, pairs[2 * k + 1]);
  }
  d[392] = 0;
  std::memset(d + 896, 0, std::min<uint32_t>(windows, 128));
  // The second kilobyte repeats the first, so this copy must stay last.
  std::memcpy(d + 1024, d, 1024);
}

// Expects two characters, a dash and a capital letter after the first "K450_" in the path, as in
// "K450_10-B". The letter names the flash maker group, and some letters also need an even CE
// count.
bool IspFileNameFits(const std::string& path, const FlashMakers& m, uint32_t ceCount) {
  const size_t at = path.find("K450_");
  if (at == std::string::npos || at + 8 >= path.size() || path[at + 7] != '-') return false;
  const bool even = ceCount % 2 == 0;
  switch (path[at + 8]) {
    case 'B': return m.intelOrMicron;
    case 'E': return m.intelOrMicron && even;
    case 'C': return m.toshibaOrPsc && even;
    case 'D': return m.samsung;
    case 'F': return m.samsung && even;
    case 'H': return m.hynixOrSt;
    case 'I': return m.hynixOrSt && even;
    default: return false;
  }
}

// Data bytes not set here are 0, not 0xFF. CheckBoot accepts the page only with "USBC" at its
// start and reads the backup address from it in little-endian order.
void BuildCisPage0(uint8_t* d, const CisIdentity& id) {
  std::memset(d, 0, PAGE_DATA);
  std::memcpy(d, "USBC", 4);
  std::memcpy(d + 292, "USBC", 4);
  PutLE16(d + 296, id.vid ? id.vid : 0x1E3D);
  PutLE16(d + 298, id.pid ? id.pid : 5);
  d[316] = id.stringDescriptors ? 0x55 : 0;
  d[327] = 1;
  d[336] = id.maxRetry;
  PutLE32(d + 355, 0xFFFFFFFFu);
  PutLE32(d + CIS_MAX_LBA, id.maxLba);
  d[391] = id.ledPeriod;
  d[392] = id.ledDuty;
  PutLE32(d + CIS_BACKUP, id.backupAddress);
  PutLE32(d + 397, id.errorMsgAddress);
  d[401] = 0x32;
  d[403] = 0x10;
  d[406] = 0x80;
  std::memcpy(d + 410, "4602", 4);
  d[422] = 0x80;
  d[424] = 8;
}

void BuildCisPage1(uint8_t* d, const CisIdentity& id) {
  std::memset(d, 0, PAGE_DATA);
  std::memcpy(d, "USBC", 4);
  PutInquiry(d + 4, id.vendor, id.product);
  std::memcpy(d + 128, "USBC", 4);
  PutInquiry(d + 132, "VexalDT ", "USB FlashDisk   ");
  std::memcpy(d + 256, "USBC", 4);
  static constexpr uint8_t kLanguage[4] = {0x04, 0x03, 0x09, 0x04};
  std::memcpy(d + 260, kLanguage, 4);
  PutStringDescriptor(d + 264, "GENERIC ");
  PutStringDescriptor(d + 282, "USB MASS STORAGE");
  uint32_t serialAt = 316;
  // At full width the offsets are fixed: 8 characters take 18 bytes, from 264 to 282, and 16 take
  // 34, up to the serial at 316.
  if (id.vid != 0x0951) {
    // Every character of the fixed-width names, blanks included.
    PutStringDescriptor(d + 264, Fixed(id.vendor, 8));
    PutStringDescriptor(d + 282, Fixed(id.product, 16));
  } else {
    const std::string vendor = Trimmed(Fixed(id.vendor, 8));
    const std::string product = Trimmed(Fixed(id.product, 16));
    uint32_t at = 264;
    // Here the descriptors are packed, so the later ones move up: "ABC" takes 8 bytes and puts the
    // product at 272. An empty vendor keeps the 18-byte "GENERIC " written above.
    at += vendor.empty() ? 18 : PutStringDescriptor(d + at, vendor);
    at += PutStringDescriptor(d + at, product.empty() ? std::string("USB MASS STORAGE") : product);
    serialAt = at;
  }
  // The serial's 50 bytes are cleared first; a drive's own USB serial kept
  // whole (the device-name format) runs on past them into bytes no field
  // uses, as far as its length byte can say.
  std::memset(d + serialAt, 0, 50);
  PutStringDescriptor(d + serialAt, id.serial.substr(0, std::min(id.serial.size(), kSerialDescriptorMaxChars)));
}

}  // namespace qel::k450
