/*
 * Sizes the drive, takes the system blocks out of the good-block map and writes the system pages
 * of the Relink and Win forms. RunRelinkPreformat checks the job, then a RelinkWriter works under
 * one row of rules. Its Run turns the capacity into an even count of data blocks, takes the system
 * blocks, writes the W.Table pages, then the Info, list and FAT pages, and the SYSBOOT block last.
 * The steps share the taker t_, so the order of the takes decides which block gets which job. They
 * also share the page buffer buf_, so a page must be written before the next one is built.
 */
#include "controllers/old_gen_sysarea_relink.h"

#include <algorithm>
#include <cstring>

#include "settings/result_codes.h"
#include "controllers/old_gen_sysarea_pages.h"
#include "settings/byte_order.h"

namespace qel {

uint8_t FixedZoneMode(uint8_t chipCode) { return uint8_t(chipCode & 0x0F); }

// Splits the flash into zones of 1024 blocks, of which 978 (966 in mode 1) hold data; bad blocks
// reduce that share only once the spare ones are used up. With 4096 blocks, mode 1 and FAT blocks,
// R is 23, Z is 3864 and F is 4096 - 3864 - 56 - 23 = 153: 50 bad blocks leave L at 3864, 200
// bring it down to 3817. Under 1024 blocks there is no whole zone, so Z is 0 and the result is
// false.
bool FixedZoneCapacity(uint8_t mode, bool fat, uint32_t total, uint32_t bad, uint32_t* R, uint32_t* logical) {
  *R = (fat ? 18 : 0) + 4 + (mode ? 1 : 0);
  // Signed: on a small flash the spare share F goes negative, and the bad
  // blocks beyond it come out of the zones' share Z.
  const int64_t Z = int64_t(total / 1024) * 6 * (mode == 1 ? 161 : 163);
  const int64_t F = int64_t(total) - Z - int64_t(total / 512) * (mode ? 7 : 8) - int64_t(*R);
  const int64_t D = int64_t(bad);
  const int64_t L = Z - (D > F ? D - F : 0);
  *logical = L > 0 ? uint32_t(std::min<int64_t>(L, 0xFFFF)) : 0;
  return L > 0;
}

namespace {

class RelinkWriter : public SysAreaWriter {
 public:
  RelinkWriter(WTableJob& job, WTableResult& res, const RelinkRules& rules)
      : SysAreaWriter(job, res), rules_(rules) {
    logWriteFailures_ = rules.logsWriteFailures;
    // C: the chip codes whose firmware takes the DPLL and interface bytes.
    c_ = rules.winForm || (f_.chipCode >= 0x70 && f_.chipCode <= 0x7F);
    if (rules.winForm) {
      // The page order is chosen before the workarounds clear bigBlockKind.
      WTableFlash atIdentify = f_;
      atIdentify.bigBlockKind = f_.bigBlockAtIdentify;
      PageOrderTable(atIdentify, order_);
    } else {
      // With the whole table 0, style.page and both page arguments of the FAT write come out as 0
      // in Run.
      std::memset(order_, 0, sizeof order_);
    }
  }

  int Run();

 private:
  bool Capacity(uint32_t* R, uint32_t* logical);
  void LogExtraReserved() {
    if (o_.id20) Log(Fmt("\t=>Extra reserved block = %d\r\n", o_.id20));
  }
  void BuildSysboot(const DpllValues& d);

