// CK480B_IM: identification, the ISP checks, the production flow and the
// steps around its low-level format (scan forms, interleave wiring, the
// sorting-board tables, the boot check and the in-place refresh).
#include "controllers/k480b_im.h"

#include <cstdlib>
#include <iterator>
#include <memory>
#include <new>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "settings/result_codes.h"
#include "controllers/k480_bits.h"
#include "drive/asic_test.h"
#include "settings/byte_order.h"
#include "drive/disk_commands.h"
#include "drive/pump.h"
#include "drive/storage_host.h"

// clang-format off
const K480FlashRow CK480B_IM::kFlashTable[22] = {
    {5, {0x89, 0xD7, 0x94, 0x3E, 0x84}, 32, 128, 8192, 1, 0, 8192, 0, 0},
    {5, {0x89, 0xD9, 0xD5, 0x3E, 0x88}, 64, 128, 16384, 2, 0, 8192, 8192, 16384},
    {5, {0x89, 0x48, 0x04, 0x46, 0xA5}, 16, 256, 2048, 1, 0, 2048, 0, 0},
    {5, {0x89, 0x68, 0x04, 0x46, 0xA9}, 32, 256, 4096, 1, 0, 4096, 0, 0},
    {5, {0x89, 0x88, 0x05, 0xC6, 0xA9}, 64, 256, 8192, 2, 0, 4096, 4096, 8192},
    {5, {0x89, 0xD5, 0x94, 0x3E, 0x74}, 16, 128, 4096, 1, 0, 4096, 0, 0},
    {5, {0x89, 0xD7, 0xD5, 0x3E, 0x78}, 32, 128, 8192, 2, 0, 4096, 4096, 8192},
    {5, {0x89, 0x68, 0x24, 0x4A, 0xA9}, 32, 256, 4096, 1, 0, 4096, 0, 0},
    {5, {0x89, 0x88, 0x24, 0x4B, 0xA9}, 64, 256, 4096, 1, 0, 4096, 0, 0},
    {5, {0x89, 0xA8, 0x05, 0xCB, 0xA9}, 128, 256, 8192, 2, 0, 4096, 4096, 8192},
    {5, {0x2C, 0xD7, 0x94, 0x3E, 0x84}, 32, 128, 8192, 1, 0, 8192, 0, 0},
    {5, {0x2C, 0xD9, 0xD5, 0x3E, 0x88}, 64, 128, 16384, 2, 0, 8192, 8192, 16384},
    {5, {0x2C, 0x48, 0x04, 0x46, 0x85}, 16, 256, 2048, 1, 0, 2048, 0, 0},
    {5, {0x2C, 0x68, 0x04, 0x46, 0x89}, 32, 256, 4096, 1, 0, 4096, 0, 0},
    {5, {0x2C, 0x88, 0x05, 0xC6, 0x89}, 64, 256, 8192, 2, 0, 4096, 4096, 8192},
    {5, {0x2C, 0xD5, 0x94, 0x3E, 0x74}, 16, 128, 4096, 1, 0, 4096, 0, 0},
    {5, {0x2C, 0xD7, 0xD5, 0x3E, 0x78}, 32, 128, 8192, 2, 0, 4096, 4096, 8192},
    {5, {0x2C, 0x68, 0x24, 0x4A, 0xA9}, 32, 256, 4096, 1, 0, 4096, 0, 0},
    {5, {0x2C, 0x88, 0x24, 0x4B, 0xA9}, 64, 256, 4096, 1, 0, 4096, 0, 0},
    {5, {0x2C, 0xA8, 0x05, 0xCB, 0xA9}, 128, 256, 8192, 2, 0, 4096, 4096, 8192},
    {6, {0xAD, 0xD7, 0x94, 0x9A, 0x74, 0x42}, 32, 256, 2048, 1, 0, 2048, 0, 0},
    {6, {0xC8, 0xD5, 0x94, 0x29, 0x34, 0x01}, 16, 128, 4096, 1, 0, 4096, 0, 0},
};
// 0, 1, 2, 3, 4, 5, then 4k and 4k + 1 for k = 2 to 30.
const uint8_t CK480B_IM::kDefaultPageMap[64] = {
    0,  1,  2,  3,  4,  5,  8,  9,  12, 13, 16, 17, 20, 21, 24, 25, 28, 29, 32, 33, 36, 37,
    40, 41, 44, 45, 48, 49, 52, 53, 56, 57, 60, 61, 64, 65, 68, 69, 72, 73, 76, 77, 80, 81,
    84, 85, 88, 89, 92, 93, 96, 97, 100, 101, 104, 105, 108, 109, 112, 113, 116, 117, 120, 121};
