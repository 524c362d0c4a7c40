// Where an alert's window ends and where its total is expected to be then.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "shared/src/db.h"
#include "shared/src/storedTotals.h"
#include "shared_client/src/alertWindow.h"
#include "tests/support/testDb.h"
#include "tests/support/testTime.h"

namespace {

const uint64_t MB = 1000000;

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
  alert->filter = 1;
  alert->amount = amount;
  alert->bound = makeDateCriteria(bound.yr, bound.mn, bound.dy, bound.wk, bound.hr);
  return alert;
}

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
  void addHours(int from, int to, Rate rate, int filter = 1) {
    std::string sql = "INSERT INTO data (ts, dr, vl, fl) VALUES ";
    for (int h = from; h < to; h += 3600) {
      if (h != from) sql += ",";
      sql += "(" + std::to_string(h + 3600) + ",3600," + std::to_string(rate(h)) + "," +
             std::to_string(filter) + ")";
    }
    ASSERT_TRUE(db.exec(sql));
  }
  void addRow(int ts, int dr, uint64_t vl, int filter = 1) {
    ASSERT_TRUE(db.exec("INSERT INTO data (ts, dr, vl, fl) VALUES (" + std::to_string(ts) + "," +
                        std::to_string(dr) + "," + std::to_string(vl) + "," +
                        std::to_string(filter) + ")"));
  }

  TestDb db;
};

// Weekday evenings from 18:00 are busy, every other hour is quiet.
uint64_t eveningRhythm(int hourStart) {
  time_t t = hourStart;
  struct tm fields;
  localtime_r(&t, &fields);
  bool weekday = fields.tm_wday >= 1 && fields.tm_wday <= 5;
  return weekday && fields.tm_hour >= 18 ? 100 * MB : 1 * MB;
}

}  // namespace

TEST_F(AlertWindowTest, WindowsEndWhereTheNextOneStartsAcrossDaylightSaving) {
  setTimeZone("Europe/Berlin");  // summer time from 30 March 2025 02:00 CET to 26 October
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
  setTimeZone("<+03>-3");
  const int now = local(2025, 3, 12, 12);  // a Wednesday, five weeks into the history
  const int end = local(2025, 4, 1);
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
  EXPECT_EQ(1, w.forecastKnown);
  // 12 to 31 March.
  EXPECT_EQ(56 * MB / 20, w.perDayLeft);
  // A limit that the expected total meets exactly at the end of the quiet hours is reached then.
  alert->amount = current + 6 * MB;
  EXPECT_EQ(local(2025, 3, 12, 18), windowOf(alert.get(), now).crossAt);

  // Counting only weekday evenings, the quiet hours neither count nor are expected.
  appendDateCriteria(&alert->periods, makeDateCriteria("*", "*", "*", "1-5", "18-23"));
  uint64_t evenings = 0;
  for (int h = local(2025, 3, 1); h < end; h += 3600) {
    if (eveningRhythm(h) == 100 * MB) evenings += 100 * MB;
  }
  w = windowOf(alert.get(), now);
  EXPECT_EQ(evenings, w.forecast);
}

// The hours of the week are local ones: once the clocks go forward, the busy evenings come an
// hour earlier in elapsed time, and so do the hours expected to be busy.
TEST_F(AlertWindowTest, ForecastFollowsTheLocalHoursAcrossADaylightSavingChange) {
  setTimeZone("CET-1CEST,M3.5.0,M10.5.0/3");
  const int now = local(2025, 3, 28, 12);  // a Friday; the clocks go forward on Sunday
  const int end = local(2025, 4, 1);
  addHours(now - 35 * 86400, now, eveningRhythm);
  uint64_t expected = 0;
  for (int h = local(2025, 3, 1); h < end; h += 3600) expected += eveningRhythm(h);
  AlertList alert(makeAlert({"*", "*", "1", "*", "0"}, 1000000 * MB));
  EXPECT_EQ(expected, windowOf(alert.get(), now).forecast);
}

TEST_F(AlertWindowTest, WithoutEarlierHistoryTheWindowsOwnRateIsExtended) {
  setTimeZone("<+03>-3");
  const int start = local(2025, 3, 1);
  const int now = local(2025, 3, 3, 6);
  addHours(start, now, [](int) { return 10 * MB; });
  AlertList alert(makeAlert({"*", "*", "1", "*", "0"}, 100000 * MB));
  AlertWindow w = windowOf(alert.get(), now);
  EXPECT_EQ(54 * 10 * MB, w.current);
  EXPECT_EQ(31 * 24 * 10 * MB, w.forecast);
}

