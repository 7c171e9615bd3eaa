// Where a K480 drive keeps its good-block map between productions (the
// Defect Table block with its signature in both boot blocks, or the BACKUP
// table of chips 0xB0/0xB1), the check that finds it again, and the
// sorting-board tables that grading equipment leaves on the flash.
#include <algorithm>
#include <memory>
#include <new>

#include "settings/mp_settings.h"
#include "controllers/k480_allocator.h"
#include "controllers/k480_byte.h"
#include "settings/byte_order.h"
#include "drive/pump.h"

namespace {
constexpr char kDefectSignature[] = "VD T291 DEFECT!!";
constexpr char kSortingSignature[] = "VD T290 SORTING ";
constexpr size_t kSignatureLength = 16;
constexpr uint32_t kSearchRanges[5] = {0, 128, 256, 512, 1024};
constexpr uint32_t kSearchSpan = 64;
constexpr uint32_t kSortingRowsOffset = 2048;

bool HoldsFamilyDefectTable(uint8_t chip) { return chip >= 0xB2; }
}  // namespace

template <class Allocator>
int CK480Byte::WriteDefectTable(Allocator& a) {
  if (!AllocateBootBlock(a, &defectTableBlock)) {
    Log("   ### Err: Defect Table Block can not be allocated\r\n");
    errorCode = 44;
    return 0;
  }
  Log("\tDefect Table Block=0x%04X\r\n", defectTableBlock / PageStride());
  for (int c = 0; c < FLASH_MAX_CE; ++c) {
    if (!blocksPerCe[c]) continue;
    std::memset(pageBuffer, 0xFF, sizeof pageBuffer);
    std::memcpy(pageBuffer, MapRow(c), size_t(mapRowBytes));
    WritePage(defectTableBlock + SlotPage(2 * c), pageBuffer, spareBuffer);
  }
  return 1;
}

template int CK480Byte::WriteDefectTable(CBlockAllocator&);
template int CK480Byte::WriteDefectTable(CBlockAllocator_D3&);

int CK480Byte::WriteDefectSignature() {
  std::memset(pageBuffer, 0xFF, sizeof pageBuffer);
  uint8_t rec[64];
  std::memset(rec, 0xFF, sizeof rec);
  std::memcpy(rec, kDefectSignature, kSignatureLength);
  qel::PutBE32(rec + 16, defectTableBlock);
  for (int k = 0; k < 16; ++k) std::memcpy(pageBuffer + 64 * k, rec, 64);
  WritePage(uint32_t(bootHeader.thisBlock) + SlotPage(K480_SLOT_DEFECT_SIGNATURE), pageBuffer, spareBuffer);
  return WritePage(bootHeader.partnerBlock + SlotPage(K480_SLOT_DEFECT_SIGNATURE), pageBuffer, spareBuffer);
}

int CK480Byte::ReadDefectSignature(const uint8_t* page) {
  if (std::memcmp(page, kDefectSignature, kSignatureLength) != 0) return 0;
  defectTableBlock = qel::GetBE32(page + 16);
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[K480_PAGE_WIRE]);
  if (!buf) return 0;
  for (int c = 0; c < FLASH_MAX_CE; ++c) {
    if (!blocksPerCe[c]) continue;
    if (!ReadPage(defectTableBlock + SlotPage(2 * c), buf.get()) || buf[K480_PAGE_DATA] != K480_MARK_DEFECT) return 0;
    std::memcpy(MapRow(c), buf.get(), size_t(mapRowBytes));
  }
  return 1;
}

int CK480Byte::CheckBootMap(uint8_t map[64]) {
  std::memcpy(map, PageMap(), 64);
  return 1;
}