// 0, 1, 2, 3, then 4k + 2 and 4k + 3 for k = 1 to 30.
const uint8_t CK480B_IM::kSmallDiePageMap[64] = {
    0,  1,  2,  3,  6,  7,  10, 11, 14, 15, 18, 19, 22, 23, 26, 27, 30, 31, 34, 35, 38, 39,
    42, 43, 46, 47, 50, 51, 54, 55, 58, 59, 62, 63, 66, 67, 70, 71, 74, 75, 78, 79, 82, 83,
    86, 87, 90, 91, 94, 95, 98, 99, 102, 103, 106, 107, 110, 111, 114, 115, 118, 119, 122, 123};
// 0, 1, 2, 3, then 4k + 2 and 4k + 3 for k = 1 to 62.
const uint8_t CK480B_IM::kPageMap256[128] = {
    0,   1,   2,   3,   6,   7,   10,  11,  14,  15,  18,  19,  22,  23,  26,  27,  30,  31,  34,  35,  38,  39,
    42,  43,  46,  47,  50,  51,  54,  55,  58,  59,  62,  63,  66,  67,  70,  71,  74,  75,  78,  79,  82,  83,
    86,  87,  90,  91,  94,  95,  98,  99,  102, 103, 106, 107, 110, 111, 114, 115, 118, 119, 122, 123, 126, 127,
    130, 131, 134, 135, 138, 139, 142, 143, 146, 147, 150, 151, 154, 155, 158, 159, 162, 163, 166, 167, 170, 171,
    174, 175, 178, 179, 182, 183, 186, 187, 190, 191, 194, 195, 198, 199, 202, 203, 206, 207, 210, 211, 214, 215,
    218, 219, 222, 223, 226, 227, 230, 231, 234, 235, 238, 239, 242, 243, 246, 247, 250, 251};
// clang-format on

namespace {

// Search starts count steps of 128 pages whatever the block size, so a 256-page block takes two
// steps: step 128 is block 128 on 128-page flash and block 64 on 256-page flash. They match the
// starting blocks in the format's kPlaces and kPlaces256, so a change here must be made there too,
// or CheckBoot misses the boot block.
constexpr uint32_t kSearchStarts[5] = {0, 128, 256, 512, 1024};
constexpr uint32_t kSearchSpan = 64;
constexpr char kSortingSignature[] = "VD T290 SORTING ";
constexpr char kDefectSignature[] = "VD T291 DEFECT!!";
constexpr uint32_t kRowBytes = 2048;
constexpr uint32_t kRemountWaitMs = 200;

// strnlen bounds the read to the field, so version text that fills it without a terminator is
// still taken whole and no further.
std::string IspVersionText() {
  return std::string(g_mpSettings.IspVersion, strnlen(g_mpSettings.IspVersion, sizeof g_mpSettings.IspVersion));
}

}  // namespace

CK480B_IM::CK480B_IM(UdiskHandle handle) : CK480Byte(handle) {
  SetClassName("CK480B_IM");
  // asicCode splits the class in two: newer chips work in units of two blocks, 0xB0 and 0xB1 in
  // units of four, which is why the starting window size doubles from 1908 to 3816 blocks.
  // Preformat later replaces windowBlocks with the size it works out.
  newChip = (asicCode == 0xB0 || asicCode == 0xB1) ? 0 : 1;
  pairUnits = uint8_t(newChip);
  windowBlocks = newChip ? 1908 : 3816;
  windowParam = 64;
  bootHeader.thisBlock = -1;
  interleaveMode = 0;
  bigDie = 0;
  smallDie = 0;
  zonesPerDie = 1;
  preformatAborted = 0;
  mapRowBytes = int32_t(kRowBytes);
  // The zone tables are 4 KB a window; no older table form applies.
  turboCapable = 1;
  largePageCmd = 0;
}

CK480B_IM::~CK480B_IM() = default;

