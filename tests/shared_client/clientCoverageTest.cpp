#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "shared/src/clientFilter.h"
#include "shared/src/configStore.h"
#include "shared/src/sql.h"
#include "shared/src/time.h"
#include "shared_client/src/clientCoverage.h"
#include "shared_client/src/clientDump.h"
#include "shared_client/src/clientMonitor.h"
#include "shared_client/src/clientQuery.h"
#include "shared_client/src/clientSummary.h"
#include "shared_client/src/clientUtil.h"
#include "tests/shared_client/usageDb.h"

namespace {

std::string gapsText(CoverageGap* gaps, int base) {
  std::string text;
  for (CoverageGap* g = gaps; g; g = g->next) {
    if (!text.empty()) text += " ";
    text += std::to_string(g->start - base) + "-" + std::to_string(g->end - base) + ":" +
            std::to_string(g->missing);
  }
  freeCoverageGaps(gaps);
  return text;
}

class ClientCoverageTest : public UsageDbTest {
 protected:
  void SetUp() override {
    UsageDbTest::SetUp();
    seen = makeSeenFilter();
    ASSERT_EQ(5, seen);
  }
  // One row per second of (from, to], as a capture running throughout writes them.
  void seenSeconds(int from, int to, int fl) {
    ASSERT_TRUE(db.exec("WITH RECURSIVE s(t) AS (SELECT " + std::to_string(from + 1) +
                        " UNION ALL SELECT t + 1 FROM s WHERE t < " + std::to_string(to) +
                        ") INSERT INTO data SELECT t, 1, 1, " + std::to_string(fl) + " FROM s"));
  }
  void compress(int keepSec, int keepMin) {
    setConfigIntValue("cap.keep_sec_limit", keepSec);
    setConfigIntValue("cap.keep_min_limit", keepMin);
    setupDb();
    ASSERT_EQ(1, compressDb());
  }
  int seen = 0;
  const int hour = utc(2026, 6, 10, 10);
  const int now = hour + 7200;
};

// A capture stopped for 30 s of an hour: the hour reads 3570/3600 seen and the stretch is listed,
// to the second while the rows are seconds and as a count in the merged minute and hour rows.
TEST_F(ClientCoverageTest, ThirtySecondsMissedSurviveCompression) {
  seenSeconds(hour, hour + 1000, seen);
  seenSeconds(hour + 1030, hour + 3600, seen);
  const double expected = 3570.0 / 3600;
  struct Stage {
    int keepSec;
    int keepMin;
    const char* gaps;
    const char* lengths;
  } stages[] = {
      {2000000000, 2000000000, "1000-1030:30", "1"},
      {0, 2000000000, "960-1080:30", "60"},
      {0, 0, "0-3600:30", "3600"},
  };
  for (const Stage& s : stages) {
    compress(s.keepSec, s.keepMin);
    EXPECT_EQ(s.lengths, db.scalar("SELECT group_concat(DISTINCT dr) FROM data WHERE fl=5"));
    EXPECT_DOUBLE_EQ(expected, getCoverage(seen, hour, hour + 3600, now)) << s.lengths;
    EXPECT_EQ(3570, getSeenSeconds(seen, hour, hour + 3600));
    EXPECT_EQ(s.gaps, gapsText(getCoverageGaps(seen, hour, hour + 3600, now), hour));
  }
}

// Two short runs of a capture with a stop between them, merged into minutes: over the whole
// minutes around the record every second is either seen or missed, wherever in a minute the
// runs begin and end. A second that ends on a minute's boundary belongs to the minute it ends.
TEST_F(ClientCoverageTest, MergedMinutesAccountForEverySecondOfTheRuns) {
  const int m = hour + 600;  // a minute boundary
  static const struct {
    const char* name;
    int firstFrom, firstTo, secondFrom, secondTo;  // (from, to] of each run, from m
  } cases[] = {
      {"record starts mid-minute", 10, 16, 50, 56},
      {"first row ends on a boundary", -1, 5, 40, 46},
      {"second run's first row ends on a boundary", 10, 16, 119, 125},
      {"last row ends on a boundary", 10, 16, 54, 60},
      {"record starts on a boundary", 0, 6, 40, 46},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db.exec("DELETE FROM data"));
    seenSeconds(m + c.firstFrom, m + c.firstTo, seen);
    seenSeconds(m + c.secondFrom, m + c.secondTo, seen);
    const long long from = getSeenRecordStart(seen);
    ASSERT_EQ(m + c.firstFrom, from);
    const long long to = m + c.secondTo;
    const long long minuteFrom = from - from % 60;
    const long long minuteTo = to + 60 - to % 60;
    const long long seconds = getSeenSeconds(seen, minuteFrom, minuteTo);
    std::vector<long long> perMinute;
    for (long long t = minuteFrom; t < minuteTo; t += 60) {
      perMinute.push_back(getSeenSeconds(seen, t, t + 60));
    }
    compress(0, 2000000000);
    EXPECT_EQ(minuteFrom, getSeenRecordStart(seen));
    EXPECT_EQ(seconds, getSeenSeconds(seen, minuteFrom, minuteTo));
    for (size_t i = 0; i < perMinute.size(); i++) {
      const long long t = minuteFrom + 60 * static_cast<long long>(i);
      EXPECT_EQ(perMinute[i], getSeenSeconds(seen, t, t + 60))
          << "minute ending at m+" << t + 60 - m;
    }
    CoverageGapList gaps(getCoverageGaps(seen, minuteFrom, minuteTo, minuteTo + COVERAGE_LAG));
    long long missing = 0;
    for (const CoverageGap* g = gaps.get(); g; g = g->next) missing += g->missing;
    EXPECT_EQ(minuteTo - minuteFrom - seconds, missing);
  }
}

