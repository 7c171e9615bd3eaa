// Parallel mode: two 8-bit chips side by side, handled as block pairs.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "settings/preformat_options.h"
#include "drive/flash_drive.h"

namespace {
// Scans, erases and read/write-tests flash whose chips work in twos: block d of chip i and block d
// of chip i + 1 are handled together as one pair. The three walks check the geometry first, then
// turn chip and block into a pair of block numbers and sector addresses. They share goodBlockMap,
// where a lost block's bit is cleared, and goodBlocks, which is counted down from the value the
// caller left in it. A pair that holds backupBlock is not erased. A stop request ends a walk with
// 0 and leaves the map and the count as far as they got.
constexpr char kMemoryError[] = "### Memory Error ###\n\nCall VD for help";
constexpr uint32_t kPairPageBytes = 4224;  // 2 x (2048 data + 64 spare), interleaved
}  // namespace

// Returns 0 only for a null argument or a failed read; the verdict is in flagA and flagB, so 1
// does not mean blank. The low 7 bits of ID15 choose the pages: 0 takes the first, second and
// last, 1 the first and second, 2 the last, and 3 or more none, which leaves the flags as the
// caller set them. When readFirst is 0, buf must already hold the pair's first page.
int CFlashDrive::CheckBlankPair(int readFirst, uint8_t* buf, uint32_t a, uint32_t b, int* flagA, int* flagB) {
  if (!buf || !flagA || !flagB) return 0;
  const uint32_t o = g_preformatOptions.ID15 & 0x7F;
  if (o >= 3) return 1;
  if (o <= 1) {
    if (readFirst && !ReadPagePair(a, b, buf, 1)) return 0;
    FindWrittenLanes(buf, flagA, flagB);
    // With both lanes flagged the remaining reads could add nothing, so they are skipped.
    if (*flagA && *flagB) return 1;
    if (!ReadPagePair(a + 4, b + 4, buf, 1)) return 0;
    FindWrittenLanes(buf, flagA, flagB);
  }
  if (o == 0 || o == 2) {
    // Addresses count 512-byte sectors, four to a 2 KB page: with 64 pages a block has 256 sectors
    // and its last page starts at 252.
    const uint32_t last = uint32_t(pagesPerBlock) * 4 - 4;
    if (!ReadPagePair(a + last, b + last, buf, 1)) return 0;
    FindWrittenLanes(buf, flagA, flagB);
  }
  return 1;
}

namespace {

// The block numbers of pair (chip i, block d) and their addresses.
struct Pair {
  // The block number selects the bit in goodBlockMap; the address, block * pagesPerBlock * 4, is
  // what page reads and the backupBlock test use.
  uint32_t blockA, blockB, addrA, addrB;
};

}  // namespace

