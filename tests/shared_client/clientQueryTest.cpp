/*
 * Stores samples with known times and amounts, asks getQueryValues for a range, a grouping and a
 * filter, and compares the resulting list with rows worked out by hand. A row reads as end time,
 * length in seconds, amount and filter, so a bucket covers the seconds after its start up to and
 * including its end. The tests build on each other's rules: clamping to the stored data first,
 * then cutting at hour, local midnight, month or year edges, then leaving out empty buckets. Time
 * zones are set before any local time is computed, because the expected edges depend on them.
 */
#include <gtest/gtest.h>

#include "shared_client/src/clientQuery.h"
#include "tests/shared_client/usageDb.h"

namespace {

const int H10 = utc(2026, 3, 10, 10);  // 10:00 UTC
const int HOUR = 3600;

// Filter 1 from 10:30 to 15:00 with a gap from 13:00 to 15:00; filter 2 beside it.
class ClientQueryTest : public UsageDbTest {
 protected:
  // The base SetUp has to run first, since addSample writes to the database it prepares. Filter
  // 1's amounts are chosen so that a sum shows which samples went in: 110 is 10:30 plus 11:00,
  // 1007 is 12:10 plus 12:45, and 1123 is all six.
  void SetUp() override {
    UsageDbTest::SetUp();
    addSample(H10 + 1800, 1, 100, 1);             // 10:30
    addSample(H10 + HOUR, 60, 10, 1);             // 11:00, the end of the first hour
    addSample(H10 + HOUR + 1, 1, 1, 1);           // 11:00:01
    addSample(H10 + 2 * HOUR + 600, 1, 1000, 1);  // 12:10
    addSample(H10 + 2 * HOUR + 2700, 1, 7, 1);    // 12:45
    addSample(H10 + 5 * HOUR, 3600, 5, 1);        // 15:00, the last sample
    // Filter 2 shares two timestamps with filter 1 but has far larger amounts, so a query that
    // mixed the filters would miss its expected sum widely.
    addSample(H10 + 1800, 1, 50000, 2);
    addSample(H10 + 2 * HOUR + 600, 1, 60000, 2);
  }
};

}  // namespace

