// The boot block pair of CK480Byte: choosing the two blocks, the header
// record, the boot page and its tables, the zone-table pages, the ISP code
// in both blocks and the in-place refresh of a produced drive's boot block.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "controllers/k480_allocator.h"
#include "controllers/k480_byte.h"
#include "settings/byte_order.h"
#include "drive/disk_commands.h"

namespace {

// Where boot blocks (and the Defect Table block) may sit on CE 0.
constexpr uint32_t kBootRanges[5][2] = {{1, 64}, {128, 192}, {256, 320}, {512, 576}, {1024, 1088}};

// Setting 0 chooses by the number of CEs: up to 3 give 8, 4 to 7 give 0, 8 or more give 1.
// Settings 1 to 6 force a mode whatever the count, and an unknown setting falls back to 0.
uint8_t CeModeFor(uint8_t id0, int ceCount) {
  switch (id0) {
    case 0: return ceCount < 4 ? 8 : ceCount < 8 ? 0 : 1;
    case 1: return 1;
    case 2: return 2;
    case 3: return 3;
    case 4: return 0;
    case 5: return 8;
    case 6: return 4;
    default: return 0;
  }
}

}  // namespace

// Indexed by slot: slot 0 is page 0 and slot k is page 2k - 1, so slot 20 lies in page 39 and slot
// 63 in page 125.
const uint8_t CK480Byte::kPageMap[64] = {
    0,  1,  3,  5,  7,  9,  11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31, 33, 35, 37, 39,  41,
    43, 45, 47, 49, 51, 53, 55, 57, 59, 61, 63, 65, 67, 69, 71, 73, 75, 77, 79, 81, 83,  85,
    87, 89, 91, 93, 95, 97, 99, 101, 103, 105, 107, 109, 111, 113, 115, 117, 119, 121, 123, 125};

const uint8_t* CK480Byte::PageMap() const { return kPageMap; }

void CK480Byte::GetPageMap(uint8_t out[64]) const { std::memcpy(out, PageMap(), 64); }

std::span<const uint32_t[2]> CK480Byte::BootBlockRanges() const { return kBootRanges; }

// Tries the ranges in table order, so a later range is used only when the earlier ones give no
// block. The result is a page address, not a block number; 0 is returned when no range has a
// block.
template <class Allocator>
int CK480Byte::AllocateBootBlock(Allocator& a, uint32_t* pageAddress) {
  for (const auto& r : BootBlockRanges())
    if (a.GetBlockAddress(0, r[0], r[1], pageAddress)) return 1;
  return 0;
}

