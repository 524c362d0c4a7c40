// The rows a sync hands a peer.
#include <gtest/gtest.h>

#include "shared_client/src/clientSync.h"
#include "tests/shared_client/usageDb.h"

using ClientSyncTest = UsageDbTest;

TEST_F(ClientSyncTest, SyncSendsOnlyOwnFiltersStrictlyAfterTs) {
  addRemoteFilter(10, "dl", "elsewhere");
  addSample(300, 60, 1, 1);
  addSample(100, 60, 2, 2);
  addSample(200, 3600, 5000000000ULL, 4);
  addSample(400, 60, 4, 10);  // synchronised from another host: never passed on
  addSample(250, 60, 8, 7);   // a filter that no longer exists

  EXPECT_EQ((std::vector<Row>{{100, 60, 2, 2}, {200, 3600, 5000000000ULL, 4}, {300, 60, 1, 1}}),
            takeRows(getSyncValues(0)));
  EXPECT_EQ((std::vector<Row>{{300, 60, 1, 1}}), takeRows(getSyncValues(200)));
  EXPECT_TRUE(takeRows(getSyncValues(300)).empty());
}
