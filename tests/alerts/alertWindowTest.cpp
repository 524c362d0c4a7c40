// Where an alert's window ends and where its total is expected to be then.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "shared/src/db.h"
#include "shared_client/src/clientAlert.h"
#include "tests/support/testDb.h"
#include "tests/support/testTime.h"

namespace {

const uint64_t MB = 1000000;

// The arguments of makeDateCriteria in their order; {"*", "*", "1", "*", "0"} matches midnight on
// the first of each month.
struct Pattern {
  const char* yr;
  const char* mn;
  const char* dy;
  const char* wk;
  const char* hr;
};

Alert* makeAlert(const Pattern& bound, uint64_t amount) {
  Alert* alert = allocAlert();
  setAlertName(alert, "Quota");
  // The same filter id that addHours writes, so the rows count for this alert.
  alert->filter = 1;
  alert->amount = amount;
  alert->bound = makeDateCriteria(bound.yr, bound.mn, bound.dy, bound.wk, bound.hr);
  return alert;
}

// Drops the result of getAlertWindow, so it suits alerts that are expected to have a window; the
// bound that never matched is tested by a direct call.
AlertWindow windowOf(const Alert* alert, int now) {
  AlertWindow w;
  getAlertWindow(alert, now, &w);
  return w;
}

class AlertWindowTest : public testing::Test {
 protected:
  void SetUp() override { openDb(); }
  void TearDown() override { closeDb(); }

  // One hour row for every hour in [from, to), of the bytes that rate gives its local start.
  template <typename Rate>
  void addHours(int from, int to, Rate rate) {
    std::string sql = "INSERT INTO data (ts, dr, vl, fl) VALUES ";
    for (int h = from; h < to; h += 3600) {
      if (h != from) sql += ",";
      // A sample is stored under the end of its hour, while rate is asked for the start: the hour
      // from 17:00 to 18:00 has ts 18:00 and the amount of 17:00.
      sql += "(" + std::to_string(h + 3600) + ",3600," + std::to_string(rate(h)) + ",1)";
    }
    ASSERT_TRUE(db.exec(sql));
  }

  TestDb db;
};

// Weekday evenings from 18:00 are busy, every other hour is quiet.
uint64_t eveningRhythm(int hourStart) {
  time_t t = hourStart;
  struct tm fields;
  // Uses the zone of the process, so a test has to call setTimeZone before it builds its rows or
  // its expected sums.
  localtime_r(&t, &fields);
  bool weekday = fields.tm_wday >= 1 && fields.tm_wday <= 5;
  return weekday && fields.tm_hour >= 18 ? 100 * MB : 1 * MB;
}

}  // namespace

TEST_F(AlertWindowTest, WindowsEndWhereTheNextOneStartsAcrossDaylightSaving) {
  setTimeZone("Europe/Berlin");  // summer time from 30 March 2025 02:00 CET to 26 October
  // Expected times are in UTC, so a change of the clock shows as a shifted hour. March starts at
  // 00:00 CET, 23:00 UTC the day before, and ends at 00:00 CEST, 22:00 UTC, which makes 743 hours
  // instead of 744. For the sliding bounds the end is the moment when the start moves on, not the
  // start plus the length: the seven-day window seen on 2 April ends at the next midnight.
  static const struct {
    const char* text;
    Pattern bound;
    int now;
    int start;
    int end;  // 0: no further window
  } cases[] = {
      {"a month that loses an hour",
       {"*", "*", "1", "*", "0"},
       utc(2025, 3, 10, 12),
       utc(2025, 2, 28, 23),
       utc(2025, 3, 31, 22)},
      {"the day of the change",
       {"*", "*", "*", "*", "0"},
       utc(2025, 3, 30, 5),
       utc(2025, 3, 29, 23),
       utc(2025, 3, 30, 22)},
      {"the first of the two 02:00 hours",
       {"*", "*", "*", "*", "*"},
       utc(2025, 10, 26, 0, 44),
       utc(2025, 10, 26, 0),
       utc(2025, 10, 26, 1)},
      {"a week from winter into summer time",
       {"*", "*", "*", "1", "0"},
       utc(2025, 3, 26, 10),
       utc(2025, 3, 23, 23),
       utc(2025, 3, 30, 22)},
      {"the last seven days move at midnight",
       {"*", "*", "-7", "*", "0"},
       utc(2025, 4, 2, 10),
       utc(2025, 3, 25, 23),
       utc(2025, 4, 2, 22)},
      {"the current hour moves each hour",
       {"*", "*", "*", "*", "-0"},
       utc(2025, 3, 10, 12, 30),
       utc(2025, 3, 10, 12),
       utc(2025, 3, 10, 13)},
      {"29 February comes back in four years",
       {"*", "2", "29", "*", "0"},
       utc(2025, 3, 1),
       utc(2024, 2, 28, 23),
       utc(2028, 2, 28, 23)},
      {"a start that never comes again",
       {"2025", "3", "1", "*", "0"},
       utc(2025, 7, 1),
       utc(2025, 2, 28, 23),
       0},
  };
  for (const auto& c : cases) {
    AlertList alert(makeAlert(c.bound, 100));
    AlertWindow w = windowOf(alert.get(), c.now);
    EXPECT_EQ(c.start, w.windowStart) << c.text;
    EXPECT_EQ(c.end, w.windowEnd) << c.text;
  }
  // The alert's own bound keeps its relative items for the next evaluation.
  AlertList relative(makeAlert({"*", "*", "-7", "*", "0"}, 100));
  windowOf(relative.get(), utc(2025, 4, 2, 10));
  EXPECT_EQ(1, relative->bound->dy->relative);
}

