// CK470Byte: the flash-level steps before the low-level format (flash
// identification, the stored defect map, the pattern test or the CE-short
// check, erasing, the BACKUP block) and the page commands every step uses.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include "settings/mp_settings.h"
#include "controllers/k470_byte.h"
#include "controllers/setting_page.h"
#include "drive/backup_block.h"
#include "settings/byte_order.h"
#include "drive/flash_id.h"
#include "drive/pump.h"
#include "drive/storage_host.h"

namespace {

// Bytes per chip enable in the flash-ID reply. CheckFlash steps through the reply by this size and
// finds the maker in byte 1 and the device code in byte 2 of an entry.
constexpr uint32_t kEntry = 6;

struct SizeRow {
  uint8_t devices[5];
  uint32_t mb;
  // Both zeroes ID bytes 3 and 4, Third zeroes byte 3 only, Keep leaves them. CheckFlash takes the
  // geometry from these bytes after decoding, so a zeroed pair gives page code 2, one die and 64
  // KB blocks.
  enum Clear : uint8_t { Both, Third, Keep } clear;
};
// Device code to size in MB; which ID bytes the decoder clears.
constexpr SizeRow kSizes[] = {
    {{0x39, 0x49, 0x59, 0xE6}, 8, SizeRow::Both},
    {{0x33, 0x43, 0x53, 0x73}, 16, SizeRow::Both},
    {{0x35, 0x45, 0x55, 0x75}, 32, SizeRow::Both},
    {{0x36, 0x46, 0x56, 0x76}, 64, SizeRow::Both},
    {{0x72, 0x74, 0x78, 0x79}, 128, SizeRow::Third},
    {{0xA1, 0xB1, 0xC1, 0xF1}, 128, SizeRow::Keep},
    {{0x71}, 256, SizeRow::Third},
    {{0xAA, 0xBA, 0xCA, 0xDA}, 256, SizeRow::Keep},
    {{0xAC, 0xBC, 0xCC, 0xDC}, 512, SizeRow::Keep},
    {{0x03, 0xA3, 0xB3, 0xC3, 0xD3}, 1024, SizeRow::Keep},
    {{0xA5, 0xB5, 0xC5, 0xD5}, 2048, SizeRow::Keep},
    {{0xD7}, 4096, SizeRow::Keep},
};

// Rows with fewer than five codes are padded with zeros, so the test of d keeps a device byte of 0
// from matching the padding. Null means the code is not in the table.
const SizeRow* FindSize(uint8_t device) {
  for (const SizeRow& r : kSizes)
    for (uint8_t d : r.devices)
      if (d && d == device) return &r;
  return nullptr;
}

// Without a storage host there is no wait at all.
void Sleep(uint32_t ms) {
  if (IStorageHost* h = udisk_Host()) h->Sleep(ms);
}

constexpr uint8_t kPatternKey[8] = {0x63, 0x3D, 0x72, 0x26, 0x50, 0x71, 0x96, 0xF3};

}  // namespace

// The address counts 512-byte sectors, and the geometry must already be set by CheckFlash. With 64
// pages per block and page code 4, page 2 of block 3 is (2 + 192) * 4 = 776.
uint32_t CK470Byte::BlockPageAddress(uint32_t block, uint32_t page) const {
  return (page + block * uint32_t(pagesPerBlock)) * uint32_t(pageSizeCode);
}

// Keeps goodBlocks in step with the map: a block whose bit is already clear returns early, so
// calling this twice for one block counts it out once.
void CK470Byte::ClearGoodBit(uint32_t block) {
  // A number past the flash (0xFFFF: the allocator had none) is no block,
  // whatever the map's bits there hold.
  if (block >= uint32_t(std::max(flashBlocks, 0)) || block >= FLASH_MAP_BLOCKS || !MapBit(block, goodBlockMap))
    return;
  ClearMapBit(block, goodBlockMap);
  --goodBlocks;
}

