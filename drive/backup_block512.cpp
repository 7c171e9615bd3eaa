// The BACKUP block of the controllers that count a block's pages in 512-byte
// sectors (chip codes below 0x60). Same content as the Byte-mode block: page
// 0 for the caller's parts, then the good-block map, written in 2 KB slices;
// the first sector of each slice carries the BACKUP mark in its spare slot,
// every other spare byte of a map slice is 0xFF.
#include <algorithm>
#include <cstring>
#include <vector>

#include "drive/backup_block.h"
#include "drive/flash_drive.h"

namespace qel {

namespace {

constexpr uint32_t kPage = PAGE_2K_TRANSFER_SIZE;

uint32_t MapSectors(const CFlashDrive& d) { return BackupMapSectors512(d.pagesPerBlock); }

// A page written: the mark in the first sector's slot, 0xFF in the rest.
void MarkPage(uint8_t* page2560, uint8_t chip) {
  std::memset(page2560 + 2048, 0xFF, 512);
  SetBackupMark(page2560 + 2048, chip);
}

}  // namespace

uint32_t BackupMapSectors512(uint32_t pagesPerBlock) { return pagesPerBlock >= 64 ? 32 : 16; }

int LoadBackupBlock512(CFlashDrive& d) {
  const uint32_t spb = d.pagesPerBlock;
  std::vector<uint8_t> cis(CIS_PAGE_SIZE, 0);
  uint32_t a = BACKUP_NONE;
  if (spb && d.flashBlocks > 0 && d.ReadCis(cis.data()) == 1) a = BackupAddressFromCis(cis.data());
  if (a == BACKUP_NONE) {
    d.backupBlock = -1;
    return 0;
  }
  const uint32_t n = MapSectors(d);
  // An address that is no block of this flash, or a block too short for its
  // map, is not followed.
  if (a % spb != 0 || a / spb >= uint32_t(d.flashBlocks) || 4 + n > spb) {
    d.Log("\t### BACKUP block address %08X out of range.\r\n", a);
    d.backupBlock = -1;
    return 0;
  }
  // The map is taken only when every page of it reads back as a BACKUP
  // page: a torn copy must not replace a scan.
  std::vector<uint8_t> map(size_t(n) * 512);
  uint8_t sector[SECTOR_WITH_SPARE_SIZE];
  for (uint32_t i = 0; i < n; ++i) {
    if (!d.ReadSector(a + 4 + i, sector, 1)) {
      d.Log("\t### Err: read fail at %08X\r\n", a + 4 + i);
      d.backupBlock = -1;
      return 0;
    }
    // Each page written carries the mark in its first sector's spare.
    if (i % 4 == 0 && !HasBackupMark(sector + 512, d.asicCode)) {
      d.backupBlock = -1;
      return 0;
    }
    std::memcpy(map.data() + size_t(i) * 512, sector, 512);
  }
  d.backupBlock = int32_t(a);
  std::memcpy(d.goodBlockMap, map.data(), map.size());
  return 1;
}

int CreateBackup512(CFlashDrive& d, const uint8_t* part1, const uint8_t* part2) {
  const uint32_t spb = d.pagesPerBlock;
  if (spb == 0) return 0;
  std::vector<uint8_t> page(kPage, 0xFF);
  if (d.backupBlock < 0) {
    const int32_t b = ChooseBackupBlock(d.goodBlockMap, uint32_t(d.flashBlocks));
    if (b < 0) {
      d.Log("\t### Err: no good block for the BACKUP block.\r\n");
      return 0;
    }
    d.backupBlock = int32_t(uint32_t(b) * spb);
  } else if (d.asicCode > 0x60 || d.asicCode == 0x32) {
    if (!d.ReadPages(uint32_t(d.backupBlock), 4, page.data(), 0)) std::fill(page.begin(), page.end(), 0xFF);
  } else {
    uint8_t sector[SECTOR_WITH_SPARE_SIZE];
    for (uint32_t k = 0; k < 4; ++k)
      if (d.ReadSector(uint32_t(d.backupBlock) + k, sector, 1)) std::memcpy(page.data() + 512 * k, sector, 512);
  }
  const uint32_t a = uint32_t(d.backupBlock);
  const uint32_t slices = spb <= 63 || d.asicCode >= 0x60 ? 4 : 8;
  if (4 * (slices + 1) > spb) {
    d.Log("\t### Err: BACKUP block too short for its map.\r\n");
    return FinishBackup(d, false, part1 || part2, a / spb, -1);
  }
  if (part1) std::memcpy(page.data(), part1, 512);
  if (part2) std::memcpy(page.data() + 512, part2, 512);
  auto write = [&] {
    if (!d.EraseBlock(a)) {
      d.Log("\t### Err: Erase fail at %08X\r\n", a);
      return false;
    }
    MarkPage(page.data(), d.asicCode);
    if (!d.WritePage2K(a, page.data(), 0)) return false;
    for (uint32_t p = 0; p < slices; ++p) {
      std::memcpy(page.data(), d.goodBlockMap + size_t(p) * 2048, 2048);
      MarkPage(page.data(), d.asicCode);
      const uint32_t at = a + 4 * (p + 1);
      const int ok = spb > 63 && d.asicCode >= 0x60 ? d.WritePages(at, 4, page.data(), 1) : d.WritePage2K(at, page.data(), 1);
      if (!ok) return false;
    }
    return true;
  };
  const bool written = write();
  return FinishBackup(d, written, part1 || part2, a / spb, -1);
}

int WriteBackup512(CFlashDrive& d) {
  if (d.backupBlock < 0) return 0;
  const uint32_t a = uint32_t(d.backupBlock);
  std::vector<uint8_t> page(kPage, 0xFF);
  if (d.ReadCis(page.data()) != 1) return 0;
  SetBackupMark(page.data() + 2048, d.asicCode);
  // The 32 sectors after page 0, or those of them the block has: a block of
  // 32 sectors ends before them, and the next block is not this one's.
  const uint32_t spb = d.pagesPerBlock;
  const uint32_t held = spb > 4 ? std::min<uint32_t>(32, spb - 4) : 32;
  const uint32_t mapped = spb ? std::min(MapSectors(d), held) : 16;
  std::vector<uint8_t> sectors(size_t(held) * SECTOR_WITH_SPARE_SIZE, 0xFF);
  for (uint32_t i = 0; i < held; ++i) {
    uint8_t* s = sectors.data() + size_t(i) * SECTOR_WITH_SPARE_SIZE;
    if (!d.ReadSector(a + 4 + i, s, 1)) {
      d.Log("\t### Err: read fail at %08X\r\n", a + 4 + i);
      return 0;
    }
    // Only what the sector holds goes back: its data and its 16-byte slot.
    std::memset(s + 512 + 16, 0xFF, SECTOR_WITH_SPARE_SIZE - 512 - 16);
    // The map is held only when its pages read back as BACKUP pages: an
    // unreadable copy must not replace it.
    if (i < mapped && i % 4 == 0 && !HasBackupMark(s + 512, d.asicCode)) return 0;
  }
  if (!d.EraseBlock(a)) return 0;
  if (!d.WritePage2K(a, page.data(), 1)) return 0;
  for (uint32_t i = 0; i < held; ++i)
    if (!d.WriteSector(a + 4 + i, sectors.data() + size_t(i) * SECTOR_WITH_SPARE_SIZE, 1)) return 0;
  return 1;
}

}  // namespace qel