// Fills bootHeader from the settings and the layout members, which must already be final, and
// takes both blocks. WriteBootPages and DownloadIspCode depend on the addresses stored here, so
// this has to succeed before either is called.
template <class Allocator>
int CK480Byte::AllocateBootBlocks(Allocator& a) {
  BootBlockHeader& h = bootHeader;
  const PreformatOptions& po = g_preformatOptions;
  // Provisional: CeModeFor replaces it once both blocks are found.
  h.ceMode = 3;
  h.clusterAlign = GetClusterAlignment(totalSectors);
  // Bit 7 is added further down for vendor mode. ChangeBootBlock reads it back from byte 11 of the
  // stored header to learn how the pages were written.
  h.flags = uint8_t(interleaveMode == 1 ? 0x02 : interleaveMode == 2 ? 0x06 : 0);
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
  if (!AllocateBootBlock(a, &first) || !AllocateBootBlock(a, &partner)) {
    Log("   ### Err: ROOT Block can not be allocated\r\n");
    errorCode = 44;
    return 0;
  }
  // The addresses are stored only after both allocations have succeeded, so a failure never leaves
  // a half-filled pair in the header.
  h.thisBlock = first;
  h.partnerBlock = partner;
  h.slot3Page = uint8_t(SlotPage(K480_SLOT_BOOT_SECOND_HALF));
  std::memset(h.rootEntry, 0, sizeof h.rootEntry);
  a.get6Byte_TypeC(0, h.rootEntry, K480_RANGE_A);
  h.constant12 = 0x12;
  h.fatHint = 0;
  // The conditions for 6 and 4 cannot both hold, as their sector ranges do not meet. With ID45
  // off, 16777216 sectors (8 GB) give 4; 134217728 sectors (64 GB) with superPageSectors of 128
  // give 6; 16 GB up to just below 32 GB stays 0.
  if (totalSectors >= 67108864u && superPageSectors >= 128) h.fatHint = 6;
  if (!g_mpSettings.ID45 && ((totalSectors >= 4194304u && totalSectors < 33554432u) ||
                             (g_mpSettings.FAT32 == 1 && totalSectors < 4194304u)))
    h.fatHint = 4;
  const uint32_t ppb = PageStride();
  Log("\tBoot Block=0x%04X,0x%04X\r\n", first / ppb, partner / ppb);
  if (ConfiguredVendorMode()) h.flags |= 0x80;
  h.ceMode = CeModeFor(po.ID0, ceCount);
  // Settings 0, 2 and 3 are stored as they are; any other value becomes 1.
  h.id4Mode = (po.ID4 == 0 || po.ID4 == 2 || po.ID4 == 3) ? po.ID4 : 1;
  h.id5 = po.ID5;
  const bool highPower = po.HIGH_POWER_ENABLE != 0;
  h.power = highPower ? 100 : 50;
  const K480LunSizes luns = ComputeLunSizes();
  h.featureFlags = uint8_t(0x04 | 0x40 | (luns.cdrom ? 0x02 : 0) | (g_mpSettings.STRING_DESC_ENABLE ? 0x10 : 0) |
                           (highPower ? 0x20 : 0));
  const bool hid = g_mpSettings.HID_Enable == 1;
  h.hidByte = hid ? 0x2B : 0x0B;
  h.hidPage = hid ? uint8_t(SlotPage(K480_SLOT_HID)) : 0;
  h.id36Byte = (po.ID35Flags & PFO61_ID36) ? 0x80 : 0x40;
  for (int s = 0; s < 16; ++s) h.tablePages[s] = uint8_t(SlotPage(K480_SLOT_TABLES + s));
  h.id43Cap = std::min<uint8_t>(po.ID43, 20);
  // The class hook comes last, so that it sees the complete header and what it changes is not
  // overwritten by the common values above.
  FinishBootHeader(h);
  Log("\tSpecial FE Config = %02X-%02X-%02X\r\n", h.featureFlags, h.hidByte, 0);
  return 1;
}

// The template bodies are in this source file, so other files can link only against the allocator
// types instantiated here. A further allocator class needs its own pair of lines.
template int CK480Byte::AllocateBootBlock(CBlockAllocator&, uint32_t*);
template int CK480Byte::AllocateBootBlock(CBlockAllocator_D3&, uint32_t*);
template int CK480Byte::AllocateBootBlocks(CBlockAllocator&);
template int CK480Byte::AllocateBootBlocks(CBlockAllocator_D3&);

// Fills 1024 bytes with 16 equal copies of a 64-byte row. CEs that are not present keep 0xFF.
void CK480Byte::ReplicateCeTable(uint8_t* out) const {
  uint8_t one[64];
  std::memset(one, 0xFF, sizeof one);
  for (int c = 0; c < ceCount && c < FLASH_MAX_CE; ++c) one[c] = ceDeviceCode[c];
  for (int k = 0; k < 16; ++k) std::memcpy(out + 64 * k, one, 64);
}

void CK480Byte::ReplicatePageMap(uint8_t* out) const {
  uint8_t map[64];
  // Goes through StoredPageMap rather than PageMap, because a class may store the map in another
  // form than the one it addresses pages with.
  StoredPageMap(map);
  for (int k = 0; k < 16; ++k) std::memcpy(out + 64 * k, map, 64);
}

