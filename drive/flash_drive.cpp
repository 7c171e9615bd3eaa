#include "drive/flash_drive.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "settings/preformat_options.h"
#include "settings/byte_order.h"

CFlashDrive::CFlashDrive(UdiskHandle handle) : CVDDrive(handle) {
  partitionFlags = 0;
  partitionParam = 0x20;
  std::fill(std::begin(sortTableBlock), std::end(sortTableBlock), uint16_t(0xFFFF));
  checkCmdStatus = (g_preformatOptions.ID27Flags & PFO5A_ID28) ? 1 : 0;
}

int CFlashDrive::GetProgress() {
  if (flashBlocks <= 0) return 0;
  const int64_t total = flashBlocks;
  const int64_t cur = currentBlock;
  if (!testEnabled) return int(cur * 1000 / total);
  if (cur <= total) return int(cur * 50 / total);
  return int((cur - total) * 950 / total + 50);
}

int CFlashDrive::IdentifyFlash() { return 0; }
int CFlashDrive::TestBlock(uint32_t) { return 1; }
void CFlashDrive::TestBlockPair(uint32_t, uint32_t, int*, int*) {}

int CFlashDrive::WritePages(uint32_t sector, uint32_t n, const void* buffer, int flag) {
  if (!buffer || n == 0 || n > 255 || PageTransferSize(n) > UDISK_MAX_TRANSFER) return 0;
  const uint32_t size = PageTransferSize(n);
  CommandBlock c = CommandBlock::Vendor(VC_WRITE_PAGES);
  c[cdb::kPageFlag] = flag ? 1 : 0;
  c[cdb::kPageCount] = uint8_t(n);
  qel::PutLE32(&c[cdb::kSector], sector);
  int r = SendCommand(c, const_cast<void*>(buffer), size, DATA_OUT);
  if (!r && checkCmdStatus) return 0;
  // The read-back is the only proof the page holds the data: without a
  // buffer for it the write is not known good.
  if (pageReadBack_.size() < size) {
    try {
      pageReadBack_.resize(UDISK_MAX_TRANSFER);
    } catch (const std::bad_alloc&) {
      return 0;
    }
  }
  uint8_t* back = pageReadBack_.data();
  if (!ReadPages(sector, n, back, 1)) return 0;
  // The first n x 512 bytes are compared as before, except the spare bytes
  // past the four 16-byte slots of each page: the flash keeps nothing there.
  // The secure-drive generation's BCH controller writes bytes 3-15 of each
  // slot itself: those are its, not the host's.
  const bool eccTail = asicCode >= 0x90 && asicCode <= 0x95;
  const uint8_t* w = static_cast<const uint8_t*>(buffer);
  const size_t limit = size_t(n) * 512;
  // Page by page: the data bytes, then the slot bytes that are the host's.
  for (size_t page = 0; page < limit; page += PAGE_2K_TRANSFER_SIZE) {
    const size_t end = std::min<size_t>(limit - page, 2048 + 64);
    if (std::memcmp(w + page, back + page, std::min<size_t>(end, 2048)) != 0) return 0;
    for (size_t slot = 2048; slot < end; slot += 16) {
      const size_t bytes = std::min<size_t>(end - slot, eccTail ? 3 : 16);
      if (std::memcmp(w + page + slot, back + page + slot, bytes) != 0) return 0;
    }
  }
  return 1;
}

int CFlashDrive::EraseBlock(uint32_t sector) {
  CommandBlock c = CommandBlock::Vendor(VC_FLASH_ACCESS);
  c[cdb::kFlashOp] = FA_ERASE_BLOCK;
  c[cdb::kFlashArg] = 1;
  qel::PutLE32(&c[cdb::kSector], sector);
  int r = SendCommand(c, nullptr, 0, DATA_NONE);
  return (!r && checkCmdStatus) ? 0 : 1;
}

int CFlashDrive::ReadFwScanStatus(uint32_t firstBlock, uint32_t count, uint8_t* buffer) {
  if (!buffer || count == 0 || count > 256 || firstBlock > 0xFFFF) return 0;
  CommandBlock c = CommandBlock::Vendor(VC_FLASH_ACCESS);
  c[cdb::kFlashOp] = FA_FW_SCAN_BLOCKS;
  qel::PutLE16(&c[cdb::kScanFirst], firstBlock);
  c[cdb::kScanCount] = uint8_t(count);  // 256 travels as 0
  static constexpr uint8_t kModes[3] = {2, 1, 0};
  const uint32_t low = g_preformatOptions.ID15 & 0x7F;
  c[cdb::kScanMode] = low < 3 ? kModes[low] : 0xFF;
  return SendCommand(c, buffer, 512, DATA_IN);
}

void CFlashDrive::ClearMapBit(uint32_t block, uint8_t* map) {
  if (block < FLASH_MAP_BLOCKS) map[block >> 3] &= uint8_t(~(1u << (block & 7)));
}

void CFlashDrive::SetMapBit(uint32_t block, uint8_t* map) {
  if (block < FLASH_MAP_BLOCKS) map[block >> 3] |= uint8_t(1u << (block & 7));
}

