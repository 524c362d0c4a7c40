#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "shared/src/time.h"
#include "tests/support/testTime.h"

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
    readTimeZoneAgain();
  }
  ~TimeZone() {
    if (hadOld_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    readTimeZoneAgain();
  }

 private:
  bool hadOld_;
  std::string old_;
};

// The UTC boundaries must not depend on the local zone, so every case runs in three zones.
TEST(TimeTest, UtcBoundariesAreStrictlyAfterTsInAnyZone) {
  static const struct {
    const char* text;
    long long (*next)(long long);
    long long ts;
    long long expected;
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
      {"minute across 2^31 seconds", getNextMinForTs, 2147483640, 2147483700},
      {"minute of the last second of 32 bits", getNextMinForTs, 2147483647, 2147483700},
      {"hour across 2^31 seconds", getNextHourForTs, 2147482800, 2147486400},
      {"day of the last second of 32 bits", getNextDayForTs, 2147483647, 2147558400},
      {"month of the last second of 32 bits", getNextMonthForTs, 2147483647, 2148595200},
      {"day of the last second of 9999", getNextDayForTs, TS_MAX, TS_MAX + 1},
      {"month of mid December 9999", getNextMonthForTs, 253400875200, TS_MAX + 1},
      {"year of mid 9999", getNextYearForTs, 253386403200, TS_MAX + 1},
      {"minute of the last second of 9999", getNextMinForTs, TS_MAX, TS_MAX + 1},
  };
  for (const char* zone : {"UTC0", berlin, newYork}) {
    TimeZone tz(zone);
    for (const auto& c : cases) EXPECT_EQ(c.expected, c.next(c.ts)) << c.text << " in " << zone;
  }
}

// A time of a next run passes 2^31 seconds, and is held at the largest 64-bit time rather than
// wrapped.
TEST(TimeTest, AddSecondsHoldsAtTheLargestTime) {
  static const struct {
    long long ts;
    int seconds;
    long long expected;
  } cases[] = {{100, 10, 110},
               {2147483640, 10, 2147483650},
               {2147483647, 2147483647, 4294967294},
               {LLONG_MAX - 5, 10, LLONG_MAX},
               {-10, 5, -5}};
  for (const auto& c : cases) EXPECT_EQ(c.expected, addSeconds(c.ts, c.seconds)) << c.ts;
}

