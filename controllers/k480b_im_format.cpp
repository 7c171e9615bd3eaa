// The low-level format of CK480B_IM: capacity and logical blocks per
// window, then per window a table of units from CBlockAllocator_IM with the
// split pairs recorded in the window's own page, the boot block pair, the
// zone tables, the ISP code, the defect table (or the BACKUP table of chips
// 0xB0 and 0xB1) and the CIS. Every exception ends it with code 25.
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "settings/result_codes.h"
#include "controllers/k480_allocator.h"
#include "controllers/k480_allocator_im.h"
#include "controllers/k480_bits.h"
#include "controllers/k480b_im.h"
#include "settings/byte_order.h"
#include "drive/dos_format.h"

namespace {

constexpr uint32_t kHeaderBytes = 2048;
constexpr uint32_t kTableBytes = 4096;
// The limit is shared by the table buffer, the 16 table slots in the boot header and the root
// entries, so raising it alone would overrun them.
constexpr uint32_t kMaxWindows = 16;
constexpr uint32_t kMaxEntries = 1024;
// Bytes 3072 to 4095 of a window's page hold its split-pair records. The running offset t in
// Preformat counts from the start of this area, not of the page.
constexpr uint32_t kRecordArea = 3072;
constexpr uint32_t kRecordAreaSize = 1024;

// These are block numbers, tried in order. Block 64 of 256 pages begins at the same page as block
// 128 of 128 pages, so both tables agree with the places CheckBoot searches. The first range
// starts at 1 because Preformat marks block 0 as used.
constexpr uint32_t kPlaces256[5][2] = {{1, 32}, {64, 96}, {128, 160}, {256, 288}, {512, 544}};
constexpr uint32_t kPlaces[5][2] = {{1, 64}, {128, 192}, {256, 320}, {512, 576}, {1024, 1088}};

struct AllowedRow {
  uint32_t upTo;
  int32_t wide, other;  // 256 pages per block, any other
};
constexpr AllowedRow kAllowed[] = {
    {2048, 84, 176}, {4096, 176, 176}, {8192, 360, 360}, {16384, 728, 728}, {32768, 1464, 1464}};

// The first row that reaches the total applies, so 4096 blocks allow 176 and 4097 allow 360. Page
// count matters just for totals up to 2048 or above 32768.
int32_t AllowedBad(uint32_t total, bool wide) {
  for (const AllowedRow& r : kAllowed)
    if (total <= r.upTo) return wide ? r.wide : r.other;
  return wide ? 1464 : 2936;
}

}  // namespace

int CK480B_IM::SplitSurplusBlocks(int32_t available, int32_t needed, int32_t* units) const {
  // needed is cut to 16 bits before the subtraction, and a zero or negative difference returns 0
  // without touching units.
  const int32_t diff = available - int32_t(uint16_t(needed));
  if (diff <= 0) return 0;
  static constexpr int32_t kSteps[5][2] = {{11, 5}, {9, 4}, {7, 3}, {5, 2}, {3, 1}};
  // Each added unit uses two of the surplus and at least one is left over: 12 adds 5 units and
  // returns 2, 4 adds one and returns 2, and 2 is returned as it is. At most five units are added
  // per call.
  for (const auto& s : kSteps) {
    if (diff >= s[0]) {
      *units += s[1];
      return diff - 2 * s[1];
    }
  }
  return diff;
}

CK480B_IM::Place CK480B_IM::PlaceWindow(int32_t w) const {
  const int32_t D = DieCount(), S = zonesPerDie > 0 ? zonesPerDie : 1;
  if (pairUnits) {
    if (bigDie) {
      // Windows fill one die's zones, then the next die, then the next chip enable. With two dies
      // of two zones, windows 0 and 1 lie in range A of zone 0, 2 and 3 in range B, and window 5
      // in range A of zone 1. External interleave joins two chip enables, so the zone number
      // doubles.
      int zone = w / (D * S);
      if (interleaveMode == 2) zone *= 2;
      const int range = D == 2 ? ((w % (D * S)) / S == 0 ? K480_RANGE_A : K480_RANGE_B) : K480_RANGE_A;
      return {zone, range};
    }
    if (interleaveMode == 2) return {2 * (w / 2), K480_RANGE_A};
    if (D == 2) return {w / 2, (w % 2) == 0 ? K480_RANGE_A : K480_RANGE_B};
    return {w, K480_RANGE_A};
  }
  // Older chips with big dies put two successive windows on the same die: 0 and 1 in range A, 2
  // and 3 in range B. Preformat relies on this when it halves the available count for even
  // windows.
  if (bigDie) return {w / (2 * D), D == 2 ? ((w / 2) % 2 == 0 ? K480_RANGE_A : K480_RANGE_B) : K480_RANGE_A};
  return {w / D, D == 2 ? ((w % 2) == 0 ? K480_RANGE_A : K480_RANGE_B) : K480_RANGE_A};
}

