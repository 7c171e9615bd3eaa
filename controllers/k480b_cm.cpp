// CK480B_CM: identification, the production flow and the steps around its
// low-level format (scan forms, vendor mode, interleave wiring, the boot
// check, the error-message record, the ISP code and verified page writes).
#include "controllers/k480b_cm.h"

#include <memory>
#include <new>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "settings/result_codes.h"
#include "controllers/k480_bits.h"
#include "controllers/k480_error_msg.h"
#include "controllers/k480b_d3.h"
#include "drive/asic_test.h"
#include "settings/byte_order.h"
#include "drive/disk_commands.h"

namespace {

// Group 1 of the flash table: the 128-page rows of the family's table.
constexpr int kGroup1Rows[20] = {0, 1, 2, 3, 7, 8, 9, 10, 11, 12, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23};
// Group 2: the 192-page rows (those of the D3 table without the four-die
// and the Samsung row).
constexpr int kGroup2Rows[11] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11};
// clang-format off
const K480FlashRow kGroup3[3] = {
    {5, {0x89, 0x88, 0x24, 0x4B, 0xA9, 0x00, 0x00, 0x00}, 64, 256, 4096, 1, 0, 4096, 0, 0},
    {5, {0x2C, 0x88, 0x24, 0x4B, 0xA9, 0x00, 0x00, 0x00}, 64, 256, 4096, 1, 0, 4096, 0, 0},
    {6, {0xAD, 0xD7, 0x94, 0x9A, 0x74, 0x42, 0x00, 0x00}, 32, 256, 2048, 1, 0, 2048, 0, 0},
};
// clang-format on

constexpr uint32_t kBlockLimit = 0xFFFF;
// Byte offset in the error-message page where StoreErrorMsg lays the erase-skip note over the
// finished record.
constexpr uint32_t kErrorMsgEraseSkipAt = 6112;

}  // namespace

// Selected by DecodeFlashId for group 2. The highest entry, 188, stays inside a 192-page block.
const uint8_t CK480B_CM::kPageMap192[64] = {
    0,   2,   5,   8,   11,  14,  17,  20,  23,  26,  29,  32,  35,  38,  41,  44,  47,  50,  53,  56,  59,  62,
    65,  68,  71,  74,  77,  80,  83,  86,  89,  92,  95,  98,  101, 104, 107, 110, 113, 116, 119, 122, 125, 128,
    131, 134, 137, 140, 143, 146, 149, 152, 155, 158, 161, 164, 167, 170, 173, 176, 179, 182, 185, 188};
// Selected for group 3. The entries reach 250, which still fits a byte; StoredPageMap gives them
// out halved.
const uint8_t CK480B_CM::kPageMap256[64] = {
    0,   2,   6,   10,  14,  18,  22,  26,  30,  34,  38,  42,  46,  50,  54,  58,  62,  66,  70,  74,  78,  82,
    86,  90,  94,  98,  102, 106, 110, 114, 118, 122, 126, 130, 134, 138, 142, 146, 150, 154, 158, 162, 166, 170,
    174, 178, 182, 186, 190, 194, 198, 202, 206, 210, 214, 218, 222, 226, 230, 234, 238, 242, 246, 250};

CK480B_CM::CK480B_CM(UdiskHandle handle) : CK480Byte(handle) {
  SetClassName("CK480B_CM");
  interleaveMode = 0;
  windowBlocks = 1910;
  windowParam = 64;
  // A map row of 1024 bytes covers 8192 blocks. The scan and erase walk cuts each die range off at
  // mapRowBytes * 8, so this value also bounds which blocks are visited.
  mapRowBytes = 1024;
  bootHeader.thisBlock = -1;
  preformatAborted = 0;
  bigDie = zonesPerDie >= 2 ? 1 : 0;
}

CK480B_CM::~CK480B_CM() = default;

// ---------------------------------------------------------------- identification

