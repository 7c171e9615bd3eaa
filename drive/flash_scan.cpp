// Byte-mode block scans: page checks, the host-driven scans and the
// firmware's own scan.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "settings/preformat_options.h"
#include "drive/flash_drive.h"

namespace {

constexpr char kMemoryError[] = "### Memory Error ###\n\nCall VD for help";

std::unique_ptr<uint8_t[]> Allocate(size_t n, uint8_t fill) {
  std::unique_ptr<uint8_t[]> p(new (std::nothrow) uint8_t[n]);
  if (p) std::memset(p.get(), fill, n);
  return p;
}

bool AllFF(const uint8_t* p, size_t n, const uint8_t* ff) {
  return ff ? std::memcmp(p, ff, n) == 0 : std::all_of(p, p + n, [](uint8_t b) { return b == 0xFF; });
}

// The marks a written page may carry, by controller generation.
bool MarkAccepted(uint8_t asicCode, const uint8_t* spare, bool allowNewMarks) {
  if (asicCode < 0x90) {
    if (spare[4] == uint8_t(spare[0] ^ spare[1] ^ spare[2] ^ spare[3]) && spare[5] == 0xF0) return true;
    return std::memcmp(spare, "USBC", 4) == 0 && spare[4] == 0 && spare[5] == 0;
  }
  if (!allowNewMarks) return false;
  if (spare[18] == uint8_t(spare[16] ^ spare[17]) && spare[2] == 0xF0) return true;
  return std::memcmp(spare, "BAK", 3) == 0;
}

}  // namespace

int CFlashDrive::CheckBlockPage(uint32_t sector, uint8_t* page, const uint8_t* ff) {
  if (!page) return 0;
  if (!ReadPages(sector, 4, page, 1) && !ReadPages(sector, 4, page, 1)) {
    Log("\t### Err: read fail at %08X\r\n", sector);
    return 0;
  }
  const uint8_t* spare = page + 2048;
  if (AllFF(spare, 64, ff) && AllFF(page, 2048, ff)) return 1;
  if (MarkAccepted(asicCode, spare, true)) return 1;
  const uint32_t perBlock = pagesPerBlock ? pagesPerBlock : 1;
  Log("\t### bad block: Found at %08X (Block-0x%04X)\r\n", sector, sector / perBlock / 4);
  return 0;
}

int CFlashDrive::CheckBlockPage512(uint32_t sector, uint8_t* buf) {
  if (!buf) return 0;
  if (!ReadSector(sector, buf, 1) && !ReadSector(sector, buf, 1)) {
    Log("\t### bad block: Found at %08X\r\n", sector);
    return 0;
  }
  const uint8_t* spare = buf + 512;
  if (AllFF(spare, 64, nullptr) && AllFF(buf, 512, nullptr)) return 1;
  if (MarkAccepted(asicCode, spare, false)) return 1;
  Log("\t### bad block: Found at %08X\r\n", sector);
  return 0;
}

int CFlashDrive::ScanBlocks() {
  const uint32_t id15 = g_preformatOptions.ID15;
  if ((asicCode >= 0xA0 || (id15 & 0x80)) && asicCode > 0x73 && asicCode != 0x81) return FwScanBlocks();
  return ScanByteMode(0);
}

int CFlashDrive::ScanBlocks512() { return ScanByteMode(1); }
int CFlashDrive::ScanBlocks2K() { return ScanByteMode(2); }