int CK480B_IM::AllocateBootBlockIm(CBlockAllocator_IM& a, uint32_t* pageAddress) {
  // Only chip enable 0 is tried, and the first range that yields a block ends the search. The
  // caller runs this twice, for the boot block and its partner.
  for (const auto& r : pagesPerBlock == 256 ? kPlaces256 : kPlaces)
    if (a.GetBlockAddress(0, r[0], r[1], pageAddress)) return 1;
  return 0;
}

int CK480B_IM::AllocateBootBlocksIm(CBlockAllocator_IM& a) {
  BootBlockHeader& h = bootHeader;
  const PreformatOptions& po = g_preformatOptions;
  const MpSettings& mp = g_mpSettings;
  h.ceMode = 3;
  h.clusterAlign = GetClusterAlignment(totalSectors);
  h.flags = interleaveMode == 2 ? 0x04 : 0;
  // Preformat has already replaced windowBlocks with the final window size, so this must not be
  // called before that. Older chips store half of it, as they do with planeWays.
  h.maxWindows = uint16_t(pairUnits ? windowBlocks : windowBlocks / 2);
  h.windowParam = uint8_t(windowParam);
  h.planeWays = uint8_t(pairUnits ? planeWays : planeWays / 2);
  // A page count of 256 would turn into 0 in this byte, so 128 is stored and flag 0x08, set
  // further down, marks the larger block.
  h.pagesPerBlock = uint8_t(pagesPerBlock == 256 ? 128 : pagesPerBlock);
  h.slot20Page = uint8_t(SlotPage(K480_SLOT_ISP1));
  h.slot21Page = uint8_t(SlotPage(K480_SLOT_ISP2));
  h.slot22Page = uint8_t(SlotPage(K480_SLOT_ISP3));
  h.slot23Page = uint8_t(SlotPage(K480_SLOT_ISP4));
  if (asicCode >= 0xB4) h.extraIspPage = uint8_t(SlotPage(K480_SLOT_EXTRA_ISP));
  h.slot3Page = 0;
  uint32_t first = 0, partner = 0;
  if (!AllocateBootBlockIm(a, &first) || !AllocateBootBlockIm(a, &partner)) {
    Log("   ### Err: ROOT Block can not be allocated\r\n");
    errorCode = RESULT_NO_BOOT_BLOCK;
    return 0;
  }
  h.thisBlock = first;
  h.partnerBlock = partner;
  std::memset(h.rootEntry, 0, sizeof h.rootEntry);
  // This takes the blocks for the CIS from the allocator before the windows use it up. Preformat
  // decodes the address from rootEntry when it writes the CIS as its last page.
  a.get6Byte_TypeC(0, h.rootEntry, K480_RANGE_A);
  h.constant12 = 0x12;
  h.fatHint = 0;
  // The limits are in 512-byte sectors: 4194304 is 2 GB, 16777216 is 8 GB, 33554432 is 16 GB and
  // 67108864 is 32 GB. A 4 GB drive gets 4 on 256-page flash and 3 on 128-page flash; the latter
  // keeps 0 from 16 GB up to 32 GB.
  if (totalSectors >= 67108864u && superPageSectors >= 128) h.fatHint = 6;
  if (!mp.ID45 && ((totalSectors >= 4194304u && totalSectors < 67108864u) || (mp.FAT32 == 1 && totalSectors < 4194304u))) {
    if (pagesPerBlock == 256) h.fatHint = totalSectors >= 16777216u ? 5 : 4;
    else if (totalSectors < 33554432u) h.fatHint = 3;
  }
  Log("\tBoot Block=0x%04X,0x%04X\r\n", first / PageStride(), partner / PageStride());
  // Clearing these bits keeps the external-interleave bit set above while the page-count and
  // flash-type bits are built afresh.
  h.flags = uint8_t(h.flags & ~0x38);
  if (pagesPerBlock == 256) h.flags |= 0x08;
  if (!HynixOrSamsung()) {
    h.flags |= 0x30;
    static constexpr uint8_t kOption[4] = {0x60, 0xD1, 0x60, 0xD0};
    std::memcpy(h.optionBytes, kOption, 4);
  }
  if (ConfiguredVendorMode()) h.flags |= 0x80;
  // This overwrites the provisional ceMode of 3 with the real interleave value and fills the two
  // bytes beside it, without sending a command.
  SetInterleaveMode(0);
  h.id5 = po.ID5;
  const bool highPower = po.HIGH_POWER_ENABLE != 0;
  h.power = highPower ? 100 : 50;
  const K480LunSizes luns = ComputeLunSizes();
  h.featureFlags = uint8_t(0x04 | 0x40 | (luns.cdrom ? 0x02 : 0) | (mp.STRING_DESC_ENABLE ? 0x10 : 0) |
                           (highPower ? 0x20 : 0));
  const bool hid = mp.HID_Enable == 1;
  h.hidByte = hid ? 0x2B : 0x0B;
  h.hidPage = hid ? uint8_t(SlotPage(K480_SLOT_HID)) : 0;
  for (int s = 0; s < 16; ++s) h.tablePages[s] = uint8_t(SlotPage(K480_SLOT_TABLES + s));
  h.id43Cap = std::min<uint8_t>(po.ID43, 40);
  Log("\tSpecial FE Config = %02X-%02X-%02X\r\n", h.featureFlags, h.hidByte, 0);
  return 1;
}