  // Held by reference, so the caller's row must outlive the writer.
  const RelinkRules& rules_;
  bool c_ = false;
};

// Pair mode is settled first and ignores the switch, except that the rule picks the error text. A
// false result ends Run before any block is taken.
bool RelinkWriter::Capacity(uint32_t* R, uint32_t* logical) {
  const uint32_t total = job_.totalBlocks;
  const uint32_t good = *job_.goodBlocks;
  // A good count above the total gives 0 bad blocks instead of wrapping around.
  const uint32_t D = total >= good ? total - good : 0;
  if (PairMode())
    return PairCapacity(R, logical,
                        rules_.capacity == RelinkCapacity::GoodMinusReserve ? "\t### Error: Too many bad block.\r\n"
                                                                            : "\t### Error: ID19 setting too large.\r\n");
  switch (rules_.capacity) {
    case RelinkCapacity::Allowance: {
      *R = (o_.id13 ? 31 : 13) + (total / 512) * (o_.id14 ? 7 : 6) + o_.id20;
      LogExtraReserved();
      AllowanceRule rule;
      rule.tableByExtId = false;
      rule.slack = 0;
      return AllowanceLogical(rule, *R, logical) && FixedCardSize(logical, "\t### Error: ID19 setting too large.\r\n");
    }
    case RelinkCapacity::GoodMinusReserve: {
      *R = (o_.id13 ? 25 : 7) + (o_.id14 ? total / 512 : 0) + o_.id20;
      LogExtraReserved();
      if (o_.id18) {
        Log(Fmt("\t=>Max. Bad Block Allowed=%d(%d)\r\n", o_.id18, int(D)));
        // An ID18 of 0 switches the check off. A limit of 20 accepts 20 bad blocks and refuses 21.
        if (o_.id18 < D) {
          Log("\t### Error: Too many bad block.\r\n");
          return Fail(RESULT_BOUNDARY_MISMATCH) != 0;
        }
      }
      // 4096 blocks with ID13 and ID14 on and ID20 at 0 give R = 33 and kept = 33 + 72 = 105, so
      // 4000 good blocks leave 3895. Testing good against kept first keeps the unsigned
      // subtraction from wrapping.
      const uint64_t kept = uint64_t(*R) + 9ull * (total / 512);
      if (good < kept) {
        Log("\t### Error: Too many bad block.\r\n");
        return Fail(RESULT_BOUNDARY_MISMATCH) != 0;
      }
      *logical = uint32_t(good - kept);
      return FixedCardSize(logical, "\t### Error: Too many bad block.\r\n");
    }
    case RelinkCapacity::FixedZones:
      // Neither ID20 nor the fixed card size plays a part in this rule.
      if (!FixedZoneCapacity(FixedZoneMode(f_.chipCode), o_.id13 != 0, total, D, R, logical)) {
        Log("\t### Error: Too many bad block.\r\n");
        return Fail(RESULT_BOUNDARY_MISMATCH) != 0;
      }
      return true;
    case RelinkCapacity::WinAllowance:
      *R = (o_.id13 ? 23 : 5) + (total + 511) / 512 * (o_.id14 ? 7 : 6) + (f_.modeOption5 ? 2 : 0) + o_.id20;
      LogExtraReserved();
      return AllowanceLogical(AllowanceRule(), *R, logical) &&
             FixedCardSize(logical, "\t### Error: ID19 setting too large.\r\n");
  }
  return false;
}

void RelinkWriter::BuildSysboot(const DpllValues& d) {
  const WTableLayout& L = res_.layout;
  SysbootRecord r;
  // Fields not set below stay 0xFF, such as extraSystem outside the Win form and the DPLL bytes
  // when c_ is false.
  std::memset(&r, 0xFF, sizeof r);
  std::memcpy(r.signature, BOOT_BLOCK_SIGNATURE, 4);
  std::memset(r.zero4, 0, 4);
  PutBE32(r.capacity, L.capacity);
  PutBE16(r.reserveBlock, L.reserveSystemBlock);
  r.zero20 = 0;
  r.tableCount = uint8_t(L.tableBlocks.size());
  r.lastTablePairs[0] = 0;
  // The low byte of N / 2 is the pair count of the last table: N = 3864 gives 1932, whose low byte
  // is 140, and the last table maps 280 blocks. A full last table has 256 pairs and is written as
  // 0.
  r.lastTablePairs[1] = uint8_t(L.dataBlocks / 2);
  if (rules_.winForm) {
    PutBE16(r.extraSystem, L.extraSystem[0]);
    PutBE16(r.extraSystem + 2, L.extraSystem[1]);
  }
  r.lastCe = f_.lastCe;
  r.flashParamByte = f_.flashParamByte;
  PutBE16(r.infoBlock, L.infoBlock);
  if (c_) {
    r.dpllWordLow = uint8_t(d.word);
    r.timing = TimingByteFromDpll(d.byte);
    r.interfaceType = d.interfaceType;
    r.byte41 = d.byte41;
    r.dpllByte = d.byte;
    const uint32_t perBlock = f_.pagesPerBlock * (rules_.winForm && f_.chipCode == 0x76 ? 16u : 32u);
    PutBE16(r.clusterWord, o_.id13 ? perBlock - res_.work.clusterOffset : 0);
    if (rules_.winForm && !res_.work.formatFlag) {
      r.formatFlag[0] = 1;
      r.formatFlag[1] = 2;
    } else {
      r.formatFlag[0] = 0;
      r.formatFlag[1] = 1;
    }
    r.chipCode = rules_.chip77As72 && (f_.chipCode == 0x77 || f_.chipCode == 0x78) ? 0x72 : f_.chipCode;
  } else {
    r.chipCode = 0x14;
  }
  r.zero42 = 0;
  uint8_t o44;
  // Only the low two bits of ID0 count: 1, 2 and 3 give 0x14, 0x18 and 0x1C, and 4 gives 0x10.
  if (o_.id0)
    o44 = uint8_t(((o_.id0 & 3) + 4) * 4);
  else
    o44 = f_.ceCount < 3 ? 0x14 : 0x18;
  // Bit 7 stays clear only for ABL flash on a chip that c_ covers.
  if (!(c_ && f_.ablFlash)) o44 |= 0x80;
  if (o_.id13) o44 |= 0x01;
  if (o_.id14) o44 |= 0x02;
  if (d.enable) o44 |= 0x20;
  r.option44 = o44;
  PutBE16(r.spareBlock, L.spareBlock);
  r.dpllWordHigh = 0xFF;
  r.ff49 = 0xFF;
  switch (rules_.option50) {
    case Option50Form::Relink:
      // With all three flash flags false the byte is 0xFF; multiPlane alone makes it 0xDF.
      r.option50 = uint8_t((f_.auxOption ? 0xCE : 0xCF) | (f_.noCacheProgram ? 0 : 0x10) | (f_.multiPlane ? 0 : 0x20));
      break;
    case Option50Form::Win:
      r.option50 =
          uint8_t((f_.flashMode ? 0xF1 : 0xF3) | (f_.modeOption4 ? 0 : 0x04) | (f_.modeOption5 ? 0 : 0x08));
      break;
    case Option50Form::None:
      r.option50 = 0xFF;
      break;
    case Option50Form::AblAux:
      r.option50 = f_.ablFlash && f_.auxOption ? 0xFE : 0xFF;
      break;
  }
  switch (rules_.cbOption) {
    case CbOptionForm::Always:
      r.cbOption = f_.cbOption;
      break;
    case CbOptionForm::WithAbl:
      r.cbOption = f_.ablFlash ? f_.cbOption : 0xFF;
      break;
    case CbOptionForm::None:
      r.cbOption = 0xFF;
      break;
  }
  PutSysbootCopies(r);
}

int RelinkWriter::Run() {
  WTableLayout& L = res_.layout;
  const uint32_t total = job_.totalBlocks;
  const bool win = rules_.winForm;
  const bool fat = o_.id13 != 0;

  uint32_t R = 0, logical = 0;
  if (!Capacity(&R, &logical)) return 0;
  // Data blocks are mapped in pairs, so an odd one is dropped, and the count must fit 16 bits:
  // 0xFFFF becomes 65534.
  const uint32_t N = std::min<uint32_t>(logical, 0xFFFF) & ~1u;
  if (win) Log(Fmt("\tData block = %d / %d / %d\r\n", int(N), int(R), int(total)));
  // No data block (L of 0 or 1) would give a drive of no capacity.
  if (N == 0) {
    Log("\t### Error: Too many bad block.\r\n");
    return Fail(RESULT_BOUNDARY_MISMATCH);
  }
  L.reserved = R;
  L.dataBlocks = N;
  // Four sectors a page: 3864 blocks of 64 pages make 989184 sectors.
  L.capacity = N * f_.pagesPerBlock * 4;
  res_.cisDataValue = L.capacity;

  if (PairMode() || rules_.capacity != RelinkCapacity::FixedZones) {
    // ID12 at -2 selects mode 1 in both forms; the Win form also does so for ID12 at 0, except on
    // chip 0x74.
    int mode = o_.id12 == -2 ? 1 : 0;
    if (win && o_.id12 == 0) mode = f_.chipCode == 0x74 ? 0 : 1;
    SetClusterOffset(L.capacity, mode);
  }

  t_.Reset();
  // Must come before the pair map is filled, so that the SYSBOOT block is already out when the
  // pairs are formed.
  L.sysbootBlock = TakeSysbootBlock(rules_.totalGoodLine);
  if (L.sysbootBlock == NO_BLOCK) {
    if (rules_.noSysbootMessage) Log(rules_.noSysbootMessage);
    return Fail(RESULT_PREFORMAT);
  }
  FillPairMap(rules_.movePairs && f_.multiPlane);

  for (unsigned i = 0; i < FAT_BLOCK_COUNT; ++i) L.fatBlocks[i] = fat ? t_.GetGoodBlock(i % 2) : NO_BLOCK;
  const bool fatTable = fat || !win;
  L.fatTableBlock = fatTable ? t_.GetGoodBlock(0) : NO_BLOCK;
  L.infoBlock = t_.GetGoodBlock(1);
  L.reserveSystemBlock = t_.GetGoodBlock(0);
  L.spareBlock = t_.GetGoodBlock(1);
  const bool extra = win && f_.modeOption5;
  if (extra && PairMode()) {
    t_.GetGoodBlockPair(&L.extraSystem[0], &L.extraSystem[1]);
  } else if (extra) {
    L.extraSystem[0] = t_.GetGoodBlock(0);
    L.extraSystem[1] = t_.GetGoodBlock(0);
  }
  // The flags tell which of the optional takes above were made.
  if (SystemBlocksMissing(fat, fatTable, extra)) return 0;

  // W.Tables: 512 logical blocks each, the last one the rest.
  WinInfoStyle style;
  style.tableFirst = true;
  style.fill = 0x00;
  style.secondReserve = o_.id14 != 0;
  style.page = order_[0];
  style.failNamesAddress = rules_.winInfoFailNamesAddress;
  const uint32_t T = (N + 511) / 512;
  t_.tableExhausted = false;
  t_.groupIndex = 0;
  for (uint32_t t = 0; t < T; ++t) {
    if (win) Caption(Fmt("Set Win-%d", int(t)));
    // N = 3864 needs 8 tables, seven of 512 entries and one of 280. When N is a multiple of 512
    // the last table is full too.
    const unsigned entries = t + 1 < T || N % 512 == 0 ? 512u : unsigned(N % 512);
    const uint16_t b = InitWinInfoBlock(entries, style);
    // No block left for its page: none is left for the later ones either.
    if (b == NO_BLOCK) return 0;
    L.tableBlocks.push_back(b);
    // The firmware maps every logical block the capacity covers: a table
    // the pairs ran out for would leave blocks of the disk nowhere.
    if (2u * t_.lastTablePairs < entries) {
      Log("\t### Error: not enough good blocks to pair the data blocks.\r\n");
      return Fail(RESULT_PREFORMAT);
    }
  }
  // A W.Table page that did not take stops the format only here: the later
  // tables are written all the same.
  if (res_.errorCode) return 0;
  L.lastTablePairs = t_.lastTablePairs;

  // Info page.
  std::memset(buf_, 0, sizeof buf_);
  // N is at most 65534, so there are at most 128 tables and the list ends within the first 256
  // bytes.
  for (size_t i = 0; i < L.tableBlocks.size(); ++i) PutBE16(buf_ + 2 * i, L.tableBlocks[i]);
  SetSpareBytes(buf_, MARK_INFO, 0, 0, 0, MARK_INFO, 0xF0);
  if (!WritePage(L.infoBlock, 0, buf_)) {
    LogWriteFailure("\t### Error: Info-block write failed.\r\n");
    return Fail(RESULT_PREFORMAT);
  }

  // Relink list: every free good block left, at most 256.
  if (PairMode()) TakeListPairs(L.spareList, SPARE_LIST_MAX, true);
  // Runs only on the byte bus, since pair mode filled the list just above. It comes after the
  // tables, which have first claim on the free blocks.
  while (!PairMode() && L.spareList.size() < SPARE_LIST_MAX) {
    if (win) Caption(Fmt("Set Relink-%d", int(L.spareList.size())));
    const uint16_t b = t_.GetGoodBlock(0);
    if (b == NO_BLOCK) break;
    L.spareList.push_back(b);
  }
  BuildListPage(fat, rules_.fatFiller);
  if (!WritePage(L.spareBlock, 0, buf_)) {
    LogWriteFailure("\t### Error: Relink-block write failed.\r\n");
    return Fail(RESULT_PREFORMAT);
  }

  if (fat && !WriteFatPages(win && f_.chipCode == 0x74 ? 0 : order_[0], order_[0])) return 0;

  // SYSBOOT.
  DpllRule rule;
  // This form takes interface type 7 for any CE count when ID4 is 0xFF, and keeps a DPLL word of
  // 0x42 as it is.
  rule.interfaceByCeCount = false;
  rule.ceOverride = c_;
  rule.word42Rule = false;
  const DpllValues d = ComputeDpll(o_, f_.ceCount, rule);
  if (c_) res_.work.timingByte = TimingByteFromDpll(d.byte);
  BuildSysboot(d);
  if (!WritePage(L.sysbootBlock, 0, buf_)) {
    if (rules_.sysbootFailMessage) LogWriteFailure(rules_.sysbootFailMessage);
    return Fail(RESULT_PREFORMAT);
  }
  if (win) {
    BuildPageOrderPage();
    if (!WritePage(L.sysbootBlock, 1, buf_)) {
      LogWriteFailure("### Error: Boot-block(page-2) write failed.\r\n");
      return Fail(RESULT_PREFORMAT);
    }
  }
  return 1;
}

}  // namespace

WTableResult RunRelinkPreformat(WTableJob& job, const RelinkRules& rules, const OldGenWork& workIn) {
  WTableResult res;
  res.work = workIn;
  if (!job.taker || !job.goodBlocks || !job.write || !job.tablePlane) {
    res.errorCode = RESULT_PREFORMAT;
    return res;
  }
  RelinkWriter w(job, res, rules);
  res.ok = w.Run();
  // Gives each failure a code, also where Run returned 0 without one being set.
  if (!res.ok && !res.errorCode) res.errorCode = RESULT_PREFORMAT;
  return res;
}

}  // namespace qel
