/*
 * Adapts the K480 format to flash with 192 pages per block, of which only the pages in a 64-entry
 * map hold system data. Decoding the flash ID picks a row of the table and sets die ranges, page
 * map, window size and pages used. The layout, boot header and bad-block methods read that state,
 * so the ID has to be decoded before Preformat. Preformat hands over to a shared template with
 * this class's allocator, while the other methods supply the values in which this flash differs,
 * with Samsung flash mostly a case of its own.
 */
#include "controllers/k480b_d3.h"

#include <algorithm>
#include <iterator>
#include <cstdlib>
#include <string>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "controllers/k480_allocator.h"

// clang-format off
const K480FlashRow CK480B_D3::kFlashTable[13] = {
    {6, {0x98, 0xD5, 0x98, 0xB2, 0x76, 0x54, 0x09, 0x04}, 16, 192, 1404, 1, 0, 1404, 0, 0},
    {6, {0x98, 0xD7, 0x99, 0xB2, 0x7A, 0x54, 0x09, 0x04}, 32, 192, 2808, 2, 0, 1404, 2048, 3452},
    {6, {0x98, 0xD7, 0x98, 0xB2, 0x76, 0x54, 0x09, 0x04}, 32, 192, 2780, 1, 0, 2780, 0, 0},
    {6, {0x98, 0xDE, 0x99, 0xB2, 0x7A, 0x54, 0x09, 0x04}, 64, 192, 5560, 2, 0, 2780, 4096, 6876},
    {6, {0x45, 0xD5, 0x98, 0xB2, 0x76, 0x54, 0x09, 0x04}, 16, 192, 1404, 1, 0, 1404, 0, 0},
    {6, {0x45, 0xD7, 0x99, 0xB2, 0x7A, 0x54, 0x09, 0x04}, 32, 192, 2808, 2, 0, 1404, 2048, 3452},
    {6, {0x45, 0xD7, 0x98, 0xB2, 0x76, 0x54, 0x09, 0x04}, 32, 192, 2780, 1, 0, 2780, 0, 0},
    {6, {0x45, 0xDE, 0x99, 0xB2, 0x7A, 0x54, 0x09, 0x04}, 64, 192, 5560, 2, 0, 2780, 4096, 6876},
    {6, {0x45, 0xCE, 0x99, 0xB2, 0x7A, 0x54, 0x09, 0x04}, 64, 192, 5560, 2, 0, 2780, 4096, 6876},
    {6, {0x45, 0x4A, 0x9A, 0xB2, 0x7E, 0x54, 0x09, 0x04}, 128, 192, 11120, 4, 0, 2780, 4096, 6876},
    {6, {0x45, 0xC5, 0x98, 0xB2, 0x76, 0x54, 0x09, 0x04}, 16, 192, 1404, 1, 0, 1404, 0, 0},
    {6, {0x45, 0xC7, 0x98, 0xB2, 0x76, 0x54, 0x09, 0x04}, 32, 192, 2780, 1, 0, 2780, 0, 0},
    {6, {0xEC, 0xD7, 0x98, 0xCA, 0x54, 0x42, 0x00, 0x00}, 32, 192, 2804, 1, 0, 2804, 0, 0},
};
// clang-format on

namespace {

// Tried for rows 0 and 1 when [FEATURE_SETTING] ID38 is 1.
constexpr uint8_t kAlternateIds[2][6] = {
    {0x98, 0xD5, 0x98, 0xB2, 0x76, 0x54},
    {0x98, 0xD5, 0x99, 0xB2, 0x7A, 0x54},
};
constexpr uint32_t kBootRanges[5][2] = {{1, 32}, {64, 96}, {128, 160}, {256, 288}, {512, 544}};
constexpr K480FtArea kFtAreas[4] = {
    {0, 2046, 2, 1268, 1270}, {1, 2047, 2, 1269, 1271}, {2048, 4094, 2, 3316, 3318}, {2049, 4095, 2, 3317, 3319}};
constexpr uint32_t kBlockLimit = 65535;
constexpr uint32_t kFourDieOffset = 0x2000;

struct AllowedRow {
  uint32_t upTo;
  int32_t allowed;
};
// Rows ascend by total block count, and the first one that is not below the total applies.
constexpr AllowedRow kAllowed[] = {{1404, 80},   {2780, 136},  {2808, 164},  {5560, 276},  {5616, 332},
                                   {11120, 556}, {11232, 668}, {22240, 1116}};
constexpr AllowedRow kAllowedSamsung[] = {{2804, 74}, {5608, 154}, {11216, 314}};

// The length is bounded by the field, so a version that fills it without a closing zero is still
// read correctly.
std::string IspVersionText() {
  return std::string(g_mpSettings.IspVersion, strnlen(g_mpSettings.IspVersion, sizeof g_mpSettings.IspVersion));
}

}  // namespace

