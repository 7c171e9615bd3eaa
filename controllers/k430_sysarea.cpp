#include "controllers/k430_sysarea.h"

#include <algorithm>
#include <cstring>

#include "settings/result_codes.h"
#include "controllers/old_gen_sysarea_pages.h"
#include "controllers/parallel_takers.h"
#include "controllers/setting_page.h"
#include "settings/byte_order.h"
#include "drive/password.h"

namespace qel {

uint32_t K430ReservedBlocks(uint8_t chip, const OldGenOptions& o, uint32_t total) {
  const uint32_t units = (total + 511) / 512;
  return (K430HasExtraReserved(chip) ? 9u : 5u) + (o.id13 ? 18u : 0u) + units * (o.id14 ? 7u : 6u) + o.id20;
}

uint32_t K430PairReservedBlocks(uint8_t chip, const OldGenOptions& o, uint32_t total) {
  const uint32_t base = K430HasExtraReserved(chip) ? 14u : 10u;
  return base + (o.id13 ? 36u : 0u) + (total / 512) * (o.id14 ? 10u : 8u) + o.id20;
}

uint32_t K430NeedBlocks(uint32_t mb, uint32_t margin, uint32_t sectorsPerBlock) {
  if (sectorsPerBlock == 0) return 0;
  const uint64_t f = mb <= 2047 ? 2 : 4;
  const uint64_t fatSectors = (uint64_t(mb) * 2048 / 8) * f / 512;
  const uint64_t mbs = (fatSectors * 2 + margin) / 2048 + mb + 1;
  const uint64_t need = mbs * std::max<uint32_t>(2048 / sectorsPerBlock, 1);
  return uint32_t(std::min<uint64_t>(need, 0xFFFFFFFFu));
}

void BuildK430PasswordBlock(uint8_t chip, int32_t publicBits, int32_t secureBits,
                            const std::array<std::string, 4>& passwords, uint8_t out[512]) {
  std::memset(out, 0, 512);
  std::memcpy(out, "USBC", 4);
  out[11] = AesKeyLengthCode(publicBits);
  out[14] = AesKeyLengthCode(secureBits);
  for (size_t i = 0; i < passwords.size(); ++i) {
    if (passwords[i].empty()) continue;
    uint8_t* at = out + 16 + 32 * i;
    at[0] = 'P';
    std::array<uint8_t, PASSWORD_FIELD_SIZE> field = PasswordField(passwords[i].c_str());
    ScramblePasswordFor(chip, field.data());
    std::memcpy(at + 1, field.data(), field.size());
  }
}

void K430RandomBytes(uint32_t seed, uint8_t out[64]) {
  uint32_t x = seed;
  for (int i = 0; i < 64; ++i) {
    x = x * 214013u + 2531011u;
    out[i] = uint8_t((x >> 16) & 0x7FFF);
  }
}

// ---- the byte-bus taker

K430Taker::K430Taker(uint8_t* goodMap, uint8_t* pairMap, uint32_t* good, const TakerGeometry& g,
                     const K470AllocGeometry& ag)
    : BlockTaker(goodMap, pairMap, good, g,
                 [] {
                   TakerRules r;
                   r.dataMark = TakerRules::DataMark::TwoByteMarks;
                   return r;
                 }()),
      alloc_(goodMap, pairMap, &count_), ag_(ag) {
  alloc_.SetGeometry(ag_);
}

void K430Taker::Reset() {
  BlockTaker::Reset();
  SyncUp();
  alloc_.SetGeometry(ag_);
  alloc_.ResetCursors();
  alloc_.SetBankCursors();
}

uint16_t K430Taker::GetGoodBlock(int plane) {
  SyncUp();
  const uint16_t b = alloc_.GetGoodBlock(plane);
  SyncDown();
  return b;
}

void K430Taker::GetGoodBlockPair(uint16_t* first, uint16_t* second) {
  SyncUp();
  alloc_.GetGoodBlockPair(first, second);
  SyncDown();
}

uint16_t K430Taker::TakeHighestBlock() {
  const uint32_t normal = alloc_.NormalBlocks();
  for (uint32_t b = normal; b-- > 0;) {
    if (!IsFree(map_, b)) continue;
    map_[b >> 3] = uint8_t(map_[b >> 3] & ~(1u << (b & 7)));
    if (*goodBlocks_) --*goodBlocks_;
    SyncUp();
    return uint16_t(b);
  }
  return NO_BLOCK;
}

void K430Taker::MovePairsToPairMap() {
  SyncUp();
  alloc_.MovePairsToPairMap();
  SyncDown();
}

// ---- the writer

namespace {

class K430Writer : public SysAreaWriter {
 public:
  K430Writer(K430Job& job, K430Result& res) : SysAreaWriter(job.base, res.area), k_(job), kres_(res) {
    // The secure generation keeps its system pages at page 0 whatever the
    // flash's page order says; the order page states it so.
    order_[0] = 0;
  }
  int Run();