// Each boundary is the zone's own midnight, read with the offset the zone has then: on the
// change days, and for a month or year that began in the other daylight-saving state.
TEST(TimeTest, LocalBoundariesAreTheZonesMidnights) {
  static const struct {
    const char* text;
    const char* zone;
    long long (*boundary)(long long);
    long long ts;
    long long expected;
  } cases[] = {
      {"day of exactly local midnight", berlin, getCurrentLocalDayForTs, 1705273200, 1705273200},
      {"day of a summer afternoon", berlin, getCurrentLocalDayForTs, 1720616400, 1720562400},
      {"month of a summer day", berlin, getCurrentLocalMonthForTs, 1720616400, 1719784800},
      {"year of a winter day", berlin, getCurrentLocalYearForTs, 1707562800, 1704063600},
      {"year of a summer day", berlin, getCurrentLocalYearForTs, 1720616400, 1704063600},
      {"month of 31 March, begun in winter", berlin, getCurrentLocalMonthForTs,
       utc(2027, 3, 31, 12), utc(2027, 2, 28, 23)},
      {"day of the spring change", berlin, getCurrentLocalDayForTs, utc(2027, 3, 28, 10),
       utc(2027, 3, 27, 23)},
      {"next day of the spring change", berlin, getNextLocalDayForTs, utc(2027, 3, 28, 10),
       utc(2027, 3, 28, 22)},
      {"day of the autumn change", berlin, getCurrentLocalDayForTs, utc(2027, 10, 31, 10),
       utc(2027, 10, 30, 22)},
      {"next day of the autumn change", berlin, getNextLocalDayForTs, utc(2027, 10, 31, 10),
       utc(2027, 10, 31, 23)},
      {"next day of exactly local midnight", berlin, getNextLocalDayForTs, utc(2027, 3, 27, 23),
       utc(2027, 3, 28, 22)},
      {"next month of a winter day", berlin, getNextLocalMonthForTs, utc(2027, 3, 15),
       utc(2027, 3, 31, 22)},
      {"next month of December", berlin, getNextLocalMonthForTs, utc(2027, 12, 15),
       utc(2027, 12, 31, 23)},
      {"next year of a summer day", berlin, getNextLocalYearForTs, utc(2027, 7, 1),
       utc(2027, 12, 31, 23)},
      {"day of the spring change", "America/Los_Angeles", getCurrentLocalDayForTs,
       utc(2027, 3, 14, 19), utc(2027, 3, 14, 8)},
      {"next day of the spring change", "America/Los_Angeles", getNextLocalDayForTs,
       utc(2027, 3, 14, 19), utc(2027, 3, 15, 7)},
      {"day of the autumn change", "America/Los_Angeles", getCurrentLocalDayForTs,
       utc(2027, 11, 7, 20), utc(2027, 11, 7, 7)},
      {"next day of the autumn change", "America/Los_Angeles", getNextLocalDayForTs,
       utc(2027, 11, 7, 20), utc(2027, 11, 8, 8)},
      {"next year in the evening of 31 December", "America/Los_Angeles", getNextLocalYearForTs,
       utc(2028, 1, 1, 5), utc(2028, 1, 1, 8)},
      {"day of the last second of 32 bits", berlin, getCurrentLocalDayForTs, 2147483647,
       utc64(2038, 1, 18, 23)},
      {"next month of the last second of 32 bits", "America/Los_Angeles", getNextLocalMonthForTs,
       2147483647, utc64(2038, 2, 1, 8)},
      {"year of a summer day in 9999", berlin, getCurrentLocalYearForTs, utc64(9999, 7, 1),
       utc64(9998, 12, 31, 23)},
      {"next year of a summer day in 9999", berlin, getNextLocalYearForTs, utc64(9999, 7, 1),
       utc64(9999, 12, 31, 23)},
      {"next day of the last day of 9999", "America/Los_Angeles", getNextLocalDayForTs,
       utc64(9999, 12, 31, 12), utc64(10000, 1, 1, 8)},
      // The clocks skip midnight there: the day starts at 01:00.
      {"day whose midnight is skipped", "America/Santiago", getCurrentLocalDayForTs,
       utc(2026, 9, 6, 15), utc(2026, 9, 6, 4)},
      {"next day of the day before", "America/Santiago", getNextLocalDayForTs, utc(2026, 9, 5, 15),
       utc(2026, 9, 6, 4)},
  };
  for (const auto& c : cases) {
    TimeZone tz(c.zone);
    EXPECT_EQ(c.expected, c.boundary(c.ts)) << c.text << " in " << c.zone;
  }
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
  long long before = time(nullptr);
  long long now = getTime();
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 2);
}

}  // namespace

// A name reaches the file system only in the form of the zoneinfo database's names.
TEST(TimeTest, ZoneNamesAreThoseOfTheZoneinfoDatabase) {
  static const struct {
    const char* name;
    int valid;
  } cases[] = {
      {"Europe/Berlin", 1},
      {"America/Los_Angeles", 1},
      {"America/Argentina/Buenos_Aires", 1},
      {"UTC", 1},
      {"Etc/GMT-14", 1},
      {"", 0},
      {"Europe", 0},          // a folder of zones
      {"Europe/", 0},
      {"Mars/Olympus", 0},
      {"europe/berlin", 0},   // the names are case-sensitive
      {"zone.tab", 0},        // a table of the folder
      {"../../../etc/passwd", 0},
      {"Europe/../UTC", 0},
      {"/usr/share/zoneinfo/UTC", 0},
      {"Europe//Berlin", 0},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 0},  // a rule, not a name
      {"Europe/Berlin ", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.valid, timeZoneNameIsValid(c.name)) << c.name;
  EXPECT_EQ(0, timeZoneNameIsValid(nullptr));
}

TEST(TimeTest, UseTimeZoneMakesTheNamedZoneLocalAndNamesIt) {
  TimeZone tz("UTC0");
  EXPECT_EQ(0, useTimeZone("Mars/Olympus"));
  EXPECT_EQ(utc(2027, 7, 1), getCurrentLocalDayForTs(utc(2027, 7, 1, 12)));
  EXPECT_EQ(1, useTimeZone(""));
  EXPECT_EQ(utc(2027, 7, 1), getCurrentLocalDayForTs(utc(2027, 7, 1, 12)));
  ASSERT_EQ(1, useTimeZone("Pacific/Kiritimati"));
  EXPECT_STREQ("Pacific/Kiritimati", getTimeZoneName());
  EXPECT_EQ(utc(2027, 7, 1, 10), getCurrentLocalDayForTs(utc(2027, 7, 1, 12)));
}

