#include <gtest/gtest.h>

#include "shared/src/db.h"
#include "tests/support/testDb.h"

namespace {

int countStatements(sqlite3* conn) {
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(conn, nullptr); s; s = sqlite3_next_stmt(conn, s)) n++;
  return n;
}

TEST(DbPerUseTest, EachRequestPreparesItsOwnStatementAndCloseFinalizesTheRest) {
  TestDb fixture;
  sqlite3* conn = openDb();
  const char* sql = "SELECT ts FROM data";
  sqlite3_stmt* first = getStmt(sql);
  sqlite3_stmt* second = getStmt(sql);
  EXPECT_NE(first, second);
  EXPECT_EQ(2, countStatements(conn));
  finishedStmt(first);
  EXPECT_EQ(1, countStatements(conn));
  EXPECT_EQ(8, getConfigInt("db.version", 0));
  closeDb();  // second is still open: closing finalizes it
  EXPECT_EQ(0, isDbOpen());
  openDb();
  EXPECT_EQ(8, getDbVersion());
  closeDb();
}

}  // namespace
