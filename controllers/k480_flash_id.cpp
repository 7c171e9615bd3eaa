// Flash identification of CK480Byte: the IDs of the eight CEs against the
// table of known flash types, and the geometry the flow works with.
#include <cstring>

#include "settings/preformat_options.h"
#include "controllers/k480_byte.h"
#include "drive/flash_id.h"
#include "drive/storage_host.h"

// clang-format off
const K480FlashRow g_knownFlashTable[24] = {
    {6, {0x98, 0xD5, 0x94, 0x32, 0x76, 0x54, 0x0A, 0x00}, 16, 128, 2084, 1, 0, 2084, 0, 0},
    {6, {0x98, 0xD7, 0x95, 0x32, 0x7A, 0x54, 0x0A, 0x00}, 32, 128, 4168, 2, 0, 2084, 4096, 6180},
    {6, {0x98, 0xD7, 0x94, 0x32, 0x76, 0x54, 0x0A, 0x00}, 32, 128, 4148, 1, 0, 4148, 0, 0},
    {6, {0x98, 0xDE, 0x95, 0x32, 0x7A, 0x54, 0x0A, 0x00}, 64, 128, 8296, 2, 0, 4148, 8192, 12340},
    {6, {0x98, 0xC7, 0x94, 0x32, 0x76, 0x54, 0x08, 0x00}, 32, 128, 4148, 1, 0, 4148, 0, 0},
    {6, {0x98, 0xCE, 0x95, 0x32, 0x7A, 0x54, 0x08, 0x00}, 64, 128, 8296, 2, 0, 4148, 8192, 12340},
    {6, {0x98, 0x4A, 0x96, 0x32, 0x7E, 0x54, 0x08, 0x00}, 128, 128, 16592, 4, 0, 4148, 8192, 12340},
    {6, {0x98, 0xD5, 0x94, 0x32, 0x76, 0x55, 0x0B, 0x00}, 16, 128, 2076, 1, 0, 2076, 0, 0},
    {6, {0x98, 0xD7, 0x94, 0x32, 0x76, 0x55, 0x0B, 0x00}, 32, 128, 4100, 1, 0, 4100, 0, 0},
    {6, {0x98, 0xDE, 0x95, 0x32, 0x7A, 0x55, 0x0B, 0x00}, 64, 128, 8200, 2, 0, 4100, 8192, 12292},
    {6, {0x98, 0xE5, 0x94, 0x32, 0x76, 0x55, 0x0B, 0x00}, 16, 128, 2076, 1, 0, 2076, 0, 0},
    {6, {0x98, 0xE7, 0x94, 0x32, 0x76, 0x55, 0x0B, 0x00}, 32, 128, 4100, 1, 0, 4100, 0, 0},
    {6, {0x98, 0xEE, 0x95, 0x32, 0x7A, 0x55, 0x0B, 0x00}, 64, 128, 8200, 2, 0, 4100, 8192, 12292},
    {6, {0x98, 0x3A, 0x96, 0x32, 0x7E, 0x55, 0x0B, 0x00}, 128, 128, 16400, 4, 0, 4100, 8192, 12292},
    {6, {0x45, 0xC5, 0x94, 0x32, 0x76, 0x54, 0x0A, 0x00}, 16, 128, 2084, 1, 0, 2084, 0, 0},
    {6, {0x45, 0xC7, 0x95, 0x32, 0x7A, 0x54, 0x0A, 0x00}, 32, 128, 4168, 2, 0, 2084, 4096, 6180},
    {6, {0x45, 0xC7, 0x94, 0x32, 0x76, 0x54, 0x08, 0x00}, 32, 128, 4148, 2, 0, 2074, 2074, 4148},
    {6, {0x45, 0xD5, 0x94, 0x32, 0x76, 0x54, 0x0A, 0x00}, 16, 128, 2084, 1, 0, 2084, 0, 0},
    {6, {0x45, 0xD7, 0x95, 0x32, 0x7A, 0x54, 0x0A, 0x00}, 32, 128, 4168, 2, 0, 2084, 4096, 6180},
    {6, {0x45, 0xD7, 0x94, 0x32, 0x76, 0x54, 0x08, 0x00}, 32, 128, 4148, 2, 0, 2074, 2074, 4148},
    {6, {0xEC, 0xD7, 0x94, 0x76, 0x64, 0x43, 0x00, 0x00}, 32, 128, 4152, 1, 0, 4152, 0, 0},
    {6, {0xEC, 0xD7, 0x94, 0x7A, 0x54, 0x43, 0x00, 0x00}, 32, 128, 4152, 1, 0, 4152, 0, 0},
    {6, {0xEC, 0xDE, 0xD5, 0x7A, 0x58, 0x43, 0x00, 0x00}, 64, 128, 8304, 2, 0, 4152, 8192, 12344},
    {6, {0xEC, 0xDE, 0x95, 0x76, 0x68, 0x43, 0x00, 0x00}, 64, 128, 8304, 2, 0, 4152, 8192, 12344},
};
const uint8_t g_knownFlashAlternateIds[4][6] = {
    {0x98, 0xD5, 0x94, 0x32, 0x76, 0x54},
    {0x98, 0xD5, 0x95, 0x32, 0x7A, 0x54},
    {0x98, 0xD5, 0x94, 0x32, 0x76, 0x54},
    {0x98, 0xD5, 0x96, 0x32, 0x76, 0x54},
};
// clang-format on

namespace {
constexpr size_t kEntryStride = 18;
constexpr uint32_t kZoneConstant = 1908;
}  // namespace

std::span<const K480FlashRow> CK480Byte::FlashTable() const { return g_knownFlashTable; }

