#pragma once
// The growable store of 512-byte sectors behind a FAT image. Sectors live in
// fixed-size chunks allocated when first written, so a 16 GB volume with a
// few megabytes of content costs a few megabytes. Never-written sectors read
// as zero. `capacity` keeps the store's logical size, which grows in steps
// of 8192 sectors as writes approach it.
//
// File content is not held at all: a run of sectors that comes from a host
// file is kept as (file, offset, length), and the bytes are fetched through
// the store's file reader whenever those sectors are read.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

class CSectorImage {
 public:
  static constexpr uint64_t kInitialCapacity = 8192;
  static constexpr uint64_t kGrowStep = 8192;
  static constexpr uint32_t kChunkSectors = 128;  // 64 KB

  // Fills `out` with `bytes` bytes of file `file` from `offset`; false when
  // the file cannot give them (gone, changed, short).
  using FileReader = std::function<bool(uint32_t file, uint64_t offset, uint32_t bytes, uint8_t* out)>;

  CSectorImage() = default;
  CSectorImage(const CSectorImage&) = delete;
  CSectorImage& operator=(const CSectorImage&) = delete;

  void SetFileReader(FileReader reader) { reader_ = std::move(reader); }

  // Sectors past the capacity read as zeros (the whole buffer, as before).
  // False when a file run in the range could not be read; the buffer's
  // content is then undefined.
  bool ReadSectors(uint64_t first, uint32_t count, uint8_t* buffer) const;
  // Grows the capacity as needed and copies the sectors in. False only when
  // the range does not fit 64-bit sector numbers.
  bool WriteSectors(uint64_t first, uint32_t count, const uint8_t* buffer);
  // Writes zero sectors over a range (storage is allocated only where some
  // chunk already exists, since unallocated chunks read as zero anyway; the
  // range still counts as written).
  bool ZeroSectors(uint64_t first, uint64_t count);
  // Sectors [first, first + ceil(bytes / 512)) hold bytes [offset, offset +
  // bytes) of a file, the last sector padded with zeros. A run continuing
  // the one before it (same file, next sector, next byte) extends it.
  bool AddFileRun(uint64_t first, uint32_t file, uint64_t offset, uint64_t bytes);

  // The written extent rounded up to 2048 bytes.
  uint64_t GetByteSize() const { return ((highWater_ + 3) / 4) * 2048; }
  uint64_t Capacity() const { return capacity_; }
  uint64_t HighWater() const { return highWater_; }
  // Bytes held in allocated chunks: what the store costs in memory.
  uint64_t AllocatedBytes() const { return allocatedChunks_ * uint64_t(kChunkSectors) * 512; }
  size_t FileRunCount() const { return runs_.size(); }

 private:
  struct FileRun {
    uint64_t sectors;
    uint32_t file;
    uint64_t offset;
    uint64_t bytes;
  };
  bool Grow(uint64_t first, uint64_t count);
  // The chunk, created when missing; a new one is zero except for the
  // sectors [fillFrom, fillFrom + fillCount) the caller writes next.
  uint8_t* ChunkFor(uint64_t chunk, uint32_t fillFrom, uint32_t fillCount);
  const uint8_t* FindChunk(uint64_t chunk) const;
  // Sectors written directly are no longer a file's: runs over them are cut.
  void CutRuns(uint64_t first, uint64_t count);
  // Sectors [first, first + count) from the chunks (zero where none).
  void ReadChunks(uint64_t first, uint32_t count, uint8_t* buffer) const;
  // `count` sectors of a run from its sector `skipSectors` on.
  bool ReadRun(const FileRun& r, uint64_t skipSectors, uint32_t count, uint8_t* out) const;

  uint64_t capacity_ = kInitialCapacity;
  uint64_t highWater_ = 0;
  uint64_t allocatedChunks_ = 0;
  // Keyed by chunk number: the index costs what is written, not what lies
  // between (a 64-bit sector far out costs one entry).
  std::map<uint64_t, std::unique_ptr<uint8_t[]>> chunks_;
  std::map<uint64_t, FileRun> runs_;  // by first sector; never overlapping
  FileReader reader_;
};
