// The low-level format of CK480B_CM: windows of single blocks of one plane,
// two tested relink blocks per window (the first holds its header page), an
// erase-skip reserve taken from every window, a count page, and two boot
// blocks each written whole. Every system page is written and read back;
// every exception ends the format with code 25.
#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <vector>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "settings/result_codes.h"
#include "controllers/k480_allocator.h"
#include "controllers/k480_allocator_cm.h"
#include "controllers/k480_bits.h"
#include "controllers/k480b_cm.h"
#include "settings/byte_order.h"

namespace {

constexpr uint32_t kHeaderBytes = 2048;
constexpr uint32_t kTableBytes = 4096;
constexpr uint32_t kMaxWindows = 16;  // the relink slots the boot page carries
// A table entry takes 2 bytes, so a full window fills 3072 bytes of its 4096-byte table.
constexpr int32_t kMaxTable = 1536;
constexpr int32_t kMaxZone = 2046;
constexpr int kRelinkTries = 100;
constexpr uint32_t kHeaderCountAt = 1024 + 21;  // inside the header image: the window's logical blocks
constexpr char kDefectSignature[] = "VD T291 DEFECT!!";

// Where boot blocks and the defect table may sit on CE 0.
constexpr uint32_t kPlacesWide[5][2] = {{1, 32}, {64, 96}, {128, 160}, {256, 288}, {512, 544}};
constexpr uint32_t kPlaces[5][2] = {{1, 64}, {128, 192}, {256, 320}, {512, 576}, {1024, 1088}};

}  // namespace

// What the format gathers for each window before it is written. The four vectors grow together,
// one element per window, so a window's number indexes all of them. Times 6, it is also the offset
// of the window's reference in relink1 and relink2: window 2 sits at byte 12.
struct CK480B_CM::Layout {
  uint8_t relink1[1024];
  uint8_t relink2[1024];
  std::vector<std::array<uint8_t, kHeaderBytes>> headers;
  std::vector<std::vector<uint8_t>> tables;
  std::vector<uint32_t> pages;    // the page of each window's header
  std::vector<uint16_t> counts;   // logical blocks of each window
  uint8_t countPage[K480_PAGE_DATA];

  Layout() {
    std::memset(relink1, 0xFF, sizeof relink1);
    std::memset(relink2, 0xFF, sizeof relink2);
  }
  // Packs up to 32 counts as big-endian 16-bit numbers into 64 bytes, zero where there is no
  // window, and repeats those bytes over the page. The page is a snapshot: once counts change, it
  // has to be built again before it is written.
  void BuildCountPage() {
    uint8_t first[64] = {};
    for (size_t i = 0; i < counts.size() && i < 32; ++i) qel::PutBE16(first + 2 * i, counts[i]);
    for (uint32_t at = 0; at < K480_PAGE_DATA; at += 64) std::memcpy(countPage + at, first, 64);
  }
};

// Tries the five places in order and takes the first that has a block to give; returns 0 when none
// has. The result is a page address, so a page of the block is reached by adding SlotPage().
int CK480B_CM::AllocateBlockCm(CBlockAllocator_CM& a, uint32_t* pageAddress) {
  const bool wide = tlc192 || pagesPerBlock > 128;
  for (const auto& r : wide ? kPlacesWide : kPlaces)
    if (a.GetBlockAddress(0, r[0], r[1], pageAddress)) return 1;
  return 0;
}

