// CK470Byte: the two ISP blocks of CE 0 and the download of the controller
// code into them, from the setting's ISP file or from the image built in
// for the chip code.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "settings/mp_settings.h"
#include "settings/result_codes.h"
#include "controllers/k470_byte.h"
#include "controllers/k470_isp_images.h"
#include "controllers/setting_page.h"
#include "drive/pump.h"

namespace {

constexpr char kNoMemory[] = "Memory Allocate Error\n\nNot enough RAM for ISP code\n\nCall Vexal Droam Tebrix Engineer";
constexpr uint32_t kCodePages = 16;
constexpr uint16_t kBannerSpare = 117;

}  // namespace

int CK470Byte::FindIspBlocks(uint16_t* first, uint16_t* second) {
  *first = *second = 0xFFFF;
  const uint32_t n = blocksPerCe[0];
  if (!n) {
    Log("No GOOD block on CE-0 for ISP code\r\n");
    return 0;
  }
  uint32_t f = 0xFFFFFFFFu;
  for (uint32_t b = 4; b < n && f == 0xFFFFFFFFu; b += 4)
    if (MapBit(b, goodBlockMap)) f = b;
  if (f == 0xFFFFFFFFu && asicCode >= 0xA6) {
    for (uint32_t b = 0; b < n && f == 0xFFFFFFFFu; ++b)
      if (MapBit(b, goodBlockMap)) f = b;
  }
  if (f == 0xFFFFFFFFu) {
    Log("No GOOD block on CE-0 for ISP code(1)\r\n");
    return 0;
  }
  ClearGoodBit(f);
  *first = uint16_t(f);
  return FindSecondIspBlock(*first, second);
}

int CK470Byte::FindSecondIspBlock(uint16_t first, uint16_t* second) {
  *second = 0xFFFF;
  const uint32_t n = blocksPerCe[0];
  // The same low bits as the first (the boot page keeps them once for
  // both), from the top of CE 0 down.
  for (int64_t b = int64_t(first & 3) | int64_t(((n - 1) / 4) << 2); b >= 0 && n; b -= 4) {
    if (uint32_t(b) >= n || !MapBit(uint32_t(b), goodBlockMap)) continue;
    ClearGoodBit(uint32_t(b));
    *second = uint16_t(b);
    return 1;
  }
  if (options.ID25Flags & 0x01) {
    Log("No GOOD block on CE-0 for ISP code(2)\r\n");
    return 0;
  }
  return 1;
}

