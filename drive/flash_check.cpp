// Flash identification: the flash-ID table to geometry and option flags.
#include <cstring>

#include "settings/preformat_options.h"
#include "drive/flash_drive.h"
#include "drive/flash_id.h"

namespace {

bool IsListEnd(const uint8_t* e) { return e[0] == 0x55 && e[1] == 0xAA; }

bool IsAnyOf(uint8_t v, std::initializer_list<uint8_t> set) {
  for (uint8_t s : set)
    if (v == s) return true;
  return false;
}

}  // namespace

// Decodes the ID table CE by CE into block counts, checks the result against the expected maker,
// size and count, derives the option flags and finally totals the blocks. Returns 1 when at least
// one CE was decoded, and 0 on a failed read, a mismatch or too many blocks.
int CFlashDrive::CheckFlash() {
  pageSizeCode = 4;
  uint8_t t[FLASH_ID_TABLE_SIZE], reported[FLASH_ID_TABLE_SIZE];
  if (!ReadFlashIdTable(t, reported)) return 0;
  // What the flash reported before [FLASH] ForceChip left CEs out: the
  // controller's own parameter page counts those.
  reportedCeCount = qel::CountDecodedCes(asicCode, reported);

  stOrHynixFlash = 0;
  ceCount = 0;
  std::memset(blocksPerCe, 0, sizeof blocksPerCe);

  const qel::FlashEntryLayout L = qel::FlashEntryLayoutFor(asicCode);
  const qel::FlashExpectation want = qel::FlashExpectationFromSettings();
  struct Seen {
    bool present = false;
    uint8_t maker = 0xFF;
  } seen[FLASH_MAX_CE];

  for (int d = 0; d < FLASH_MAX_CE; ++d) {
    uint8_t* e = t + L.first + size_t(d) * L.stride;
    if (IsListEnd(e)) break;
    const std::optional<qel::FlashGeometry> g = qel::DecodeFlashIdEntry(asicCode, e);
    if (asicCode >= 0x40 && asicCode < 0x60) {
      const uint8_t maker = e[2];
      if (maker == 0x20 || maker == 0xAD) stOrHynixFlash = 1;
      seen[d] = {maker != 0xFF, maker};
    } else if (asicCode >= 0x60) {
      const uint8_t m = e[L.maker], v = e[L.device], x = e[L.device + 2];
      // An empty slot is skipped without ending the walk, so later CEs keep their own index in
      // blocksPerCe.
      if (m == 0xFF && v == 0xFF) continue;
      seen[d] = {true, m};
      if (asicCode != 0x60) {
        if (m == 0x20 || m == 0xAD) stOrHynixFlash = 1;
        static constexpr int kScale[4] = {1, 2, 4, 8};
        // The low two bits select 2, 4, 8 or 16. The value is shared by the drive, so the last CE
        // present decides it.
        pageSizeCode = 2 * kScale[x & 3];
        if (g && g->forceToshibaMaker) {
          // The option decoders take the maker from t[1], so the correction has to be made in the
          // table. The copy in seen[d] was taken earlier and is corrected only where this entry's
          // maker byte is that same t[1].
          t[1] = 0x98;
          if (L.first + size_t(d) * L.stride + L.maker == 1) seen[d].maker = 0x98;
        }
      }
    }
    // An undecodable entry adds no blocks and is not counted, but from 0x40 on its maker is still
    // checked below, as is its size of 0 MB if a size is wanted.
    if (!g) continue;
    blocksPerCe[d] = g->blocks;
    pagesPerBlock = g->pagesPerBlock;
    if (asicCode >= 0x60 || asicCode < 0x40) {
      bigBlockFlag = g->bigBlock;
      singlePlane = g->singlePlane;
      if (g->bigBlock2Gb) bigBlock2Gb = 1;
    }
    ++ceCount;
  }

  if (asicCode >= 0x40) {
    for (int d = 0; d < FLASH_MAX_CE; ++d) {
      if (!seen[d].present) continue;
      if (!qel::MakerMatches(want.maker, seen[d].maker)) {
        Log("\t### Error: Wrong flash mfr (0x%02X,0x%02X)\r\n", want.maker, seen[d].maker);
        return 0;
      }
      if (want.sizeMb) {
        // Counts 4 sectors of 512 bytes per page and 2048 sectors per MB: 4096 blocks of 64 pages
        // give 512 MB.
        const uint64_t mb = uint64_t(blocksPerCe[d]) * pagesPerBlock * 4 / 2048;
        if (mb != uint64_t(want.sizeMb)) {
          Log("\t### Error: Wrong flash size (%dMB,%dMB)\r\n", want.sizeMb, mb);
          return 0;
        }
      }
    }
    // A wanted count of zero means no check, as with the size above.
    if (want.count && want.count != ceCount) {
      Log("\t### Error: Wrong flash count (%d,%d)\r\n", want.count, ceCount);
      return 0;
    }
  }

  if (asicCode >= 0x80) DecodeFlashOptions(t);
  else DecodeFlashOptionsLegacy(t);

  const uint8_t maker = t[1];
  isToshiba = (maker == 0x92 || maker == 0x98) ? 1 : 0;
  hynixMultiChip = (maker == 0xAD && ceCount >= 2) ? 1 : 0;
  isSamsung = maker == 0xEC ? 1 : 0;
  isIntel = maker == 0x89 ? 1 : 0;
  isMicron = maker == 0x2C ? 1 : 0;
  if (maker == 0xAD || maker == 0x20) stOrHynixFlash = 1;

  // Summed only after the option decoding, because ToshibaAbl can replace the block counts of
  // single CEs.
  uint64_t total = 0;
  for (uint32_t n : blocksPerCe) total += n;
  if (total >= 65535) {
    Log("\t### Error: Block number too large to support.\r\n");
    return 0;
  }
  if (total >= FLASH_MAX_BLOCKS) {
    Log("\t@@@ Block number > 0x8000 @@@\r\n");
    // Overrides whatever the option decoders chose, ID16 included, so it has to come after them.
    flashMode = 0;
    // Keep the CEs' blocks within the clamped total, so that every per-CE
    // walk stays inside the blocks the drive counts.
    uint32_t left = FLASH_MAX_BLOCKS;
    // Earlier CEs keep their blocks, the one crossing the limit is cut and those after it drop to
    // 0. With a limit of 32768, three CEs of 16384 end as 16384, 16384 and 0.
    for (uint32_t& n : blocksPerCe) {
      if (n > left) n = left;
      left -= n;
    }
    total = FLASH_MAX_BLOCKS;
  }
  flashBlocks = int32_t(total);
  goodBlocks = flashBlocks;
  return ceCount != 0 ? 1 : 0;
}

