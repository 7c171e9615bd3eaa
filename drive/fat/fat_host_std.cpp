/*
 * Answers the folder import's questions about host files through std::filesystem, and through
 * POSIX calls where file identity or positioned reads are needed. Paths are looked up afresh on
 * each call; the only state consulted is an optional fixed time that replaces real write times.
 * File system errors come back as false or null through the error_code overloads. OpenFile hands
 * out a separate object that owns its open handle and closes it when destroyed, with one
 * implementation for Windows and one for other systems.
 */
#include "drive/fat/fat_host_std.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace fs = std::filesystem;

char CStdFatHost::Separator() const { return char(fs::path::preferred_separator); }

bool CStdFatHost::GetAttributes(const std::string& path, uint32_t* attributes) {
  std::error_code ec;
  // Looks at the link itself and does not follow it, so a link whose target is gone still counts
  // as existing.
  fs::file_status st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) return false;
  uint32_t a = 0;
  if (fs::is_symlink(st)) {
    a |= HOST_ATTR_REPARSE_POINT;
    // This second lookup follows the link. A missing target simply leaves the folder bit off; the
    // error is not passed on.
    if (fs::is_directory(fs::status(path, ec))) a |= HOST_ATTR_DIRECTORY;
  } else if (fs::is_directory(st)) {
    a |= HOST_ATTR_DIRECTORY;
  } else {
    a |= HOST_ATTR_ARCHIVE;
  }
  if ((st.permissions() & fs::perms::owner_write) == fs::perms::none) a |= HOST_ATTR_READONLY;
  *attributes = a;
  return true;
}

bool CStdFatHost::GetFolderId(const std::string& path, HostFolderId* id) {
#ifdef _WIN32
  (void)path;
  (void)id;
  return false;  // the standard library names no file identity here
#else
  struct stat st;
  // stat follows links, so a link and the folder it leads to give the same device and inode pair.
  // That lets a walk notice it has come back to a folder.
  if (::stat(path.c_str(), &st) != 0) return false;
  id->volume = uint64_t(st.st_dev);
  id->index = uint64_t(st.st_ino);
  return true;
#endif
}

bool CStdFatHost::ListFolder(const std::string& path, std::vector<std::string>* names) {
  std::error_code ec;
  names->clear();
  // A failed increment also ends the loop, so ec has to be tested afterwards to tell a partial
  // listing from a complete one.
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    names->push_back(it->path().filename().string());
  if (ec) return false;
  // The iterator promises no order. Sorting by byte value makes it repeatable, with "B" ahead of
  // "a".
  std::sort(names->begin(), names->end());
  return true;
}

bool CStdFatHost::GetShortName(const std::string&, std::string*) { return false; }