TEST_F(AlertWindowTest, ForecastFollowsTheHoursOfTheWeek) {
  // POSIX zone texts count westwards, so this is a fixed three hours ahead of UTC; without clock
  // changes every day has 86400 seconds.
  setTimeZone("<+03>-3");
  const int now = local(2025, 3, 12, 12);  // a Wednesday, five weeks into the history
  const int end = local(2025, 4, 1);
  // 35 days hold each hour of the week five times with the same amount, so the forecast can be
  // compared for equality. The rows begin on 5 February, and those before 1 March are history
  // only, not part of the current total.
  addHours(now - 35 * 86400, now, eveningRhythm);
  uint64_t current = 0;
  for (int h = local(2025, 3, 1); h < now; h += 3600) current += eveningRhythm(h);
  uint64_t expected = current;
  for (int h = now; h < end; h += 3600) expected += eveningRhythm(h);

  // Six quiet hours until 18:00, then half of the first busy hour reaches the limit.
  const uint64_t limit = current + 6 * MB + 50 * MB;
  AlertList alert(makeAlert({"*", "*", "1", "*", "0"}, limit));
  AlertWindow w = windowOf(alert.get(), now);
  EXPECT_EQ(current, w.current);
  EXPECT_EQ(expected, w.forecast);
  EXPECT_EQ(local(2025, 3, 12, 18, 30), w.crossAt);
  // The limit leaves 56 MB for the 19.5 days from 12 March 12:00 to 1 April, about 2.87 MB a day.
  EXPECT_EQ(static_cast<uint64_t>(56.0 * MB * 86400 / (end - now)), w.perDayLeft);

  // Counting only weekday evenings, the quiet hours neither count nor are expected.
  appendDateCriteria(&alert->periods, makeDateCriteria("*", "*", "*", "1-5", "18-23"));
  // Past and coming evenings together: March 2025 has 21 weekdays with 6 busy hours each, so 126
  // hours or 12600 MB.
  uint64_t evenings = 0;
  for (int h = local(2025, 3, 1); h < end; h += 3600) {
    if (eveningRhythm(h) == 100 * MB) evenings += 100 * MB;
  }
  w = windowOf(alert.get(), now);
  EXPECT_EQ(evenings, w.forecast);
}

TEST_F(AlertWindowTest, WithoutEarlierHistoryTheWindowsOwnRateIsExtended) {
  setTimeZone("<+03>-3");
  const int start = local(2025, 3, 1);
  const int now = local(2025, 3, 3, 6);
  // The history starts with the window itself, so there is no earlier week to take a rhythm from.
  addHours(start, now, [](int) { return 10 * MB; });
  AlertList alert(makeAlert({"*", "*", "1", "*", "0"}, 100000 * MB));
  AlertWindow w = windowOf(alert.get(), now);
  // Two days and six hours are 54 hours; the other 690 hours of March at the same 10 MB bring the
  // forecast to 744 hours.
  EXPECT_EQ(54 * 10 * MB, w.current);
  EXPECT_EQ(31 * 24 * 10 * MB, w.forecast);
}

TEST_F(AlertWindowTest, AnAlertOverItsLimitHasNothingLeft) {
  setTimeZone("<+03>-3");
  const int now = local(2025, 3, 10);
  // Nine days at 10 MB an hour make 2160 MB, far above the limit of 100 MB.
  addHours(local(2025, 3, 1), now, [](int) { return 10 * MB; });
  AlertList alert(makeAlert({"*", "*", "1", "*", "0"}, 100 * MB));
  AlertWindow w = windowOf(alert.get(), now);
  EXPECT_EQ(0u, w.perDayLeft);
  EXPECT_EQ(0, w.crossAt);
  // Being over the limit does not stop the forecast, which still grows until the window ends.
  EXPECT_GT(w.forecast, w.current);

  // A bound that never matched has no window at all.
  AlertList never(makeAlert({"2030", "*", "1", "*", "0"}, 100 * MB));
  // w still holds the window of the alert before, so the checks below also show that a call
  // without a match overwrites the record.
  EXPECT_EQ(0, getAlertWindow(never.get(), now, &w));
  EXPECT_EQ(-1, w.windowStart);
  EXPECT_EQ(0u, w.current);
  EXPECT_EQ(0, w.windowEnd);
}

TEST_F(AlertWindowTest, EarlierWindowsStartWhereTheirBoundMatchedBefore) {
  setTimeZone("Europe/Berlin");
  const int now = utc(2025, 3, 10, 12);
  static const struct {
    const char* text;
    Pattern bound;
    // Counts the current window as the first: from 10 March, 3 monthly windows are March, February
    // and January, so the start is midnight of 1 January, 23:00 UTC on 31 December.
    int count;
    int start;  // -1: not that many windows
  } cases[] = {
      {"this month", {"*", "*", "1", "*", "0"}, 1, utc(2025, 2, 28, 23)},
      {"three months back into the previous year",
       {"*", "*", "1", "*", "0"},
       3,
       utc(2024, 12, 31, 23)},
      {"two weeks of Mondays", {"*", "*", "*", "1", "0"}, 2, utc(2025, 3, 2, 23)},
      // The window before a sliding one is the one current in its last second, on 2 March.
      {"sliding seven days, twice", {"*", "*", "-7", "*", "0"}, 2, utc(2025, 2, 22, 23)},
      {"a one-off start has no window before it", {"2025", "3", "1", "*", "0"}, 2, -1},
      {"no window is asked for", {"*", "*", "1", "*", "0"}, 0, -1},
  };
  for (const auto& c : cases) {
    AlertList alert(makeAlert(c.bound, 100));
    EXPECT_EQ(c.start, getAlertWindowsStart(alert.get(), now, c.count)) << c.text;
  }
}