int CK480B_IM::WriteDefectTableIm(CBlockAllocator_IM& a) {
  bool found = false;
  // One block holds the maps of every chip enable, so the first free block in the first die range
  // of any populated one will do.
  for (int c = 0; c < FLASH_MAX_CE && !found; ++c)
    if (blocksPerCe[c] && a.GetBlockAddress(c, dieRanges[0][0], dieRanges[0][1], &defectTableBlock)) found = true;
  if (!found) {
    Log("   ### Err: Defect Table Block can not be allocated\r\n");
    errorCode = RESULT_NO_BOOT_BLOCK;
    return 0;
  }
  Log("\tDefect Table Block=0x%04X\r\n", defectTableBlock / PageStride());
  for (int c = 0; c < FLASH_MAX_CE; ++c) {
    if (!blocksPerCe[c]) continue;
    // The page is refilled for each chip enable so that bytes past the map row read 0xFF. The
    // caller must have set the defect marker in spareBuffer, by which ReadDefectSignature later
    // accepts the page.
    std::memset(pageBuffer, 0xFF, sizeof pageBuffer);
    std::memcpy(pageBuffer, MapRow(c), size_t(mapRowBytes));
    WritePage(defectTableBlock + SlotPage(2 * c), pageBuffer, spareBuffer);
  }
  return 1;
}

