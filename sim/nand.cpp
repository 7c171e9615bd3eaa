#include "sim/nand.h"

#include <algorithm>
#include <cstring>

namespace sim {

NandArray::NandArray(const NandGeometry& g, uint32_t seed) : g_(g), seed_(seed ? seed : 1) {
  if (g_.pageSize != 512 && g_.pageSize != 2048 && g_.pageSize != 4096 && g_.pageSize != 8192) g_.pageSize = 2048;
  g_.ceCount = std::clamp<uint32_t>(g_.ceCount, 1, 8);
  g_.pagesPerBlock = std::max<uint32_t>(g_.pagesPerBlock, 1);
}

// A factory-bad block reads as the maker left it: scrambled data and a spare
// area of zeros, the bad-block marker of every page.
void NandArray::FactoryBadContent(const NandAddress& a, uint8_t* bytes, uint8_t* spare) const {
  uint32_t x = seed_ ^ (a.ce * 0x9E3779B9u) ^ (a.block * 0x85EBCA6Bu) ^ (a.page * 0xC2B2AE35u);
  for (uint32_t i = 0; i < g_.pageSize; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes[i] = uint8_t(x);
  }
  std::memset(spare, 0, g_.SpareSize());
}

bool NandArray::Faulted(const std::unordered_set<uint64_t>& blocks, const std::unordered_set<uint64_t>& pages,
                        const NandAddress& a) const {
  return blocks.count(BlockKey(a.ce, a.block)) || pages.count(PageKey(a));
}

NandResult NandArray::ReadPage(const NandAddress& a, uint8_t* data, uint8_t* spare) {
  return ReadPart(a, 0, data ? g_.pageSize : 0, data, 0, spare ? g_.SpareSize() : 0, spare);
}

NandResult NandArray::ReadPart(const NandAddress& req, uint32_t dataOffset, uint32_t dataLength, uint8_t* data,
                               uint32_t spareOffset, uint32_t spareLength, uint8_t* spare) {
  if (!data) dataLength = 0;
  if (!spare) spareLength = 0;
  if (dataOffset > g_.pageSize || dataLength > g_.pageSize - dataOffset || spareOffset > g_.SpareSize() ||
      spareLength > g_.SpareSize() - spareOffset)
    return NandResult::Fail;
  std::lock_guard<std::mutex> lk(mu_);
  if (!Valid(req)) return NandResult::Fail;
  NandAddress a = req;
  if (auto it = ceShort_.find(a.ce); it != ceShort_.end()) a.ce = it->second;
  ++counters_.pageReads;
  if (Faulted(readFailBlocks_, readFailPages_, a)) return NandResult::Fail;

  // Only the bytes asked for, straight into the caller's buffers: a scan
  // reads thousands of pages, sector by sector.
  if (factoryBad_.count(BlockKey(a.ce, a.block))) {
    uint8_t page[8192], pageSpare[1024];
    FactoryBadContent(a, page, pageSpare);
    if (dataLength) std::memcpy(data, page + dataOffset, dataLength);
    if (spareLength) std::memcpy(spare, pageSpare + spareOffset, spareLength);
  } else if (const Page* p = FindPage(a)) {
    if (dataLength && p->data) {
      std::memcpy(data, p->data.get() + dataOffset, dataLength);
    } else {
      for (uint32_t at = dataOffset; at < dataOffset + dataLength;) {
        const uint32_t end = std::min(dataOffset + dataLength, (at / 512 + 1) * 512);
        std::memset(data + (at - dataOffset), p->fill[at / 512], end - at);
        at = end;
      }
    }
    if (spareLength) std::memcpy(spare, p->spare.get() + spareOffset, spareLength);
  } else {
    if (dataLength) std::memset(data, 0xFF, dataLength);
    if (spareLength) std::memset(spare, 0xFF, spareLength);
  }
  if (auto f = flips_.find(PageKey(a)); f != flips_.end())
    for (const Flip& fl : f->second) {
      if (fl.offset >= dataOffset && fl.offset - dataOffset < dataLength) data[fl.offset - dataOffset] ^= fl.mask;
      const uint32_t inSpare = fl.offset - g_.pageSize;
      if (fl.offset >= g_.pageSize && inSpare >= spareOffset && inSpare - spareOffset < spareLength)
        spare[inSpare - spareOffset] ^= fl.mask;
    }
  return NandResult::Ok;
}

NandResult NandArray::ProgramSectors(const NandAddress& a, uint32_t first, uint32_t sectors, const uint8_t* data,
                                     const uint8_t* spareSlots) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!Valid(a) || first >= g_.SectorsPerPage() || sectors > g_.SectorsPerPage() - first) return NandResult::Fail;
  if (factoryBad_.count(BlockKey(a.ce, a.block)) || Faulted(programFailBlocks_, programFailPages_, a)) {
    ++counters_.failedPrograms;
    return NandResult::Fail;
  }
  Block& b = blocks_[BlockKey(a.ce, a.block)];
  if (b.pages.size() <= a.page) b.pages.resize(a.page + 1);
  std::unique_ptr<Page>& p = b.pages[a.page];
  if (!p) p = NewPage();
  for (uint32_t s = first; s < first + sectors; ++s) {
    const uint32_t k = s - first;
    if (p->programmedSectors & (1u << s)) reprograms_.push_back({a, s});
    p->programmedSectors |= 1u << s;
    if (data) ProgramData(*p, s, data + k * 512);
    const uint32_t slot = g_.SpareSlot();
    uint8_t* sp = p->spare.get() + s * slot;
    if (spareSlots)
      for (uint32_t i = 0; i < slot; ++i) sp[i] &= spareSlots[k * slot + i];
    ++counters_.sectorPrograms;
  }
  return NandResult::Ok;
}