// 0, then every third page from 2.
const uint8_t CK480B_D3::kPageMap[64] = {
    0, 2, 5, 8, 11, 14, 17, 20, 23, 26, 29, 32, 35, 38, 41, 44,
    47, 50, 53, 56, 59, 62, 65, 68, 71, 74, 77, 80, 83, 86, 89, 92,
    95, 98, 101, 104, 107, 110, 113, 116, 119, 122, 125, 128, 131, 134, 137, 140,
    143, 146, 149, 152, 155, 158, 161, 164, 167, 170, 173, 176, 179, 182, 185, 188,
};
// 0, 1, then every third page from 3.
const uint8_t CK480B_D3::kSamsungPageMap[64] = {
    0, 1, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 33, 36, 39, 42,
    45, 48, 51, 54, 57, 60, 63, 66, 69, 72, 75, 78, 81, 84, 87, 90,
    93, 96, 99, 102, 105, 108, 111, 114, 117, 120, 123, 126, 129, 132, 135, 138,
    141, 144, 147, 150, 153, 156, 159, 162, 165, 168, 171, 174, 177, 180, 183, 186,
};

CK480B_D3::CK480B_D3(UdiskHandle handle) : CK480Byte(handle) {
  SetClassName("CK480B_D3");
  windowBlocks = 1274;
  windowParam = 64;
  mapRowBytes = 1024;
  largePageCmd = 0;
  // The class has no table forms of older ISP code: its root references
  // and zone tables always take the wide form.
  turboCapable = 1;
}

CK480B_D3::~CK480B_D3() = default;

// Returns the capacity of the matching row, or 0 for an unknown ID; no row has capacity 0, so the
// two can not be confused.
int CK480B_D3::DecodeFlashId(const uint8_t id[8], uint32_t* blocksOut, uint32_t* pagesOut) {
  // Turns down a reply of repeated bytes, such as FF FF FF FF.
  if (id[0] == id[1] && id[2] == id[3]) return 0;
  int found = -1;
  for (int r = 0; r < int(std::size(kFlashTable)) && found < 0; ++r) {
    // Only the first 6 bytes count. With ID38 at 1, rows 0 and 1 also answer to a second ID: 98 D5
    // 99 B2 7A 54 is taken as row 1, with 2808 blocks.
    if (std::memcmp(kFlashTable[r].id, id, kFlashTable[r].compareLength) == 0) found = r;
    else if (g_preformatOptions.ID38 == 1 && r < 2 && std::memcmp(kAlternateIds[r], id, 6) == 0) found = r;
  }
  if (found < 0) return 0;
  const K480FlashRow& row = kFlashTable[found];
  if (blocksOut) *blocksOut = row.blocksPerCe;
  if (pagesOut) *pagesOut = row.pagesPerBlock;
  diesPerCe = row.dies;
  dieRanges[0][0] = row.range1Start;
  dieRanges[0][1] = row.range1End;
  dieRanges[1][0] = row.range2Start;
  dieRanges[1][1] = row.range2End;
  // Dies three and four repeat the first two 8192 blocks higher: ranges 0-2780 and 4096-6876 give
  // 8192-10972 and 12288-15068. With fewer dies the ranges are zeroed, so none stay from a chip
  // decoded earlier.
  for (int k = 0; k < 2; ++k) {
    const bool four = row.dies == 4;
    dieRanges[2 + k][0] = four ? dieRanges[k][0] + kFourDieOffset : 0;
    dieRanges[2 + k][1] = four ? dieRanges[k][1] + kFourDieOffset : 0;
  }
  if (row.dies == 4) mapRowBytes = 2048;
  const bool samsung = id[0] == 0xEC;
  const uint32_t bigFrom = (samsung && LaterChip()) ? 64 : 32;
  // Judged per die, not per chip: a capacity of 32 on one die reaches the limit of 32, the same
  // capacity on two dies gives 16 and does not.
  if (row.dies && row.capacity128Mb / row.dies >= bigFrom) bigDie = 1;
  const bool id54 = g_mpSettings.ID54 != 0;
  if (samsung) {
    pageMap_ = kSamsungPageMap;
    windowBlocks = LaterChip() ? (id54 ? 2592 : 2552) : (id54 ? 1220 : 1276);
    // ID54 gives up the last three pages of a block. The Samsung page map ends at 186, so its
    // pages still lie within the 189.
    pagesUsed = uint16_t(id54 ? 189 : row.pagesPerBlock);
  } else {
    pageMap_ = kPageMap;
    pagesUsed = row.pagesPerBlock;
  }
  // The first chip decoded sets the reference row; a later chip of another row clears sameFlash.
  if (firstFlashRow == -1) firstFlashRow = found;
  else if (firstFlashRow != found) sameFlash = 0;
  return row.capacity128Mb;
}

