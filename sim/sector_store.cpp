#include "sim/sector_store.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace sim {

void SectorStore::UnwrittenPattern(uint32_t seed, uint32_t lba, uint8_t* out512) {
  // xorshift32 seeded by drive and LBA; the OR keeps the state non-zero.
  uint32_t x = (seed * 0x9E3779B9u) ^ (lba * 0x85EBCA6Bu) ^ 0x5A5A1234u;
  x |= 1;
  for (int i = 0; i < 512; i += 4) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out512[i] = uint8_t(x);
    out512[i + 1] = uint8_t(x >> 8);
    out512[i + 2] = uint8_t(x >> 16);
    out512[i + 3] = uint8_t(x >> 24);
  }
}

bool SectorStore::Read(uint32_t lba, uint32_t sectors, uint8_t* out) const {
  if (!InRange(lba, sectors)) return false;
  std::lock_guard<std::mutex> lk(mu_);
  for (uint32_t i = 0; i < sectors; ++i) {
    auto it = sectors_.find(lba + i);
    if (it != sectors_.end()) std::memcpy(out + size_t(i) * 512, it->second.data(), 512);
    else UnwrittenPattern(seed_, lba + i, out + size_t(i) * 512);
  }
  return true;
}

bool SectorStore::Write(uint32_t lba, uint32_t sectors, const uint8_t* in) {
  if (!InRange(lba, sectors)) return false;
  std::lock_guard<std::mutex> lk(mu_);
  for (uint32_t i = 0; i < sectors; ++i) std::memcpy(sectors_[lba + i].data(), in + size_t(i) * 512, 512);
  return true;
}

bool SectorStore::Dump(uint32_t lba, uint32_t count, const std::string& path) const {
  if (!InRange(lba, count)) return false;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  constexpr uint32_t kChunk = 2048;
  std::vector<uint8_t> buffer(size_t(kChunk) * 512);
  bool ok = true;
  for (uint32_t done = 0; ok && done < count;) {
    const uint32_t n = count - done < kChunk ? count - done : kChunk;
    ok = Read(lba + done, n, buffer.data()) && std::fwrite(buffer.data(), 512, n, f) == n;
    done += n;
  }
  return std::fclose(f) == 0 && ok;
}

size_t SectorStore::WrittenSectors() const {
  std::lock_guard<std::mutex> lk(mu_);
  return sectors_.size();
}

}  // namespace sim