// Draws the two boot blocks and the root block and fills bootHeader around them. It takes
// totalSectors and windowBlocks as they stand at the call, so the size has to be settled first.
// Returns 0 with RESULT_NO_BOOT_BLOCK when either boot block can not be found.
int CK480B_CM::AllocateBootBlocksCm(CBlockAllocator_CM& a) {
  BootBlockHeader& h = bootHeader;
  const PreformatOptions& po = g_preformatOptions;
  h.ceMode = 3;
  h.clusterAlign = GetClusterAlignment(totalSectors);
  h.flags = 0;
  h.maxWindows = uint16_t(windowBlocks);
  h.windowParam = uint8_t(windowParam);
  h.planeWays = uint8_t(planeWays);
  h.pagesPerBlock = uint8_t(pagesPerBlock);
  h.slot20Page = uint8_t(SlotPage(K480_SLOT_ISP1));
  h.slot21Page = uint8_t(SlotPage(K480_SLOT_ISP2));
  h.slot22Page = uint8_t(SlotPage(K480_SLOT_ISP3));
  h.slot23Page = uint8_t(SlotPage(K480_SLOT_ISP4));
  if (asicCode >= 0xB4) h.extraIspPage = uint8_t(SlotPage(K480_SLOT_EXTRA_ISP));
  uint32_t first = 0, partner = 0;
  if (!AllocateBlockCm(a, &first) || !AllocateBlockCm(a, &partner)) {
    Log("   ### Err: ROOT Block can not be allocated\r\n");
    errorCode = RESULT_NO_BOOT_BLOCK;
    return 0;
  }
  h.thisBlock = first;
  h.partnerBlock = partner;
  h.slot3Page = uint8_t(SlotPage(K480_SLOT_BOOT_SECOND_HALF));
  std::memset(h.rootEntry, 0, sizeof h.rootEntry);
  // The block drawn here is the one Preformat later writes the CIS page to.
  a.get6Byte_TypeC(0, h.rootEntry, K480_RANGE_A);
  h.constant12 = 0x12;
  Log("\tBoot Block=0x%04X,0x%04X\r\n", first / PageStride(), partner / PageStride());
  uint8_t flags = 0;
  if (ConfiguredVendorMode()) {
    Log("\t==> Homogeneous ON\r\n");
    flags |= 0x80;
  }
  if (po.ID35Flags & PFO61_ID37) {
    Log("\t==> Force CE ON\r\n");
    flags |= 0x08;
  }
  flags |= 0x40;
  // For these controllers bits 0x38 are cleared before they are set, so 0x08 depends on tlc192
  // alone. Toshiba flash of 192 pages with vendor mode on gives 0x80 + 0x40 + 0x08 + 0x10 = 0xD8;
  // without the 192 pages it gives 0xC0.
  if (Later()) {
    flags &= uint8_t(~0x38);
    if (tlc192) flags |= 0x08;
    if (!(isToshiba && !tlc192)) flags |= 0x10;
  } else if (tlc192) {
    flags |= 0x10;
  }
  h.flags = flags;
  SetInterleaveMode(0);
  h.id5 = po.ID5;
  const bool highPower = po.HIGH_POWER_ENABLE != 0;
  h.power = highPower ? 100 : 50;
  const K480LunSizes luns = ComputeLunSizes();
  h.featureFlags = uint8_t(0x04 | 0x40 | (luns.cdrom ? 0x02 : 0) | (g_mpSettings.STRING_DESC_ENABLE ? 0x10 : 0) |
                           (highPower ? 0x20 : 0));
  const bool hid = g_mpSettings.HID_Enable == 1;
  h.hidByte = hid ? 0x2B : 0x0B;
  // Without HID the option byte names the count page.
  h.hidPage = uint8_t(SlotPage(hid ? K480_SLOT_HID : 39));
  // WriteBootPagesCm puts the window tables in these sixteen slots, in window order; the
  // kMaxWindows check in Preformat keeps the windows within them.
  for (int s = 0; s < 16; ++s) h.tablePages[s] = uint8_t(SlotPage(K480_SLOT_TABLES + s));
  Log("\tSpecial FE Config = %02X-%02X-%02X\r\n", h.featureFlags, h.hidByte, 0);
  return 1;
}

// Stores the map row of each CE in use on a page of its own, at slot 2 * c, padded with 0xFF. The
// caller sets the spare marker first. Write results are not passed on from here: a failure shows
// in errorCode, which Preformat tests at its end.
int CK480B_CM::WriteDefectTableCm(CBlockAllocator_CM& a) {
  if (!AllocateBlockCm(a, &defectTableBlock)) {
    Log("   ### Err: Defect Table Block can not be allocated\r\n");
    errorCode = RESULT_NO_BOOT_BLOCK;
    return 0;
  }
  Log("\tDefect Table Block=0x%04X\r\n", defectTableBlock / PageStride());
  std::vector<uint8_t> page(K480_PAGE_DATA);
  for (int c = 0; c < FLASH_MAX_CE; ++c) {
    if (!blocksPerCe[c]) continue;
    std::fill(page.begin(), page.end(), 0xFF);
    std::memcpy(page.data(), MapRow(c), size_t(mapRowBytes));
    WritePageVerified(defectTableBlock + SlotPage(2 * c), page.data(), spareBuffer);
  }
  return 1;
}

