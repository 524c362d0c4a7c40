/*
 * Runs prepared statements against the open test database and checks how result rows become Data
 * objects. Columns are matched by their names in the result, so the AS names in the SQL matter.
 * The rows come back as a linked list or one at a time through a callback, and the receiver frees
 * them.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "shared/src/data.h"
#include "shared/src/stmtRun.h"
#include "tests/support/openDbTest.h"

namespace {

class StmtRunTest : public OpenDbTest {};

TEST_F(StmtRunTest, NextIdFollowsTheMaximum) {
  executeSql("CREATE TABLE t (id)", nullptr);
  // MAX over an empty table is null, which counts as 0 and makes the first id 1.
  EXPECT_EQ(1, getNextId("SELECT MAX(id) AS id FROM t"));
  executeSql("INSERT INTO t VALUES (7); INSERT INTO t VALUES (3)", nullptr);
  EXPECT_EQ(8, getNextId("SELECT MAX(id) AS id FROM t"));
}

TEST_F(StmtRunTest, RowsMapByColumnName) {
  fixture.exec(
      "INSERT INTO data VALUES (100, 1, 5000000000, 1); INSERT INTO data VALUES (200, 60, 7, 2)");
  // The extra column "other" matches no field and is ignored.
  StmtUse rows("SELECT ts, dr, vl, fl, 'x' AS other FROM data ORDER BY ts");
  Data* list = runSelect(rows.get());
  ASSERT_NE(nullptr, list);
  EXPECT_EQ(100, list->ts);
  EXPECT_EQ(1, list->dr);
  EXPECT_EQ(5000000000ULL, list->vl);
  EXPECT_EQ(1, list->fl);
  ASSERT_NE(nullptr, list->next);
  EXPECT_EQ(200, list->next->ts);
  EXPECT_EQ(nullptr, list->next->next);
  freeData(list);

  // SUM(vl) has no AS name, so it does not fill vl, which stays 0.
  StmtUse unnamed("SELECT SUM(vl), fl AS fl FROM data GROUP BY fl");
  Data* sums = runSelect(unnamed.get());
  for (Data* d = sums; d; d = d->next) EXPECT_EQ(0u, d->vl) << d->fl;
  freeData(sums);
}

TEST_F(StmtRunTest, CallbackOwnsEachRow) {
  fixture.exec("INSERT INTO data VALUES (1, 1, 10, 1); INSERT INTO data VALUES (2, 1, 20, 1)");
  StmtUse rows("SELECT vl FROM data ORDER BY ts");
  uint64_t sum = 0;
  runSelectAndCallback(
      rows.get(),
      [](Data* d, void* arg) {
        *static_cast<uint64_t*>(arg) += d->vl;
        // The callback must free the row, since no list is returned that could be freed later.
        freeData(d);
      },
      &sum);
  EXPECT_EQ(30u, sum);
}

}  // namespace