// Time before the record began, time not yet stored, and a host that never recorded are not
// told about; a capture that has stopped leaves the time since as missed.
TEST_F(ClientCoverageTest, OnlyToldTimeCounts) {
  seenSeconds(hour, hour + 3600, seen);
  EXPECT_EQ(hour, getSeenRecordStart(seen));
  static const struct {
    int fl;
    int from;
    int to;
    double coverage;
    const char* gaps;
  } cases[] = {
      {5, hour - 3600, hour, COVERAGE_UNKNOWN, ""},
      {5, hour - 3600, hour + 3600, 1.0, ""},
      {5, hour, hour + 7200, 3600.0 / (7200 - COVERAGE_LAG), "3600-7198:3598"},
      {5, now - 1, now + 3600, COVERAGE_UNKNOWN, ""},
      {1, hour, hour + 3600, COVERAGE_UNKNOWN, ""},
      {-1, hour, hour + 3600, COVERAGE_UNKNOWN, ""},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(c.coverage, getCoverage(c.fl, c.from, c.to, now)) << c.fl << " " << c.from;
    EXPECT_EQ(c.gaps, gapsText(getCoverageGaps(c.fl, c.from, c.to, now), hour));
  }
}

// A merged row tells only how many of its bucket's seconds were counted, and a sum of traffic
// takes it by its end, whole or not at all. Coverage takes the seen rows the same way: a range
// that cuts a bucket ending in it counts all of the bucket's seconds, one that cuts a bucket
// reaching past its end leaves the bucket out, and a range that lies inside one bucket sums
// nothing and so tells nothing. Whatever the range, the fraction is the seen seconds of the
// rows it sums over the seconds those rows stand for.
TEST_F(ClientCoverageTest, AMergedRowCountsWholeByItsEndAsTrafficSumsDo) {
  addSample(hour, 3600, 1800, seen);    // (-3600, 0]: half of the hour counted
  addSample(hour + 60, 60, 30, seen);   // (0, 60]: half of the minute
  addSample(hour + 120, 60, 60, seen);  // (60, 120]: all of it
  seenSeconds(hour + 120, hour + 150, seen);
  addSample(hour + 185, 1, 5, seen);  // a pass after a stop counts (180, 185]
  seenSeconds(hour + 185, hour + 240, seen);
  static const struct {
    int from;
    int to;
    double coverage;
    const char* gaps;
  } cases[] = {
      {30, 60, 30.0 / 60, "0-60:30"},
      {90, 120, 1.0, ""},  // all 60 seconds of the minute, not 60 of 30
      {100, 130, 1.0, ""},
      {30, 150, 120.0 / 150, "0-60:30"},
      {-1800, 0, 0.5, "-3600-0:1800"},
      {-1800, 60, 1830.0 / 3660, "-3600-60:1830"},
      {140, 183, 10.0 / 40, "150-180:30"},  // up to where the pass that ends at 185 began
      {140, 185, 15.0 / 45, "150-180:30"},
      {20, 50, COVERAGE_UNKNOWN, ""},  // inside a minute that ends after it: nothing summed
      {-3600, 240, (1800.0 + 90 + 30 + 5 + 55) / 3840, "-3600-60:1830 150-180:30"},
  };
  for (const auto& c : cases) {
    const int from = hour + c.from;
    const int to = hour + c.to;
    EXPECT_DOUBLE_EQ(c.coverage, getCoverage(seen, from, to, now)) << c.from << " " << c.to;
    EXPECT_EQ(c.gaps, gapsText(getCoverageGaps(seen, from, to, now), hour)) << c.from;
  }
}