int CK480Byte::CheckBoot(int verbose) {
  if (verbose) ShowStatus("Check BOOT");
  SetVendorMode(0);
  std::memset(goodBlockMap, 0xFF, sizeof goodBlockMap);
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[K480_PAGE_WIRE]);
  if (!buf) {
    qel::ShowFatalMessage("### Err: Memory Allocation(Find backup), please call VD ###");
    return 0;
  }
  uint8_t map[64];
  if (!CheckBootMap(map)) return 0;
  bool found = false, backupTaken = false;
  for (uint32_t d : kSearchRanges) {
    for (uint32_t b = d; b < d + kSearchSpan; ++b) {
      const uint32_t page = b * 128 + map[K480_SLOT_DEFECT_SIGNATURE];
      if (!ReadPage(page, buf.get()) || buf[K480_PAGE_DATA] != K480_MARK_BOOT) continue;
      if (verbose) Log("\tFound BACKUP Table (%08X-%04X)\r\n", page, SearchUnitBlock(b));
      found = true;
      if (backupTaken) goto done;
      if (HoldsFamilyDefectTable(asicCode) && ReadDefectSignature(buf.get())) {
        if (verbose)
          Log("\tDefect Table (%08X-%04X)\r\n", defectTableBlock, defectTableBlock / PageStride());
        goto done;
      }
      std::memcpy(goodBlockMap, buf.get(), K480_PAGE_DATA);
      if (ReadPage(b * 128 + map[K480_SLOT_BACKUP2], buf.get()))
        std::memcpy(goodBlockMap + K480_PAGE_DATA, buf.get(), K480_PAGE_DATA);
      backupTaken = true;
    }
  }
done:
  if (!found) {
    if (verbose) Log("\t--> ROOT is not found\r\n");
    return 0;
  }
  RecountGoodFromMap(verbose != 0);
  if (verbose) Log("\tDefect Table shows %d Good blocks, %d Bad blocks\r\n", goodBlocks, flashBlocks - goodBlocks);
  return 1;
}

int CK480Byte::SearchSortingBoardTable() {
  ShowStatus("Search DEFECT ...");
  Log("\tSearching SORTING BOARD table ...\r\n");
  SetVendorMode(0);
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[K480_PAGE_WIRE]);
  if (!buf) return 0;
  int group = 1, expected = ceCount, found = 0;
  static constexpr uint32_t kPages[3] = {0, 1, 3};
  for (int c = 0; c < ceCount && group > 0; c += group) {
    if (!blocksPerCe[c]) continue;
    bool hit = false;
    for (uint32_t d : kSearchRanges) {
      ShowStatus("Search DEFECT ... %d:%d", c, d);
      for (uint32_t b = d; b < d + kSearchSpan && !hit; ++b) {
        for (uint32_t p : kPages) {
          if (hit) break;
          if (!ReadPage(uint32_t(c) << 24 | (b * 128 + p), buf.get())) continue;
          for (int slot = 0; slot < 32; ++slot) {
            if (std::memcmp(buf.get() + 64 * slot, kSortingSignature, kSignatureLength) != 0) continue;
            if (c == 0 && buf[18] < 3) {
              expected = g_mpSettings.SortFlash;
              // No sorted flash at all would divide by zero, and a group
              // whose rows do not fit the page after byte 2048 has no map
              // for its last CEs: both are as wrong a count as one the CEs
              // cannot be split into.
              const uint32_t room = (K480_PAGE_DATA - kSortingRowsOffset) / uint32_t(mapRowBytes);
              group = g_mpSettings.SortFlash ? ceCount / g_mpSettings.SortFlash : 0;
              if (group == 0 || uint32_t(group) > room) {
                Log("\tWrong # of sorted flash - %d\r\n", g_mpSettings.SortFlash);
                Log("\t--> Not Found\r\n");
                return 0;
              }
            }
            Log("\t--> Found at CE%d-(%04X-%d:%d)\r\n", c, SearchUnitBlock(b), p, slot);
            for (int r = 0; r < group && c + r < FLASH_MAX_CE; ++r)
              std::memcpy(MapRow(c + r), buf.get() + kSortingRowsOffset + size_t(r) * size_t(mapRowBytes),
                          size_t(mapRowBytes));
            SetMapBlock(c, SearchUnitBlock(b), false);
            ++found;
            hit = true;
            break;
          }
        }
      }
      if (hit) break;
    }
  }
  if (found != expected) {
    Log("\t--> Not Found\r\n");
    return 0;
  }
  RecountGoodFromMap(true);
  Log("\tDefect Table shows %d Good blocks, %d Bad blocks\r\n", goodBlocks, flashBlocks - goodBlocks);
  return 1;
}
