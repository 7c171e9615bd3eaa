// The factory NAND test: the controller runs the FT code of the ISP file
// from RAM, the flash clock is set, the chips' device IDs may be rewritten
// through their ROM fuses, and a set of MLC tests writes known patterns into
// one block per plane and die of every CE (found by erasing), reads them back
// through the FT commands and tolerates a few bit errors per kilobyte.
// CK480Byte and CK480B_D3 run the same driver over their own sets of tests.
#include <algorithm>
#include <bit>
#include <memory>
#include <new>
#include <vector>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "controllers/k480_byte.h"
#include "settings/byte_order.h"
#include "drive/storage_host.h"

namespace {

constexpr uint32_t kFtChunk = 5;
constexpr uint32_t kPatternBytes = 8568;
constexpr uint32_t kCompareChunk = 1024;
constexpr uint32_t kFuseWaitMs = 200;
constexpr uint32_t kRewriteSettleMs = 100;

enum : uint8_t {
  FT_FUSE = 0x70,
  FT_CLOCK = 0x71,
  FT_WRITE = 0x72,
  FT_READ = 0x73,
  FT_SELF_TEST = 0x74,
  FT_COPY = 0x75,
  FT_ERASE = 0x76,
};

void Wait(uint32_t ms) {
  if (IStorageHost* h = udisk_Host()) h->Sleep(ms);
}

void Fill(uint8_t* out, uint8_t b) { std::memset(out, b, kPatternBytes); }

// Even bytes count up from s, odd bytes down from 255 - s (8-bit wrap).
void Counts(uint8_t* out, uint32_t s) {
  for (uint32_t i = 0; i < kPatternBytes; i += 2) {
    out[i] = uint8_t(s + i / 2);
    out[i + 1] = uint8_t(255 - s - i / 2);
  }
}

// 0xFF with 0x00 every 64 bytes from offset s: what the controller's own
// MLC write leaves in the k-th page of its sequence (s = k).
void SelfTestPage(uint8_t* out, uint32_t s) {
  std::memset(out, 0xFF, kPatternBytes);
  for (uint32_t i = s; i < kPatternBytes; i += 64) out[i] = 0;
}

void Rising(uint8_t* out, uint8_t from) {
  for (uint32_t i = 0; i < kPatternBytes; ++i) out[i] = uint8_t(from + i);
}

// ---- the tests of 128-page flash
bool ByteTest1(uint32_t p, uint32_t, uint8_t* out) {
  if (p == 0) Fill(out, 0xAA);
  else if (p == 1) Fill(out, 0x55);
  else if (p >= 126 || (p & 1)) Fill(out, 0xFF);
  else Fill(out, (p / 2) % 2 ? 0xAA : 0x55);  // 2: AA, 4: 55, 6: AA ...
  return true;
}

bool ByteTest2(uint32_t p, uint32_t, uint8_t* out) {
  static constexpr uint8_t kA[5] = {0x55, 0x00, 0xAA, 0x00, 0x00};
  static constexpr uint8_t kB[4] = {0xFF, 0xAA, 0xFF, 0x55};
  uint32_t index;
  if (p <= 1) index = 4;
  else if (p == 126) index = 2;
  else if (p == 127) index = 0;
  else if (p <= 3) index = p;
  else index = p % 4;
  Fill(out, kA[index]);
  if (p >= 2 && p <= 125) out[kPatternBytes - 1] = kB[(p - 2) % 4];
  return true;
}

bool ByteTest3(uint32_t p, uint32_t, uint8_t* out) {
  if (p != 0 && (p & 1) == 0) return false;
  if (p > 125) return false;
  Counts(out, p == 0 ? 0 : (p + 1) / 2);
  return true;
}

bool ByteTest4(uint32_t p, uint32_t, uint8_t* out) {
  if (p != 0 && ((p & 1) == 0 || p > 125)) return false;
  SelfTestPage(out, p == 0 ? 0 : (p + 1) / 2);
  return true;
}

bool ByteTest5(uint32_t p, uint32_t, uint8_t* out) {
  bool zeroFirst;
  if (p == 0 || p == 3 || p == 127) zeroFirst = true;
  else if (p == 1 || p == 2 || p == 126) zeroFirst = false;
  else zeroFirst = p % 4 == 0 || p % 4 == 3;
  for (uint32_t i = 0; i < kPatternBytes; ++i) out[i] = ((i & 1) == 0) == zeroFirst ? 0x00 : 0xFF;
  return true;
}

int SamePage(uint32_t p, uint32_t) { return int(p); }

// ---- the tests of 192-page flash
bool LowerPage(uint32_t p, uint32_t pages) { return p == 0 || (p % 3 == 2 && p + 1 < pages); }

bool D3Test1(uint32_t p, uint32_t pages, uint8_t* out) {
  if (!LowerPage(p, pages)) return false;
  Counts(out, (p + 1) / 3);
  return true;
}

bool D3Test2(uint32_t p, uint32_t, uint8_t* out) {
  // The Microsoft C runtime's rand() seeded with the page number.
  uint32_t state = p;
  for (uint32_t i = 0; i + 1 < kPatternBytes; ++i) {
    state = state * 214013u + 2531011u;
    out[i] = uint8_t((state >> 16) & 0x7FFF);
  }
  out[kPatternBytes - 1] = 0;
  return true;
}

bool D3Test3(uint32_t p, uint32_t, uint8_t* out) {
  Fill(out, (p == 0 || p % 3 == 2) ? 0x00 : 0xFF);
  return true;
}

bool D3Test5(uint32_t p, uint32_t pages, uint8_t* out) {
  if (!LowerPage(p, pages)) return false;
  SelfTestPage(out, (p + 1) / 3);
  return true;
}

bool D3Test6(uint32_t p, uint32_t, uint8_t* out) {
  static constexpr struct {
    uint32_t page;
    uint8_t from;
  } kRows[] = {{0, 0xAA}, {2, 0x55}, {5, 0xCC}, {8, 0x33}};
  for (const auto& r : kRows)
    if (r.page == p) {
      Rising(out, r.from);
      return true;
    }
  return false;
}

// The copy places the source's first four lower pages on the destination's
// last four.
int D3Test6Source(uint32_t p, uint32_t) {
  switch (p) {
    case 179: return 0;
    case 182: return 2;
    case 185: return 5;
    case 188: return 8;
    default: return -1;
  }
}

using T = K480FtTest;
const T kByteTests[] = {
    {1, 0, T::Write, 0, 0, 0, 6, 3, false, true, nullptr, nullptr, false, ByteTest1, nullptr, nullptr},
    {2, 1, T::Write, 0, 0, 0, 6, 3, true, false, nullptr, nullptr, false, ByteTest2, nullptr, nullptr},
    {3, 2, T::Write, 1, 125, 0, 6, 3, true, true, nullptr, nullptr, false, ByteTest3, nullptr, nullptr},
    {4, 3, T::SelfTest, 0, 0, 0, 6, 3, true, true, nullptr, nullptr, false, ByteTest4, nullptr,
     "\tSend MLC test4 Cmd error !\r\n"},
    {5, 4, T::Copy, 1, 127, 1, 6, 3, false, true, nullptr, nullptr, false, ByteTest5, SamePage, nullptr},
};

const T kD3Tests[] = {
    {1, 0, T::Write, 1, 0, 0, 6, 3, true, true, "\tEven BLOCK ALL ERROR !\r\n", "\tOdd BLOCK ALL ERROR !\r\n", true,
     D3Test1, nullptr, nullptr},
    {2, 1, T::Write, 0, 0, 0, 8, 4, true, false, "\tEven BLOCK ALL ERROR\r\n", "\tODD BLOCK ALL ERROR\r\n", false,
     D3Test2, nullptr, nullptr},
    {3, 2, T::Write, 0, 125, 0, 8, 4, true, false, "\tEven BLOCK ALL ERROR\r\n", "\tODD BLOCK ALL ERROR\r\n", false,
     D3Test3, nullptr, nullptr},
    {5, 4, T::SelfTest, 0, 127, 0, 6, 3, true, false, "\tEven BLOCK ALL ERROR\r\n", "\tODD BLOCK ALL ERROR\r\n", false,
     D3Test5, nullptr, "\tSend MLC test5 Cmd error !\r\n"},
    {6, 5, T::Copy, 1, 0, 0, 6, 3, false, false, nullptr, nullptr, false, D3Test6, D3Test6Source, nullptr},
};

using A = K480FtArea;
const A kByteAreas[] = {{0, 2046, 2, 0, 0}, {2047, 1, -2, 0, 0}, {4096, 6142, 2, 0, 0}, {6143, 4097, -2, 0, 0}};

}  // namespace

