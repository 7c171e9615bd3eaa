#pragma once
// The settings I/O of the product: the Windows profile functions, the
// SetupAPI old-style INF parser and Win32 file reads. Header-only so that
// the programs, the tools and the Windows tests share it without another
// library; link setupapi.
#include <windows.h>
#include <setupapi.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "settings/setting_io.h"

namespace qel::settings {

class Win32SettingIo : public ISettingIo {
 public:
  Win32SettingIo() = default;
  // Tests fix the random sequence; the product seeds from the tick count.
  explicit Win32SettingIo(unsigned seed) : seeded_(true) { std::srand(seed); }
  ~Win32SettingIo() override { InfClose(); }
  Win32SettingIo(const Win32SettingIo&) = delete;
  Win32SettingIo& operator=(const Win32SettingIo&) = delete;

  std::string ProfileString(const char* section, const char* key, const char* def, const std::string& file,
                            size_t bufChars) override {
    if (bufChars == 0) return {};
    std::vector<char> buf(bufChars, '\0');
    DWORD n = GetPrivateProfileStringA(section, key, def, buf.data(), DWORD(bufChars), file.c_str());
    // A NUL inside the value ends it, as for every other reader of the file.
    std::string value(buf.data(), n < bufChars ? n : bufChars - 1);
    value.resize(std::strlen(value.c_str()));
    return value;
  }
  std::string ProfileSection(const char* section, const std::string& file, size_t bufChars) override {
    if (bufChars < 2) return {};
    std::vector<char> buf(bufChars, '\0');
    const DWORD n = GetPrivateProfileSectionA(section, buf.data(), DWORD(bufChars), file.c_str());
    return std::string(buf.data(), n < bufChars ? n : bufChars - 2);
  }
  int32_t ProfileInt(const char* section, const char* key, int32_t def, const std::string& file) override {
    return int32_t(GetPrivateProfileIntA(section, key, def, file.c_str()));
  }
  bool WriteProfileValue(const char* section, const char* key, const char* value,
                          const std::string& file) override {
    return WritePrivateProfileStringA(section, key, value, file.c_str()) != FALSE;
  }

  bool InfOpen(const std::string& path) override {
    InfClose();
    // The INF parser reads a NUL inside a value as a blank, where every
    // other reader of the file ends the value there: such a file is parsed
    // from a copy whose lines end at their first NUL. A file saved as
    // UTF-16 (it starts with its byte-order mark) is all NULs between its
    // characters: the parser reads it as it stands.
    std::string text, cut;
    if (!ReadWhole(path, &text)) return false;
    std::string parsed = path;
    const bool utf16 = text.size() >= 2 && text[0] == '\xFF' && text[1] == '\xFE';
    if (!utf16 && text.find('\0') != std::string::npos) {
      cut = WriteLinesCutAtNul(text);
      if (cut.empty()) return false;
      parsed = cut;
    }
    UINT errorLine = 0;
    HINF h = SetupOpenInfFileA(parsed.c_str(), nullptr, INF_STYLE_OLDNT, &errorLine);
    if (!cut.empty()) DeleteFileA(cut.c_str());
    if (h == INVALID_HANDLE_VALUE) return false;
    inf_ = h;
    return true;
  }
  void InfClose() override {
    if (inf_ != INVALID_HANDLE_VALUE) SetupCloseInfFile(inf_);
    inf_ = INVALID_HANDLE_VALUE;
  }
  bool InfHasKey(const char* section, const char* key) override {
    INFCONTEXT ctx;
    return inf_ != INVALID_HANDLE_VALUE && SetupFindFirstLineA(inf_, section, key, &ctx);
  }
  bool InfInt(const char* section, const char* key, unsigned field, int32_t* value) override {
    INFCONTEXT ctx;
    if (inf_ == INVALID_HANDLE_VALUE || !SetupFindFirstLineA(inf_, section, key, &ctx)) return false;
    INT v = 0;
    if (!SetupGetIntField(&ctx, field, &v)) return false;
    *value = int32_t(v);
    return true;
  }
  bool InfString(const char* section, const char* key, unsigned field, std::string* value) override {
    INFCONTEXT ctx;
    if (inf_ == INVALID_HANDLE_VALUE || !SetupFindFirstLineA(inf_, section, key, &ctx)) return false;
    // Ask for the size first: a value longer than a fixed buffer makes the
    // parser fail instead of cutting it, and the caller cuts it itself.
    DWORD need = 0;
    if (!SetupGetStringFieldA(&ctx, field, nullptr, 0, &need) || need == 0 || need > 65536) return false;
    std::vector<char> buf(need, '\0');
    if (!SetupGetStringFieldA(&ctx, field, buf.data(), need, &need)) return false;
    value->assign(buf.data());
    return true;
  }

  bool FileSize(const std::string& path, uint64_t* size) override {
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER li;
    BOOL ok = GetFileSizeEx(f, &li);
    CloseHandle(f);
    if (!ok) return false;
    *size = uint64_t(li.QuadPart);
    return true;
  }
  bool ReadFileRange(const std::string& path, uint64_t offset, size_t maxBytes, std::vector<uint8_t>* out) override {
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    out->assign(maxBytes, 0);
    LARGE_INTEGER li;
    li.QuadPart = LONGLONG(offset);
    DWORD got = 0;
    bool ok = SetFilePointerEx(f, li, nullptr, FILE_BEGIN) &&
              ::ReadFile(f, out->data(), DWORD(maxBytes), &got, nullptr);
    CloseHandle(f);
    out->resize(ok ? got : 0);
    return true;
  }
  bool ForEachFileBlock(const std::string& path, const std::function<void(const uint8_t*, size_t)>& fn) override {
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    uint8_t buf[256];
    DWORD got = 0;
    bool ok = true;
    while ((ok = ::ReadFile(f, buf, sizeof buf, &got, nullptr) != FALSE) && got > 0) fn(buf, got);
    CloseHandle(f);
    return ok;
  }
  int32_t RandomNumber() override {
    if (!seeded_) {
      std::srand(unsigned(GetTickCount()));
      seeded_ = true;
    }
    return std::rand();
  }

 private:
  static bool ReadWhole(const std::string& path, std::string* out) {
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    out->clear();
    char buf[4096];
    DWORD got = 0;
    bool ok = true;
    while ((ok = ::ReadFile(f, buf, sizeof buf, &got, nullptr) != FALSE) && got > 0) out->append(buf, got);
    CloseHandle(f);
    return ok;
  }
  // A temporary copy of the text with every line cut at its first NUL (its
  // line end kept); its path, empty when it could not be written.
  static std::string WriteLinesCutAtNul(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    bool skipping = false;
    for (char c : text) {
      if (c == '\r' || c == '\n') skipping = false;
      if (c == '\0') skipping = true;
      if (!skipping) out += c;
    }
    char dir[MAX_PATH], name[MAX_PATH];
    if (!GetTempPathA(sizeof dir, dir) || !GetTempFileNameA(dir, "qel", 0, name)) return {};
    HANDLE f = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
      DeleteFileA(name);
      return {};
    }
    DWORD written = 0;
    const bool ok = ::WriteFile(f, out.data(), DWORD(out.size()), &written, nullptr) && written == out.size();
    CloseHandle(f);
    if (!ok) {
      DeleteFileA(name);
      return {};
    }
    return name;
  }

  HINF inf_ = INVALID_HANDLE_VALUE;
  bool seeded_ = false;
};

}  // namespace qel::settings