std::unique_ptr<NandArray::Page> NandArray::NewPage() const {
  auto p = std::make_unique<Page>();
  std::memset(p->fill, 0xFF, sizeof p->fill);
  p->spare = std::make_unique<uint8_t[]>(g_.SpareSize());
  std::memset(p->spare.get(), 0xFF, g_.SpareSize());
  return p;
}

void NandArray::ProgramData(Page& p, uint32_t sector, const uint8_t* data) const {
  // Every byte the same: bytes[0..510] equal bytes[1..511].
  if (!p.data && std::memcmp(data, data + 1, 511) == 0) {
    p.fill[sector] &= data[0];
    return;
  }
  if (!p.data) {
    p.data = std::make_unique<uint8_t[]>(g_.pageSize);
    for (uint32_t s = 0; s < g_.SectorsPerPage(); ++s) std::memset(p.data.get() + s * 512, p.fill[s], 512);
  }
  uint8_t* d = p.data.get() + sector * 512;
  for (uint32_t i = 0; i < 512; ++i) d[i] &= data[i];
}

const NandArray::Page* NandArray::FindPage(const NandAddress& a) const {
  auto b = blocks_.find(BlockKey(a.ce, a.block));
  if (b == blocks_.end() || a.page >= b->second.pages.size()) return nullptr;
  return b->second.pages[a.page].get();
}

NandResult NandArray::EraseBlock(uint32_t ce, uint32_t block) {
  std::lock_guard<std::mutex> lk(mu_);
  if (ce >= g_.ceCount || block >= g_.PhysicalBlocksPerCe()) return NandResult::Fail;
  const uint64_t key = BlockKey(ce, block);
  if (factoryBad_.count(key) || eraseFailBlocks_.count(key)) {
    ++counters_.failedErases;
    return NandResult::Fail;
  }
  blocks_.erase(key);
  ++counters_.blockErases;
  return NandResult::Ok;
}

void NandArray::MarkFactoryBad(uint32_t ce, uint32_t block) {
  std::lock_guard<std::mutex> lk(mu_);
  factoryBad_.insert(BlockKey(ce, block));
}

bool NandArray::IsFactoryBad(uint32_t ce, uint32_t block) const {
  std::lock_guard<std::mutex> lk(mu_);
  return factoryBad_.count(BlockKey(ce, block)) != 0;
}

void NandArray::InjectReadFail(uint32_t ce, uint32_t block, int page) {
  std::lock_guard<std::mutex> lk(mu_);
  if (page < 0) readFailBlocks_.insert(BlockKey(ce, block));
  else readFailPages_.insert(PageKey({ce, block, uint32_t(page)}));
}

void NandArray::InjectProgramFail(uint32_t ce, uint32_t block, int page) {
  std::lock_guard<std::mutex> lk(mu_);
  if (page < 0) programFailBlocks_.insert(BlockKey(ce, block));
  else programFailPages_.insert(PageKey({ce, block, uint32_t(page)}));
}

void NandArray::InjectEraseFail(uint32_t ce, uint32_t block) {
  std::lock_guard<std::mutex> lk(mu_);
  eraseFailBlocks_.insert(BlockKey(ce, block));
}

void NandArray::InjectBitFlip(uint32_t ce, uint32_t block, uint32_t page, uint32_t offset, uint8_t mask) {
  std::lock_guard<std::mutex> lk(mu_);
  flips_[PageKey({ce, block, page})].push_back({offset, mask});
}

void NandArray::InjectCeShort(uint32_t ce, uint32_t answersAs) {
  std::lock_guard<std::mutex> lk(mu_);
  ceShort_[ce] = answersAs;
}

void NandArray::ClearFaults() {
  std::lock_guard<std::mutex> lk(mu_);
  readFailBlocks_.clear();
  readFailPages_.clear();
  programFailBlocks_.clear();
  programFailPages_.clear();
  eraseFailBlocks_.clear();
  flips_.clear();
  ceShort_.clear();
}

NandCounters NandArray::Counters() const {
  std::lock_guard<std::mutex> lk(mu_);
  return counters_;
}

std::vector<NandReprogram> NandArray::Reprograms() const {
  std::lock_guard<std::mutex> lk(mu_);
  return reprograms_;
}

size_t NandArray::StoredPages() const {
  std::lock_guard<std::mutex> lk(mu_);
  size_t n = 0;
  for (const auto& [key, b] : blocks_)
    for (const auto& p : b.pages) n += p ? 1 : 0;
  return n;
}

bool NandArray::BlockErased(uint32_t ce, uint32_t block) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = blocks_.find(BlockKey(ce, block));
  if (it == blocks_.end()) return true;
  return std::none_of(it->second.pages.begin(), it->second.pages.end(), [](const auto& p) { return bool(p); });
}

}  // namespace sim