void K480ProgramTable(uint32_t pagesPerBlock, uint8_t* out) {
  uint8_t t[128] = {};
  if (pagesPerBlock == 192) {
    static constexpr uint8_t kHead[4] = {0x30, 0x41, 0x26, 0x75};
    static constexpr uint8_t kBody[12] = {0x63, 0x40, 0x17, 0x05, 0x62, 0x31, 0x27, 0x04, 0x53, 0x41, 0x26, 0x75};
    static constexpr uint8_t kTail[8] = {0x63, 0x40, 0x17, 0x05, 0x62, 0x31, 0x27, 0x54};
    std::memcpy(t, kHead, 4);
    // The parts join without a gap: 4 bytes of head, 7 * 12 of body up to byte 88, then 8 of tail.
    // Bytes 96 to 127 stay 0.
    for (int k = 0; k < 7; ++k) std::memcpy(t + 4 + 12 * k, kBody, 12);
    std::memcpy(t + 88, kTail, 8);
  } else if (pagesPerBlock == 94) {
    t[2] = 3;
    // Writes the indexes 1, 4, 7 up to 91 and 3, 6, 9 up to 93, so the 3 set at index 2 survives.
    for (int i = 1; i < 94; i += 3) {
      t[i] = 0x54;
      t[i + 2] = 1;
    }
  } else {
    // The default routine spreads its own table into the output, so the common spread below must
    // be skipped.
    K480DefaultProgramTable(out);
    return;
  }
  K480SpreadProgramTable(t, out);
}

void K480DefaultProgramTable(uint8_t* out) {
  uint8_t t[128] = {};
  t[2] = 2;
  t[127] = 2;
  for (int i = 4; i <= 126; i += 2) t[i] = 3;
  K480SpreadProgramTable(t, out);
}

// Table byte 6 lands at 6, 70, 134 and so on below 512; table byte 70 lands at 518, 582 and so on
// in the upper half.
void K480SpreadProgramTable(const uint8_t table[128], uint8_t* out) {
  for (int k = 0; k < 8; ++k) {
    std::memcpy(out + 64 * k, table, 64);
    std::memcpy(out + 512 + 64 * k, table + 64, 64);
  }
}

void CK480Byte::BuildProgramTable(uint8_t* out) const { K480ProgramTable(pagesPerBlock, out); }

// Builds and writes the boot page twice, once for each block, and the two versions differ only in
// the block's own address. Each table argument must supply 1024 bytes. The header has to be
// complete, since it is serialised here.
int CK480Byte::WriteBootPages(const uint8_t* ceTable, const uint8_t* pageMapTable, const uint8_t* rootA,
                              const uint8_t* rootB, const uint8_t* programTable) {
  const bool large = largePageCmd != 0;
  auto build = [&](const BootBlockHeader& h) {
    std::memset(pageBuffer, 0xFF, sizeof pageBuffer);
    uint8_t rec[BOOT_HEADER_SIZE];
    h.Serialize(rec);
    for (int k = 0; k < 16; ++k) std::memcpy(pageBuffer + 64 * k, rec, 64);
    std::memcpy(pageBuffer + 1024, ceTable, 1024);
    std::memcpy(pageBuffer + 2048, pageMapTable, 1024);
    // In the large form the buffer is sent as two 4096-byte halves to two slots. The root and
    // program tables therefore move up to 5120, behind 1 KB of 0xFF at the start of the second
    // half; otherwise they follow the page map directly.
    std::memcpy(pageBuffer + (large ? 5120 : 3072), rootA, 1024);
    std::memcpy(pageBuffer + (large ? 6144 : 4096), rootB, 1024);
    std::memcpy(pageBuffer + (large ? 7168 : 5120), programTable, 1024);
  };
  auto write = [&](uint32_t block) -> int {
    if (!large) return WritePage(block + SlotPage(K480_SLOT_BOOT), pageBuffer, spareBuffer);
    return WriteHalfPage(block + SlotPage(K480_SLOT_BOOT), pageBuffer, spareBuffer) &&
           WriteHalfPage(block + SlotPage(K480_SLOT_BOOT_SECOND_HALF), pageBuffer + 4096, spareBuffer);
  };
  build(bootHeader);
  const int first = write(uint32_t(bootHeader.thisBlock));
  if (large && !first) return 0;
  BootBlockHeader partner = bootHeader;
  partner.thisBlock = bootHeader.partnerBlock;
  build(partner);
  return write(bootHeader.partnerBlock);
}

