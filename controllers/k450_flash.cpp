// CK450Byte: the steps that establish the good-block map: the flash check,
// the boot check that reloads a stored map, the controller-run scan and safe
// erase (FF 28, results in info page 0xA0), and the BACKUP block.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "controllers/k450_byte.h"
#include "controllers/k450_pages.h"
#include "controllers/k470_byte.h"
#include "drive/backup_block.h"
#include "settings/byte_order.h"
#include "drive/flash_id.h"
#include "drive/storage_host.h"

namespace {

constexpr uint32_t kEntry = 9;
constexpr uint8_t kScanResultPage = 0xA0;

void Sleep(uint32_t ms) {
  if (IStorageHost* h = udisk_Host()) h->Sleep(ms);
}

}  // namespace

int CK450Byte::CheckFlash(bool log) {
  auto say = [&](const char* fmt, auto... args) {
    if (log) Log(fmt, args...);
  };
  uint8_t t[FLASH_ID_TABLE_SIZE];
  bool read = ReadFlashIdTable(t) != 0;
  if (!read) {
    say("\t### Error: Fail to get flash ID-1\r\n");
    Sleep(200);
    read = ReadFlashIdTable(t) != 0;
  }
  if (!read) {
    say("\t### Error: Fail to get flash ID-2\r\n");
    read = ReadFlashIdTable(t) != 0;
  }
  if (!read) {
    say("\t### Error: Fail to get flash ID-3\r\n");
    return 0;
  }

  ceCount = 0;
  extendedBlocksPerCe = 0;
  flashMode = 0;
  std::memset(blocksPerCe, 0, sizeof blocksPerCe);
  stOrHynixFlash = 0;
  intelWorkaroundOff = hynixWorkaroundOff = 0;
  isToshiba = isSamsung = isIntel = isMicron = 0;
  pageSizeCode = 4;
  pagesPerBlock = 0;
  sameFlashId = 1;
  uint8_t first[8];
  std::memcpy(first, t + 1, 8);
  const bool ce0IntelMicron = first[0] == 0x89 || first[0] == 0x2C;
  const qel::FlashExpectation want = qel::FlashExpectationFromSettings();
  uint32_t extendedPerCe = 0;

  for (int ce = 0; ce < FLASH_MAX_CE; ++ce) {
    uint8_t* e = t + kEntry * size_t(ce);
    if (e[0] == 0x55 && e[1] == 0xAA) break;
    const uint8_t maker = e[1];
    if (maker != 0xFF) {
      say("\tCE-%d, Flash ID=%02X-%02X-%02X-%02X-", ce, e[1], e[2], e[3], e[4]);
      say("%02X-%02X-%02X-%02X\r\n", e[5], e[6], e[7], e[8]);
      if (std::memcmp(e + 1, first, ce0IntelMicron ? 5 : 6) != 0) sameFlashId = 0;
    }
    if (maker == 0xFF) continue;  // no chip on this enable
    // ST and Hynix parts whose device code has bits 0-1 set pair their
    // planes j / j+1: the plane workaround is off for them.
    if ((maker == 0x20 || maker == 0xAD) && (e[2] & 3)) hynixWorkaroundOff = 1;
    if ((e[3] & 0x43) == 0x41) intelWorkaroundOff = 1;
    // The maker flags follow each CE in turn.
    stOrHynixFlash = (maker == 0xAD || maker == 0x20) ? 1 : 0;
    isToshiba = (maker == 0x98 || maker == 0x92) ? 1 : 0;
    isSamsung = maker == 0xEC ? 1 : 0;
    isIntel = maker == 0x89 ? 1 : 0;
    isMicron = maker == 0x2C ? 1 : 0;
    const bool doubled = (isSamsung && e[6] != 0) || maker == 0xAD;
    const int m = CK470Byte::DecodeFlashId(e);
    if (m == 0) continue;
    if (!qel::MakerMatches(want.maker, maker)) {
      say("\t### Error: Wrong flash mfr (0x%02X,0x%02X)\r\n", want.maker, maker);
      return 0;
    }
    if (want.sizeMb && want.sizeMb != m) {
      say("\t### Error: Wrong flash size (%dMB,%dMB)\r\n", want.sizeMb, m);
      return 0;
    }
    ++ceCount;
    pageSizeCode = 2 << (e[4] & 3);
    bigBlockFlag = (e[3] & 0x0C) ? 1 : 0;
    bigBlockKind = uint8_t(bigBlockFlag);
    blockSizeKB = 64 << ((e[4] >> 4) & 3);
    diesPerCe = 1 << (e[3] & 3);
    pagesPerBlock = uint16_t(blockSizeKB * 2 / pageSizeCode);
    blocksPerCe[ce] = uint32_t(m) * 1024 / uint32_t(blockSizeKB);
    if (doubled) {
      pageSizeCode *= 2;
      blockSizeKB *= 2;
    }
    if ((maker == 0x92 || maker == 0x98) && (e[5] & 0x02)) extendedPerCe = blocksPerCe[ce] / 64;
  }
  if (want.count && want.count != ceCount) {
    say("\t### Error: Wrong flash count (%d,%d)\r\n", want.count, ceCount);
    return 0;
  }
  DecodeFlashOptions(t);
  // A block is addressed as its CE (block / blocks per CE) and the page in
  // that CE, and the map holds blocks per CE bits for each CE: a block past
  // the normal ones has no CE-page address, and the controller's scan and
  // safe erase never reach it. Such blocks stay out of use.
  flashMode = 0;
  extendedBlocksPerCe = 0;
  if (extendedPerCe) say("\tExtended blocks are not used (%d per CE)\r\n", extendedPerCe);
  hynixMultiChip = (stOrHynixFlash && ceCount > 1) ? 1 : 0;

  uint64_t total = 0;
  for (uint32_t n : blocksPerCe) total += n;
  // The numbering is CE by CE from CE 0: a missing CE in the middle would
  // put the blocks of the next one where the controller does not look.
  for (int ce = 0; ce + 1 < FLASH_MAX_CE; ++ce)
    if (blocksPerCe[ce + 1] && blocksPerCe[ce + 1] != blocksPerCe[ce]) {
      say("\t### Error: CE-%d differs from CE-0\r\n", ce + 1);
      return 0;
    }
  if (total >= 0xFFFF) {
    say("\t### Error: Block number too large to support.\r\n");
    return 0;
  }
  mapBytesPerCe = blocksPerCe[0] / 8;
  blocksPerDie = int32_t(blocksPerCe[0] / uint32_t(std::max(diesPerCe, 1)));
  flashBlocks = int32_t(total);
  goodBlocks = flashBlocks;
  return (pagesPerBlock && pageSizeCode && ceCount) ? 1 : 0;
}