void CK480B_IM::BuildWindowHeader(int zone, CBlockAllocator_IM& a, uint8_t* h, uint16_t extra, uint16_t entries2,
                                  int range, int32_t w) {
  std::memset(h, 0xFF, kHeaderBytes);
  // The nine 8-byte entries and the 6-byte one further down come from the same allocator as the
  // window's units, so this call must come before the unit loop and lowers what is left for it.
  for (int e = 0; e < 9; ++e) a.GetEntry8(zone, h + 8 * e, range);
  for (int e = 0; e < 8; ++e) h[128 + e] = uint8_t(e);
  // External interleave packs both chip enables into one byte: zone 2 gives 0x32.
  h[160] = uint8_t(interleaveMode == 2 ? (zone | (zone + 1) << 4) : zone);
  uint8_t b161 = (interleaveMode == 0 && range == K480_RANGE_B && int(pairUnits) != bigDie) ? 16 : 0;
  if (DieCount() == 2) {
    // With two dies, bit 4 tells which one the window is on: for two zones per die, window 3 gives
    // 16 and window 5 gives 0. It is combined with the value above, not put in its place.
    const int32_t S = pairUnits ? std::max(zonesPerDie, 1) : 1;
    b161 = uint8_t(b161 | ((w % (2 * S)) / S) << 4);
  }
  h[161] = b161;
  h[162] = 8;
  h[163] = uint8_t(extraUnits);
  std::memset(h + 164, 0, 4);
  // entries2 is twice the entry count, which is the length of the window's table in bytes, since
  // an entry takes two.
  qel::PutBE16(h + 168, entries2);
  qel::PutBE16(h + 170, extra);
  h[172] = 8;
  a.GetEntry6(zone, h + 183, range);
  h[201] = h[202] = 0;
  // The boot header is copied as it stands at this moment, so AllocateBootBlocksIm must have
  // filled it. Preformat moves this second kilobyte to offset 7168 of the window's page.
  bootHeader.Serialize(h + 1024);
  StoredPageMap(h + 1088);
}