int CK480B_CM::DecodeFlashId(const uint8_t raw[8], uint32_t* blocksOut, uint32_t* pagesOut) {
  // An ID whose first two bytes are equal and whose next two are equal as well, such as eight
  // bytes of 0xFF, is rejected before any table is searched.
  if (raw[0] == raw[1] && raw[2] == raw[3]) return 0;
  uint8_t id[8];
  std::memcpy(id, raw, 8);
  qel::k480::NormalizeFlashId(id);
  const K480FlashRow* row = nullptr;
  int group = 0, index = 0;
  auto match = [&](const K480FlashRow& r) { return std::memcmp(r.id, id, std::min<size_t>(r.compareLength, 8)) == 0; };
  // The first match wins: the groups are searched in the order 1, 2, 3, and a found row stops
  // later ones from replacing it. An ID that fits rows of two groups therefore takes the settings
  // of the lower group.
  for (int r : kGroup1Rows)
    if (!row && match(g_knownFlashTable[r])) row = &g_knownFlashTable[r], group = 1, index = r;
  for (int r : kGroup2Rows)
    if (!row && match(CK480B_D3::kFlashTable[r])) row = &CK480B_D3::kFlashTable[r], group = 2, index = r;
  for (int r = 0; r < 3; ++r)
    if (!row && match(kGroup3[r])) row = &kGroup3[r], group = 3, index = r;
  if (!row) return 0;
  if (blocksOut) *blocksOut = row->blocksPerCe;
  if (pagesOut) *pagesOut = row->pagesPerBlock;
  diesPerCe = row->dies;
  dieRanges[0][0] = row->range1Start;
  dieRanges[0][1] = row->range1End;
  dieRanges[1][0] = row->range2Start;
  dieRanges[1][1] = row->range2End;
  for (int k = 2; k < 4; ++k) dieRanges[k][0] = dieRanges[k][1] = 0;
  // A second die that starts at block 0x2000 lies just past the 8192 blocks of a 1024-byte row,
  // and the walk would clip its range to nothing. The 2048-byte row reaches 16384 blocks.
  if (row->dies && row->capacity128Mb / row->dies >= 32 && row->range2Start >= 0x2000) mapRowBytes = 2048;
  if (group == 2) {
    blockMultiplier = 256;
    tlc192 = 1;
    windowBlocks = 1274;
    pageMap_ = kPageMap192;
  } else if (group == 3) {
    pageMap_ = kPageMap256;
    blockMultiplier = 256;
    mapRowBytes = 2048;
  } else {
    pageMap_ = CK480Byte::kPageMap;
  }
  // Whole windows in the first die range, so windowBlocks must have its group's value by now. With
  // 1910, a range end of 4096 gives 2 and sets bigDie, while 2048 gives 1 and leaves it clear.
  // PlaneCounts halves the bad counts when bigDie is set.
  zonesPerDie = int32_t(row->range1End / uint32_t(windowBlocks > 0 ? windowBlocks : 1910));
  bigDie = zonesPerDie >= 2 ? 1 : 0;
  // One number for the matched row: group 2, index 3 gives 131072 + 27 = 131099. The first match
  // is remembered, -1 meaning none yet, and a later different one clears sameFlash, which makes
  // Format stop with "Different Flash ID".
  const int identity = group * 65536 + 9 * index;
  if (firstFlashRow == -1) firstFlashRow = identity;
  else if (firstFlashRow != identity) sameFlash = 0;
  return row->capacity128Mb;
}

int CK480B_CM::CheckFlash(int verbose) {
  if (!CK480Byte::CheckFlash(verbose)) return 0;
  // The block total over all chip enables must stay below 0xFFFF. Fifteen of 4096 blocks make
  // 61440 and pass; sixteen make 65536 and are refused.
  if (uint32_t(ceCount) * decodedBlocksPerCe >= kBlockLimit) {
    if (verbose) Log("\t### Error: Block number too large to support.\r\n");
    return 0;
  }
  if (verbose) Log("\tPage/Block=%d\r\n", pagesPerBlock);
  return ceCount ? 1 : 0;
}

// ---------------------------------------------------------------- the flow