int CK450Byte::ChunkLoop(bool erase) {
  const char* name = erase ? "SafeErase" : "Scan";
  const qel::k450::FlashKind kind = (isSamsung || isIntel || isMicron) ? qel::k450::FlashKind::SamsungIntelMicron
                                    : stOrHynixFlash                   ? qel::k450::FlashKind::HynixSt
                                                                       : qel::k450::FlashKind::Other;
  maxBadPerPlane = 0;
  if (!erase) goodBlocks = flashBlocks;
  std::vector<uint8_t> param(2048), result(512);
  for (int ce = 0; ce < FLASH_MAX_CE; ++ce) {
    const uint32_t n = blocksPerCe[ce];
    if (!n) continue;
    const uint32_t base = CeFirstBlock(ce);
    Log(erase ? "\tSafeErase (%d,%d)\r\n" : "\tScan (%d,%d)\r\n", ce, n);
    int32_t plane[2] = {0, 0};
    for (uint32_t start = 0; start < n; start += qel::k450::SCAN_CHUNK) {
      const uint32_t count = std::min(n - start, qel::k450::SCAN_CHUNK);
      ShowStatus(erase ? "SafeErase-%d\n%4d//%4d" : "Scan-%d\n%4d//%4d", ce, start, n);
      uint8_t sent[qel::k450::SCAN_CHUNK / 8] = {};
      for (uint32_t i = 0; i < count; ++i)
        if (MapBit(base + start + i, goodBlockMap)) sent[i / 8] = uint8_t(sent[i / 8] | 1u << (i % 8));
      if (erase)
        qel::k450::BuildEraseBlock(param.data(), uint8_t(ce), uint16_t(start), uint16_t(count), pagesPerBlock, sent,
                                   (count + 7) / 8);
      else
        qel::k450::BuildScanBlock(param.data(), kind, uint8_t(ce), uint16_t(start), uint16_t(count),
                                  uint32_t(pageSizeCode), pagesPerBlock);
      CommandBlock c = CommandBlock::Vendor(VC_SCAN_ERASE_BLOCKS);
      bool sentOk = false;
      for (int k = 0; k < 3 && !sentOk; ++k) sentOk = SendCommand(c, param.data(), 2048, DATA_OUT) != 0;
      if (!sentOk) {
        Log("\t### Err: Scan (%d,%d) fail\r\n", ce, n);
        return 0;
      }
      CommandBlock r = CommandBlock::Vendor(VC_READ_RAM);
      r[2] = 0x01;
      r[3] = 0x00;
      r[4] = kScanResultPage;
      bool readOk = false;
      for (int k = 0; k < 3 && !readOk; ++k) readOk = SendCommand(r, result.data(), 512, DATA_IN) != 0;
      if (!readOk) {
        Log("\t### Err: %s (%d,%d) read fail\r\n", name, ce, n);
        return 0;
      }
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t b = base + start + i;
        const bool ok = (result[i / 8] >> (i % 8)) & 1;
        // An erase counts only the blocks it was given and lost; a scan
        // starts every block afresh.
        const bool was = erase ? ((sent[i / 8] >> (i % 8)) & 1) != 0 : true;
        if (ok && was) {
          SetMapBit(b, goodBlockMap);
          continue;
        }
        ClearMapBit(b, goodBlockMap);
        if (!was) continue;
        Log(erase ? "\t\tErase failed Block - %d:0x%04X\r\n" : "\t\tOriginal Defect Block - %d:0x%04X\r\n", ce,
            start + i);
        --goodBlocks;
        ++plane[(start + i) & 1];
        if (erase) NoteEraseFailure(b);
      }
    }
    ShowStatus(erase ? "SafeErase-%d\n%4d//%4d" : "Scan-%d\n%4d//%4d", ce, n, n);
    Log("\t\t---> Max Bad of Plane (%d,%d)\r\n", plane[0], plane[1]);
    maxBadPerPlane = std::max({maxBadPerPlane, plane[0], plane[1]});
  }
  Log("\t\t---> Max BAD/DIE = %d\r\n", maxBadPerPlane);
  return 1;
}