bool FtCompare(const uint8_t* expected, const uint8_t* read, int fullLimit, int lastLimit) {
  for (uint32_t at = 0; at < kPatternBytes; at += kCompareChunk) {
    const uint32_t n = std::min(kCompareChunk, kPatternBytes - at);
    int bits = 0;
    for (uint32_t i = 0; i < n; ++i) bits += std::popcount(unsigned(expected[at + i] ^ read[at + i]));
    if (bits > (n == kCompareChunk ? fullLimit : lastLimit)) return false;
  }
  return true;
}

std::span<const CK480Byte::FtTest> CK480Byte::FtTests() const { return kByteTests; }
std::span<const CK480Byte::FtArea> CK480Byte::FtAreas() const { return kByteAreas; }

std::span<const K480FtTest> K480D3FtTests() { return kD3Tests; }

int CK480Byte::FtSizeClass() {
  if (!CheckFlash(1)) return 0;
  const int32_t t = flashBlocks;
  ftSizeClass = t <= 2084 ? 0 : t <= 4168 ? 1 : t <= 8336 ? 2 : t <= 16672 ? 3 : 4;
  return 1;
}

int CK480Byte::FtNandTest() {
  SetVendorMode(0);
  char path[sizeof g_mpSettings.IspCode + 1];
  std::memcpy(path, g_mpSettings.IspCode, sizeof g_mpSettings.IspCode);
  path[sizeof g_mpSettings.IspCode] = 0;
  uint8_t code[K480_ISP_CHUNK];
  std::memset(code, 0xFF, sizeof code);
  uint32_t got = 0;
  if (!K480ReadIspFile(path, kFtChunk, code, &got)) {
    Log("\t### Err: ISP code is not set ###\r\n");
    return 0;
  }
  if (got == 0) {
    Log("\t### Err: FT ISP code is not found ###\r\n");
    return 0;
  }
  CommandBlock load = CommandBlock::Vendor(VC_DOWNLOAD_ISP);
  if (!SendCommand(load, code, K480_ISP_CHUNK, DATA_OUT)) SendCommand(load, code, K480_ISP_CHUNK, DATA_OUT);
  CommandBlock clock = CommandBlock::Vendor(FT_CLOCK);
  clock[2] = 0x08;
  clock[3] = 0x40;
  if (!SendCommand(clock, nullptr, 0, DATA_NONE)) {
    Log("\tSet flash clock error\r\n");
    return 0;
  }
  if (!FtSizeClass()) return 0;

  const PreformatOptions& po = g_preformatOptions;
  if (po.ID38 == 1) {
    Log("\t--- FT - [ROM Fuse Rewrite] test ---\r\n");
    ShowStatus("ROM Fuse Rewrite");
    Log("\tRewrite Device ID = 0x%02X\r\n", po.ID42);
    bool rewritten = false;
    for (int c = 0; c < FLASH_MAX_CE; ++c) {
      if (!blocksPerCe[c] || ceDeviceCode[c] == 0xFF || ceDeviceCode[c] == po.ID42) continue;
      CommandBlock fuse = CommandBlock::Vendor(FT_FUSE);
      fuse[2] = uint8_t(c);
      fuse[3] = po.ID42;
      fuse[4] = fuse[5] = FtFuseBytes45();
      const int ok = SendCommand(fuse, nullptr, 0, DATA_NONE);
      Wait(kFuseWaitMs);
      if (!ok) {
        Log("\tCE %d - ROM Fuse Rewrite Test fail !\r\n", c);
        return 0;
      }
      rewritten = true;
    }
    if (rewritten) {
      Wait(kRewriteSettleMs);
      if (!FtSizeClass()) return 0;
    }
  }

  const std::span<const FtTest> tests = FtTests();
  for (size_t k = 0; k < tests.size(); ++k) {
    const FtTest& t = tests[k];
    if (!((po.ID39 >> t.bit) & 1)) continue;
    Log("\t--- FT - MLC Test%d ! ---\r\n", t.number);
    ShowStatus("MLC Test %d", t.number);
    // The last selected test cleans its blocks up.
    bool last = true;
    for (size_t j = k + 1; j < tests.size(); ++j)
      if ((po.ID39 >> tests[j].bit) & 1) last = false;
    if (!RunFtTest(t, last)) {
      Log("\tFT - MLC Test %d Fail !\r\n", t.number);
      return 0;
    }
  }
  return 1;
}