int CK480B_CM::Format() {
  // Shared exit for the failures below: it records the code and text through StoreErrorMsg, then
  // gives the 0 that Format returns.
  auto fail = [&](uint8_t code, const char* text) {
    StoreErrorMsg(code, text);
    Log("\r\n");
    return 0;
  };
  Log("\t[T290 CM]\r\n");
  BeginFormat();
  errorCode = 0;
  if (!DownloadMpIsp(1)) return fail(RESULT_MP_ISP_INSTALL, "Download MP ISP");
  if (!qel::AsicTest(*this, g_mpSettings.Check_ROM != 0)) return 0;
  ShowStatus("Check FLASH");
  if (!CheckFlash(1)) return fail(RESULT_NO_FLASH, "Not supported Flash");
  if (!sameFlash) return fail(RESULT_NO_FLASH, "Different Flash ID");
  if (isIntel || isMicron) {
    // These exits of the flow carry a code of their own: a Format that
    // returns 0 with no code would be taken for a produced drive.
    if (asicCode == 0xB0 || asicCode == 0xB1) return fail(RESULT_FLASH_NOT_SUPPORTED, "Not supported Flash");
    if (!SetInterleaveMode(1)) return fail(RESULT_MP_ISP_INSTALL, "Set Interleave Mode");
  }
  // A set bit is a good block, so the run starts with all blocks good. This has to come before the
  // searches for an existing defect table, which would otherwise have their findings overwritten.
  std::memset(goodBlockMap, 0xFF, sizeof goodBlockMap);
  bool fromSorting = SearchSortingBoardTable() != 0;
  if (!fromSorting && g_mpSettings.VID == 0x0951 && g_preformatOptions.ID44 != 0)
    return fail(RESULT_NO_DOWNGRADE_TABLE, "Downgrade Defect Table not found");
  backupBlock = -1;
  // A sorting-board table skips the boot check and keeps erase true. Without one, FromBootCheck
  // may change the flag, or end the run itself, in which case its result becomes the result of
  // Format.
  bool erase = true;
  if (!fromSorting) {
    int result = 0;
    if (FromBootCheck(false, &erase, &result) == BootBranch::Done) return result;
  }
  return FinishFormat(erase);
}

int CK480B_CM::AfterSafeErase() {
  // Only the value 1 asks for the extra scan. It tests just the blocks the map still calls good,
  // so it can add defects but does not bring back a block already marked bad.
  if (g_mpSettings.EraseAllFirst != 1) return 1;
  if (ScanAll(1)) return 1;
  StoreErrorMsg(RESULT_DEFECT_SCAN, "ScanAll() Fail");
  Log("\r\n");
  return 0;
}

int CK480B_CM::RemountAfterFormat() {
  // The done record is written and read back; a record that did not stick
  // (41) or a controller that does not come back fails the drive.
  const int remounted = RemountDisk();
  if (remounted && errorCode == 0) return 1;
  // This replaces any code already held, so a record that failed its read-back also ends up
  // reported as RESULT_PREFORMAT.
  StoreErrorMsg(RESULT_PREFORMAT, "Reset Fail");
  SafeErase();
  return 0;
}

int CK480B_CM::ReadCardInfo(int32_t* totalOut, int32_t* badOut) {
  // Each step runs only if the one before it succeeded. On failure the outputs stay untouched; on
  // success either pointer may be null.
  if (!DownloadMpIsp(0) || !CheckFlash(0) || !CheckBoot(0)) return 0;
  if (totalOut) *totalOut = flashBlocks;
  if (badOut) *badOut = flashBlocks - goodBlocks;
  return 1;
}

int CK480B_CM::GetPageMap(uint8_t out[64]) {
  DownloadMpIsp(0);
  const int r = CheckFlash(0);
  // The map is copied whatever the check returned, so the caller must look at the result before
  // relying on it.
  std::memcpy(out, PageMap(), 64);
  return r;
}

// ---------------------------------------------------------------- scan and erase

int CK480B_CM::ScanAll() { return ScanAll(0); }

int CK480B_CM::ScanAll(int extra) {
  if (!extra) return ScanOrEraseWalk(WalkKind::Scan);
  Log("\t----- Extra Scan -----\r\n");
  return ScanOrEraseWalk(WalkKind::ExtraScan);
}

