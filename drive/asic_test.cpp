/*
 * Tests a controller's ROM and RAM and sets the drive's two-plane flags, all steered by the chip
 * code in the drive object. The self-test looks up the expected ROM sum, adds up the ROM in
 * 512-byte reads, then writes a running byte pattern to selected RAM pages and compares it.
 * Results go back as 1 or 0, with the drive's error code set through Fail. The workaround step is
 * separate: it touches no flash, only drive fields and the log.
 */
#include "drive/asic_test.h"

#include <cstring>

#include "settings/result_codes.h"
#include "drive/flash_drive.h"
#include "drive/storage_host.h"

namespace qel {

namespace {
struct RomEntry {
  uint8_t lo, hi;
  uint32_t sum;
};
// Bounds are inclusive and the first match wins; 0x90 to 0x93 share one sum, while a code in a
// gap, such as 0x54, finds none.
constexpr RomEntry kRomSums[] = {
    {0x41, 0x41, 0x4AFE72}, {0x42, 0x42, 0x54CB52}, {0x43, 0x43, 0x578D00}, {0x51, 0x51, 0x338100},
    {0x53, 0x53, 0x427E00}, {0x60, 0x60, 0x41AC00}, {0x61, 0x61, 0x4E2300}, {0x62, 0x62, 0x4A6300},
    {0x70, 0x70, 0x4EFE00}, {0x71, 0x71, 0x64F100}, {0x72, 0x72, 0x6B5D00}, {0x74, 0x74, 0x6E8700},
    {0x75, 0x75, 0x69A100}, {0x76, 0x76, 0x6F3500}, {0x77, 0x77, 0x7EF940}, {0x78, 0x78, 0x7E96D1},
    {0x81, 0x81, 0x752B00}, {0x82, 0x82, 0x764B00}, {0x83, 0x83, 0x7F2956}, {0x84, 0x84, 0x764400},
    {0x86, 0x86, 0x75BD00}, {0x88, 0x88, 0x7C7C00}, {0x8A, 0x8A, 0x74CB00}, {0x90, 0x93, 0x725600},
    {0x94, 0x95, 0x788000}, {0xA0, 0xA0, 0x598400}, {0xA1, 0xA1, 0x3C3252}, {0xA2, 0xA2, 0x3DB0B1},
    {0xA3, 0xA3, 0x41CF4F}, {0xA4, 0xA4, 0x3DE5A6}, {0xA5, 0xA5, 0x419A5A}, {0xA6, 0xA6, 0x41441B},
    {0xA7, 0xA7, 0x3E3BE5}, {0xB0, 0xB0, 0x1A4977}, {0xB1, 0xB1, 0x257689}, {0xB2, 0xB2, 0x1A644F},
    {0xB3, 0xB3, 0x255BB1}, {0xB4, 0xB4, 0x1A90CC}, {0xB5, 0xB5, 0x252F34}, {0xC0, 0xC0, 0x23236E},
    {0xC1, 0xC1, 0x1C9C92},
};
constexpr uint8_t kRamSteps[8] = {0x01, 0x0D, 0x02, 0x05, 0x07, 0x0B, 0x03, 0x11};

bool FamilyB0orC0(uint8_t c) { return (c & 0xF0) == 0xB0 || (c & 0xF0) == 0xC0; }
}  // namespace

uint32_t ExpectedRomChecksum(uint8_t chip) {
  for (const RomEntry& e : kRomSums)
    if (chip >= e.lo && chip <= e.hi) return e.sum;
  // Out of reach for a real sum: at most 128 reads of 512 bytes of 0xFF give 0xFF0000.
  return 0xFFFFFFFFu;
}

// With a step of 2, the limits 64, 256 and 128 mean 32, 128 and 64 reads. The highest index is
// 254, so it fits the byte ReadRom is given.
uint32_t RomIndexLimit(uint8_t chip) {
  if (FamilyB0orC0(chip)) return 64;
  return chip < 0xA0 ? 256 : 128;
}

// Sum and step index carry over between calls, so the stream runs on across pages. It starts 01 0E
// 10 15 1C 27 2A 3B; 512 bytes add 64 x 0x3B, so each page lies 0xC0 above the one before (modulo
// 256).
void RamPattern::Fill(uint8_t* out, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    sum_ = uint8_t(sum_ + kRamSteps[index_++ & 7]);
    out[i] = sum_;
  }
}

