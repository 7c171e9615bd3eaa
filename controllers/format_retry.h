#pragma once
// Between two low-level format attempts of the new-generation byte families
// (K470, K450): the next attempt starts from the flash as it is now.
#include <cstdint>
#include <cstring>
#include <vector>

#include "drive/flash_drive.h"

namespace qel {

// The blocks that refused a write in the failed attempt leave the remembered
// map for good (handed out again, they would take a role in which nothing is
// written and fail in the field); the erase between the attempts runs on
// that map, and the map and count it leaves are what the next attempt
// remembers. A count kept from before the erase would pass the capacity
// checks on blocks the drive no longer has.
template <typename Erase>
void RestartFromFlash(CFlashDrive& d, uint8_t* savedMap, int32_t* savedGood, std::vector<uint16_t>* refused,
                      Erase erase) {
  for (uint16_t b : *refused) {
    if (b >= FLASH_MAP_BLOCKS || !CFlashDrive::MapBit(b, savedMap)) continue;
    CFlashDrive::ClearMapBit(b, savedMap);
    --*savedGood;
  }
  refused->clear();
  std::memcpy(d.goodBlockMap, savedMap, FLASH_MAP_BYTES);
  d.goodBlocks = *savedGood;
  erase();
  std::memcpy(savedMap, d.goodBlockMap, FLASH_MAP_BYTES);
  *savedGood = d.goodBlocks;
}

}  // namespace qel
