#pragma once
// The K470 system area's fixed rules as plain functions: the page-order
// tables, the bytes of the boot page that follow from the flash and the
// settings, the DPLL values, and the sizing rules of the low-level format
// (reserved blocks, bad-block allowance, blocks for a size in MB).
#include <cstdint>

#include "settings/preformat_options.h"

namespace qel {

// Physical pages the system-area writers use for logical pages 0, 1, 2, ...
enum class K470PageOrder : uint8_t { Odd, Even, Paired0, Paired2, Linear };
const uint8_t* K470PageTable(K470PageOrder order);

constexpr uint8_t BOOT_BLOCK_SIGNATURE[4] = {0x5A, 0xA5, 0xA5, 0x5A};

// What the byte rules read of the flash.
struct K470FlashTraits {
  uint8_t chip = 0;
  uint8_t ceCount = 0;
  uint16_t pagesPerBlock = 0;
  bool page4K = false;
  bool isToshiba = false, isSamsung = false, isIntel = false, isMicron = false, stOrHynix = false;
  bool cmd05E0Off = false, workaroundFlag = false, ablFlash = false, flashMode = false;
  bool modeOption4 = false, noCacheProgram = false, multiPlane = false;
  uint8_t cbOption = 0;
  bool checkCmdStatus = false;
  bool halfPage = false;  // half-page modes 1-3
  bool sortAutoEnabled = false;
  int32_t sortParam2 = 2, sortParam3 = 0;
};

struct K470Dpll {
  uint16_t word = 0x42;
  uint8_t byte = 0x26;
  uint8_t type = 0xFF;
  uint8_t extra = 0;
  uint16_t enable = 0;
};
K470Dpll K470DpllValues(const PreformatOptions& p, uint32_t ceCount);
// Boot byte 33 from the DPLL byte.
uint8_t K470TimingByte(uint8_t v);

// Boot bytes 14 (flash configuration), 15 (LLF configuration), 44 (CE
// configuration), 50 (flash option) and 51 (copy-back option).
uint8_t K470FlashConfigByte(const K470FlashTraits& f, const PreformatOptions& p);
uint8_t K470LlfConfigByte(const K470FlashTraits& f);
uint8_t K470CeConfigByte(const K470FlashTraits& f, const PreformatOptions& p, uint16_t dpllEnable);
uint8_t K470FlashOptionByte(const K470FlashTraits& f, const PreformatOptions& p, bool fastInit);
uint8_t K470CopyBackByte(const K470FlashTraits& f, const PreformatOptions& p);
// Boot byte 49: the page mode.
uint8_t K470PageModeByte(int sortMode, uint8_t firstPage, uint16_t pagesPerBlock);
// Boot byte 24 (chip codes 0xA6 and up): the low bits of the first ISP block.
uint8_t K470IspLowBitsByte(uint8_t chip, uint16_t firstIspBlock, uint16_t pagesPerBlock);
// Shift of the ISP block fields (bytes 52-55).
inline int K470IspShift(uint16_t pagesPerBlock) { return pagesPerBlock == 128 ? 1 : 2; }

// ---- sizing
struct K470Reserve {
  uint32_t base = 0;
  uint32_t windows = 0;
  uint32_t reserved = 0;
};
K470Reserve K470ReservedBlocks(uint8_t chip, uint32_t totalBlocks, bool fatArea, bool gdirc, uint32_t extra);
// Allowed bad blocks before the settings step in (Toshiba flash by its
// extended-ID type, other flash 1 in 25).
uint32_t K470BadAllowance(bool toshiba, uint32_t extIdBits, uint32_t totalBlocks);
// Blocks a user area of mb MB needs.
uint32_t K470NeedBlocks(uint32_t mb, uint32_t blocksPerMb);

// The 64-byte record the boot page repeats eight times (bytes 0-63) and
// what follows it.
struct K470BootRecord {
  uint32_t lastSector = 0;
  uint16_t spareBlock = 0xFFFF, spareBlock2 = 0xFFFF, infoBlock = 0xFFFF;
  uint8_t flashConfig = 0, llfConfig = 0xFF;
  uint8_t tables = 0;
  uint16_t lastPairs = 0;
  uint8_t ispLowBits = 0xFF;
  uint8_t ceCount = 1;
  K470Dpll dpll;
  uint16_t fatArea = 0;  // byte 36
  bool formatFlag = true;
  uint8_t byte41 = 0;
  uint8_t chip = 0;
  uint8_t ceConfig = 0;
  uint8_t pageMode = 0;
  uint8_t flashOption = 0, copyBack = 0;
  uint16_t isp0 = 0xFFFF, isp1 = 0xFFFF;  // already shifted
  uint32_t actl = 0;
  bool pageTableCopy = false;  // chip codes 0xA6/0xA7: bytes 512-576
  uint8_t pageTable[64] = {};
  uint8_t pagesInBlock = 0;    // byte 576
};
void BuildK470BootPage(const K470BootRecord& r, uint8_t* data2048);

}  // namespace qel