void CK480B_CM::FillWalkParameters(WalkKind kind, uint8_t* param) const {
  // The base class fills the common bytes first; the lines below then overwrite some of them, so
  // this call must stay at the top.
  CK480Byte::FillWalkParameters(kind, param);
  const bool imh = IntelMicronHynix();
  switch (kind) {
    case WalkKind::Scan:
      param[0] = imh ? 2 : 1;
      param[13] = imh ? uint8_t(pageSizeCode / 2) : 0;
      break;
    case WalkKind::ExtraScan:
      param[0] = 2;
      param[13] = uint8_t(pageSizeCode / 2);
      break;
    case WalkKind::Erase:
      param[13] = imh ? (pageSizeCode == 8 ? 16 : 32) : 0;
      break;
  }
  param[14] = uint8_t(pagesPerBlock - 1);
  // 256 would wrap to 0 in one byte, so such blocks send 0xFE. A 192-page block sends 191 in byte
  // 14 and 192 here.
  param[15] = pagesPerBlock >= 256 ? 0xFE : uint8_t(pagesPerBlock);
}

// When this is false, the erase walk neither reads the result bitmap nor logs failed blocks, and
// goodBlocks is counted from the map as it stood before the erase.
bool CK480B_CM::EraseReadsBack() const { return (g_preformatOptions.ID27Flags & PFO5A_ID28) != 0; }

// ---------------------------------------------------------------- commands

int CK480B_CM::SetVendorMode(int on) {
  if (!on) return SendCommand(CommandBlock::Vendor(VC_VENDOR_MODE_OFF), nullptr, 0, DATA_NONE);
  const int r = SendCommand(CommandBlock::Vendor(VC_VENDOR_MODE_ON), nullptr, 0, DATA_NONE);
  if (!r) return 0;
  // Turning the mode on takes two commands; the second is sent only after the first succeeds, and
  // its result is the one returned.
  return SendCommand(CommandBlock::Vendor(0x2E), nullptr, 0, DATA_NONE);
}

int CK480B_CM::SetInterleaveMode(int send) {
  const PreformatOptions& po = g_preformatOptions;
  uint8_t interleave;
  switch (po.ID0) {
    // Setting 0 chooses by the number of chip enables: up to 3 give 0, 4 to 7 give 1, and 8 or
    // more give 2.
    case 0: interleave = ceCount < 4 ? 0 : ceCount < 8 ? 1 : 2; break;
    case 1:
    case 2:
    case 3: interleave = po.ID0; break;
    case 5: interleave = 8; break;
    case 6: interleave = 4; break;
    default: interleave = 0; break;
  }
  const uint8_t group = ((po.ID35Flags & PFO61_ID36) || interleave == 3) ? 128 : 64;
  const uint8_t mode = po.ID4 <= 3 ? po.ID4 : ((asicCode == 0xB0 || asicCode == 0xB1) ? 0 : 1);
  // The header fields are set before the send test, so a call with send 0 prepares the boot header
  // without issuing a command.
  bootHeader.ceMode = interleave;
  bootHeader.id36Byte = group;
  bootHeader.id4Mode = mode;
  if (!send) return 1;
  CommandBlock c = CommandBlock::Vendor(0x71);
  c[2] = interleave;
  c[3] = group;
  c[4] = mode;
  return SendCommand(c, nullptr, 0, DATA_NONE);
}

int CK480B_CM::WritePageVerified(uint32_t page, const uint8_t* data, const uint8_t* spare) {
  std::unique_ptr<uint8_t[]> back(new (std::nothrow) uint8_t[K480_PAGE_WIRE]);
  // Only the data part is compared, not the spare bytes. A failed allocation, write or read ends
  // in the same error as a mismatch.
  if (back && WritePage(page, data, spare) && ReadPage(page, back.get()) &&
      std::memcmp(back.get(), data, K480_PAGE_DATA) == 0)
    return 1;
  // An earlier code is kept, so the first cause of a failure is the one reported.
  if (errorCode == 0) errorCode = RESULT_PAGE_VERIFY;
  return 0;
}

