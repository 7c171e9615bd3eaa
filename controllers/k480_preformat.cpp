// The low-level format of CK480Byte: capacity, zones (windows) and their
// tables of block pairs, the boot block pair, the ISP code, the defect table
// and the CIS. Every exception thrown inside (allocator exhaustion, the
// layout checks) ends it with code 25.
#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "controllers/k480_allocator.h"
#include "controllers/k480_bits.h"
#include "controllers/k480_byte.h"
#include "settings/byte_order.h"
#include "drive/dos_format.h"

namespace {

constexpr uint32_t kRecordSize = 2048;
constexpr uint32_t kRootTableSize = 1024;
constexpr uint32_t kTablePages = 16;
constexpr uint32_t kTypeBArea = 3072;
constexpr uint32_t kTypeBLimit = 0x400;
constexpr uint32_t kMaxEntries = 1024;

struct AllowedRow {
  uint32_t upTo;
  int32_t allowed;
};
constexpr AllowedRow kAllowedBad[] = {
    {2076, 116},   {2084, 124},   {4100, 184},   {4148, 232},   {4152, 236},   {4168, 252},   {8200, 372},
    {8296, 468},   {8304, 476},   {8336, 508},   {16400, 748},  {16592, 940},  {16608, 956},  {16672, 1020},
    {32800, 1500}, {33184, 1884}, {33216, 1916}, {33344, 2044}, {65600, 3004}, {66368, 3388}, {66432, 3452},
};


}  // namespace

void K480CutRootTable(const uint8_t* table, uint8_t* out) {
  for (int part = 0; part < 2; ++part) {
    uint8_t unit[64];
    std::memcpy(unit, table + 48 * part, 48);
    std::memset(unit + 48, 0xFF, 16);
    for (int k = 0; k < 8; ++k) std::memcpy(out + 512 * part + 64 * k, unit, 64);
  }
}

int CK480Byte::SplitSurplusBlocks(int32_t available, int32_t needed, int32_t* units) {
  if (interleaveMode == 1) return available;
  if (interleaveMode == 2) throw std::runtime_error("not implement yet");
  const int32_t diff = available - needed;
  if (diff <= 0) return 0;
  static constexpr int32_t kSteps[5][2] = {{11, 5}, {9, 4}, {7, 3}, {5, 2}, {3, 1}};
  for (const auto& s : kSteps) {
    if (diff >= s[0]) {
      *units += s[1];
      return diff - 2 * s[1];
    }
  }
  return diff;
}

int32_t CK480Byte::AllowedBadBlocks(uint32_t total, int32_t, int32_t systemBlocks) const {
  for (const AllowedRow& r : kAllowedBad)
    if (total <= r.upTo) return r.allowed - (systemBlocks - 4);
  return 3548 - (systemBlocks - 4);
}

K480LayoutForm CK480Byte::LayoutForm() const {
  K480LayoutForm f;
  f.systemBlocks = SystemBlockCount();
  f.pagesUsed = pagesPerBlock ? pagesPerBlock : 128;
  return f;
}

CK480Byte::WindowPlace CK480Byte::PlaceWindow(int i) const {
  const int dies = DieCount();
  if (dies == 4) return {i / 8, (i % 8) / 2, true};
  if (bigDie) return {i / (2 * dies), dies == 2 ? ((i % 4) < 2 ? 1 : 0) : 1, false};
  if (dies == 2) return {i / 2, (i % 2) == 0 ? 1 : 0, false};
  return {i, 1, false};
}

int CK480Byte::Preformat() { return PreformatWith<CBlockAllocator>(); }

