// CK470Byte: the low-level format. The good-block map left by the scans
// becomes the system area the K470 firmware boots from: the SYSTEM:BOOT
// block (boot page, page order, SETTING page, setting INI copy), the ISP
// blocks, the W.Tables, the Info and Spare blocks and the FAT area.
#include <algorithm>
#include <cstring>

#include "settings/mp_settings.h"
#include "settings/result_codes.h"
#include "controllers/k470_boot_page.h"
#include "controllers/k470_byte.h"
#include "controllers/setting_page.h"
#include "drive/asic_test.h"
#include "settings/byte_order.h"
#include "drive/pump.h"

namespace {

constexpr uint32_t kAlternateActl = 0x00800AA1;

}  // namespace

// Builds one W.Table for up to count blocks and returns the block that holds it. Five blocks and
// the table's own block are taken before the pairs, so when blocks run short the table gets fewer
// pairs. A failed write shows only in errorCode; the block number is returned all the same.
uint16_t CK470Byte::InitWinInfoBlock(uint32_t index, uint32_t count) {
  uint16_t table[qel::K470_TABLE_ENTRIES];
  std::fill(std::begin(table), std::end(table), uint16_t(0xFFFF));
  uint16_t sparePair[4];
  allocator.GetGoodBlockPair(&sparePair[0], &sparePair[1]);
  allocator.GetGoodBlockPair(&sparePair[2], &sparePair[3]);
  const uint16_t single = allocator.GetGoodBlock(0);
  // No block left for the table itself (0xFFFF): its page cannot be written
  // and the table fails as a refused write does.
  const uint16_t win = allocator.GetGoodBlock(int(index & 1));
  const uint32_t pairs = allocator.FillBlockPairTable(count, table);
  // Each call overwrites this, and Preformat reads it after the last table to work out the mapped
  // area.
  lastTablePairs = int32_t(pairs);
  MarkDataBlocks(table, pairs);

  uint8_t page[qel::SYS_PAGE_BUFFER];
  std::memset(page, 0xFF, sizeof page);
  for (uint32_t i = 0; i < qel::K470_TABLE_ENTRIES; ++i) qel::PutBE16(page + 2 * i, table[i]);
  for (int k = 0; k < 4; ++k) qel::PutBE16(page + 1986 + 2 * k, sparePair[k]);
  page[1998] = 0;
  page[2001] = page[2002] = 0;
  qel::PutBE16(page + 2003, single);
  page[2012] = page[2013] = 0;
  qel::PutBE16(page + 2014, 0xFFFF);
  page[2032] = 0;
  uint8_t* sp = page + qel::SYS_PAGE_DATA;
  const uint8_t lo = uint8_t(win), hi = uint8_t(win >> 8);
  // In the last three slots the third byte is the XOR of the first two: block 0x0123 gives 10 23
  // 33 and 10 01 11. The first slot has a fixed 0xF0 there instead. The other 13 bytes of each
  // slot stay 0xFF.
  const uint8_t slots[4][3] = {{0x10, 0x00, 0xF0}, {0x10, lo, uint8_t(lo ^ 0x10)}, {0x10, hi, uint8_t(hi ^ 0x10)},
                               {0x10, 0x00, 0x10}};
  for (int k = 0; k < 4; ++k) std::memcpy(sp + 16 * k, slots[k], 3);
  if (!WriteSystemPage(win, pageTable[0], page)) {
    ClearGoodBit(win);
    Log("\t### Error: Init WinInfo-block(0x%04X) write failed.\r\n", win);
    errorCode = RESULT_PREFORMAT;
  }
  return win;
}

// Writes one tagged page into the first block of each pair; the second block is not written here.
// A refused write clears that block's good bit and sets errorCode, but the loop goes on with the
// remaining pairs.
void CK470Byte::MarkDataBlocks(const uint16_t* table, uint32_t pairs) {
  uint8_t page[qel::SYS_PAGE_BUFFER];
  for (uint32_t k = 0; k < pairs; ++k) {
    const uint16_t first = table[2 * k];
    std::memset(page, 0xFF, sizeof page);
    // The tag carries the low 8 bits of the pair's index above 0xF0, so pair 5 gets 0x05F0 in both
    // arguments.
    qel::FillSpare(page, uint16_t((k << 8) | 0xF0), uint16_t(((k & 0xFF) << 8) | 0xF0));
    page[qel::SYS_PAGE_DATA + 48 + 2] = 0;
    if (!WriteSystemPage(first, uint32_t(firstPage), page)) {
      ClearGoodBit(first);
      errorCode = RESULT_PREFORMAT;
      Log("\t### Write Error: data block 0x%04X\r\n", first);
    }
  }
}