// Leaves a pointer to the defect table: the 16-byte signature, the table's page address in
// big-endian order at bytes 16 to 19, then 0xFF up to 64 bytes, copied 16 times over the first
// 1024 bytes. WriteDefectTableCm has to run first, since it sets defectTableBlock.
int CK480B_CM::WriteDefectSignatureCm(uint32_t boot) {
  std::vector<uint8_t> page(K480_PAGE_DATA, 0xFF);
  uint8_t rec[64];
  std::memset(rec, 0xFF, sizeof rec);
  std::memcpy(rec, kDefectSignature, 16);
  qel::PutBE32(rec + 16, defectTableBlock);
  for (int k = 0; k < 16; ++k) std::memcpy(page.data() + 64 * k, rec, 64);
  return WritePageVerified(boot + SlotPage(K480_SLOT_DEFECT_SIGNATURE), page.data(), spareBuffer);
}

// Draws one block for each of the two tables of window w, with up to 100 draws each to get past
// blocks that fail the test. Flash of 256 pages is tested over 128 pages, 192-page flash over all
// 192.
int CK480B_CM::AllocateRelinkBlocks(CBlockAllocator_CM& a, Layout& layout, int ce, uint32_t w, int range) {
  const uint32_t pages = pagesPerBlock >= 256 ? 128 : pagesPerBlock;
  for (uint8_t* table : {layout.relink1, layout.relink2}) {
    uint8_t ref[3] = {};
    for (int t = 0; t < kRelinkTries; ++t) {
      a.get6Byte_TypeC(ce, ref, range);
      const uint32_t address = CBlockAllocator::DecodeBlockAddress(ref);
      if (TestRelinkBlock(address, pages)) break;
      Log("Bad relink_L1 Block, addr=0x%x", address);
    }
    // Only 3 of a window's 6 bytes are filled; the other 3 keep the 0xFF of the constructor.
    std::memcpy(table + 6 * w, ref, 3);
  }
  return 1;
}

// Builds the header image: block entries and sizes in the first 1024 bytes, a copy of the boot
// header and the page map in the second. The entries come out of the same allocator as the
// window's table, so the caller has to count afterwards what is left. Bytes not set here stay
// 0xFF.
void CK480B_CM::BuildWindowHeader(CBlockAllocator_CM& a, int ce, int range, bool even, int32_t e, uint8_t* h) {
  std::memset(h, 0xFF, kHeaderBytes);
  for (int k = 0; k < 9; ++k) a.GetTypeAEntry8(ce, range, even, h + 8 * k);
  for (int k = 0; k < 8; ++k) h[128 + k] = uint8_t(k);
  h[160] = uint8_t(ce);
  h[161] = 0;
  h[162] = 8;
  h[163] = uint8_t(e);
  std::memset(h + 164, 0, 8);  // 164-171: the sizes are set once known
  h[172] = 8;
  // These 6 bytes end at 188. Preformat puts the window's two relink references right behind them,
  // at 189 and 195, up to the zeros at 201.
  a.GetTypeAEntry6(ce, range, even, h + 183);
  h[201] = h[202] = 0;
  if (asicCode == 0xB2 || asicCode == 0xB3) h[215] = uint8_t(g_preformatOptions.ID52 < 0 ? 1 : g_preformatOptions.ID52);
  // Preformat later overwrites bytes 21 and 22 of this copy with the window's own count of logical
  // blocks.
  bootHeader.Serialize(h + 1024);
  StoredPageMap(h + 1088);
}

