#include <gtest/gtest.h>

#include <algorithm>

#include "shared_client/src/clientSummary.h"
#include "tests/shared_client/usageDb.h"

namespace {

std::vector<std::string> hostsOf(const Summary& summary) {
  std::vector<std::string> hosts;
  for (int i = 0; i < summary.hostCount; i++) hosts.emplace_back(summary.hostNames[i]);
  return hosts;
}

}  // namespace

using ClientSummaryTest = UsageDbTest;

TEST_F(ClientSummaryTest, EmptyDatabaseHasEmptyListsAndZeroTimes) {
  Summary summary = getSummaryValues();
  EXPECT_EQ(nullptr, summary.today);
  EXPECT_EQ(nullptr, summary.month);
  EXPECT_EQ(nullptr, summary.year);
  EXPECT_EQ(nullptr, summary.total);
  EXPECT_EQ(0, summary.tsMin);
  EXPECT_EQ(0, summary.tsMax);
  EXPECT_EQ(nullptr, summary.hostNames);
  EXPECT_EQ(0, summary.hostCount);
  freeSummary(&summary);
}

// Starts are inclusive: a sample ending exactly at local midnight counts for the new day.
// A sample that ends exactly at a period's first instant is the last of the period before, as
// in the history; 1 January is read in winter time also from a summer "now".
TEST_F(ClientSummaryTest, PeriodsRunFromTheLocalMidnightsAfterTheirStart) {
  setTimeZone("America/New_York");  // local midnight 10 June is 04:00 UTC
  const int now = utc(2026, 6, 10, 15);
  const int dayStart = utc(2026, 6, 10, 4);
  addSample(dayStart + 60, 60, 1, 2);
  addSample(dayStart, 60, 2, 2);                    // the end of yesterday
  addSample(utc(2026, 6, 1, 4), 3600, 4, 2);        // the end of May
  addSample(utc(2026, 1, 1, 5), 3600, 8, 2);        // the end of 2025
  addSample(utc(2026, 1, 1, 4, 30), 1, 16, 2);      // 23:30 on 31 December
  addSample(utc(2026, 1, 1, 5, 0, 1), 1, 64, 2);    // the first second of 2026
  addSample(now, 1, 32, 1);

  Summary summary = getSummaryValuesForTs(now);
  EXPECT_EQ((std::vector<Row>{{0, 0, 32, 1}, {0, 0, 1, 2}}), takeRows(summary.today));
  EXPECT_EQ((std::vector<Row>{{0, 0, 32, 1}, {0, 0, 3, 2}}), takeRows(summary.month));
  EXPECT_EQ((std::vector<Row>{{0, 0, 32, 1}, {0, 0, 71, 2}}), takeRows(summary.year));
  EXPECT_EQ((std::vector<Row>{{0, 0, 32, 1}, {0, 0, 95, 2}}), takeRows(summary.total));
  summary.today = summary.month = summary.year = summary.total = nullptr;
  EXPECT_EQ(utc(2026, 1, 1, 4, 30), summary.tsMin);
  EXPECT_EQ(now, summary.tsMax);
  freeSummary(&summary);
}

TEST_F(ClientSummaryTest, HostsAreListedOnceAndLocalFiltersNotAtAll) {
  addRemoteFilter(10, "dl", "a");
  addRemoteFilter(11, "ul", "a");
  addRemoteFilter(12, "dl", "b");
  ASSERT_TRUE(
      db.exec("INSERT INTO filter (id, desc, name, expr, host) VALUES (13,'x','x','ip','')"));

  Summary summary = getSummaryValues();
  std::vector<std::string> hosts = hostsOf(summary);
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), hosts);
  freeSummary(&summary);
  EXPECT_EQ(0, summary.hostCount);
}

TEST_F(ClientSummaryTest, TotalsAreSumsPerFilterSinceTheStart) {
  addSample(100, 1, 1, 3);
  addSample(200, 1, 2, 3);
  addSample(200, 1, 4, 1);
  addSample(99, 1, 8, 1);
  EXPECT_EQ((std::vector<Row>{{0, 0, 4, 1}, {0, 0, 3, 3}}), takeRows(calcTotals(100)));
  EXPECT_TRUE(takeRows(calcTotals(201)).empty());
}

// Rows that no capture writes (a damaged file, an old peer) still give every filter a total.
TEST_F(ClientSummaryTest, TotalsOfImpossibleStoredCountsNeverFail) {
  addSample(100, 1, 9223372036854775807ULL, 1);
  addSample(101, 1, 9223372036854775807ULL, 1);
  ASSERT_TRUE(db.exec("INSERT INTO data (ts, dr, vl, fl) VALUES (100, 1, -1, 2), (101, 1, 5, 2)"));
  EXPECT_EQ((std::vector<Row>{{0, 0, 9223372036854775807ULL, 1}, {0, 0, 5, 2}}),
            takeRows(calcTotals(100)));
}
