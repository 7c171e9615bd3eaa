/*
 * Computes the reserve, the bad-block allowance, the page order and the DPLL bytes, and runs the
 * W.Table format of the K420 and K464 forms. RunWTablePreformat checks the job and hands it to a
 * WTableWriter, whose Run plans a capacity, takes the system blocks, builds the tables and writes
 * the Info, spare, FAT and SYSBOOT pages in that order. The planned capacity is not final: unless
 * ID19 is set, it is replaced by what the tables really mapped. Blocks come from the shared taker
 * t_, so moving a take changes which blocks the later steps get.
 */
#include "controllers/old_gen_sysarea_wtable.h"

#include <algorithm>
#include <cstring>

#include "settings/result_codes.h"
#include "controllers/old_gen_sysarea_pages.h"
#include "settings/byte_order.h"

namespace qel {

// The nibble average plus 1 is x; the high nibble of the result is x / 2 - 1 and the low one is
// what is left of x - 2. For 0x24, x is 4, y is 1 and the result is 0x11; for 0x88, x is 9, y is 3
// and the result is 0x34.
uint8_t TimingByteFromDpll(uint8_t b) {
  const int x = ((b & 0x0F) + (b >> 4)) / 2 + 1;
  const int y = x / 2 - 1;
  return uint8_t(((x - y - 2) & 0x0F) | (y << 4));
}

// K464 counts a started unit as a whole one: 4100 blocks are 9 units there and 8 for K420.
static uint32_t UnitsOf512(WTableForm form, uint32_t total) {
  return form == WTableForm::K464 ? (total + 511) / 512 : total / 512;
}

// 4096 blocks with ID13 and ID14 at 1 and ID20 at 0 reserve 5 + 18 + 56 = 79 for K420. K464 adds 8
// when ID17 is 0, which makes 87.
uint32_t ReservedBlocks(WTableForm form, const OldGenOptions& opt, const WTableFlash& f, uint32_t total) {
  const uint32_t u = UnitsOf512(form, total);
  if (form == WTableForm::K420)
    return 5 + (opt.id13 ? 18 : 0) + u * (opt.id14 ? 7 : 6) + opt.id20;
  uint32_t r = 5 + (opt.id13 ? 18 : 0) + (opt.id17 ? 0 : 8);
  // Room for the four blocks that Run takes for these chips; the two for modeOption5 below are its
  // extraSystem blocks.
  if (f.chipCode == 0x83 || f.chipCode == 0x87) r += 4;
  r += u * ((opt.id14 & 1) ? 7 : 6);
  if (f.modeOption5) r += 2;
  if (f.chipCode == 0x88 && (opt.id14 & 2)) r += std::min<uint32_t>(u, 16);
  return r + opt.id20;
}

// The limits are inclusive multiples of 1040, so 1024, 2048 and 4096 blocks each fall inside their
// own step. 4096 blocks allow 224 bad ones with extIdBits 2 and 97 otherwise; 4161 blocks move on
// to 448 and 194.
uint32_t ToshibaBadAllowance(uint32_t total, uint8_t extIdBits) {
  if (extIdBits == 2) {
    if (total <= 1040) return 40;
    if (total <= 2 * 1040) return 80;
    if (total <= 4 * 1040) return 224;
    if (total <= 8 * 1040) return 448;
    return 896;
  }
  if (total <= 1040) return 20;
  if (total <= 2 * 1040) return 37;
  if (total <= 4 * 1040) return 97;
  return 194;
}

// The first test that holds wins, so Toshiba flash with extIdBits 2 keeps its own order even if
// ablFlash is set. The orders run 0, 1, 2, 3, 6, 7, 10, 11 up to 123 for that flash, 2, 3, 6, 7 up
// to 127 for ABL, the odd numbers 1 to 127 for bigBlockKind, and otherwise 0 to 63.
void PageOrderTable(const WTableFlash& f, uint8_t out[64]) {
  if (f.isToshiba && f.extIdBits == 2) {
    for (int i = 0; i < 4; ++i) out[i] = uint8_t(i);
    for (int k = 1; k <= 30; ++k) {
      out[2 + 2 * k] = uint8_t(4 * k + 2);
      out[3 + 2 * k] = uint8_t(4 * k + 3);
    }
  } else if (f.ablFlash) {
    for (int k = 0; k < 32; ++k) {
      out[2 * k] = uint8_t(4 * k + 2);
      out[2 * k + 1] = uint8_t(4 * k + 3);
    }
  } else if (f.bigBlockKind) {
    for (int i = 0; i < 64; ++i) out[i] = uint8_t(2 * i + 1);
  } else {
    for (int i = 0; i < 64; ++i) out[i] = uint8_t(i);
  }
}

DpllValues ComputeDpll(const OldGenOptions& opt, uint8_t ce, const DpllRule& rule) {
  DpllValues d;
  d.word = opt.id1;
  d.byte = opt.id2;
  if (opt.id4 != 0xFF)
    d.interfaceType = opt.id4;
  else
    d.interfaceType = !rule.interfaceByCeCount ? 7 : ce < 2 ? 5 : ce <= 3 ? 6 : 7;
  d.byte41 = opt.id5;
  d.enable = uint8_t(opt.id3);
  // With ID6 at 4 the second set applies from 4 CE up; an ID6 of 0 switches it off. A zero among
  // ID7 to ID11 keeps the value already chosen.
  if (rule.ceOverride && opt.id6 && ce >= opt.id6) {
    if (opt.id7) d.word = opt.id7;
    if (opt.id8) d.byte = opt.id8;
    if (opt.id9) d.enable = opt.id9;
    if (opt.id10) d.interfaceType = opt.id10;
    if (opt.id11) d.byte41 = opt.id11;
  }
  // Tested after the override, so a 0x42 that came from ID7 is replaced as well.
  if (rule.word42Rule && d.word == 0x42) {
    d.word = 0x168;
    d.byte = 0x24;
  }
  return d;
}

namespace {

class WTableWriter : public SysAreaWriter {
 public:
  WTableWriter(WTableJob& job, WTableResult& res) : SysAreaWriter(job, res) {
    // K420 puts its W.Table and FAT pages on page 0; K464 keeps the entry the base class left.
    if (!K464()) order_[0] = 0;
  }

