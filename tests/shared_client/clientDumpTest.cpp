// The full dump of the samples.
#include <gtest/gtest.h>

#include "shared_client/src/clientDump.h"
#include "tests/shared_client/usageDb.h"

using ClientDumpTest = UsageDbTest;

// The samples go in out of time order, 100, 300, 200, so neither insertion order nor its reverse
// could pass for newest first.
TEST_F(ClientDumpTest, DumpHandsEverySampleNewestFirstOneAtATime) {
  addSample(100, 60, 1, 1);
  addSample(300, 1, 2, 2);
  addSample(200, 3600, 4, 10);
  struct Seen {
    std::vector<Row> rows;
    int chained = 0;
  } seen;
  // The handler captures nothing and reaches its results through the context pointer. It owns the
  // row, so it copies the fields before freeing it.
  getDumpValues(&seen, [](Data* row, void* context) {
    auto* s = static_cast<Seen*>(context);
    if (row->next) s->chained++;
    s->rows.push_back({row->ts, row->dr, row->vl, row->fl});
    freeData(row);
  });
  EXPECT_EQ((std::vector<Row>{{300, 1, 2, 2}, {200, 3600, 4, 10}, {100, 60, 1, 1}}), seen.rows);
  EXPECT_EQ(0, seen.chained);
}

TEST_F(ClientDumpTest, DumpOfAnEmptyTableCallsNothing) {
  int calls = 0;
  getDumpValues(&calls, [](Data* row, void* context) {
    ++*static_cast<int*>(context);
    freeData(row);
  });
  EXPECT_EQ(0, calls);
}
