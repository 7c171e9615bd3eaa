#include "drive/drive.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "drive/scsi_transport.h"

namespace qel {

int64_t FmtArg::AsSigned() const {
  switch (kind_) {
    case Kind::Signed: return i_;
    case Kind::Unsigned: return int64_t(u_);
    case Kind::Real: return int64_t(d_);
    case Kind::Text: return 0;
  }
  return 0;
}

uint64_t FmtArg::AsUnsigned() const {
  switch (kind_) {
    case Kind::Signed: return uint64_t(i_);
    case Kind::Unsigned: return u_;
    case Kind::Real: return uint64_t(int64_t(d_));
    case Kind::Text: return 0;
  }
  return 0;
}

double FmtArg::AsReal() const {
  switch (kind_) {
    case Kind::Signed: return double(i_);
    case Kind::Unsigned: return double(u_);
    case Kind::Real: return d_;
    case Kind::Text: return 0.0;
  }
  return 0.0;
}

const char* FmtArg::AsText() const { return kind_ == Kind::Text ? s_ : ""; }

namespace {

// Appends snprintf output with one argument of the right type.
template <class T>
void AppendOne(char* out, size_t cap, size_t& len, const char* spec, T value) {
  if (len + 1 >= cap) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = std::snprintf(out + len, cap - len, spec, value);
#pragma GCC diagnostic pop
  if (n > 0) len = std::min(cap - 1, len + size_t(n));
}

}  // namespace

size_t FormatText(char* out, size_t cap, const char* fmt, std::initializer_list<FmtArg> args) {
  if (!out || cap == 0) return 0;
  out[0] = 0;
  if (!fmt) return 0;
  size_t len = 0;
  const FmtArg* next = args.begin();
  const FmtArg* end = args.end();
  auto take = [&]() -> const FmtArg* { return next != end ? next++ : nullptr; };

  for (const char* p = fmt; *p && len + 1 < cap;) {
    if (*p != '%') {
      out[len++] = *p++;
      continue;
    }
    if (p[1] == '%') {
      out[len++] = '%';
      p += 2;
      continue;
    }
    // %[flags][width][.precision][length]conversion
    char spec[32];
    size_t s = 0;
    spec[s++] = *p++;
    auto put = [&](char c) {
      if (s < sizeof spec - 4) spec[s++] = c;
    };
    while (*p && std::strchr("-+ #0", *p)) put(*p++);
    if (*p == '*') {  // width from the arguments
      const FmtArg* w = take();
      int width = w ? int(std::clamp<int64_t>(w->AsSigned(), -200, 200)) : 0;
      char wb[8];
      std::snprintf(wb, sizeof wb, "%d", width);
      for (char* q = wb; *q; ++q) put(*q);
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') put(*p++);
    }
    if (*p == '.') {
      put(*p++);
      if (*p == '*') {
        const FmtArg* pr = take();
        int prec = pr ? int(std::clamp<int64_t>(pr->AsSigned(), 0, 200)) : 0;
        char pb[8];
        std::snprintf(pb, sizeof pb, "%d", prec);
        for (char* q = pb; *q; ++q) put(*q);
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') put(*p++);
      }
    }
    while (*p && std::strchr("hlLjzt", *p)) ++p;  // length comes from the argument's own type
    char conv = *p;
    if (!conv) break;
    ++p;
    const FmtArg* a = nullptr;
    if (conv != 'n') a = take();
    if (!a) continue;
    switch (conv) {
      case 'd':
      case 'i':
        put('l'), put('l'), put(conv), spec[s] = 0;
        AppendOne(out, cap, len, spec, static_cast<long long>(a->AsSigned()));
        break;
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        // A negative int printed with %X shows its 32-bit form, as C would.
        uint64_t v = a->AsUnsigned();
        if (a->kind() == FmtArg::Kind::Signed && a->AsSigned() >= INT32_MIN && a->AsSigned() < 0)
          v = uint32_t(a->AsSigned());
        put('l'), put('l'), put(conv), spec[s] = 0;
        AppendOne(out, cap, len, spec, static_cast<unsigned long long>(v));
        break;
      }
      case 'c':
        put('c'), spec[s] = 0;
        AppendOne(out, cap, len, spec, int(static_cast<unsigned char>(a->AsSigned())));
        break;
      case 's':
        put('s'), spec[s] = 0;
        AppendOne(out, cap, len, spec, a->AsText());
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
        put(conv), spec[s] = 0;
        AppendOne(out, cap, len, spec, a->AsReal());
        break;
      case 'p':
        put('l'), put('l'), put('X'), spec[s] = 0;
        AppendOne(out, cap, len, spec, static_cast<unsigned long long>(a->AsUnsigned()));
        break;
      default:  // unknown conversion: shown as written, its argument spent
        spec[s] = 0;
        for (size_t k = 0; k < s && len + 1 < cap; ++k) out[len++] = spec[k];
        if (len + 1 < cap) out[len++] = conv;
        break;
    }
  }
  out[len] = 0;
  return len;
}

namespace {
std::atomic<StatusSinkFn> g_statusSink{nullptr};
}

void SetStatusSink(StatusSinkFn sink) { g_statusSink.store(sink); }
StatusSinkFn GetStatusSink() { return g_statusSink.load(); }

}  // namespace qel

CDrive::CDrive() { SetClassName("CDrive"); }

void CDrive::SetClassName(std::string_view name) {
  size_t n = std::min(name.size(), sizeof className - 1);
  std::memcpy(className, name.data(), n);
  std::memset(className + n, 0, sizeof className - n);
}

int CDrive::SendCommand(const CommandBlock& cdb, void* buffer, uint32_t length, int direction) {
  return udisk_SendScsi(deviceHandle, &cdb, buffer, length, direction) ? 1 : 0;
}

void CDrive::ShowStatusV(const char* fmt, std::initializer_list<qel::FmtArg> args) {
  if (statusItemId == -1) return;
  qel::StatusSinkFn sink = qel::GetStatusSink();
  if (!sink) return;
  char text[kTextCap];
  qel::FormatText(text, sizeof text, fmt, args);
  sink(hwndMain, statusItemId, text);
}

void CDrive::LogV(const char* fmt, std::initializer_list<qel::FmtArg> args) {
  if (!logText) return;
  char text[kTextCap];
  size_t n = qel::FormatText(text, sizeof text, fmt, args);
  logText->append(text, n);
}

void CDrive::GetBlockCounts(int32_t* bad, int32_t* total) const {
  if (bad) *bad = badBlocks;
  if (total) *total = totalBlocks;
}
