#pragma once
// The system area of the J90 3X controllers: an information block, a zone
// directory naming one zone-table block per 512 logical blocks, the zone
// tables (one physical block per logical block, each data block marked with
// its index) and the list of free blocks the firmware replaces bad ones from.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qel::j90 {

// Logical blocks the controller is given (its 16-bit arithmetic); 0 when the
// bad blocks leave none.
uint16_t ZoneLogicalBlocks(uint32_t totalBlocks, uint32_t goodBlocks);

// The controller's flash address of a block: its chip's map byte on top, the
// 2 KB page number below.
uint32_t BlockToAddress(uint32_t block, uint16_t blocksPerChip, uint16_t pagesPerBlock, uint8_t sizeCode,
                        const uint8_t* chipMap32);

struct ZoneAreaJob {
  uint8_t chipCode = 0x32;
  uint16_t pagesPerBlock = 256;  // sectors per block
  uint16_t blocksPerChip = 1024;
  uint8_t lastCe = 0;
  uint8_t param0 = 0;
  uint8_t sizeCode = 6;
  const uint8_t* chipMap = nullptr;  // 32 bytes
  uint8_t* goodMap = nullptr;        // the drive's good-block map; every take clears its bit
  int32_t* goodBlocks = nullptr;     // counted down with every take
  uint32_t totalBlocks = 0;
  // Writes one 2 KB page (2048 data + 512 spare bytes) at a sector.
  std::function<bool(uint32_t sector, const uint8_t* page2560)> writePage;
  std::function<void(const std::string&)> log;
};

struct ZoneAreaResult {
  bool ok = false;
  uint8_t errorCode = 0;
  uint32_t capacitySectors = 0;
  uint16_t logicalBlocks = 0;
  uint8_t zones = 0;
  uint16_t systemBlocks[7] = {};    // information block, zone directory, then the five it names
  std::vector<uint16_t> zoneTables; // table block of each zone
  std::vector<uint16_t> dataBlocks; // physical block of each logical block
  uint16_t listedFree = 0;          // blocks on the free list
};

ZoneAreaResult WriteZoneArea(const ZoneAreaJob& job);

}  // namespace qel::j90
