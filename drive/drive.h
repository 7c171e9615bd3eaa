#pragma once
// CDrive: the plain-data base part of every drive object: who the drive is,
// how to reach it, its result code and where its status and log text go.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "drive/scsi_types.h"

namespace qel {

// One argument of a formatted status or log line. Every conversion of the
// format takes the next argument and converts it to the type the conversion
// needs, so a mismatched or missing argument can never read the stack.
class FmtArg {
 public:
  enum class Kind : uint8_t { Signed, Unsigned, Real, Text };

  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T>, int> = 0>
  FmtArg(T v) : kind_(Kind::Signed), i_(v) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T>, int> = 0>
  FmtArg(T v) : kind_(Kind::Unsigned), u_(v) {}
  template <class T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
  FmtArg(T v) : FmtArg(static_cast<std::underlying_type_t<T>>(v)) {}
  FmtArg(double v) : kind_(Kind::Real), d_(v) {}
  FmtArg(const char* s) : kind_(Kind::Text), s_(s ? s : "(null)") {}
  FmtArg(char* s) : FmtArg(static_cast<const char*>(s)) {}
  FmtArg(const std::string& s) : kind_(Kind::Text), s_(s.c_str()) {}

  Kind kind() const { return kind_; }
  int64_t AsSigned() const;
  uint64_t AsUnsigned() const;
  double AsReal() const;
  const char* AsText() const;  // numbers have no text: an empty string

 private:
  Kind kind_;
  union {
    int64_t i_;
    uint64_t u_;
    double d_;
    const char* s_;
  };
};

// printf-style formatting into out[0..cap-1], always NUL-terminated; the
// text is cut at cap - 1 characters. %n is refused (prints nothing), a
// conversion without an argument prints nothing. Returns the length written.
size_t FormatText(char* out, size_t cap, const char* fmt, std::initializer_list<FmtArg> args);

// Status captions reach the slot's control through this sink; the Win32
// build installs one that calls SetDlgItemTextA(hwnd, itemId, text).
using StatusSinkFn = void (*)(void* hwndMain, int32_t itemId, const char* text);
void SetStatusSink(StatusSinkFn sink);
StatusSinkFn GetStatusSink();

}  // namespace qel

class CDrive {
 public:
  // Status and log lines are cut to this many characters.
  static constexpr size_t kTextCap = 256;

  char className[20];
  UdiskHandle deviceHandle = UDISK_NO_HANDLE;
  uint8_t asicCode = 0;
  uint8_t errorCode = 0;
  void* hwndMain = nullptr;       // window of the status caption
  int32_t statusItemId = -1;      // -1: no status display
  std::string* logText = nullptr; // owned by the caller; null: no log
  std::string settingIniPath;     // the setting INI this drive is produced with; empty: none
  int32_t badBlocks = 0;
  int32_t totalBlocks = 0;

  CDrive();

  int SendCommand(const CommandBlock& cdb, void* buffer, uint32_t length, int direction);

  template <class... A>
  void ShowStatus(const char* fmt, const A&... args) {
    ShowStatusV(fmt, {qel::FmtArg(args)...});
  }
  template <class... A>
  void Log(const char* fmt, const A&... args) {
    LogV(fmt, {qel::FmtArg(args)...});
  }
  void ShowStatusV(const char* fmt, std::initializer_list<qel::FmtArg> args);
  void LogV(const char* fmt, std::initializer_list<qel::FmtArg> args);

  int GetErrorCode() const { return errorCode; }
  void GetBlockCounts(int32_t* bad, int32_t* total) const;

  // The one way a step fails: records the result code and returns 0.
  int Fail(uint8_t code) {
    errorCode = code;
    return 0;
  }

  void SetClassName(std::string_view name);
};