// What is left of the limit is spread over the days left in the window, the current one counted
// whole, in local days whatever their length.
TEST_F(AlertWindowTest, TheRestOfTheLimitIsSpreadOverTheDaysLeftInTheWindow) {
  setTimeZone("Europe/Berlin");  // 23 hours on 30 March 2025, 25 hours on 26 October
  const Pattern daily = {"*", "*", "*", "*", "0"};
  const Pattern fromSix = {"*", "*", "*", "*", "6"};
  const Pattern weekly = {"*", "*", "*", "1", "0"};
  const Pattern monthly = {"*", "*", "1", "*", "0"};
  static const struct {
    const char* text;
    Pattern bound;
    int now;
    uint64_t days;
  } cases[] = {
      {"a daily window in the evening", daily, local(2025, 3, 12, 20, 40), 1},
      {"a daily window at its first second", daily, local(2025, 3, 12), 1},
      {"a day from 06:00, at 20:00", fromSix, local(2025, 3, 12, 20), 1},
      {"a day from 06:00, at 05:00", fromSix, local(2025, 3, 13, 5), 1},
      {"a week from Monday, on Wednesday", weekly, local(2025, 3, 12, 12), 5},
      {"a week on its last day, Sunday", weekly, local(2025, 3, 16, 23, 59), 1},
      {"a week across the spring change", weekly, local(2025, 3, 29, 12), 2},
      {"a month on the 12th", monthly, local(2025, 3, 12, 12), 20},
      {"a month on its last day", monthly, local(2025, 3, 31, 8), 1},
      {"a month on its day of 23 hours", monthly, local(2025, 3, 30, 1), 2},
      {"a month on its day of 25 hours", monthly, local(2025, 10, 26, 0, 30), 6},
      {"a month at the last day's first second", monthly, local(2025, 10, 31), 1},
  };
  const uint64_t limit = 840 * MB;
  for (const auto& c : cases) {
    AlertList alert(makeAlert(c.bound, limit));
    AlertWindow w = windowOf(alert.get(), c.now);
    ASSERT_GT(w.windowEnd, c.now) << c.text;
    EXPECT_EQ(0u, w.current) << c.text;
    EXPECT_EQ(limit / c.days, w.perDayLeft) << c.text;
  }
  // 0.24 of 1 GB left of a daily window late in the evening is 0.24 GB a day.
  addRow(local(2025, 3, 12, 20), 3600, 760 * MB);
  AlertList alert(makeAlert(daily, 1000 * MB));
  EXPECT_EQ(240 * MB, windowOf(alert.get(), local(2025, 3, 12, 20, 40)).perDayLeft);
}

// Less than a day of the filter's history foretells nothing: the forecast is not known, and
// holds what was counted so far with no crossing of the limit.
TEST_F(AlertWindowTest, AForecastNeedsADayOfHistory) {
  setTimeZone("<+03>-3");
  const int now = local(2025, 3, 12, 12, 10);
  static const struct {
    const char* text;
    int firstHour;  // hour rows of 10 MB from here to the current hour; 0: none
    int known;
  } cases[] = {
      {"ten minutes", 0, 0},
      {"23 hours and ten minutes", local(2025, 3, 11, 13), 0},
      {"a day and ten minutes", local(2025, 3, 11, 12), 1},
  };
  int filter = 0;
  for (const auto& c : cases) {
    ++filter;  // the forecast's history is kept per filter and hour
    if (c.firstHour)
      addHours(
          c.firstHour, local(2025, 3, 12, 12), [](int) { return 10 * MB; }, filter);
    addRow(now, 600, 10 * MB, filter);
    AlertList alert(makeAlert({"*", "*", "*", "*", "0"}, 200 * MB));
    alert->filter = filter;
    AlertWindow w = windowOf(alert.get(), now);
    EXPECT_EQ(c.known, w.forecastKnown) << c.text;
    if (c.known) {
      EXPECT_GT(w.forecast, w.current) << c.text;
      EXPECT_NE(0, w.crossAt) << c.text;
    } else {
      EXPECT_EQ(w.current, w.forecast) << c.text;
      EXPECT_EQ(0, w.crossAt) << c.text;
    }
  }
}