// Compares the five ID bytes t[1] to t[5] with one exact chip. It needs bigBlockFlag clear while
// the callers run ToshibaAbl only with it set, so at most one of the two acts on a table.
void CFlashDrive::CheckToshibaSlcAbl(const uint8_t* t) {
  static constexpr uint8_t kSlcAbl[5] = {0x98, 0xDA, 0x80, 0x95, 0x50};
  if (asicCode < 0x72 || t[1] != 0x98 || bigBlockFlag || std::memcmp(t + 1, kSlcAbl, 5) != 0) return;
  Log("\tToshiba 2Gb SLC-ABL flash.(%d)\r\n", pagesPerBlock);
  ablFlash = 0;
  noCacheProgram = 0;
  cbOption = 0;
  singlePlane = 1;
  auxOption = 0;
}

namespace {

// Toshiba ABL (all-bit-line) check on the extended ID reply e; shared by
// both decoders. A drive that did not answer the extended ID read is not
// taken for ABL flash: the caller skips this with no reply in hand.
void ToshibaAbl(CFlashDrive& d, const uint8_t* e, bool clearSinglePlane) {
  if (e[7] & 0x08) {
    d.ablFlash = 1;
    // The reply holds 8 bytes per CE. One matching CE is enough to set abl1GbFlash and to change
    // pagesPerBlock, which all CEs share.
    for (int i = 0; i < FLASH_MAX_CE; ++i) {
      if (e[i * 8 + 2] == 0xF1) {
        d.abl1GbFlash = 1;
        d.blocksPerCe[i] = 1024;
        d.pagesPerBlock = 64;
        d.ablFlash = 0;
      }
    }
    if (d.abl1GbFlash) d.Log("\tToshiba 1Gb ABL flash.(%d)\r\n", d.pagesPerBlock);
    else d.Log("\tToshiba ABL flash(%d).\r\n", d.pagesPerBlock);
    d.cbOption = 0;
    d.auxOption = 0;
    // Depends on parallelMarker, which both decoders therefore set before calling here.
    if (!d.parallelMarker) d.noCacheProgram = 1;
    if (clearSinglePlane) d.singlePlane = 0;
  }
  // The callers fill the buffer with 0xFF before the read, so 0xFF means no value and extIdBits
  // keeps its default of 1.
  if (e[6] != 0xFF) d.extIdBits = e[6] & 3;
}

// Bit 7 of ID16 enables the override, and bits 6, 5 and 4 then give the three modes: 0xD0 sets
// flashMode and modeOption4 and clears modeOption5. Both decoders call this last, so it wins over
// their chip rules.
void ApplyId16ModeBits(CFlashDrive& d, uint32_t id16) {
  if (!(id16 & 0x80)) return;
  d.flashMode = (id16 >> 6) & 1;
  d.modeOption5 = (id16 >> 5) & 1;
  d.modeOption4 = (id16 >> 4) & 1;
}

}  // namespace

