#pragma once
// Good-block verdicts that flash carries from its sorting equipment: the
// sorting table of the maker's kit (near the top of each CE, possibly
// scrambled) and the HuaJing table of other equipment (page 0 of a block).
// Each CE for which one is found takes its map instead of a scan. Also
// SafeErase, ScanBoot and the user's bad-block ranges.
#include <cstddef>
#include <cstdint>

class CFlashDrive;

namespace qel {

constexpr char SORTING_KIT_SIGNATURE[] = "Vexal Droam Tebrix, Flash Grading Set 2008";
constexpr size_t SORTING_KEY_LENGTH = 41;

#pragma pack(push, 1)
// Head of a HuaJing table page; one byte per block of the CE follows from
// byte 83 (0xFF = good), continued on the block's next pages.
struct HuaJingTable {
  char signature[4];     // 0: "HJTS"
  uint8_t maker[2];      // 4
  uint8_t device[2];     // 6
  uint8_t sizeIndex;     // 8
  uint8_t channelIndex;  // 9
  uint8_t totalBlocks[2];  // 10: BE
  uint8_t badCount[2];   // 12: BE
  uint8_t checksum[4];   // 14
  uint8_t reserved[64];  // 18
  uint8_t tableId;       // 82
};
#pragma pack(pop)
static_assert(sizeof(HuaJingTable) == 83);
static_assert(offsetof(HuaJingTable, totalBlocks) == 10);
static_assert(offsetof(HuaJingTable, checksum) == 14);
static_assert(offsetof(HuaJingTable, tableId) == 82);
constexpr size_t HUAJING_ENTRIES_OFFSET = 83;

// SortingTable information page: where its words and fields sit.
struct SortingInfoLayout {
  static constexpr size_t kWord1 = 1, kWord2 = 7, kWord3 = 13;  // "Vexal", "Droam", "Tebrix"
  static constexpr size_t kMpResult = 128;                        // "MP Result:"
  static constexpr size_t kText = 1, kTextLength = 58;
  static constexpr size_t kAuto = 160, kAutoParams = 165;         // "AUTO:" then 4 bytes
  static constexpr size_t kTwoTableA = 224, kTwoTableB = 232;     // "2Ta"
};

// In place, on a 2048-byte page of block `block` (its number within its CE,
// extended blocks counted after the normal ones) and page `page`.
void DescrambleSortingPage(uint32_t block, uint32_t page, uint8_t* data);
// The inverse: what the sorting kit writes.
void ScrambleSortingPage(uint32_t block, uint32_t page, uint8_t* data);
bool IsSortingInfoPage(const uint8_t* page);

// Page numbers of a table block for a sort mode.
inline uint32_t SortingInfoPage(uint32_t pagesPerBlock, int32_t sortMode) {
  return pagesPerBlock - (sortMode == 2 ? 2 : 3);
}
inline uint32_t SortingBitmapPage(uint32_t pagesPerBlock, int32_t sortMode) {
  return pagesPerBlock - (sortMode == 1 ? 5 : 4);
}
inline uint32_t SortingSecondBitmapPage(int32_t sortMode) { return sortMode == 1 ? 19 : 22; }

struct SortingSettings {
  int32_t defectTableFormat = 0;  // 1: HuaJing tables
  uint8_t id25 = 0;               // bit 1: search every block
  bool id33 = false;              // take AUTO parameters
  uint8_t id27 = 0;               // SafeErase page choice
};

// 1 when a table supplied the map of at least one CE (sortTableUsed). The
// CEs whose table (and bitmap) read take its verdict and are named in
// sortTableCes; the others keep the map they had, to be scanned on their own.
int CheckSortingTable(CFlashDrive& d, const SortingSettings& s);
// The map bits of one CE (its normal blocks, and its extended blocks in
// flash mode) copied from one map to another.
void CopyCeBits(const CFlashDrive& d, int ce, const uint8_t* from, uint8_t* to);
int ScanHuaJingTable(CFlashDrive& d);
void SafeErase(CFlashDrive& d, const SortingSettings& s);
int ScanBoot(CFlashDrive& d, bool accessMode3);
// Ranges first[i]..last[i]; a first of -1 ends the list.
void MarkUserBadBlocks(CFlashDrive& d, const int32_t* first, const int32_t* last, int count);

}  // namespace qel