// mode 0: ScanBlocks (2 KB pages, pageSizeCode sectors per page), 1: 512-byte
// pages, 2: the J90 3X form (2 KB pages, pagesPerBlock counted in sectors).
int CFlashDrive::ScanByteMode(int mode) {
  if (!GeometryFits()) {
    Log("\t### Err: flash geometry out of range\r\n");
    return 0;
  }
  static const char* const kHeaders[3] = {"\t%02X:Byte Mode(%dK) Scan blocks ...\r\n",
                                          "\t%02X:Byte Mode(512) Scan blocks ...\r\n",
                                          "\t%02X:Byte Mode(2K) Scan blocks ...\r\n"};
  Log(kHeaders[mode], asicCode, pageSizeCode / 2);

  auto page = Allocate(PAGE_2K_TRANSFER_SIZE, 0);
  auto ff = Allocate(2112, 0xFF);
  if (!page || !ff) {
    qel::ShowFatalMessage(kMemoryError);
    return 0;
  }

  uint32_t o = g_preformatOptions.ID15 & 0x7F;
  if (asicCode >= 0xA0) o = 0x80;
  const uint32_t perBlock = pagesPerBlock * (mode == 0 ? uint32_t(pageSizeCode) : 1u);
  // The checks read at the block's first sector, the next page (the next
  // sector for the forms that count their block in sectors) and the last.
  // The J90 3X form counts its block in sectors but reads 2 KB pages: a read
  // at its last sector would take three sectors of the next block, so its
  // last read starts 4 sectors before the end.
  const uint32_t step = mode == 0 ? uint32_t(pageSizeCode) : 1u;
  const uint32_t lastPage = perBlock - (mode == 2 ? 4u : step);

  auto pageOk = [&](uint32_t sector) {
    return mode == 1 ? CheckBlockPage512(sector, page.get()) : CheckBlockPage(sector, page.get(), ff.get());
  };
  auto scanOne = [&](uint32_t b, bool extended) {
    const uint32_t addr = b * perBlock;
    if (backupBlock >= 0 && addr == uint32_t(backupBlock)) return;  // the BACKUP block is left untouched
    if (!Usable(b)) {
      if (extended) Log("\t### Bad block: found in table at Ext.block-%08X\r\n", b);
      else Log("\t### Bad block: found in table at block-%08X\r\n", b);
      --goodBlocks;
      return;
    }
    bool ok = true;
    if (o == 0 || o == 1) ok = pageOk(addr) && pageOk(addr + step);
    if (ok && (o == 0 || o == 2)) ok = pageOk(addr + lastPage);
    if (!ok) {
      DropBlock(b);
      return;
    }
    if (!EraseBlock(addr) && !(extended && EraseBlock(addr))) {
      Log("\t### Err: Erase fail at %08X\r\n", addr);
      DropBlock(b);
      NoteEraseFailure(b);
    }
  };

  currentBlock = 0;
  for (int ce = 0; ce < FLASH_MAX_CE; ++ce) {
    const uint32_t n = blocksPerCe[ce];
    if (!n || !WalksCe(ce)) continue;
    const uint32_t first = CeFirstBlock(ce);
    if (stOrHynixFlash && n == 4096) ClearMapBit(first + n - 1, goodBlockMap);
    for (uint32_t i = 0; i < n; ++i) {
      if (Stopped()) return 0;
      PumpMessages();
      ++currentBlock;
      if (i % 16 == 0) ShowStatus("Scan Block\nBank %d\n%4d//%4d", ce + 1, i, n + extendedBlocksPerCe);
      scanOne(first + i, false);
    }
  }
  if (flashMode && mode != 2) {
    for (int ce = 0; ce < FLASH_MAX_CE; ++ce) {
      const uint32_t n = blocksPerCe[ce];
      if (!n || !WalksCe(ce)) continue;
      const uint32_t first = CeFirstExtendedBlock(ce);
      for (uint32_t e = 0; e < extendedBlocksPerCe; ++e) {
        if (Stopped()) return 0;
        PumpMessages();
        ++currentBlock;
        if (e % 16 == 0) ShowStatus("Scan E.Block\nBank %d\n%4d//%4d", ce + 1, n + e, n + extendedBlocksPerCe);
        scanOne(first + e, true);
      }
    }
  }
  return 1;
}

int CFlashDrive::FwScanBlocks() {
  Log("\t%02X:Byte Mode(2K) F/W Scan blocks ...\r\n", asicCode);
  if (!GeometryFits() || NumberedBlocks() > 0x10000) {
    Log("\t### Err: flash geometry out of range\r\n");
    return 0;
  }
  const uint32_t perBlock = uint32_t(pagesPerBlock) * uint32_t(pageSizeCode);
  const int32_t backupNo = BackupBlockNumber(perBlock);
  auto status = Allocate(PAGE_2K_TRANSFER_SIZE, 0);
  if (!status) {
    qel::ShowFatalMessage(kMemoryError);
    return 0;
  }

  // The firmware's status alone decides: a block the map already holds
  // unusable is not counted again, and one whose status is good is erased.
  auto judge = [&](uint32_t b, uint8_t c) {
    if (int32_t(b) == backupNo) return;  // never touched: its status is 'U' and must stay so
    if (c != 0 && c != 'U') {
      Log("\t### bad block: Found at block-0x%04X\r\n", b);
      ClearMapBit(b, goodBlockMap);
      --goodBlocks;
      return;
    }
    if (asicCode > 0xA0 && c != 'U') return;  // blank and good: nothing to do
    if (!EraseBlock(b * perBlock)) {
      Log("\t### Err: Erase fail at %08X\r\n", b * perBlock);
      DropBlock(b);
      NoteEraseFailure(b);
    }
  };
  // One run of at most 256 blocks; false on a stop request.
  auto run = [&](uint32_t first, uint32_t count, const char* caption, int ce, uint32_t index, uint32_t total) {
    if (Stopped()) return false;
    PumpMessages();
    ShowStatus(caption, ce + 1, index, total);
    if (!ReadFwScanStatus(first, count, status.get()) && !ReadFwScanStatus(first, count, status.get()))
      std::memset(status.get(), 0xFF, count);
    for (uint32_t k = 0; k < count; ++k) {
      if (Stopped()) return false;
      ++currentBlock;
      judge(first + k, status[k]);
    }
    return true;
  };

  currentBlock = 0;
  for (int ce = 0; ce < FLASH_MAX_CE; ++ce) {
    const uint32_t n = blocksPerCe[ce];
    if (!n || !WalksCe(ce)) continue;
    const uint32_t first = CeFirstBlock(ce);
    if (stOrHynixFlash && n == 4096) ClearMapBit(first + n - 1, goodBlockMap);
    for (uint32_t s = 0; s < n; s += 256)
      if (!run(first + s, std::min<uint32_t>(256, n - s), "Scan Block\nBank %d\n%4d//%4d", ce, s, n + extendedBlocksPerCe))
        return 0;
  }
  if (flashMode) {
    for (int ce = 0; ce < FLASH_MAX_CE; ++ce) {
      const uint32_t n = blocksPerCe[ce];
      if (!n || !WalksCe(ce)) continue;
      const uint32_t first = CeFirstExtendedBlock(ce);
      for (uint32_t s = 0; s < extendedBlocksPerCe; s += 256)
        if (!run(first + s, std::min<uint32_t>(256, extendedBlocksPerCe - s), "Scan E.Block\nBank %d\n%4d//%4d", ce,
                 n + s, n + extendedBlocksPerCe))
          return 0;
    }
  }
  ShowStatus("Scan Done.");
  return 1;
}