  int Run();

 private:
  bool K464() const { return job_.form == WTableForm::K464; }
  bool Aborted() const { return job_.abortFlag && job_.abortFlag->load(); }
  // K464 reads ID14 as bits, with bit 0 for the second reserve and bit 1 for GLOBAL DIRC. ID14 at
  // 2 therefore means no second reserve there, but does mean one on K420.
  bool SecondReserve() const { return K464() ? (o_.id14 & 1) != 0 : o_.id14 != 0; }
  void BuildSysboot(const DpllValues& d);
};

void WTableWriter::BuildSysboot(const DpllValues& d) {
  SysbootRecord r;
  std::memset(&r, 0xFF, sizeof r);
  WTableLayout& L = res_.layout;
  std::memcpy(r.signature, BOOT_BLOCK_SIGNATURE, 4);
  std::memset(r.zero4, 0, 4);
  PutBE32(r.capacity, L.capacity);
  PutBE16(r.reserveBlock, L.reserveSystemBlock);
  r.zero20 = 0;
  r.tableCount = uint8_t(L.tableBlocks.size());
  PutBE16(r.lastTablePairs, L.lastTablePairs);
  r.lastCe = f_.lastCe;
  r.flashParamByte = f_.flashParamByte;
  r.dpllWordLow = uint8_t(d.word);
  r.timing = TimingByteFromDpll(d.byte);
  PutBE16(r.infoBlock, L.infoBlock);
  if (o_.id13)
    PutBE16(r.clusterWord, uint32_t(f_.pagesPerBlock) * (K464() ? 16 : 32) - res_.work.clusterOffset);
  else
    PutBE16(r.clusterWord, 0);
  r.formatFlag[0] = r.formatFlag[1] = res_.work.formatFlag ? 1 : 3;
  r.interfaceType = d.interfaceType;
  r.byte41 = d.byte41;
  r.zero42 = 0;
  r.chipCode = f_.chipCode;
  uint8_t o44;
  if (o_.id0)
    o44 = uint8_t(((o_.id0 & 3) + 4) * 4);
  else
    o44 = f_.ceCount <= 2 ? 0x14 : f_.ceCount <= 4 ? 0x18 : 0x1C;
  if (!f_.ablFlash) o44 |= 0x80;
  if (o_.id13) o44 |= 0x01;
  if (SecondReserve()) o44 |= 0x02;
  // Reads ID3 itself and not d.enable, so ID9 has no effect on this bit, and 0xFFFF counts as off.
  if (K464() && o_.id3 != 0xFFFF && (o_.id3 & 0xFF)) o44 |= 0x20;
  r.option44 = o44;
  r.dpllByte = d.byte;
  PutBE16(r.spareBlock, L.spareBlock);
  r.dpllWordHigh = uint8_t(d.word >> 8);
  uint8_t o50;
  if (K464()) {
    // With ID23 and all the flash flags off, K464 ends at 0x3F and K420 at 0xBF; ID23 raises these
    // to 0x7F and 0xFF.
    o50 = o_.id23 ? 0x41 : 0x01;
    if (!f_.flashMode) o50 |= 0x02;
    if (!f_.modeOption4) o50 |= 0x04;
    if (!f_.modeOption5) o50 |= 0x08;
  } else {
    o50 = o_.id23 ? 0xCF : 0x8F;
  }
  if (!f_.noCacheProgram) o50 |= 0x10;
  if (!f_.multiPlane) o50 |= 0x20;
  r.option50 = o50;
  r.cbOption = f_.cbOption;
  if (K464()) {
    r.globalDirc = L.globalDirc.empty() ? 0xFF : 0xFE;
    r.loopCount = f_.chipCode == 0x8A ? o_.id26 : 0xFF;
    PutBE16(r.extraSystem, L.extraSystem[0]);
    PutBE16(r.extraSystem + 2, L.extraSystem[1]);
  }
  PutSysbootCopies(r);
}

int WTableWriter::Run() {
  WTableLayout& L = res_.layout;
  const uint32_t total = job_.totalBlocks;
  uint32_t& good = *job_.goodBlocks;

  // Must precede the reserve, which reads the ID14 bits. In pair mode a nonzero ID14 becomes 1,
  // which clears the GLOBAL DIRC bit; on the byte bus 0xFF becomes 2, GLOBAL DIRC without the
  // second reserve.
  if (K464() && f_.chipCode == 0x88) {
    // The two-chip controller has no GLOBAL DIRC: any rate there is one.
    if (PairMode() && o_.id14) o_.id14 = 1;
    if (!PairMode() && o_.id14 == 0xFF) o_.id14 = 2;
  }

  // Reserved blocks and the bad-block allowance.
  const uint32_t R = PairMode() ? PairReservedBlocks(*job_.pairs, o_, f_, total) : ReservedBlocks(job_.form, o_, f_, total);
  if (o_.id20) Log(Fmt("\t=>Extra reserved block = %d\r\n", o_.id20));
  L.reserved = R;
  const uint32_t D = total >= good ? total - good : 0;
  uint32_t logical;
  if (!K464()) {
    if (o_.id18) {
      Log(Fmt("\t=>Max. Bad Block Allowed=%d(%d)\r\n", o_.id18, int(D)));
      if (o_.id18 < D) {
        Log("\t### Error: Too many bad block.\r\n");
        return Fail(RESULT_BOUNDARY_MISMATCH);
      }
    }
    // Keeps the unsigned good - R from wrapping.
    if (good < R) {
      Log("\t### Error: Too many bad block.\r\n");
      return Fail(RESULT_BOUNDARY_MISMATCH);
    }
    logical = good - R;
  } else if (!AllowanceLogical(AllowanceRule(), R, &logical)) {
    return 0;
  }
  if (!FixedCardSize(&logical, "\t### Error: ID19 setting too large.\r\n")) return 0;
  const uint32_t N = std::min<uint32_t>(logical, 0xFFFF) & ~1u;
  if (K464()) Log(Fmt("\tData block = %d / %d / %d\r\n", int(N), int(R), int(total)));
  if (N == 0) {
    Log("\t### Error: Too many bad block.\r\n");
    return Fail(RESULT_BOUNDARY_MISMATCH);
  }
  L.dataBlocks = N;
  // The cluster offset below is computed from this planned figure, before the tables are built.
  L.capacity = N * f_.pagesPerBlock * 4;

  // Cluster offset of the disk this capacity gives.
  int mode = 0;
  if (!K464())
    mode = o_.id12 == -2 ? 1 : 0;
  else
    mode = (o_.id12 == 0 || o_.id12 == -2) ? 1 : 0;
  SetClusterOffset(L.capacity, mode);

  // SYSBOOT block first: the highest free good block.
  t_.Reset();
  L.sysbootBlock = TakeSysbootBlock("\t### Total good block=0x%0#8x\r\n");
  if (PairMode() && L.sysbootBlock == NO_BLOCK) {
    Log(job_.pairs->noSysbootMessage);
    return Fail(RESULT_PREFORMAT);
  }
  // Chips 0x83 and 0x87 keep four blocks in reserve for their firmware,
  // named in the CIS: the first takes after the SYSBOOT block (on the byte
  // bus before the pair map, on the two-chip bus same-index pairs out of it).
  bool reservedTooHigh = false;
  auto takeExtraReserved = [&] {
    if (!K464() || (f_.chipCode != 0x83 && f_.chipCode != 0x87)) return;
    res_.work.hasExtraReserved = true;
    for (int i = 0; i < 4; ++i) {
      const uint16_t b = t_.GetGoodBlock(0);
      res_.work.extraReserved[i] = b;
      Log(Fmt("\t\tThis model has extra-reserved block: 0x%04X\r\n", b));
      if (b > 0xFF) {
        Log("\t\t### Error: Reserved block number must < 0x00FF\r\n");
        // Only noted here, so all four blocks get logged. Run fails with RESULT_RESERVED_BLOCK
        // after the table loop, ahead of any code the tables set.
        reservedTooHigh = true;
      }
    }
  };
  if (!PairMode()) takeExtraReserved();
  FillPairMap(f_.multiPlane);
  if (PairMode()) takeExtraReserved();

  // System blocks.
  for (unsigned i = 0; i < FAT_BLOCK_COUNT; ++i) L.fatBlocks[i] = o_.id13 ? t_.GetGoodBlock(i % 2) : NO_BLOCK;
  L.fatTableBlock = o_.id13 ? t_.GetGoodBlock(0) : NO_BLOCK;
  L.infoBlock = t_.GetGoodBlock(1);
  L.reserveSystemBlock = t_.GetGoodBlock(0);
  L.spareBlock = t_.GetGoodBlock(1);
  const bool extra = K464() && f_.modeOption5;
  if (extra && PairMode()) {
    t_.GetGoodBlockPair(&L.extraSystem[0], &L.extraSystem[1]);
  } else if (extra) {
    L.extraSystem[0] = t_.GetGoodBlock(0);
    L.extraSystem[1] = t_.GetGoodBlock(0);
  }
  if (SystemBlocksMissing(o_.id13 != 0, o_.id13 != 0, extra)) return 0;
  const uint32_t units = K464() ? (total + 511) / 512 : total / 512;
  if (K464() && f_.chipCode == 0x88 && (o_.id14 & 2)) {
    Log("\tEnable GLOBAL DIRC:");
    // One block per unit within 4 to 16: 1024 blocks take 4, 4096 take 8 and 16384 take 16.
    const uint32_t n = std::clamp<uint32_t>(units, 4, 16);
    for (uint32_t i = 0; i < n; ++i) {
      uint16_t b = t_.GetGoodBlock(int(i % 2));
      if (b == NO_BLOCK) {
        Log("\r\n\t### Error: no good block left for the system area.\r\n");
        return Fail(RESULT_PREFORMAT);
      }
      L.globalDirc.push_back(b);
      if (job_.verboseLog) Log(Fmt("%04X,", b));
    }
    Log("\r\n");
  }
  // The ID20 blocks are taken before the tables, which could otherwise use them up; the tail of
  // the list is added afterwards.
  if (o_.id20 && PairMode()) {
    TakeListPairs(L.spareList, o_.id20, false);
  } else if (o_.id20) {
    for (unsigned i = 0; i < o_.id20 && L.spareList.size() < SPARE_LIST_MAX; ++i) {
      uint16_t b = t_.GetGoodBlock(0);
      if (b == NO_BLOCK) break;
      L.spareList.push_back(b);
    }
  }

  // W.Tables.
  WinInfoStyle style;
  style.secondReserve = SecondReserve();
  style.page = order_[0];
  // Signed because ID17 makes the last table full as well: N = 3864 leaves 280 for the eighth
  // table, and taking off 512 gives -232, which ends the loop.
  int32_t remaining = int32_t(N);
  t_.tableExhausted = false;
  t_.groupIndex = 0;
  std::vector<uint16_t>& tables = L.tableBlocks;
  while (remaining > 0 && tables.size() < 128) {
    Caption(Fmt("Set W.Table-%d", int(tables.size())));
    const unsigned entries = (remaining > 511 || o_.id17) ? 512u : unsigned(remaining);
    uint16_t b = InitWinInfoBlock(entries, style);
    // Running out of blocks is no error yet: the tables built so far are kept and the capacity is
    // worked out from them.
    if (b == NO_BLOCK) break;
    tables.push_back(b);
    remaining -= int32_t(entries);
    if (t_.tableExhausted) break;
  }
  if (reservedTooHigh) return Fail(RESULT_RESERVED_BLOCK);
  if (res_.errorCode) return 0;
  // Also makes sure that tables.size() - 1 below cannot wrap.
  if (tables.empty()) return Fail(RESULT_PREFORMAT);
  L.lastTablePairs = t_.lastTablePairs;

  // Info page.
  std::memset(buf_, 0xFF, sizeof buf_);
  for (size_t i = 0; i < tables.size(); ++i) PutBE16(buf_ + 2 * i, tables[i]);
  // The GLOBAL DIRC list starts at byte 512, clear of the at most 128 table numbers, which end by
  // byte 256.
  for (size_t i = 0; i < L.globalDirc.size(); ++i) PutBE16(buf_ + 512 + 2 * i, L.globalDirc[i]);
  SetSpareBytes(buf_, MARK_INFO, 0, 0, 0, MARK_INFO, 0xF0);
  if (!WritePage(L.infoBlock, 0, buf_)) {
    Log("### Error: Info-block write failed.\r\n");
    return Fail(RESULT_PREFORMAT);
  }

  // Capacity from what the tables really map.
  const uint32_t mapped = uint32_t(tables.size() - 1) * 512 + 2u * L.lastTablePairs;
  // A fixed size must be covered in full. Without ID19 the drive takes the mapped size, but 128
  // full tables would map 65536 blocks, over the 16-bit limit, and are refused.
  if (o_.id19) {
    if (mapped < N) {
      Log("\t### Error: ID19 setting too large.\r\n");
      return Fail(RESULT_PREFORMAT);
    }
  } else {
    if (mapped == 0 || mapped > 0xFFFF) {
      Log("\t### Error: no data block mapped.\r\n");
      return Fail(RESULT_PREFORMAT);
    }
    L.capacity = mapped * f_.pagesPerBlock * 4;
  }
  L.dataBlocks = o_.id19 ? N : mapped;
  res_.cisDataValue = L.capacity;

  // Spare list tail.
  if (PairMode()) TakeListPairs(L.spareList, SPARE_LIST_MAX, true);
  while (!PairMode()) {
    uint16_t b = t_.GetGoodBlock(0);
    if (b == NO_BLOCK) break;
    L.spareList.push_back(b);
    if (L.spareList.size() >= SPARE_LIST_MAX) break;
  }

  // Spare page.
  BuildListPage(true, NO_BLOCK);
  if (!WritePage(L.spareBlock, 0, buf_)) {
    Log("### Error: Spare block write failed.\r\n");
    return Fail(RESULT_PREFORMAT);
  }

  std::memset(buf_, 0xFF, 2048);
  if (o_.id13) {
    if (!WriteFatPages(order_[0], order_[0])) return 0;
  } else if (!L.globalDirc.empty()) {
    // The page buffer still holds the Info page's list, as the firmware expects.
    std::memset(buf_, 0xFF, 2048);
    // Puts the list past the record copies in bytes 0 to 511, so it goes out with the SYSBOOT
    // page.
    for (size_t i = 0; i < L.globalDirc.size(); ++i) PutBE16(buf_ + 512 + 2 * i, L.globalDirc[i]);
  }

  // SYSBOOT.
  const DpllValues d = ComputeDpll(o_, f_.ceCount);
  if (o_.id3 != 0xFFFF && (o_.id3 & 0xFF))
    Log(Fmt("\tDPLL enable(%04X,%02X,%02X,%02X)\r\n", d.word, d.byte, d.interfaceType, d.byte41));
  if (K464() && f_.chipCode == 0x8A && o_.id26 != 0xFF)
    Log(Fmt("\t### special Wrokaround loop = %d ###\r\n", o_.id26));
  res_.work.timingByte = TimingByteFromDpll(d.byte);
  // Clears only the spare part; the data bytes must keep the GLOBAL DIRC list.
  std::memset(buf_ + 2048, 0xFF, 512);
  BuildSysboot(d);
  if (PairMode() && job_.pairs->bootAddressLine) Log(Fmt(job_.pairs->bootAddressLine, unsigned(L.sysbootBlock)));
  Log(Fmt("\tWrite SYSBOOT-BLOCK to Addr=0x%04X\r\n", unsigned(SectorOf(L.sysbootBlock, 0))));
  if (!WritePage(L.sysbootBlock, 0, buf_)) {
    Log("### Error: Boot-block write failed.\r\n");
    return Fail(RESULT_PREFORMAT);
  }
  if (K464()) {
    BuildPageOrderPage();
    if (!WritePage(L.sysbootBlock, 1, buf_)) {
      Log("### Error: Boot-block(page-2) write failed.\r\n");
      return Fail(RESULT_PREFORMAT);
    }
  }
  return 1;
}

}  // namespace

WTableResult RunWTablePreformat(WTableJob& job, const OldGenWork& workIn) {
  WTableResult res;
  res.work = workIn;
  // Run dereferences goodBlocks straight away, so the pointers are tested before the writer is
  // built.
  if (!job.taker || !job.goodBlocks || !job.write || !job.tablePlane) {
    res.errorCode = RESULT_PREFORMAT;
    return res;
  }
  WTableWriter w(job, res);
  res.ok = w.Run();
  if (!res.ok && !res.errorCode) res.errorCode = RESULT_PREFORMAT;
  return res;
}

}  // namespace qel