int CK480B_D3::CheckFlash(int verbose) {
  if (!CK480Byte::CheckFlash(verbose)) return 0;
  // The base check has to come first, as it decodes the flash. With 11120 blocks per CE, 4 CEs
  // make 44480 and pass, 6 make 66720 and do not.
  if (uint32_t(ceCount) * decodedBlocksPerCe >= kBlockLimit) {
    if (verbose) Log("\t### Error: Block number too large to support.\r\n");
    return 0;
  }
  return 1;
}

// Returns 0 only when asicOptions has the bit that rules the ISP version out. A version too short
// or of another form returns 1 with turbo left at 0.
int CK480B_D3::CheckTurboMode(uint8_t* turbo) {
  *turbo = 0;
  const bool later = asicCode >= 0xB2 && asicCode <= 0xBF;
  const size_t L = later ? 5 : 3;
  const std::string v = IspVersionText();
  if (v.size() < L) return 1;
  const std::string code = later ? v.substr(1, 4) : v.substr(0, 3);
  if (!later) {
    // The first three characters are read as hex: a version starting with 172 gives 0x172, inside
    // the range, and turns turbo on.
    const uint16_t n = uint16_t(std::strtoul(code.c_str(), nullptr, 16));
    if (n >= 0x170 && n <= 0x19F) *turbo = 1;
    return 1;
  }
  if (code[0] != '2' || (code[3] != '1' && code[3] != '2')) return 1;
  const uint32_t n = uint32_t(std::strtoul(code.substr(1, 2).c_str(), nullptr, 16));
  uint8_t bit;
  // From characters 1 to 4 of the version, 2051 tests bit 0x10 and 2052 tests bit 0x20, while 2A52
  // tests 0x10 because its middle digits, A5, lie in A0 to AF.
  if (n >= 0xA0 && n <= 0xAF) bit = 0x10;
  else bit = code[3] == '1' ? 0x10 : 0x20;
  if (asicOptions & bit) return 0;
  *turbo = 1;
  return 1;
}

void CK480B_D3::GetPageMap(uint8_t out[64]) {
  DownloadMpIsp(0);
  // Decoding the flash is what selects the map, so this has to come before the copy.
  CheckFlash(0);
  std::memcpy(out, PageMap(), 64);
}

int CK480B_D3::Preformat() { return PreformatWith<CBlockAllocator_D3>(); }

// Samsung flash with ID43 at 20 gets 4 * 20 + 62 = 142 blocks per window, at 27 it gets 170; all
// else gets 46.
int32_t CK480B_D3::SparePerWindow() const {
  const uint8_t id43 = g_preformatOptions.ID43;
  return (SamsungFlash() && (id43 == 20 || id43 == 27)) ? 4 * id43 + 62 : 46;
}