// Two quiet days of history, then a burst in the first ten minutes of the month: the hours of
// the week the history does not hold yet expect the history's hourly mean, not the burst's rate.
TEST_F(AlertWindowTest, AWindowOfLessThanADayIsNotExtrapolated) {
  setTimeZone("<+03>-3");
  const int start = local(2025, 3, 1);
  const int now = local(2025, 3, 1, 0, 10);
  addHours(start - 2 * 86400, start, [](int) { return 1 * MB; });
  addRow(now, 600, 100 * MB);
  AlertList alert(makeAlert({"*", "*", "1", "*", "0"}, 100000 * MB));
  AlertWindow w = windowOf(alert.get(), now);
  EXPECT_EQ(1, w.forecastKnown);
  EXPECT_EQ(100 * MB, w.current);
  // 50 minutes of the first hour, then the 743 hours left of March, at 1 MB an hour.
  EXPECT_NEAR(100e6 + 1e6 * 50 / 60 + 743e6, static_cast<double>(w.forecast), 1);
}

TEST_F(AlertWindowTest, AnAlertOverItsLimitHasNothingLeft) {
  setTimeZone("<+03>-3");
  const int now = local(2025, 3, 10);
  addHours(local(2025, 3, 1), now, [](int) { return 10 * MB; });
  AlertList alert(makeAlert({"*", "*", "1", "*", "0"}, 100 * MB));
  AlertWindow w = windowOf(alert.get(), now);
  EXPECT_EQ(0u, w.perDayLeft);
  EXPECT_EQ(0, w.crossAt);
  EXPECT_GT(w.forecast, w.current);

  // A bound that never matched has no window at all.
  AlertList never(makeAlert({"2030", "*", "1", "*", "0"}, 100 * MB));
  EXPECT_EQ(0, getAlertWindow(never.get(), now, &w));
  EXPECT_EQ(-1, w.windowStart);
  EXPECT_EQ(0u, w.current);
  EXPECT_EQ(0, w.windowEnd);
}

// The current hour's stored bucket stands for its samples only while none lies after now: one
// sample later than now keeps the window to the samples up to now, for one window and for many
// read together, without the stored totals and over them (built once, then kept by triggers).
TEST_F(AlertWindowTest, AWindowCountsTheSamplesUpToNow) {
  setTimeZone("UTC0");
  const int monthStart = local(2025, 3, 1);
  const int now = local(2025, 3, 10) + 1800;
  struct Case {
    bool storedTotals;
    bool sampleAfterNow;
  } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "stored " << c.storedTotals << " later " << c.sampleAfterNow);
    ASSERT_TRUE(db.exec("DELETE FROM data"));
    addRow(monthStart, 60, 1 * MB);  // ends at the window's start: the month before
    addRow(monthStart + 60, 60, 2 * MB);
    addRow(now - 600, 60, 4 * MB);
    addRow(now, 60, 8 * MB);  // ends at now: counted
    addRow(now - 60, 60, 16 * MB, 2);
    if (c.sampleAfterNow) addRow(now + 60, 60, 32 * MB);
    if (c.storedTotals) {
      ASSERT_EQ(1, ensureStoredTotals());
    }
    AlertList one(makeAlert({"*", "*", "1", "*", "0"}, 100 * MB));
    AlertList other(makeAlert({"*", "*", "1", "*", "0"}, 100 * MB));
    other->filter = 2;
    EXPECT_EQ(14 * MB, windowOf(one.get(), now).current);
    const Alert* alerts[] = {one.get(), other.get()};
    AlertWindow windows[2];
    int found[2];
    getAlertWindows(alerts, 2, now, windows, found);
    EXPECT_EQ(1, found[0]);
    EXPECT_EQ(14 * MB, windows[0].current);
    EXPECT_EQ(16 * MB, windows[1].current);
    EXPECT_EQ(windowOf(one.get(), now).forecast, windows[0].forecast);
  }
}

TEST_F(AlertWindowTest, EarlierWindowsStartWhereTheirBoundMatchedBefore) {
  setTimeZone("Europe/Berlin");
  const int now = utc(2025, 3, 10, 12);
  static const struct {
    const char* text;
    Pattern bound;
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