// Sends one whole page, so the buffer must hold PageBufferSize() bytes: the data plus 512 more.
int CK470Byte::WritePageK470(uint32_t sector, const uint8_t* buffer, int flag) {
  if (!buffer) return 0;
  CommandBlock c = CommandBlock::Vendor(pageSizeCode == 8 ? VC_WRITE_PAGE_4K : VC_WRITE_PAGES);
  c[cdb::kPageFlag] = flag ? 1 : 0;
  c[cdb::kPageCount] = uint8_t(pageSizeCode);
  qel::PutLE32(&c[cdb::kSector], sector);
  const int r = SendCommand(c, const_cast<uint8_t*>(buffer), PageBufferSize(), DATA_OUT);
  // A failed command counts as a failure only while checkCmdStatus is set. Otherwise the caller
  // learns of a bad write only by reading the page back.
  return (!r && checkCmdStatus) ? 0 : 1;
}

// Unlike the write, this returns the command's result whatever checkCmdStatus says.
int CK470Byte::ReadPageK470(uint32_t sector, uint8_t* buffer, int flag) {
  if (!buffer) return 0;
  CommandBlock c = CommandBlock::Vendor(pageSizeCode == 8 ? VC_READ_PAGE_4K : VC_READ_PAGES);
  c[cdb::kPageFlag] = flag ? 1 : 0;
  c[cdb::kPageCount] = uint8_t(pageSizeCode);
  qel::PutLE32(&c[cdb::kSector], sector);
  return SendCommand(c, buffer, PageBufferSize(), DATA_IN);
}

// Returns 0 for the "no block" number 0xFFFF or a page past the block without recording anything.
// Only a write that was really tried and failed puts the block on the refused list.
int CK470Byte::WriteSystemPage(uint32_t block, uint32_t page, const uint8_t* buf) {
  if (block >= 0xFFFF || page >= pagesPerBlock) return 0;
  if (WritePages(BlockPageAddress(block, page), 4, buf, 1)) return 1;
  refusedBlocks_.push_back(uint16_t(block));
  return 0;
}

// Works on one 6-byte entry and returns 0 when it names no known chip, which CheckFlash takes as
// an empty position. The order matters: meaningless ID bytes are zeroed before the size is looked
// up.
int CK470Byte::DecodeFlashId(uint8_t* e) {
  const uint8_t maker = e[1], device = e[2];
  // Equal bytes throughout, such as FF FF FF FF, are not a chip's ID.
  if (maker == device && e[3] == e[4]) return 0;
  // Some replies just start again after the device code, as in EC DA EC DA. The repeated pair says
  // nothing about geometry, so it is cleared.
  if (e[3] == maker && e[4] == device) e[3] = e[4] = 0;
  if (e[3] == 0xFF && e[4] == 0xFF && e[5] == 0xFF) e[3] = e[4] = e[5] = 0;
  const SizeRow* r = FindSize(device);
  if (!r) {
    e[3] = e[4] = 0;
    return 0;
  }
  if (r->clear == SizeRow::Both) e[3] = e[4] = 0;
  else if (r->clear == SizeRow::Third) e[3] = 0;
  return int(r->mb);
}