TEST_F(ClientQueryTest, RangesCutAtBucketEdgesAndClampedToTheData) {
  // The first sample is at 10:30, so an earlier start is moved to 9:30. That gives 4500 s for the
  // total up to 10:45, 5.5 hours for the total up to the last sample at 15:00, and 14.5 hours for
  // the day, which runs on to midnight instead of stopping at 15:00. An empty hour yields no row,
  // while an empty total still yields one row of 0.
  static const struct {
    const char* text;
    int from, to, group;
    std::vector<Row> rows;
  } cases[] = {
      {"hours 10:00-12:30 end at 11, 12 and to; nothing after to is counted",
       H10,
       H10 + 2 * HOUR + 1800,
       GROUP_HOURS,
       {{H10 + HOUR, HOUR, 110, 1}, {H10 + 2 * HOUR, HOUR, 1, 1}, {H10 + 2 * HOUR + 1800, 1800, 1000, 1}}},
      {"a range inside one hour is one row from..to",
       H10 + HOUR,
       H10 + HOUR + 1800,
       GROUP_HOURS,
       {{H10 + HOUR + 1800, 1800, 1, 1}}},
      {"a sample at an interval's start belongs to the interval before",
       H10 + HOUR,
       H10 + 2 * HOUR,
       GROUP_HOURS,
       {{H10 + 2 * HOUR, HOUR, 1, 1}}},
      {"a start before the first sample moves to an hour before it",
       0,
       H10 + HOUR,
       GROUP_HOURS,
       {{H10 + HOUR, HOUR, 110, 1}}},
      {"the same range as a total", 0, H10 + 2700, GROUP_TOTAL, {{H10 + 2700, 4500, 100, 1}}},
      {"an end after the last sample moves back to it",
       H10,
       2147483647,
       GROUP_TOTAL,
       {{H10 + 5 * HOUR, 5 * HOUR + 1800, 1123, 1}}},
      {"hours without traffic are left out",
       H10 + 2 * HOUR,
       H10 + 6 * HOUR,
       GROUP_HOURS,
       {{H10 + 3 * HOUR, HOUR, 1007, 1}, {H10 + 5 * HOUR, HOUR, 5, 1}}},
      {"a total over a gap is one row of 0",
       H10 + 3 * HOUR,
       H10 + 4 * HOUR,
       GROUP_TOTAL,
       {{H10 + 4 * HOUR, HOUR, 0, 1}}},
      {"days: the first end is the smaller of to and the next midnight",
       H10 - 86400,
       H10 + 86400,
       GROUP_DAYS,
       {{utc(2026, 3, 11), 14 * HOUR + 1800, 1123, 1}}},
      {"days: a range that ends before the midnight ends there",
       H10 - 86400,
       H10 + 4 * HOUR,
       GROUP_DAYS,
       {{H10 + 4 * HOUR, 4 * HOUR + 1800, 1118, 1}}},
      {"a total after the last sample is 0 over the range asked for",
       H10 + 6 * HOUR,
       H10 + 7 * HOUR,
       GROUP_TOTAL,
       {{H10 + 7 * HOUR, HOUR, 0, 1}}},
      {"hours after the last sample give nothing", H10 + 6 * HOUR, H10 + 7 * HOUR, GROUP_HOURS, {}},
      {"a total wholly before the data is 0 over the range asked for",
       H10 - 5 * HOUR,
       H10 - 4 * HOUR,
       GROUP_TOTAL,
       {{H10 - 4 * HOUR, HOUR, 0, 1}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.rows, takeRows(getQueryValues(c.from, c.to, c.group, 1))) << c.text;
  }
}

// Filter 3 has no samples at all, which differs from a quiet range of a known filter: even the
// total returns no row here, not a row of 0. The loop relies on the group codes being consecutive
// from GROUP_HOURS to GROUP_TOTAL.
TEST_F(ClientQueryTest, AFilterWithoutSamplesGivesNothingForEveryGrouping) {
  for (int group = GROUP_HOURS; group <= GROUP_TOTAL; group++) {
    EXPECT_TRUE(takeRows(getQueryValues(0, 2147483647, group, 3)).empty()) << group;
  }
}

TEST_F(ClientQueryTest, UnknownGroupCodesGiveNothing) {
  // The range takes in all of filter 1's samples, so an empty answer can only come from the group
  // code.
  for (int group : {0, 6, -1, 1000}) {
    EXPECT_TRUE(takeRows(getQueryValues(0, 2147483647, group, 1)).empty()) << group;
  }
}

TEST_F(ClientQueryTest, OnlyTheQueriedFilterIsCounted) {
  // The clamping uses the queried filter's own samples: from 9:30, an hour before its first, to
  // 12:10, its last, which is 2 h 40 min. Filter 1's sample at 15:00 does not stretch the row.
  EXPECT_EQ((std::vector<Row>{{H10 + 2 * HOUR + 600, 2 * HOUR + 2400, 110000, 2}}),
            takeRows(getQueryValues(0, 2147483647, GROUP_TOTAL, 2)));
}

TEST_F(UsageDbTest, EmptyDatabaseAnswersNothingForEveryGrouping) {
  for (int group = GROUP_HOURS; group <= GROUP_TOTAL; group++) {
    EXPECT_TRUE(takeRows(getQueryValues(0, 2147483647, group, 1)).empty()) << group;
  }
}

TEST_F(UsageDbTest, DaysEndAtMidnightAndTheLastDayRunsWhole) {
  addSample(utc(2026, 3, 1, 12), 3600, 1, 1);
  addSample(utc(2026, 3, 2), 3600, 2, 1);  // exactly midnight: still the first day
  addSample(utc(2026, 3, 4, 6), 3600, 4, 1);
  // The first sample ends at 12:00, so the range starts at 11:00 and the first day is 13 hours
  // long with 1 + 2 bytes. 3 March has no samples and no row. The last row ends at the midnight
  // asked for, although its only sample is at 06:00.
  EXPECT_EQ((std::vector<Row>{{utc(2026, 3, 2), 13 * 3600, 3, 1}, {utc(2026, 3, 5), 86400, 4, 1}}),
            takeRows(getQueryValues(utc(2026, 3, 1), utc(2026, 3, 5), GROUP_DAYS, 1)));
}

// Month and year buckets start at local midnights, also where the month began in the other
// daylight-saving state; the last bucket ends at to.
TEST_F(UsageDbTest, MonthsAndYearsStartAtLocalMidnights) {
  // The amounts are powers of two, so each sum names its samples.
  setTimeZone("Europe/Berlin");
  addSample(utc(2025, 12, 31, 23, 30), 3600, 1, 1);  // already 2026 in Berlin
  addSample(utc(2026, 1, 20), 3600, 2, 1);
  addSample(utc(2026, 3, 31, 23, 30), 3600, 4, 1);  // already April in Berlin
  addSample(utc(2026, 4, 1, 0, 0, 1), 1, 8, 1);
  const int from = utc(2026, 1, 1);
  const int to = utc(2026, 4, 1, 0, 0, 1);

  // The range starts at 01:00 in Berlin, after the 00:30 sample, so January holds only 2. February
  // and March are empty and drop out. April began at 22:00 UTC, so it takes 4 + 8 and is 7201 s
  // long when the range ends.
  EXPECT_EQ((std::vector<Row>{{local(2026, 2, 1), local(2026, 2, 1) - from, 2, 1},
                              {to, to - local(2026, 4, 1), 12, 1}}),
            takeRows(getQueryValues(from, to, GROUP_MONTHS, 1)));
  // The start moves to 23:30 local time on 31 December. The half hour left of 2025 has no samples
  // and gives no row, so 2026 is the only one, with 1 + 2 + 4 + 8.
  EXPECT_EQ((std::vector<Row>{{to, to - local(2026, 1, 1), 15, 1}}),
            takeRows(getQueryValues(0, to, GROUP_YEARS, 1)));
}

// One byte an hour through 2027; each bucket holds as many bytes as its local day, month or year
// has hours, and ends at the local midnight.
TEST_F(UsageDbTest, DaysMonthsAndYearsFollowTheWallClockAcrossDaylightSavingChanges) {
  // The samples begin before the earliest range and run into January 2028, so no range below is
  // clamped to the data and each edge comes from the calendar alone.
  const int start = utc(2026, 12, 30);
  ASSERT_TRUE(db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
                      std::to_string(24 * 370) + ") INSERT INTO data SELECT " +
                      std::to_string(start) + "+i*3600, 3600, 1, 1 FROM n"));
  // A changed clock shows in the hours: the day of the spring change has 23 and that of the autumn
  // change 25, March has 31 * 24 - 1 = 743 and October 745. Over a year the two changes cancel
  // out, leaving 8760.
  static const struct {
    const char* zone;
    int group;
    int from[3];  // year, month, day of the first local midnight
    int to[3];
    std::vector<std::vector<int>> ends;  // local year, month, day and the hours before it
  } cases[] = {
      {"Europe/Berlin", GROUP_DAYS, {2027, 3, 27}, {2027, 3, 30},
       {{2027, 3, 28, 24}, {2027, 3, 29, 23}, {2027, 3, 30, 24}}},
      {"Europe/Berlin", GROUP_DAYS, {2027, 10, 30}, {2027, 11, 2},
       {{2027, 10, 31, 24}, {2027, 11, 1, 25}, {2027, 11, 2, 24}}},
      {"Europe/Berlin", GROUP_MONTHS, {2027, 3, 1}, {2027, 5, 1}, {{2027, 4, 1, 743}, {2027, 5, 1, 720}}},
      {"Europe/Berlin", GROUP_MONTHS, {2027, 10, 1}, {2027, 12, 1}, {{2027, 11, 1, 745}, {2027, 12, 1, 720}}},
      {"Europe/Berlin", GROUP_YEARS, {2027, 1, 1}, {2028, 1, 1}, {{2028, 1, 1, 8760}}},
      {"America/Los_Angeles", GROUP_DAYS, {2027, 3, 13}, {2027, 3, 16},
       {{2027, 3, 14, 24}, {2027, 3, 15, 23}, {2027, 3, 16, 24}}},
      {"America/Los_Angeles", GROUP_DAYS, {2027, 11, 6}, {2027, 11, 9},
       {{2027, 11, 7, 24}, {2027, 11, 8, 25}, {2027, 11, 9, 24}}},
      {"America/Los_Angeles", GROUP_MONTHS, {2027, 3, 1}, {2027, 4, 1}, {{2027, 4, 1, 743}}},
      {"America/Los_Angeles", GROUP_YEARS, {2027, 1, 1}, {2028, 1, 1}, {{2028, 1, 1, 8760}}},
  };
  for (const auto& c : cases) {
    // The zone must be set before local() is called, as the same date is a different timestamp in
    // each zone.
    setTimeZone(c.zone);
    std::vector<Row> expected;
    for (const auto& e : c.ends) {
      int end = local(e[0], e[1], e[2]);
      // At one byte an hour, the hour count serves as both the length and the amount.
      expected.push_back({end, e[3] * HOUR, static_cast<uint64_t>(e[3]), 1});
    }
    int from = local(c.from[0], c.from[1], c.from[2]);
    int to = local(c.to[0], c.to[1], c.to[2]);
    EXPECT_EQ(expected, takeRows(getQueryValues(from, to, c.group, 1))) << c.zone << " " << c.group;
  }
}