// Only the first case stores K480_PAGE_DATA bytes of the source; the other two take its first
// 4096. The large form puts each 1 KB part at the start of a 2 KB step, so source byte 1024 lands
// at 2048 and the gaps stay 0xFF.
int CK480Byte::WriteTablePage(uint32_t pageAddress, const uint8_t* source) {
  std::memset(pageBuffer, 0xFF, sizeof pageBuffer);
  if (!turboCapable) {
    std::memcpy(pageBuffer, source, K480_PAGE_DATA);
  } else if (largePageCmd) {
    for (int k = 0; k < 4; ++k) std::memcpy(pageBuffer + 2048 * k, source + 1024 * k, 1024);
  } else {
    std::memcpy(pageBuffer, source, 4096);
  }
  return WritePage(pageAddress, pageBuffer, spareBuffer);
}

// Writes the ISP file's parts into their slots in both boot blocks, so AllocateBootBlocks must
// have run. The file is opened once as a trial before the vendor mode is changed. The first failed
// write or missing required part ends the download with 0.
int CK480Byte::DownloadIspCode() {
  // One byte longer than the setting, so that a path filling the whole field is still terminated.
  char path[sizeof g_mpSettings.IspCode + 1];
  std::memcpy(path, g_mpSettings.IspCode, sizeof g_mpSettings.IspCode);
  path[sizeof g_mpSettings.IspCode] = 0;
  if (!path[0]) return 0;
  std::FILE* probe = std::fopen(path, "rb");
  if (!probe) return 0;
  std::fclose(probe);
  SetVendorMode(0);
  ShowStatus("Download ISP Code");
  Log("\t--- Download ISP Code:%s---\r\n", path);
  const uint32_t blocks[2] = {uint32_t(bootHeader.thisBlock), bootHeader.partnerBlock};
  // Reads chunk k into the first half of the page buffer, the rest 0xFF.
  auto chunk = [&](uint32_t k) -> uint32_t {
    std::memset(pageBuffer, 0xFF, sizeof pageBuffer);
    uint32_t got = 0;
    if (!K480ReadIspFile(path, k, pageBuffer, &got)) return 0;
    return got;
  };
  auto toBoth = [&](int slot) -> bool {
    for (uint32_t b : blocks)
      if (!WritePage(b + SlotPage(slot), pageBuffer, spareBuffer)) return false;
    return true;
  };
  // Every read refills the same buffer, so chunk 0 only has to be readable; chunk 1 is what gets
  // written as ISP part 1.
  if (!chunk(0) || !chunk(1)) return 0;
  // Must come after the read, which would overwrite it, and before the write. Byte 4095 is the
  // last one a half-page write sends.
  if (asicCode >= 0xB4) pageBuffer[4095] = bootHeader.extraIspPage;
  for (uint32_t b : blocks) {
    const int ok = largePageCmd ? WriteHalfPage(b + SlotPage(K480_SLOT_ISP1), pageBuffer, spareBuffer)
                                : WritePage(b + SlotPage(K480_SLOT_ISP1), pageBuffer, spareBuffer);
    if (!ok) return 0;
  }
  // ISP part 1 was written with vendor mode off; the later parts use the configured mode.
  // ChangeBootBlock repeats this split when it rereads the pages.
  SetVendorMode(ConfiguredVendorMode());
  if (!chunk(2)) return 0;
  PatchIspChunk(2, pageBuffer);
  if (!toBoth(K480_SLOT_ISP2)) return 0;
  if (!chunk(3) || !toBoth(K480_SLOT_ISP3)) return 0;
  // A missing part 4 is skipped, unlike parts 2 and 3, but a failed write of it still ends the
  // download.
  if (chunk(4) && !toBoth(K480_SLOT_ISP4)) return 0;
  chunk(5);  // the FT code stays in the file: it runs from RAM for the factory test only
  if (chunk(6) && g_mpSettings.HID_Enable == 1 && !toBoth(K480_SLOT_HID)) return 0;
  if (asicCode >= 0xB4 && chunk(7) && !toBoth(K480_SLOT_EXTRA_ISP)) return 0;
  ShowStatus("Download ISP Code");
  Log("\t--- ISP Code installed.\r\n");
  return 1;
}