// Writes one boot block from bootHeader, so thisBlock has to name that block before the call. The
// boot page is made of parts that start 1024 bytes apart: header copies, CE table, page map
// copies, the two relink tables and the program table. What no part fills stays 0xFF.
int CK480B_CM::WriteBootPagesCm(const Layout& layout, uint32_t boot) {
  std::vector<uint8_t> page(K480_PAGE_DATA, 0xFF);
  uint8_t rec[BOOT_HEADER_SIZE];
  bootHeader.Serialize(rec);
  for (int k = 0; k < 16; ++k) std::memcpy(page.data() + 64 * k, rec, 64);
  ReplicateCeTable(page.data() + 1024);
  uint8_t map[64];
  StoredPageMap(map);
  for (int k = 0; k < 16; ++k) std::memcpy(page.data() + 2048 + 64 * k, map, 64);
  K480CutRootTable(layout.relink1, page.data() + 3072);
  K480CutRootTable(layout.relink2, page.data() + 4096);
  BuildProgramTable(page.data() + 5120);

  const int vendor = ConfiguredVendorMode();
  FillSpareMarker(K480_MARK_BOOT);
  // The boot pages, and further down the defect or map pages, are written with vendor mode off.
  // The window tables and the count page need the configured mode, so it is put back after each
  // group.
  SetVendorMode(0);
  WritePageVerified(boot + SlotPage(K480_SLOT_BOOT), page.data(), spareBuffer);
  WritePageVerified(boot + SlotPage(K480_SLOT_BOOT_SECOND_HALF), page.data(), spareBuffer);
  SetVendorMode(vendor);
  for (size_t i = 0; i < layout.tables.size(); ++i) {
    std::fill(page.begin(), page.end(), 0xFF);
    std::memcpy(page.data(), layout.tables[i].data(), kTableBytes);
    WritePageVerified(boot + SlotPage(K480_SLOT_TABLES + int(i)), page.data(), spareBuffer);
  }
  // A failure ends this boot block before its defect and count pages are written. Vendor mode is
  // already back at its configured value here.
  if (!DownloadIspCode(boot)) {
    Log("### Error: ISP code install failed.\r\n");
    errorCode = RESULT_ISP_INSTALL;
    return 0;
  }
  SetVendorMode(0);
  // The later controllers have a defect table block and get a pointer to it. For the others no
  // such block was allocated, so the boot block carries goodBlockMap itself, spread over two
  // pages.
  if (Later()) {
    WriteDefectSignatureCm(boot);
  } else {
    WritePageVerified(boot + SlotPage(K480_SLOT_DEFECT_SIGNATURE), goodBlockMap, spareBuffer);
    WritePageVerified(boot + SlotPage(K480_SLOT_BACKUP2), goodBlockMap + K480_PAGE_DATA, spareBuffer);
  }
  SetVendorMode(vendor);
  // Without HID, hidPage names this page; it is written with HID as well.
  WritePageVerified(boot + SlotPage(39), layout.countPage, spareBuffer);
  return 1;
}