int CK470Byte::CheckFlash() {
  uint8_t t[FLASH_ID_TABLE_SIZE];
  bool read = ReadFlashIdTable(t) != 0;
  if (!read) {
    Log("\t### Error: Fail to get flash ID-1\r\n");
    // The pause comes before the second try only; the third follows at once.
    Sleep(200);
    read = ReadFlashIdTable(t) != 0;
  }
  if (!read) {
    Log("\t### Error: Fail to get flash ID-2\r\n");
    read = ReadFlashIdTable(t) != 0;
  }
  if (!read) {
    Log("\t### Error: Fail to get flash ID-3\r\n");
    // The worker read the same reply before it chose this class.
    if (!haveFlashIdCopy_) return 0;
    std::memcpy(t, flashIdCopy_, sizeof t);
  }

  // The loop below adds to these and sets flags without clearing them, so values from an earlier
  // call must go first.
  ceCount = 0;
  extendedBlocksPerCe = 0;
  std::memset(blocksPerCe, 0, sizeof blocksPerCe);
  stOrHynixFlash = 0;
  intelWorkaroundOff = hynixWorkaroundOff = 0;
  flashMode = 0;
  pageSizeCode = 4;
  const qel::FlashExpectation want = qel::FlashExpectationFromSettings();

  for (int ce = 0; ce < FLASH_MAX_CE; ++ce) {
    uint8_t* e = t + kEntry * size_t(ce);
    // 55 AA marks the end of the entries. An entry that merely fails to decode is passed over
    // instead, leaving blocksPerCe at 0 for it, so later chips keep their CE numbers.
    if (e[0] == 0x55 && e[1] == 0xAA) break;
    const uint8_t maker = e[1];
    if (maker == 0x20 || maker == 0xAD) {
      stOrHynixFlash = 1;
      if (e[2] & 3) hynixWorkaroundOff = 1;
    }
    // Must be tested before DecodeFlashId, which may zero byte 3.
    if ((e[3] & 0x43) == 0x41) intelWorkaroundOff = 1;
    const int m = DecodeFlashId(e);
    if (m == 0) continue;
    if (!qel::MakerMatches(want.maker, maker)) {
      Log("\t### Error: Wrong flash mfr (0x%02X,0x%02X)\r\n", want.maker, maker);
      return 0;
    }
    if (want.sizeMb && want.sizeMb != m) {
      Log("\t### Error: Wrong flash size (%dMB,%dMB)\r\n", want.sizeMb, m);
      return 0;
    }
    ++ceCount;
    // Example: byte 4 = 0x95 and a size of 256 MB give page code 2 << 1 = 4 (2 KB), blocks of 64
    // << 1 = 128 KB, 128 * 2 / 4 = 64 pages per block and 256 * 1024 / 128 = 2048 blocks. Page and
    // block size are single fields for the whole drive, so the last chip decoded sets them; only
    // the block count is kept per CE.
    pageSizeCode = 2 << (e[4] & 3);
    bigBlockFlag = (e[3] & 0x0C) ? 1 : 0;
    bigBlockKind = uint8_t(bigBlockFlag);
    blockSizeKB = 64 << ((e[4] >> 4) & 3);
    diesPerCe = 1 << (e[3] & 3);
    pagesPerBlock = uint16_t(blockSizeKB * 2 / pageSizeCode);
    blocksPerCe[ce] = uint32_t(m) * 1024 / uint32_t(blockSizeKB);
    // The extended blocks come to one for every 64 normal ones: 2048 normal blocks give 32.
    if ((maker == 0x92 || maker == 0x98) && (e[5] & 0x02)) {
      flashMode = 1;
      extendedBlocksPerCe = uint16_t(blocksPerCe[ce] / 64);
    }
  }
  // An expected count of 0 in the settings means no check; the size check above works the same
  // way.
  if (want.count && want.count != ceCount) {
    Log("\t### Error: Wrong flash count (%d,%d)\r\n", want.count, ceCount);
    return 0;
  }
  DecodeFlashOptions(t);
  // From here the maker flags follow the first entry alone, replacing what the loop set in
  // stOrHynixFlash.
  const uint8_t maker = t[1];
  isToshiba = (maker == 0x92 || maker == 0x98) ? 1 : 0;
  hynixMultiChip = (maker == 0xAD && ceCount > 1) ? 1 : 0;
  isSamsung = maker == 0xEC ? 1 : 0;
  isIntel = maker == 0x89 ? 1 : 0;
  isMicron = maker == 0x2C ? 1 : 0;
  stOrHynixFlash = (maker == 0xAD || maker == 0x20) ? 1 : 0;

  // Extended blocks are reachable in flash mode only: the option decoder
  // may have turned it off again.
  if (!flashMode) extendedBlocksPerCe = 0;
  uint64_t normal = 0;
  for (uint32_t n : blocksPerCe) normal += n;
  uint64_t total = normal + uint64_t(ceCount) * extendedBlocksPerCe;
  // Block numbers are stored in 16 bits and 0xFFFF stands for "no block", so 0xFFFE is the largest
  // total accepted.
  if (total > 0xFFFE) {
    Log("\t### Error: Block number too large to support.\r\n");
    return 0;
  }
  // Extended blocks are given up first, then the CEs are cut in order until FLASH_MAX_BLOCKS is
  // used up. A late CE can end with 0 blocks although ceCount still includes it.
  if (total > 0x7FFF) {
    Log("\t@@@ Block number > 0x8000 @@@\r\n");
    flashMode = 0;
    extendedBlocksPerCe = 0;
    uint32_t left = FLASH_MAX_BLOCKS;
    for (uint32_t& n : blocksPerCe) {
      if (n > left) n = left;
      left -= n;
    }
    total = std::min<uint64_t>(normal, FLASH_MAX_BLOCKS);
  }
  flashBlocks = int32_t(total);
  goodBlocks = flashBlocks;
  return ceCount != 0 ? 1 : 0;
}