int CK480B_IM::Preformat() {
  try {
    ShowStatus("LLF start ...");
    planeWays = pairUnits ? 2 : 4;
    // A 128-page pair of 4 KB pages makes 16 sectors. Flash of 256 pages and older chips double
    // that to 32, and external interleave doubles it again.
    superPageSectors = (pairUnits && pagesPerBlock < 256) ? pageSizeCode * 2 : pageSizeCode * 4;
    if (interleaveMode == 2) superPageSectors *= 2;
    Log(interleaveMode == 2 ? "\t==> External INTERLEAVE + 2-Plane\r\n" : "\t==> 2-Plane mode\r\n");

    auto alloc = std::make_unique<CBlockAllocator_IM>(interleaveMode, dieRanges[0][0], dieRanges[0][1],
                                                      dieRanges[1][0], dieRanges[1][1], PageStride(),
                                                      pairUnits != 0, DrivesSlot());
    // The good-block maps must be loaded before any allocation, since the boot blocks, the defect
    // table and the windows all draw on this one allocator.
    for (int c = 0; c < FLASH_MAX_CE; ++c)
      if (blocksPerCe[c]) alloc->LoadZone(c, MapRow(c));
    const int vendor = ConfiguredVendorMode();
    SetVendorMode(vendor);

    const PreformatOptions& po = g_preformatOptions;
    const MpSettings& mp = g_mpSettings;
    // C is a fixed reserve for the whole drive and Q a reserve for each window. Both are taken off
    // before capacity is worked out, so changing either changes the size of the finished drive.
    const int32_t C = newChip ? 10 : 8, r0 = newChip ? 2 : 0, Q = pairUnits ? 46 : 92;
    const int32_t dies = DieCount(), S = std::max(zonesPerDie, 1);
    // W0 counts windows per die zone, so 2 chip enables with 2 dies of 4 zones give 16. External
    // interleave halves the windows actually built, but the capacity sums below go on using W0.
    const int32_t W0 = int32_t(ceCount) * S * dies;
    const int32_t W = interleaveMode == 2 ? W0 / 2 : W0;
    if (W <= 0) throw std::runtime_error("not enought block");
    // The zone-table slots and the boot page's root slots hold 16 windows.
    if (W > int32_t(kMaxWindows)) throw std::runtime_error("not enought block for zone table");
    const int64_t unit = int64_t(pagesPerBlock) * pageSizeCode;  // sectors of a block
    const int32_t zone0 = windowBlocks > 0 ? windowBlocks : 1908;
    const int64_t usable = int64_t(goodBlocks) - int64_t(Q) * (goodBlocks / zone0) - C;
    int64_t maxLba = std::max<int64_t>(usable, 0) * unit;
    bool fixed = false;
    auto failMsg = [&](uint8_t code, const char* text) {
      StoreErrorMsg(code, text);
      Log("\r\n");
      return 0;
    };

    const int32_t id19 = int32_t(po.ID19);
    // A positive ID19 is a number of blocks, a negative one a size in MB, and 0 leaves the
    // capacity open. Either form fails if it asks for more than the usable blocks hold.
    if (id19 > 0) {
      fixed = true;
      Log("\t=>Fixed Card Size Enable, override to %d Blocks(%d MB)\r\n", id19, int64_t(id19) * unit / 2048);
      if (id19 > usable) return failMsg(RESULT_BOUNDARY_MISMATCH, "ID19 setting too large.");
      maxLba = int64_t(id19) * unit;
    } else if (id19 < 0) {
      fixed = true;
      const uint32_t s =
          qel::k480::SizeToSectors(uint32_t(-int64_t(id19)), 1, mp.FAT32, mp.ID45, uint32_t(superPageSectors));
      if (int64_t(s) > maxLba) return failMsg(RESULT_BOUNDARY_MISMATCH, "ID19 setting too large.");
      maxLba = s;
      Log("\t=>Fixed Card Size Enable, override to %d MB(%d sectors)\r\n", -int64_t(id19), s);
    }
    // The list ends at the first 0, and the first size that fits is taken, so larger sizes have to
    // come before smaller ones. An entry of 1000 asks for 2048128 sectors.
    for (int i = 0; i < 20 && mp.DiskSize[i] != 0; ++i) {
      const int64_t want = int64_t(mp.DiskSize[i]) * 2048 + 128;
      if (want > maxLba) continue;
      maxLba = want;
      fixed = true;
      Log("\t=> AutoDiskSize-%d = %d MB(%d)\r\n", i, mp.DiskSize[i], want);
      break;
    }
    if (mp.ID53 && mp.ID45) {
      // The product is limited to 32 bits before the narrowing, since a larger value would wrap to
      // a small capacity.
      uint32_t cap = uint32_t(std::min<int64_t>(int64_t(flashBlocks) * unit, 0xFFFFFFFF));
      const int r = udisk_GetClipCapacity(&cap, uint32_t(superPageSectors));
      if (r == 0) {
        maxLba = cap;
        fixed = true;
      } else if (r == 1) {
        return failMsg(RESULT_BOUNDARY_MISMATCH, "No support capacity for this group of XP format.");
      }
    }

    int32_t maxWin = 0;
    auto tooMany = [&]() {
      Log("\t### Error: Too many bad block.\r\n");
      errorCode = RESULT_BOUNDARY_MISMATCH;
      return 0;
    };
    if (!po.ID17 && !fixed) {
      int32_t allowed = AllowedBad(uint32_t(flashBlocks), pagesPerBlock == 256) - r0;
      // A non-zero ID18 replaces the limit from the table altogether, including the deduction of
      // two blocks on newer chips.
      if (po.ID18) allowed = int32_t(po.ID18);
      Log("\tMax. Bad Block Allowed = %d(%d)\r\n", allowed, flashBlocks - goodBlocks);
      if (flashBlocks - goodBlocks > allowed) return tooMany();
      // goodBlocks is lowered to the count with the full allowance of bad blocks. Drives with the
      // same flash then come out at one capacity, however few bad blocks each one has.
      goodBlocks = flashBlocks - allowed;
      const int32_t V = goodBlocks - C - Q * W0;
      if (V <= 0) return tooMany();
      // The window size is rounded down to an even number: 3811 blocks over two windows give 1905
      // and then 1904.
      maxWin = 2 * ((V / W0) / 2);
      maxLba = unit * V;
    } else if (po.ID17) {
      const int32_t V = goodBlocks - C - Q * W0;
      if (V <= 0) return tooMany();
      maxLba = unit * V;
      maxWin = 2 * ((V / W0) / 2);
      // Here capacity follows the real count of good blocks, so the worst plane must be respected.
      // A zone of 2048 blocks with 20 bad in a plane gives 2 * (1024 - 20), or 2008, less 60 on a
      // newer chip, which is 1948.
      maxWin = std::min<int32_t>(maxWin, 2 * ((int32_t(blocksPerCe[0]) / (S * dies)) / 2 - maxBadPerPlane) - 2 - C -
                                             Q - (newChip ? 2 : 0));
      maxWin = std::min<int32_t>(maxWin, (flashBlocks - C - Q * W0) / (S * dies) / ceCount - 2 * maxBadPerPlane - 1);
      maxWin = maxWin / 2 * 2;
    } else {
      const int64_t needed = maxLba / unit;
      if (C + int64_t(Q) * W0 + needed > goodBlocks) return tooMany();
      // A fixed size rounds up past the need: 3000 blocks over two windows give 1500 each and a
      // window of 1502.
      maxWin = int32_t(2 * ((needed / W0) / 2) + 2);
    }
    // These limits come to 1023 units of two or four blocks, which keeps the base count of a
    // window below the 1024 entries its table may have.
    maxWin = std::min<int32_t>(maxWin, pairUnits ? 2046 : 4092);
    if (maxWin <= 0) throw std::runtime_error("not enought block");
    windowBlocks = maxWin;

    const int64_t limit = unit * W0 * maxWin - 64;
    if (maxLba > limit) {
      Log("\tAdjust Max LBA = %ld, %ld\r\n", maxLba, limit);
      maxLba = limit;
    }
    totalSectors = uint32_t(std::clamp<int64_t>(maxLba, 0, 0xFFFFFFFF));
    Log("\tMaxWindows=%d/%d, MaxLBA=%ld, Size=%d MB\r\n", W0, maxWin, totalSectors, totalSectors >> 11);

    if (mp.ID45) {
      const K480LunSizes l = ComputeLunSizes();
      uint32_t cap = l.publicArea, fatSectors = 0;
      uint16_t reserved = 0;
      if (!udisk_GetFat32Layout(&cap, &fatSectors, &reserved, uint32_t(superPageSectors)))
        return failMsg(RESULT_BOUNDARY_MISMATCH, "No support capacity for XP format.");
      totalSectors = cap;
    }

    // The room is what a die zone has left beyond the window, halved for its two planes. With 1997
    // blocks to a zone and a window of 1948 it is 24, so 25 bad blocks in one plane stop the
    // format before anything is written.
    const int32_t room = ((flashBlocks - C - Q * W0) / (dies * S) / ceCount - maxWin) / 2;
    Log("\tMax BAD of one plane is %d (%d),%d,%d,%d\r\n", maxBadPerPlane, room, flashBlocks, dies, ceCount);
    if (maxBadPerPlane > room) {
      errorCode = RESULT_PLANE_BAD_LIMIT;
      return 0;
    }

    // From the defect table on, a page the drive refused leaves an area the
    // controller cannot boot: the format fails instead of reporting it done.
    const uint32_t refusedBefore = failedPageWrites;
    // Results of single WritePage calls are not tested here. A failure shows as a rise in
    // failedPageWrites, so this has to follow each group of writes.
    auto allWritten = [&]() {
      if (failedPageWrites == refusedBefore) return;
      Log("\t### Err: Write page data Fail ###\r\n");
      throw std::runtime_error("FormatFlash: write page data Fail");
    };
    std::vector<uint8_t> root1(1024, 0xFF), root2(1024, 0xFF);
    alloc->MarkBlockUsed(0, 0);
    if (!AllocateBootBlocksIm(*alloc)) return 0;
    if (newChip) {
      SetVendorMode(0);
      FillSpareMarker(K480_MARK_DEFECT);
      if (!WriteDefectTableIm(*alloc)) return 0;
      SetVendorMode(vendor);
      allWritten();
    }
    std::vector<uint8_t> tables(size_t(kMaxWindows) * kTableBytes, 0xFF);
    std::vector<uint8_t> page(K480_PAGE_DATA), header(kHeaderBytes);
    const bool external = interleaveMode == 2;
    int32_t dieSurplus = 0;
    for (int32_t w = 0; w < W; ++w) {
      // The starting offset sets how many split pairs a window can record. From 640 there is room
      // for 126 three-byte records, from 896 for 42; external interleave starts at 512 with room
      // for 84 six-byte ones, and older chips at 0 with room for 168.
      uint32_t t = newChip ? (external ? 512 : turboMode == 1 ? 896 : 640) : 0;
      std::fill(page.begin(), page.end(), 0xFF);
      const Place place = PlaceWindow(w);
      const int z = place.zone, s = place.range;
      // The window's page lies in the window's own die: the controller
      // reads the die of the window's split-pair records from it.
      alloc->get6Byte_TypeC(z, root1.data() + 6 * w, s);
      alloc->get6Byte_TypeC(z, root2.data() + 6 * w, s);
      int32_t available;
      if (external) {
        available = alloc->GetExternalBlocksWithRollback(z, s);
      } else {
        available = alloc->GetBlocksWithRollback(z, s);
        alloc->SubtractTypeBCount(isSamsung != 0, &available);
      }
      int32_t perWindow = 0;
      bool ok = false;
      if (pairUnits) ok = alloc->CheckTypeBCount(&perWindow, w, S, turboMode == 1) != 0;
      // The next window shares this die range, so the first of the two may count on just half of
      // the blocks.
      if (!pairUnits && bigDie && (w % 2) == 0) available /= 2;

      const int32_t V = maxWin / planeWays;
      extraUnits = 3;
      // k is the number of windows this die has still to supply, counting the present one: with
      // four zones, window 1 gives 3. The test fails early if they could not all get V units and
      // 12 spare.
      const int32_t k = pairUnits ? S - (w % S) : 1;
      if (k * (V + 12) > available) throw std::runtime_error("not enought block for d-block + min_algorithm_need");
      int32_t extra;
      if (pairUnits) {
        // A die's first window sets the surplus its windows share; a window
        // left with less than none has no surplus, not 65535.
        if (w % S == 0) dieSurplus = std::max((available + 2) / S - V - 14, 0);
        extra = SplitSurplusBlocks(uint16_t(dieSurplus), 0, &extraUnits);
      } else {
        extra = SplitSurplusBlocks(available, V + 12, &extraUnits);
      }
      uint16_t entries = uint16_t(extra + V + 2 * (extraUnits - 2));
      // The last window takes up what remains, less ten units: with 1005 available, 989 entries
      // become 995 and extra moves by the same 6.
      if (pairUnits && w == W - 1 && entries < available - 2) {
        extra += available - 10 - entries;
        entries = uint16_t(available - 10);
      }
      if (entries > kMaxEntries) {
        // extra drops by the same amount as entries, so the two header fields stay in step when
        // the table is full.
        extra -= entries - int32_t(kMaxEntries);
        entries = uint16_t(kMaxEntries);
      }

      FillSpareMarker(K480_MARK_ROOT);
      BuildWindowHeader(z, *alloc, header.data(), uint16_t(extra), uint16_t(2 * entries), s, w);

      uint8_t* table = tables.data() + size_t(w) * kTableBytes;
      bool force = false;
      for (uint32_t j = 0; j < entries; ++j) {
        uint8_t* entry = table + 2 * j;
        // Once no more than perWindow entries remain, force stays on to the end of the window:
        // with 960 entries and a perWindow of 20 it begins at entry 940.
        if (pairUnits && ok && int32_t(entries - j) <= perWindow) force = true;
        if (!external) {
          if (alloc->GetPairEntry(z, entry, s, force)) continue;
          if (isSamsung) {
            entry[0] = entry[1] = 0xFF;  // the blocks are taken; no record of them
            continue;
          }
          if (t >= kRecordAreaSize) throw std::runtime_error("not enought typeb");
          if (pairUnits) {
            // A group of 128 bytes holds 42 three-byte records and two unused bytes. Skipping
            // those two keeps a record from crossing into the next group; the six-byte form skips
            // four bytes in each 256 likewise.
            if (t == 766 || t == 894 || t == 1022) t += 2;
          } else if ((t & 0xFF) == 0xFC) {
            t += 4;
          }
          // A record moved past the area would lie where the page holds
          // nothing of it: it is refused as the full area is.
          if (t + (pairUnits ? 3 : 6) > kRecordAreaSize) throw std::runtime_error("not enought typeb");
          // The entry holds the record's offset instead of a block, so the two blocks of a split
          // pair are found through the window's page.
          qel::k480::EncodeBlockRef(t, entry);
          // Six bytes are copied even where a record is three long, and the next record overwrites
          // the excess. The limit matters at offset 1019, where only five bytes of the area
          // remain.
          std::memcpy(page.data() + kRecordArea + t, alloc->PairRecords(),
                      std::min<size_t>(6, kRecordAreaSize - t));
          t += pairUnits ? 3 : 6;
        } else {
          if (alloc->GetExternalEntry(z, entry, s, force)) continue;
          if (t >= kRecordAreaSize) throw std::runtime_error("not enought typeb");
          if (t == 764 || t == 1020) t += 4;
          if (t + 6 > kRecordAreaSize) throw std::runtime_error("not enought typeb");
          qel::k480::EncodeBlockRef(t, entry);
          std::memcpy(page.data() + kRecordArea + t, alloc->ExternalRecords(), 6);
          t += 6;
        }
      }
      std::memcpy(header.data() + 189, root1.data() + 6 * w, 6);
      std::memcpy(header.data() + 195, root2.data() + 6 * w, 6);
      // The page is put together from the header at 0, the records at 3072 and the boot header
      // copy at 7168. It is written after the unit loop because the records are not complete until
      // then.
      std::memcpy(page.data(), header.data(), 1024);
      std::memcpy(page.data() + 7168, header.data() + 1024, 1024);
      WritePage(CBlockAllocator::DecodeBlockAddress(header.data() + 189), page.data(), spareBuffer);
      allWritten();
    }

    std::memset(pageBuffer, 0xFF, sizeof pageBuffer);
    bootHeader.windowCount = uint8_t(W);
    uint8_t ceTable[1024], mapTable[1024], program[1024], bootA[1024], bootB[1024];
    ReplicateCeTable(ceTable);
    ReplicatePageMap(mapTable);
    BuildProgramTable(program);
    K480CutRootTable(root1.data(), bootA);
    K480CutRootTable(root2.data(), bootB);
    SetVendorMode(0);
    FillSpareMarker(K480_MARK_BOOT);
    // The boot pages follow the windows because they carry the root entries and the window count
    // collected there. They are written in vendor mode 0, which ChangeBootBlock assumes when it
    // reads those slots back.
    WriteBootPages(ceTable, mapTable, bootA, bootB, program);
    SetVendorMode(vendor);
    allWritten();

    ShowStatus("Write RST");
    for (int32_t i = 0; i < W; ++i) {
      const uint8_t* table = tables.data() + size_t(i) * kTableBytes;
      WriteTablePage(uint32_t(bootHeader.thisBlock) + SlotPage(K480_SLOT_TABLES + i), table);
      // The partner block gets a blank page of 0xFF at the same position as each table.
      WritePage(bootHeader.partnerBlock + SlotPage(K480_SLOT_TABLES + i), pageBuffer, spareBuffer);
    }
    allWritten();

    if (!DownloadIspCode()) {
      Log("### Error: ISP code install failed.\r\n");
      errorCode = RESULT_ISP_INSTALL;
      return 0;
    }

    SetVendorMode(0);
    // Newer chips store a signature that leads to the defect table written earlier. The older two
    // have no such table, so the whole map goes into both boot blocks as two pages each.
    if (newChip) {
      WriteDefectSignature();
    } else {
      const uint32_t blocks[2] = {uint32_t(bootHeader.thisBlock), bootHeader.partnerBlock};
      for (uint32_t b : blocks) {
        WritePage(b + SlotPage(K480_SLOT_DEFECT_SIGNATURE), goodBlockMap, spareBuffer);
        WritePage(b + SlotPage(K480_SLOT_BACKUP2), goodBlockMap + K480_PAGE_DATA, spareBuffer);
      }
    }
    SetVendorMode(vendor);
    allWritten();

    const uint32_t cisPage = CBlockAllocator::DecodeBlockAddress(bootHeader.rootEntry);
    CreateCis(pageBuffer);
    FillSpareMarker(K480_MARK_CIS);
    WritePage(cisPage, pageBuffer, spareBuffer);
    allWritten();
    Log("\t=== Preformat Done ===\r\n");
    return 1;
  } catch (const std::exception& e) {
    Log("\t### Err: Preformat Abort ###\r\n");
    Log("\t%s\r\n", e.what());
    // Errors found by the checks above return 0 with codes of their own and leave preformatAborted
    // alone; it is set just for exceptions, including those thrown by allWritten.
    errorCode = RESULT_PREFORMAT;
    preformatAborted = 1;
    return 0;
  }
}
