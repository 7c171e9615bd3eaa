#pragma once
// How the J90 controllers below chip code 0x60 find their flash system area
// at power-on and turn it into the logical-to-physical map they serve the
// disk through. The 3X keeps one physical block per logical block in zone
// tables; the 4X and 5X keep units of four blocks, whole groups or linked
// partial groups. Written from the on-flash layout alone; an area that would
// make the controller serve wrong data is refused.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

enum class J90Form : uint8_t { Zone3X, Link4X, Link5X };

// Sector `sector` (0 .. sectorsPerBlock - 1) of block `block`: 512 data bytes
// and its 16 spare bytes; false when it cannot be read.
using J90SectorReader = std::function<bool(uint32_t block, uint32_t sector, uint8_t* data512, uint8_t* spare16)>;
using J90BadQuery = std::function<bool(uint32_t block)>;

struct J90BootGeometry {
  J90Form form = J90Form::Zone3X;
  uint32_t totalBlocks = 0;
  uint32_t sectorsPerBlock = 0;
  uint32_t chips = 1;
  // Blocks the controller keeps for itself besides the area (the BACKUP block).
  std::vector<uint32_t> reserved;
};

struct J90BootMap {
  uint32_t capacitySectors = 0;
  uint32_t sectorsPerBlock = 0;
  std::vector<uint32_t> logicalBlocks;  // physical block of each logical block
  std::vector<uint32_t> systemBlocks;   // the area's own blocks and the zones' spares
  std::vector<uint32_t> freeBlocks;     // what the lists hand the controller for replacements
  uint32_t infoBlock = 0;
};

bool DecodeJ90Area(const J90BootGeometry& geo, const J90SectorReader& read, const J90BadQuery& bad, J90BootMap* out,
                   std::string* why);

// The two decoders behind it.
bool DecodeZoneArea3X(const J90BootGeometry& geo, const J90SectorReader& read, const J90BadQuery& bad,
                      J90BootMap* out, std::string* why);
bool DecodeLinkArea(const J90BootGeometry& geo, const J90SectorReader& read, const J90BadQuery& bad, J90BootMap* out,
                    std::string* why);

// Checks that no block is used twice, no data block is bad and none is one
// of the area's own; fills why on the first conflict.
bool CheckJ90Map(const J90BootGeometry& geo, const J90BadQuery& bad, const J90BootMap& m, std::string* why);

}  // namespace sim