// Takes the BACKUP block's address from the CIS and loads the map that CreateBackup wrote there.
// It needs the geometry, flashBlocks and the page table in place. goodBlocks is not recounted
// here.
int CK470Byte::ReadCisDefectMap() {
  uint8_t cis[CIS_PAGE_SIZE];
  if (ReadCis(cis) != 1 || std::memcmp(cis, "USBC", 4) != 0) return 0;
  const uint32_t a = qel::GetLE32(cis + qel::CIS_BACKUP_OFFSET);
  const uint32_t perBlock = uint32_t(pagesPerBlock) * uint32_t(pageSizeCode);
  // 0 and FF FF FF FF name no block; nor does an address beyond the flash.
  if (a == 0 || a == qel::BACKUP_NONE || perBlock == 0 || a / perBlock >= uint32_t(flashBlocks)) return 0;
  const uint32_t block = a / perBlock;
  // The quarters are gathered in a copy, so a failed read leaves goodBlockMap as it was.
  std::vector<uint8_t> map(goodBlockMap, goodBlockMap + FLASH_MAP_BYTES);
  uint8_t buf[qel::SYS_PAGE_BUFFER];
  // Logical page 0 holds no map data, hence k + 1. Each page brings 2048 bytes, or 16384 blocks,
  // so on a flash of 4096 blocks only the first quarter has to be readable.
  for (uint32_t k = 0; k < 4; ++k) {
    if (ReadPages(BlockPageAddress(block, LogicalPage(k + 1)), 4, buf, 1)) {
      std::memcpy(map.data() + k * 2048, buf, 2048);
      continue;
    }
    // A quarter that describes blocks of this flash and cannot be read
    // would call them all bad: the stored map is not used.
    if (k * 2048 * 8 < uint32_t(flashBlocks)) return 0;
  }
  std::memcpy(goodBlockMap, map.data(), FLASH_MAP_BYTES);
  backupBlock = int32_t(a);
  return 1;
}

