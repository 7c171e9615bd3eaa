/*
 * Copies the shared settings records into one drive's own options and formats text into strings
 * for its log lines.
 */
#include "controllers/old_gen_options.h"

#include <cstdarg>
#include <cstdio>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"

namespace qel {

std::string Fmt(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return std::string();
  // vsnprintf returns the length the full text needs, not what it stored. For 600 characters the
  // buffer holds 511 and a terminator, so the length is cut to 511.
  return std::string(buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1);
}

OldGenOptions SnapshotOldGenOptions() {
  const PreformatOptions& p = g_preformatOptions;
  const MpSettings& m = g_mpSettings;
  OldGenOptions o;
  o.test = p.TEST != 0;
  o.testAllBlocks = p.TEST_ALLBLOCK != 0;
  o.boundaryClip = p.BOUNDARY_CLIP;
  o.fat32 = p.FAT32 != 0;
  o.checkRom = m.Check_ROM != 0;
  o.id0 = p.ID0;
  o.id1 = p.ID1;
  o.id2 = p.ID2;
  o.id3 = uint16_t(p.ID3);
  o.id4 = p.ID4;
  o.id5 = p.ID5;
  o.id6 = p.ID6;
  o.id7 = p.ID7;
  o.id8 = p.ID8;
  o.id9 = uint8_t(p.ID9);
  o.id10 = p.ID10;
  o.id11 = p.ID11;
  // The cast keeps the sign of a 16-bit setting: a stored 0xFFFF becomes -1, one of the three
  // values that ask for a computed cluster offset.
  o.id12 = int16_t(p.ID12);
  o.id13 = uint8_t(p.ID13 != 0);
  o.id14 = uint8_t(p.ID14);
  o.id15 = uint8_t(p.ID15);
  o.id16 = uint8_t(p.ID16);
  o.id17 = uint8_t(p.ID17 != 0);
  o.id18 = uint16_t(p.ID18);
  o.id19 = uint16_t(p.ID19);
  o.id20 = uint16_t(p.ID20);
  o.id22 = p.ID22;
  o.id23 = p.ID23;
  // Taken without a mask, while ID29 and ID33 are single bits of the same word; readers of id25
  // must test bits, not compare the whole value.
  o.id25 = p.ID25Flags;
  o.id26 = p.ID26;
  o.id27 = uint8_t(p.ID27Flags & PFO5A_ID27_MASK);
  o.id28 = uint8_t((p.ID27Flags & PFO5A_ID28) ? 1 : 0);
  o.id29 = uint8_t((p.ID25Flags & PFO58_ID29) ? 1 : 0);
  o.id33 = uint8_t((p.ID25Flags & PFO58_ID33) ? 1 : 0);
  o.defectTableFormat = m.DefectTableFormat;
  return o;
}

}  // namespace qel
