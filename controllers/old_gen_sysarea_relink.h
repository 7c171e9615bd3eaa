#pragma once
// The flash system area in its Relink and Win forms: W.Table (WinInfo)
// pages, an Info page that lists them, a Relink page with the FAT blocks and
// the free good blocks left, the FAT and FAT-Table pages and the SYSBOOT
// page, laid out from the good-block map. One writer serves every class of
// these forms; what differs between the classes is a row of RelinkRules.
#include <cstdint>

#include "controllers/old_gen_sysarea_wtable.h"

namespace qel {

// How a class sizes its drive.
enum class RelinkCapacity : uint8_t {
  // total - allowance - R; R = 31 (13 without FAT blocks) + 7 (6) per 512.
  Allowance,
  // good - R - 9 per 512; R = 25 (7) + one per 512 with ID14.
  GoodMinusReserve,
  // 1024-block zones with a fixed logical share; R = 18 with FAT blocks + 4
  // or 5 by the capacity mode.
  FixedZones,
  // The B family's allowance; R = 23 (5) + 7 (6) per started 512.
  WinAllowance,
};

enum class Option50Form : uint8_t {
  Relink,  // 0xCE/0xCF by auxOption, then the no-cache and multi-plane bits
  None,    // 0xFF
  Win,     // 0xF1/0xF3 by flash mode, then the mode-option bits
  AblAux,  // 0xFE for Toshiba ABL flash with the aux option, else 0xFF
};
enum class CbOptionForm : uint8_t { Always, WithAbl, None };

struct RelinkRules {
  RelinkCapacity capacity;
  // Win form: page-order table (SYSBOOT page 1), the DPLL bytes for every
  // chip code, the "Set Win-%d" and "Set Relink-%d" captions, the FAT-Table
  // block only with FAT blocks and two more system blocks with modeOption5.
  bool winForm;
  // multiPlane: even/odd pairs go to the pair map before the system takes.
  bool movePairs;
  // List-page FAT entries when the FAT blocks are off.
  uint16_t fatFiller;
  // SYSBOOT byte 43 writes chip codes 0x77 and 0x78 as 0x72.
  bool chip77As72;
  Option50Form option50;
  CbOptionForm cbOption;
  // The W.Table failure line names the page's sector address.
  bool winInfoFailNamesAddress;
  // After the SYSBOOT take left no good block (printf, one value); null: none.
  const char* totalGoodLine;
  // Null: the class logs no line there.
  const char* noSysbootMessage;
  const char* sysbootFailMessage;
  // A page write that fails is logged (else it only sets the code).
  bool logsWriteFailures;
};

// The capacity mode of the fixed-zone rule: 0, 1 or another value, taken
// from the chip code's low nibble (0x60: 0, 0x61: 1, 0x62: 2).
uint8_t FixedZoneMode(uint8_t chipCode);

// Reserved blocks R and logical blocks L of the fixed-zone rule (bad blocks
// D); false when the flash leaves no logical block.
bool FixedZoneCapacity(uint8_t mode, bool fatBlocks, uint32_t totalBlocks, uint32_t badBlocks, uint32_t* R,
                       uint32_t* logical);

// The low-level format of the Relink and Win forms. Returns ok = 1 when every
// page was written; else errorCode 8 or 25.
WTableResult RunRelinkPreformat(WTableJob& job, const RelinkRules& rules, const OldGenWork& workIn);

}  // namespace qel