int CK480Byte::RunFtTest(const FtTest& t, bool eraseAfter) {
  const uint32_t stride = PageStride();
  const uint32_t pages = FtPages();
  auto address = [&](int ce, uint32_t block, uint32_t page) { return uint32_t(ce) << 24 | (block * stride + page); };
  auto erase = [&](int ce, uint32_t block) {
    CommandBlock c = CommandBlock::Vendor(FT_ERASE);
    qel::PutBE32(&c[3], address(ce, block, 0));
    uint8_t status = 0xFF;
    if (!SendCommand(c, &status, 1, DATA_IN)) status = 0xFF;
    return status == 0;
  };
  auto pageCommand = [&](uint8_t op, uint8_t byte2, uint32_t page, uint8_t byte10 = 0, bool mode = true) {
    CommandBlock c = CommandBlock::Vendor(op);
    c[2] = byte2;
    qel::PutBE32(&c[3], page);
    c[10] = byte10;
    c[11] = mode ? FtModeByte11() : 0;
    return c;
  };
  // The first block of [from .. last] in steps of `step` that erases.
  auto search = [&](int ce, int64_t from, int64_t last, int32_t step, uint32_t* found) {
    for (int64_t b = from; step > 0 ? b <= last : b >= last; b += step) {
      if (b < 0) break;
      *found = uint32_t(b);
      if (erase(ce, uint32_t(b))) return true;
    }
    return false;
  };

  const uint32_t areaCount = ftSizeClass <= 1 ? 2 : ftSizeClass <= 3 ? 4 : 0;
  const std::span<const FtArea> areas = FtAreas().first(std::min<size_t>(areaCount, FtAreas().size()));
  std::unique_ptr<uint8_t[]> wire(new (std::nothrow) uint8_t[K480_PAGE_WIRE]);
  std::unique_ptr<uint8_t[]> expect(new (std::nothrow) uint8_t[K480_PAGE_WIRE]);
  if (!wire || !expect) return 0;

  int errors = 0, lastCe = 0;
  uint32_t lastAddress = 0;
  // Reads page p of `block` and compares it with `want`.
  auto check = [&](int ce, uint32_t block, uint32_t p, const uint8_t* want) {
    const uint32_t at = address(ce, block, p);
    if (!SendCommand(pageCommand(FT_READ, t.readByte2, at), wire.get(), K480_PAGE_WIRE, DATA_IN)) {
      Log("\tRead Data Error !\r\n");
      return false;
    }
    if (!FtCompare(want, wire.get(), t.fullLimit, t.lastLimit)) {
      Log("\t*** Fail compare block at CE: 0x%x  block addr: 0x%x ***\r\n", ce, at);
      ++errors;
    }
    return true;
  };
  auto writePages = [&](int ce, uint32_t block) {
    for (uint32_t p = 0; p < pages; ++p) {
      std::memset(wire.get(), 0xFF, K480_PAGE_WIRE);
      if (!t.pattern(p, pages, wire.get())) continue;
      if (!SendCommand(pageCommand(FT_WRITE, t.writeByte2, address(ce, block, p), t.writeByte10), wire.get(),
                       K480_PAGE_WIRE, DATA_OUT)) {
        Log("\tWrite Data Error !\r\n");
        return false;
      }
    }
    return true;
  };

  for (int ce = 0; ce < FLASH_MAX_CE; ++ce) {
    if (!blocksPerCe[ce]) continue;
    lastCe = ce;
    std::vector<uint32_t> found;
    bool skipped = false;
    for (size_t a = 0; a < areas.size(); ++a) {
      const FtArea& area = areas[a];
      auto noBlock = [&](uint32_t block) {
        if (t.evenAllError) {
          Log((area.first & 1) == 0 ? t.evenAllError : t.oddAllError);
          Log("\t*** Erase fail block - CE: 0x%x  block addr: 0x%x ***\r\n", ce, block);
          return false;
        }
        Log("\t*** Erase fail block - CE: 0x%x  block addr: 0x%x ***\r\n", ce, block);
        skipped = true;
        return true;
      };
      uint32_t block = 0;
      const uint32_t sourceLast = (t.kind == FtTest::Copy && area.targetFirst) ? area.sourceLast : area.last;
      if (!search(ce, area.first, sourceLast, area.step, &block)) {
        if (!noBlock(block)) return 0;
        continue;
      }
      found.push_back(block);
      lastAddress = address(ce, block, 0);
      if (t.kind == FtTest::Copy) {
        Log("\tSource Block Erase OK Block info: CE: 0x%x  block addr: 0x%x\r\n", ce, block);
        uint32_t target = 0;
        const int64_t from = area.targetFirst ? int64_t(area.targetFirst) : int64_t(block) + area.step;
        if (!search(ce, from, area.last, area.step, &target)) {
          if (!noBlock(target)) return 0;
          continue;
        }
        Log("\tDestination Block Erase OK Block info: CE: 0x%x  block addr: 0x%x\r\n", ce, target);
        found.push_back(target);
        lastAddress = address(ce, target, 0);
        if (!writePages(ce, block)) return 0;
        if (area.targetFirst &&
            !SendCommand(pageCommand(FT_READ, t.readByte2, address(ce, target, 0)), wire.get(), K480_PAGE_WIRE, DATA_IN)) {
          Log("\tRead Data Error !\r\n");
          return 0;
        }
        CommandBlock copy = pageCommand(FT_COPY, 0, address(ce, block, 0));
        const uint32_t to = address(ce, target, 0) & 0xFFFFFF;
        copy[7] = uint8_t(to >> 16);
        copy[8] = uint8_t(to >> 8);
        copy[9] = uint8_t(to);
        if (!SendCommand(copy, nullptr, 0, DATA_NONE)) {
          Log("\tSend Page copy cmd fail !\r\n");
          return 0;
        }
        if (t.waitBeforeRead) Wait(2);
        for (uint32_t p = 0; p < pages; ++p) {
          const int s = t.sourceOf(p, pages);
          if (s < 0) continue;
          std::memset(expect.get(), 0xFF, K480_PAGE_WIRE);
          if (!t.pattern(uint32_t(s), pages, expect.get())) continue;
          if (!check(ce, target, p, expect.get())) return 0;
        }
        continue;
      }
      if (t.okLine) Log("\tBlock Erase OK Block info: CE: 0x%x  block addr: 0x%x\r\n", ce, block);
      if (t.kind == FtTest::SelfTest) {
        if (!SendCommand(pageCommand(FT_SELF_TEST, 0, address(ce, block, 0), 0, false), nullptr, 0, DATA_NONE)) {
          Log(t.commandError);
          return 0;
        }
      } else if (!writePages(ce, block)) {
        return 0;
      }
      if (t.waitBeforeRead) Wait(2);
      for (uint32_t p = 0; p < pages; ++p) {
        std::memset(expect.get(), 0xFF, K480_PAGE_WIRE);
        if (!t.pattern(p, pages, expect.get())) continue;
        if (!check(ce, block, p, expect.get())) return 0;
      }
    }
    if (skipped) {
      Log("\tBLOCK ALL ERROR !\r\n");
      return 0;
    }
    if (eraseAfter)
      for (uint32_t b : found) erase(ce, b);
  }
  if (errors) return 0;
  Log(t.successBlank ? "\tTEST success CE: 0x%x  block addr: 0x%x \r\n" : "\tTEST success CE: 0x%x  block addr: 0x%x\r\n",
      lastCe, lastAddress);
  return 1;
}
