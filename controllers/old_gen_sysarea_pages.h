#pragma once
// What the system-area forms of the old-generation controllers share: the
// page writes, the W.Table (WinInfo) page, the list page that names the FAT
// blocks and the spare or relink blocks, the FAT pages, the SYSBOOT copies
// and the capacity steps that several forms take alike. Each form's writer
// derives from SysAreaWriter and adds only its own order and bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "controllers/old_gen_sysarea_wtable.h"

namespace qel {

// How a form builds its W.Table pages.
struct WinInfoStyle {
  // The pair table and the data-block marks come before the reserve takes.
  bool tableFirst = false;
  // Bytes 1024-1535 and the spare bytes besides the markers.
  uint8_t fill = 0xFF;
  bool secondReserve = false;
  // Page of its block the W.Table page goes to.
  uint8_t page = 0;
  // The failure line names the page's sector address.
  bool failNamesAddress = false;
};

// How a form allows for bad blocks when the flash has more than it counts.
struct AllowanceRule {
  // Toshiba flash: the table by extIdBits (else always the table for codes
  // other than 2).
  bool tableByExtId = true;
  // The check and its log line allow one block more than counted.
  uint32_t slack = 1;
};

class SysAreaWriter {
 public:
  SysAreaWriter(WTableJob& job, WTableResult& res);

 protected:
  void Log(const std::string& s) {
    if (job_.log) job_.log(s);
  }
  // The line of a page write that failed, in the classes that log one.
  void LogWriteFailure(const std::string& s) {
    if (logWriteFailures_) Log(s);
  }
  void Caption(const std::string& s) {
    if (job_.caption) job_.caption(s);
  }
  int Fail(uint8_t code) {
    if (!res_.errorCode) res_.errorCode = code;
    return 0;
  }
  uint32_t SectorOf(uint16_t block, unsigned page) const {
    return uint32_t(block) * f_.pagesPerBlock * 4 + page * 4;
  }
  // A page of block 0xFFFF ("none") is never addressed: that write fails.
  bool WritePage(uint16_t block, unsigned page, const uint8_t* buf);

  // The cluster-offset word from ID12 (0, -1 and -2: computed in `mode`).
  void SetClusterOffset(uint32_t capacitySectors, int mode);
  // Logical blocks when the drive is sized by the bad blocks it is allowed
  // rather than by those it has (ID17, ID18, the Toshiba table). False (code
  // 8 set) when the flash has more than allowed or too few for R.
  bool AllowanceLogical(const AllowanceRule& rule, uint32_t R, uint32_t* logical);
  // ID19: the logical count fixed by the setting; false (code 8) when the
  // flash cannot give that many.
  bool FixedCardSize(uint32_t* logical, const char* tooLargeMessage);
  // The highest free good block; logs the count lines when that took the
  // last one.
  uint16_t TakeSysbootBlock(const char* totalLine);

  // ---- two-chip form
  bool PairMode() const { return job_.pairs != nullptr; }
  // R and L of the two-chip rules (the ID19 line as the byte-bus twin's);
  // false (code 8 set) when the flash cannot give them.
  bool PairCapacity(uint32_t* R, uint32_t* logical, const char* id19Message);
  // The same-index pairs to the pair map: always in the two-chip form, else
  // when `byteRule` holds.
  void FillPairMap(bool byteRule);
  // Pairs into the list until it holds `limit` blocks (at most 256) or the
  // pairs run out, with the list caption of the two-chip rules.
  void TakeListPairs(std::vector<uint16_t>& list, size_t limit, bool captions);
  // True (after logging, code 25) when any block the area names is missing.
  bool SystemBlocksMissing(bool fatOn, bool fatTableTaken, bool extraTaken);

  // The data-block marks of the W.Table being built. A mark that did not
  // take is a failed page write (code 25, the format goes on to the end of
  // the W.Tables); its pair has left the maps.
  void MarkDataBlocks(unsigned entries);
  // Builds and writes one W.Table page for `entries` logical blocks.
  // Returns its block, NO_BLOCK (code 25) when no block was left for it;
  // a failed write sets code 25.
  uint16_t InitWinInfoBlock(unsigned entries, const WinInfoStyle& style);
  // The Spare/Relink page in buf_: count, FAT blocks (`fatFiller` for each
  // entry when the FAT blocks are off), FAT-Table block, the 64-byte head
  // over bytes 0-511, the list from 512.
  void BuildListPage(bool fatOn, uint16_t fatFiller);
  // The eight FAT pages at page `fatPage` and the FAT-Table page at
  // `tablePage` of their blocks; 0 (code 25) on a failed write.
  int WriteFatPages(uint8_t fatPage, uint8_t tablePage);
  // Eight copies of the record over bytes 0-511 of buf_ and the SYSBOOT
  // markers; bytes 512-2047 keep what buf_ last held.
  void PutSysbootCopies(const SysbootRecord& r);
  // SYSBOOT page 1: the page-order table, the rest 0xFF.
  void BuildPageOrderPage();

  // A failed page write is logged with its line (else it only sets the code).
  bool logWriteFailures_ = true;

  WTableJob& job_;
  WTableResult& res_;
  BlockTaker& t_;
  const WTableFlash& f_;
  OldGenOptions o_;
  uint8_t order_[64];
  uint8_t buf_[SYS_PAGE_BUFFER];
};

}  // namespace qel