// Erases, writes and reads back the blocks still marked good, clears the bit of each one that
// fails, and sets goodBlocks at the end. The contents of the tested blocks are lost.
void CK470Byte::TestFlash(int32_t level) {
  ShowStatus("Flash Testing ... ...");
  if (level <= 0 || pagesPerBlock == 0) return;
  const uint32_t ppb = pagesPerBlock;
  // Below 100 the level sets how many pages are sampled; from 100 on, each started hundred is one
  // more cycle over the full page range. With 128 pages, level 50 gives step 2 and one cycle, and
  // level 250 gives step 1 and three cycles.
  const uint32_t step = level >= 100 ? 1 : std::max<uint32_t>(ppb / uint32_t(level), 1);
  const int32_t cycles = level / 100 + (level % 100 ? 1 : 0);
  const uint32_t tested = (options.ID27Flags & PFO5A_ID27_MASK) ? ppb / 2 : ppb;
  std::unique_ptr<uint8_t[]> pattern(new (std::nothrow) uint8_t[32768]);
  std::unique_ptr<uint8_t[]> back(new (std::nothrow) uint8_t[20480]);
  if (!pattern || !back) return;
  const uint32_t total = uint32_t(flashBlocks);
  const int32_t backupNo = BackupBlockNumber(ppb * uint32_t(pageSizeCode));
  const uint32_t dataBytes = uint32_t(pageSizeCode) * 512;
  int32_t failures = 0;
  for (int32_t n = 0; n < cycles; ++n) {
    if ((n & 1) == 0) {
      // The clock gives a new starting byte, and the running sum of the key bytes wraps at 256:
      // from 0 the pattern begins 63, A0, 12.
      uint8_t c = uint8_t(std::chrono::steady_clock::now().time_since_epoch().count());
      for (uint32_t i = 0; i < 32768; ++i) {
        c = uint8_t(c + kPatternKey[i % 8]);
        pattern[i] = c;
      }
    } else {
      // Odd cycles write the complement, so after two cycles each tested data bit has been written
      // both as 0 and as 1.
      for (uint32_t i = 0; i < 32768; ++i) pattern[i] = uint8_t(~pattern[i]);
    }
    Log("\t*** Flash Testing-%d: %d,%d,%d,%d ***\r\n", n, cycles, total, ppb, pageSizeCode);
    for (uint32_t b = 0; b < total; ++b) {
      if (b % 16 == 0) {
        if (StopRequested()) return;
        // Two cycles, pattern and complement, are shown as one pass. With 1000 blocks, block 200
        // shows as 100 in cycle 0 and as 600 in cycle 1.
        ShowStatus("Flash Testing\n%d-%d/%d\n(%d)", n / 2, (b + total * uint32_t(n & 1)) / 2, total, failures);
      }
      // The BACKUP block is left alone because testing it would erase the stored map.
      const bool backup = int32_t(b) == backupNo;
      if (!MapBit(b, goodBlockMap) || backup) {
        // Counted in the first cycle only. Later cycles meet the same blocks again, along with
        // those that failed meanwhile and were counted then.
        if (n == 0) {
          if (!MapBit(b, goodBlockMap)) Log("\t==> Block %04X is original defect.\r\n", b);
          // Counted out of the good blocks: it stays out of the map too.
          ClearMapBit(b, goodBlockMap);
          ++failures;
        }
        continue;
      }
      if (!EraseBlock(BlockPageAddress(b, 0))) {
        Log("\t==> Block %04X-%d : Test failed\r\n", b, 0);
        ClearMapBit(b, goodBlockMap);
        ++failures;
        NoteEraseFailure(b);
        continue;
      }
      for (uint32_t p = 0; p < tested; p += step) {
        const uint32_t phys = HalfPageMode() ? pageTable[p & 63] : p;
        const uint32_t sector = BlockPageAddress(b, phys);
        // Neighbouring pages start at different offsets in the pattern, so data that lands in the
        // wrong page nearby does not compare equal.
        const uint8_t* src = pattern.get() + (p % 3) * 512;
        // The previous page's data is wiped, so a read that delivers nothing cannot pass on old
        // contents. The comparison covers the data bytes and leaves out the extra 512.
        std::memset(back.get(), 0xFF, PageBufferSize());
        const bool ok = WritePageK470(sector, src, 1) && ReadPageK470(sector, back.get(), 1) &&
                        std::memcmp(src, back.get(), dataBytes) == 0;
        if (!ok) {
          Log("\t==> Block %04X-%d : Test failed\r\n", b, p);
          ClearMapBit(b, goodBlockMap);
          ++failures;
          break;
        }
      }
    }
  }
  // Blocks that passed still hold pattern data; later steps need them erased.
  for (uint32_t b = 0; b < total; ++b) {
    if (b % 16 == 0) ShowStatus("Flash Erasing\n%04X", b);
    if (MapBit(b, goodBlockMap)) EraseBlock(BlockPageAddress(b, 0));
  }
  // Every block counted out above added exactly one to failures, and the bits were cleared
  // directly, so this sets the count in one go.
  goodBlocks = int32_t(total) - failures;
  ShowStatus("Flash Testing\n%d/%d", goodBlocks, total);
}