int CK470Byte::DownloadIspCode(uint16_t* first, uint16_t* second) {
  *first = *second = 0xFFFF;
  if (!ispEnabled) return 0;
  if (!FindIspBlocks(first, second)) return RESULT_ISP_INSTALL;
  if (asicCode >= 0xA6 && g_ispBlock != -1) {
    // The setting names the block: it must be one the code may go to.
    const int64_t b = g_ispBlock;
    if (b < 0 || b >= int64_t(blocksPerCe[0]) || (b != *first && !MapBit(uint32_t(b), goodBlockMap))) {
      Log("\t### Err: ISP block 0x%04X is not a usable block\r\n", uint32_t(b));
      return RESULT_ISP_INSTALL;
    }
    ClearGoodBit(uint32_t(b));
    *first = uint16_t(b);
    // A second copy with other low bits could not be found from the boot
    // page: it goes back into the map and one that matches is taken.
    if (*second != 0xFFFF && ((*second ^ *first) & 3)) {
      SetMapBit(*second, goodBlockMap);
      ++goodBlocks;
      if (!FindSecondIspBlock(*first, second)) return RESULT_ISP_INSTALL;
    }
  }
  const uint32_t d = pagesPerBlock > 64 ? 4 : 2;
  const int half = HalfPageMode();
  const uint32_t c = (half == 1 || half == 2) ? uint32_t(firstPage) : (pagesPerBlock > 64 ? 3 : 1);
  const uint32_t s = c + kCodePages * d;
  if (s + (kCodePages - 1) * d >= pagesPerBlock) {
    Log("\t### Err: ISP code does not fit a block of %d pages\r\n", pagesPerBlock);
    return RESULT_ISP_INSTALL;
  }

  std::unique_ptr<uint8_t[]> code(new (std::nothrow) uint8_t[qel::K470_CODE_BYTES]);
  if (!code) {
    qel::ShowFatalMessage(kNoMemory);
    return RESULT_ISP_INSTALL;
  }
  std::memset(code.get(), 0xFF, qel::K470_CODE_BYTES);

  // The code and the text of its banner page.
  std::string banner;
  const std::string path(settings.IspCode, strnlen(settings.IspCode, sizeof settings.IspCode));
  if (!path.empty()) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
      char text[320];
      qel::FormatText(text, sizeof text, "### Could not open ISP file:%s ###", {path});
      qel::ShowFatalMessage(text);
      return RESULT_ISP_INSTALL;
    }
    // A 64 KB file carries its code in the second half; the second read
    // leaves it in the buffer.
    const size_t n1 = std::fread(code.get(), 1, qel::K470_CODE_BYTES, f);
    const size_t n2 = std::fread(code.get(), 1, qel::K470_CODE_BYTES, f);
    const bool more = std::fgetc(f) != EOF;
    std::fclose(f);
    // Any other size would leave a mixture of two halves (or a short code)
    // in the buffer, which the controller could not run.
    if (n1 != qel::K470_CODE_BYTES || (n2 != 0 && n2 != qel::K470_CODE_BYTES) || more) {
      Log("\t### Err: ISP file is not 32K or 64K bytes [%s]\r\n", path);
      return RESULT_ISP_INSTALL;
    }
    Log("Loading ... New code [");
    Log("%s", path);
    Log("]\r\n");
    banner = path;
  } else {
    const qel::K470BuiltInImage* image = qel::K470ImageForChip(asicCode);
    if (!image) {
      Log("### Err: no ISP code for this ASIC=0x%02X", asicCode);
      return RESULT_ISP_INSTALL;
    }
    qel::K470CopyImage(*image, code.get());
    const uint8_t v = options.ID32;
    bool patched = false;
    if ((isIntel || isMicron) && v && qel::K470ApplyPatch(*image, code.get(), v)) {
      Log("\t>> Enable IM feature setting (%d,%d,%d)\r\n", v & 3, (v >> 4) & 7, (v >> 2) & 3);
      patched = true;
    }
    banner = qel::K470ImageBanner(*image, patched);
  }

  std::unique_ptr<uint8_t[]> page(new (std::nothrow) uint8_t[qel::SYS_PAGE_BUFFER]);
  std::unique_ptr<uint8_t[]> back(new (std::nothrow) uint8_t[qel::SYS_PAGE_BUFFER]);
  if (!page || !back) {
    qel::ShowFatalMessage(kNoMemory);
    return RESULT_ISP_INSTALL;
  }

  bool installed = false;
  const uint16_t blocks[2] = {*first, *second};
  for (uint16_t blk : blocks) {
    if (blk == 0xFFFF) continue;
    uint32_t failPage = 0;
    int stage = 0;
    bool done = false;
    for (int attempt = 0; attempt < 3 && !done; ++attempt) {
      if (attempt) EraseBlock(BlockPageAddress(blk, 0));
      std::memset(page.get(), 0xFF, qel::SYS_PAGE_BUFFER);
      std::memset(page.get(), 0, qel::SYS_PAGE_DATA);
      std::memcpy(page.get(), banner.data(), std::min<size_t>(banner.size(), qel::SYS_PAGE_DATA - 1));
      qel::FillSpare(page.get(), kBannerSpare, kBannerSpare);
      if (!WritePages(BlockPageAddress(blk, uint32_t(firstPage)), 4, page.get(), 1) && checkCmdStatus) {
        failPage = uint32_t(firstPage);
        stage = 0;
        continue;
      }
      done = true;
      for (uint32_t i = 0; i < kCodePages; ++i) {
        const uint32_t p = s + i * d;
        const uint32_t sector = BlockPageAddress(blk, p);
        std::memset(page.get(), 0xFF, qel::SYS_PAGE_BUFFER);
        std::memcpy(page.get(), code.get() + i * qel::SYS_PAGE_DATA, qel::SYS_PAGE_DATA);
        failPage = p;
        if (!WritePages(sector, 4, page.get(), 1) && checkCmdStatus) {
          stage = 0;
          done = false;
        } else if (!ReadPages(sector, 4, back.get(), 1)) {
          stage = 1;
          done = false;
        } else if (std::memcmp(back.get(), page.get(), qel::SYS_PAGE_DATA) != 0) {
          stage = 2;
          done = false;
        }
        if (!done) break;
      }
    }
    if (done) {
      installed = true;
      continue;
    }
    Log("### Err: ISP code install fail(%04X:%ld:%d).\r\n", blk, failPage, stage);
    refusedBlocks_.push_back(blk);
    if (checkCmdStatus) return RESULT_ISP_INSTALL;
  }
  // Without the status check a failed copy is tolerated while the other
  // one holds the code; a drive with neither would not start.
  return installed ? 0 : RESULT_ISP_INSTALL;
}