bool CK450Byte::HoldsBootPage(uint32_t block) {
  if (block >= uint32_t(std::max(flashBlocks, 0))) return false;
  uint8_t buf[qel::k450::PAGE_BUFFER];
  for (uint32_t p = 0; p < 2 && p < pagesPerBlock; ++p) {
    std::memset(buf, 0xFF, sizeof buf);
    if (!ReadPageK450(CePageAddress(block, p), buf)) continue;
    const uint8_t* data = buf + qel::k450::SPARE;
    // Page A: 55 AA 80 01 with the boot pages' mark 0xA0 in slot 0.
    if (data[0] == 0x55 && data[1] == 0xAA && data[2] == 0x80 && data[3] == 0x01 && buf[0] == 0xA0 && buf[1] == 0 &&
        buf[2] == 0xF0)
      return true;
  }
  return false;
}

void CK450Byte::RootLeftMessage(char* out, size_t size) const {
  const uint32_t b = uint32_t(std::max(bootEraseFailBlock, 0));
  const uint32_t perCe = blocksPerCe[0] ? blocksPerCe[0] : 1;
  std::snprintf(out, size, "ROOT block erase failed - %u:0x%04X", b / perCe, b % perCe);
}

int CK450Byte::ScanAll() { return ChunkLoop(false); }
int CK450Byte::SafeErase() { return ChunkLoop(true); }

