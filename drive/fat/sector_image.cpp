#include "drive/fat/sector_image.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr uint64_t kMaxSectors = uint64_t(1) << 54;  // keeps byte offsets inside 64 bits
}

uint8_t* CSectorImage::ChunkFor(uint64_t chunk, bool create) {
  if (chunk >= chunks_.size()) {
    if (!create) return nullptr;
    // Amortised growth of the index: doubling, not one chunk at a time.
    size_t want = size_t(chunk + 1);
    chunks_.resize(std::max(want, chunks_.size() * 2));
  }
  auto& slot = chunks_[size_t(chunk)];
  if (!slot && create) {
    slot = std::make_unique<uint8_t[]>(size_t(kChunkSectors) * 512);  // value-initialised: zeros
    ++allocatedChunks_;
  }
  return slot.get();
}

void CSectorImage::ReadSectors(uint64_t first, uint32_t count, uint8_t* buffer) const {
  if (first + count > capacity_ || first + count < first) {
    std::memset(buffer, 0, size_t(count) * 512);
    return;
  }
  for (uint32_t done = 0; done < count;) {
    uint64_t s = first + done;
    uint64_t chunk = s / kChunkSectors;
    uint32_t within = uint32_t(s % kChunkSectors);
    uint32_t n = std::min<uint32_t>(count - done, kChunkSectors - within);
    uint8_t* out = buffer + size_t(done) * 512;
    if (chunk < chunks_.size() && chunks_[size_t(chunk)])
      std::memcpy(out, chunks_[size_t(chunk)].get() + size_t(within) * 512, size_t(n) * 512);
    else
      std::memset(out, 0, size_t(n) * 512);
    done += n;
  }
}

void CSectorImage::Grow(uint64_t end) {
  if (end + 4 > capacity_) {
    uint64_t need = end + 4 - capacity_;
    capacity_ += ((need + kGrowStep - 1) / kGrowStep) * kGrowStep;
  }
  highWater_ = std::max(highWater_, end);
}

bool CSectorImage::WriteSectors(uint64_t first, uint32_t count, const uint8_t* buffer) {
  if (first > kMaxSectors || count > kMaxSectors - first) return false;
  Grow(first + count);
  for (uint32_t done = 0; done < count;) {
    uint64_t s = first + done;
    uint32_t within = uint32_t(s % kChunkSectors);
    uint32_t n = std::min<uint32_t>(count - done, kChunkSectors - within);
    uint8_t* chunk = ChunkFor(s / kChunkSectors, true);
    std::memcpy(chunk + size_t(within) * 512, buffer + size_t(done) * 512, size_t(n) * 512);
    done += n;
  }
  return true;
}

bool CSectorImage::ZeroSectors(uint64_t first, uint64_t count) {
  if (first > kMaxSectors || count > kMaxSectors - first) return false;
  Grow(first + count);
  for (uint64_t done = 0; done < count;) {
    uint64_t s = first + done;
    uint32_t within = uint32_t(s % kChunkSectors);
    uint64_t n = std::min<uint64_t>(count - done, kChunkSectors - within);
    if (uint8_t* chunk = ChunkFor(s / kChunkSectors, false)) std::memset(chunk + size_t(within) * 512, 0, size_t(n) * 512);
    done += n;
  }
  return true;
}
