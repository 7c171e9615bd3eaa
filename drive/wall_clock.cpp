#include "drive/wall_clock.h"

#include <atomic>
#include <cstdio>

namespace qel {
namespace {

class SystemWallClock : public IWallClock {
 public:
  std::tm LocalNow() override {
    std::tm t{};
    const std::time_t now = std::time(nullptr);
#if defined(_WIN32)
    localtime_s(&t, &now);
#else
    localtime_r(&now, &t);
#endif
    return t;
  }
};

SystemWallClock g_systemWallClock;
std::atomic<IWallClock*> g_wallClock{nullptr};

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;                                  // 0..399
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;  // 0..365, from 1 March
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = int(doy - (153 * mp + 2) / 5 + 1);
  *m = int(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

// Seconds since 1970-01-01 00:00:00 of a local time taken as it stands.
int64_t Serial(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second) {
  const int64_t months = year * 12 + (month - 1);
  const int64_t y = FloorDiv(months, 12), m = months - y * 12 + 1;
  return (DaysFromCivil(y, m, 1) + day - 1) * 86400 + hour * 3600 + minute * 60 + second;
}

std::tm FromSerial(int64_t s) {
  const int64_t days = FloorDiv(s, 86400);
  const int64_t secs = s - days * 86400;
  int64_t y;
  int m, d;
  CivilFromDays(days, &y, &m, &d);
  std::tm t{};
  t.tm_year = int(y - 1900);
  t.tm_mon = m - 1;
  t.tm_mday = d;
  t.tm_hour = int(secs / 3600);
  t.tm_min = int(secs / 60 % 60);
  t.tm_sec = int(secs % 60);
  t.tm_wday = int(days - FloorDiv(days + 4, 7) * 7 + 4);  // 1970-01-01 was a Thursday
  t.tm_yday = int(days - DaysFromCivil(y, 1, 1));
  t.tm_isdst = -1;
  return t;
}

int64_t Serial(const std::tm& t) {
  return Serial(int64_t(t.tm_year) + 1900, int64_t(t.tm_mon) + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

}  // namespace

std::tm LocalTimeNow() {
  IWallClock* c = g_wallClock.load(std::memory_order_acquire);
  return c ? c->LocalNow() : g_systemWallClock.LocalNow();
}

void SetWallClock(IWallClock* clock) { g_wallClock.store(clock, std::memory_order_release); }

std::tm CalendarTime(int year, int month, int day, int hour, int minute, int second) {
  return FromSerial(Serial(year, month, day, hour, minute, second));
}

std::tm AddSeconds(const std::tm& t, int64_t seconds) { return FromSerial(Serial(t) + seconds); }

bool ParseCalendarTime(const std::string& text, std::tm* out) {
  int y, mo, d, h, mi, s, n = -1;
  if (text.size() != 19 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &n) != 6 || n != 19)
    return false;
  if (mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) return false;
  const std::tm t = CalendarTime(y, mo, d, h, mi, s);
  if (t.tm_mday != d || t.tm_mon != mo - 1) return false;  // 30 February and the like
  *out = t;
  return true;
}

FixedWallClock::FixedWallClock(const std::tm& start, std::function<uint64_t()> msSource)
    : start_(AddSeconds(start, 0)), ms_(std::move(msSource)), startMs_(ms_ ? ms_() : 0) {}

std::tm FixedWallClock::LocalNow() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!ms_) return start_;
  return AddSeconds(start_, int64_t((ms_() - startMs_) / 1000));
}

void FixedWallClock::Set(const std::tm& t) {
  std::lock_guard<std::mutex> lock(mu_);
  start_ = AddSeconds(t, 0);
  startMs_ = ms_ ? ms_() : 0;
}

ScopedWallClock::ScopedWallClock(const std::tm& start, std::function<uint64_t()> msSource)
    : FixedWallClock(start, std::move(msSource)) {
  SetWallClock(this);
}

ScopedWallClock::~ScopedWallClock() { SetWallClock(nullptr); }

}  // namespace qel