// Returns 1 when the walk reached its end, however many bad blocks it met; 0 means unusable
// geometry, no memory or a stop request.
int CFlashDrive::ScanAllBlock() {
  if (!ParallelGeometryFits()) {
    Log("\t### Err: flash geometry out of range\r\n");
    return 0;
  }
  // The blocks the pairs cover: extended pairs are numbered after the normal ones.
  const uint32_t numbered = std::max<uint32_t>(uint32_t(std::max(flashBlocks, 0)),
                                               uint32_t(blocksPerChip + extendedBlocksPerCe) * chipCount);
  // Rounded up to whole bytes and capped at the map's size: 4100 blocks need 513 bytes.
  const uint32_t mapBytes = std::min<uint32_t>((numbered + 7) / 8, FLASH_MAP_BYTES);
  // A map the caller filled from a BACKUP block or sorting table has clear
  // bits somewhere: at the least past the flash, where a stored map holds
  // zeros (one with every block of the flash good is still a stored map,
  // whose written blocks are erased rather than taken for bad).
  const bool preset = std::any_of(goodBlockMap, goodBlockMap + FLASH_MAP_BYTES, [](uint8_t v) { return v != 0xFF; });
  // Bits past the flash mean nothing; clear them so the map counts true.
  for (uint32_t b = numbered; b < mapBytes * 8; ++b) ClearMapBit(b, goodBlockMap);
  // Has to come after preset is worked out, since these zeros would make an untouched all-0xFF map
  // look like one the caller filled.
  std::fill(goodBlockMap + mapBytes, goodBlockMap + FLASH_MAP_BYTES, uint8_t(0));
  Log("\t%02X:ParallelByte Mode Scan Block...\r\n", asicCode);

  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[PAGE_PAIR_TRANSFER_SIZE]);
  if (!buf) {
    qel::ShowFatalMessage(kMemoryError);
    return 0;
  }
  const uint32_t perBlock = uint32_t(pagesPerBlock) * 4;
  const uint32_t total = 2u * (blocksPerChip + extendedBlocksPerCe);

  // Handles one pair and lowers goodBlocks by one for each block it finds lost. Normal and
  // extended pairs take the same path; the extended flag changes only the log text.
  auto scanPair = [&](const Pair& p, bool extended) {
    const bool usableA = Usable(p.blockA), usableB = Usable(p.blockB);
    if (!usableA && !usableB) {
      goodBlocks -= 2;
      if (g_verboseBadBlockLog)
        Log(extended ? "\t### Bad E.block: Found in table at %04X,%04X\r\n"
                     : "\t### Bad block: Found in table at %04X,%04X\r\n",
            p.blockA, p.blockB);
      return;
    }
    // One member being the BACKUP block is enough to leave both alone, because the erase works on
    // the pair. A negative backupBlock means there is none.
    if (backupBlock >= 0 && (p.addrA == uint32_t(backupBlock) || p.addrB == uint32_t(backupBlock))) return;

    int fa = 0, fb = 0;
    bool ok;
    if (preset) {
      EraseBlockPairNoted(p.blockA, p.blockB);
      // Seeded so that a block the table already lacks is still counted when CheckBlankPair reads
      // no page: usableA false gives fa = 1, and goodBlocks drops by one below without a second
      // map clear.
      fa = usableA ? 0 : 1;
      fb = usableB ? 0 : 1;
      ok = CheckBlankPair(1, buf.get(), p.addrA, p.addrB, &fa, &fb) != 0;
    } else {
      ok = ReadPagePair(p.addrA, p.addrB, buf.get(), 1) != 0;
      if (ok) {
        // A blank first page settles the pair at once; its second and last pages are not read.
        if (std::all_of(buf.get(), buf.get() + kPairPageBytes, [](uint8_t v) { return v == 0xFF; })) {
          EraseBlockPairNoted(p.blockA, p.blockB);
          return;
        }
        // The spare bytes of both chips follow the 2 x 2048 data bytes. The mark is looked for
        // before CheckBlankPair, which would otherwise judge this written page.
        const uint8_t* sp = buf.get() + 4096;
        if (std::memcmp(sp, "USBC\0\0", 6) == 0) {
          EraseBlockPairNoted(p.blockA, p.blockB);
          if (extended) Log("\tScanAllBlock() found BACKUP %04X\r\n", p.blockA);
          else Log("\tScanAllBlock() found BACKUP at %04X,%04X\r\n", p.blockA, p.blockB);
          return;
        }
        // Passes readFirst as 0 because buf still holds the first page from the read above.
        ok = CheckBlankPair(0, buf.get(), p.addrA, p.addrB, &fa, &fb) != 0;
      }
    }
    if (!ok) {
      // Both blocks go, each counted once whether the table had it or not.
      if (usableA) ClearMapBit(p.blockA, goodBlockMap);
      if (usableB) ClearMapBit(p.blockB, goodBlockMap);
      goodBlocks -= 2;
      if (g_verboseBadBlockLog)
        Log(extended ? "\t### Err: Read fail at E.block %04X,%04X\r\n" : "\t### Err: Read fail at %04X,%04X\r\n",
            p.blockA, p.blockB);
      return;
    }
    if (fa) {
      if (usableA) ClearMapBit(p.blockA, goodBlockMap);
      --goodBlocks;
      Log(extended ? "\t### Bad E.Block: Found-1 at %04X\r\n" : "\t### Bad Block: Found-1 at %04X\r\n", p.blockA);
    }
    if (fb) {
      if (usableB) ClearMapBit(p.blockB, goodBlockMap);
      --goodBlocks;
      Log(extended ? "\t### Bad E.Block: Found-2 at %04X\r\n" : "\t### Bad Block: Found-2 at %04X\r\n", p.blockB);
    }
    // A preset pair was erased before its check, and a pair with both blocks flagged has nothing
    // left to keep.
    if (!(fa && fb) && !preset) EraseBlockPairNoted(p.blockA, p.blockB);
  };

  // Chips are taken as 0 and 1, then 2 and 3; a last chip without a partner is not visited.
  for (uint32_t i = 0; i + 1 < chipCount; i += 2) {
    for (uint32_t d = 0; d < blocksPerChip; ++d) {
      if (Stopped()) return 0;
      if (d % 16 == 0) ShowStatus("Scan Block\nBank %d %d\n%d/%d", i + 1, i + 2, 2 * d, total);
      // With 2048 blocks per chip, i = 0 and d = 5 give blocks 5 and 2053; at 256 sectors per
      // block their addresses are 1280 and 525568.
      const uint32_t a = i * blocksPerChip + d, b = (i + 1) * blocksPerChip + d;
      scanPair({a, b, a * perBlock, b * perBlock}, false);
    }
  }
  if (extendedBlocksPerCe) {
    const uint32_t base = uint32_t(blocksPerChip) * chipCount;
    for (uint32_t i = 0; i + 1 < chipCount; i += 2) {
      for (uint32_t e = 0; e < extendedBlocksPerCe; ++e) {
        if (Stopped()) return 0;
        if (e % 16 == 0) ShowStatus("Scan Block\nBank %d %d\n%d/%d", i + 1, i + 2, 2 * (blocksPerChip + e), total);
        // Two chips of 2048 blocks put base at 4096; with 64 extended blocks per chip, e = 3 gives
        // blocks 4099 and 4163.
        const uint32_t a = base + i * extendedBlocksPerCe + e, b = base + (i + 1) * extendedBlocksPerCe + e;
        scanPair({a, b, a * perBlock, b * perBlock}, true);
      }
    }
  }
  return 1;
}