int everySecond(const void*, long long) { return 1; }

// A clock set back makes the capture tell some seconds twice: the fraction still stops at all
// of the period, also where only some seconds are asked about.
TEST_F(ClientCoverageTest, SecondsToldTwiceCoverAtMostAllOfThePeriod) {
  addSample(hour + 10, 1, 5, seen);  // (5, 10]
  addSample(hour + 8, 1, 1, seen);   // the clock went back two seconds
  addSample(hour + 9, 1, 1, seen);
  addSample(hour + 10, 1, 1, seen);
  EXPECT_DOUBLE_EQ(1.0, getCoverage(seen, hour + 7, hour + 10, now));
  EXPECT_DOUBLE_EQ(1.0, getCoverage(seen, hour, hour + 10, now));
  EXPECT_DOUBLE_EQ(1.0, getCoverageWhere(seen, hour + 5, hour + 10, now, everySecond, nullptr));
  EXPECT_EQ("", gapsText(getCoverageGaps(seen, hour + 5, hour + 10, now), hour));
}

// The capture counted 15 s, stopped for 20 s and counted 15 s more; traffic came in every
// counted second. A query's rows, its total and /coverage over the same interval tell the same
// fraction, whether asked a few seconds after the stop or hours later, and none of them counts
// the seconds after the range or after now.
TEST_F(ClientCoverageTest, AQueryAndItsRangeAgreeAcrossAStop) {
  const int t0 = hour + 100;
  seenSeconds(t0, t0 + 15, seen);
  seenSeconds(t0 + 35, t0 + 50, seen);
  ASSERT_TRUE(db.exec("INSERT INTO data SELECT ts, 1, 100, 1 FROM data WHERE fl = 5"));
  const int t3 = t0 + 50;
  for (int later : {5, 7200}) {
    const int at = t3 + later;
    EXPECT_DOUBLE_EQ(0.6, getCoverage(seen, t0, t3, at)) << later;
    for (int group : {GROUP_HOURS, GROUP_TOTAL}) {
      DataOwner rows(getQueryValues(t0, t3 + 86400, group, 1));
      ASSERT_TRUE(rows) << group;
      double coverage = -2;
      getQueryCoverage(rows.get(), t0, t3 + 86400, group, at, &coverage);
      const long long start = rows->ts - rows->dr;
      const long long end = std::min<long long>(rows->ts, at - COVERAGE_LAG);
      EXPECT_DOUBLE_EQ(30.0 / (end - std::max<long long>(start, t0)), coverage)
          << group << " " << later;
      EXPECT_DOUBLE_EQ(getCoverage(seen, start, rows->ts, at), coverage) << group;
    }
  }
}

int inLocalHour(const void* hour, long long ts) {
  time_t t = ts;
  struct tm local;
  localtime_r(&t, &local);
  return local.tm_hour == *static_cast<const int*>(hour);
}

// Coverage of the seconds of one local hour of the day only, as an alert with periods counts:
// in a zone half an hour off UTC a merged hour counts whole by its start, as its traffic does,
// and a second no row tells of by its own start.
TEST_F(ClientCoverageTest, CoverageWhereCountsARowByItsStart) {
  setTimeZone("Asia/Kolkata");
  addSample(hour + 3600, 3600, 3000, seen);     // 15:30 to 16:30 local, 3000 s of it counted
  seenSeconds(hour + 3600, hour + 5400, seen);  // 16:30 to 17:00
  static const struct {
    int localHour;
    double coverage;
  } cases[] = {
      {15, 3000.0 / 3600},
      {16, 1.0},
      {17, 0.0},  // 17:00 to now (17:30) less the seconds not yet stored
      {18, COVERAGE_UNKNOWN},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(c.coverage, getCoverageWhere(seen, hour, now, now, inLocalHour, &c.localHour))
        << c.localHour;
  }
}

// In a zone half an hour off UTC the local day starts inside a merged hour. Today's total takes
// that hour in whole, so today's coverage does too: half of the hour's seconds, then every one.
TEST_F(ClientCoverageTest, TodaysCoverageTakesInTheMergedHourItsTotalDoes) {
  setTimeZone("Asia/Kolkata");
  const int midnight = utc(2026, 6, 10, 18, 30);  // local midnight of the 11th
  const int at = midnight + 3600;
  addSample(midnight + 1800, 3600, 1800, seen);
  seenSeconds(midnight + 1800, at, seen);
  ASSERT_EQ(midnight, getCurrentLocalDayForTs(at));
  const double expected = (1800.0 + 1800 - COVERAGE_LAG) / (5400 - COVERAGE_LAG);
  EXPECT_DOUBLE_EQ(expected, getSummaryCoverage(at).today);
  EXPECT_DOUBLE_EQ(expected, getSummaryCoverage(at).total);
}