// Five years by hours is some 44000 intervals on one statement; the walk must stay linear.
TEST_F(UsageDbTest, ALongHourlyRangeReturnsEveryBusyHour) {
  const int start = utc(2021, 1, 1);
  const int hours = 5 * 365 * 24;
  // Hour i carries i bytes, so the first and last rows show that values stayed with their own
  // hours.
  ASSERT_TRUE(db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
                      std::to_string(hours) + ") INSERT INTO data SELECT " + std::to_string(start) +
                      "+i*3600, 3600, i, 1 FROM n"));
  std::vector<Row> rows = takeRows(getQueryValues(start, start + hours * HOUR, GROUP_HOURS, 1));
  // A wrong count has to stop the test here, because front() and back() are undefined on an empty
  // vector.
  ASSERT_EQ(static_cast<size_t>(hours), rows.size());
  EXPECT_EQ((Row{start + HOUR, HOUR, 1, 1}), rows.front());
  EXPECT_EQ((Row{start + hours * HOUR, HOUR, static_cast<uint64_t>(hours), 1}), rows.back());
}

TEST_F(UsageDbTest, RangeTotalsOfImpossibleStoredCountsNeverFail) {
  const int t = utc(2026, 3, 10, 10);
  // Two amounts of 2^63 - 1 exceed a signed 64-bit sum, which makes SQLite's integer sum() fail
  // with an error instead of wrapping.
  addSample(t + 10, 1, 9223372036854775807ULL, 1);
  addSample(t + 20, 1, 9223372036854775807ULL, 1);
  ASSERT_TRUE(db.exec("INSERT INTO data (ts, dr, vl, fl) VALUES (" + std::to_string(t + 30) +
                      ", 1, -1, 1)"));
  std::vector<Row> rows = takeRows(getQueryValues(t, t + 3600, 5, 1));
  ASSERT_EQ(1u, rows.size());
  // The total stays at the largest signed 64-bit value, and the stored -1 does not pull it down to
  // one less.
  EXPECT_EQ(9223372036854775807ULL, rows[0].vl);
}