template <class Allocator>
int CK480Byte::PreformatWith() {
  try {
    ShowStatus("LLF start ...");
    interleaveMode = 0;
    superPageSectors = 2 * pageSizeCode;
    planeWays = 2;
    Log("\t==> 2-Plane mode\r\n");

    std::optional<Allocator> allocator;
    if constexpr (std::is_same_v<Allocator, CBlockAllocator_D3>) {
      allocator.emplace(interleaveMode, dieRanges[0][0], dieRanges[0][1], dieRanges[1][0], dieRanges[1][1],
                        uint32_t(mapRowBytes), PageStride(), DrivesSlot());
    } else {
      allocator.emplace(interleaveMode, dieRanges[0][0], dieRanges[0][1], dieRanges[1][0], dieRanges[1][1],
                        uint32_t(mapRowBytes), DrivesSlot());
    }
    Allocator& alloc = *allocator;
    const K480LayoutForm form = LayoutForm();
    const int32_t S = form.systemPerWindow;  // blocks each window keeps
    for (int c = 0; c < FLASH_MAX_CE; ++c)
      if (blocksPerCe[c]) alloc.LoadZone(c, MapRow(c));
    const int vendor = ConfiguredVendorMode();
    SetVendorMode(vendor);

    const PreformatOptions& po = g_preformatOptions;
    const MpSettings& mp = g_mpSettings;
    const int32_t R = form.systemBlocks;
    const int64_t unit = int64_t(form.pagesUsed) * pageSizeCode;  // sectors per block
    const int32_t zone0 = windowBlocks > 0 ? windowBlocks : 1908;
    const int64_t estimateBlocks = std::max<int64_t>(0, int64_t(goodBlocks) - S * (goodBlocks / zone0) - R);
    int64_t total = estimateBlocks * unit;
    bool fixed = false;
    auto failMsg = [&](uint8_t code, const char* text) {
      StoreErrorMsg(code, text);
      Log("\r\n");
      return 0;
    };

    const int32_t id19 = int32_t(po.ID19);
    if (id19 > 0) {
      fixed = true;
      Log("\t=>Fixed Card Size Enable, override to %d Blocks(%d MB)\r\n", id19, int64_t(id19) * unit / 2048);
      if (id19 > estimateBlocks) return failMsg(8, "ID19 setting too large.");
      total = int64_t(id19) * unit;
    } else if (id19 < 0) {
      fixed = true;
      const uint32_t s = qel::k480::SizeToSectors(uint32_t(-int64_t(id19)), 1, mp.FAT32, mp.ID45, uint32_t(superPageSectors));
      if (int64_t(s) > total) return failMsg(8, "ID19 setting too large.");
      total = s;
      Log("\t=>Fixed Card Size Enable, override to %d MB(%d sectors)\r\n", -int64_t(id19), s);
    }
    for (int k = 0; k < 20 && mp.DiskSize[k] != 0; ++k) {
      const int64_t want = int64_t(mp.DiskSize[k]) * 2048 + 128;
      if (want > total) continue;
      total = want;
      fixed = true;
      Log("\t=> AutoDiskSize-%d = %d MB(%d)\r\n", k, mp.DiskSize[k], total);
      break;
    }
    if (mp.ID53 && mp.ID45) {
      uint32_t cap = uint32_t(std::min<int64_t>(int64_t(flashBlocks) * unit, 0xFFFFFFFF));
      const int r = udisk_GetClipCapacity(&cap, uint32_t(superPageSectors));
      if (r == 0) {
        total = cap;
        fixed = true;
      } else if (r == 1) {
        return failMsg(8, "No support capacity for this group of XP format.");
      }
    }

    const int32_t dies = DieCount();
    const int32_t k = bigDie ? 2 : 1;
    const int32_t W = ceCount * dies * k;
    if (W <= 0) throw std::runtime_error("not enought block");
    // The zone-table pages hold 16 windows (32 with four dies); a layout
    // with more has nowhere to keep the rest and the firmware could not
    // map them.
    if (W > int32_t(kTablePages) * (dies == 4 && !form.tablePerWindow ? 2 : 1)) throw std::runtime_error("not enought block for zone table");
    int32_t good = goodBlocks;
    int32_t maxWin = 0;
    if (!fixed && po.ID17 == 0) {
      int32_t allowed = AllowedBadBlocks(uint32_t(flashBlocks), W, R);
      if (po.ID18) allowed = int32_t(po.ID18);
      Log("\tMax. Bad Block Allowed = %d(%d)\r\n", allowed, flashBlocks - good);
      if (flashBlocks - good > allowed) {
        Log("\t### Error: Too many bad block.\r\n");
        errorCode = 8;
        return 0;
      }
      good = flashBlocks - allowed;
      const int32_t D = good - R - S * W;
      if (D <= 0) {
        Log("\t### Error: Too many bad block.\r\n");
        errorCode = 8;
        return 0;
      }
      maxWin = (D / W) & ~1;
      total = int64_t(D) * unit;
    } else if (po.ID17 != 0) {
      const int32_t D = good - R - S * W;
      if (D <= 0) {
        Log("\t### Error: Too many bad block.\r\n");
        errorCode = 8;
        return 0;
      }
      total = int64_t(D) * unit;
      maxWin = ((D / W) & ~1) + 2;
      maxWin = std::min<int32_t>(maxWin, 2 * (int32_t(blocksPerCe[0]) / (dies * k) / 2 - maxBadPerPlane) - 48 - R);
      maxWin = std::min<int32_t>(maxWin, (flashBlocks - R - S * W) / (dies * k) / ceCount -
                                             2 * maxBadPerPlane - 1);
      maxWin &= ~1;
    } else {
      const int64_t needed = total / unit;
      if (R + S * W + needed > good) {
        Log("\t### Error: Too many bad block.\r\n");
        errorCode = 8;
        return 0;
      }
      maxWin = int32_t((needed / W) & ~1) + 2;
    }
    maxWin = std::min(maxWin, form.maxWindows);
    if (maxWin <= 0) throw std::runtime_error("not enought block");
    windowBlocks = maxWin;

    const int64_t maxLba = int64_t(W) * maxWin * unit - 64;
    if (total > maxLba) {
      Log("\tAdjust Max LBA = %ld, %ld\r\n", total, maxLba);
      total = maxLba;
    }
    totalSectors = uint32_t(std::clamp<int64_t>(total, 0, 0xFFFFFFFF));
    Log("\tMaxWindows=%d/%d, MaxLBA=%ld, Size=%d MB\r\n", W, maxWin, totalSectors, totalSectors / 2048);

    if (mp.ID45) {
      const K480LunSizes l = ComputeLunSizes();
      uint32_t cap = l.publicArea, fatSectors = 0;
      uint16_t reserved = 0;
      if (!udisk_GetFat32Layout(&cap, &fatSectors, &reserved, uint32_t(superPageSectors)))
        return failMsg(8, "No support capacity for XP format.");
      totalSectors = cap;
    }

    const int32_t room = ((flashBlocks - R - S * W) / (dies * k) / ceCount - maxWin) / 2;
    Log("\tMax BAD of one plane is %d (%d),%d,%d,%d\r\n", maxBadPerPlane, room, flashBlocks, dies, ceCount);
    if (maxBadPerPlane > room) {
      errorCode = 43;
      return 0;
    }

    const uint32_t entrySize = turboCapable ? 6 : 3;
    std::vector<uint8_t> rootA(kRootTableSize, 0xFF), rootB(kRootTableSize, 0xFF);
    alloc.MarkBlockUsed(0, 0);
    if (!AllocateBootBlocks(alloc)) return 0;
    if (asicCode >= 0xB2) {
      SetVendorMode(0);
      FillSpareMarker(K480_MARK_DEFECT);
      if (!WriteDefectTable(alloc)) return 0;
      SetVendorMode(vendor);
    }

    // The zone tables: 16 pages of windows (two windows a page with four
    // dies), or a 4 KB table of its own for every window.
    const uint32_t tableBytes = form.tablePerWindow ? K480_HALF_PAGE_DATA : 2 * kMaxEntries;
    std::vector<uint8_t> tables(size_t(kTablePages) * K480_PAGE_DATA, 0xFF);
    std::vector<uint8_t> root(K480_PAGE_DATA), record(kRecordSize);
    for (int32_t i = 0; i < W; ++i) {
      std::memset(root.data(), 0xFF, root.size());
      const WindowPlace place = PlaceWindow(i);
      const uint32_t fromStart = place.fourDies ? dieRanges[place.range][0] : 0;
      const uint32_t fromEnd = place.fourDies ? dieRanges[place.range][1] : 0;
      uint8_t refA[3], refB[3];
      if (place.fourDies) {
        alloc.get6Byte_TypeC(place.zone, refA, fromStart, fromEnd);
        alloc.get6Byte_TypeC(place.zone, refB, fromStart, fromEnd);
      } else {
        alloc.get6Byte_TypeC(place.zone, refA, place.range);
        alloc.get6Byte_TypeC(place.zone, refB, place.range);
      }
      std::memcpy(rootA.data() + size_t(i) * entrySize, refA, 3);
      std::memcpy(rootB.data() + size_t(i) * entrySize, refB, 3);
      int32_t count = place.fourDies ? alloc.GetBlocksWithRollback(place.zone, fromStart, fromEnd)
                                     : alloc.GetBlocksWithRollback(place.zone, place.range);
      alloc.SubtractTypeBCount(form.subtractSplitPairs, &count);
      if (bigDie && (i % 2) == 0) count /= 2;

      extraUnits = 3;
      const int32_t dataWindows = maxWin / planeWays;
      if (dataWindows + 12 > count - 10) throw std::runtime_error("not enought block for d-block + min_algorithm_need");
      int32_t extra = SplitSurplusBlocks(count - 10, dataWindows + 2, &extraUnits);
      uint16_t n = uint16_t(extra + 2 * (extraUnits - 2) + dataWindows);
      const uint32_t cut = form.cutTableTo1024 ? kMaxEntries : tableBytes / 2;
      if (n > cut) {
        extra -= n - int32_t(cut);
        n = uint16_t(cut);
      }
      uint16_t base = uint16_t(planeWays * n);
      if (base < maxWin + 2 * planeWays) throw std::runtime_error("not enought block");
      const bool high = i >= 16 && !turboCapable;
      if (high) base = uint16_t(base + 0x1000);

      FillSpareMarker(K480_MARK_ROOT);
      std::memset(record.data(), 0xFF, record.size());
      for (int e = 0; e < form.recordEntries; ++e) {
        if (place.fourDies) alloc.GetEntry8From(place.zone, record.data() + 8 * e, fromStart, fromEnd);
        else alloc.GetEntry8(place.zone, record.data() + 8 * e, place.range);
      }
      for (int e = 0; e < 8; ++e) record[128 + e] = uint8_t(e);
      record[160] = uint8_t(place.zone);
      record[161] = dies >= 2 ? uint8_t(((i % (zonesPerDie * dies)) / std::max(zonesPerDie, 1)) << 4) : 0;
      record[162] = 8;
      record[163] = uint8_t(extraUnits);
      record[164] = record[165] = 0;
      record[166] = high ? 16 : 0;
      record[167] = 0;
      qel::PutBE16(&record[168], base);
      qel::PutBE16(&record[170], uint16_t(extra));
      record[172] = 8;
      if (place.fourDies) alloc.GetEntry6From(place.zone, &record[183], fromStart, fromEnd);
      else alloc.GetEntry6(place.zone, &record[183], place.range);
      record[201] = record[202] = 0;
      bootHeader.Serialize(&record[1024]);
      std::memcpy(&record[1088], PageMap(), 64);

      uint8_t* table = form.tablePerWindow ? tables.data() + size_t(i) * tableBytes
                                           : tables.data() + size_t(i % 16) * K480_PAGE_DATA + (i >= 16 ? 4096 : 0);
      for (uint32_t j = 0; j < n; ++j) {
        uint8_t entry[2];
        const int adjacent = place.fourDies ? alloc.GetPairEntryFrom(place.zone, entry, fromStart, fromEnd)
                                            : alloc.GetPairEntry(place.zone, entry, place.range);
        if (!adjacent) {
          if (base >= kTypeBLimit) throw std::runtime_error("not enought typeb");
          if (base == 0x2FE) base = 0x300;
          qel::k480::EncodeBlockRef(base, entry);
          std::memcpy(root.data() + kTypeBArea + base, alloc.SplitRecord(), 3);
          base = uint16_t(base + 3);
        }
        std::memcpy(table + 2 * j, entry, 2);
      }
      std::memcpy(&record[189], refA, 3);
      std::memcpy(&record[195], refB, 3);
      std::memcpy(root.data(), record.data(), 1024);
      std::memset(root.data() + 4096, 0x00, std::clamp<uint32_t>(form.rootZeroEnd, 4096, 7168) - 4096);
      std::memcpy(root.data() + 7168, record.data() + 1024, 1024);
      WritePage(CBlockAllocator::DecodeBlockAddress(refA), root.data(), spareBuffer);
    }

    bootHeader.windowCount = uint8_t(W);
    uint8_t ceTable[1024], mapTable[1024], program[1024], bootA[1024], bootB[1024];
    ReplicateCeTable(ceTable);
    ReplicatePageMap(mapTable);
    BuildProgramTable(program);
    K480CutRootTable(rootA.data(), bootA);
    K480CutRootTable(rootB.data(), bootB);
    SetVendorMode(0);
    FillSpareMarker(K480_MARK_BOOT);
    WriteBootPages(ceTable, mapTable, bootA, bootB, program);
    SetVendorMode(vendor);

    ShowStatus("Write RST");
    for (int32_t s = 0; s < std::min<int32_t>(W, int32_t(kTablePages)); ++s) {
      if (form.tablePerWindow) {
        std::vector<uint8_t> page(K480_PAGE_DATA, 0xFF);
        std::memcpy(page.data(), tables.data() + size_t(s) * tableBytes, tableBytes);
        WritePage(uint32_t(bootHeader.thisBlock) + SlotPage(K480_SLOT_TABLES + s), page.data(), spareBuffer);
        WritePage(bootHeader.partnerBlock + SlotPage(K480_SLOT_TABLES + s), page.data(), spareBuffer);
        continue;
      }
      const uint8_t* page = tables.data() + size_t(s) * K480_PAGE_DATA;
      WriteTablePage(uint32_t(bootHeader.thisBlock) + SlotPage(K480_SLOT_TABLES + s), page);
      WriteTablePage(bootHeader.partnerBlock + SlotPage(K480_SLOT_TABLES + s), page);
    }

    if (!DownloadIspCode()) {
      Log("### Error: ISP code install failed.\r\n");
      errorCode = 60;
      return 0;
    }

    SetVendorMode(0);
    if (asicCode >= 0xB2) {
      WriteDefectSignature();
    } else {
      const uint32_t blocks[2] = {uint32_t(bootHeader.thisBlock), bootHeader.partnerBlock};
      for (uint32_t b : blocks) {
        WritePage(b + SlotPage(K480_SLOT_DEFECT_SIGNATURE), goodBlockMap, spareBuffer);
        WritePage(b + SlotPage(K480_SLOT_BACKUP2), goodBlockMap + K480_PAGE_DATA, spareBuffer);
      }
    }
    SetVendorMode(vendor);

    const uint32_t cisPage = CBlockAllocator::DecodeBlockAddress(bootHeader.rootEntry);
    CreateCis(pageBuffer);
    FillSpareMarker(K480_MARK_CIS);
    WritePage(cisPage, pageBuffer, spareBuffer);
    Log("\t=== Preformat Done ===\r\n");
    return 1;
  } catch (const std::exception& e) {
    Log("\t### Err: Preformat Abort ###\r\n");
    Log("\t%s\r\n", e.what());
    errorCode = 25;
    preformatAborted = 1;
    return 0;
  }
}

template int CK480Byte::PreformatWith<CBlockAllocator>();
template int CK480Byte::PreformatWith<CBlockAllocator_D3>();
