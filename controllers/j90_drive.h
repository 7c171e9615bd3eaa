#pragma once
// The J90 controllers below chip code 0x60 (CJ90_3X, CJ90_4X, CJ90_5X) as
// rows of the byte-bus production flow. Their pages per block count 512-byte
// sectors; they take their geometry from a parameter page of their own, test
// blocks with their own pattern and write zone-table system areas.
#include <cstdint>

#include "controllers/j90_link_area.h"
#include "controllers/old_gen_flow.h"

namespace qel {

// Where a member finds its flash parameters and how its block test reads back.
struct J90Params {
  uint32_t paramPage;    // controller RAM address of the parameter page
  uint16_t paramOffset;  // p0, chips - 1, size code in three bytes from here
  uint16_t idOffset;     // the 32 chip-map bytes; 0: 256 from chip code 0x40 on, else 192
  bool sectorVerify;     // compare sector by sector (data and 16 spare bytes)
  bool fiveX;            // size codes 3 and 9, and the flash makers it recognises itself
};

// The block-test stream: a running 8-bit sum over the steps 1 13 2 5 7 11 3 17.
void J90TestPattern(uint8_t* out20480);

class CJ90Drive : public COldGenByteDrive {
 public:
  CJ90Drive(UdiskHandle handle, const OldGenRow& row, const J90Params& params);

  // 1 = geometry taken; -1 = the parameter page is unreadable or reports a
  // geometry this flash cannot have (the drive is then not produced).
  int IdentifyFlash() override;
  int TestBlock(uint32_t sector) override;

  uint8_t chipMap[32] = {};   // the chip-map bytes of the parameter page
  bool smallBlock = false;    // 32-sector blocks, twice the blocks per chip
  int knownMakerChips = 0;    // CJ90_5X: chips of the makers it knows

 protected:
  // The 4X/5X system area: classification and pairing of the whole map, then
  // the zone tables and lists; capacity into cisDataValue. 1 / 0 (code 25).
  int PreformatLinkArea(j90::Variant variant, j90::LinkAreaResult* out);

  const J90Params& params_;
};

}  // namespace qel