// Settles the disk size, draws the system blocks, builds the windows in memory, then takes the
// reserve out of them and writes headers, CIS and boot blocks. The headers wait until the end
// because their counts are final only once the reserve is known. It needs the good-block maps, die
// ranges and block counts to be in place. Stopping early returns 0 with errorCode set.
int CK480B_CM::Preformat() {
  try {
    ShowStatus("CM LLF start ...");
    superPageSectors = 2 * pageSizeCode;
    interleaveMode = 0;
    planeWays = 1;
    auto alloc = std::make_unique<CBlockAllocator_CM>(dieRanges[0][0], dieRanges[0][1], dieRanges[1][0],
                                                      dieRanges[1][1], blockMultiplier, pagesPerBlock > 128,
                                                      uint32_t(mapRowBytes));
    for (int c = 0; c < FLASH_MAX_CE; ++c)
      if (blocksPerCe[c]) alloc->LoadZone(c, MapRow(c));
    const int vendor = ConfiguredVendorMode();
    SetVendorMode(vendor);

    const PreformatOptions& po = g_preformatOptions;
    const MpSettings& mp = g_mpSettings;
    const int32_t C = (asicCode == 0xB0 || asicCode == 0xB1) ? 4 : 5;
    const int32_t E = po.ID51 < 0 ? 4 : po.ID51;
    const int32_t k = tlc192 ? 6 : 5;
    // Blocks held back per unit. With E at its default of 4 this is 2 * (20 + 8) = 56, or 2 * (24
    // + 8) = 64 for 192-page flash.
    const int32_t R = uint8_t(2 * (E * k + 8));
    const int64_t unit = int64_t(pagesPerBlock) * pageSizeCode;  // sectors of a block
    const int32_t zone0 = windowBlocks > 0 ? windowBlocks : 1910;
    // A first estimate, made before the windows are laid out: 4000 good blocks with zone0 1910, R
    // 56 and C 5 leave 4000 - 2 * 56 - 5 = 3883.
    int64_t usable = int64_t(goodBlocks) - int64_t(goodBlocks / zone0) * R - C;
    int64_t maxLba = std::max<int64_t>(usable, 0) * unit;
    bool fixed = false;
    auto failMsg = [&](uint8_t code, const char* text) {
      StoreErrorMsg(code, text);
      Log("\r\n");
      return 0;
    };

    // Above 0, ID19 is a size in blocks; below 0, a size in MB; 0 keeps the estimate. Only the
    // size in blocks is compared with usable here. A size in MB meets its limit in the check on
    // needed blocks further down, unless ID17 is set.
    const int32_t id19 = int32_t(po.ID19);
    if (id19 > 0) {
      Log("\t=>Fixed Card Size Enable, override to %d Blocks(%d MB)\r\n", id19, int64_t(id19) * unit / 2048);
      if (id19 > usable) return failMsg(RESULT_BOUNDARY_MISMATCH, "ID19 setting too large.");
      maxLba = int64_t(id19) * unit;
      fixed = true;
    } else if (id19 < 0) {
      maxLba = qel::k480::SizeToSectors(uint32_t(-int64_t(id19)), 1, mp.FAT32, mp.ID45, uint32_t(superPageSectors));
      Log("\t=>Fixed Card Size Enable, override to %d MB(%d sectors)\r\n", -int64_t(id19), maxLba);
      fixed = true;
    }
    // The list ends at its first 0. The first size that fits is taken, not the largest, so the
    // order of the list matters. An entry of 1000 MB asks for 1000 * 2048 + 128 = 2048128 sectors.
    for (int i = 0; i < 20 && mp.DiskSize[i] != 0; ++i) {
      const int64_t s = int64_t(mp.DiskSize[i]) * 2048 + 128;
      if (s > maxLba) continue;
      maxLba = s;
      fixed = true;
      Log("\t=> AutoDiskSize-%d = %d MB(%d)\r\n", i, mp.DiskSize[i], s);
      break;
    }

    const int32_t dies = DieCount();
    const int32_t units = int32_t(ceCount) * dies * (bigDie ? 2 : 1);
    if (units <= 0) throw std::runtime_error("getTypeA error");
    if (fixed || po.ID17) {
      // The blocks per unit are rounded down to an even number and raised by 2 to make room for
      // the remainder: 3801 blocks over 2 units give 1900 each and a window size of 1902.
      windowBlocks = int32_t(std::min<int64_t>(2 * (maxLba / unit / units / 2) + 2, kMaxZone));
    } else {
      // What is left once each unit has its window and its R blocks: 4096 blocks, 2 units,
      // windowBlocks 1910, R 56 and C 5 allow 4096 - 2 * 1966 - 5 = 159 bad blocks.
      int32_t allowed = flashBlocks - units * (windowBlocks + R) - C;
      if (po.ID18) allowed = int32_t(po.ID18);
      Log("\tMax. Bad Block Allowed = %d(%d)\r\n", allowed, flashBlocks - goodBlocks);
      if (flashBlocks - goodBlocks > allowed) {
        Log("\t### Error: Too many bad block.\r\n");
        errorCode = RESULT_BOUNDARY_MISMATCH;
        return 0;
      }
      // Counts as if all allowed bad blocks were present, so cards within the limit get the same
      // size. With 159 allowed of 4096, goodBlocks becomes 3937, usable 3937 - 112 - 5 = 3820, and
      // windowBlocks comes out at 1910 again.
      goodBlocks = flashBlocks - allowed;
      usable = int64_t(goodBlocks) - int64_t(R) * units - C;
      if (usable <= 0) {
        Log("\t### Error: Too many bad block.\r\n");
        errorCode = RESULT_BOUNDARY_MISMATCH;
        return 0;
      }
      windowBlocks = int32_t(std::min<int64_t>(2 * (usable / units / 2), kMaxZone));
      maxLba = usable * unit;
    }
    totalSectors = uint32_t(std::clamp<int64_t>(maxLba, 0, 0xFFFFFFFF));

    Layout layout;
    alloc->MarkBlockUsed(0, 0);
    if (!AllocateBootBlocksCm(*alloc)) return 0;
    if (Later()) {
      SetVendorMode(0);
      FillSpareMarker(K480_MARK_DEFECT);
      if (!WriteDefectTableCm(*alloc)) return 0;
      SetVendorMode(vendor);
    }

    // Windows: an even and an odd one for each CE, die and window of a die.
    // A negative reserve factor never makes a window hold more logical
    // blocks than it has blocks.
    const int32_t windowsPerDie = (bigDie && dieRanges[0][1] > 3072) ? 2 : 1;
    // Table entries not counted as logical blocks: 5 * 4 - 4 = 16 by default, 20 for 192-page
    // flash.
    const int32_t base = std::max(k * E - 4, 0);
    uint32_t w = 0;
    for (int c = 0; c < FLASH_MAX_CE; ++c) {
      if (!blocksPerCe[c]) continue;
      for (int d = 0; d < dies; ++d) {
        const int s = (d % 2 == 0) ? K480_RANGE_A : K480_RANGE_B;
        for (int win = 0; win < windowsPerDie; ++win) {
          if (alloc->TrialCount(c, s, true) + alloc->TrialCount(c, s, false) < 2) break;
          // The boot page carries 16 relink slots: a layout with more
          // windows could not be found again.
          if (w + 2 > kMaxWindows) throw std::runtime_error("too many windows for the relink table");
          // The relink blocks of both windows are drawn before either window is counted, so the
          // counts below no longer include them.
          AllocateRelinkBlocks(*alloc, layout, c, w, s);
          AllocateRelinkBlocks(*alloc, layout, c, w + 1, s);
          for (bool even : {true, false}) {
            std::array<uint8_t, kHeaderBytes> header;
            std::vector<uint8_t> table(kTableBytes, 0xFF);
            const int32_t available = alloc->TrialCount(c, s, even);
            uint16_t count = 0;
            // Too few blocks for a working window. It still takes its number, with count 0, a
            // table of 0xFF and a header page, so that the vectors and relink slots stay in step.
            if (available < base + 10) {
              std::memset(header.data(), 0xFF, kHeaderBytes);
              std::memset(header.data() + 240, 0, 16);
            } else {
              BuildWindowHeader(*alloc, c, s, even, E, header.data());
              // Counted again because BuildWindowHeader has drawn its entries since. With h 900
              // and base 16 the window gets 884 logical blocks and a table of 1800 bytes.
              const int32_t h = std::min(alloc->TrialCount(c, s, even), kMaxTable);
              for (int32_t j = 0; j < h; ++j) alloc->getTypeA(c, s, even, table.data() + 2 * j);
              count = uint16_t(h - base);
              qel::PutBE16(header.data() + kHeaderCountAt, count);
              qel::PutBE16(header.data() + 168, uint16_t(2 * h));
            }
            std::memcpy(header.data() + 189, layout.relink1 + 6 * w, 6);
            std::memcpy(header.data() + 195, layout.relink2 + 6 * w, 6);
            layout.pages.push_back(CBlockAllocator::DecodeBlockAddress(header.data() + 189));
            layout.counts.push_back(count);
            layout.headers.push_back(header);
            layout.tables.push_back(std::move(table));
            ++w;
          }
        }
      }
    }
    // Known only after the loops; it has to be set before WriteBootPagesCm serializes the boot
    // header.
    bootHeader.windowCount = uint8_t(w);
    const uint32_t n = w;
    if (n == 0) throw std::runtime_error("getTypeA error");
    layout.BuildCountPage();
    uint32_t sum = 0;
    for (uint16_t c : layout.counts) sum = (sum + c) & 0xFFFF;

    // The erase-skip reserve.
    const int32_t minimum = po.ID46 < 0 ? 10 : po.ID46;
    int64_t capacity = 0;
    int32_t reserve = minimum;
    // With ID17 the disk takes all that the minimum reserve leaves, and empty windows give none: a
    // sum of 3640 in 4 windows, one of them empty, leaves 3640 - 3 * 10 = 3610 blocks.
    if (po.ID17) {
      uint32_t empty = 0;
      for (uint16_t c : layout.counts) empty += c == 0 ? 1 : 0;
      const int64_t left = int64_t(sum) - int64_t(minimum) * (n - empty);
      if (left < 0) throw std::runtime_error("maxLB_Cnt<eraseSkipCnt");
      capacity = left * unit;
    } else {
      // Otherwise the size is fixed and the surplus becomes reserve, shared evenly. A part block
      // counts as a whole one. With a sum of 3700, 3600 needed and 4 windows, each reserves 25;
      // the check before the division keeps this from falling below the minimum.
      const int64_t needed = (maxLba + unit - 1) / unit;
      if (int64_t(sum) < needed + int64_t(minimum) * n) throw std::runtime_error("maxLB_Cnt<(needBlockCnt+EraseSkipCnt)");
      reserve = int32_t((int64_t(sum) - needed) / n);
      capacity = maxLba;
    }
    FillSpareMarker(K480_MARK_ROOT);
    std::vector<uint8_t> page(K480_PAGE_DATA);
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t* h = layout.headers[i].data();
      // The comparison keeps an empty window at 0 instead of letting the unsigned count wrap.
      if (layout.counts[i] > reserve) layout.counts[i] = uint16_t(layout.counts[i] - reserve);
      qel::PutBE16(h + kHeaderCountAt, layout.counts[i]);
      qel::PutBE16(h + 170, uint16_t(reserve));
      std::fill(page.begin(), page.end(), 0xFF);
      std::memcpy(page.data(), h, 1024);
      // The second half of the header goes to the last 1024 bytes of the page, which puts the
      // count at byte 7168 + 21 = 7189.
      std::memcpy(page.data() + 7168, h + 1024, 1024);
      WritePageVerified(layout.pages[i], page.data(), spareBuffer);
    }
    // The counts have shrunk by the reserve since the first build, and the boot blocks are to
    // carry the reduced ones.
    layout.BuildCountPage();
    eraseSkipCount = reserve;
    Log("\t(MaxLBA: %08X < %08X)\r\n", maxLba, capacity);
    if (po.ID17) {
      maxLba = capacity;
    } else if (capacity < maxLba) {
      Log("### CM Error: Not enough GOOD block for Disk.\r\n");
      errorCode = RESULT_BOUNDARY_MISMATCH;
      return 0;
    }
    totalSectors = uint32_t(std::clamp<int64_t>(maxLba, 0, 0xFFFFFFFF));

    const uint32_t cisPage = CBlockAllocator::DecodeBlockAddress(bootHeader.rootEntry);
    CreateCis(pageBuffer);
    FillSpareMarker(K480_MARK_CIS);
    WritePageVerified(cisPage, pageBuffer, spareBuffer);

    // Both boot blocks whole, the second whatever became of the first: it
    // names itself as this block. A block whose ISP code did not go in
    // leaves 60, which fails the Format once the format has ended.
    const int64_t first = bootHeader.thisBlock;
    WriteBootPagesCm(layout, uint32_t(first));
    bootHeader.thisBlock = bootHeader.partnerBlock;
    WriteBootPagesCm(layout, bootHeader.partnerBlock);
    bootHeader.thisBlock = first;
    // Results of the page writes above are not tested where they are made; a failure is picked up
    // here, after both boot blocks, and the throw turns it into RESULT_PREFORMAT.
    if (errorCode == RESULT_PAGE_VERIFY) {
      Log("\t### Err: Write/check page data Fail ###\r\n");
      throw std::runtime_error("FormatFlash: write/check page data Fail");
    }
    Log("\t=== CM Preformat Done ===\r\n");
    return 1;
  } catch (const std::exception& e) {
    Log("\t### Err: CM Preformat Abort ###\r\n");
    Log("\t%s\r\n", e.what());
    // Replaces whatever code was set before the exception. The plain returns above keep their own
    // code and leave preformatAborted alone.
    errorCode = RESULT_PREFORMAT;
    preformatAborted = 1;
    return 0;
  }
}
