#include "drive/sorting_table.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "settings/byte_order.h"
#include "drive/flash_drive.h"
#include "drive/pump.h"

namespace qel {

namespace {

const uint8_t* Key() { return reinterpret_cast<const uint8_t*>(SORTING_KIT_SIGNATURE); }

uint8_t PageKey(uint32_t block, uint32_t page) { return uint8_t(Key()[(page % 256) % SORTING_KEY_LENGTH] + block + page); }

bool Stop() { return g_abortFlag.load() != 0; }

// Pages of 4 KB flash are 8 sectors apart; the first 2 KB of a page is read.
uint32_t SectorOf(const CFlashDrive& d, uint32_t block, uint32_t page) {
  return (block * d.pagesPerBlock + page) * uint32_t(d.pageSizeCode > 4 ? d.pageSizeCode : 4);
}

int32_t CountUsable(const CFlashDrive& d) {
  int32_t n = 0;
  const uint32_t blocks = std::min<uint32_t>(d.NumberedBlocks(), FLASH_MAP_BLOCKS);
  for (uint32_t b = 0; b < blocks; ++b) n += CFlashDrive::MapBit(b, d.goodBlockMap) ? 1 : 0;
  return n;
}

void CopyBits(uint8_t* map, uint32_t firstBlock, const uint8_t* bits, uint32_t count) {
  for (uint32_t i = 0; i < count && firstBlock + i < FLASH_MAP_BLOCKS; ++i)
    if (bits[i >> 3] >> (i & 7) & 1) CFlashDrive::SetMapBit(firstBlock + i, map);
}

void ClearBits(uint8_t* map, uint32_t firstBlock, const uint8_t* bits, uint32_t count) {
  for (uint32_t i = 0; i < count && firstBlock + i < FLASH_MAP_BLOCKS; ++i)
    if (bits[i >> 3] >> (i & 7) & 1) CFlashDrive::ClearMapBit(firstBlock + i, map);
}

}  // namespace

void CopyCeBits(const CFlashDrive& d, int ce, const uint8_t* from, uint8_t* to) {
  auto copy = [&](uint32_t first, uint32_t count) {
    for (uint32_t b = first; b < first + count && b < FLASH_MAP_BLOCKS; ++b) {
      if (CFlashDrive::MapBit(b, from)) CFlashDrive::SetMapBit(b, to);
      else CFlashDrive::ClearMapBit(b, to);
    }
  };
  copy(d.CeFirstBlock(ce), d.blocksPerCe[ce]);
  if (d.flashMode) copy(d.CeFirstExtendedBlock(ce), d.extendedBlocksPerCe);
}

void DescrambleSortingPage(uint32_t block, uint32_t page, uint8_t* data) {
  const uint8_t k = PageKey(block, page);
  for (uint32_t i = 0; i < 2048; ++i)
    data[i] = uint8_t(uint8_t(uint8_t(data[i] - k) ^ Key()[i % SORTING_KEY_LENGTH]) - uint8_t(i));
}

void ScrambleSortingPage(uint32_t block, uint32_t page, uint8_t* data) {
  const uint8_t k = PageKey(block, page);
  for (uint32_t i = 0; i < 2048; ++i)
    data[i] = uint8_t(uint8_t(uint8_t(data[i] + uint8_t(i)) ^ Key()[i % SORTING_KEY_LENGTH]) + k);
}

bool IsSortingInfoPage(const uint8_t* p) {
  using L = SortingInfoLayout;
  if (std::memcmp(p + L::kWord1, "Vexal", 5) == 0 && std::memcmp(p + L::kWord2, "Droam", 5) == 0 &&
      std::memcmp(p + L::kWord3, "Tebrix", 6) == 0)
    return true;
  return std::memcmp(p + L::kMpResult, "MP Result:", 10) == 0;
}

int CheckSortingTable(CFlashDrive& d, const SortingSettings& s) {
  using L = SortingInfoLayout;
  d.Log("\t==> Check SORTING TABLE (%d)...\r\n", s.defectTableFormat);
  if (s.defectTableFormat == 1) {
    d.sortTableUsed = ScanHuaJingTable(d);
    return d.sortTableUsed;
  }
  d.sortTableUsed = 0;
  if (d.pagesPerBlock < 8) return 0;
  const uint32_t depth = (s.id25 & 2) ? 0xFFFF : 100;
  std::vector<uint8_t> work(FLASH_MAP_BYTES, 0);
  std::vector<uint8_t> buf(PAGE_2K_TRANSFER_SIZE);
  d.sortTableCes = 0;
  for (int ce = 0; ce < FLASH_MAX_CE; ++ce) {
    const uint32_t blocks = d.blocksPerCe[ce];
    if (!blocks) continue;
    d.sortTableBlock[ce] = 0xFFFF;
    d.ShowStatus("Scan Table %d", ce + 1);
    const uint32_t ext = d.flashMode ? d.extendedBlocksPerCe : 0;
    const uint32_t candidates = std::min<uint32_t>(depth, blocks + ext);
    bool found = false;
    for (uint32_t j = 0; j < candidates && !found; ++j) {
      if (j % 32 == 0) d.ShowStatus("Scan Table\n(%d,%d)", ce + 1, j);
      if (Stop()) return 0;
      PumpMessages();
      uint32_t local, global;
      if (j < ext) {
        local = blocks + (ext - 1 - j);
        global = d.CeFirstExtendedBlock(ce) + (ext - 1 - j);
      } else {
        local = blocks - 1 - (j - ext);
        global = d.CeFirstBlock(ce) + local;
      }
      const uint32_t infoPage = SortingInfoPage(d.pagesPerBlock, d.sortMode);
      if (!d.ReadPages(SectorOf(d, global, infoPage), 4, buf.data(), 0)) continue;
      bool scrambled = false;
      if (!IsSortingInfoPage(buf.data())) {
        DescrambleSortingPage(local, infoPage, buf.data());
        if (!IsSortingInfoPage(buf.data())) continue;
        scrambled = true;
      }
      found = true;
      if (scrambled) d.Log("<*>");
      std::string text(reinterpret_cast<const char*>(buf.data() + L::kText), L::kTextLength);
      text.resize(strnlen(text.c_str(), L::kTextLength));
      d.Log("\t\tSorting Info: %d-%04X, ", ce, global);
      d.Log("%s", text);
      const bool twoTables = std::memcmp(buf.data() + L::kTwoTableA, "2Ta", 3) == 0 ||
                             std::memcmp(buf.data() + L::kTwoTableB, "2Ta", 3) == 0;
      if (twoTables) d.Log("(2 defect table mode)");
      d.Log("\r\n");
      if (s.id33 && std::memcmp(buf.data() + L::kAuto, "AUTO:", 5) == 0) {
        const uint8_t* a = buf.data() + L::kAutoParams;
        d.sortMode = a[0];
        d.sortParam2 = a[1];
        d.sortParam3 = a[2];
        d.checkCmdStatus = a[3];
        d.sortAutoEnabled = 1;
        d.Log("\t\tAuto Parameters enable = %d,%d,%d,%d\r\n", a[0], a[1], a[2], a[3]);
      }
      // The bitmap: an unreadable one means no verdict for this CE, which is
      // then scanned on its own; it names no table block then, as its scan
      // may erase that block or hand it out.
      auto readBitmap = [&](uint32_t page) -> bool {
        if (!d.ReadPages(SectorOf(d, global, page), 4, buf.data(), 0)) {
          d.Log("\t### Err: sorting table bitmap unreadable at block-%04X page %d\r\n", global, page);
          return false;
        }
        if (scrambled) DescrambleSortingPage(local, page, buf.data());
        return true;
      };
      const uint32_t normalBytes = std::min<uint32_t>(blocks / 8, 2048);
      const uint32_t extBytes = std::min<uint32_t>(ext / 8, 2048 - normalBytes);
      if (!readBitmap(SortingBitmapPage(d.pagesPerBlock, d.sortMode))) break;
      CopyBits(work.data(), d.CeFirstBlock(ce), buf.data(), normalBytes * 8);
      CopyBits(work.data(), d.CeFirstExtendedBlock(ce), buf.data() + normalBytes, extBytes * 8);
      if (twoTables) {
        if (!readBitmap(SortingSecondBitmapPage(d.sortMode))) break;
        ClearBits(work.data(), d.CeFirstBlock(ce), buf.data(), normalBytes * 8);
        ClearBits(work.data(), d.CeFirstExtendedBlock(ce), buf.data() + normalBytes, extBytes * 8);
      }
      CFlashDrive::ClearMapBit(global, work.data());
      d.sortTableBlock[ce] = uint16_t(global);
      d.lastSortTableBlock = int32_t(global);
      d.sortTableCes |= uint8_t(1u << ce);
    }
  }
  if (!d.sortTableCes) {
    d.sortTableUsed = 0;
    return 0;
  }
  // The verdict is kept CE by CE: the CEs without one keep the map they had,
  // for their own scan.
  for (int ce = 0; ce < FLASH_MAX_CE; ++ce)
    if (d.sortTableCes >> ce & 1) CopyCeBits(d, ce, work.data(), d.goodBlockMap);
  d.goodBlocks = CountUsable(d);
  d.sortTableUsed = 1;
  d.Log("\t\t==> Using Sortig Table (%d).\r\n", d.goodBlocks);
  return 1;
}

int ScanHuaJingTable(CFlashDrive& d) {
  d.sortTableCes = 0;
  if (d.pagesPerBlock == 0) return 0;
  std::vector<uint8_t> saved(d.goodBlockMap, d.goodBlockMap + FLASH_MAP_BYTES);
  auto giveUp = [&]() {
    std::memcpy(d.goodBlockMap, saved.data(), FLASH_MAP_BYTES);
    d.sortTableCes = 0;
    return 0;
  };
  std::memset(d.goodBlockMap, 0, FLASH_MAP_BYTES);
  const bool big = d.pageSizeCode >= 8;
  const uint32_t dataSize = big ? 4096 : 2048;
  const uint32_t spp = big ? uint32_t(d.pageSizeCode) : 4;  // sectors per page
  std::vector<uint8_t> buf(PAGE_4K_TRANSFER_SIZE);
  for (int ce = 0; ce < FLASH_MAX_CE; ++ce) {
    const uint32_t blocks = d.blocksPerCe[ce];
    if (!blocks) continue;
    d.sortTableBlock[ce] = 0xFFFF;
    d.ShowStatus("Scan Table %d", ce + 1);
    bool found = false;
    // The first table found for the CE is the one used; later candidates
    // do not replace it.
    for (uint32_t local = 0; local < blocks && !found; ++local) {
      if (local % 32 == 0) d.ShowStatus("Scan HJ Table (%d,%d)", ce + 1, local);
      if (Stop()) return giveUp();
      PumpMessages();
      const uint32_t global = d.CeFirstBlock(ce) + local;
      const uint32_t base = global * d.pagesPerBlock * spp;
      if (!d.ReadPages(base, 4, buf.data(), 0)) continue;
      if (std::memcmp(buf.data(), "HJTS", 4) != 0) continue;
      found = true;
      HuaJingTable h;
      std::memcpy(&h, buf.data(), sizeof h);
      d.Log("\tHuaJing Table Information:\r\n");
      d.Log("\t\tManufacturer ID = %02X%02X\r\n", h.maker[0], h.maker[1]);
      d.Log("\t\tDevice ID       = %02X%02X\r\n", h.device[0], h.device[1]);
      d.Log("\t\tSize index      = %02X\r\n", h.sizeIndex);
      d.Log("\t\tChannel index   = %02X\r\n", h.channelIndex);
      d.Log("\t\tTotal blocks    = %02X%02X\r\n", h.totalBlocks[0], h.totalBlocks[1]);
      d.Log("\t\tBad block count = %02X%02X\r\n", h.badCount[0], h.badCount[1]);
      d.Log("\t\t   ==> CheckSum = %08X\r\n", GetLE32(h.checksum));
      d.Log("\t\tDefect Table(%02X):", h.tableId);
      // Entries describe this CE only: a larger count is cut to its blocks.
      uint32_t total = GetBE16(h.totalBlocks);
      if (total > blocks) total = blocks;
      if (big) {
        // The first page of a 4 KB-page block is read whole.
        if (!d.ReadPage4K(base, buf.data(), 0)) std::memset(buf.data(), 0, dataSize);
      }
      uint32_t pos = HUAJING_ENTRIES_OFFSET, page = 0, bad = 0;
      for (uint32_t e = 0; e < total; ++e) {
        if (pos >= dataSize) {
          ++page;
          pos = 0;
          const bool ok = page < d.pagesPerBlock &&
                          (big ? d.ReadPage4K(base + page * spp, buf.data(), 0)
                               : d.ReadPages(base + page * spp, 4, buf.data(), 0));
          if (!ok) std::memset(buf.data(), 0, dataSize);
        }
        const uint8_t v = buf[pos++];
        if (v == 0xFF) {
          CFlashDrive::SetMapBit(d.CeFirstBlock(ce) + e, d.goodBlockMap);
        } else {
          if (bad % 16 == 0) d.Log("\r\n\t");
          d.Log("%04X,", e);
          ++bad;
        }
      }
      d.Log("\r\n\tTotal bad = %d\r\n", bad);
      d.Log("\tEnd Marker [%08X]\r\n", GetBE32(buf.data()));
      d.sortTableBlock[ce] = uint16_t(global);
      d.lastSortTableBlock = int32_t(global);
      d.sortTableCes |= uint8_t(1u << ce);
    }
    // A CE without a table has no verdict: it keeps the map it had, for its
    // own scan.
    if (!found) CopyCeBits(d, ce, saved.data(), d.goodBlockMap);
  }
  if (!d.sortTableCes) return giveUp();
  d.goodBlocks = CountUsable(d);
  return 1;
}

void SafeErase(CFlashDrive& d, const SortingSettings& s) {
  if (d.backupBlock < 0 || d.pagesPerBlock == 0) return;
  d.ShowStatus("SafeErase ...");
  d.Log("\tSafeErase ...\r\n");
  if (!d.sortTableUsed) {
    static const uint32_t kPages[3][4] = {{1, 2, 3, 4}, {3, 5, 7, 9}, {2, 4, 6, 8}};
    const uint32_t* pages = kPages[std::min<uint32_t>(s.id27 & 3, 2)];
    std::vector<uint8_t> buf(PAGE_2K_TRANSFER_SIZE);
    std::vector<uint8_t> map(8192);
    for (int k = 0; k < 4; ++k) {
      if (!d.ReadPages(uint32_t(d.backupBlock) + pages[k] * 4, 4, buf.data(), 1)) return;
      std::memcpy(map.data() + k * 2048, buf.data(), 2048);
    }
    std::memcpy(d.goodBlockMap, map.data(), map.size());
  }
  const uint32_t backup = uint32_t(d.backupBlock) / (uint32_t(d.pagesPerBlock) * 4);
  bool erased = true;
  d.goodBlocks = 0;
  for (int ce = 0; ce < FLASH_MAX_CE; ++ce) {
    const uint32_t blocks = d.blocksPerCe[ce];
    if (!blocks) continue;
    d.goodBlocks += int32_t(blocks + (d.flashMode ? d.extendedBlocksPerCe : 0));
    for (uint32_t i = 0; i < blocks; ++i) {
      if (i % 32 == 0) d.ShowStatus("SafeErase-%d\n(%d/%d)", ce, i, blocks);
      const uint32_t b = d.CeFirstBlock(ce) + i;
      if (b == backup) continue;
      if (!(b < FLASH_MAP_BLOCKS && CFlashDrive::MapBit(b, d.goodBlockMap))) {
        --d.goodBlocks;
      } else if (!d.EraseBlock(b * d.pagesPerBlock * uint32_t(d.pageSizeCode))) {
        erased = false;
        d.NoteEraseFailure(b);
      }
    }
  }
  // "Done" only for a drive that is erased: one whose erase did not take
  // is no safely erased drive.
  if (erased) d.ShowStatus("SafeErase ... Done");
}

int ScanBoot(CFlashDrive& d, bool accessMode3) {
  d.ShowStatus("Scan BOOT");
  static const uint8_t kSig[4] = {0x5A, 0xA5, 0xA5, 0x5A};
  std::vector<uint8_t> buf(PAGE_2K_TRANSFER_SIZE);
  const int32_t start = (d.flashBlocks / 256) * 256 - 1;
  const uint32_t page = d.sortMode == 1 ? 1 : 0;
  for (int32_t n = start; n >= 0 && !Stop(); --n) {
    PumpMessages();
    const uint32_t sector = SectorOf(d, uint32_t(n), page);
    if (!d.ReadPages(sector, 4, buf.data(), 0)) return 0;
    if (std::memcmp(buf.data(), kSig, 4) == 0) {
      // The page stays when the erase fails; whether the controller would
      // still boot from it the drive decides.
      if (!d.EraseBlock(sector)) {
        d.Log("\t### Err: Erase fail at %08X\r\n", sector);
        d.NoteEraseFailure(uint32_t(n));
      }
      d.ResetController();
      d.SetAccessMode(accessMode3 ? 3 : 2);
      d.SetFlashMode(d.flashMode);
      return 1;
    }
  }
  return 0;
}

void MarkUserBadBlocks(CFlashDrive& d, const int32_t* first, const int32_t* last, int count) {
  for (int i = 0; i < count && i < 10; ++i) {
    if (first[i] < 0) break;
    const int32_t lo = first[i];
    const int32_t hi = last[i] < 0 ? lo : last[i];
    d.Log("\t>>> User mark bad[0x%04X ~ 0x%04X]\r\n", lo, hi);
    for (int64_t b = lo; b <= hi && b < d.flashBlocks; ++b) {
      if (b < int64_t(FLASH_MAP_BLOCKS) && CFlashDrive::MapBit(uint32_t(b), d.goodBlockMap)) {
        CFlashDrive::ClearMapBit(uint32_t(b), d.goodBlockMap);
        --d.goodBlocks;
      }
    }
  }
}

}  // namespace qel