 private:
  bool Pairs() const { return PairMode(); }
  bool Extra() const { return K430HasExtraReserved(f_.chipCode); }
  // The byte bus records the failure on the flash as well.
  int Stop(uint8_t code, const char* message) {
    if (k_.storeErrorMsg) {
      k_.storeErrorMsg(code, message);
      Log("\r\n");
    } else {
      Log(Fmt("\t### Error: %s\r\n", message));
    }
    return Fail(code);
  }
  int WriteFailed(const std::string& line) {
    Log(line);
    return Fail(RESULT_PREFORMAT);
  }
  bool Capacity(uint32_t* R, uint32_t* N);
  uint16_t WinInfo(unsigned index, unsigned entries);
  void BuildSysboot(const DpllValues& d);

  K430Job& k_;
  K430Result& kres_;
};

bool K430Writer::Capacity(uint32_t* Rout, uint32_t* Nout) {
  const uint32_t total = job_.totalBlocks;
  const uint32_t good = *job_.goodBlocks;
  const uint32_t bad = total >= good ? total - good : 0;
  const uint32_t R = Pairs() ? K430PairReservedBlocks(f_.chipCode, o_, total) : K430ReservedBlocks(f_.chipCode, o_, total);
  if (o_.id20) Log(Fmt("\t=>Extra reserved block = %d\r\n", o_.id20));
  *Rout = R;
  uint32_t A;
  const bool maxCard = o_.id17 || (!Pairs() && k_.id19 != 0);
  if (maxCard) {
    A = bad;
    Log(Fmt("\t=>Max Card Size Enable, Bad Block Allowed=%d(%d)\r\n", int(bad), int(bad)));
  } else {
    A = o_.id18 ? o_.id18 : bad;
    Log(Fmt("\tMax. Bad Block Allowed = %d(%d)\r\n", int(A), int(bad)));
  }
  const bool anyDiskSize = std::any_of(std::begin(k_.diskSize), std::end(k_.diskSize), [](int32_t v) { return v != 0; });
  if (A < bad) {
    if (!anyDiskSize) {
      Log("### Error: Too many bad block.\r\n");
      return Fail(RESULT_BOUNDARY_MISMATCH) != 0;
    }
    A = bad;
  }
  // The allowance and the reserve must leave blocks for data: a count that
  // would wrap below zero is too many bad blocks.
  if (uint64_t(A) + R + 2 > total) {
    Log("### Error: Too many bad block.\r\n");
    return Fail(RESULT_BOUNDARY_MISMATCH) != 0;
  }
  uint32_t L = uint16_t(total - A - R);
  const uint32_t spb = uint32_t(f_.pagesPerBlock) * 4;
  if (k_.id19 > 0) {
    const uint32_t fixed = uint32_t(k_.id19);
    Log(Fmt("\t=>Fixed Card Size Enable, override to  %d sectors(%d MB)\r\n", int(fixed * spb), int(fixed * spb / 2048)));
    if (L < fixed) {
      if (Pairs()) {
        Log("\t### Error: ID19 setting too large.\r\n");
        return Fail(RESULT_BOUNDARY_MISMATCH) != 0;
      }
      return Stop(RESULT_BOUNDARY_MISMATCH, "ID19 setting too large.") != 0;
    }
    L = fixed;
  } else if (k_.id19 < 0) {
    const uint32_t mb = uint32_t(-int64_t(k_.id19));
    const uint32_t need = K430NeedBlocks(mb, 64, spb);
    if (need > L || need == 0) {
      Log("\t### Error: ID19 setting too large.\r\n");
      return Fail(RESULT_BOUNDARY_MISMATCH) != 0;
    }
    Log(Fmt("\t=>Fixed Card Size Enable, override to %d MB(%d blocks)\r\n", int(mb), int(need)));
    L = need;
  }
  for (int i = 0; i < 20 && k_.diskSize[i] > 0; ++i) {
    const uint32_t need = K430NeedBlocks(uint32_t(k_.diskSize[i]), 160, spb);
    if (need && L >= need) {
      L = need;
      Log(Fmt("\t=> AutoDiskSize-%d = %d MB(%d)\r\n", i, int(k_.diskSize[i]), int(L)));
      break;
    }
  }
  const uint32_t N = L & ~1u;
  Log(Fmt("\tData block = %d / %d / %d\r\n", int(N), int(R), int(total)));
  if (N == 0) {
    Log("### Error: Too many bad block.\r\n");
    return Fail(RESULT_BOUNDARY_MISMATCH) != 0;
  }
  *Nout = N;
  return true;
}

uint16_t K430Writer::WinInfo(unsigned index, unsigned entries) {
  uint8_t page[SYS_PAGE_BUFFER];
  std::memset(page, 0xFF, sizeof page);
  std::fill(std::begin(t_.pairTable), std::end(t_.pairTable), NO_BLOCK);
  uint16_t r1a, r1b, r2a, r2b;
  t_.GetGoodBlockPair(&r1a, &r1b);
  t_.GetGoodBlockPair(&r2a, &r2b);
  const uint16_t reserve = t_.GetGoodBlock(0);
  const uint16_t reserve2 = o_.id14 ? t_.GetGoodBlock(1) : NO_BLOCK;
  // The pair taker serves every system block from the pair map.
  const uint16_t own = t_.GetGoodBlock(Pairs() ? 0 : int(index & 1));
  if (own == NO_BLOCK || r1a == NO_BLOCK || r1b == NO_BLOCK || r2a == NO_BLOCK || r2b == NO_BLOCK ||
      reserve == NO_BLOCK || (o_.id14 && reserve2 == NO_BLOCK)) {
    Log("\t### Error: no good block left for the W.Table.\r\n");
    Fail(RESULT_PREFORMAT);
    t_.tableExhausted = true;
    return NO_BLOCK;
  }
  t_.FillBlockPairTable(entries);
  MarkDataBlocks(entries);
  for (unsigned i = 0; i < PAIR_TABLE_ENTRIES; ++i) PutBE16(page + WT_PAIRS + 2 * i, t_.pairTable[i]);
  PutBE16(page + WT_RESERVE_PAIR1, r1a);
  PutBE16(page + WT_RESERVE_PAIR1 + 2, r1b);
  PutBE16(page + WT_RESERVE_PAIR2, r2a);
  PutBE16(page + WT_RESERVE_PAIR2 + 2, r2b);
  page[1998] = 0;
  page[2001] = page[2002] = 0;
  PutBE16(page + WT_RESERVE_BLOCK, reserve);
  page[2012] = page[2013] = 0;
  PutBE16(page + WT_SECOND_RESERVE, reserve2);
  page[2032] = 0;
  uint8_t* sp = page + SYS_PAGE_DATA;
  const uint8_t lo = uint8_t(own), hi = uint8_t(own >> 8);
  const uint8_t slots[4][3] = {{0x10, 0x00, 0xF0}, {0x10, lo, uint8_t(lo ^ 0x10)}, {0x10, hi, uint8_t(hi ^ 0x10)},
                               {0x10, 0x00, 0x10}};
  for (int s = 0; s < 4; ++s) std::memcpy(sp + 16 * s, slots[s], 3);
  if (!WritePage(own, order_[0], page)) {
    if (Pairs())
      Log("\t### Error: Init WinInfo-block write failed.\r\n");
    else
      Log(Fmt("\t### Error: Init WinInfo-block(%08X) write failed.\r\n", unsigned(SectorOf(own, order_[0]))));
    Fail(RESULT_PREFORMAT);
  }
  return own;
}

void K430Writer::BuildSysboot(const DpllValues& d) {
  const WTableLayout& L = res_.layout;
  uint8_t r[64];
  std::memset(r, 0xFF, sizeof r);
  std::memcpy(r, BOOT_BLOCK_SIGNATURE, 4);
  std::memset(r + 4, 0, 4);
  PutBE32(r + 8, kres_.lastSector);
  PutBE16(r + 12, L.reserveSystemBlock);
  uint8_t b14 = 0xFF;
  const bool id22b4Off = !(o_.id22 & 0x10) || k_.cmd05E0Off;
  if (id22b4Off) b14 = 0xFD;
  if (!(o_.id22 & 0x20)) b14 &= uint8_t(~0x10);
  if (!(o_.id22 & 0x01)) b14 &= uint8_t(~0x40);
  r[14] = b14;
  r[20] = 0;
  r[21] = uint8_t(L.tableBlocks.size());
  PutBE16(r + 22, L.lastTablePairs);
  r[30] = f_.lastCe;
  r[31] = f_.flashParamByte;
  r[32] = uint8_t(d.word);
  r[33] = TimingByteFromDpll(d.byte);
  PutBE16(r + 34, L.infoBlock);
  const uint16_t offset = res_.work.clusterOffset;
  PutBE16(r + 36, o_.id13 ? uint32_t(f_.pagesPerBlock) * 16 - offset : 0);
  r[38] = r[39] = res_.work.formatFlag ? 1 : 3;
  r[40] = d.interfaceType;
  r[41] = d.byte41;
  r[42] = 0;
  r[43] = f_.chipCode;
  uint8_t o44 = o_.id0 ? uint8_t(((o_.id0 & 3) | 4) << 2) : f_.ceCount <= 2 ? 0x14 : f_.ceCount <= 4 ? 0x18 : 0x1C;
  if (!f_.ablFlash) o44 |= 0x80;
  if (o_.id13) o44 |= 0x01;
  if (o_.id14) o44 |= 0x02;
  // ID3 0xFFFF is DPLL off; from ID6's CE count on ID9 may turn it on.
  const bool ceRule = o_.id6 && f_.ceCount >= o_.id6 && o_.id9;
  if (ceRule ? d.enable != 0 : (o_.id3 != 0xFFFF && (o_.id3 & 0xFF) != 0)) o44 |= 0x20;
  r[44] = o44;
  r[45] = d.byte;
  PutBE16(r + 46, L.spareBlock);
  r[48] = uint8_t(d.word >> 8);
  uint8_t o50 = uint8_t((o_.id23 ? 0xC8 : 0x88) | 0x01);
  if (!f_.flashMode) o50 |= 0x02;
  if (!f_.modeOption4) o50 |= 0x04;
  if (id22b4Off) o50 &= uint8_t(~0x08);
  if (!f_.noCacheProgram) o50 |= 0x10;
  if (!f_.multiPlane) o50 |= 0x20;
  if (k_.id30) o50 &= uint8_t(~0x20);
  if (k_.fastInit) o50 &= uint8_t(~0x80);
  r[50] = o50;
  r[51] = f_.cbOption;
  PutBE32(r + 56, uint32_t(k_.settings->ACTL));
  r[60] = 0xFF;
  r[61] = 0x00;
  PutBE16(r + 62, kres_.passwordBlock);
  std::memset(buf_, 0xFF, sizeof buf_);
  for (int i = 0; i < 8; ++i) std::memcpy(buf_ + 64 * i, r, 64);
  if (f_.chipCode != 0x92 && f_.chipCode != 0x93) {
    uint8_t rnd[64];
    K430RandomBytes(k_.randomSeed, rnd);
    for (int i = 0; i < 8; ++i) std::memcpy(buf_ + 512 + 64 * i, rnd, 64);
  }
  FillSpare(buf_, SETTING_PAGE_SPARE, SETTING_PAGE_SPARE);
}

int K430Writer::Run() {
  WTableLayout& L = res_.layout;
  const uint32_t total = job_.totalBlocks;
  if (!k_.options || !k_.settings) return Fail(RESULT_PREFORMAT);

  uint32_t R = 0, N = 0;
  if (!Capacity(&R, &N)) return 0;
  L.reserved = R;
  L.dataBlocks = N;
  L.capacity = N * f_.pagesPerBlock * 4;
  SetClusterOffset(L.capacity, o_.id12 == -2 ? 1 : 0);
  k_.options->ClusterOffset = res_.work.clusterOffset;

  // SYSBOOT: the highest usable block below the extended region (on the
  // two-chip bus the chip-A block of the highest same-index pair).
  t_.Reset();
  L.sysbootBlock = TakeSysbootBlock("\t\tTotal good block = 0x%0#8x\r\n");
  if (L.sysbootBlock == NO_BLOCK) {
    if (Pairs()) {
      Log("### Error: Not enough good block for system boot.\r\n");
      return Fail(RESULT_PREFORMAT);
    }
    return Stop(RESULT_PREFORMAT, "Can't allocate block for SYSTEM:BOOT");
  }
  if (!Pairs() && (f_.chipCode == 0x90 || f_.chipCode == 0x91) && uint32_t(L.sysbootBlock) + 240 < total)
    return Stop(RESULT_PREFORMAT, "SYSTEM:BOOT is out of range.");

  // Extra-reserved blocks: on the byte bus before the pair map, on the
  // two-chip bus same-index pairs out of it.
  bool reservedTooHigh = false;
  auto takeExtra = [&] {
    if (!Extra()) return;
    for (int i = 0; i < 2; ++i) {
      const uint16_t b = t_.GetGoodBlock(0);
      kres_.extraReserved[i] = b;
      res_.work.extraReserved[i] = b;
      Log(Fmt("\t\tThis model has extra-reserved block: 0x%04X\r\n", unsigned(b)));
      if (b > 0xFF) {
        Log("\t\t### Error: Reserved block number must < 0x00FF\r\n");
        reservedTooHigh = true;
      }
    }
  };
  if (!Pairs()) takeExtra();
  FillPairMap(true);
  if (Pairs()) takeExtra();

  for (unsigned i = 0; i < FAT_BLOCK_COUNT; ++i) L.fatBlocks[i] = o_.id13 ? t_.GetGoodBlock(int(i & 1)) : NO_BLOCK;
  L.fatTableBlock = o_.id13 ? t_.GetGoodBlock(0) : NO_BLOCK;
  L.infoBlock = t_.GetGoodBlock(1);
  L.reserveSystemBlock = t_.GetGoodBlock(0);
  L.spareBlock = t_.GetGoodBlock(1);
  kres_.passwordBlock = t_.GetGoodBlock(0);
  if (SystemBlocksMissing(o_.id13 != 0, o_.id13 != 0, false)) return 0;
  if (kres_.passwordBlock == NO_BLOCK) {
    Log("\t### Error: no good block left for the system area.\r\n");
    return Fail(RESULT_PREFORMAT);
  }
  if (o_.id20 && Pairs()) {
    TakeListPairs(L.spareList, o_.id20, false);
  } else if (o_.id20) {
    for (unsigned i = 0; i < o_.id20 && L.spareList.size() < SPARE_LIST_MAX; ++i) {
      const uint16_t b = t_.GetGoodBlock(0);
      if (b == NO_BLOCK) break;
      L.spareList.push_back(b);
    }
  }

  // W.Tables.
  int32_t remaining = int32_t(N);
  t_.tableExhausted = false;
  t_.groupIndex = 0;
  std::vector<uint16_t>& tables = L.tableBlocks;
  while (remaining > 0 && tables.size() < 128) {
    Caption(Fmt("Set W.Table-%d", int(tables.size())));
    const unsigned entries = (remaining > 511 || o_.id17) ? 512u : unsigned(remaining);
    const uint16_t b = WinInfo(unsigned(tables.size()), entries);
    if (b == NO_BLOCK) break;
    tables.push_back(b);
    remaining -= int32_t(entries);
    if (t_.tableExhausted) break;
  }
  if (reservedTooHigh) {
    res_.errorCode = RESULT_RESERVED_BLOCK;
    return 0;
  }
  if (res_.errorCode) return 0;
  if (tables.empty()) return Fail(RESULT_PREFORMAT);
  L.lastTablePairs = t_.lastTablePairs;

  // Info page.
  std::memset(buf_, 0xFF, sizeof buf_);
  for (size_t i = 0; i < tables.size(); ++i) PutBE16(buf_ + 2 * i, tables[i]);
  FillSpare(buf_, 64, 64);
  if (!WritePage(L.infoBlock, 0, buf_)) return WriteFailed("### Error: Info-block write failed.\r\n");

  // The capacity the tables really map; it stands even when ID19 fixed the
  // size, as the controller serves only mapped blocks.
  const uint32_t mapped = uint16_t(512u * ((tables.size() & 0x7F) - 1) + 2u * L.lastTablePairs);
  if (mapped == 0) {
    Log("\t### Error: no data block mapped.\r\n");
    return Fail(RESULT_PREFORMAT);
  }
  L.dataBlocks = mapped;
  L.capacity = mapped * f_.pagesPerBlock * 4;
  kres_.lastSector = L.capacity - 1;
  res_.cisDataValue = L.capacity;

  // Spare list tail, then the Spare page (Spare B).
  if (Pairs()) {
    TakeListPairs(L.spareList, SPARE_LIST_MAX, true);
  } else {
    while (L.spareList.size() < SPARE_LIST_MAX) {
      const uint16_t b = t_.GetGoodBlock(0);
      if (b == NO_BLOCK) break;
      L.spareList.push_back(b);
    }
  }
  BuildListPage(o_.id13 != 0, NO_BLOCK);
  std::memset(buf_ + SYS_PAGE_DATA, 0, SYS_PAGE_BUFFER - SYS_PAGE_DATA);
  FillSpare(buf_, 32, 32);
  if (!WritePage(L.spareBlock, 0, buf_))
    return WriteFailed(Fmt("\t### Error: Spare block(%04X) write failed.\r\n", unsigned(L.spareBlock)));

  // FAT blocks and their table.
  if (o_.id13) {
    for (uint8_t v = 0; v < 8; ++v) {
      std::memset(buf_, 0xFF, sizeof buf_);
      FillSpare(buf_, v, v);
      const uint16_t b = L.fatBlocks[2 * v];
      if (!WritePage(b, order_[0], buf_))
        return WriteFailed(Pairs() ? std::string("### Error: FAT block write failed.\r\n")
                                   : Fmt("\t### Error: FAT-block(%08X) write failed.\r\n", unsigned(SectorOf(b, order_[0]))));
    }
    std::memset(buf_, 0xFF, sizeof buf_);
    FillSpare(buf_, 21, 21);
    if (!WritePage(L.fatTableBlock, order_[0], buf_))
      return WriteFailed(Pairs() ? "### Error: FAT Table write failed.\r\n" : "\t### Error: FAT-Table write failed.\r\n");
  }

  // SYSBOOT block: the boot page, the page order, the SETTING page.
  const DpllValues d = ComputeDpll(o_, f_.ceCount);
  if (o_.id3 != 0xFFFF && (o_.id3 & 0xFF))
    Log(Fmt("\tDPLL enable(%04X,%02X,%02X,%02X)\r\n", d.word, d.byte, d.interfaceType, d.byte41));
  res_.work.timingByte = TimingByteFromDpll(d.byte);
  if (k_.settings->ACTL != -1) Log(Fmt("\t  Alternate ACTL=0x%08X\r\n", uint32_t(k_.settings->ACTL)));
  BuildSysboot(d);
  std::memcpy(kres_.sysboot, buf_, sizeof buf_);
  Log(Fmt("\tWrite SYSBOOT-BLOCK to Addr=0x%04X\r\n", unsigned(SectorOf(L.sysbootBlock, 0))));
  if (!WritePage(L.sysbootBlock, 0, buf_)) return WriteFailed("### Error: Boot-block write failed.\r\n");
  BuildPageOrderPage();
  std::memset(buf_ + SYS_PAGE_DATA, 0xFF, SYS_PAGE_BUFFER - SYS_PAGE_DATA);
  FillSpare(buf_, SETTING_PAGE_SPARE, SETTING_PAGE_SPARE);
  if (!WritePage(L.sysbootBlock, 1, buf_)) return WriteFailed("### Error: Boot-block(page-2) write failed.\r\n");
  k_.options->FormatFlag = res_.work.formatFlag;
  BuildSettingPage(*k_.options, *k_.settings, buf_);
  if (!WritePage(L.sysbootBlock, 2, buf_)) return WriteFailed("### Error: Boot-block(page-3) write failed.\r\n");

  // The password block, through the controller.
  if (k_.resetController) k_.resetController();
  const MpSettings& m = *k_.settings;
  std::array<std::string, 4> pw;
  for (int i = 0; i < 4; ++i) {
    const char* p = m.UserPasswords[i].Password;
    pw[size_t(i)].assign(p, strnlen(p, sizeof m.UserPasswords[i].Password));
    if (Pairs() && !pw[size_t(i)].empty()) Log(Fmt("\tPassword-%d installed\r\n", i + 1));
  }
  uint8_t block[512];
  BuildK430PasswordBlock(f_.chipCode, m.PublicAESKey, m.SecureAESKey, pw, block);
  if (!k_.writePasswordBlock || !k_.writePasswordBlock(kres_.passwordBlock, block))
    return WriteFailed("### Error: Password block write failed.\r\n");
  return 1;
}

}  // namespace

K430Result RunK430Preformat(K430Job& job, const OldGenWork& workIn) {
  K430Result res;
  std::memset(res.sysboot, 0xFF, sizeof res.sysboot);
  res.area.work = workIn;
  if (!job.base.taker || !job.base.goodBlocks || !job.base.write || !job.base.tablePlane) {
    res.area.errorCode = RESULT_PREFORMAT;
    return res;
  }
  K430Writer w(job, res);
  res.area.ok = w.Run();
  if (!res.area.ok && !res.area.errorCode) res.area.errorCode = RESULT_PREFORMAT;
  return res;
}

}  // namespace qel
