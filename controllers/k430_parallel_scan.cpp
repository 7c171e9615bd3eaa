// CK430ParallelByte's own block scan: the pairs of neighbouring chip enables,
// every finding logged with the blocks' sector addresses.
#include <algorithm>
#include <memory>
#include <new>

#include "controllers/k430_parallel.h"
#include "drive/pump.h"

namespace {

// The log lines of the normal and the extended pass.
struct ScanLines {
  const char* inTable;
  const char* found1;
  const char* found2;
};
constexpr ScanLines kNormal = {"\t### Bad block: Found in table at %08X %08X(%X,%X)\r\n",
                               "\t### Bad Block: Found-1 at %08X\r\n", "\t### Bad Block: Found-2 at %08X\r\n"};
constexpr ScanLines kExtended = {"\t### Bad E.block: Found in table at %08X %08X(%X,%X)\r\n",
                                 "\t### Bad E.Block: Found-1 at %08X\r\n", "\t### Bad E.Block: Found-2 at %08X\r\n"};

// A page an earlier format wrote carries 0xF0 here (chip A's spare byte 1).
constexpr uint32_t kFormattedMark = 4098;

}  // namespace

int CK430ParallelByte::ScanAllBlock() {
  if (!ParallelGeometryFits()) {
    Log("\t### Err: flash geometry out of range\r\n");
    return 0;
  }
  Log("\t%02X:ParallelByte Mode Scan Block (8-BCH) ...\r\n", asicCode);
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[PAGE_PAIR_TRANSFER_SIZE]);
  if (!buf) {
    qel::ShowFatalMessage("### Memory Error ###\n\nCall VD for help");
    return 0;
  }
  // A map holding a cleared bit came from a BACKUP block: this is a rescan.
  const bool rescan = std::any_of(goodBlockMap, goodBlockMap + FLASH_MAP_BYTES, [](uint8_t v) { return v != 0xFF; });
  const uint32_t perBlock = uint32_t(pagesPerBlock) * 4;
  const uint32_t shown = 2u * (blocksPerChip + extendedBlocksPerCe);

  auto scanPair = [&](uint32_t a, uint32_t b, const ScanLines& lines) {
    const uint32_t sa = a * perBlock, sb = b * perBlock;
    const bool usableA = Usable(a), usableB = Usable(b);
    if (!usableA && !usableB) {
      goodBlocks -= 2;
      Log(lines.inTable, sa, sb, a >> 3, b >> 3);
      return;
    }
    if (backupBlock >= 0 && sa == uint32_t(backupBlock)) return;
    int fa = 0, fb = 0;
    bool ok;
    if (rescan) {
      EraseBlockPairNoted(a, b);
      // The chips already out of the map count as failed.
      fa = usableA ? 0 : 1;
      fb = usableB ? 0 : 1;
      ok = CheckBlankPair(1, buf.get(), sa, sb, &fa, &fb) != 0;
    } else {
      ok = ReadPagePair(sa, sb, buf.get(), 1) != 0;
      if (ok && buf[kFormattedMark] == 0xF0) {
        EraseBlockPairNoted(a, b);
        return;
      }
      // A blank first page still has its other pages checked: a factory
      // mark may sit on page 1 or the last page.
      if (ok) ok = CheckBlankPair(0, buf.get(), sa, sb, &fa, &fb) != 0;
    }
    if (!ok) {
      Log("\t### Err: Read fail at %08X %08X\r\n", sa, sb);
      ClearMapBit(a, goodBlockMap);
      ClearMapBit(b, goodBlockMap);
      goodBlocks -= 2;
      return;
    }
    if (fa) {
      Log(lines.found1, sa);
      ClearMapBit(a, goodBlockMap);
      --goodBlocks;
    }
    if (fb) {
      Log(lines.found2, sb);
      ClearMapBit(b, goodBlockMap);
      --goodBlocks;
    }
    if (!(fa && fb) && !rescan) EraseBlockPairNoted(a, b);
  };

  const uint32_t bpc = blocksPerChip;
  for (uint32_t i = 0; i + 1 < chipCount; i += 2) {
    for (uint32_t j = 0; j < bpc; ++j) {
      if (Stopped()) return 0;
      if (j % 16 == 0) {
        ShowStatus("Scan Block\nBank %d %d\n%d/%d", i + 1, i + 2, 2 * j, shown);
        PumpMessages();
      }
      const uint32_t a = i * bpc + j;
      scanPair(a, a + bpc, kNormal);
    }
  }
  const uint32_t ext = extendedBlocksPerCe;
  if (ext) {
    const uint32_t base = bpc * chipCount;
    for (uint32_t i = 0; i + 1 < chipCount; i += 2) {
      for (uint32_t e = 0; e < ext; ++e) {
        if (Stopped()) return 0;
        if (e % 16 == 0) ShowStatus("Scan Block\nBank %d %d\n%d/%d", i + 1, i + 2, 2 * (bpc + e), shown);
        const uint32_t a = base + i * ext + e;
        scanPair(a, a + ext, kExtended);
      }
    }
  }
  return 1;
}