// Strict decoder: a malformed sequence makes it return false, and out may then hold the text
// decoded so far. The bytes E2 82 AC give 0x20AC, a single unit.
bool Utf8ToUtf16(const std::string& text, std::u16string* out) {
  out->clear();
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = uint8_t(text[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else {
      return false;
    }
    // Must come before the continuation bytes are read, since a sequence cut off at the end of the
    // text would run past it.
    if (i + len > text.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const unsigned char cc = uint8_t(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    static const uint32_t minimum[5] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses values written with more bytes than needed, such as C0 AF for 0x2F, along with
    // surrogates and anything above 0x10FFFF.
    if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp >= 0x10000) {
      // Splits the value into a surrogate pair: 0x1F600 leaves 0xF600, which gives 0xD83D and
      // 0xDE00.
      cp -= 0x10000;
      out->push_back(char16_t(0xD800 + (cp >> 10)));
      out->push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(char16_t(cp));
    }
    i += len;
  }
  return true;
}

bool CStdFatHost::ToUtf16(const std::string& text, std::u16string* out) { return Utf8ToUtf16(text, out); }

bool CStdFatHost::GetLastWriteTime(const std::string& path, FatTimestamp* localTime) {
  // A fixed time answers for every path without touching the disk, even for one that does not
  // exist.
  if (fixedTime_) {
    *localTime = *fixedTime_;
    return true;
  }
  std::error_code ec;
  auto ft = fs::last_write_time(path, ec);
  if (ec) return false;
  // The file clock may count from another epoch, and to_time_t accepts only system clock times.
  const auto sys = std::chrono::file_clock::to_sys(ft);
  const std::time_t t = std::chrono::system_clock::to_time_t(sys);
  std::tm tm{};
#ifdef _WIN32
  if (localtime_s(&tm, &t) != 0) return false;
#else
  if (!localtime_r(&t, &tm)) return false;
#endif
  // tm counts years from 1900 and months from 0. The clamp keeps the year within 16 bits.
  localTime->year = uint16_t(std::clamp(tm.tm_year + 1900, 0, 65535));
  localTime->month = uint8_t(tm.tm_mon + 1);
  localTime->day = uint8_t(tm.tm_mday);
  localTime->hour = uint8_t(tm.tm_hour);
  localTime->minute = uint8_t(tm.tm_min);
  localTime->second = uint8_t(tm.tm_sec);
  return true;
}

namespace {

#ifdef _WIN32
// The stamp's time is the file system's own, whatever clock it counts in:
// only equality matters.
class StdHostFile final : public IHostFile {
 public:
  // Takes over the open stream, which the destructor closes; copying is disabled so that it is
  // closed only once.
  StdHostFile(std::string path, std::FILE* f) : path_(std::move(path)), f_(f) {}
  ~StdHostFile() override { std::fclose(f_); }
  StdHostFile(const StdHostFile&) = delete;
  StdHostFile& operator=(const StdHostFile&) = delete;

  static std::unique_ptr<IHostFile> Open(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return nullptr;
    return std::make_unique<StdHostFile>(path, f);
  }
  bool Stamp(HostFileStamp* stamp) override {
    std::error_code ec;
    const uint64_t size = fs::file_size(path_, ec);
    if (ec) return false;
    const auto time = fs::last_write_time(path_, ec);
    if (ec) return false;
    stamp->size = size;
    stamp->writeTime = uint64_t(time.time_since_epoch().count());
    return true;
  }
  bool ReadAt(uint64_t offset, uint32_t length, uint8_t* out) override {
    // Consecutive reads skip the seek. position_ advances by the bytes actually read, so it stays
    // right after a short read.
    if (offset != position_) {
      if (_fseeki64(f_, int64_t(offset), SEEK_SET) != 0) return false;
      position_ = offset;
    }
    const size_t got = std::fread(out, 1, length, f_);
    position_ += got;
    return got == length;
  }

 private:
  std::string path_;
  std::FILE* f_;
  uint64_t position_ = 0;
};
#else
// A descriptor, not a stream: the image's reads are large and positioned,
// and the stamp comes from the open file itself (one fstat, no path walk).
// The stamp's time is the file system's own in nanoseconds: only equality
// matters.
class StdHostFile final : public IHostFile {
 public:
  explicit StdHostFile(int fd) : fd_(fd) {}
  ~StdHostFile() override { ::close(fd_); }
  StdHostFile(const StdHostFile&) = delete;
  StdHostFile& operator=(const StdHostFile&) = delete;

  static std::unique_ptr<IHostFile> Open(const std::string& path) {
    // O_CLOEXEC keeps the descriptor from being inherited by a program this process starts.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<StdHostFile>(fd);
  }
  bool Stamp(HostFileStamp* stamp) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0 || st.st_size < 0) return false;
    stamp->size = uint64_t(st.st_size);
    // Seconds and nanoseconds are joined in one number: 2 s and 5 ns give 2000000005.
    stamp->writeTime = uint64_t(st.st_mtim.tv_sec) * 1000000000u + uint64_t(st.st_mtim.tv_nsec);
    return true;
  }
  bool ReadAt(uint64_t offset, uint32_t length, uint8_t* out) override {
    // pread may deliver less than asked, so the loop requests the remainder: after 600 of 1000
    // bytes it asks for 400 at offset + 600. A length of 0 succeeds at once.
    while (length > 0) {
      const ssize_t got = ::pread(fd_, out, length, off_t(offset));
      // A signal that interrupts the read before any byte arrives is no failure; the same request
      // is repeated.
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;  // an error, or the file ends short
      out += got;
      offset += uint64_t(got);
      length -= uint32_t(got);
    }
    return true;
  }

 private:
  int fd_;
};
#endif

}  // namespace

std::unique_ptr<IHostFile> CStdFatHost::OpenFile(const std::string& path) { return StdHostFile::Open(path); }