int CK480B_CM::TestRelinkBlock(uint32_t address, uint32_t pages) {
  // A block that fails here is only passed over: the code the verified
  // writes leave behind must not fail the format that skips the block.
  const uint8_t codeBefore = errorCode;
  std::unique_ptr<uint8_t[]> ff(new (std::nothrow) uint8_t[K480_PAGE_WIRE]);
  std::unique_ptr<uint8_t[]> back(new (std::nothrow) uint8_t[K480_PAGE_WIRE]);
  if (!ff || !back) return 0;
  std::memset(ff.get(), 0xFF, K480_PAGE_WIRE);
  bool ok = udisk_EraseBlock(deviceHandle, address) != 0;
  // Every page is written and checked, wherever the block first fails.
  for (uint32_t i = 0; i < pages; ++i) {
    // The page number is ORed in, so the address must have those low bits clear. The one buffer
    // serves as data and, from K480_PAGE_DATA on, as spare.
    const bool page = WritePageVerified(address | i, ff.get(), ff.get() + K480_PAGE_DATA) &&
                      ReadPage(address | i, back.get()) && std::memcmp(back.get(), ff.get(), K480_PAGE_DATA) == 0;
    ok = page && ok;
  }
  // The erase stands before ok in the expression so that it also runs for a block that has already
  // failed.
  ok = udisk_EraseBlock(deviceHandle, address) != 0 && ok;
  errorCode = codeBefore;
  return ok ? 1 : 0;
}

// ---------------------------------------------------------------- boot check

int CK480B_CM::CheckBootMap(uint8_t map[64]) {
  std::memcpy(map, PageMap(), 64);
  if (pagesPerBlock < 256) return 1;
  // On 256-page flash only a controller that booted from a boot block
  // tells where its system pages are.
  uint8_t info[512];
  if (!ReadInfoPage(K480_INFO_BOOT, info) || std::memcmp(info, BOOT_BLOCK_SIGNATURE, 4) != 0) return 0;
  // Worked through: k = 4 gives 6, k = 5 gives 7, k = 6 gives 10, and the last, k = 63, gives 123.
  if (!(info[11] & 0x40) && IntelMicronHynix()) {
    // 0, 1, 2, 3, then 4k + 2 and 4k + 3.
    for (int k = 0; k < 64; ++k) map[k] = uint8_t(k < 4 ? k : 4 * ((k - 2) / 2) + 2 + (k & 1));
  }
  return 1;
}

// ---------------------------------------------------------------- records

int CK480B_CM::StoreErrorMsg(uint8_t code, const char* message) {
  errorCode = code;
  if (code) Log("\t### Error: %s ###\r\n", message);
  else Log("\t%s\r\n", message);
  // Without a boot block there is nowhere to keep the record, so the code and the log line are all
  // that remain.
  if (!bootHeader.HasBootBlock()) return 1;
  // The shared page buffer is overwritten here, so callers must not expect its contents to survive
  // this call.
  std::memset(pageBuffer, 0, sizeof pageBuffer);
  const uint32_t boot = uint32_t(bootHeader.thisBlock);
  Log("\tStore INI/ERROR MSG to Block-0x%04X:%d.\r\n", boot / PageStride(), SlotPage(K480_SLOT_ERROR_MSG));
  static const std::string kNoLog;
  qel::k480::BuildErrorMsgPage(pageBuffer, code, message, logText ? *logText : kNoLog,
                               settingIniPath, "QEL_MP(V%s) %s, ### CM Err:%d %s ###");
  if (eraseSkipCount >= 0) {
    char note[32];
    qel::FormatText(note, sizeof note, " (Erase_Skip_No=%d) ", {eraseSkipCount});
    std::memcpy(pageBuffer + kErrorMsgEraseSkipAt, note, std::strlen(note));
  }
  // The return value stays 1 even if this write fails. With code 0 the failure still shows,
  // because WritePageVerified then sets errorCode, which RemountAfterFormat checks.
  WritePageVerified(boot + SlotPage(K480_SLOT_ERROR_MSG), pageBuffer, spareBuffer);
  return 1;
}

void CK480B_CM::FinishCis(uint8_t* page) {
  page[78] = 3;
  for (uint32_t at : {81u, 85u, 243u, 245u, 246u}) page[at] = 0;
}