// Sets defaults, then applies maker rules in sequence, each free to overwrite what an earlier one
// set. Their order is therefore part of the result.
void CFlashDrive::DecodeFlashOptionsLegacy(const uint8_t* t) {
  const uint8_t maker = t[1], device = t[2], s = t[3];
  const uint32_t id16 = g_preformatOptions.ID16;

  parallelMarker = multiPlane = auxOption = noCacheProgram = flashMode = modeOption4 = 0;
  cbOption = 0xFF;
  extIdBits = 1;
  parallelMarker = (asicCode > 0x70 && t[48] == 0xAA && t[49] == 0x55) ? 1 : 0;
  ablFlash = abl1GbFlash = 0;

  if (asicCode >= 0x72 && maker == 0x98 && bigBlockFlag) {
    uint8_t e[512];
    std::memset(e, 0xFF, sizeof e);
    if (ReadExtendedFlashId(e)) ToshibaAbl(*this, e, false);
  }
  CheckToshibaSlcAbl(t);

  if (maker == 0xEC) {
    auto profile = [&](uint8_t cb) {
      multiPlane = 1;
      noCacheProgram = 1;
      auxOption = 0;
      singlePlane = 0;
      cbOption = cb;
    };
    // One rule after another: DA flash with bit 2 takes the MLC profile,
    // then its own plane and cache rule.
    if (s & 0x04) profile(0);
    // The mask includes bit 2, which must be clear here, so this rule and the one above exclude
    // each other.
    if (IsAnyOf(device, {0xDC, 0xCC, 0xD3, 0xC3}) && (s & 0x34) == 0x10) profile(0xFF);
    if (device == 0xDA && (s & 0x30)) {
      multiPlane = (t[5] & 0x0C) ? 1 : 0;
      if (!(s & 0x80)) noCacheProgram = 1;
    }
  }
  // A nonzero ID16 replaces the flags that the ABL checks have just set for this maker.
  if (id16 && maker == 0x98) {
    cbOption = 0xFF;
    auxOption = 0;
    noCacheProgram = 0;
    // Only the exact value 1 turns the mode on here; a value with bit 7 set is decided again by
    // ApplyId16ModeBits.
    flashMode = id16 == 1 ? 1 : 0;
    modeOption4 = 1;
    multiPlane = 0;
    ablFlash = 0;
    singlePlane = (!(s & 0x04) && !parallelMarker) ? 1 : 0;
  }
  if ((maker == 0x20 || maker == 0xAD) && IsAnyOf(device, {0xDC, 0xD3, 0xD5}) && (s & 0x0C)) {
    cbOption = 0;
    noCacheProgram = 1;
    Log("\tHynix/ST MLC Flash\r\n");
  }
  if (maker == 0x20) {
    Log("\tST Flash\r\n");
    if (device == 0xDA && s == 0x80) cbOption = 0;
    if (IsAnyOf(device, {0xDC, 0xD3, 0xD5}) && (s & 0x0C)) {
      cbOption = 0;
      noCacheProgram = 1;
    }
  }
  if (maker == 0x2C && IsAnyOf(device, {0xDC, 0xD3})) {
    Log("\tMicron Flash\r\n");
    cbOption = 0;
    if (!(s & 0x80)) noCacheProgram = 1;
  }
  ApplyId16ModeBits(*this, id16);
}

