// CK450Byte: the low-level format. The good-block map becomes the system
// area a K450 controller boots from: two ROOT blocks, a DTABLE block per
// window of 512 data blocks under a directory page, the W.Table block with
// its spare pairs, a Spare block with reserve pairs, and the CIS block.
#include <algorithm>
#include <cstring>

#include "settings/result_codes.h"
#include "controllers/k450_byte.h"
#include "controllers/k450_pages.h"
#include "controllers/k470_boot_page.h"
#include "drive/asic_test.h"
#include "settings/byte_order.h"
#include "drive/dos_format.h"
#include "drive/pump.h"

namespace {

constexpr uint32_t kRootWindows = 8;
constexpr uint32_t kRootSpan = 32;
constexpr uint32_t kReservePairCounter = 512;

}  // namespace

int CK450Byte::AllocateRootBlock(uint16_t* out) {
  // The windows of a small CE reach into the CEs after it; none reaches past
  // the flash (the map's bits there name no block).
  const uint32_t total = std::min<uint32_t>(uint32_t(std::max(flashBlocks, 0)), FLASH_MAP_BLOCKS);
  for (int ce = 0; ce < 4; ++ce) {
    if (!blocksPerCe[ce]) continue;
    const uint32_t first = CeFirstBlock(ce);
    for (uint32_t j = 0; j < kRootWindows; ++j) {
      for (uint32_t i = 0; i < kRootSpan && first + 512 * j + i < total; ++i) {
        const uint32_t b = first + 512 * j + i;
        if (!MapBit(b, goodBlockMap)) continue;
        ClearGoodBit(b);
        *out = uint16_t(b);
        return 1;
      }
    }
  }
  return 0;
}

void CK450Byte::MarkDataBlocks(const uint16_t* table, uint32_t pairs, uint32_t window) {
  uint8_t page[qel::k450::PAGE_BUFFER];
  for (uint32_t i = 0; i < 2 * pairs; ++i) {
    const uint16_t b = table[i];
    std::memset(page, 0xFF, sizeof page);
    qel::k450::FillSpare(page, uint16_t(((i / 2) << 8) | (window & 0xFF)), 0xFF);
    if (!WriteSystemPage(b, pagesPerBlock - 1u, page, nullptr)) {
      errorCode = RESULT_PREFORMAT;
      Log("\t### Write Error: data block 0x%04X\r\n", b);
    }
  }
}

int CK450Byte::InitDTableBlock(uint16_t block, uint32_t w, uint32_t count, uint32_t* pairsOut) {
  uint16_t table[qel::K470_TABLE_ENTRIES];
  std::fill(std::begin(table), std::end(table), uint16_t(0xFFFF));
  const uint32_t pairs = allocator.FillBlockPairTable(std::min<uint32_t>(count, qel::K470_TABLE_ENTRIES), table);
  // A table the blocks ran out for at its first pair maps nothing: the
  // last table that counts is the one before it.
  if (pairs) lastTablePairs = int32_t(pairs);
  if (pairsOut) *pairsOut = pairs;
  MarkDataBlocks(table, pairs, w);
  uint8_t page[qel::k450::PAGE_BUFFER];
  std::memset(page, 0xFF, sizeof page);
  for (uint32_t i = 0; i < 2 * pairs; ++i) qel::PutBE16(page + qel::k450::SPARE + 2 * i, table[i]);
  qel::k450::FillSpare(page, uint16_t((w << 8) | 0xB0), 0xFF);
  if (!WriteSystemPage(block, uint32_t(firstPage), page, nullptr)) {
    Log("\t### Error: Init window %d - DTABLE block(0x%04X) write failed.\r\n", w, block);
    errorCode = RESULT_PREFORMAT;
    return 0;
  }
  return 1;
}

int CK450Byte::InitWTableBlock(uint32_t windows, uint16_t block) {
  uint16_t pairs[34];
  for (int k = 0; k < 17; ++k) allocator.GetGoodBlockPair(&pairs[2 * k], &pairs[2 * k + 1]);
  uint8_t page[qel::k450::PAGE_BUFFER];
  std::memset(page, 0xFF, qel::k450::SPARE);
  qel::k450::BuildWTablePage(page + qel::k450::SPARE, pagesPerBlock, pairs, windows);
  qel::k450::FillSpare(page, 0x80B0, 0xFF);
  return WriteSystemPage(block, uint32_t(firstPage), page, nullptr);
}