int CK480Byte::DecodeFlashId(const uint8_t id[8], uint32_t* blocksOut, uint32_t* pagesOut) {
  if (id[0] == id[1] && id[2] == id[3]) return 0;
  const std::span<const K480FlashRow> table = FlashTable();
  int found = -1;
  for (size_t r = 0; r < table.size() && found < 0; ++r) {
    const size_t n = std::min<size_t>(table[r].compareLength, 8);
    if (std::memcmp(table[r].id, id, n) == 0) found = int(r);
    else if (g_preformatOptions.ID38 == 1 && r < 4 && std::memcmp(g_knownFlashAlternateIds[r], id, 6) == 0)
      found = int(r);
  }
  if (found < 0) return 0;
  const K480FlashRow& row = table[size_t(found)];
  if (blocksOut) *blocksOut = row.blocksPerCe;
  if (pagesOut) *pagesOut = row.pagesPerBlock;
  diesPerCe = row.dies;
  dieRanges[0][0] = row.range1Start;
  dieRanges[0][1] = row.range1End;
  dieRanges[1][0] = row.range2Start;
  dieRanges[1][1] = row.range2End;
  for (int k = 0; k < 2; ++k) {
    const uint32_t add = row.dies == 4 ? 0x4000 : 0;
    dieRanges[2 + k][0] = add ? dieRanges[k][0] + add : 0;
    dieRanges[2 + k][1] = add ? dieRanges[k][1] + add : 0;
  }
  if (row.dies && row.capacity128Mb / row.dies >= 32) {
    bigDie = 1;
    if (dieRanges[2][0] >= 0x4000) mapRowBytes = 4096;
    else if (dieRanges[1][0] >= 0x2000) mapRowBytes = 2048;
  }
  if (id[0] == 0x98 && (id[1] == 0xC7 || id[1] == 0xCE || id[1] == 0x4A)) largePageCmd = 1;
  zonesPerDie = int32_t(row.range1End / uint32_t(windowBlocks > 0 ? windowBlocks : kZoneConstant));
  if (firstFlashRow == -1) firstFlashRow = found;
  else if (firstFlashRow != found) sameFlash = 0;
  return row.capacity128Mb;
}

int CK480Byte::CheckFlash(int verbose) {
  ceCount = 0;
  decodedBlocksPerCe = 0;
  stOrHynixFlash = 0;
  flashMode = 0;
  extendedBlocksPerCe = 0;
  hynixMultiChip = 0;
  pageSizeCode = InitialPageSizeCode();
  uint8_t table[512];
  const uint8_t* ids = table;
  if (!ReadFlashIdTable(table)) {
    if (verbose) Log("\t### Error: Fail to get flash ID-1\r\n");
    if (IStorageHost* h = udisk_Host()) h->Sleep(200);
    if (!ReadFlashIdTable(table)) {
      if (verbose) Log("\t### Error: Fail to get flash ID-2\r\n");
      if (!ReadFlashIdTable(table)) {
        if (verbose) Log("\t### Error: Fail to get flash ID-3\r\n");
        ids = fallbackFlashIds;
      }
    }
  }
  firstFlashRow = -1;
  sameFlash = 1;
  const qel::FlashExpectation want = qel::FlashExpectationFromSettings();
  for (int i = 0; i < FLASH_MAX_CE; ++i) {
    const uint8_t* e = ids + kEntryStride * size_t(i);
    if (e[0] == 0xAA && e[1] == 0x55) break;
    const uint8_t* id = e + 1;
    blocksPerCe[i] = 0;
    if (id[0] != 0xFF && verbose) {
      Log("\tCE-%d, Flash ID=%02X-%02X-%02X-%02X-", i, id[0], id[1], id[2], id[3]);
      Log("%02X-%02X-%02X-%02X\r\n", id[4], id[5], id[6], id[7]);
    }
    uint32_t blocks = 0, pages = 0;
    const int capacity = DecodeFlashId(id, &blocks, &pages);
    if (!capacity) continue;
    decodedBlocksPerCe = blocks;
    pagesPerBlock = uint16_t(pages);
    isToshiba = (id[0] == 0x92 || id[0] == 0x98) ? 1 : isToshiba;
    isSamsung = id[0] == 0xEC ? 1 : isSamsung;
    isIntel = id[0] == 0x89 ? 1 : isIntel;
    isMicron = id[0] == 0x2C ? 1 : isMicron;
    if (id[0] == 0xAD || id[0] == 0x20) stOrHynixFlash = 1;
    ceDeviceCode[i] = id[1];
    if (want.maker && !qel::MakerMatches(want.maker, id[0])) {
      if (verbose) Log("\t### Error: Wrong flash mfr (0x%02X,0x%02X)\r\n", want.maker, id[0]);
      return 0;
    }
    if (want.sizeMb && want.sizeMb != capacity * 128) {
      Log("\t### Error: Wrong flash size (%dMB,%dMB)\r\n", want.sizeMb, capacity * 128);
      return 0;
    }
    blocksPerCe[i] = blocks;
    ++ceCount;
  }
  if (want.count && want.count != ceCount) {
    Log("\t### Error: Wrong flash count (%d,%d)\r\n", want.count, ceCount);
    return 0;
  }
  if (stOrHynixFlash && ceCount >= 2) hynixMultiChip = 1;
  extendedBlocksPerCe = 0;
  flashBlocks = int32_t(ceCount * decodedBlocksPerCe);
  goodBlocks = flashBlocks;
  return pagesPerBlock && pageSizeCode && ceCount ? 1 : 0;
}