// Erases by the table alone, without reading a page first. A pair with one usable block is still
// erased, and only a pair with both gone is skipped.
int CFlashDrive::EraseAllBlocksParallel() {
  if (!ParallelGeometryFits()) {
    Log("\t### Err: flash geometry out of range\r\n");
    return 0;
  }
  const uint32_t perBlock = uint32_t(pagesPerBlock) * 4;
  const uint32_t total = 2u * (blocksPerChip + extendedBlocksPerCe);

  auto erasePair = [&](const Pair& p, bool extended) {
    // Tested ahead of the table, so a BACKUP pair does not change goodBlocks here.
    if (backupBlock >= 0 && (p.addrA == uint32_t(backupBlock) || p.addrB == uint32_t(backupBlock))) return;
    const bool usableA = Usable(p.blockA), usableB = Usable(p.blockB);
    if (!usableA && !usableB) {
      Log(extended ? "\t### Bad E.block: Found in table at %08X %08X(%X,%X)\r\n"
                   : "\t### Bad block: Found in table at %08X %08X(%X,%X)\r\n",
          p.addrA, p.addrB, p.blockA >> 3, p.blockB >> 3);
      goodBlocks -= 2;
      return;
    }
    // The result covers the pair as a whole and does not say which chip failed, so both blocks are
    // given up.
    if (!EraseBlockPairNoted(p.blockA, p.blockB)) {
      Log("\t### Err: Erase fail at %08X %08X\r\n", p.addrA, p.addrB);
      ClearMapBit(p.blockA, goodBlockMap);
      ClearMapBit(p.blockB, goodBlockMap);
      goodBlocks -= 2;
      return;
    }
    // A pair with one block gone in the table still counts that block once.
    if (!usableA) --goodBlocks;
    if (!usableB) --goodBlocks;
  };

  for (uint32_t i = 0; i + 1 < chipCount; i += 2) {
    for (uint32_t d = 0; d < blocksPerChip; ++d) {
      if (Stopped()) return 0;
      if (d % 16 == 0) ShowStatus("Erase Block\nBank %d %d\n%4d//%4d", i + 1, i + 2, 2 * d, total);
      const uint32_t a = i * blocksPerChip + d, b = (i + 1) * blocksPerChip + d;
      erasePair({a, b, a * perBlock, b * perBlock}, false);
    }
  }
  if (extendedBlocksPerCe) {
    const uint32_t base = uint32_t(blocksPerChip) * chipCount;
    for (uint32_t i = 0; i + 1 < chipCount; i += 2) {
      for (uint32_t e = 0; e < extendedBlocksPerCe; ++e) {
        if (Stopped()) return 0;
        if (e % 16 == 0)
          ShowStatus("Erase Block\nBank %d %d\n%4d//%4d", i + 1, i + 2, 2 * (blocksPerChip + e), total);
        const uint32_t a = base + i * extendedBlocksPerCe + e, b = base + (i + 1) * extendedBlocksPerCe + e;
        erasePair({a, b, a * perBlock, b * perBlock}, true);
      }
    }
  }
  return 1;
}