void CK480B_CM::BuildProgramTable(uint8_t* out) const { K480ProgramTable(tlc192 ? 192 : pagesPerBlock, out); }

void CK480B_CM::FillIspParameters(uint8_t* chunk) const {
  const PreformatOptions& po = g_preformatOptions;
  // The offsets run up to 0xFFF, so the chunk must be at least 4096 bytes long.
  chunk[0xFF1] = IntelMicronHynix() ? 3 : 0;
  chunk[0xFF2] = uint8_t(po.ID52 < 0 ? 1 : po.ID52);
  chunk[0xFF3] = po.ID50;
  chunk[0xFF6] = uint8_t(SlotPage(39));
  if (Later() && po.ID32Long != -1) {
    // The option is split over three bytes, with -1 meaning not set. For 0x1B6, bits 4 to 11 give
    // 0x1B here, bits 0 and 1 give 2, and bits 2 and 3 give 1.
    chunk[0xFFF] = uint8_t(po.ID32Long >> 4);
    chunk[0xFFE] = uint8_t(po.ID32Long & 3);
    chunk[0xFFD] = uint8_t((po.ID32Long >> 2) & 3);
  }
}

int CK480B_CM::DownloadIspCode(uint32_t boot) {
  // The setting may fill its whole field without a terminator; the extra byte guarantees one
  // before the path is used.
  char path[sizeof g_mpSettings.IspCode + 1];
  std::memcpy(path, g_mpSettings.IspCode, sizeof g_mpSettings.IspCode);
  path[sizeof g_mpSettings.IspCode] = 0;
  if (!path[0]) return 0;
  std::FILE* probe = std::fopen(path, "rb");
  if (!probe) return 0;
  std::fclose(probe);
  ShowStatus("Download ISP Code");
  Log("\t--- Download ISP Code:%s---\r\n", path);
  // Chunk k into the first half of the page buffer, the rest 0xFF.
  auto chunk = [&](uint32_t k) -> bool {
    std::memset(pageBuffer, 0xFF, sizeof pageBuffer);
    uint32_t got = 0;
    return K480ReadIspFile(path, k, pageBuffer, &got) && got > 0;
  };
  auto write = [&](int slot) { return WritePageVerified(boot + SlotPage(slot), pageBuffer, spareBuffer) != 0; };
  if (!chunk(1)) return 0;
  // Must follow chunk(1), which refills the whole buffer, and precede the write that stores it.
  if (Later() && asicCode >= 0xB4) pageBuffer[K480_ISP_CHUNK - 1] = uint8_t(SlotPage(K480_SLOT_EXTRA_ISP));
  // The boot ROM reads ISP part 1 as the flash holds it, whatever mode the
  // rest of the system area is kept in.
  SetVendorMode(0);
  if (!write(K480_SLOT_ISP1)) return 0;
  SetVendorMode(ConfiguredVendorMode());
  if (!chunk(2)) return 0;
  FillIspParameters(pageBuffer);
  if (!write(K480_SLOT_ISP2)) return 0;
  if (!chunk(3) || !write(K480_SLOT_ISP3)) return 0;
  if (!chunk(4) || !write(K480_SLOT_ISP4)) return 0;
  // Chunks 6 and 7 are optional: if one cannot be read it is passed over, and only a failed write
  // ends the download. Chunks 1 to 4 must all be present.
  if (g_mpSettings.HID_Enable == 1 && chunk(6) && !write(K480_SLOT_HID)) return 0;
  if (asicCode >= 0xB4 && chunk(7) && !write(K480_SLOT_EXTRA_ISP)) return 0;
  ShowStatus("Download ISP Code");
  Log("\t--- ISP Code installed.\r\n");
  return 1;
}

void CK480B_CM::StoredPageMap(uint8_t out[64]) const {
  // For 256-page flash each entry is halved, so 6 becomes 3 and 250 becomes 125; smaller blocks
  // keep the map unchanged.
  for (int k = 0; k < 64; ++k) out[k] = pagesPerBlock >= 256 ? uint8_t(PageMap()[k] / 2) : PageMap()[k];
}
