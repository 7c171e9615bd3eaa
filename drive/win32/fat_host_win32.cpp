#include "drive/win32/fat_host_win32.h"

#include <windows.h>

#include <memory>

namespace {

// Longest name the import takes (a FAT long name holds 255 characters; the
// conversion buffer leaves room for any code page's expansion).
constexpr int kMaxWideName = 520;

std::string LastComponent(const std::string& path) {
  const size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

struct FileHandle {
  HANDLE h;
  explicit FileHandle(HANDLE handle) : h(handle) {}
  ~FileHandle() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
};

}  // namespace

bool Win32FatHost::GetAttributes(const std::string& path, uint32_t* attributes) {
  // The attributes of the entry itself: a junction or a link to a folder
  // carries FILE_ATTRIBUTE_DIRECTORY next to FILE_ATTRIBUTE_REPARSE_POINT,
  // and the listing and the file opens that follow go through it.
  const DWORD a = ::GetFileAttributesA(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return false;
  *attributes = a;
  return true;
}

bool Win32FatHost::GetFolderId(const std::string& path, HostFolderId* id) {
  // Opened without access rights and through any link: the folder reached.
  FileHandle h(::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (h.h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h.h, &info)) return false;
  // Some network file systems give every file index 0: such a folder
  // cannot be told from any other, so it is not known rather than the same.
  const uint64_t index = uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  if (index == 0) return false;
  id->volume = info.dwVolumeSerialNumber;
  id->index = index;
  return true;
}

bool Win32FatHost::ListFolder(const std::string& path, std::vector<std::string>* names) {
  names->clear();
  WIN32_FIND_DATAA found;
  HANDLE h = ::FindFirstFileA((path + "\\*.*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    const std::string name = found.cFileName;
    if (name != "." && name != "..") names->push_back(name);
  } while (::FindNextFileA(h, &found));
  const bool complete = ::GetLastError() == ERROR_NO_MORE_FILES;
  ::FindClose(h);
  return complete;
}

bool Win32FatHost::GetShortName(const std::string& path, std::string* shortName) {
  char buffer[MAX_PATH];
  const DWORD n = ::GetShortPathNameA(path.c_str(), buffer, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  *shortName = LastComponent(std::string(buffer, n));
  return !shortName->empty();
}

bool Win32FatHost::ToUtf16(const std::string& text, std::u16string* out) {
  out->clear();
  if (text.empty()) return true;
  wchar_t wide[kMaxWideName];
  const int n = ::MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), wide, kMaxWideName);
  if (n <= 0) return false;
  out->assign(reinterpret_cast<const char16_t*>(wide), size_t(n));
  return true;
}

bool Win32FatHost::IsLeadByte(uint8_t c) const { return ::IsDBCSLeadByte(c) != FALSE; }

bool Win32FatHost::GetLastWriteTime(const std::string& path, FatTimestamp* localTime) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return false;
  FILETIME local;
  SYSTEMTIME st;
  if (!::FileTimeToLocalFileTime(&data.ftLastWriteTime, &local) || !::FileTimeToSystemTime(&local, &st)) return false;
  localTime->year = st.wYear;
  localTime->month = uint8_t(st.wMonth);
  localTime->day = uint8_t(st.wDay);
  localTime->hour = uint8_t(st.wHour);
  localTime->minute = uint8_t(st.wMinute);
  localTime->second = uint8_t(st.wSecond);
  return true;
}

namespace {

class Win32HostFile final : public IHostFile {
 public:
  explicit Win32HostFile(HANDLE h) : f_(h) {}
  bool Stamp(HostFileStamp* stamp) override {
    LARGE_INTEGER size;
    FILETIME written;
    if (!::GetFileSizeEx(f_.h, &size) || !::GetFileTime(f_.h, nullptr, nullptr, &written)) return false;
    stamp->size = uint64_t(size.QuadPart);
    stamp->writeTime = uint64_t(written.dwHighDateTime) << 32 | written.dwLowDateTime;
    return true;
  }
  bool ReadAt(uint64_t offset, uint32_t length, uint8_t* out) override {
    if (offset != position_) {
      LARGE_INTEGER to;
      to.QuadPart = LONGLONG(offset);
      if (!::SetFilePointerEx(f_.h, to, nullptr, FILE_BEGIN)) return false;
      position_ = offset;
    }
    for (uint32_t done = 0; done < length;) {
      DWORD got = 0;
      if (!::ReadFile(f_.h, out + done, length - done, &got, nullptr) || got == 0) return false;
      done += got;
      position_ += got;
    }
    return true;
  }

 private:
  FileHandle f_;
  uint64_t position_ = 0;
};

}  // namespace

std::unique_ptr<IHostFile> Win32FatHost::OpenFile(const std::string& path) {
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_unique<Win32HostFile>(h);
}