bool CFlashDrive::MapBit(uint32_t block, const uint8_t* map) {
  return block < FLASH_MAP_BLOCKS && (map[block >> 3] >> (block & 7) & 1);
}

int CFlashDrive::CountBitErrors(uint8_t a, uint8_t b) { return std::popcount(unsigned(a ^ b)); }

void CFlashDrive::FindWrittenLanes(const uint8_t* buf, int* flagA, int* flagB) {
  if (!buf) return;
  bool a = false, b = false;
  for (uint32_t i = 0; i < 4224 && !(a && b); i += 2) {
    a = a || buf[i] != 0xFF;
    b = b || buf[i + 1] != 0xFF;
  }
  if (a && flagA) *flagA = 1;
  if (b && flagB) *flagB = 1;
}

uint32_t CFlashDrive::CeFirstBlock(int ce) const {
  uint32_t first = 0;
  for (int i = 0; i < ce && i < FLASH_MAX_CE; ++i) first += blocksPerCe[i];
  return first;
}

uint32_t CFlashDrive::CeFirstExtendedBlock(int ce) const {
  uint32_t first = CeFirstBlock(FLASH_MAX_CE);
  for (int i = 0; i < ce && i < FLASH_MAX_CE; ++i)
    if (blocksPerCe[i]) first += extendedBlocksPerCe;
  return first;
}

uint32_t CFlashDrive::NumberedBlocks() const {
  return flashMode ? CeFirstExtendedBlock(FLASH_MAX_CE) : CeFirstBlock(FLASH_MAX_CE);
}

bool CFlashDrive::GeometryFits() const {
  if (pagesPerBlock == 0 || pageSizeCode <= 0 || pageSizeCode > 16) return false;
  const uint64_t blocks = uint64_t(CeFirstBlock(FLASH_MAX_CE)) + (flashMode ? uint64_t(extendedBlocksPerCe) * 8 : 0);
  if (blocks > FLASH_MAP_BLOCKS) return false;
  // Every sector address must fit the 32 bits of the command block.
  return blocks * pagesPerBlock * uint64_t(std::max(pageSizeCode, 4)) <= 0xFFFFFFFFull;
}

bool CFlashDrive::ParallelGeometryFits() const {
  if (pagesPerBlock == 0 || chipCount < 2 || blocksPerChip == 0) return false;
  const uint64_t blocks = uint64_t(blocksPerChip + extendedBlocksPerCe) * chipCount;
  return blocks <= FLASH_MAP_BLOCKS && blocks * pagesPerBlock * 4 <= 0xFFFFFFFFull;
}

void CFlashDrive::FillMapAllGood() { std::memset(goodBlockMap, 0xFF, sizeof goodBlockMap); }

int32_t CFlashDrive::CountMapGood() const {
  const uint32_t n = std::min(NumberedBlocks(), FLASH_MAP_BLOCKS);
  int32_t good = 0;
  for (uint32_t b = 0; b < n; ++b) good += MapBit(b, goodBlockMap) ? 1 : 0;
  return good;
}

int32_t CFlashDrive::BackupBlockNumber(uint32_t sectorsPerBlock) const {
  if (backupBlock < 0 || sectorsPerBlock == 0) return -1;
  return int32_t(uint32_t(backupBlock) / sectorsPerBlock);
}

void CFlashDrive::DropBlock(uint32_t block) {
  if (!Usable(block)) return;
  ClearMapBit(block, goodBlockMap);
  --goodBlocks;
}

void CFlashDrive::NoteEraseFailure(uint32_t block) {
  if (bootEraseFailBlock < 0 && HoldsBootPage(block)) bootEraseFailBlock = int32_t(block);
}

bool CFlashDrive::HoldsBootPage(uint32_t block) { return BootPageAt(block, 0); }

int CFlashDrive::EraseBlockPairNoted(uint32_t blockA, uint32_t blockB) {
  const uint32_t perBlock = uint32_t(pagesPerBlock) * 4;
  if (EraseBlockPair(blockA * perBlock, blockB * perBlock)) return 1;
  NoteEraseFailure(blockA);
  NoteEraseFailure(blockB);
  return 0;
}

bool CFlashDrive::BootPageAt(uint32_t block, uint32_t page) {
  static constexpr uint8_t kBootSignature[4] = {0x5A, 0xA5, 0xA5, 0x5A};
  if (page >= pagesPerBlock) return false;
  std::vector<uint8_t> buf(PAGE_2K_TRANSFER_SIZE, 0xFF);
  const uint64_t sector = (uint64_t(block) * pagesPerBlock + page) * uint64_t(pageSizeCode);
  // A page that does not read is one the controller's search passes over too.
  if (sector > 0xFFFFFFFFu || !ReadPages(uint32_t(sector), 4, buf.data(), 1)) return false;
  return std::memcmp(buf.data(), kBootSignature, 4) == 0 && buf[2048] == 0x80 && buf[2049] == 0x00;
}

bool CFlashDrive::Stopped() const { return g_abortFlag.load(std::memory_order_relaxed) != 0; }
