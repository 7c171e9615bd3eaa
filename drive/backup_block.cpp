#include "drive/backup_block.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "settings/byte_order.h"
#include "drive/flash_drive.h"

namespace qel {

namespace {
constexpr uint32_t kMapPages = 4;
constexpr uint32_t kPage = PAGE_2K_TRANSFER_SIZE;
}  // namespace

uint32_t BackupAddressFromCis(const uint8_t* cis) {
  if (std::memcmp(cis, "USBC", 4) != 0) return BACKUP_NONE;
  const uint32_t a = GetLE32(cis + CIS_BACKUP_OFFSET);
  return a == 0 ? BACKUP_NONE : a;
}

void SetBackupMark(uint8_t* spare, uint8_t chip) {
  if (chip < 0x90) {
    std::memcpy(spare, "USBC", 4);
    spare[4] = spare[5] = 0;
  } else {
    std::memcpy(spare, "BAK", 3);
  }
}

bool HasBackupMark(const uint8_t* spare, uint8_t chip) {
  if (chip < 0x90) return std::memcmp(spare, "USBC", 4) == 0 && spare[4] == 0 && spare[5] == 0;
  return std::memcmp(spare, "BAK", 3) == 0;
}

int32_t ChooseBackupBlock(const uint8_t* map, uint32_t flashBlocks) {
  const uint32_t bytes = std::min<uint32_t>(flashBlocks / 8, FLASH_MAP_BYTES);
  for (uint32_t i = bytes; i-- > 1;) {
    if (!map[i]) continue;
    for (int bit = 7; bit >= 0; --bit)
      if (map[i] >> bit & 1) return int32_t(i * 8 + bit);
  }
  return -1;
}

int FinishBackup(CFlashDrive& d, bool written, bool keepInMap, uint32_t block, int32_t partner) {
  // Taken out of use whatever its writes did: a block that would not take
  // them must not be handed out as a system or data block either.
  if (!keepInMap) {
    for (int64_t b : {int64_t(block), int64_t(partner)}) {
      if (b < 0 || b >= int64_t(FLASH_MAP_BLOCKS) || !CFlashDrive::MapBit(uint32_t(b), d.goodBlockMap)) continue;
      CFlashDrive::ClearMapBit(uint32_t(b), d.goodBlockMap);
      --d.goodBlocks;
    }
  }
  if (written) return 1;
  // The drive keeps no BACKUP block then: its CIS names none, never a block
  // that does not hold the map.
  d.backupBlock = -1;
  return 0;
}

int32_t HighestUsableBlock(const CFlashDrive& d) {
  for (int32_t b = d.flashBlocks - 1; b >= 1; --b)
    if (uint32_t(b) < FLASH_MAP_BLOCKS && CFlashDrive::MapBit(uint32_t(b), d.goodBlockMap)) return b;
  return -1;
}

int32_t WriteBackupFromTop(CFlashDrive& d, int32_t block, const std::function<bool(uint32_t)>& write,
                           const std::function<void(uint32_t)>& announce) {
  auto take = [&](int32_t b) {
    if (b >= 0 && uint32_t(b) < FLASH_MAP_BLOCKS && CFlashDrive::MapBit(uint32_t(b), d.goodBlockMap)) {
      CFlashDrive::ClearMapBit(uint32_t(b), d.goodBlockMap);
      --d.goodBlocks;
    }
  };
  for (int attempt = 0; attempt < 3 && block >= 0; ++attempt) {
    if (attempt) {
      take(block);
      block = HighestUsableBlock(d);
      if (block < 0) return -1;
      take(block);
      announce(uint32_t(block));
    }
    if (write(uint32_t(block))) {
      take(block);
      return block;
    }
  }
  take(block);
  return -1;
}

namespace {

// The two-chip bus: the highest chip-A block below the last chip (block 0
// aside) whose partner on chip B is usable too; -1 when there is none.
int32_t ChooseBackupPair(const CFlashDrive& d) {
  const uint32_t bpc = d.blocksPerChip;
  if (bpc == 0 || d.chipCount < 2) return -1;
  for (uint32_t ce = d.chipCount / 2u; ce-- > 0;) {
    const uint32_t first = 2 * ce * bpc;
    for (uint32_t b = first + bpc; b-- > std::max<uint32_t>(first, 1);)
      if (CFlashDrive::MapBit(b, d.goodBlockMap) && CFlashDrive::MapBit(b + bpc, d.goodBlockMap)) return int32_t(b);
  }
  return -1;
}

// searchTop: the highest block the search for a marked block looks at
// (without a CIS); it looks at ten blocks from there down.
// sectorsPerBlock: how the drive addresses a block (0: pagesPerBlock x 4).
int LoadBackup(CFlashDrive& d, int32_t searchTop, uint32_t sectorsPerBlock) {
  const uint32_t spb = sectorsPerBlock ? sectorsPerBlock : uint32_t(d.pagesPerBlock) * 4;
  if (spb == 0 || d.flashBlocks <= 0) return 0;
  std::vector<uint8_t> cis(CIS_PAGE_SIZE, 0);
  uint32_t a = BACKUP_NONE;
  const bool haveCis = d.ReadCis(cis.data()) == 1 && std::memcmp(cis.data(), "USBC", 4) == 0;
  std::vector<uint8_t> buf(PageTransferSize(16));
  if (haveCis) {
    a = BackupAddressFromCis(cis.data());
    if (a == BACKUP_NONE) return 0;
  } else {
    if (d.asicCode >= 0x90) return 0;
    for (int32_t b = searchTop; b >= 0 && b > searchTop - 10; --b) {
      if (d.ReadPages(uint32_t(b) * spb, 4, buf.data(), 1) && HasBackupMark(buf.data() + 2048, d.asicCode)) {
        a = uint32_t(b) * spb;
        break;
      }
    }
    if (a == BACKUP_NONE) return 0;
  }
  // An address that is no block of this flash is not followed.
  if (a % spb != 0 || a / spb >= uint32_t(d.flashBlocks)) {
    d.Log("\t### BACKUP block address %08X out of range.\r\n", a);
    return 0;
  }
  if (!d.ReadPages(a + 4, 16, buf.data(), 1)) {
    d.Log("\t### Err: read fail at %08X\r\n", a + 4);
    return 0;
  }
  for (uint32_t p = 0; p < kMapPages; ++p)
    if (!HasBackupMark(buf.data() + p * kPage + 2048, d.asicCode)) return 0;
  d.backupBlock = int32_t(a);
  for (uint32_t p = 0; p < kMapPages; ++p) std::memcpy(d.goodBlockMap + p * 2048, buf.data() + p * kPage, 2048);
  return 1;
}

// The first 2048 bytes of the old page 0 of block address a, read as the
// drive's generation reads it. The secure-drive controllers (0x90-0x95) on
// their byte bus take it a sector at a time: four 4-sector reads from the
// block's first four sectors, each landing 512 bytes further on, so that
// the first 2048 bytes end as the page's four sectors.
bool ReadOldPage0(CFlashDrive& d, uint32_t a, bool pair, uint8_t* out) {
  if (pair || d.asicCode < 0x90 || d.asicCode > 0x95) return d.ReadPages(a, 4, out, 0) == 1;
  std::vector<uint8_t> buf(3 * 512 + PageTransferSize(4), 0xFF);
  for (uint32_t k = 0; k < 4; ++k)
    if (!d.ReadPages(a + k, 4, buf.data() + 512 * k, 0)) return false;
  std::memcpy(out, buf.data(), 2048);
  return true;
}

int CreateBackupOn(CFlashDrive& d, const uint8_t* part1, const uint8_t* part2, bool pair) {
  const uint32_t spb = uint32_t(d.pagesPerBlock) * 4;
  if (spb == 0) return 0;
  std::vector<uint8_t> page(kPage, 0xFF);
  if (d.backupBlock < 0) {
    const int32_t b = pair ? ChooseBackupPair(d) : ChooseBackupBlock(d.goodBlockMap, uint32_t(d.flashBlocks));
    if (b < 0) {
      d.Log("\t### Err: no good block for the BACKUP block.\r\n");
      return 0;
    }
    d.backupBlock = int32_t(uint32_t(b) * spb);
    // A new block of the two-chip bus starts from zeros (the secure-drive
    // controllers keep 0xFF there, as on their byte bus).
    if (pair && d.asicCode < 0x90) std::fill(page.begin(), page.begin() + 2048, uint8_t(0));
  } else if (!ReadOldPage0(d, uint32_t(d.backupBlock), pair, page.data())) {
    std::fill(page.begin(), page.end(), 0xFF);
  }
  const uint32_t a = uint32_t(d.backupBlock);
  if (part1) std::memcpy(page.data(), part1, 512);
  if (part2) std::memcpy(page.data() + 512, part2, 512);
  // The two-chip bus marks its BACKUP pages "USBC" below the secure-drive
  // controllers, which mark both buses "BAK" (and look for that mark).
  const uint8_t markChip = pair && d.asicCode < 0x90 ? 0x00 : d.asicCode;
  auto write = [&] {
    if (!d.EraseBlock(a)) {
      d.Log("\t### Err: Erase fail at %08X\r\n", a);
      return false;
    }
    // Page 0 keeps the spare bytes it was read with (0xFF for a new block)
    // beside the mark.
    SetBackupMark(page.data() + 2048, markChip);
    if (!d.WritePages(a, 4, page.data(), 1)) return false;
    for (uint32_t p = 0; p < kMapPages; ++p) {
      std::memcpy(page.data(), d.goodBlockMap + p * 2048, 2048);
      std::memset(page.data() + 2048, 0xFF, 512);
      SetBackupMark(page.data() + 2048, markChip);
      if (!d.WritePages(a + 4 * (p + 1), 4, page.data(), 1)) return false;
    }
    return true;
  };
  const bool written = write();
  // The partner on chip B goes with it.
  return FinishBackup(d, written, part1 || part2, a / spb, pair ? int32_t(a / spb + d.blocksPerChip) : -1);
}

}  // namespace

int LoadBackupBlock(CFlashDrive& d, uint32_t sectorsPerBlock) {
  return LoadBackup(d, d.flashBlocks - 1, sectorsPerBlock);
}

int LoadBackupBlockParallel(CFlashDrive& d) {
  if (d.chipCount < 2 || d.blocksPerChip == 0) return 0;
  return LoadBackup(d, int32_t(uint32_t(d.blocksPerChip) * (d.chipCount - 1u)) - 1, 0);
}

int CreateBackup(CFlashDrive& d, const uint8_t* part1, const uint8_t* part2) {
  return CreateBackupOn(d, part1, part2, false);
}

int CreateBackupParallel(CFlashDrive& d, const uint8_t* part1, const uint8_t* part2) {
  if (d.chipCount < 2 || d.blocksPerChip == 0) return 0;
  return CreateBackupOn(d, part1, part2, true);
}

int WriteBackup(CFlashDrive& d) {
  if (d.backupBlock < 0) return 0;
  // The layout follows the chip code the controller gives now; one that
  // does not give it has its block left as it is.
  const uint8_t chip = d.GetAsicCode();
  if (chip == 0) return 0;
  // The controllers below 0x60 keep the block in 512-byte sectors, but for
  // the J90 3X's 0x32, whose block is read and written in 2 KB pages.
  if (chip < 0x60 && chip != 0x32) return WriteBackup512(d);
  // 0x32 holds every slice of the map its small-page writer laid out (16 KB
  // in a block of 64 sectors or more): the loader wants each one marked.
  const uint32_t mapPages = chip == 0x32 ? BackupMapSectors512(d.pagesPerBlock) / 4 : kMapPages;
  const uint32_t a = uint32_t(d.backupBlock);
  std::vector<uint8_t> page(kPage, 0xFF);
  if (d.ReadCis(page.data()) != 1) return 0;
  SetBackupMark(page.data() + 2048, d.asicCode);
  // The map pages are held before the block is erased, and only when they
  // read back as BACKUP pages: an unreadable copy must not replace the map.
  std::vector<uint8_t> held(PageTransferSize(4 * mapPages));
  if (!d.ReadPages(a + 4, 4 * mapPages, held.data(), 1)) {
    d.Log("\t### Err: read fail at %08X\r\n", a + 4);
    return 0;
  }
  for (uint32_t p = 0; p < mapPages; ++p)
    if (!HasBackupMark(held.data() + p * kPage + 2048, d.asicCode)) return 0;
  if (!d.EraseBlock(a)) return 0;
  if (!d.WritePages(a, 4, page.data(), 1)) return 0;
  for (uint32_t p = 0; p < mapPages; ++p) {
    uint8_t* pg = held.data() + p * kPage;
    // Only the spare slots the pages had are rewritten.
    std::memset(pg + 2048 + 64, 0xFF, 512 - 64);
    if (!d.WritePages(a + 4 * (p + 1), 4, pg, 1)) return 0;
  }
  return 1;
}

}  // namespace qel
