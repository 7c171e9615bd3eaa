#pragma once
// What sorting equipment leaves on the flash before assembly: the sorting
// kit's table block near the top of a CE and a HuaJing table in page 0 of a
// block. Written straight into the NAND, as the equipment did.
#include <cstdint>
#include <vector>

#include "sim/nand.h"

namespace sim {

struct SortingTablePlan {
  uint32_t ce = 0;
  uint32_t block = 0;               // within the CE (extended blocks after the normal ones)
  std::vector<uint8_t> bitmap;      // normal then extended block bits, bit set = good
  std::vector<uint8_t> secondBitmap;  // non-empty: two-table mode
  bool scrambled = false;
  bool mpResultForm = false;        // "MP Result:" instead of the kit's words
  int32_t sortMode = 0;
  const char* text = "SORTED BY KIT";
  bool autoParams = false;
  uint8_t autoValues[4] = {0, 2, 0, 0};
};

void PlantSortingTable(NandArray& nand, const SortingTablePlan& plan);

struct HuaJingPlan {
  uint32_t ce = 0;
  uint32_t block = 0;
  std::vector<uint8_t> entries;     // one byte per block of the CE, 0xFF = good
  uint16_t totalBlocks = 0;         // as the table states it (may lie)
};

void PlantHuaJingTable(NandArray& nand, const HuaJingPlan& plan);

}  // namespace sim
