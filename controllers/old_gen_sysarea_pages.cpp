/*
 * Provides the building steps from which a system-area form lays out its blocks and pages. The
 * capacity steps turn block counts and settings into a number of logical blocks, the taker hands
 * out blocks, and the page builders fill buffers that go out through WritePage. The block numbers
 * are read from the result's layout, so a form must have stored them there before it builds the
 * list or FAT pages. The first error code recorded is kept, and later failures do not replace it.
 */
#include "controllers/old_gen_sysarea_pages.h"

#include <algorithm>
#include <cstring>

#include "settings/result_codes.h"
#include "settings/byte_order.h"

namespace qel {

// job.taker must already be set, since it is dereferenced here. The job and the result are held by
// reference and must outlive the writer, while the options are a copy.
SysAreaWriter::SysAreaWriter(WTableJob& job, WTableResult& res)
    : job_(job), res_(res), t_(*job.taker), f_(job.flash), o_(job.opt) {
  PageOrderTable(f_, order_);
  std::memset(buf_, 0xFF, sizeof buf_);
}

bool SysAreaWriter::WritePage(uint16_t block, unsigned page, const uint8_t* buf) {
  if (block == NO_BLOCK) return false;
  // Block 3, page 1 with 64 pages per block is sector 3 x 64 x 4 + 4 = 772.
  return job_.write(SectorOf(block, page), buf);
}

void SysAreaWriter::SetClusterOffset(uint32_t capacity, int mode) {
  // Without a clusterOffset callback the computed form gives 0. Any other ID12 value is stored
  // directly as a 16-bit word.
  if (o_.id12 == 0 || o_.id12 == -1 || o_.id12 == -2)
    res_.work.clusterOffset = job_.clusterOffset ? job_.clusterOffset(capacity, o_.boundaryClip, o_.fat32, mode) : 0;
  else
    res_.work.clusterOffset = uint16_t(o_.id12);
}

// With 4096 blocks, 4000 of them good, D is 96; an ID18 of 120 and R = 100 leave 4096 - 120 - 100
// = 3876 logical blocks.
bool SysAreaWriter::AllowanceLogical(const AllowanceRule& rule, uint32_t R, uint32_t* logical) {
  const uint32_t total = job_.totalBlocks;
  const uint32_t good = *job_.goodBlocks;
  const uint32_t D = total >= good ? total - good : 0;
  uint32_t A;
  if (o_.id17) {
    // Allowing exactly the bad blocks present makes the result good - R, the largest card this
    // flash gives.
    A = D;
    Log(Fmt("\t=>Max Card Size Enable, Bad Block Allowed=%d(%d)\r\n", int(D), int(D)));
  } else {
    // A nonzero ID18 wins over the Toshiba table, and other flash falls back to its real bad
    // count.
    A = o_.id18                ? o_.id18
        : f_.isToshiba ? ToshibaBadAllowance(total, rule.tableByExtId ? f_.extIdBits : 0)
                       : D;
    Log(Fmt("\tMax. Bad Block Allowed = %d(%d)\r\n", int(A), int(D) - int(rule.slack)));
  }
  // L is sized by the allowance, not by the blocks really bad; it must not
  // wrap when the allowance and the reserve exceed the flash.
  if (uint64_t(A) + rule.slack < D || total < uint64_t(A) + R || good < R) {
    Log("### Error: Too many bad block.\r\n");
    // Fail returns 0, so the comparison yields false while the code is recorded.
    return Fail(RESULT_BOUNDARY_MISMATCH) != 0;
  }
  *logical = total - A - R;
  return true;
}

// The setting can only shrink the card: a value above the computed count is an error. 1000 blocks
// of 64 pages are logged as 256000 sectors.
bool SysAreaWriter::FixedCardSize(uint32_t* logical, const char* tooLarge) {
  if (!o_.id19) return true;
  Log(Fmt("\t=>Fixed Card Size Enable, override to  %d sectors\r\n", int(uint32_t(o_.id19) * f_.pagesPerBlock * 4)));
  if (*logical < o_.id19) {
    Log(tooLarge);
    return Fail(RESULT_BOUNDARY_MISMATCH) != 0;
  }
  *logical = o_.id19;
  return true;
}

// totalLine is used as a format string and must take exactly one int. The count is read after the
// take, so the lines also appear when no block was left, with ptr as 0.
uint16_t SysAreaWriter::TakeSysbootBlock(const char* totalLine) {
  const uint16_t b = t_.TakeHighestBlock();
  if (*job_.goodBlocks == 0 && totalLine) {
    Log(Fmt(totalLine, 0));
    Log(Fmt("ptr = 0x%0#8x\r\n", unsigned(b == NO_BLOCK ? 0 : b / 8)));
  }
  return b;
}

uint32_t PairReservedBlocks(const PairRules& rules, const OldGenOptions& o, const WTableFlash& f, uint32_t total) {
  // Whole units of 512 blocks; a remainder is dropped, so 4000 blocks count as 7 units. For K420P
  // with 4096 blocks, ID13 set and ID14 zero, the reserve is 10 + 36 + 8 x 8 = 110.
  const uint32_t u = total / 512;
  uint32_t r = 0;
  switch (rules.reserve) {
    case PairReserve::K410AP:
      r = (o.id13 ? 78 : 42) + u * (o.id14 ? 10 : 8);
      break;
    case PairReserve::K420P:
      r = 10 + (o.id13 ? 36 : 0) + u * (o.id14 ? 10 : 8);
      break;
    case PairReserve::K46mP:
      r = (o.id13 ? 46 : 10) + u * 14 + (o.id14 ? 2 * u : 0);
      break;
    case PairReserve::K464P:
      // Here ID14 is read as separate bits, whereas the other rules only ask whether it is
      // nonzero. The value 0xFF therefore sets both bits.
      r = (o.id13 ? 46 : 10) + u * ((o.id14 & 1) ? 10 : 8);
      if (f.chipCode == 0x88 && (o.id14 & 2)) r += 16;
      break;
  }
  if (rules.reserveModeOption5 && f.modeOption5) r += 2;
  return r + o.id20;
}

bool SysAreaWriter::PairCapacity(uint32_t* R, uint32_t* logical, const char* id19Message) {
  const PairRules& p = *job_.pairs;
  const uint32_t total = job_.totalBlocks;
  const uint32_t good = *job_.goodBlocks;
  const uint32_t D = total >= good ? total - good : 0;
  *R = PairReservedBlocks(p, o_, f_, total);
  if (o_.id20) Log(Fmt("\t=>Extra reserved block = %d\r\n", o_.id20));
  // FixedCardSize compares against *logical, so it may run only after AllowanceLogical has
  // succeeded and set it.
  if (p.allowance) return AllowanceLogical(AllowanceRule(), *R, logical) && FixedCardSize(logical, id19Message);
  // On this path ID18 is only a limit and does not size the card: with 96 bad blocks a setting of
  // 90 fails, while 100 leaves the result at good - R.
  if (o_.id18) {
    Log(Fmt("\t=>Max. Bad Block Allowed=%d(%d)\r\n", o_.id18, int(D)));
    if (o_.id18 < D) {
      Log("\t### Error: Too many bad block.\r\n");
      return Fail(RESULT_BOUNDARY_MISMATCH) != 0;
    }
  }
  if (good < *R) {
    Log("\t### Error: Too many bad block.\r\n");
    return Fail(RESULT_BOUNDARY_MISMATCH) != 0;
  }
  *logical = good - *R;
  return FixedCardSize(logical, id19Message);
}

void SysAreaWriter::FillPairMap(bool byteRule) {
  if (PairMode() || byteRule) t_.MovePairsToPairMap();
}

void SysAreaWriter::TakeListPairs(std::vector<uint16_t>& list, size_t limit, bool captions) {
  limit = std::min<size_t>(limit, SPARE_LIST_MAX);
  const char* caption = captions && job_.pairs ? job_.pairs->listCaption : nullptr;
  // Blocks are added in twos, so an odd limit is passed by one: a limit of 5 ends with 6 blocks.
  // The second condition keeps the list within its maximum.
  for (unsigned k = 0; list.size() < limit && list.size() + 2 <= SPARE_LIST_MAX; ++k) {
    if (caption && (k > 0 || job_.pairs->captionFromFirstPair)) Caption(Fmt(caption, int(list.size())));
    uint16_t a, b;
    t_.GetGoodBlockPair(&a, &b);
    // Half a pair is not listed; a missing partner ends the list.
    if (a == NO_BLOCK || b == NO_BLOCK) break;
    list.push_back(a);
    list.push_back(b);
  }
}

bool SysAreaWriter::SystemBlocksMissing(bool fatOn, bool fatTableTaken, bool extraTaken) {
  const WTableLayout& L = res_.layout;
  bool missing = L.sysbootBlock == NO_BLOCK || L.infoBlock == NO_BLOCK || L.reserveSystemBlock == NO_BLOCK ||
                 L.spareBlock == NO_BLOCK;
  if (fatOn)
    for (uint16_t b : L.fatBlocks) missing |= b == NO_BLOCK;
  // The optional blocks are checked only when the caller says they were taken, because NO_BLOCK is
  // a normal value for them otherwise.
  if (fatTableTaken) missing |= L.fatTableBlock == NO_BLOCK;
  if (extraTaken) missing |= L.extraSystem[0] == NO_BLOCK || L.extraSystem[1] == NO_BLOCK;
  if (missing) {
    // A page with no block is a write that fails: the line, or none in the
    // classes that log no failed write.
    LogWriteFailure("\t### Error: no good block left for the system area.\r\n");
    Fail(RESULT_PREFORMAT);
  }
  return missing;
}

void SysAreaWriter::MarkDataBlocks(unsigned entries) {
  for (uint16_t b : t_.MarkDataBlocks(entries, f_.pagesPerBlock, job_.write)) {
    LogWriteFailure(Fmt("\t### Write Error: data block 0x%04X\r\n", unsigned(b)));
    Fail(RESULT_PREFORMAT);
  }
}

// The order of the takes decides which blocks each role receives, since the table, the reserves
// and the page's own block draw on the same taker. Moving a take changes the layout written to
// flash.
uint16_t SysAreaWriter::InitWinInfoBlock(unsigned entries, const WinInfoStyle& style) {
  uint8_t page[SYS_PAGE_BUFFER];
  std::memset(page, 0xFF, sizeof page);
  std::memset(page + 1024, style.fill, 512);
  std::memset(page + 2048, style.fill, SYS_PAGE_BUFFER - 2048);
  // Entries that FillBlockPairTable does not set must read as no block, not as leftovers from the
  // previous W.Table.
  std::fill(std::begin(t_.pairTable), std::end(t_.pairTable), NO_BLOCK);
  auto fillTable = [&]() {
    t_.FillBlockPairTable(entries);
    MarkDataBlocks(entries);
  };
  if (style.tableFirst) fillTable();
  uint16_t r1a, r1b, r2a, r2b;
  t_.GetGoodBlockPair(&r1a, &r1b);
  t_.GetGoodBlockPair(&r2a, &r2b);
  const uint16_t reserve = t_.GetGoodBlock(0);
  const uint16_t reserve2 = style.secondReserve ? t_.GetGoodBlock(1) : NO_BLOCK;
  // The plane lives in the job, so successive W.Tables alternate 0, 1, 0 even across writers that
  // share the job. It flips even when no block was found.
  uint8_t& plane = *job_.tablePlane;
  const uint16_t own = t_.GetGoodBlock(plane);
  plane = uint8_t((plane + 1) % 2);
  // Without tableFirst this return comes before the table is filled, so no data block is marked
  // for a W.Table that has no home.
  if (own == NO_BLOCK) {
    // A page with no block is a write that fails: the same line, or none.
    LogWriteFailure("\t### Error: Init WinInfo-block write failed.\r\n");
    Fail(RESULT_PREFORMAT);
    t_.tableExhausted = true;
    return NO_BLOCK;
  }
  if (!style.tableFirst) fillTable();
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
  SetSpareBytes(page, MARK_WTABLE, 0, 0, 0, MARK_WTABLE, 0xF0);
  if (!WritePage(own, style.page, page)) {
    if (style.failNamesAddress)
      LogWriteFailure(
          Fmt("\t### Error: Init WinInfo-block write failed.(Addr=%08X)\r\n", unsigned(SectorOf(own, style.page))));
    else
      LogWriteFailure("\t### Error: Init WinInfo-block write failed.\r\n");
    Fail(RESULT_PREFORMAT);
  }
  // A failed write still returns the block number, so callers must look at the error code as well.
  return own;
}

void SysAreaWriter::BuildListPage(bool fatOn, uint16_t fatFiller) {
  const WTableLayout& L = res_.layout;
  std::memset(buf_, 0, sizeof buf_);
  PutBE16(buf_ + SP_COUNT, uint32_t(L.spareList.size()));
  for (unsigned i = 0; i < FAT_BLOCK_COUNT; ++i) PutBE16(buf_ + SP_FAT_BLOCKS + 2 * i, fatOn ? L.fatBlocks[i] : fatFiller);
  PutBE16(buf_ + SP_FAT_TABLE, L.fatTableBlock);
  // The head must be complete before this copy, and the list has to follow it because its entries
  // lie behind the eight copies.
  for (int c = 1; c < 8; ++c) std::memcpy(buf_ + 64 * c, buf_, 64);
  const size_t n = std::min<size_t>(L.spareList.size(), SPARE_LIST_MAX);
  for (size_t i = 0; i < n; ++i) PutBE16(buf_ + SP_LIST + 2 * i, L.spareList[i]);
  SetSpareBytes(buf_, MARK_SPARE, 0, 0, 0, MARK_SPARE, 0xF0);
}

int SysAreaWriter::WriteFatPages(uint8_t fatPage, uint8_t tablePage) {
  const WTableLayout& L = res_.layout;
  const PairRules* p = job_.pairs;
  // Page v goes to entry 2 x v, so entries 0, 2, up to 14 are written and the odd ones get no page
  // here. Each page carries v in its spare bytes, and the first failed write ends the loop.
  for (uint8_t v = 0; v < 8; ++v) {
    std::memset(buf_, 0xFF, sizeof buf_);
    SetSpareBytes(buf_, v, 0, 0, 0, v, 0xF0);
    if (!WritePage(L.fatBlocks[2 * v], fatPage, buf_)) {
      LogWriteFailure(p && p->fatFailMessage ? p->fatFailMessage : "\t### Error: FAT-block write failed.\r\n");
      return Fail(RESULT_PREFORMAT);
    }
  }
  std::memset(buf_, 0xFF, sizeof buf_);
  SetSpareBytes(buf_, 0xFF, 0x01, 0xFF, 0x01, 0x00, 0xF0);
  if (!WritePage(L.fatTableBlock, tablePage, buf_)) {
    LogWriteFailure(p && p->fatTableFailMessage ? p->fatTableFailMessage : "\t### Error: FAT-Table write failed.\r\n");
    return Fail(RESULT_PREFORMAT);
  }
  return 1;
}

void SysAreaWriter::PutSysbootCopies(const SysbootRecord& r) {
  // Copies start every 64 bytes, the last at 448, so the record must not be longer than 64 bytes
  // or each copy would overwrite the end of the one before.
  for (int i = 0; i < 8; ++i) std::memcpy(buf_ + i * 64, &r, sizeof r);
  SetSpareBytes(buf_, MARK_SYSBOOT, 0, 0, 0, MARK_SYSBOOT, 0xF0);
}

void SysAreaWriter::BuildPageOrderPage() {
  // Only the 2048 data bytes are reset. The spare bytes behind them keep what the previous page
  // left in buf_, so the page built before this one matters.
  std::memset(buf_, 0xFF, 2048);
  std::memcpy(buf_, order_, sizeof order_);
}

}  // namespace qel