K480LayoutForm CK480B_D3::LayoutForm() const {
  K480LayoutForm f;
  const bool wide = SamsungFlash() && LaterChip();
  f.systemPerWindow = SparePerWindow();
  f.systemBlocks = SystemBlockCount();
  // Rounds an odd number of system blocks up to an even one, 5 to 6.
  if (SamsungFlash()) f.systemBlocks += f.systemBlocks & 1;
  f.pagesUsed = pagesUsed;
  f.maxWindows = wide ? 0xFFC : 0x7FE;
  f.cutTableTo1024 = !wide;
  f.recordEntries = wide ? 7 : 9;
  f.rootZeroEnd = wide ? 7120 : 6784;
  f.tablePerWindow = true;
  // The split pairs a window could take are not counted as room: with the
  // orphan blocks gone to references the window's table needs no record
  // of a split pair.
  f.subtractSplitPairs = true;
  return f;
}

int32_t CK480B_D3::AllowedBadBlocks(uint32_t total, int32_t windows, int32_t systemBlocks) const {
  const uint8_t id43 = g_preformatOptions.ID43;
  if (SamsungFlash()) {
    // Without a table row to use, the limit is what the windows leave over: 2804 blocks, 2 windows
    // of 1276 + 46 and 6 system blocks allow 154.
    if (id43 == 0 || id43 == 0xFF || LaterChip())
      return int32_t(total) - windows * (windowBlocks + SparePerWindow()) - systemBlocks;
    for (const AllowedRow& r : kAllowedSamsung)
      if (total <= r.upTo) return r.allowed;
    return 634;
  }
  // The rows reckon with 4 system blocks, and each one more lowers the limit by 1: 2780 blocks
  // with 5 system blocks allow 135.
  for (const AllowedRow& r : kAllowed)
    if (total <= r.upTo) return r.allowed - (systemBlocks - 4);
  return 1340 - (systemBlocks - 4);
}

std::span<const uint32_t[2]> CK480B_D3::BootBlockRanges() const { return kBootRanges; }

void CK480B_D3::FinishBootHeader(BootBlockHeader& h) {
  const PreformatOptions& po = g_preformatOptions;
  // Carries the pages in use, which ID54 can lower to 189, not the physical count.
  h.pagesPerBlock = uint8_t(pagesUsed);
  h.slot3Page = 0;
  // Entry 39 is page 116 in the common map and page 114 in the Samsung one.
  if (g_mpSettings.HID_Enable != 1) h.hidPage = PageMap()[39];
  if (pagesPerBlock == 192) h.flags |= 0x08;
  if (isToshiba || isSamsung) h.flags |= 0x10;
  // With ID0 at 0, up to 3 CEs give mode 0, 4 to 7 give 1, and 8 or more give 2.
  if (po.ID0 == 0 && SamsungFlash()) h.ceMode = ceCount < 4 ? 0 : ceCount < 8 ? 1 : 2;
  // Samsung flash accepts the same two ID43 values as SparePerWindow and stores 0 for others;
  // other flash is capped, so 0xFF becomes 13.
  if (SamsungFlash()) h.id43Cap = (po.ID43 == 20 || po.ID43 == 27) ? po.ID43 : 0;
  else h.id43Cap = std::min<uint8_t>(po.ID43, 13);
}

void CK480B_D3::FinishCis(uint8_t* page) {
  for (uint32_t at : {81u, 85u, 243u, 245u, 246u}) page[at] = 0;
}

// The 192-page code has one program table of its own; every other page
// count, 94 included, takes the default one.
void CK480B_D3::BuildProgramTable(uint8_t* out) const {
  if (pagesPerBlock == 192) K480ProgramTable(192, out);
  else K480DefaultProgramTable(out);
}

// From 0xB4 on the answer is yes whatever the version. For 0xB2 and 0xB3 the second character of
// the ISP version decides, and a version too short to have one means no.
bool CK480B_D3::CdromInLun0() const {
  if (asicCode >= 0xB4) return true;
  const std::string v = IspVersionText();
  return (asicCode == 0xB2 || asicCode == 0xB3) && v.size() >= 2 && v[1] == 'A';
}

std::span<const CK480Byte::FtArea> CK480B_D3::FtAreas() const { return kFtAreas; }