// A synchronised host's filters read the coverage that host recorded, not this computer's.
TEST_F(ClientCoverageTest, EachFilterReadsItsOwnHostsRecord) {
  addRemoteFilter(10, "dl", "far");
  ASSERT_TRUE(
      db.exec("INSERT INTO filter (id, desc, name, expr, host) VALUES "
              "(11, 'Seconds counted', 'coverage', '{seen}', 'far')"));
  seenSeconds(hour, hour + 3600, seen);
  seenSeconds(hour, hour + 1800, 11);
  EXPECT_DOUBLE_EQ(1.0, getCoverageForFilter(1, hour, hour + 3600, now));
  EXPECT_DOUBLE_EQ(0.5, getCoverageForFilter(10, hour, hour + 3600, now));
  EXPECT_DOUBLE_EQ(COVERAGE_UNKNOWN, getCoverageForFilter(99, hour, hour + 3600, now));
}

// The coverage of a query's intervals, read with one seen query per host, equals the coverage
// of each interval asked for on its own: for every grouping, in a zone that changes its clocks,
// with the first interval cut by the first sample, a stretch not seen at all, and the interval
// still going on at now.
TEST_F(ClientCoverageTest, QueryCoverageEqualsEachIntervalOnItsOwn) {
  setTimeZone("Europe/Berlin");
  const int start = utc(2026, 3, 27, 10, 17, 5);  // clocks go forward on 29 March
  const int end = utc(2026, 4, 2, 9);
  const std::string gapFrom = std::to_string(utc(2026, 3, 30));
  const std::string gapTo = std::to_string(utc(2026, 3, 31, 6));
  ASSERT_TRUE(db.exec("WITH RECURSIVE s(t) AS (SELECT " + std::to_string(start) +
                      " UNION ALL SELECT t + 60 FROM s WHERE t + 60 < " + std::to_string(end) +
                      ") INSERT INTO data SELECT t, 60, 60 - t % 7, " + std::to_string(seen) +
                      " FROM s WHERE t < " + gapFrom + " OR t > " + gapTo));
  ASSERT_TRUE(db.exec("WITH RECURSIVE s(t) AS (SELECT " + std::to_string(start + 7000) +
                      " UNION ALL SELECT t + 3600 FROM s WHERE t + 3600 < " +
                      std::to_string(end + 7200) +
                      ") INSERT INTO data SELECT t, 3600, 1000, 1 FROM s"));
  const int now = end + 1800;
  for (int group = GROUP_HOURS; group <= GROUP_TOTAL; group++) {
    DataOwner rows(getQueryValues(utc(2026, 3, 26), utc(2026, 4, 3), group, 1));
    std::vector<double> batch;
    for (const Data* row = rows.get(); row; row = row->next) batch.push_back(0);
    getQueryCoverage(rows.get(), utc(2026, 3, 26), utc(2026, 4, 3), group, now, batch.data());
    size_t i = 0;
    for (const Data* row = rows.get(); row; row = row->next, i++) {
      EXPECT_DOUBLE_EQ(getCoverage(seen, row->ts - row->dr, row->ts, now), batch[i])
          << "group " << group << " row " << row->ts;
    }
    EXPECT_GT(i, 0u) << group;
  }
}

void countRow(Data* row, void* count) {
  ++*static_cast<int*>(count);
  freeData(row);
}

// The seen seconds are stored like traffic, but no total, monitor or dump of traffic shows them.
TEST_F(ClientCoverageTest, SeenRowsAreNotTraffic) {
  // Half a minute past a whole hour, so never a local midnight, whose row would belong to the day
  // before: 2026-03-10 12:00:30 UTC.
  const int t = 1773144030;
  addSample(t, 1, 500, 1);
  seenSeconds(t - 3, t, seen);
  Summary summary = getSummaryValuesForTs(t);
  for (const Data* list : {summary.today, summary.month, summary.year, summary.total}) {
    EXPECT_EQ((std::vector<Row>{{0, 0, 500, 1}}), takeRows(const_cast<Data*>(list)));
  }
  summary.today = summary.month = summary.year = summary.total = nullptr;
  freeSummary(&summary);
  EXPECT_EQ((std::vector<Row>{{t, 1, 500, 1}}), takeRows(getMonitorValues(t - 5, 0)));
  int dumped = 0;
  getDumpValues(&dumped, countRow);
  EXPECT_EQ(1, dumped);
}

}  // namespace