// Checks that each CE reaches its own chip. All CEs are written with their own value, ce + 1,
// before any is read: if CE 1 also selected CE 0's chip, CE 0's block would no longer read back as
// 1.
int CK470Byte::VerifyFlash() {
  ShowStatus("Verify Flash ...");
  std::vector<uint8_t> buf(PageBufferSize()), back(PageBufferSize());
  for (int cycle = 1; cycle <= 3; ++cycle) {
    ShowStatus("Verify Flash ...%d/1/10", cycle);
    uint32_t block[FLASH_MAX_CE];
    for (int ce = 0; ce < FLASH_MAX_CE; ++ce) {
      // Marks a CE without a good block; the read pass skips it too.
      block[ce] = 0xFFFFFFFFu;
      const uint32_t n = blocksPerCe[ce], first = CeFirstBlock(ce);
      for (uint32_t i = 0; i < n; ++i) {
        if (MapBit(first + i, goodBlockMap)) {
          block[ce] = first + i;
          break;
        }
      }
      if (block[ce] == 0xFFFFFFFFu) continue;
      std::fill(buf.begin(), buf.end(), uint8_t(ce + 1));
      EraseBlock(BlockPageAddress(block[ce], 0));
      WritePageK470(BlockPageAddress(block[ce], uint32_t(firstPage)), buf.data(), 1);
    }
    ShowStatus("Verify Flash ...%d/2/10", cycle);
    bool failed = false;
    for (int ce = 0; ce < FLASH_MAX_CE; ++ce) {
      if (block[ce] == 0xFFFFFFFFu) continue;
      std::fill(back.begin(), back.end(), uint8_t(0xFF));
      ReadPageK470(BlockPageAddress(block[ce], uint32_t(firstPage)), back.data(), 1);
      const uint8_t want = uint8_t(ce + 1);
      int wrong = 0;
      for (uint32_t i = 0; i < 2048; ++i) {
        if (back[i] == want) continue;
        // One wrong byte is enough to drop the block, so the next cycle picks another on that CE.
        // The cycle itself fails only at the eleventh wrong byte of a block, and three failed
        // cycles fail the drive.
        ClearGoodBit(block[ce]);
        Log("### Err:Flash CE-%d: Block=0x%04X found error while verifying flash(%d-%02X!=%02X).\r\n", ce,
            block[ce], i, back[i], want);
        if (++wrong == 11) {
          failed = true;
          break;
        }
      }
      EraseBlock(BlockPageAddress(block[ce], 0));
    }
    if (!failed) {
      ShowStatus("Verify Flash ... done");
      return 1;
    }
  }
  ShowStatus("Verify Flash ... fail");
  return 0;
}

