#include "drive/fat/sector_image.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr uint64_t kMaxSectors = uint64_t(1) << 54;  // keeps byte offsets inside 64 bits
}

uint8_t* CSectorImage::ChunkFor(uint64_t chunk, uint32_t fillFrom, uint32_t fillCount) {
  auto it = chunks_.find(chunk);
  if (it != chunks_.end()) return it->second.get();
  // A new chunk: only the sectors the caller does not fill at once are
  // zeroed (the rest is overwritten right away).
  std::unique_ptr<uint8_t[]> slot(new uint8_t[size_t(kChunkSectors) * 512]);
  uint8_t* p = slot.get();
  std::memset(p, 0, size_t(fillFrom) * 512);
  std::memset(p + size_t(fillFrom + fillCount) * 512, 0, size_t(kChunkSectors - fillFrom - fillCount) * 512);
  chunks_.emplace(chunk, std::move(slot));
  ++allocatedChunks_;
  return p;
}

const uint8_t* CSectorImage::FindChunk(uint64_t chunk) const {
  auto it = chunks_.find(chunk);
  return it == chunks_.end() ? nullptr : it->second.get();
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
    if (const uint8_t* c = FindChunk(chunk))
      std::memcpy(out, c + size_t(within) * 512, size_t(n) * 512);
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
    uint8_t* chunk = ChunkFor(s / kChunkSectors, within, n);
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
    auto it = chunks_.find(s / kChunkSectors);
    if (it != chunks_.end()) std::memset(it->second.get() + size_t(within) * 512, 0, size_t(n) * 512);
    done += n;
  }
  return true;
}
