#pragma once
// Decode tables of the flash-ID reply and the forced-ID override. The
// tables are plain data so they can be read (and tested) row by row.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace qel {

// Where CE d's entry sits in the FlashIdTable for a chip code.
struct FlashEntryLayout {
  size_t first;   // offset of entry 0
  size_t stride;  // bytes per entry
  size_t maker;   // offset of the maker byte within an entry
  size_t device;  // offset of the device byte within an entry
};
FlashEntryLayout FlashEntryLayoutFor(uint8_t chipCode);

// A geometry decoded from one entry.
struct FlashGeometry {
  uint32_t blocks = 0;
  uint16_t pagesPerBlock = 0;
  uint8_t bigBlock = 0;
  uint8_t singlePlane = 0;
  uint8_t bigBlock2Gb = 0;
  uint8_t forceToshibaMaker = 0;  // the table's maker byte becomes 0x98
  int32_t pageSizeCode = 0;       // 0: unchanged
};

// Condition on an ID byte: (byte & mask) == value.
struct IdCondition {
  uint8_t mask;
  uint8_t value;
  bool Holds(uint8_t b) const { return (b & mask) == value; }
};

// Chip codes below 0x40: device byte only.
struct LegacyDeviceRow {
  uint8_t device;
  uint32_t blocks;
};
// Chip codes 0x40-0x5F: device byte and third ID byte.
struct SmallBlockRow {
  uint8_t device;
  IdCondition third;
  uint32_t blocks;
  uint16_t pagesPerBlock;
};
// Chip codes 0x60 and above: device byte and third ID byte.
struct LargeBlockRow {
  uint8_t device;
  IdCondition third;
  uint32_t blocks;
  uint16_t pagesPerBlock;
  uint8_t bigBlock;
  uint8_t singlePlane;
  uint8_t bigBlock2Gb;
  uint8_t forceToshibaMaker;
};

extern const LegacyDeviceRow kLegacyDeviceRows[4];
extern const SmallBlockRow kSmallBlockRows[9];
extern const LargeBlockRow kLargeBlockRows[10];
extern const LargeBlockRow kCode60Rows[2];

std::optional<FlashGeometry> DecodeLegacyEntry(uint8_t device);
std::optional<FlashGeometry> DecodeSmallBlockEntry(uint8_t device, uint8_t third);
// Chip codes 0x61 and above; x is the fourth ID byte.
std::optional<FlashGeometry> DecodeLargeBlockEntry(uint8_t device, uint8_t third, uint8_t fourth);
std::optional<FlashGeometry> DecodeCode60Entry(uint8_t device, uint8_t third);
// One CE's entry (at its place in the table) by the chip code's layout;
// nullopt for an absent entry or a device the tables do not list.
std::optional<FlashGeometry> DecodeFlashIdEntry(uint8_t chipCode, const uint8_t* entry);
// The CEs of a table whose entries decode, up to the list end (55 AA).
uint8_t CountDecodedCes(uint8_t chipCode, const uint8_t* table512);

// Expected flash of the setting: maker code, MB per CE, CE count (0 = no check).
struct FlashExpectation {
  uint8_t maker = 0;
  int32_t sizeMb = 0;
  int32_t count = 0;
};
FlashExpectation FlashExpectationFromSettings();
// Maker rule: Intel and Micron are accepted for each other.
bool MakerMatches(uint8_t expected, uint8_t found);

// Overwrites the ID bytes of every present CE with the forced bytes and
// makes the CEs from the forceChip-th on absent (forceChip 1-7, CEs counted
// from 1; anything else leaves all).
void ApplyForcedFlashIds(uint8_t chipCode, uint8_t* table512, const uint8_t forced[10], int32_t forceChip);
// Same, with [FLASH] ForceFlashID / ForceChip of the loaded setting; does
// nothing when ForceFlashID is not set. The disk layer's flash-ID read uses it too.
// beforeLimit (512 bytes, may be null) receives the table with the forced
// IDs but every CE still there, as the flash reported before ForceChip.
void ApplyForcedFlashIdsFromSettings(uint8_t chipCode, uint8_t* table512, uint8_t* beforeLimit = nullptr);

}  // namespace qel
