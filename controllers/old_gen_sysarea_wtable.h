#pragma once
// The flash system area in its W.Table form: the pages that the controller's
// firmware reads at power-on to map logical blocks to physical ones (SYSBOOT,
// Info, W.Table, Spare, FAT and FAT-Table pages), and the low-level format
// that lays them out from the good-block map.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "controllers/old_gen_options.h"
#include "controllers/old_gen_takers.h"
#include "controllers/sys_page.h"

namespace qel {

constexpr uint8_t BOOT_BLOCK_SIGNATURE[4] = {0x5A, 0xA5, 0xA5, 0x5A};

// Spare marker byte 0 of each system page kind.
enum SysPageMark : uint8_t {
  MARK_WTABLE = 0x10,
  MARK_SPARE = 0x20,
  MARK_INFO = 0x40,
  MARK_SYSBOOT = 0x80,
};

#pragma pack(push, 1)
// The 64-byte record repeated eight times over bytes 0-511 of the SYSBOOT page.
struct SysbootRecord {
  uint8_t signature[4];        // 0: 5A A5 A5 5A
  uint8_t zero4[4];            // 4
  uint8_t capacity[4];         // 8: sectors, big-endian
  uint8_t reserveBlock[2];     // 12: BE16
  uint8_t globalDirc;          // 14: 0xFE with GLOBAL DIRC, else 0xFF
  uint8_t ff15;                // 15
  uint8_t loopCount;           // 16: ID26 on chip 0x8A, else 0xFF
  uint8_t ff17[3];             // 17
  uint8_t zero20;              // 20
  uint8_t tableCount;          // 21: T
  uint8_t lastTablePairs[2];   // 22: BE16
  uint8_t extraSystem[4];      // 24: two more system blocks (B family), else FF
  uint8_t ff28[2];             // 28
  uint8_t lastCe;              // 30
  uint8_t flashParamByte;      // 31
  uint8_t dpllWordLow;         // 32
  uint8_t timing;              // 33
  uint8_t infoBlock[2];        // 34: BE16
  uint8_t clusterWord[2];      // 36: BE16
  uint8_t formatFlag[2];       // 38, 39
  uint8_t interfaceType;       // 40
  uint8_t byte41;              // 41
  uint8_t zero42;              // 42
  uint8_t chipCode;            // 43
  uint8_t option44;            // 44
  uint8_t dpllByte;            // 45
  uint8_t spareBlock[2];       // 46: BE16
  uint8_t dpllWordHigh;        // 48
  uint8_t ff49;                // 49
  uint8_t option50;            // 50
  uint8_t cbOption;            // 51
  uint8_t ff52[12];            // 52
};
#pragma pack(pop)
static_assert(sizeof(SysbootRecord) == 64);
static_assert(offsetof(SysbootRecord, capacity) == 8);
static_assert(offsetof(SysbootRecord, reserveBlock) == 12);
static_assert(offsetof(SysbootRecord, loopCount) == 16);
static_assert(offsetof(SysbootRecord, tableCount) == 21);
static_assert(offsetof(SysbootRecord, lastTablePairs) == 22);
static_assert(offsetof(SysbootRecord, extraSystem) == 24);
static_assert(offsetof(SysbootRecord, lastCe) == 30);
static_assert(offsetof(SysbootRecord, timing) == 33);
static_assert(offsetof(SysbootRecord, infoBlock) == 34);
static_assert(offsetof(SysbootRecord, clusterWord) == 36);
static_assert(offsetof(SysbootRecord, interfaceType) == 40);
static_assert(offsetof(SysbootRecord, chipCode) == 43);
static_assert(offsetof(SysbootRecord, option44) == 44);
static_assert(offsetof(SysbootRecord, spareBlock) == 46);
static_assert(offsetof(SysbootRecord, dpllWordHigh) == 48);
static_assert(offsetof(SysbootRecord, option50) == 50);
static_assert(offsetof(SysbootRecord, cbOption) == 51);

// W.Table page header offsets (page bytes).
enum WTableOffset : size_t {
  WT_PAIRS = 0,             // 512 entries BE16
  WT_RESERVE_PAIR1 = 1986,  // first, second BE16
  WT_RESERVE_PAIR2 = 1990,
  WT_RESERVE_BLOCK = 2003,
  WT_SECOND_RESERVE = 2014,
};

// Spare page offsets.
enum SparePageOffset : size_t {
  SP_COUNT = 2,
  SP_FAT_BLOCKS = 12,       // 17 x BE16
  SP_FAT_TABLE = 46,
  SP_LIST = 512,
};
constexpr unsigned FAT_BLOCK_COUNT = 17;
constexpr unsigned SPARE_LIST_MAX = 256;

enum class WTableForm { K420, K464 };

// Flash and controller facts the format reads (from CheckFlash, the flash
// decoders, ApplyWorkarounds and IdentifyFlash).
struct WTableFlash {
  uint8_t chipCode = 0;
  uint8_t ceCount = 0;
  uint8_t lastCe = 0;
  uint8_t flashParamByte = 0;
  uint16_t pagesPerBlock = 64;
  bool ablFlash = false;
  bool noCacheProgram = false;
  bool multiPlane = false;
  uint8_t cbOption = 0xFF;
  bool flashMode = false;
  bool modeOption4 = false;
  bool modeOption5 = false;
  bool isToshiba = false;
  uint8_t extIdBits = 1;
  bool bigBlockKind = false;
  bool bigBlockFlag = false;
  // bigBlockKind as IdentifyFlash left it, before the workarounds of the
  // Preformat cleared it (the Win form picks its page order from it).
  bool bigBlockAtIdentify = false;
  bool auxOption = false;
};

// Pure computations, exposed for their worked examples.
uint8_t TimingByteFromDpll(uint8_t dpllByte);
uint32_t ReservedBlocks(WTableForm form, const OldGenOptions& opt, const WTableFlash& f, uint32_t totalBlocks);
// B family: the bad blocks allowed by the Toshiba table.
uint32_t ToshibaBadAllowance(uint32_t totalBlocks, uint8_t extIdBits);
// The 64-entry page-order table of the B family.
void PageOrderTable(const WTableFlash& f, uint8_t out[64]);

struct DpllValues {
  uint16_t word = 0;
  uint8_t byte = 0;
  uint8_t interfaceType = 0;
  uint8_t byte41 = 0;
  uint8_t enable = 0;  // low byte of ID3, or ID9 from ID6's CE count on
};
// How a form reads the DPLL settings.
struct DpllRule {
  bool interfaceByCeCount = true;  // ID4 0xFF: 5/6/7 by CE count (else 7)
  bool ceOverride = true;          // ID7..ID11 from ID6's CE count on
  bool word42Rule = true;          // DPLL word 0x42 becomes 0x168 with byte 0x24
};
DpllValues ComputeDpll(const OldGenOptions& opt, uint8_t ceCount, const DpllRule& rule = DpllRule());

// The two-chip (parallel bus) form of an area: the blocks come from the pair
// takers (a system block is the chip-A block of a same-index pair, a list
// entry a chip-A and a chip-B block), the pages are those of the class's
// byte-bus form; these are what the classes word and size differently.
enum class PairReserve : uint8_t {
  K410AP,  // 42 (78 with FAT blocks) + 8 (10) per 512
  K420P,   // 10 (+36 with FAT blocks) + 8 (10) per 512
  K46mP,   // 10 (46 with FAT blocks) + 14 per 512 (+2 per 512 with ID14)
  K464P,   // 10 (46 with FAT blocks) + 8 (10 with ID14 bit 0) per 512
};
struct PairRules {
  PairReserve reserve = PairReserve::K420P;
  bool reserveModeOption5 = false;  // two more reserved with modeOption5
  // Sized by the bad blocks allowed (the B family's rules); else the ID18
  // check and the good blocks less the reserve.
  bool allowance = false;
  const char* noSysbootMessage = "\t### Error: Info-block write failed.\r\n";
  // Before each pair of the spare (relink) list, with the blocks listed so
  // far; null: none.
  const char* listCaption = nullptr;
  bool captionFromFirstPair = true;
  // Null: the form's own lines.
  const char* fatFailMessage = nullptr;
  const char* fatTableFailMessage = nullptr;
  const char* bootAddressLine = nullptr;  // before the SYSBOOT page (its block)
};
uint32_t PairReservedBlocks(const PairRules& rules, const OldGenOptions& opt, const WTableFlash& f,
                            uint32_t totalBlocks);

// What a format laid out (for the caller and for tests).
struct WTableLayout {
  uint16_t sysbootBlock = NO_BLOCK;
  uint16_t infoBlock = NO_BLOCK;
  uint16_t reserveSystemBlock = NO_BLOCK;
  uint16_t spareBlock = NO_BLOCK;
  uint16_t fatBlocks[FAT_BLOCK_COUNT];
  uint16_t fatTableBlock = NO_BLOCK;
  uint16_t extraSystem[2] = {NO_BLOCK, NO_BLOCK};
  std::vector<uint16_t> tableBlocks;
  std::vector<uint16_t> spareList;
  std::vector<uint16_t> globalDirc;
  uint32_t dataBlocks = 0;   // N
  uint32_t reserved = 0;     // R
  uint32_t capacity = 0;     // sectors
  uint16_t lastTablePairs = 0;
  WTableLayout() {
    for (auto& b : fatBlocks) b = NO_BLOCK;
  }
};

// Cluster offset of a disk of the given size (by the data-area alignment
// rules); the caller supplies it so that the format needs no drive.
using ClusterOffsetFn = std::function<uint16_t(uint32_t sectors, int32_t clip, bool fat32, int mode)>;

struct WTableJob {
  WTableForm form = WTableForm::K420;
  WTableFlash flash;
  OldGenOptions opt;
  uint8_t* goodMap = nullptr;
  uint8_t* pairMap = nullptr;
  uint32_t* goodBlocks = nullptr;
  uint32_t totalBlocks = 0;
  BlockTaker* taker = nullptr;
  // Two-chip form (the taker is then a ParallelTaker); null on a byte bus.
  const PairRules* pairs = nullptr;
  uint8_t* tablePlane = nullptr;
  PageWriter write;
  TextSink log;
  TextSink caption;
  ClusterOffsetFn clusterOffset;
  const std::atomic<bool>* abortFlag = nullptr;
  bool verboseLog = false;
};

struct WTableResult {
  int ok = 0;
  uint8_t errorCode = 0;
  uint32_t cisDataValue = 0;
  OldGenWork work;
  WTableLayout layout;
};

// The low-level format of CK420Byte/CK464Byte. Returns ok = 1 when every
// page was written; else errorCode 8, 25 or 26.
WTableResult RunWTablePreformat(WTableJob& job, const OldGenWork& workIn);

}  // namespace qel
