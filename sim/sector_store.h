#pragma once
// Sparse 512-byte sector store of a simulated drive. A sector never written
// reads back as a pattern fixed by the drive's seed and the LBA (never zero),
// so host code that trusts unwritten sectors to be blank is caught.
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace sim {

class SectorStore {
 public:
  SectorStore(uint32_t sectorCount, uint32_t seed) : count_(sectorCount), seed_(seed) {}

  uint32_t SectorCount() const { return count_; }
  // False when the range leaves the medium; nothing is moved then.
  bool Read(uint32_t lba, uint32_t sectors, uint8_t* out) const;
  bool Write(uint32_t lba, uint32_t sectors, const uint8_t* in);
  size_t WrittenSectors() const;
  // Writes sectors lba .. lba + count - 1 as the medium holds them (never
  // written ones as their pattern) to a file; false when the range leaves
  // the medium or the file cannot be written.
  bool Dump(uint32_t lba, uint32_t count, const std::string& path) const;

  // The content of a never-written sector.
  static void UnwrittenPattern(uint32_t seed, uint32_t lba, uint8_t* out512);

 private:
  bool InRange(uint32_t lba, uint32_t sectors) const {
    return sectors <= count_ && lba <= count_ - sectors;
  }
  uint32_t count_;
  uint32_t seed_;
  mutable std::mutex mu_;
  std::unordered_map<uint32_t, std::array<uint8_t, 512>> sectors_;
};

}  // namespace sim