std::vector<uint32_t> RamTestAddresses(uint8_t chip, uint32_t n) {
  std::vector<uint32_t> a;
  if (chip >= 0x80) {
    const bool c0 = (chip & 0xF0) == 0xC0;
    for (uint32_t addr = 0x9000; addr <= 0xC600; addr += 0x200) {
      // Keeps the lower 2 KB of each 4 KB: 0x9000 to 0x9600 stay, 0x9800 to 0x9E00 go, and 0xA000
      // is next. The page count n plays no part for these chips.
      if (addr & 0x800) continue;
      if (!c0 && addr == 0xC000) continue;
      if (!c0 && chip >= 0x82 && addr == 0xC200) continue;
      if (c0 && (addr == 0x9000 || addr == 0xB600)) continue;
      a.push_back(addr);
    }
    return a;
  }
  for (uint32_t i = 1; i < n; ++i) {
    if (chip == 0x54 && i == 16) continue;
    // Four pages in each 4 KB step, page 0 left out: i = 1 gives 9 x 512 = 0x1200, i = 4 gives 16
    // x 512 = 0x2000.
    a.push_back((((i & 3) | 8) + (i / 4) * 8) * 512);
  }
  return a;
}

int CheckRomChecksum(CFlashDrive& d, uint32_t expected) {
  uint8_t buf[512];
  uint32_t sum = 0;
  const uint32_t limit = RomIndexLimit(d.asicCode);
  for (uint32_t i = 0; i < limit; i += 2) {
    std::memset(buf, 0, sizeof buf);
    if (!d.ReadRom(uint8_t(i), buf)) {
      d.Log("\t### ROM checksum=%08lX\r\n", sum);
      return 0;
    }
    for (uint8_t b : buf) sum += b;
  }
  if (sum != expected) {
    d.Log("\t### ROM checksum=%08lX\r\n", sum);
    return 0;
  }
  return 1;
}

int TestRam(CFlashDrive& d, uint32_t n) {
  const std::vector<uint32_t> addrs = RamTestAddresses(d.asicCode, n);
  uint8_t want[512], got[512];
  int ok = 1;
  if (d.asicCode >= 0x80) {
    RamPattern p;
    for (uint32_t a : addrs) {
      p.Fill(want, 512);
      if (!d.WriteRam(a, want) || !d.ReadRam(a, got) || std::memcmp(want, got, 512) != 0) {
        ok = 0;
        break;
      }
    }
  } else {
    // All pages are written before the first is read, so a later write that changes an earlier
    // page can show up. Reading needs a fresh pattern object to replay the same stream from its
    // start.
    RamPattern w;
    for (uint32_t a : addrs) {
      w.Fill(want, 512);
      if (!d.WriteRam(a, want)) {
        ok = 0;
        break;
      }
    }
    RamPattern r;
    for (uint32_t a : addrs) {
      if (!ok) break;
      r.Fill(want, 512);
      if (!d.ReadRam(a, got) || std::memcmp(want, got, 512) != 0) ok = 0;
    }
  }
  // Reached on success and failure alike, as the loops above break instead of returning.
  d.ResetController();
  return ok;
}