// Newer chips skip the first character and take four, so "X6A57" gives "6A57"; the older two take
// the first three. Text that is too short gives an empty string. Callers may index code[3] only
// after ruling out the older chips or checking the length.
std::string CK480B_IM::CodeText() const {
  const std::string v = IspVersionText();
  if (newChip) return v.size() >= 5 ? v.substr(1, 4) : std::string();
  return v.size() >= 3 ? v.substr(0, 3) : std::string();
}

// ---------------------------------------------------------------- identification

int CK480B_IM::DecodeFlashId(const uint8_t raw[8], uint32_t* blocksOut, uint32_t* pagesOut) {
  // A repeating answer such as FF FF FF FF is rejected before the lookup. A result of 0 means no
  // flash was recognised, since a match returns the row's capacity.
  if (raw[0] == raw[1] && raw[2] == raw[3]) return 0;
  uint8_t id[8];
  // NormalizeFlashId works in place, so it gets a copy and the caller's bytes stay as they were
  // read.
  std::memcpy(id, raw, 8);
  qel::k480::NormalizeFlashId(id);
  int found = -1;
  // The first matching row wins. compareLength is 5 for most rows and 6 for the last two, so a new
  // row that shares its leading bytes with a longer one must come after it.
  for (int r = 0; r < int(std::size(kFlashTable)) && found < 0; ++r)
    if (std::memcmp(kFlashTable[r].id, id, kFlashTable[r].compareLength) == 0) found = r;
  if (found < 0) return 0;
  const K480FlashRow& row = kFlashTable[found];
  if (blocksOut) *blocksOut = row.blocksPerCe;
  if (pagesOut) *pagesOut = row.pagesPerBlock;
  diesPerCe = row.dies;
  dieRanges[0][0] = row.range1Start;
  dieRanges[0][1] = row.range1End;
  dieRanges[1][0] = row.range2Start;
  dieRanges[1][1] = row.range2End;
  for (int k = 2; k < 4; ++k) dieRanges[k][0] = dieRanges[k][1] = 0;
  // The block's page count decides first, then the capacity of one die in 128 MB steps: 32 over
  // two dies gives 16 and takes the small-die map, while 32 on one die keeps the default map.
  if (row.pagesPerBlock == 256) {
    pageMap_ = kPageMap256;
  } else if (row.dies && row.capacity128Mb / row.dies <= 16) {
    smallDie = 1;
    pageMap_ = kSmallDiePageMap;
  }
  // The first die range is divided into windows: 8192 / 1908 gives 4 zones and 4096 / 1908 gives
  // 2, but 2048 / 3816 on an older chip gives 0. Users of zonesPerDie therefore raise it to at
  // least 1 before dividing by it.
  zonesPerDie = int32_t(row.range1End / uint32_t(windowBlocks > 0 ? windowBlocks : 1908));
  bigDie = zonesPerDie >= 2 ? 1 : 0;
  // The table index is stored times 9, with -1 for no flash seen yet. A later chip enable that
  // matches another row clears sameFlash, and Format then stops with "Different Flash ID".
  if (firstFlashRow == -1) firstFlashRow = 9 * found;
  else if (firstFlashRow != 9 * found) sameFlash = 0;
  // The low two bits of the fourth ID byte select 8 KB pages, with the value 2 for makers 0xAD and
  // 0xC8 and 3 for the rest. For example 0x4B gives 3 and sets 16 sectors, while 0x3E gives 2 and,
  // for the other makers, leaves the starting 8.
  const bool ownRule = id[0] == 0xAD || id[0] == 0xC8;
  if ((id[3] & 3) == (ownRule ? 2 : 3)) pageSizeCode = 16;
  // Setting this for maker 0xC8 makes HynixOrSamsung true, so SetInterleaveMode sends no command,
  // and it makes Preformat leave split pairs out of the unit table.
  if (id[0] == 0xC8) isSamsung = 1;
  return row.capacity128Mb;
}

int CK480B_IM::CheckTurboMode(uint8_t* turbo) {
  *turbo = 0;
  // The result 0 means the chip's option bits forbid the code's mode, and Format stops on it. An
  // older chip or an unreadable version passes with turbo left at 0.
  const std::string code = CodeText();
  if (code.empty() || !newChip) return 1;
  if ((code[0] == '4' || code[0] == '6') && code[3] == '2') {
    // The two middle characters are read as hex: "6A52" gives 0xA5, inside 0xA0 to 0xAF, so option
    // bit 0x10 decides. "6B52" gives 0xB5, so bit 0x20 decides.
    const uint32_t n = uint32_t(std::strtoul(code.substr(1, 2).c_str(), nullptr, 16));
    if (n >= 0xA0 && n <= 0xAF) {
      if (asicOptions & 0x10) return 0;
    } else if (asicOptions & 0x20) {
      return 0;
    }
    *turbo = 1;
    return 1;
  }
  // Code ending in '1' reports mode 2 without looking at the option bits. Preformat compares
  // turboMode with 1, so mode 2 gets the ordinary record area.
  if ((code[0] == '4' || code[0] == '6') && code[3] == '1') *turbo = 2;
  return 1;
}

