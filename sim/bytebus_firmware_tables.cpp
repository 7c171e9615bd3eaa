/*
 * Builds page images in memory and writes them straight into a simulated NAND, one routine per
 * kind of sorting table. Both routines hand whole pages to a shared helper that leaves the spare
 * bytes at 0xFF. Nothing here erases the block first.
 */
#include "sim/bytebus_firmware_tables.h"

#include <algorithm>
#include <cstring>

#include "drive/sorting_table.h"

namespace sim {
namespace {

void Program(NandArray& nand, uint32_t ce, uint32_t block, uint32_t page, const uint8_t* data2048) {
  const NandGeometry& g = nand.Geometry();
  std::vector<uint8_t> spare(g.SpareSize(), 0xFF);
  nand.ProgramSectors({ce, block, page}, 0, g.SectorsPerPage(), data2048, spare.data());
}

}  // namespace

void PlantSortingTable(NandArray& nand, const SortingTablePlan& p) {
  const uint32_t ppb = nand.Geometry().pagesPerBlock;
  std::vector<uint8_t> page(nand.Geometry().pageSize, 0);
  using L = qel::SortingInfoLayout;
  const uint32_t infoPage = qel::SortingInfoPage(ppb, p.sortMode);
  if (p.mpResultForm) {
    std::memcpy(page.data() + L::kMpResult, "MP Result:", 10);
  } else {
    std::memcpy(page.data() + L::kWord1, "Vexal", 5);
    std::memcpy(page.data() + L::kWord2, "Droam", 5);
    std::memcpy(page.data() + L::kWord3, "Tebrix", 6);
  }
  if (p.text) std::memcpy(page.data() + 20, p.text, std::min<size_t>(std::strlen(p.text), 38));
  if (p.autoParams) {
    std::memcpy(page.data() + L::kAuto, "AUTO:", 5);
    std::memcpy(page.data() + L::kAutoParams, p.autoValues, 4);
  }
  if (!p.secondBitmap.empty()) std::memcpy(page.data() + L::kTwoTableA, "2Ta", 3);
  // Taking the bytes by value keeps padding and scrambling out of the caller's plan. A short
  // bitmap is padded with zeros, which mark blocks bad, since a set bit means good.
  auto put = [&](uint32_t pg, std::vector<uint8_t> bytes) {
    bytes.resize(nand.Geometry().pageSize, 0);
    if (p.scrambled) qel::ScrambleSortingPage(p.block, pg, bytes.data());
    Program(nand, p.ce, p.block, pg, bytes.data());
  };
  put(infoPage, page);
  put(qel::SortingBitmapPage(ppb, p.sortMode), p.bitmap);
  // Hinges on the same test as the "2Ta" mark, so mark and page appear together.
  if (!p.secondBitmap.empty()) put(qel::SortingSecondBitmapPage(p.sortMode), p.secondBitmap);
}

void PlantHuaJingTable(NandArray& nand, const HuaJingPlan& p) {
  const uint32_t size = nand.Geometry().pageSize;
  std::vector<uint8_t> bytes(qel::HUAJING_ENTRIES_OFFSET + p.entries.size(), 0);
  std::memcpy(bytes.data(), "HJTS", 4);
  bytes[4] = 0x00;
  bytes[5] = 0xEC;
  bytes[6] = 0x00;
  bytes[7] = 0xD3;
  // Stored high byte first and as the plan states it, unlike the bad count below, which is counted
  // from the entries.
  bytes[10] = uint8_t(p.totalBlocks >> 8);
  bytes[11] = uint8_t(p.totalBlocks);
  uint16_t bad = 0;
  for (uint8_t e : p.entries) bad = uint16_t(bad + (e != 0xFF));
  bytes[12] = uint8_t(bad >> 8);
  bytes[13] = uint8_t(bad);
  std::copy(p.entries.begin(), p.entries.end(), bytes.begin() + qel::HUAJING_ENTRIES_OFFSET);
  // With 2048-byte pages, 5000 bytes fill pages 0 and 1 and put 904 bytes in page 2, the rest
  // staying 0xFF. Whatever exceeds the block's last page is dropped.
  for (uint32_t page = 0; page * size < bytes.size() && page < nand.Geometry().pagesPerBlock; ++page) {
    std::vector<uint8_t> chunk(size, 0xFF);
    const size_t n = std::min<size_t>(size, bytes.size() - size_t(page) * size);
    std::memcpy(chunk.data(), bytes.data() + size_t(page) * size, n);
    Program(nand, p.ce, p.block, page, chunk.data());
  }
}

}  // namespace sim
