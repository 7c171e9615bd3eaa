#pragma once
// Simulated NAND flash behind one controller: chip enables of blocks of
// pages, each page with data and spare bytes. Storage is sparse: an erased
// page costs nothing. Erase gives 0xFF; programming ANDs into what is there,
// and programming a sector twice without an erase is recorded. Factory-bad
// blocks keep their markers whatever is done to them. Faults are injected
// per block or page.
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sim {

struct NandGeometry {
  uint32_t ceCount = 1;
  uint32_t blocksPerCe = 1024;
  uint32_t extendedBlocksPerCe = 0;  // reachable in flash mode only (numbered after all normal blocks)
  uint32_t pagesPerBlock = 64;
  uint32_t pageSize = 2048;          // 512, 2048, 4096 or 8192 data bytes
  // 16 bytes per 512-byte sector; the 8 KB pages of the newer flash carry
  // 1 KB of spare, 64 bytes per sector.
  uint32_t SpareSlot() const { return pageSize == 8192 ? 64 : 16; }
  uint32_t SpareSize() const { return SectorsPerPage() * SpareSlot(); }
  uint32_t SectorsPerPage() const { return pageSize / 512; }
  uint32_t PhysicalBlocksPerCe() const { return blocksPerCe + extendedBlocksPerCe; }
};

enum class NandResult : uint8_t { Ok, Fail };

// Where a cell lives: CE, physical block within the CE, page within the block.
struct NandAddress {
  uint32_t ce = 0;
  uint32_t block = 0;
  uint32_t page = 0;
};

struct NandReprogram {
  NandAddress at;
  uint32_t sector;  // sector within the page
};

struct NandCounters {
  uint64_t pageReads = 0;
  uint64_t sectorPrograms = 0;
  uint64_t blockErases = 0;
  uint64_t failedPrograms = 0;
  uint64_t failedErases = 0;
};

class NandArray {
 public:
  NandArray(const NandGeometry& g, uint32_t seed = 1);

  const NandGeometry& Geometry() const { return g_; }
  bool Valid(const NandAddress& a) const {
    return a.ce < g_.ceCount && a.block < g_.PhysicalBlocksPerCe() && a.page < g_.pagesPerBlock;
  }

  // One page: pageSize data bytes and SpareSize() spare bytes.
  NandResult ReadPage(const NandAddress& a, uint8_t* data, uint8_t* spare);
  // Part of one page, read as the page is (the same faults and count):
  // dataLength bytes from dataOffset into data, spareLength spare bytes from
  // spareOffset into spare. A range past the page fails.
  NandResult ReadPart(const NandAddress& a, uint32_t dataOffset, uint32_t dataLength, uint8_t* data,
                      uint32_t spareOffset, uint32_t spareLength, uint8_t* spare);
  // Programs sectors [firstSector, firstSector + sectors) of the page: 512
  // data bytes and the spare slot (SpareSlot() bytes) of each. Bits only go 1 -> 0.
  NandResult ProgramSectors(const NandAddress& a, uint32_t firstSector, uint32_t sectors, const uint8_t* data,
                            const uint8_t* spareSlots);
  NandResult EraseBlock(uint32_t ce, uint32_t block);

  // ---- factory state and faults
  void MarkFactoryBad(uint32_t ce, uint32_t block);
  bool IsFactoryBad(uint32_t ce, uint32_t block) const;
  // page -1: every page of the block.
  void InjectReadFail(uint32_t ce, uint32_t block, int page = -1);
  void InjectProgramFail(uint32_t ce, uint32_t block, int page = -1);
  void InjectEraseFail(uint32_t ce, uint32_t block);
  // Reads of the page return byte `offset` (data, then spare) XOR mask.
  void InjectBitFlip(uint32_t ce, uint32_t block, uint32_t page, uint32_t offset, uint8_t mask);
  // CE `ce` answers reads with the cells of CE `answersAs` (a shorted enable line).
  void InjectCeShort(uint32_t ce, uint32_t answersAs);
  void ClearFaults();

  // ---- inspection
  NandCounters Counters() const;
  std::vector<NandReprogram> Reprograms() const;
  size_t StoredPages() const;
  // True when no page of the block holds anything (erased).
  bool BlockErased(uint32_t ce, uint32_t block) const;

 private:
  // Almost every sector a host programs is uniform (0xFF data behind a
  // spare-area marker, zero-filled tables), so a page keeps one byte per
  // sector until a sector holds anything else: sixteen drives formatting at
  // once then touch kilobytes of fresh memory, not megabytes.
  static constexpr uint32_t kMaxSectorsPerPage = 16;
  struct Page {
    uint32_t programmedSectors = 0;  // bit s: sector s programmed since the erase
    uint8_t fill[kMaxSectorsPerPage];  // sector s holds fill[s] in every byte while `data` is null
    std::unique_ptr<uint8_t[]> data;   // pageSize bytes once a sector is not uniform
    std::unique_ptr<uint8_t[]> spare;  // SpareSize() bytes
  };
  struct Block {
    std::vector<std::unique_ptr<Page>> pages;  // as far as the highest page programmed
  };
  std::unique_ptr<Page> NewPage() const;
  void ProgramData(Page& p, uint32_t sector, const uint8_t* data) const;
  const Page* FindPage(const NandAddress& a) const;
  uint64_t BlockKey(uint32_t ce, uint32_t block) const { return uint64_t(ce) * g_.PhysicalBlocksPerCe() + block; }
  uint64_t PageKey(const NandAddress& a) const { return BlockKey(a.ce, a.block) * g_.pagesPerBlock + a.page; }
  void FactoryBadContent(const NandAddress& a, uint8_t* bytes, uint8_t* spare) const;
  bool Faulted(const std::unordered_set<uint64_t>& blocks, const std::unordered_set<uint64_t>& pages,
               const NandAddress& a) const;

  NandGeometry g_;
  uint32_t seed_;
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, Block> blocks_;
  std::unordered_set<uint64_t> factoryBad_;
  std::unordered_set<uint64_t> readFailBlocks_, readFailPages_;
  std::unordered_set<uint64_t> programFailBlocks_, programFailPages_;
  std::unordered_set<uint64_t> eraseFailBlocks_;
  struct Flip {
    uint32_t offset;
    uint8_t mask;
  };
  std::unordered_map<uint64_t, std::vector<Flip>> flips_;
  std::unordered_map<uint32_t, uint32_t> ceShort_;
  NandCounters counters_;
  std::vector<NandReprogram> reprograms_;
};

}  // namespace sim