int CK480B_IM::CheckIspVersion() {
  const std::string v = IspVersionText();
  const std::string code = CodeText();
  const char first = code.empty() ? 0 : code[0];
  // This needs the page count and ceCount from CheckFlash, so it must run after it. Besides
  // judging the code it may switch interleaveMode to 2, which changes window placement, unit size
  // and record layout in Preformat.
  if (pagesPerBlock == 256) {
    if (newChip && code.size() >= 4 && code[3] == '7') {
      const uint8_t id34 = g_preformatOptions.ID34;
      // Code whose fourth character is '7' needs at least two chip enables and an ID34 of 2 or
      // 255. One chip enable, or any other ID34, fails here unless interleaveMode was already 2.
      if (ceCount >= 2 && (id34 == 2 || id34 == 255)) interleaveMode = 2;
      if (interleaveMode != 2) {
        Log("\tExternal interleave ISP code(V%s): Error %xCE,ID34=%X\r\n", v, ceCount, id34);
        return 0;
      }
    }
    if (first == '6' || first == '7' || first == '8' || first == 'B') return 1;
  } else if (pagesPerBlock == 128) {
    if (first == '4' || first == '9') return 1;
  }
  Log("\tError ISP code(V%s) for %d page flash\r\n", v, pagesPerBlock);
  return 0;
}

uint8_t CK480B_IM::InterleaveByte() const {
  // ID0 of 0 picks the value from the number of chip enables: a newer chip with 2 gets 8, with 4
  // gets 0 and with 8 gets 1, where an older chip gets 0, 1 and 2. Values 1 to 3 pass through
  // unchanged, and those not listed fall back to 0.
  switch (g_preformatOptions.ID0) {
    case 0:
      if (newChip) return ceCount < 4 ? 8 : ceCount < 8 ? 0 : 1;
      return ceCount < 4 ? 0 : ceCount < 8 ? 1 : 2;
    case 1:
    case 2:
    case 3: return g_preformatOptions.ID0;
    case 5: return 8;
    case 6: return 4;
    default: return 0;
  }
}

int CK480B_IM::SetInterleaveMode(int send) {
  const PreformatOptions& po = g_preformatOptions;
  const uint8_t interleave = InterleaveByte();
  const uint8_t group = ((po.ID35Flags & PFO61_ID36) || interleave == 3) ? 128 : 64;
  // An ID4 above 3 means no explicit choice and takes the chip's default, 1 on newer chips and 0
  // on the older two.
  const uint8_t mode = po.ID4 <= 3 ? po.ID4 : (newChip ? 1 : 0);
  // The boot header is filled even when nothing is sent. AllocateBootBlocksIm relies on this: it
  // calls with send 0 to record the same values that Format gave the controller earlier.
  bootHeader.ceMode = interleave;
  bootHeader.id36Byte = group;
  bootHeader.id4Mode = mode;
  if (!send || HynixOrSamsung()) return 1;
  CommandBlock c = CommandBlock::Vendor(0x71);
  c[2] = interleave;
  c[3] = group;
  c[4] = mode;
  return SendCommand(c, nullptr, 0, DATA_NONE);
}

// The reset's result is the one returned; the start command's is dropped. The wait comes after
// both commands and is skipped when there is no host to sleep on.
int CK480B_IM::RemountDisk() {
  SendCommand(CommandBlock::Vendor(VC_START_ISP), nullptr, 0, DATA_NONE);
  const int r = SendCommand(CommandBlock::Vendor(VC_RESET), nullptr, 0, DATA_NONE);
  if (IStorageHost* h = udisk_Host()) h->Sleep(kRemountWaitMs);
  return r;
}

// ---------------------------------------------------------------- the flow