// Mode 0 erases every block, known bad ones included; mode 1 spares the BACKUP and sorting-table
// blocks; mode 2 also skips blocks marked bad. A stop request ends the run with the remaining
// blocks untouched.
void CK470Byte::EraseAllBlocks(int mode) {
  Log("\t--> Erase All Block Activated.\r\n");
  ShowStatus("Erasing ...");
  const int32_t backupNo = BackupBlockNumber(uint32_t(pagesPerBlock) * uint32_t(pageSizeCode));
  auto skipped = [&](uint32_t b) {
    if (mode == 2 && !MapBit(b, goodBlockMap)) return true;
    if (mode >= 1) {
      if (int32_t(b) == backupNo) return true;
      for (uint16_t s : sortTableBlock)
        if (s != 0xFFFF && s == b) return true;
    }
    return false;
  };
  auto eraseOne = [&](uint32_t b) {
    if (skipped(b)) return;
    const uint32_t sector = BlockPageAddress(b, 0);
    if (!EraseBlock(sector)) {
      Log("\t### Err: Erase fail at Block-%04X(%08X)\r\n", b, sector);
      ClearGoodBit(b);
      NoteEraseFailure(b);
    }
  };
  for (int ce = 0; ce < FLASH_MAX_CE; ++ce) {
    const uint32_t n = blocksPerCe[ce], first = CeFirstBlock(ce);
    for (uint32_t i = 0; i < n; ++i) {
      if (i % 16 == 0) ShowStatus("Erase Block\nCE-%d\n%4d//%4d", ce, i, n);
      if (StopRequested()) return;
      eraseOne(first + i);
    }
  }
  ShowStatus("Erase Block Done");
  // Extended blocks have their own numbering, from CeFirstExtendedBlock, so the loop above does
  // not reach them.
  if (!flashMode || !extendedBlocksPerCe) return;
  for (int ce = 0; ce < FLASH_MAX_CE; ++ce) {
    if (!blocksPerCe[ce]) continue;
    const uint32_t n = extendedBlocksPerCe, first = CeFirstExtendedBlock(ce);
    for (uint32_t i = 0; i < n; ++i) {
      if (i % 16 == 0) ShowStatus("Erase E.Block\nCE-%d\n%4d//%4d", ce, i, n);
      if (StopRequested()) return;
      eraseOne(first + i);
    }
  }
  ShowStatus("Erase Extend Done");
}

// Stores the good-block map on the flash and leaves its address in backupBlock, or -1 on failure.
// The map is written as it stands now, so blocks dropped later are not in the stored copy.
int CK470Byte::CreateBackup() {
  ShowStatus("Create BACKUP");
  const uint32_t perBlock = uint32_t(pagesPerBlock) * uint32_t(pageSizeCode);
  int32_t block;
  if (backupBlock < 0) {
    block = qel::HighestUsableBlock(*this);
  } else {
    block = int32_t(uint32_t(backupBlock) / perBlock);
    // A block already in use for the backup is reused. It leaves the map before the map is
    // written, so the stored copy does not offer it as a free block.
    ClearGoodBit(uint32_t(block));
  }
  ShowStatus("Create BACKUP done");
  // A sector address, as ReadCisDefectMap expects. With 128 KB blocks and first page 0, block
  // 0x7FF gives 0x7FF * 256 = 0x7FF00; dividing by the sectors per block gives the block back, and
  // a nonzero first page drops out in that division.
  auto address = [&](uint32_t b) { return int32_t(uint32_t(firstPage) * pageSizeCode + b * blockSizeKB * 2); };
  uint8_t page[qel::SYS_PAGE_BUFFER];
  auto write = [&](uint32_t b) {
    // A block that did not erase would take the map programmed over what it
    // held: the attempt fails as a refused page write does.
    if (!EraseBlock(BlockPageAddress(b, 0))) {
      Log("\t### Err: Erase fail at %08X\r\n", BlockPageAddress(b, 0));
      return false;
    }
    // Page 0 carries only the BAK marks in its spare slots; pages 1 to 4 carry the map in quarters
    // of 2048 bytes, the layout ReadCisDefectMap reads.
    for (uint32_t k = 0; k < 5; ++k) {
      std::memset(page, 0xFF, sizeof page);
      if (k) std::memcpy(page, goodBlockMap + (k - 1) * 2048, 2048);
      for (int slot = 0; slot < 4; ++slot) std::memcpy(page + 2048 + 16 * slot, "BAK", 3);
      if (!WriteSystemPage(b, LogicalPage(k), page)) return false;
    }
    return true;
  };
  auto announce = [&](uint32_t b) { Log("\t==>Write BACKUP block = %08X(%04X)\r\n", address(b), b); };
  block = qel::WriteBackupFromTop(*this, block, write, announce);
  // No block holds the map: the CIS names none and the next run scans.
  backupBlock = block < 0 ? -1 : address(uint32_t(block));
  if (block < 0) return 0;
  ShowStatus("Create BACKUP OK");
  return 1;
}