// Covers the normal blocks only; extended pairs are not visited. currentBlock moves on by two for
// skipped pairs as well, so it follows the position and not the number of tests run.
int CFlashDrive::ReadWriteTestParallel() {
  if (!ParallelGeometryFits()) {
    Log("\t### Err: flash geometry out of range\r\n");
    return 0;
  }
  const uint32_t perBlock = uint32_t(pagesPerBlock) * 4;
  for (uint32_t i = 0; i + 1 < chipCount; i += 2) {
    for (uint32_t d = 0; d < blocksPerChip; ++d) {
      if (Stopped()) return 0;
      currentBlock += 2;
      if (d % 16 == 0) ShowStatus("read/write\nBank %d %d\n%4d//%4d", i + 1, i + 2, 2 * d, 2u * blocksPerChip);
      const uint32_t a = i * blocksPerChip + d, b = (i + 1) * blocksPerChip + d;
      const uint32_t addrA = a * perBlock, addrB = b * perBlock;
      if (backupBlock >= 0 && (addrA == uint32_t(backupBlock) || addrB == uint32_t(backupBlock))) continue;
      const bool usableA = Usable(a), usableB = Usable(b);
      if (!usableA && !usableB) {
        goodBlocks -= 2;
        continue;
      }
      if (!EraseBlockPairNoted(a, b)) {
        Log("R/W test fail at %0#8x\r\n", addrA);
        Log("R/W test fail at %0#8x\r\n", addrB);
        ClearMapBit(a, goodBlockMap);
        ClearMapBit(b, goodBlockMap);
        goodBlocks -= 2;
        continue;
      }
      int failA = 0, failB = 0;
      // The outcome is taken from the two flags, one per chip, so one block can fail while its
      // partner stays in use.
      TestBlockPair(addrA, addrB, &failA, &failB);
      // A block the table already lacks is counted once here and its test flag ignored; it took
      // part only because its partner is usable.
      if (!usableA) --goodBlocks;
      else if (failA) {
        Log("R/W test fail at %0#8x\r\n", addrA);
        DropBlock(a);
      }
      if (!usableB) --goodBlocks;
      else if (failB) {
        Log("R/W test fail at %0#8x\r\n", addrB);
        DropBlock(b);
      }
    }
  }
  return 1;
}