// Serves controllers from 0x80 on. It follows the same scheme as the legacy decoder, defaults
// first and ID16 last, but with its own maker rules.
void CFlashDrive::DecodeFlashOptions(const uint8_t* t) {
  const uint8_t maker = t[1], device = t[2], s = t[3];
  const bool familyC0 = (asicCode & 0xF0) == 0xC0;
  const uint32_t id16 = g_preformatOptions.ID16;

  // The extended ID is read first on this generation, ABL or not.
  uint8_t e[512];
  std::memset(e, 0xFF, sizeof e);
  const bool haveExtendedId = ReadExtendedFlashId(e) != 0;
  if (!familyC0) Log("\tFlash ID:%02X-%02X-%02X-%02X-%02X\r\n", t[1], t[2], t[3], t[4], t[5]);

  parallelMarker = multiPlane = auxOption = noCacheProgram = flashMode = modeOption4 = modeOption5 = 0;
  cbOption = 0xFF;
  extIdBits = 1;
  parallelMarker = (asicCode > 0x70 && t[48] == 0xAA && t[49] == 0x55) ? 1 : 0;
  ablFlash = abl1GbFlash = 0;

  if (asicCode >= 0x72 && maker == 0x98 && bigBlockFlag && haveExtendedId) ToshibaAbl(*this, e, true);
  CheckToshibaSlcAbl(t);

  if (maker == 0xEC) {
    Log("\tSamsung Flash:");
    if (s != 0xFF) {
      if (s & 0x0C) {
        Log("MLC,");
        singlePlane = 0;
      }
      noCacheProgram = (s & 0x80) ? 0 : 1;
      // cbOption stays on only with bits 2 and 3 clear and bit 6 set: 0xC0 gives 0xFF, while 0xC4
      // gives 0.
      cbOption = (!(s & 0x0C) && (s & 0x40)) ? 0xFF : 0;
      if (t[5] != 0xFF) multiPlane = ((s & 0x30) && (t[5] & 0x0C)) ? 1 : 0;
    }
    // For this maker singlePlane ends as the opposite of multiPlane, whatever the geometry
    // decoding had set.
    singlePlane = multiPlane ? 0 : 1;
    if (multiPlane) Log("MP,");
    if (!noCacheProgram) Log("CP,");
    if (cbOption) Log("CB,");
    Log("\r\n");
  }
  if (maker == 0x98 && IsAnyOf(device, {0xD3, 0xD5, 0xDC})) {
    multiPlane = 0;
    // Only the low two bits of the fifth ID byte count, so 0x76 matches and 0x75 does not.
    if ((t[5] & 3) == 2) {
      cbOption = 0xFF;
      auxOption = 0;
      noCacheProgram = 0;
      flashMode = 1;
      modeOption4 = 1;
      ablFlash = 0;
      singlePlane = (!bigBlockFlag && !parallelMarker) ? 1 : 0;
      Log("\tToshiba 70nm Flash\r\n");
    }
  }
  if (maker == 0xAD) {
    Log("\tHynix Flash\r\n");
    if (IsAnyOf(device, {0xD3, 0xD5, 0xDC}) && (s & 0x0C)) {
      cbOption = 0;
      // The 0xC0 to 0xCF controllers keep cache programming for these chips.
      if (!familyC0) noCacheProgram = 1;
    }
  }
  if (maker == 0x20) {
    Log("\tST Flash\r\n");
    if (device == 0xDA && s == 0x80) cbOption = 0;
    if (IsAnyOf(device, {0xDC, 0xD3, 0xD5}) && (s & 0x0C)) {
      cbOption = 0;
      noCacheProgram = 1;
    }
  }
  if (maker == 0x2C || maker == 0x89) {
    Log("\tIntel/Micron Flash\r\n");
    if (IsAnyOf(device, {0xDC, 0xD3})) {
      cbOption = 0;
      if (!(s & 0x80)) noCacheProgram = 1;
    }
  }
  if (IsAnyOf(maker, {0x20, 0x2C, 0x89, 0xAD}) && (s & 0x0C)) {
    cmd05E0Off = 1;
    if (!familyC0) Log("\tHynix/ST/Intel/Micron Flash 05-E0 must be OFF\r\n");
  }
  ApplyId16ModeBits(*this, id16);
}

// Answers at once from the flag CheckFlash leaves behind, and otherwise reads the table again in
// fixed 4-byte entries. A failed read counts as no.
int CFlashDrive::HasSmallBlockFlash() {
  if (stOrHynixFlash) return 1;
  uint8_t t[FLASH_ID_TABLE_SIZE];
  if (!ReadFlashIdTable(t)) return 0;
  for (int d = 0; d < FLASH_MAX_CE; ++d) {
    const uint8_t* e = t + d * 4;
    if (IsListEnd(e)) break;
    if (IsAnyOf(e[3], {0x1F, 0x48, 0x71, 0x73, 0x75, 0x76, 0x79, 0xDA}) && !IsAnyOf(e[1], {0x24, 0x25, 0x64}))
      return 1;
  }
  return 0;
}

// Counts entries rather than distinct makers, so the same chip on four CEs gives 4. A failed read
// gives 0, the same as no match.
int CFlashDrive::CountKnownMakerChips() {
  uint8_t t[FLASH_ID_TABLE_SIZE];
  if (!ReadFlashIdTable(t)) return 0;
  int n = 0;
  for (int d = 0; d < FLASH_MAX_CE; ++d)
    if (IsAnyOf(t[d * 4 + 2], {0x45, 0x98, 0xEC})) ++n;
  return n;
}