int CK480B_IM::Format() {
  auto fail = [&](uint8_t code, const char* text) {
    StoreErrorMsg(code, text);
    Log("\r\n");
    return 0;
  };
  BeginFormat();
  errorCode = 0;
  // The turbo check needs just the version text and chip options, so an unsuitable pairing is
  // refused before anything is downloaded.
  if (!CheckTurboMode(&turboMode)) return fail(RESULT_NOT_TURBO, "No support Turbo mode");
  if (!DownloadMpIsp(1)) return fail(RESULT_MP_ISP_INSTALL, "Download MP ISP");
  if (!qel::AsicTest(*this, g_mpSettings.Check_ROM != 0)) return 0;
  ShowStatus("Check FLASH");
  if (!CheckFlash(1)) return fail(RESULT_NO_FLASH, "Not supported Flash");
  if (!sameFlash) return fail(RESULT_NO_FLASH, "Different Flash ID");
  if (!CheckIspVersion()) return fail(RESULT_NO_FLASH, "Wrong ISP code");
  // A Format that returns 0 with no code would be taken for a produced drive.
  if (!SetInterleaveMode(1)) return fail(RESULT_MP_ISP_INSTALL, "Set Interleave Mode");
  // Set bits stand for good blocks, so the map starts with everything usable until a sorting-board
  // table or the boot check supplies real data.
  std::memset(goodBlockMap, 0xFF, sizeof goodBlockMap);
  const bool fromSorting = SearchSortingBoardTable() != 0;
  backupBlock = -1;
  bool erase = true;
  // A sorting-board table takes precedence: when one is found the boot check is skipped and erase
  // stays true. Otherwise FromBootCheck may finish the run with its own result or change the erase
  // choice.
  if (!fromSorting) {
    int result = 0;
    if (FromBootCheck(true, &erase, &result) == BootBranch::Done) return result;
  }
  return FinishFormat(erase);
}

void CK480B_IM::GetPageMap(uint8_t out[128]) {
  // CheckFlash has to come before the copy because DecodeFlashId selects the map. The buffer must
  // hold 128 bytes, although flash without 256-page blocks fills just the first 64.
  DownloadMpIsp(0);
  CheckFlash(0);
  std::memcpy(out, PageMap(), pagesPerBlock == 256 ? 128 : 64);
}

// ---------------------------------------------------------------- scan and erase

void CK480B_IM::FillWalkParameters(WalkKind kind, uint8_t* param) const {
  const bool erase = kind == WalkKind::Erase;
  // 256 does not fit in a byte and would become 0, so such blocks are given as 0xFE. The last-page
  // value in param[14] does fit: 255 for 256 pages and 127 for 128.
  const uint8_t pagesByte = pagesPerBlock >= 256 ? 0xFE : uint8_t(pagesPerBlock);
  param[0] = erase ? 0 : 2;
  param[6] = HynixOrSamsung() ? (erase ? 3 : 2) : InterleaveByte();
  param[9] = erase ? (pageSizeCode == 8 ? 16 : 32) : 0;
  param[11] = erase ? 1 : 0xFF;
  param[12] = 0xFF;
  param[13] = erase ? 0 : (pageSizeCode == 16 ? 8 : 4);
  param[14] = erase ? uint8_t(pagesPerBlock - 1) : 0xFF;
  param[15] = pagesByte;
}

void CK480B_IM::PlaneCounts(int32_t* even, int32_t* odd) const {
  // The guard keeps a zone count of 0 from being a divisor. Each count is then raised by one and
  // divided: 7 bad blocks over two zones give 4, and over one zone 8.
  const int32_t zones = zonesPerDie > 0 ? zonesPerDie : 1;
  *even = (*even + 1) / zones;
  *odd = (*odd + 1) / zones;
}

// ---------------------------------------------------------------- the sorting-board tables

