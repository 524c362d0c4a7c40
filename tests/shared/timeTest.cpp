#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "shared/src/time.h"

namespace {

// Central European rules written out, so the tests need no zone files.
const char* const berlin = "CET-1CEST,M3.5.0,M10.5.0/3";
const char* const newYork = "EST5EDT,M3.2.0,M11.1.0";

// Sets the local time zone for one test and restores the previous one afterwards.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    const char* old = getenv("TZ");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TimeZone() {
    if (hadOld_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool hadOld_;
  std::string old_;
};

// The UTC boundaries must not depend on the local zone, so every case runs in three zones.
TEST(TimeTest, UtcBoundariesAreStrictlyAfterTsInAnyZone) {
  static const struct {
    const char* text;
    int (*next)(int);
    int ts;
    int expected;
  } cases[] = {
      {"month of mid December", getNextMonthForTs, 1702641600, 1704067200},
      {"month of the last minute of December", getNextMonthForTs, 1735689540, 1735689600},
      {"month of exactly 1 December", getNextMonthForTs, 1701388800, 1704067200},
      {"month of the last minute of November", getNextMonthForTs, 1701388740, 1701388800},
      {"day of 31 December", getNextDayForTs, 1704045600, 1704067200},
      {"day of 28 February, leap year", getNextDayForTs, 1709114400, 1709164800},
      {"day of exactly midnight", getNextDayForTs, 1709251200, 1709337600},
      {"day of a spring daylight-saving day", getNextDayForTs, 1711886400, 1711929600},
      {"day of an autumn daylight-saving day", getNextDayForTs, 1729992600, 1730073600},
      {"year of mid year", getNextYearForTs, 1686821400, 1704067200},
      {"year of exactly 1 January", getNextYearForTs, 1704067200, 1735689600},
      {"minute of 59", getNextMinForTs, 59, 60},
      {"minute of 60", getNextMinForTs, 60, 120},
      {"minute of 120", getNextMinForTs, 120, 180},
      {"hour of 3599", getNextHourForTs, 3599, 3600},
      {"hour of 3600", getNextHourForTs, 3600, 7200},
      {"hour of 7200", getNextHourForTs, 7200, 10800},
  };
  for (const char* zone : {"UTC0", berlin, newYork}) {
    TimeZone tz(zone);
    for (const auto& c : cases) EXPECT_EQ(c.expected, c.next(c.ts)) << c.text << " in " << zone;
  }
}

TEST(TimeTest, LocalBoundariesUseTheDaylightSavingStateOfTs) {
  TimeZone tz(berlin);
  static const struct {
    const char* text;
    int (*start)(int);
    int ts;
    int expected;
  } cases[] = {
      {"day of exactly local midnight", getCurrentLocalDayForTs, 1705273200, 1705273200},
      {"day of a summer afternoon", getCurrentLocalDayForTs, 1720616400, 1720562400},
      {"month of a summer day", getCurrentLocalMonthForTs, 1720616400, 1719784800},
      {"year of a winter day", getCurrentLocalYearForTs, 1707562800, 1704063600},
      // 1 January is read with the summer-time flag: one hour before the real midnight.
      {"year of a summer day", getCurrentLocalYearForTs, 1720616400, 1704060000},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, c.start(c.ts)) << c.text;
}

TEST(TimeTest, AddToDateStepsKeepTheOffsetOfTs) {
  TimeZone tz(berlin);
  static const struct {
    const char* text;
    int ts;
    char unit;
    int amount;
    int expected;
  } cases[] = {
      {"an hour across the spring change", 1711843200, 'h', 1, 1711843200 + 3600},
      {"minus two hours", 1711843200, 'h', -2, 1711843200 - 7200},
      {"a day across the spring change", 1711796400, 'd', 1, 1711796400 + 86400},
      {"a day across the autumn change", 1729987200, 'd', 1, 1729987200 + 86400},
      {"31 January plus a month", 1675162800, 'm', 1, 1677841200},
      {"31 January plus a month, leap year", 1706698800, 'm', 1, 1709377200},
      {"a month back across the year", 1704884400, 'm', -1, 1702206000},
      {"29 February plus a year", 1709208000, 'y', 1, 1709208000 + 366 * 86400},
      {"an unknown unit", 1709208000, 'x', 5, 1709208000},
      {"a zero amount", 1709208000, 'd', 0, 1709208000},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, addToDate(c.ts, c.unit, c.amount)) << c.text;
}

TEST(TimeTest, NormaliseTmCarriesSingleFieldsIntoLargerOnes) {
  TimeZone tz(berlin);
  static const struct {
    const char* text;
    int year, mon, mday, hour;  // fields set, tm_year and tm_mon as in struct tm
    int eYear, eMon, eMday, eHour;
  } cases[] = {
      {"day 0 of March in a leap year", 124, 2, 0, 12, 124, 1, 29, 12},
      {"hour -1 of 1 January", 124, 0, 1, -1, 123, 11, 31, 23},
      {"month 12", 123, 12, 5, 8, 124, 0, 5, 8},
      {"a field already in range", 124, 6, 10, 15, 124, 6, 10, 15},
  };
  for (const auto& c : cases) {
    struct tm t = {};
    t.tm_year = c.year;
    t.tm_mon = c.mon;
    t.tm_mday = c.mday;
    t.tm_hour = c.hour;
    t.tm_isdst = -1;
    normaliseTm(&t);
    EXPECT_EQ(c.eYear, t.tm_year) << c.text;
    EXPECT_EQ(c.eMon, t.tm_mon) << c.text;
    EXPECT_EQ(c.eMday, t.tm_mday) << c.text;
    EXPECT_EQ(c.eHour, t.tm_hour) << c.text;
  }
}

// Every quarter hour of two days around each change, in two zones that change on other dates.
TEST(TimeTest, TimegmInvertsGmtimeAlsoOnDaylightSavingChangeDays) {
  static const int changeDays[] = {1711843200, 1729987200, 1710028800, 1730592000};
  for (const char* zone : {berlin, newYork}) {
    TimeZone tz(zone);
    for (int day : changeDays) {
      for (int x = day - 86400; x < day + 86400; x += 900) {
        time_t t = x;
        struct tm utc;
        gmtime_r(&t, &utc);
        ASSERT_EQ(x, kavrin::timegm(&utc)) << zone << " " << x;
      }
    }
  }
}

TEST(TimeTest, TimegmCarriesOutOfRangeFields) {
  TimeZone tz(berlin);
  time_t t = 1702641600;  // 15 December 2023 12:00 UTC
  struct tm utc;
  gmtime_r(&t, &utc);
  utc.tm_mon += 1;
  EXPECT_EQ(1705320000, kavrin::timegm(&utc));  // 15 January 2024 12:00 UTC
}

TEST(TimeTest, GetTimeReadsTheSystemClock) {
  int before = static_cast<int>(time(nullptr));
  int now = getTime();
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 2);
}

}  // namespace