namespace {

// Fields of the kept offsets against the C library's own, every 3 hours 17 minutes from 1970 to
// 2040 and about 9999, and every local midnight of those years against mktime, as fields and as
// the start of the day of a time in it and of the day after the second before it: in zones with
// changes at and across midnight, a skipped day (Apia, 2011), half-hour and negative daylight
// saving, and a rule without a zone file.
TEST(TimeTest, KeptOffsetsGiveTheCLibrarysFieldsAndMidnights) {
  auto same = [](const struct tm& a, const struct tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
           a.tm_hour == b.tm_hour && a.tm_min == b.tm_min && a.tm_sec == b.tm_sec &&
           a.tm_wday == b.tm_wday && a.tm_yday == b.tm_yday && a.tm_isdst == b.tm_isdst &&
           a.tm_gmtoff == b.tm_gmtoff;
  };
  for (const char* zone :
       {"Europe/Berlin", "America/Los_Angeles", "America/Santiago", "Pacific/Apia",
        "Australia/Lord_Howe", "Europe/Dublin", "America/Havana", "Asia/Tehran", "UTC", berlin}) {
    TimeZone tz(zone);
    int mismatches = 0;
    for (long long span : {0LL, 253370764800LL - 86400LL * 366 * 3}) {
      for (long long t = 3 * 86400 + span; t < 2208988800LL + span && mismatches < 5;
           t += 3 * 3600 + 17 * 60) {
        time_t at = t;
        struct tm expected;
        localtime_r(&at, &expected);
        if (!same(expected, getLocalFields(t))) mismatches++;
        if (expected.tm_hour > 2) continue;
        struct tm midnight = expected;
        midnight.tm_hour = midnight.tm_min = midnight.tm_sec = 0;
        midnight.tm_isdst = -1;
        struct tm ours = midnight;
        struct tm theirs = midnight;
        long long start = getLocalTime(&ours);
        if (start != mktime(&theirs) || !same(ours, theirs)) mismatches++;
        if (getCurrentLocalDayForTs(t) != start) mismatches++;
        if (getNextLocalDayForTs(start - 1) != start) mismatches++;
      }
    }
    EXPECT_EQ(0, mismatches) << zone;
  }
}

// Fields marked with their daylight-saving state name the time of that state: the two 02:30 of
// the night Berlin's clocks go back, and the fields of every 3 hours 17 minutes from 1970 to
// 2040 read back to a time with those fields and that state. Its own test, as each call that
// falls back to mktime moves what mktime guesses for the midnights the clocks pass twice.
TEST(TimeTest, MarkedFieldsGiveTheTimeOfTheirState) {
  {
    TimeZone tz("Europe/Berlin");
    for (int isdst : {1, 0}) {
      struct tm fields = calendarFields(2024, 10, 27, 2, 30, 0);
      fields.tm_isdst = isdst;
      EXPECT_EQ(isdst ? utc(2024, 10, 27, 0, 30) : utc(2024, 10, 27, 1, 30),
                getLocalTimeInState(&fields));
      EXPECT_EQ(isdst, fields.tm_isdst);
    }
  }
  for (const char* zone : {"Europe/Berlin", "America/Havana", "Australia/Lord_Howe", "Asia/Tehran",
                           "Europe/Dublin", berlin}) {
    TimeZone tz(zone);
    int mismatches = 0;
    for (long long t = 3 * 86400; t < 2208988800LL && mismatches < 5; t += 3 * 3600 + 17 * 60) {
      struct tm expected = getLocalFields(t);
      struct tm marked = expected;
      struct tm back = getLocalFields(getLocalTimeInState(&marked));
      if (back.tm_isdst != expected.tm_isdst || back.tm_mday != expected.tm_mday ||
          back.tm_hour != expected.tm_hour || back.tm_min != expected.tm_min ||
          marked.tm_gmtoff != back.tm_gmtoff) {
        mismatches++;
      }
    }
    EXPECT_EQ(0, mismatches) << zone;
  }
}

}  // namespace
