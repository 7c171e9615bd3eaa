#pragma once
// The settings an old-generation Format reads, copied once per drive at the
// start of its Format, and the working values it produces. Both live with the
// drive: sixteen drives formatted at once never see each other's values.
#include <cstdint>
#include <functional>
#include <string>

namespace qel {

struct OldGenOptions {
  // [OEM]
  bool test = false;          // TEST
  bool testAllBlocks = false; // TEST_ALLBLOCK
  int32_t boundaryClip = 0;   // BOUNDARY_CLIP
  bool fat32 = false;         // FAT32
  // [ARCHAISM]
  bool checkRom = true;       // Check_ROM
  // [FEATURE_SETTING]
  uint8_t id0 = 0;            // controller variant code
  uint16_t id1 = 0x42;        // DPLL word
  uint8_t id2 = 0x26;         // DPLL byte
  uint16_t id3 = 0xFFFF;      // DPLL enable
  uint8_t id4 = 0xFF;         // interface type, 0xFF = by CE count
  uint8_t id5 = 0;
  uint8_t id6 = 4;            // CE count from which ID7..ID11 apply
  uint16_t id7 = 0;
  uint8_t id8 = 0;
  uint8_t id9 = 1;            // DPLL enable from ID6's CE count on
  uint8_t id10 = 0;
  uint8_t id11 = 0;
  int32_t id12 = 0;           // cluster offset: 0, -1, -2 = computed
  uint8_t id13 = 1;           // FAT blocks
  uint8_t id14 = 0xFF;        // reserve rate / second reserve block
  uint8_t id15 = 0;           // scan option
  uint8_t id16 = 0;
  uint8_t id17 = 0;           // Max Card Size
  uint16_t id18 = 0;          // Max. Bad Block Allowed
  uint16_t id19 = 0;          // Fixed Card Size, blocks
  uint16_t id20 = 0;          // extra reserved blocks
  uint8_t id22 = 0;
  uint8_t id23 = 0;
  uint8_t id25 = 1;           // bit 0: good-block rule
  uint8_t id26 = 0xFF;
  uint8_t id27 = 0;
  uint8_t id28 = 0;
  uint8_t id29 = 0;
  uint8_t id33 = 0;
  int32_t defectTableFormat = 0;
};

// Values the low-level format computes for this drive alone.
struct OldGenWork {
  uint16_t clusterOffset = 0;     // the cluster-offset word
  uint8_t timingByte = 0;         // the timing byte
  uint8_t formatFlag = 0;         // set to 1 when a Format starts
  uint32_t actl = 0xFFFFFFFFu;
  uint16_t extraReserved[4] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
  bool hasExtraReserved = false;
};

// Text sinks of a drive: its log and its status caption.
using TextSink = std::function<void(const std::string&)>;

// printf-style formatting into a std::string (bounded, never a static buffer).
std::string Fmt(const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

}  // namespace qel

namespace qel {
// Copies the shared settings records into one drive's options (the start of
// every old-generation Format). The records are only read.
OldGenOptions SnapshotOldGenOptions();
}  // namespace qel