int CK480B_IM::SearchSortingBoardTable() {
  ShowStatus("Search DEFECT ...");
  Log("\tSearching SORTING BOARD table ...\r\n");
  SetVendorMode(0);
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[K480_PAGE_WIRE]);
  if (!buf) return 0;
  // A page carries 2048 bytes of maps in its second 2 KB. With 1024 bytes per chip enable it
  // serves two of them, so 3 chip enables need 2 pages; with 2048 bytes it serves one, so they
  // need 3.
  const bool wideRange = dieRanges[1][1] > 8192;
  const uint32_t perCe = wideRange ? 2048 : 1024;
  const int needed = (ceCount * (wideRange ? 2 : 1) + 1) / 2;
  for (uint32_t d : kSearchStarts) {
    ShowStatus("Search DEFECT ... %d", d);
    for (uint32_t b = d; b < d + kSearchSpan; ++b) {
      int tables = 0, ce = 0;
      // Table pages must follow one another from the first page of the step. The first one that
      // cannot be read or has no signature ends the run, and the count so far decides whether the
      // table is complete.
      for (uint32_t p = 0; p < pagesPerBlock && ce < FLASH_MAX_CE; ++p) {
        if (!ReadPage(b * 128 + p, buf.get())) break;
        int slot = -1;
        // The signature may start at any 64-byte step in the first 2 KB. It is compared over 16
        // bytes, so its terminator plays no part.
        for (int s = 0; s < 32 && slot < 0; ++s)
          if (std::memcmp(buf.get() + 64 * s, kSortingSignature, 16) == 0) slot = s;
        if (slot < 0) break;
        Log("\t--> Found at CE%d-(%04X-%d:%d)\r\n", ce, b / 2, p, slot);
        for (uint32_t used = 0; used + perCe <= 2048 && ce < ceCount; used += perCe, ++ce)
          std::memcpy(MapRow(ce), buf.get() + 2048 + used, perCe);
        ++tables;
      }
      // The test for at least one page matters when ceCount is 0, since needed is then 0 as well
      // and a block with no table would pass.
      if (tables >= needed && tables > 0) {
        // The table's own block is cleared in the good map before the recount, so it is neither
        // counted as good nor handed out. The step number is halved for 256-page blocks to give a
        // block number.
        SetMapBlock(0, pagesPerBlock > 128 ? b / 2 : b, false);
        RecountGoodFromMap(true);
        Log("\tDefect Table shows %d Good blocks, %d Bad blocks\r\n", goodBlocks, flashBlocks - goodBlocks);
        return 1;
      }
    }
  }
  Log("\t--> Not Found\r\n");
  return 0;
}

// ---------------------------------------------------------------- boot check

int CK480B_IM::ReadDefectSignature(const uint8_t* page) {
  if (std::memcmp(page, kDefectSignature, 16) != 0) return 0;
  // The signature page gives the table's first page address in big-endian order after the 16
  // signature bytes. Each chip enable's map is then read from entry 2 * c of bootCheckMap_, the
  // slot WriteDefectTableIm uses, so CheckBoot must have filled that map first.
  defectTableBlock = qel::GetBE32(page + 16);
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[K480_PAGE_WIRE]);
  if (!buf) return 0;
  for (int c = 0; c < FLASH_MAX_CE; ++c) {
    if (!blocksPerCe[c]) continue;
    // One unreadable or wrongly marked page rejects the whole table. Rows copied before it stay in
    // goodBlockMap, and CheckBoot goes on to load the page as a BACKUP table over them.
    if (!ReadPage(defectTableBlock + bootCheckMap_[2 * c], buf.get()) || buf[K480_PAGE_DATA] != K480_MARK_DEFECT)
      return 0;
    std::memcpy(MapRow(c), buf.get(), kRowBytes);
  }
  return 1;
}

