#pragma once
// A file that refuses every write, as a write-protected "sn.log" does on the
// line: read-only, and held open by another program that lets others read
// it but not write it. Wine run by root writes through the read-only
// attribute alone; the sharing mode refuses under any account.
#include <windows.h>

#include <string>

namespace qeltest {

class WriteProtected {
 public:
  explicit WriteProtected(const std::string& path) : path_(path) {
    ok_ = SetFileAttributesA(path_.c_str(), FILE_ATTRIBUTE_READONLY) != FALSE;
    held_ = CreateFileA(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ok_ = ok_ && held_ != INVALID_HANDLE_VALUE;
  }
  ~WriteProtected() { Release(); }
  WriteProtected(const WriteProtected&) = delete;
  WriteProtected& operator=(const WriteProtected&) = delete;

  bool ok() const { return ok_; }
  // Writable again.
  void Release() {
    if (held_ != INVALID_HANDLE_VALUE) CloseHandle(held_);
    held_ = INVALID_HANDLE_VALUE;
    SetFileAttributesA(path_.c_str(), FILE_ATTRIBUTE_NORMAL);
  }

 private:
  std::string path_;
  HANDLE held_ = INVALID_HANDLE_VALUE;
  bool ok_ = false;
};

}  // namespace qeltest