int CK450Byte::CheckBoot(bool log) {
  if (log) ShowStatus("Check BOOT");
  std::memset(goodBlockMap, 0xFF, sizeof goodBlockMap);
  uint8_t cis[CIS_PAGE_SIZE];
  if (ReadCis(cis) != 1 || std::memcmp(cis, "USBC", 4) != 0) return 0;
  const uint32_t a = qel::GetLE32(cis + qel::k450::CIS_BACKUP);
  // An address that names no block of this flash is no stored map.
  if (a == 0 || (a & 0xFFFFFF) % pagesPerBlock != 0 || BlockOfAddress(a) >= uint32_t(flashBlocks)) return 0;
  if (log) Log("\tFound Defect Table = %08X(%04X)\r\n", a, a / pagesPerBlock);
  // Quarter 0 is at the first entry of the page order the drive was made
  // with: page 0, page 1 (odd order) or page 2 (the ABL order); each page's
  // spare gives the distance to the next.
  uint8_t buf[qel::k450::PAGE_BUFFER];
  constexpr uint32_t kFirstEntries = 3;
  uint32_t page = 0;
  for (uint32_t q = 0; q < 4; ++q) {
    bool found = false;
    for (uint32_t tries = q == 0 ? kFirstEntries : 1; tries && !found; --tries) {
      if (page >= pagesPerBlock) return 0;
      std::memset(buf, 0xFF, sizeof buf);
      if (ReadPageK450(a + page, buf) && std::memcmp(buf, "BAK", 3) == 0) found = true;
      else if (q == 0) ++page;
    }
    if (!found) return 0;
    std::memcpy(goodBlockMap + 2048 * q, buf + qel::k450::SPARE, 2048);
    if (q < 3) {
      if (buf[16] == 0) return 0;
      page += buf[16];
    }
  }
  goodBlocks = flashBlocks;
  for (int ce = 0; ce < FLASH_MAX_CE; ++ce) {
    for (uint32_t i = 0; i < blocksPerCe[ce]; ++i) {
      if (MapBit(CeFirstBlock(ce) + i, goodBlockMap)) continue;
      --goodBlocks;
      if (log) Log("\t\tOriginal Bad Block - %d:0x%04X\r\n", ce, i);
    }
  }
  if (log) Log("\tDefect Table shows %d Good blocks, %d Bad blocks\r\n", goodBlocks, flashBlocks - goodBlocks);
  backupBlock = int32_t(a);
  return 1;
}

int CK450Byte::WriteBackupPages(uint32_t address) {
  if (backupImage_.size() != 4 * 2048) return 0;
  uint8_t page[qel::k450::PAGE_BUFFER];
  for (uint32_t j = 0; j < 4; ++j) {
    std::memset(page, 0xFF, qel::k450::SPARE);
    std::memcpy(page, "BAK", 3);
    page[16] = uint8_t(pageTable[j + 1] - pageTable[j]);
    std::memcpy(page + qel::k450::SPARE, backupImage_.data() + 2048 * j, 2048);
    if (!WritePageK450(address + pageTable[j], page)) return 0;
  }
  return 1;
}

int CK450Byte::CreateBackup() {
  ShowStatus("Create BACKUP");
  int32_t block;
  if (backupBlock < 0) {
    block = qel::HighestUsableBlock(*this);
  } else {
    block = int32_t(BlockOfAddress(uint32_t(backupBlock)));
    ClearGoodBit(uint32_t(block));
  }
  ShowStatus("Create BACKUP done");
  recordWritten_ = false;
  // Each attempt stores the map as it stands then: on a retry neither the
  // block that refused nor the one now tried is in it (a block taken from
  // the top for the first attempt still is). The attempt stands or falls by
  // its page writes.
  auto write = [&](uint32_t b) {
    backupImage_.assign(goodBlockMap, goodBlockMap + 4 * 2048);
    EraseBlock(b);
    return WriteBackupPages(CePageAddress(b, 0)) != 0;
  };
  auto announce = [&](uint32_t b) {
    Log("\t==>Write BACKUP block = %08X(%04X)\r\n", CePageAddress(b, 0), b);
  };
  block = qel::WriteBackupFromTop(*this, block, write, announce);
  // No block took the map: there is no BACKUP block to name.
  backupBlock = block < 0 ? -1 : int32_t(CePageAddress(uint32_t(block), 0));
  if (block < 0) return 0;
  ShowStatus("Create BACKUP OK");
  return 1;
}