// A return of 1 means only that the format ran to its end. A refused page write in the later steps
// sets errorCode and lets the rest go on, so a caller must look at errorCode even after a 1.
int CK470Byte::Preformat() {
  const PreformatOptions& p = options;
  const bool fatArea = p.ID13 != 0;
  const bool gdirc = p.ID14 != 0;
  // A step that stops the format records its line as every failed step does.
  auto fail = [&](uint8_t code, const char* text) { return FailWith(code, text); };
  // Nothing of an earlier attempt is kept.
  sysBootBlock = infoBlock = fatTableBlock = 0xFFFF;
  ispBlocks[0] = ispBlocks[1] = spareBlocks[0] = spareBlocks[1] = 0xFFFF;
  std::fill(std::begin(fatBlocks), std::end(fatBlocks), uint16_t(0xFFFF));
  std::fill(std::begin(gdircBlocks), std::end(gdircBlocks), uint16_t(0xFFFF));
  std::fill(std::begin(winInfoBlocks), std::end(winInfoBlocks), uint16_t(0xFFFF));
  reserveList.clear();
  tableCount = 0;
  lastTablePairs = 0;

  // 1-2. Page order; the plane workarounds.
  ChoosePageTable(true);
  const bool half = HalfPageMode() != 0;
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

  // 3-8. The user area in blocks.
  const uint32_t total = uint32_t(flashBlocks);
  const qel::K470Reserve rs = qel::K470ReservedBlocks(asicCode, total, fatArea, gdirc, p.ID20);
  if (p.ID20) Log("\t=>Extra reserved block = %d\r\n", p.ID20);
  const uint32_t bad = total - uint32_t(std::max(goodBlocks, 0));
  uint32_t allowed = qel::K470BadAllowance(isToshiba != 0, uint32_t(extIdBits), total);
  // With ID17 or ID19 the allowance is just the real bad count, so no good block is held back for
  // it; otherwise a nonzero ID18 replaces the computed allowance.
  if (p.ID17 || p.ID19) {
    allowed = bad;
    Log("\t=>Max Card Size Enable, Bad Block Allowed=%d(%d)\r\n", allowed, bad);
  } else {
    if (p.ID18) allowed = p.ID18;
    Log("\tMax. Bad Block Allowed = %d(%d)\r\n", allowed, bad);
  }
  const bool anyDiskSize = std::any_of(std::begin(settings.DiskSize), std::end(settings.DiskSize),
                                       [](int32_t v) { return v != 0; });
  // A part with more bad blocks than allowed is refused, unless a DiskSize is set: then all its
  // bad blocks are accepted and the size list below may settle on a smaller capacity.
  if (allowed < bad) {
    if (!anyDiskSize) {
      Log("### Error: Too many bad block.\r\n");
      errorCode = RESULT_BOUNDARY_MISMATCH;
      return 0;
    }
    allowed = bad;
  }
  // Sectors of 512 bytes per block, then blocks per MB: 64 pages of 4 sectors give S = 256 and 8
  // blocks, or 16 in half-page mode. The floor of 1 covers blocks so large that the division gives
  // 0.
  const uint32_t S = uint32_t(pagesPerBlock) * uint32_t(pageSizeCode);
  const uint32_t perMb = std::max<uint32_t>((half ? 4096u : 2048u) / S, 1);
  // What the allowance and the reserve leave; none left is too many bad
  // blocks, not a count that wraps.
  if (uint64_t(allowed) + rs.reserved + 2 > total) {
    Log("### Error: Too many bad block.\r\n");
    errorCode = RESULT_BOUNDARY_MISMATCH;
    return 0;
  }
  // The allowance is taken off, not the real bad count, so parts with different counts get the
  // same size. With 2048 blocks, 48 allowed and 30 reserved, D is 1970 for 5 bad blocks as for 48.
  uint32_t D = uint16_t(total - allowed - rs.reserved);
  const int32_t id19 = int32_t(p.ID19);
  if (id19 > 0) {
    Log("\t=>Fixed Card Size Enable, override to  %d sectors(%d MB)\r\n", S * uint32_t(id19), S * uint32_t(id19) / 2048);
    if (uint32_t(id19) > D) {
      Log("ID19 setting too large.\r\n");
      errorCode = RESULT_BOUNDARY_MISMATCH;
      return 0;
    }
    D = uint32_t(id19);
  } else if (id19 < 0) {
    // Widened before the sign change, because the lowest 32-bit value has no positive counterpart
    // in 32 bits.
    const uint32_t mb = uint32_t(-int64_t(id19));
    const uint32_t need = qel::K470NeedBlocks(mb, perMb);
    if (need > D) {
      Log("ID19 setting too large.\r\n");
      errorCode = RESULT_BOUNDARY_MISMATCH;
      return 0;
    }
    Log("\t=>Fixed Card Size Enable, override to %d MB(%d blocks)\r\n", mb, need);
    D = need;
  }
  // The first size that fits wins and a zero or negative entry ends the list, so larger sizes have
  // to come first: with 1024 before 2048, 2048 is not reached where 1024 fits. If none fits, D
  // stays as it is.
  for (int i = 0; i < 20 && settings.DiskSize[i] > 0; ++i) {
    const uint32_t need = qel::K470NeedBlocks(uint32_t(settings.DiskSize[i]), perMb);
    if (D >= need) {
      D = need;
      Log("\t=> AutoDiskSize-%d = %d MB(%d)\r\n", i, settings.DiskSize[i], D);
      break;
    }
  }
  // The tables map blocks in pairs, so an odd block is dropped.
  D &= ~1u;
  Log("\tData block = %d / %d / %d\r\n", D, rs.reserved, total);
  if (D < 2) {
    Log("### Error: Too many bad block.\r\n");
    errorCode = RESULT_BOUNDARY_MISMATCH;
    return 0;
  }
  // A planned value, used for the data area offset below; step 20 replaces it with what the tables
  // hold. D = 1970 and S = 256 give 504319, or 252159 in half-page mode.
  lastSector = D * S - 1;
  if (half) lastSector /= 2;

  // 9. Where a standard format will put the data area.
  uint16_t offset;
  if (p.ID12 == 0 || p.ID12 == 0xFFFF)
    offset = GetClusterOffset(lastSector, uint32_t(std::max(p.BOUNDARY_CLIP, 0)), p.FAT32 ? 1 : 0, 0);
  else if (p.ID12 == 0xFFFE)
    offset = GetClusterOffset(lastSector, uint32_t(std::max(p.BOUNDARY_CLIP, 0)), p.FAT32 ? 1 : 0, 1);
  else
    offset = p.ID12;
  options.ClusterOffset = offset;

  // 10. The allocator over this geometry.
  qel::K470AllocGeometry g;
  g.totalBlocks = total;
  for (int ce = 0; ce < FLASH_MAX_CE; ++ce) g.blocksPerCe[ce] = blocksPerCe[ce];
  g.extendedBlocksPerCe = flashMode ? extendedBlocksPerCe : 0;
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

  // 11. SYSTEM:BOOT, from the top of the normal blocks down.
  const uint32_t normal = allocator.NormalBlocks();
  uint32_t boot = 0xFFFFFFFFu;
  // Tests to - 1 down to from, and an empty range finds nothing. The comparison uses b before the
  // decrement, so with from = 0 the loop ends before a wrapped b is used.
  auto top = [&](uint32_t from, uint32_t to) {  // highest usable in [from, to)
    for (uint32_t b = to; b-- > from;)
      if (MapBit(b, goodBlockMap)) return b;
    return 0xFFFFFFFFu;
  };
  if (asicCode == 0xA7) {
    boot = top(normal > 350 ? normal - 350 : 0, normal);
  } else if (asicCode == 0xA6) {
    // Starts at the last CE. In each it searches the top 64 blocks of the full length, then of
    // half of it, and so on: 2048 blocks give 1984-2047, 960-1023, 448-511, 192-255, 64-127 and at
    // last 0-63. A CE with no blocks is passed over.
    for (int ce = FLASH_MAX_CE - 1; ce >= 0 && boot == 0xFFFFFFFFu; --ce) {
      const uint32_t first = CeFirstBlock(ce);
      for (uint32_t len = blocksPerCe[ce]; len && boot == 0xFFFFFFFFu; len /= 2) {
        boot = top(first + (len > 64 ? len - 64 : 0), first + len);
        if (len <= 127) break;
      }
    }
  } else {
    boot = top(0, normal);
  }
  if (boot == 0xFFFFFFFFu) return fail(RESULT_PREFORMAT, "Can't allocate block for SYSTEM:BOOT");
  // Up to 0xA3 the block must be among the last 240 of the flash: with 2048 blocks, 1808 or
  // higher.
  if (asicCode <= 0xA3 && boot + 240 < total) {
    Log("\t### Err (%04X,%04X)\r\n", total, boot);
    return fail(RESULT_PREFORMAT, "SYSTEM:BOOT is out of range");
  }
  // This block was picked straight from the map and not through the allocator, so its bit must be
  // cleared before the allocations below, or it could be handed out again.
  ClearGoodBit(boot);
  sysBootBlock = uint16_t(boot);

  // 12. The controller code.
  errorCode = uint8_t(DownloadIspCode(&ispBlocks[0], &ispBlocks[1]));
  if (errorCode) return 0;

  // 13-17. Pairs; FAT area, gDIRC, Info and Spare blocks, the reserve list.
  allocator.MovePairsToPairMap();
  if (fatArea) {
    fatTableBlock = allocator.GetGoodBlock(0);
    // Only the even entries 0 to 14 get a page in step 22; all 17 are recorded in the Spare page.
    for (int k = 0; k < 17; ++k) fatBlocks[k] = allocator.GetGoodBlock(k & 1);
  }
  if (gdirc) {
    Log("\tEnable gDIRC:");
    const uint32_t n = std::clamp<uint32_t>(rs.windows, 4, 16);
    for (uint32_t j = 0; j < n; ++j) {
      gdircBlocks[j] = allocator.GetGoodBlock(1 - int(j & 1));
      if (g_verboseBadBlockLog.load()) Log("%04X,", gdircBlocks[j]);
    }
    Log("\r\n");
  }
  infoBlock = allocator.GetGoodBlock(1);
  spareBlocks[0] = allocator.GetGoodBlock(0);
  spareBlocks[1] = allocator.GetGoodBlock(1);
  // Taken before the W.Tables so that these blocks do not end up as data. The list stops at 256,
  // which fills the 512 bytes it has in the Spare page.
  for (uint32_t i = 0; i < p.ID20 && reserveList.size() < 256; ++i) {
    const uint16_t b = allocator.GetGoodBlock(0);
    if (b == 0xFFFF) break;
    reserveList.push_back(b);
  }

  // 18. The W.Tables.
  int64_t left = D;
  for (uint32_t t = 0; t < std::size(winInfoBlocks); ++t) {
    ShowStatus("Set W.Table-%d", t);
    // For D = 1970 the counts are 512, 512, 512 and 434. With ID17 the fourth is 512 as well, and
    // left drops to -78, which is why it is signed.
    const uint32_t count = (left > 511 || p.ID17) ? 512 : uint32_t(left);
    const uint16_t win = InitWinInfoBlock(t, count);
    winInfoBlocks[t] = win;
    tableCount = t + 1;
    if (StopRequested()) {
      errorCode = RESULT_PREFORMAT;
      return 0;
    }
    left -= count;
    if (allocator.exhausted || left <= 0) break;
  }

  // 19. Info page.
  uint8_t page[qel::SYS_PAGE_BUFFER];
  std::memset(page, 0xFF, sizeof page);
  for (uint32_t k = 0; k < tableCount; ++k) qel::PutBE16(page + 2 * k, winInfoBlocks[k]);
  for (int j = 0; j < 16; ++j) qel::PutBE16(page + 512 + 2 * j, gdircBlocks[j]);
  qel::FillSpare(page, 64, 64);
  if (!WriteSystemPage(infoBlock, uint32_t(firstPage), page)) {
    ClearGoodBit(infoBlock);
    Log("\t### Write Error: Info-block(%04X).\r\n", infoBlock);
    errorCode = RESULT_PREFORMAT;
  }

  // 20. The user area the tables actually map.
  const uint32_t mapped = uint16_t(512 * (tableCount - 1) + 2 * uint32_t(lastTablePairs));
  // Tables that map nothing would give a last sector of -1: no drive. A
  // failed table write has failed this attempt already; its writes go on.
  if (mapped == 0 && !errorCode) return fail(RESULT_PREFORMAT, "No data block in the W.Tables");
  // The tables before the last are taken as full, 512 blocks each: 4 tables with 217 pairs in the
  // last give 1536 + 434 = 1970. If nothing is mapped, errorCode is already set and the planned
  // value stays.
  if (mapped) lastSector = (mapped * S - 1) / (half ? 2 : 1);
  cisDataValue = int32_t(lastSector + 1);

  // 21. Every block left joins the reserve list; the Spare page.
  while (reserveList.size() < 256) {
    const uint16_t b = allocator.GetGoodBlock(0);
    if (b == 0xFFFF) break;
    reserveList.push_back(b);
  }
  std::memset(page, 0xFF, sizeof page);
  std::memset(page, 0, qel::SYS_PAGE_DATA);
  qel::PutBE16(page + 2, uint32_t(reserveList.size()));
  for (int k = 0; k < 17; ++k) qel::PutBE16(page + 12 + 2 * k, fatBlocks[k]);
  qel::PutBE16(page + 46, fatTableBlock);
  // The 64-byte header must be complete before it is repeated: the eight copies fill the first 512
  // bytes and the reserve list starts behind them.
  for (int k = 1; k < 8; ++k) std::memcpy(page + 64 * k, page, 64);
  for (size_t i = 0; i < reserveList.size(); ++i) qel::PutBE16(page + 512 + 2 * i, reserveList[i]);
  qel::FillSpare(page, 32, 32);
  if (!WriteSystemPage(spareBlocks[1], uint32_t(firstPage), page)) {
    ClearGoodBit(spareBlocks[1]);
    Log("\t### Error: Spare block (%04X-%d:%08X) write failed.\r\n", spareBlocks[1], firstPage,
        BlockPageAddress(spareBlocks[1], uint32_t(firstPage)));
    errorCode = RESULT_PREFORMAT;
  }

  // 22. The FAT area.
  if (fatArea) {
    for (int v = 0; v < 8; ++v) {
      const uint16_t b = fatBlocks[2 * v];
      std::memset(page, 0xFF, sizeof page);
      qel::FillSpare(page, uint16_t(v), uint16_t(v));
      if (!WriteSystemPage(b, pageTable[0], page)) {
        ClearGoodBit(b);
        Log("\t### Error: FAT-block %d(0x%04X-%2d) write failed.\r\n", 2 * v, b, pageTable[0]);
        errorCode = RESULT_PREFORMAT;
      }
    }
    std::memset(page, 0xFF, sizeof page);
    qel::FillSpare(page, 21, 21);
    if (!WriteSystemPage(fatTableBlock, pageTable[0], page)) {
      ClearGoodBit(fatTableBlock);
      Log("\t### Error: FAT-Table write failed.\r\n");
      errorCode = RESULT_PREFORMAT;
    }
  }

  // 23. Timing values and the ACTL word.
  const qel::K470Dpll dpll = qel::K470DpllValues(p, ceCount);
  if (dpll.enable) Log("\tDPLL enable(%04X,%02X,%02X,%02X)\r\n", dpll.word, dpll.byte, dpll.type, dpll.extra);
  // The default is stored back into the settings, so the boot record and the SETTING page built
  // below both see it instead of -1.
  if (settings.ACTL == -1) settings.ACTL = int32_t(kAlternateActl);
  else Log("\t  Alternate ACTL=0x%08X\r\n", uint32_t(settings.ACTL));

  // 24. The three pages of the SYSTEM:BOOT block, then the setting INI copy.
  qel::K470FlashTraits f;
  f.chip = asicCode;
  f.ceCount = ceCount;
  f.pagesPerBlock = pagesPerBlock;
  f.page4K = pageSizeCode == 8;
  f.isToshiba = isToshiba;
  f.isSamsung = isSamsung;
  f.isIntel = isIntel;
  f.isMicron = isMicron;
  f.stOrHynix = stOrHynixFlash;
  f.cmd05E0Off = cmd05E0Off;
  f.workaroundFlag = workaroundFlag;
  f.ablFlash = ablFlash;
  f.flashMode = flashMode;
  f.modeOption4 = modeOption4;
  f.noCacheProgram = noCacheProgram;
  f.multiPlane = multiPlane;
  f.cbOption = cbOption;
  f.checkCmdStatus = checkCmdStatus;
  f.halfPage = half;
  f.sortAutoEnabled = sortAutoEnabled;
  f.sortParam2 = sortParam2;
  f.sortParam3 = sortParam3;
  qel::K470BootRecord r;
  r.lastSector = lastSector;
  r.spareBlock = spareBlocks[0];
  r.spareBlock2 = spareBlocks[1];
  r.infoBlock = infoBlock;
  r.flashConfig = qel::K470FlashConfigByte(f, p);
  r.llfConfig = qel::K470LlfConfigByte(f);
  r.tables = uint8_t(tableCount);
  r.lastPairs = uint16_t(lastTablePairs);
  r.ispLowBits = qel::K470IspLowBitsByte(asicCode, ispBlocks[0], pagesPerBlock);
  r.ceCount = ceCount;
  r.dpll = dpll;
  if (fatArea) r.fatArea = asicCode <= 0xA1 ? 2048 : uint16_t(pagesPerBlock * 16 - options.ClusterOffset);
  r.formatFlag = options.FormatFlag != 0;
  r.byte41 = sortAutoEnabled ? uint8_t(sortParam3) : dpll.extra;
  r.chip = asicCode;
  r.ceConfig = qel::K470CeConfigByte(f, p, dpll.enable);
  r.pageMode = qel::K470PageModeByte(HalfPageMode(), uint8_t(firstPage), pagesPerBlock);
  r.flashOption = qel::K470FlashOptionByte(f, p, settings.FastInit != 0);
  r.copyBack = qel::K470CopyBackByte(f, p);
  const int shift = qel::K470IspShift(pagesPerBlock);
  r.isp0 = uint16_t(ispBlocks[0] >> shift);
  r.isp1 = uint16_t(ispBlocks[1] >> shift);
  r.actl = uint32_t(settings.ACTL);
  r.pageTableCopy = asicCode == 0xA6 || asicCode == 0xA7;
  std::memcpy(r.pageTable, pageTable, 64);
  r.pagesInBlock = uint8_t(half ? pagesPerBlock / 2 : pagesPerBlock);

  struct BootPage {
    uint32_t page;
    const char* failure;
  };
  const BootPage pages[3] = {{LogicalPage(0), "### Error: Boot-block(0x%04X) write failed.\r\n"},
                             {LogicalPage(1), "### Error: Boot-block(0x%04X) page-1 write failed.\r\n"},
                             {LogicalPage(2), "### Error: Boot-block(0x%04X) page-3 write failed.\r\n"}};
  // These pages come last because the record names the blocks, table count and last sector settled
  // above. A refused write does not stop the next page.
  for (int k = 0; k < 3; ++k) {
    std::memset(page, 0xFF, sizeof page);
    if (k == 0) qel::BuildK470BootPage(r, page);
    else if (k == 1) std::memcpy(page, pageTable, 64);
    if (k == 2) qel::BuildSettingPage(options, settings, page);
    else qel::FillSpare(page, qel::SETTING_PAGE_SPARE, qel::SETTING_PAGE_SPARE);
    if (!WriteSystemPage(sysBootBlock, pages[k].page, page)) {
      ClearGoodBit(sysBootBlock);
      Log(pages[k].failure, sysBootBlock);
      errorCode = RESULT_PREFORMAT;
    }
  }
  SaveSetting();

  // 25.
  if (errorCode) EraseBlock(BlockPageAddress(sysBootBlock, 0));
  // If any write failed, the boot block has just been sent for erasing, so that no boot record is
  // left pointing at an incomplete system area.
  return 1;
}
