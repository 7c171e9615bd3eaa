#include <gtest/gtest.h>

#include <string>

#include "drive/wall_clock.h"

namespace {

struct When {
  int year, month, day, hour, minute, second;
};

struct Civil {
  int year, month, day, hour, minute, second;
  int wday, yday;  // 0 = Sunday; 0 = 1 January
};

void ExpectCivil(const std::tm& t, const Civil& want) {
  EXPECT_EQ(t.tm_year + 1900, want.year);
  EXPECT_EQ(t.tm_mon + 1, want.month);
  EXPECT_EQ(t.tm_mday, want.day);
  EXPECT_EQ(t.tm_hour, want.hour);
  EXPECT_EQ(t.tm_min, want.minute);
  EXPECT_EQ(t.tm_sec, want.second);
  EXPECT_EQ(t.tm_wday, want.wday);
  EXPECT_EQ(t.tm_yday, want.yday);
}

TEST(WallClock, CalendarTimeNormalisesAndFillsTheWeekday) {
  struct Case {
    When in;
    Civil want;
  };
  const Case cases[] = {
      {{1970, 1, 1, 0, 0, 0}, {1970, 1, 1, 0, 0, 0, 4, 0}},
      {{1969, 12, 31, 23, 59, 59}, {1969, 12, 31, 23, 59, 59, 3, 364}},
      {{2028, 2, 29, 8, 0, 0}, {2028, 2, 29, 8, 0, 0, 2, 59}},       // a leap day
      {{2027, 2, 29, 8, 0, 0}, {2027, 3, 1, 8, 0, 0, 1, 59}},        // no leap day that year
      {{2000, 2, 29, 0, 0, 0}, {2000, 2, 29, 0, 0, 0, 2, 59}},       // divisible by 400: a leap year
      {{2100, 2, 29, 0, 0, 0}, {2100, 3, 1, 0, 0, 0, 1, 59}},        // by 100 only: none
      {{2027, 12, 31, 23, 59, 60}, {2028, 1, 1, 0, 0, 0, 6, 0}},     // one second on: a new year
      {{2027, 13, 1, 0, 0, 0}, {2028, 1, 1, 0, 0, 0, 6, 0}},
      {{2026, 3, 0, 24, 0, 0}, {2026, 3, 1, 0, 0, 0, 0, 59}},
      {{2027, 12, 31, 23, 59, 59}, {2027, 12, 31, 23, 59, 59, 5, 364}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in.year << "-" << c.in.month << "-" << c.in.day << " " << c.in.hour << ":"
                                    << c.in.minute << ":" << c.in.second);
    ExpectCivil(qel::CalendarTime(c.in.year, c.in.month, c.in.day, c.in.hour, c.in.minute, c.in.second), c.want);
  }
}

TEST(WallClock, AddSecondsCrossesDaysMonthsYearsAndLeapDays) {
  struct Case {
    When from;
    int64_t seconds;
    Civil want;
  };
  const Case cases[] = {
      {{2026, 6, 15, 7, 59, 59}, 1, {2026, 6, 15, 8, 0, 0, 1, 165}},
      {{2026, 6, 15, 8, 0, 0}, -1, {2026, 6, 15, 7, 59, 59, 1, 165}},
      {{2027, 12, 31, 23, 59, 59}, 1, {2028, 1, 1, 0, 0, 0, 6, 0}},
      {{2028, 2, 28, 23, 59, 59}, 1, {2028, 2, 29, 0, 0, 0, 2, 59}},
      {{2028, 3, 1, 0, 0, 0}, -1, {2028, 2, 29, 23, 59, 59, 2, 59}},
      {{2027, 2, 28, 23, 59, 59}, 1, {2027, 3, 1, 0, 0, 0, 1, 59}},
      {{2028, 2, 29, 8, 0, 0}, 366 * 86400, {2029, 3, 1, 8, 0, 0, 4, 59}},
      {{2028, 1, 1, 0, 0, 0}, -86400, {2027, 12, 31, 0, 0, 0, 5, 364}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from.year << "-" << c.from.month << "-" << c.from.day << " + " << c.seconds);
    const std::tm from = qel::CalendarTime(c.from.year, c.from.month, c.from.day, c.from.hour, c.from.minute,
                                           c.from.second);
    ExpectCivil(qel::AddSeconds(from, c.seconds), c.want);
  }
}

TEST(WallClock, ParsesOnlyWholeExistingTimes) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"2028-02-29 08:00:00", true},  {"2027-12-31 23:59:59", true}, {"2026-01-01 00:00:00", true},
      {"2027-02-29 08:00:00", false}, {"2026-04-31 10:00:00", false}, {"2026-13-01 10:00:00", false},
      {"2026-00-10 10:00:00", false}, {"2026-01-01 24:00:00", false}, {"2026-01-01 10:60:00", false},
      {"2026-01-01 10:00:60", false}, {"2026-01-01 10:00", false},    {"2026-01-01 10:00:00x", false},
      {"2026-01-01T10:00:00", false}, {"", false},                     {"2026-1-1 10:00:00 ", false},
  };
  for (const Case& c : cases) {
    std::tm t{};
    EXPECT_EQ(qel::ParseCalendarTime(c.text, &t), c.ok) << c.text;
  }
  std::tm t{};
  ASSERT_TRUE(qel::ParseCalendarTime("2028-02-29 07:59:59", &t));
  ExpectCivil(t, {2028, 2, 29, 7, 59, 59, 2, 59});
}

TEST(WallClock, FixedClockStandsOrRunsOnItsSource) {
  const std::tm start = qel::CalendarTime(2027, 12, 31, 23, 59, 58);
  {
    qel::ScopedWallClock standing(start);
    ExpectCivil(qel::LocalTimeNow(), {2027, 12, 31, 23, 59, 58, 5, 364});
    standing.Set(qel::CalendarTime(2028, 2, 29, 8, 0, 0));
    ExpectCivil(qel::LocalTimeNow(), {2028, 2, 29, 8, 0, 0, 2, 59});
  }
  uint64_t ms = 5000;
  qel::ScopedWallClock running(start, [&ms] { return ms; });
  ExpectCivil(qel::LocalTimeNow(), {2027, 12, 31, 23, 59, 58, 5, 364});
  ms += 1999;  // whole seconds only
  ExpectCivil(qel::LocalTimeNow(), {2027, 12, 31, 23, 59, 59, 5, 364});
  ms += 1;
  ExpectCivil(qel::LocalTimeNow(), {2028, 1, 1, 0, 0, 0, 6, 0});
  running.Set(qel::CalendarTime(2028, 2, 28, 23, 59, 59));
  ms += 1000;
  ExpectCivil(qel::LocalTimeNow(), {2028, 2, 29, 0, 0, 0, 2, 59});
}

}  // namespace
