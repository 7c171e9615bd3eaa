#pragma once
// How the byte-bus controller's firmware reads the flash system area at
// power-on: it looks for the SYSBOOT page, follows it to the Info page, the
// W.Table pages and the Spare (or Relink) page, and builds the logical to
// physical block map it serves the disk through. Written from the on-flash
// layout alone; it refuses an area that would make it serve wrong data.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

// Reads page `page` of block `block` into 2560 bytes (2048 data, 512 spare);
// false when the page cannot be read.
using FlashPageReader = std::function<bool(uint32_t block, uint32_t page, uint8_t* out2560)>;
// True when the block is unusable (factory or grown bad).
using BadBlockQuery = std::function<bool(uint32_t block)>;

struct SysAreaMap {
  // On the parallel bus logical blocks 2k and 2k+1 are one pair (chip A,
  // chip B) that the disk reads as page pairs.
  uint32_t capacitySectors = 0;
  uint32_t sectorsPerBlock = 0;
  uint16_t sysbootBlock = 0xFFFF;
  uint16_t passwordBlock = 0xFFFF;  // the secure generation's, else none
  std::vector<uint16_t> logicalToPhysical;  // one physical block per logical block
  std::vector<uint16_t> systemBlocks;
};

// How a controller generation lays out its area.
enum class SysAreaForm {
  // SYSBOOT bytes 22-23 count the pairs of the last W.Table.
  WTable,
  // SYSBOOT byte 23 holds the low byte of half the data blocks: the last
  // W.Table maps what the capacity leaves of 512 per table.
  Relink,
};

struct SysAreaGeometry {
  uint32_t totalBlocks = 0;
  uint32_t pagesPerBlock = 0;
  SysAreaForm form = SysAreaForm::WTable;
  // The FAT blocks' pages stand at the page of the page order (SYSBOOT page
  // 1, when written); false: at page 0 whatever the order.
  bool fatPagesByOrder = true;
  // Blocks the firmware also keeps for itself (the BACKUP block, say).
  std::vector<uint16_t> extraSystem;
  // Geometry kind 4 of the CIS (chips 0x83 and 0x87): the four blocks the
  // firmware keeps in reserve. They are the first the format takes after the
  // SYSBOOT block, so on the byte bus each lies below every other block the
  // area names and every data block; the firmware looks for them there.
  std::vector<uint16_t> reservedBlocks;
  // The two-chip (parallel) bus: blocks of one chip (chips numbered in
  // order, chip A of each chip enable first); 0 on the byte bus. A block
  // the area names on its own is then the chip-A block of a same-index
  // pair, whose partner the firmware keeps too; a listed pair and every data
  // pair are a chip-A and a chip-B block of one chip enable.
  uint32_t pairChipBlocks = 0;
  // The secure-drive generation (chip codes 0x90-0x95): SYSBOOT bytes 8-11
  // name the last sector rather than the sector count; the FAT and FAT-Table
  // pages carry the two-byte marks (v, 0, F0 and 21, 0, F0); page 2 of the
  // SYSBOOT block holds the SETTING page the firmware takes its settings
  // from; bytes 62-63 name the password block, whose page 0 the firmware
  // reads when the drive is unlocked.
  bool secureGeneration = false;
};

// Decodes the system area. On failure returns false with a reason.
bool DecodeSysArea(const SysAreaGeometry& geo, const FlashPageReader& read, const BadBlockQuery& bad,
                         SysAreaMap* out, std::string* why);

}  // namespace sim
