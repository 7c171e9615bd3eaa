#pragma once
// The local date and hour as the programs see them. Everything that depends
// on the calendar (the production day that starts at 08:00, the dates in the
// logs and reports, serial numbers and identities made from the date) asks
// here, so that the tests and the simulated programs can set the date and
// hour they run at instead of taking whatever the machine's clock says.
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

namespace qel {

class IWallClock {
 public:
  virtual ~IWallClock() = default;
  // The local time now, broken down, tm_wday and tm_yday filled.
  virtual std::tm LocalNow() = 0;
};

// The local time now through the clock in force (the system's until one is
// installed).
std::tm LocalTimeNow();
// Installs a clock for the whole program (null: the system's again).
void SetWallClock(IWallClock* clock);

// Calendar arithmetic on local times, no time zone involved: the fields are
// normalised (second 60 is the next minute, 31 February is in March) and
// tm_wday, tm_yday filled; tm_isdst is -1.
std::tm CalendarTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
std::tm AddSeconds(const std::tm& t, int64_t seconds);
// "YYYY-MM-DD HH:MM:SS"; false for any other text or a date that does not
// exist (2026-02-29, 24:00:00).
bool ParseCalendarTime(const std::string& text, std::tm* out);

// A clock set to a given local time. Without a millisecond source it stands
// still there; with one it runs on from there as the source advances.
class FixedWallClock : public IWallClock {
 public:
  explicit FixedWallClock(const std::tm& start, std::function<uint64_t()> msSource = {});
  std::tm LocalNow() override;
  // Sets the clock to t (counting on from here when it runs).
  void Set(const std::tm& t);

 private:
  std::mutex mu_;
  std::tm start_;
  std::function<uint64_t()> ms_;
  uint64_t startMs_ = 0;
};

// A fixed clock installed for the life of the object (tests).
class ScopedWallClock : public FixedWallClock {
 public:
  explicit ScopedWallClock(const std::tm& start, std::function<uint64_t()> msSource = {});
  ~ScopedWallClock() override;
  ScopedWallClock(const ScopedWallClock&) = delete;
  ScopedWallClock& operator=(const ScopedWallClock&) = delete;
};

}  // namespace qel