int AsicTest(CFlashDrive& d, bool checkRom) {
  d.ShowStatus("ASIC test");
  const uint32_t expected = ExpectedRomChecksum(d.asicCode);
  if (!CheckRomChecksum(d, expected)) {
    d.Log("\t### Err: ROM test failed.(It should be %02X,%08lX).\r\n", d.asicCode, expected);
    // Without checkRom a wrong sum is only logged and the test goes on; with it, a chip code
    // missing from the table fails here.
    if (checkRom) return d.Fail(RESULT_ASIC_TEST_1);
  }
  if (FamilyB0orC0(d.asicCode)) return 1;
  if (!TestRam(d, 12)) {
    // One failed RAM pass is not final: the second decides, with or without a host to wait on.
    if (IStorageHost* h = udisk_Host()) h->Sleep(200);
    if (!TestRam(d, 12)) {
      d.Log("\t### Err: RAM test is failed.\r\n");
      return d.Fail(RESULT_ASIC_TEST_2);
    }
  }
  return 1;
}

void ApplyWorkarounds(CFlashDrive& d, const WorkaroundSettings& s) {
  const bool c0 = (d.asicCode & 0xF0) == 0xC0;
  d.planeBlocks = 0;
  if (!(d.isToshiba && s.id29)) {
    d.bigBlockKind = 0;
    // Takes half the block count of the highest-numbered CE that has blocks, so 4096 blocks give
    // 2048.
    for (int ce = FLASH_MAX_CE - 1; ce >= 0; --ce) {
      if (d.blocksPerCe[ce]) {
        d.planeBlocks = uint16_t(d.blocksPerCe[ce] / 2);
        break;
      }
    }
  }
  if (s.id22 & 0x04) d.noCacheProgram = 1;
  if (s.id22 & 0x08) d.cbOption = 0;
  // Cleared here, and the branches below only ever set it. multiPlane is not cleared, so it keeps
  // its earlier value when no branch applies.
  d.workaroundFlag = 0;
  if (!d.isToshiba && d.asicCode >= 0xA0 && d.asicCode <= 0xA3) {
    if (d.isSamsung) {
      d.Log("\tActivate K440A2-Samsung workaround\r\n");
      d.multiPlane = 1;
      d.workaroundFlag = 1;
    } else if (d.isIntel || d.isMicron) {
      // Unlike the Hynix switch below, this one also leaves multiPlane alone.
      if (!s.intelWorkaroundOff) {
        d.Log("\tActivate K440A2-Intel/Micron workaround\r\n");
        d.multiPlane = 1;
        d.workaroundFlag = 1;
      }
    } else {
      d.Log("\tActivate K440A2-Hynix and others workaround\r\n");
      d.multiPlane = 1;
      if (!s.hynixWorkaroundOff) d.workaroundFlag = 1;
    }
  }
  if (d.stOrHynixFlash) {
    d.Log(c0 ? "\tActivate K450+Hynix workaround\r\n" : "\tActivate K440A+Hynix workaround\r\n");
    d.multiPlane = 1;
    if (!s.hynixWorkaroundOff) d.workaroundFlag = 1;
  }
  if ((d.isIntel || d.isMicron) && d.asicCode > 0xA3) {
    d.Log(c0 ? "\tActivate K450+Intel/Micron workaround\r\n" : "\tActivate K440+Intel/Micron workaround\r\n");
    d.multiPlane = 1;
  }
  // Comes last and overrides the two off switches: with id29 false both flags end at 1.
  if (!s.id29) {
    d.multiPlane = 1;
    d.workaroundFlag = 1;
  }
  // The flag is printed inverted: workaroundFlag 1 shows as 0.
  if (!c0) d.Log("\tparameter 2-Plane = %d,%d\r\n", d.multiPlane, 1 - d.workaroundFlag);
  if (c0)
    d.Log("\tPreFormat Option=ID17~20(%d,%d,%d,%d)-S%d-T%d\r\n", s.id17, s.id18, s.id19, s.id20, d.multiPlane,
          d.flashMode);
  else
    d.Log("\tPreFormat Option=ID%d,%d,%02X,%d,%d,%d,%d,%d-S%d%d%d-T%d%d%d%d\r\n", s.id13, s.id14, s.id15, s.id16,
          s.id17, s.id18, s.id19, s.id20, d.multiPlane, 1 - d.noCacheProgram, d.cbOption ? 1 : 0, d.ablFlash,
          d.flashMode, d.modeOption5, d.modeOption4);
}

}  // namespace qel
