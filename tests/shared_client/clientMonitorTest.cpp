// The live monitor's recent rows.
#include <gtest/gtest.h>

#include "shared_client/src/clientMonitor.h"
#include "tests/shared_client/usageDb.h"

using ClientMonitorTest = UsageDbTest;

TEST_F(ClientMonitorTest, MonitorAddsUpRowsOfOneSecondNewestFirst) {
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
  EXPECT_EQ(1001, all[0].ts);
  EXPECT_EQ(1001, all[1].ts);
  EXPECT_EQ((Row{1000, 1, 3, 1}), all[2]);
  EXPECT_EQ(12u, all[0].vl + all[1].vl);
  EXPECT_TRUE(takeRows(getMonitorValues(1002, 0)).empty());
}
