#pragma once
// How a K470-family controller (chip codes 0xA0-0xAB) reads its flash at
// power-on: it finds its boot page from the top of the flash down, takes the
// page order and the half-page mode from it, loads and checks its code from
// the ISP blocks (except chip code 0xA0, which runs from ROM), follows the
// Info page to the W.Tables and the Spare page to the FAT area and the
// reserve list, checks the data-block marks and the SETTING page, and builds
// the map it serves the disk through. Written from the on-flash layout
// alone; an area that would make it serve wrong data is refused.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/k470_code_image.h"
#include "sim/plane_pairing.h"

namespace sim {

// Reads the first 2 KB of page `page` of block `block`: 2048 data bytes and
// the spare slots of its first four sectors at 2048 + 16k (2560 bytes).
using K470PageReader = std::function<bool(uint32_t block, uint32_t page, uint8_t* out2560)>;
using K470BadQuery = std::function<bool(uint32_t block)>;

struct K470FlashShape {
  uint8_t chip = 0xA2;
  uint32_t ceCount = 1;
  uint32_t blocksPerCe = 0;
  uint32_t extendedBlocks = 0;  // all CEs' extended blocks together (flash mode)
  uint32_t pagesPerBlock = 0;
  uint32_t sectorsPerPage = 4;
  std::vector<uint16_t> extraSystem;  // blocks the controller keeps (BACKUP)
  PlanePairing pairing = PlanePairing::Any;  // how the part programs a W.Table pair
};

struct K470BootMap {
  uint16_t bootBlock = 0xFFFF;
  uint32_t bootPage = 0;
  uint32_t capacity = 0;            // sectors
  uint32_t sectorsPerBlock = 0;     // of user data in one block
  bool halfPage = false;
  std::vector<uint8_t> userPages;   // physical pages that hold user data, in order
  std::vector<uint16_t> logicalToPhysical;
  std::vector<uint16_t> systemBlocks;
  std::vector<uint8_t> bootRecord;  // bytes 0-63 of the boot page
  std::vector<uint8_t> settingPage; // the 2048 data bytes of the SETTING page
  uint16_t ispBlocks[2] = {0xFFFF, 0xFFFF};
  K470RunningCode code;             // what runs (not valid for chip code 0xA0)
};

bool DecodeK470SysArea(const K470FlashShape& shape, const K470PageReader& read, const K470BadQuery& bad,
                       K470BootMap* out, std::string* why);

}  // namespace sim
