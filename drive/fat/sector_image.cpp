/*
 * Stores a sector image in two layers: chunks that own bytes, and file runs that only name where
 * bytes come from. Where both cover a sector the run wins, so reads look at runs first and take
 * the gaps from chunks. Each change first goes through Grow, which can refuse it, and then through
 * CutRuns, which keeps the runs from overlapping. A run is fetched through the file reader when it
 * is read, so a read can fail long after the run was recorded.
 */
#include "drive/fat/sector_image.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr uint64_t kMaxSectors = uint64_t(1) << 54;  // keeps byte offsets inside 64 bits
}

// An existing chunk comes back untouched. The fill range must end within kChunkSectors, since the
// length of the second memset is unsigned and would wrap.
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

bool CSectorImage::ReadSectors(uint64_t first, uint32_t count, uint8_t* buffer) const {
  if (first + count > capacity_ || first + count < first) {
    std::memset(buffer, 0, size_t(count) * 512);
    return true;
  }
  // One pass: file runs are read straight into their part of the buffer,
  // the sectors between them come from the chunks; no byte is written twice.
  const uint64_t end = first + count;
  // Steps back one run, because a run that starts before `first` may still reach into the range.
  auto it = runs_.upper_bound(first);
  if (it != runs_.begin()) --it;
  for (uint64_t at = first; at < end;) {
    while (it != runs_.end() && it->first + it->second.sectors <= at) ++it;
    // A run already under way starts before `at`, so its start also gives the sectors to skip.
    // Reading sectors 10 to 19 over a run at 12 of 4 sectors takes 10-11 from chunks, 12-15 from
    // the file and 16-19 from chunks.
    const uint64_t runFirst = it == runs_.end() ? end : std::min(end, it->first);
    uint8_t* out = buffer + size_t(at - first) * 512;
    if (at < runFirst) {
      ReadChunks(at, uint32_t(runFirst - at), out);
      at = runFirst;
      continue;
    }
    const FileRun& r = it->second;
    const uint64_t stop = std::min(end, runFirst + r.sectors);
    if (!ReadRun(r, at - runFirst, uint32_t(stop - at), out)) return false;
    at = stop;
  }
  return true;
}

void CSectorImage::ReadChunks(uint64_t first, uint32_t count, uint8_t* buffer) const {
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

bool CSectorImage::ReadRun(const FileRun& r, uint64_t skipSectors, uint32_t count, uint8_t* out) const {
  const uint64_t skip = skipSectors * 512;
  const uint64_t room = uint64_t(count) * 512;
  // Only bytes the file really has are requested. For a 1000-byte run read from its second sector,
  // skip is 512, have is 488 and the last 24 bytes become zeros.
  const uint64_t have = r.bytes > skip ? std::min(room, r.bytes - skip) : 0;
  if (have && (!reader_ || !reader_(r.file, r.offset + skip, uint32_t(have), out))) return false;
  std::memset(out + have, 0, size_t(room - have));
  return true;
}

bool CSectorImage::Grow(uint64_t first, uint64_t count) {
  // Compared by subtraction, so that a huge count cannot wrap the sum.
  if (first > kMaxSectors || count > kMaxSectors - first) return false;
  const uint64_t end = first + count;
  // Keeps at least 4 sectors of room past the end: a write ending at 8190 needs 8194, so a
  // capacity of 8192 grows to 16384.
  if (end + 4 > capacity_) {
    uint64_t need = end + 4 - capacity_;
    capacity_ += ((need + kGrowStep - 1) / kGrowStep) * kGrowStep;
  }
  highWater_ = std::max(highWater_, end);
  return true;
}

void CSectorImage::CutRuns(uint64_t first, uint64_t count) {
  if (runs_.empty() || count == 0) return;
  const uint64_t end = first + count;
  auto it = runs_.upper_bound(first);
  if (it != runs_.begin()) --it;
  while (it != runs_.end() && it->first < end) {
    const uint64_t runFirst = it->first;
    // A copy, since the erase below destroys the map entry while its fields are still needed.
    const FileRun r = it->second;
    const uint64_t runEnd = runFirst + r.sectors;
    if (runEnd <= first) {
      ++it;
      continue;
    }
    it = runs_.erase(it);
    if (runFirst < first) {
      const uint64_t keep = first - runFirst;
      runs_.emplace(runFirst, FileRun{keep, r.file, r.offset, std::min(r.bytes, keep * 512)});
    }
    if (runEnd > end) {
      // The tail starts later in the file by the sectors cut away. Writing sectors 102-103 into a
      // run at 100 of 8 sectors and 4000 bytes leaves 1024 bytes at 100 and 1952 bytes at 104.
      const uint64_t skip = (end - runFirst) * 512;
      if (r.bytes > skip) it = runs_.emplace(end, FileRun{runEnd - end, r.file, r.offset + skip, r.bytes - skip}).first;
    }
  }
}

bool CSectorImage::WriteSectors(uint64_t first, uint32_t count, const uint8_t* buffer) {
  if (!Grow(first, count)) return false;
  CutRuns(first, count);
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
  if (!Grow(first, count)) return false;
  CutRuns(first, count);
  for (uint64_t done = 0; done < count;) {
    uint64_t s = first + done;
    uint32_t within = uint32_t(s % kChunkSectors);
    uint64_t n = std::min<uint64_t>(count - done, kChunkSectors - within);
    auto it = chunks_.find(s / kChunkSectors);
    // CutRuns may have uncovered old bytes that lay hidden under a run, so existing chunks must be
    // cleared here.
    if (it != chunks_.end()) std::memset(it->second.get() + size_t(within) * 512, 0, size_t(n) * 512);
    done += n;
  }
  return true;
}

bool CSectorImage::AddFileRun(uint64_t first, uint32_t file, uint64_t offset, uint64_t bytes) {
  if (bytes == 0) return true;
  const uint64_t sectors = (bytes + 511) / 512;
  if (!Grow(first, sectors)) return false;
  CutRuns(first, sectors);
  // Whatever a chunk held there is covered: a run defines its sectors whole.
  if (!runs_.empty()) {
    auto before = runs_.lower_bound(first);
    if (before != runs_.begin()) {
      --before;
      FileRun& p = before->second;
      // Only a run that fills its last sector can be extended, otherwise its zero padding would
      // end up in the middle of the data.
      if (before->first + p.sectors == first && p.file == file && p.offset + p.bytes == offset &&
          p.bytes == p.sectors * 512) {
        p.sectors += sectors;
        p.bytes += bytes;
        return true;
      }
    }
  }
  runs_.emplace(first, FileRun{sectors, file, offset, bytes});
  return true;
}
