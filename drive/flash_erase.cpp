// Erase and test walks over every block, and the CE wiring check.
#include <cstring>
#include <vector>

#include "drive/flash_drive.h"

int CFlashDrive::EraseAllBlocks() { return EraseWalk(false); }
int CFlashDrive::EraseAllBlocks512() { return EraseWalk(true); }
int CFlashDrive::TestAllBlocks() { return TestWalk(false); }
int CFlashDrive::TestAllBlocks512() { return TestWalk(true); }

int CFlashDrive::EraseWalk(bool page512) {
  Log("\t--> Erase All Block Activated.\r\n");
  if (!GeometryFits()) {
    Log("\t### Err: flash geometry out of range\r\n");
    return 0;
  }
  const uint32_t perBlock = page512 ? pagesPerBlock : uint32_t(pagesPerBlock) * uint32_t(pageSizeCode);

  auto eraseOne = [&](uint32_t b) {
    const uint32_t addr = b * perBlock;
    if (backupBlock >= 0 && addr == uint32_t(backupBlock)) return;
    if (!Usable(b)) {
      if (page512) Log("\t### Bad block: Found in table at %08X\r\n", addr);
      --goodBlocks;
      return;
    }
    if (EraseBlock(addr)) return;
    if (page512) {
      Log("\t### Err: Erase fail at %08X\r\n", addr);
      MarkBadBlock(addr);
    } else {
      Log("\t### Err: Erase fail at Block-%04X(%08X)\r\n", b, addr);
    }
    DropBlock(b);
    NoteEraseFailure(b);
  };

  for (int ce = 0; ce < FLASH_MAX_CE; ++ce) {
    const uint32_t n = blocksPerCe[ce];
    if (!n || !WalksCe(ce)) continue;
    const uint32_t first = CeFirstBlock(ce);
    if (stOrHynixFlash && n == 4096) ClearMapBit(first + n - 1, goodBlockMap);
    for (uint32_t i = 0; i < n; ++i) {
      if (Stopped()) return 0;
      if (i % 16 == 0) ShowStatus("Erase Block\nBank %d\n%4d//%4d", ce + 1, i, n + extendedBlocksPerCe);
      eraseOne(first + i);
    }
  }
  if (flashMode) {
    for (int ce = 0; ce < FLASH_MAX_CE; ++ce) {
      const uint32_t n = blocksPerCe[ce];
      if (!n || !WalksCe(ce)) continue;
      const uint32_t first = CeFirstExtendedBlock(ce);
      for (uint32_t e = 0; e < extendedBlocksPerCe; ++e) {
        if (Stopped()) return 0;
        if (e % 16 == 0) ShowStatus("Erase E.Block\nBank %d\n%4d//%4d", ce + 1, n + e, n + extendedBlocksPerCe);
        eraseOne(first + e);
      }
    }
  }
  return 1;
}

int CFlashDrive::TestWalk(bool page512) {
  if (!GeometryFits()) {
    Log("\t### Err: flash geometry out of range\r\n");
    return 0;
  }
  // The tests address 2 KB pages of 4 sectors whatever the page size.
  const uint32_t perBlock = page512 ? pagesPerBlock : uint32_t(pagesPerBlock) * 4;

  auto testOne = [&](uint32_t b) {
    const uint32_t addr = b * perBlock;
    if (backupBlock >= 0 && addr == uint32_t(backupBlock)) return;
    if (!Usable(b)) {
      --goodBlocks;
      return;
    }
    const bool erased = EraseBlock(addr) != 0;
    if (erased && TestBlock(addr)) return;
    // The bad mark is programmed over page 0 first: a boot page there is
    // gone when the mark took.
    MarkBadBlock(addr);
    DropBlock(b);
    if (!erased) NoteEraseFailure(b);
  };

  for (int ce = 0; ce < FLASH_MAX_CE; ++ce) {
    const uint32_t n = blocksPerCe[ce];
    if (!n || !WalksCe(ce)) continue;
    const uint32_t first = CeFirstBlock(ce);
    const uint32_t total = page512 ? n : n + extendedBlocksPerCe;
    for (uint32_t i = 0; i < n; ++i) {
      if (Stopped()) return 0;
      ++currentBlock;
      if (i % 16 == 0) ShowStatus("Test \nBank %d\n%4d//%4d", ce + 1, i, total);
      testOne(first + i);
    }
  }
  if (flashMode && !page512) {
    for (int ce = 0; ce < FLASH_MAX_CE; ++ce) {
      const uint32_t n = blocksPerCe[ce];
      if (!n || !WalksCe(ce)) continue;
      const uint32_t first = CeFirstExtendedBlock(ce);
      for (uint32_t e = 0; e < extendedBlocksPerCe; ++e) {
        if (Stopped()) return 0;
        ++currentBlock;
        if (e % 16 == 0) ShowStatus("Test \nBank %d\n%4d//%4d", ce + 1, n + e, n + extendedBlocksPerCe);
        testOne(first + e);
      }
    }
  }
  return 1;
}

int CFlashDrive::CheckCEShort(uint8_t chipCode) {
  if (!GeometryFits()) return 0;
  const bool pages = chipCode >= 0x60 || chipCode == 0x32;
  const uint32_t units = pages ? 4 : 1;
  // Below 0x60 (the J90 3X's 0x32 included) pagesPerBlock already counts sectors.
  const uint32_t perBlock =
      pages && chipCode >= 0x60 ? uint32_t(pagesPerBlock) * uint32_t(pageSizeCode) : pagesPerBlock;
  std::vector<uint8_t> buf(PageTransferSize(4));
  std::vector<uint8_t> back(PageTransferSize(4));

  for (int pass = 0; pass < 10; ++pass) {
    int32_t block[FLASH_MAX_CE];
    for (int j = 0; j < FLASH_MAX_CE; ++j) {
      block[j] = -1;
      const uint32_t n = blocksPerCe[j];
      if (!n) continue;
      const uint32_t first = CeFirstBlock(j);
      for (uint32_t i = 0; i < n; ++i)
        if (Usable(first + i)) {
          block[j] = int32_t(first + i);
          break;
        }
      if (block[j] < 0) continue;
      std::memset(buf.data(), j + 1, buf.size());
      const uint32_t addr = uint32_t(block[j]) * perBlock;
      if (pages) WritePages(addr, 4, buf.data(), 1);
      else WriteSector(addr, buf.data(), 1);
    }
    bool failed = false;
    for (int j = 0; j < FLASH_MAX_CE; ++j) {
      if (block[j] < 0) continue;
      const uint32_t addr = uint32_t(block[j]) * perBlock;
      const uint8_t want = uint8_t(j + 1);
      std::memset(back.data(), 0, back.size());
      int read = pages ? ReadPages(addr, 4, back.data(), 1) : ReadSector(addr, back.data(), 1);
      for (uint32_t k = 0; k < units * 512; ++k) {
        if (!read || back[k] != want) {
          Log("### Err:Flash CE-%d: Block=0x%04X found error while verifying flash(%02X!0%02X).\r\n", j,
              block[j], read ? back[k] : 0, want);
          ClearMapBit(uint32_t(block[j]), goodBlockMap);
          failed = true;
          break;
        }
      }
      EraseBlock(addr);
    }
    if (!failed) return 1;
    if (Stopped()) return 0;
  }
  return 0;
}