// Refreshes a produced drive's boot block in place: finds it through the info page, keeps its
// pages in memory, erases it and writes the marked pages back. Pages from the error-message slot
// on are not kept, which leaves that page erased for the new message stored at the end.
int CK480Byte::ChangeBootBlock() {
  const uint32_t n = SlotPage(K480_SLOT_ERROR_MSG);
  uint8_t info[512];
  // Nothing is erased unless the signature proves that the info page describes a boot block.
  if (!ReadInfoPage(K480_INFO_BOOT, info) || std::memcmp(info, BOOT_BLOCK_SIGNATURE, 4) != 0) return 0;
  const uint32_t boot = qel::GetBE32(info + 12);
  const int v = (info[11] & 0x80) ? 1 : 0;
  std::unique_ptr<uint8_t[]> kept(new (std::nothrow) uint8_t[size_t(n) * K480_PAGE_WIRE]);
  if (!kept) {
    Log("\tMemory allocation fail !\r\n");
    return 0;
  }
  // These pages are read and written with vendor mode off; the others follow the flag in the
  // stored header. Both loops must use the same choice for a page.
  auto vendorBit = [&](uint32_t j) {
    return (j == SlotPage(K480_SLOT_BOOT) || j == SlotPage(K480_SLOT_ISP1) ||
            j == SlotPage(K480_SLOT_DEFECT_SIGNATURE) || j == SlotPage(K480_SLOT_BACKUP2))
               ? 0
               : v;
  };
  for (uint32_t j = 0; j < n; ++j) {
    uint8_t* page = kept.get() + size_t(j) * K480_PAGE_WIRE;
    SetVendorMode(vendorBit(j));
    // A read failure returns before the erase, so the old block keeps its contents.
    if (!ReadPage(boot + j, page)) return Fail(25);
    std::memset(page + K480_PAGE_DATA + 32, 0, K480_PAGE_SPARE - 32);
  }
  // From here until the second loop ends, the pages exist only in memory.
  if (!udisk_EraseBlock(deviceHandle, boot)) return Fail(25);
  for (uint32_t j = 0; j < n; ++j) {
    const uint8_t* page = kept.get() + size_t(j) * K480_PAGE_WIRE;
    const uint8_t* spare = page + K480_PAGE_DATA;
    // Only pages whose spare starts with the boot mark and three zeros are written back; the
    // others stay erased.
    if (!(spare[0] == K480_MARK_BOOT && spare[1] == 0 && spare[2] == 0 && spare[3] == 0)) continue;
    FillSpareMarker(K480_MARK_BOOT);
    SetVendorMode(vendorBit(j));
    if (!WritePage(boot + j, page, spareBuffer)) return Fail(25);
  }
  Log("\tChange boot block O.K. !\r\n");
  SetVendorMode(0);
  FillSpareMarker(K480_MARK_CIS);
  bootHeader.thisBlock = boot;
  StoreErrorMsg(0, "Low Level Format DONE");
  return 1;
}