int CK450Byte::Preformat() {
  const PreformatOptions& p = options;
  auto fail = [&](uint8_t code) {
    errorCode = code;
    return 0;
  };
  rootBlocks[0] = rootBlocks[1] = dirBlock = singleBlock = spareBlock = cisBlock = 0xFFFF;
  extraBlocks[0] = extraBlocks[1] = 0xFFFF;
  std::fill(std::begin(dtableBlocks), std::end(dtableBlocks), uint16_t(0xFFFF));
  reservePairs.clear();
  reserveCounter = 0;
  windowCount = windowsBuilt = 0;
  lastTablePairs = 0;

  // 1. Super page, page order, the plane workarounds.
  ShowStatus("LLF start ...");
  superPageSize = pageSizeCode * 2;
  using qel::K470PageOrder;
  K470PageOrder order = K470PageOrder::Linear;
  if (isToshiba && (extIdBits == 2 || extIdBits == 3)) order = K470PageOrder::Paired0;
  else if (ablFlash) order = K470PageOrder::Paired2;
  else if (bigBlockKind) order = K470PageOrder::Paired0;
  static constexpr K470PageOrder kHalf[4] = {K470PageOrder::Linear, K470PageOrder::Odd, K470PageOrder::Even,
                                             K470PageOrder::Paired0};
  const bool half = HalfPageMode() != 0;
  if (half) order = kHalf[HalfPageMode()];
  std::memcpy(pageTable, qel::K470PageTable(order), sizeof pageTable);
  if (half) firstPage = pageTable[0];
  qel::WorkaroundSettings ws;
  ws.id13 = p.ID13;
  ws.id14 = p.ID14;
  ws.id15 = p.ID15;
  ws.id16 = p.ID16;
  ws.id17 = p.ID17;
  ws.id18 = p.ID18;
  ws.id19 = p.ID19;
  ws.id20 = p.ID20;
  ws.id22 = p.ID22;
  ws.id29 = (p.ID25Flags & PFO58_ID29) != 0;
  ws.intelWorkaroundOff = intelWorkaroundOff != 0;
  ws.hynixWorkaroundOff = hynixWorkaroundOff != 0;
  qel::ApplyWorkarounds(*this, ws);

  // 2-5. The user area in blocks.
  const uint32_t total = uint32_t(flashBlocks);
  const uint32_t reserved = qel::k450::ReservedBlocks(total, p.ID20);
  if (p.ID20) Log("\t=>Extra reserved block = %d\r\n", p.ID20);
  const uint32_t bad = total - uint32_t(std::clamp<int32_t>(goodBlocks, 0, flashBlocks));
  uint32_t allowed = qel::k450::BadAllowance(isToshiba || stOrHynixFlash, total);
  if (p.ID17 || p.ID19) {
    allowed = bad;
    Log("\t=>Max Card Size Enable, Bad Block Allowed=%d(%d)\r\n", allowed, bad);
  } else {
    if (p.ID18) allowed = p.ID18;
    Log("\tMax. Bad Block Allowed = %d(%d)\r\n", allowed, bad);
  }
  if (std::any_of(std::begin(settings.DiskSize), std::end(settings.DiskSize), [](int32_t v) { return v != 0; }))
    allowed = bad;
  if (allowed < bad) {
    Log("### Error: Too many bad block.\r\n");
    return fail(RESULT_BOUNDARY_MISMATCH);
  }
  // The allowance and the reserve must leave blocks for data: a count that
  // wraps would promise the whole 16-bit range.
  if (uint64_t(allowed) + reserved + 2 > total) {
    Log("### Error: Too many bad block.\r\n");
    return fail(RESULT_BOUNDARY_MISMATCH);
  }
  uint32_t D = total - allowed - reserved;
  const uint32_t S = SectorsPerBlock();
  const uint32_t perMb = std::max<uint32_t>((half ? 4096u : 2048u) / std::max<uint32_t>(S, 1), 1);
  const int32_t id19 = int32_t(p.ID19);
  auto tooLarge = [&]() {
    StoreErrorMsg(RESULT_BOUNDARY_MISMATCH, "ID19 setting too large.");
    Log("\r\n");
    return 0;
  };
  if (id19 > 0) {
    Log("\t=>Fixed Card Size Enable, override to  %d sectors(%d MB)\r\n", S * uint32_t(id19),
        S * uint32_t(id19) / 2048);
    if (uint32_t(id19) > D) return tooLarge();
    D = uint32_t(id19);
  } else if (id19 < 0) {
    const uint32_t mb = uint32_t(-int64_t(id19));
    const uint32_t need = qel::K470NeedBlocks(mb, perMb);
    if (need > D) return tooLarge();
    Log("\t=>Fixed Card Size Enable, override to %d MB(%d blocks)\r\n", mb, need);
    D = need;
  }
  for (int i = 0; i < 20 && settings.DiskSize[i] > 0; ++i) {
    const uint32_t need = qel::K470NeedBlocks(uint32_t(settings.DiskSize[i]), perMb);
    if (D >= need) {
      D = need;
      Log("\t=> AutoDiskSize-%d = %d MB(%d)\r\n", i, settings.DiskSize[i], D);
      break;
    }
  }
  D &= ~1u;
  if (D < 2) {
    Log("### Error: Too many bad block.\r\n");
    return fail(RESULT_BOUNDARY_MISMATCH);
  }
  maxLba = D * S - 64;
  if (half) maxLba /= 2;
  Log("\tData block = %d / %d, MaxLBA=%ld, Size=%d MB\r\n", D, reserved, maxLba, maxLba / 2048);

  // 6. The controller takes the system area from here on.
  BeginFormatK450(options.FormatFlag != 0);
  const uint32_t W = (D + 511) / 512;
  windowCount = uint8_t(W);
  qel::K470AllocGeometry g;
  g.totalBlocks = total;
  for (int ce = 0; ce < FLASH_MAX_CE; ++ce) g.blocksPerCe[ce] = blocksPerCe[ce];
  g.diesPerCe = uint32_t(std::max(diesPerCe, 1));
  g.multiPlane = multiPlane != 0;
  g.workaroundFlag = workaroundFlag != 0;
  g.bigBlockKind = bigBlockKind != 0;
  g.singlePlane = singlePlane != 0;
  g.hynixMultiChip = hynixMultiChip != 0;
  g.planeBlocks = planeBlocks;
  g.planeRuleOff = isToshiba && (p.ID25Flags & PFO58_ID29);
  allocator.SetGeometry(g);
  allocator.SetBankCursors();

  // 7. ROOT blocks.
  if (!AllocateRootBlock(&rootBlocks[0]) || !AllocateRootBlock(&rootBlocks[1])) {
    Log("   ### Err: ROOT Block can not be allocated\r\n");
    return fail(RESULT_NO_BOOT_BLOCK);
  }

  // 8-10. Pairs, the single blocks, the ID20 reserve, DTABLE blocks, E0, E1.
  allocator.MovePairsToPairMap();
  dirBlock = allocator.GetGoodBlock(0);
  singleBlock = allocator.GetGoodBlock(1);
  spareBlock = allocator.GetGoodBlock(0);
  cisBlock = allocator.GetGoodBlock(1);
  for (uint32_t k = 0; k < std::min<uint32_t>(p.ID20 / 2, 128); ++k) {
    uint16_t a = 0xFFFF, b = 0xFFFF;
    allocator.GetGoodBlockPair(&a, &b);
    if (a == 0xFFFF || b == 0xFFFF) break;
    reservePairs.push_back(a);
    reservePairs.push_back(b);
    reserveCounter += 2;
  }
  for (uint32_t k = 0; k < W + 2; ++k) {
    const uint16_t b = allocator.GetGoodBlock(int(k & 1));
    if (k < W) dtableBlocks[k] = b;
    else extraBlocks[k - W] = b;
  }
  const bool missing = dirBlock == 0xFFFF || singleBlock == 0xFFFF || spareBlock == 0xFFFF || cisBlock == 0xFFFF ||
                       extraBlocks[0] == 0xFFFF || extraBlocks[1] == 0xFFFF ||
                       std::find(dtableBlocks, dtableBlocks + W, uint16_t(0xFFFF)) != dtableBlocks + W;
  if (missing) {
    // Block 0xFFFF names no block: the system area cannot be complete.
    Log("   ### Err: System block can not be allocated\r\n");
    return fail(RESULT_NO_BOOT_BLOCK);
  }
  uint8_t page[qel::k450::PAGE_BUFFER];
  std::memset(page, 0xFF, qel::k450::SPARE);
  qel::k450::BuildDirectoryPage(page + qel::k450::SPARE, dtableBlocks, W, extraBlocks[0], extraBlocks[1]);
  qel::k450::FillSpare(page, 0xFFB0, 0xFF);
  if (!WriteSystemPage(dirBlock, uint32_t(firstPage), page, nullptr)) {
    Log("\t### Write Error: DTABLE directory block (%04X).\r\n", dirBlock);
    return fail(RESULT_PREFORMAT);
  }

  // 11. The W.Table.
  if (!InitWTableBlock(W, extraBlocks[0])) {
    Log("\t### Write Error: WTable block 0 (%04X).\r\n", extraBlocks[0]);
    return fail(RESULT_PREFORMAT);
  }

  // 12. The windows.
  uint32_t R = D;
  for (uint32_t w = 0; w < W && R > 0; ++w) {
    ShowStatus("Set W.Table-%d", w);
    const uint32_t count = (R > 511 || p.ID17) ? 512 : R;
    uint32_t pairs = 0;
    if (!InitDTableBlock(dtableBlocks[w], w, count, &pairs)) return 0;
    if (pairs) windowsBuilt = uint8_t(w + 1);
    if (StopRequested()) return fail(RESULT_PREFORMAT);
    R = count > R ? 0 : R - count;
    if (allocator.exhausted) break;
  }

  // 13. The user area the tables actually map.
  if (windowsBuilt == 0) {
    Log("\t### Error: No data block in the DTABLEs\r\n");
    return fail(RESULT_PREFORMAT);
  }
  // Page C, the directory and the W.Table give the controller every window
  // the user area was sized for, and it reads the table of each: a window
  // the blocks ran out before has none it could read, and the drive would
  // not start. The flash holds too few good blocks for that size.
  if (windowsBuilt < windowCount) {
    Log("### Error: Too many bad block.\r\n");
    return fail(RESULT_BOUNDARY_MISMATCH);
  }
  const uint32_t mapped = 512 * (uint32_t(windowsBuilt) - 1) + 2 * uint32_t(lastTablePairs);
  maxLba = mapped * S - 64;
  if (half) maxLba /= 2;

  // 14. A check that a FAT32 layout exists for the public area.
  if (settings.ID45) {
    const K480LunSizes l = ComputeLunSizes();
    uint32_t capacity = l.publicArea, fatSectors = 0;
    uint16_t reservedSectors = 0;
    if (!udisk_GetFat32Layout(&capacity, &fatSectors, &reservedSectors, uint32_t(superPageSize))) {
      StoreErrorMsg(RESULT_BOUNDARY_MISMATCH, "No support capacity for XP format.");
      Log("\r\n");
      return 0;
    }
  }

  // 15. The reserve pairs; the Spare page.
  while (reserveCounter < kReservePairCounter) {
    const uint16_t a = allocator.GetGoodBlock(0);
    if (a == 0xFFFF) break;
    const uint16_t b = allocator.GetGoodBlock(1);
    if (b == 0xFFFF) break;
    reservePairs.push_back(a);
    reservePairs.push_back(b);
    ++reserveCounter;
  }
  std::memset(page, 0xFF, qel::k450::SPARE);
  std::memset(page + qel::k450::SPARE, 0, qel::k450::PAGE_DATA);
  for (size_t i = 0; i < reservePairs.size() && 2 * i + 2 <= qel::k450::PAGE_DATA; ++i)
    qel::PutBE16(page + qel::k450::SPARE + 2 * i, reservePairs[i]);
  qel::k450::FillSpare(page, 0xD0, 0xFF);
  const uint32_t last = reserveCounter ? reserveCounter - 1 : 0;
  page[32 + 2] = uint8_t(last >> 8);
  page[48] = uint8_t(last);
  if (!WriteSystemPage(spareBlock, 0, page, nullptr)) {
    Log("\t### Error: Spare block (%04X-%d:%08X) write failed.\r\n", spareBlock, 0, CePageAddress(spareBlock, 0));
    return fail(RESULT_PREFORMAT);
  }

  // 16.
  if (!CreateCis()) return fail(RESULT_PREFORMAT);
  if (!WriteBootBlock(windowCount)) return 0;
  Log("\t=== Preformat Done ===\r\n");
  return errorCode == 0 ? 1 : 0;
}