int CK480B_IM::CheckBoot(int verbose) {
  if (verbose) ShowStatus("Check BOOT");
  SetVendorMode(0);
  std::memset(goodBlockMap, 0xFF, sizeof goodBlockMap);
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[K480_PAGE_WIRE]);
  if (!buf) {
    qel::ShowFatalMessage("### Err: Memory Allocation(Find backup), please call VD ###");
    return 0;
  }
  std::memcpy(bootCheckMap_, PageMap(), 64);
  // For 256-page blocks the boot information tells which map the drive was written with. Bit 0x40
  // selects every second entry, the same map StoredPageMap produces: slot 2 is then page 6 instead
  // of page 2.
  if (pagesPerBlock == 256) {
    uint8_t info[512];
    if (!ReadInfoPage(K480_INFO_BOOT, info) || std::memcmp(info, BOOT_BLOCK_SIGNATURE, 4) != 0) return 0;
    if (info[11] & 0x40)
      for (int k = 0; k < 64; ++k) bootCheckMap_[k] = kPageMap256[2 * k];
  }
  // The BACKUP table of chips 0xB0 and 0xB1 is four 4 KB pieces, two of
  // each page in the two planes of the boot block, where the flash's pages
  // are 4 KB and a page of the boot block's pair holds half of each; pages
  // of 8 KB (and 256-page blocks, whose next 128 pages are not the other
  // plane) keep each table page whole in the boot block itself.
  const bool quarters = pageSizeCode == 8 && pagesPerBlock == 128;
  bool found = false, backupTaken = false;
  for (uint32_t d : kSearchStarts) {
    // The search moves two steps at a time, which is one 256-page block or a pair of 128-page
    // blocks, so u + 1 is free to be read as the pair's other block.
    for (uint32_t u = d; u < d + kSearchSpan; u += 2) {
      const uint32_t page = u * 128 + bootCheckMap_[K480_SLOT_DEFECT_SIGNATURE];
      if (!ReadPage(page, buf.get()) || buf[K480_PAGE_DATA] != K480_MARK_BOOT) continue;
      if (verbose) Log("\tFound BACKUP Table (%08X-%04X)\r\n", page, pagesPerBlock == 256 ? u / 2 : u);
      found = true;
      // Once a BACKUP table has been loaded, the next boot page merely ends the search and does
      // not replace the map.
      if (backupTaken) goto done;
      if (newChip && ReadDefectSignature(buf.get())) {
        if (verbose) Log("\tDefect Table (%08X-%04X)\r\n", defectTableBlock, defectTableBlock / PageStride());
        goto done;
      }
      if (quarters) {
        const uint32_t pieces[4][2] = {{u, K480_SLOT_DEFECT_SIGNATURE},
                                       {u + 1, K480_SLOT_DEFECT_SIGNATURE},
                                       {u, K480_SLOT_BACKUP2},
                                       {u + 1, K480_SLOT_BACKUP2}};
        // The pieces land at 0, 4096, 8192 and 12288 in the order listed, alternating between the
        // two blocks. A piece that cannot be read leaves that part of the map as it was.
        for (int q = 0; q < 4; ++q)
          if (ReadPage(pieces[q][0] * 128 + bootCheckMap_[pieces[q][1]], buf.get()))
            std::memcpy(goodBlockMap + 4096 * q, buf.get(), 4096);
      } else {
        const uint32_t block = u * 128;
        std::memcpy(goodBlockMap, buf.get(), K480_PAGE_DATA);
        if (ReadPage(block + bootCheckMap_[K480_SLOT_BACKUP2], buf.get()))
          std::memcpy(goodBlockMap + K480_PAGE_DATA, buf.get(), K480_PAGE_DATA);
      }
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

int CK480B_IM::ChangeBootBlock() {
  // The pages below the error-message slot are carried over. That slot itself is left out because
  // a new message is stored at the end.
  const uint32_t n = SlotPage(K480_SLOT_ERROR_MSG);
  uint8_t info[512];
  if (!ReadInfoPage(K480_INFO_BOOT, info) || std::memcmp(info, BOOT_BLOCK_SIGNATURE, 4) != 0) return 0;
  const uint32_t boot = qel::GetBE32(info + 12);
  const uint32_t next = boot + PageStride();
  const int v = (info[11] & 0x80) ? 1 : 0;
  std::unique_ptr<uint8_t[]> kept(new (std::nothrow) uint8_t[size_t(n) * K480_PAGE_WIRE]);
  std::unique_ptr<uint8_t[]> other(new (std::nothrow) uint8_t[K480_PAGE_WIRE]);
  if (!kept || !other) {
    Log("\tMemory allocation fail !\r\n");
    return 0;
  }
  // The page must be read and rewritten in the vendor mode it was stored with. These four slots
  // use mode 0 and the others follow the flag from the boot information.
  auto vendorBit = [&](uint32_t j) {
    return (j == SlotPage(K480_SLOT_BOOT) || j == SlotPage(K480_SLOT_ISP1) ||
            j == SlotPage(K480_SLOT_DEFECT_SIGNATURE) || j == SlotPage(K480_SLOT_BACKUP2))
               ? 0
               : v;
  };
  // On 4 KB pages each page of the boot block is half of a plane pair; with
  // 8 KB pages the boot block's own page is the whole of it.
  const bool halves = pageSizeCode == 8;
  for (uint32_t j = 0; j < n; ++j) {
    uint8_t* page = kept.get() + size_t(j) * K480_PAGE_WIRE;
    SetVendorMode(vendorBit(j));
    if (!ReadPage(boot + j, page)) return Fail(RESULT_PREFORMAT);
    uint8_t* spare = page + K480_PAGE_DATA;
    if (halves) {
      // The other half comes from the following block: its first half page becomes the second half
      // of the data, and its first 16 spare bytes follow the boot block's own 16.
      if (!ReadPage(next + j, other.get())) return Fail(RESULT_PREFORMAT);
      std::memcpy(page + K480_HALF_PAGE_DATA, other.get(), K480_HALF_PAGE_DATA);
      std::memcpy(spare + 16, other.get() + K480_PAGE_DATA, 16);
      std::memset(spare + 32, 0, K480_PAGE_SPARE - 32);
    } else {
      std::memset(spare + 16, 0, K480_PAGE_SPARE - 16);
    }
  }
  // Both erases wait until every page is in memory, so a read failure above leaves the flash
  // unchanged. From here on the copies in kept are the source for the rewrite.
  if (!udisk_EraseBlock(deviceHandle, boot) || !udisk_EraseBlock(deviceHandle, next)) return Fail(RESULT_PREFORMAT);
  for (uint32_t j = 0; j < n; ++j) {
    const uint8_t* page = kept.get() + size_t(j) * K480_PAGE_WIRE;
    const uint8_t* spare = page + K480_PAGE_DATA;
    // Pages without the boot mark are left erased, not written back as blank data.
    if (!(spare[0] == K480_MARK_BOOT && spare[1] == 0 && spare[2] == 0 && spare[3] == 0)) continue;
    FillSpareMarker(K480_MARK_BOOT);
    SetVendorMode(vendorBit(j));
    if (!WritePage(boot + j, page, spareBuffer)) return Fail(RESULT_PREFORMAT);
  }
  Log("\tChange boot block O.K. !\r\n");
  SetVendorMode(0);
  FillSpareMarker(K480_MARK_CIS);
  bootHeader.thisBlock = boot;
  StoreErrorMsg(0, "Low Level Format DONE");
  return 1;
}

// ---------------------------------------------------------------- records

void CK480B_IM::FinishCis(uint8_t* page) {
  for (uint32_t at : {81u, 85u, 243u, 245u, 246u}) page[at] = 0;
}

void CK480B_IM::PatchIspChunk(uint32_t chunk, uint8_t* data) const {
  // An ID32 of -1 leaves the code untouched. Otherwise its low byte is spread over the last three
  // bytes of the 4 KB chunk: 0x5E puts 5 in 0xFFF, 2 in 0xFFE and 3 in 0xFFD.
  const int32_t id32 = g_preformatOptions.ID32Long;
  if (chunk != 2 || !newChip || id32 == -1) return;
  data[0xFFF] = uint8_t((id32 >> 4) & 0x0F);
  data[0xFFE] = uint8_t(id32 & 3);
  data[0xFFD] = uint8_t((id32 >> 2) & 3);
}

void CK480B_IM::StoredPageMap(uint8_t out[64]) const {
  // The stored map has room for 64 entries, so 256-page flash keeps every second one: entry 2 is
  // page 6 and entry 63 is page 250. CheckBoot builds the same selection, and the two must stay
  // alike.
  for (int k = 0; k < 64; ++k) out[k] = pagesPerBlock == 256 ? kPageMap256[2 * k] : PageMap()[k];
}

void CK480B_IM::BuildProgramTable(uint8_t* out) const {
  uint8_t t[128] = {};
  if (pagesPerBlock == 256) {
    K480ProgramTable(256, out);
    return;
  }
  // Pages in the small-die map keep 0, and the others hold the distance back to a page that is in
  // it: page 8 holds 6 and leads to page 2, page 126 holds 4 and leads to page 122.
  if (smallDie) {
    t[4] = t[5] = 4;
    for (int k = 2; k <= 31; ++k) t[4 * k] = t[4 * k + 1] = 6;
    t[126] = t[127] = 4;
  } else {
    // Here each nibble is a distance back to a page of the default map: 0x34 at page 6 leads to
    // pages 3 and 2, and 0x56 at page 10 leads to pages 5 and 4. A change to the map needs a
    // matching change here.
    t[6] = 0x34;
    t[7] = 0x45;
    for (int k = 2; k <= 31; ++k) {
      t[4 * k + 2] = 0x56;
      t[4 * k + 3] = 0x67;
    }
  }
  K480SpreadProgramTable(t, out);
}
