// The sample listings: the live monitor's recent rows, the full dump and the sync selection.
#include <gtest/gtest.h>

#include "shared_client/src/clientDump.h"
#include "shared_client/src/clientMonitor.h"
#include "shared_client/src/clientSync.h"
#include "tests/shared_client/usageDb.h"

using ClientSamplesTest = UsageDbTest;

// Rows with the same second and filter become one row, here 1 + 2 = 3 at ts 1000, while another
// filter in that second keeps its own row. Filter 0 selects all filters. The start is inclusive:
// 1000 is counted and 999 is not.
TEST_F(ClientSamplesTest, MonitorAddsUpRowsOfOneSecondNewestFirst) {
  addSample(1000, 1, 1, 1);
  addSample(1000, 1, 2, 1);  // a second row of the same second (another adapter's pass)
  addSample(1001, 1, 4, 1);
  addSample(1001, 1, 8, 2);
  addSample(999, 1, 16, 1);  // before the window

  EXPECT_EQ((std::vector<Row>{{1001, 1, 4, 1}, {1000, 1, 3, 1}}),
            takeRows(getMonitorValues(1000, 1)));
  EXPECT_EQ((std::vector<Row>{{1001, 1, 8, 2}}), takeRows(getMonitorValues(1000, 2)));
  std::vector<Row> all = takeRows(getMonitorValues(1000, 0));
  ASSERT_EQ(3u, all.size());
  // Two rows share ts 1001 and their order is left open, so only their timestamps and the sum 4 +
  // 8 = 12 are checked.
  EXPECT_EQ(1001, all[0].ts);
  EXPECT_EQ(1001, all[1].ts);
  EXPECT_EQ((Row{1000, 1, 3, 1}), all[2]);
  EXPECT_EQ(12u, all[0].vl + all[1].vl);
  EXPECT_TRUE(takeRows(getMonitorValues(1002, 0)).empty());
}

TEST_F(ClientSamplesTest, SyncSendsOnlyOwnFiltersStrictlyAfterTs) {
  addRemoteFilter(10, "dl", "elsewhere");
  addSample(300, 60, 1, 1);
  addSample(100, 60, 2, 2);
  // A value above 4294967295, so a 32-bit step on the way to the peer would show up.
  addSample(200, 3600, 5000000000ULL, 4);
  addSample(400, 60, 4, 10);  // synchronised from another host: never passed on
  addSample(250, 60, 8, 7);   // a filter that no longer exists

  EXPECT_EQ((std::vector<Row>{{100, 60, 2, 2}, {200, 3600, 5000000000ULL, 4}, {300, 60, 1, 1}}),
            takeRows(getSyncValues(0)));
  EXPECT_EQ((std::vector<Row>{{300, 60, 1, 1}}), takeRows(getSyncValues(200)));
  EXPECT_TRUE(takeRows(getSyncValues(300)).empty());
}

TEST_F(ClientSamplesTest, DumpHandsEverySampleNewestFirstOneAtATime) {
  addSample(100, 60, 1, 1);
  addSample(300, 1, 2, 2);
  addSample(200, 3600, 4, 10);
  struct Seen {
    std::vector<Row> rows;
    int chained = 0;
  } seen;
  // The lambda captures nothing, so its results travel through the context pointer. It frees each
  // row itself, and reads next before doing so.
  getDumpValues(&seen, [](Data* row, void* context) {
    auto* s = static_cast<Seen*>(context);
    if (row->next) s->chained++;
    s->rows.push_back({row->ts, row->dr, row->vl, row->fl});
    freeData(row);
  });
  EXPECT_EQ((std::vector<Row>{{300, 1, 2, 2}, {200, 3600, 4, 10}, {100, 60, 1, 1}}), seen.rows);
  EXPECT_EQ(0, seen.chained);
}

// An empty table must not reach the callback with a null row, since callbacks read the row without
// checking it.
TEST_F(ClientSamplesTest, DumpOfAnEmptyTableCallsNothing) {
  int calls = 0;
  getDumpValues(&calls, [](Data* row, void* context) {
    ++*static_cast<int*>(context);
    freeData(row);
  });
  EXPECT_EQ(0, calls);
}
