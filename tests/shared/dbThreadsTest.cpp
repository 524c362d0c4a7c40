#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "shared/src/db.h"
#include "tests/support/testDb.h"

namespace {

int countStatements(sqlite3* conn) {
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(conn, nullptr); s; s = sqlite3_next_stmt(conn, s)) n++;
  return n;
}

int countRows(sqlite3* conn) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(conn, "SELECT COUNT(*) FROM data", -1, &stmt, nullptr);
  sqlite3_step(stmt);
  int rows = sqlite3_column_int(stmt, 0);
  sqlite3_finalize(stmt);
  return rows;
}

TEST(DbThreadsTest, AStatementLentOutIsNeverLentTwiceAndComesBackForReuse) {
  TestDb fixture;
  sqlite3* conn = openDb();
  const char* sql = "SELECT ts FROM data";
  sqlite3_stmt* outer = getStmt(sql);
  sqlite3_stmt* nested = getStmt(sql);
  EXPECT_NE(outer, nested);
  finishedStmt(nested);
  EXPECT_EQ(nested, getStmt(sql));
  finishedStmt(nested);
  finishedStmt(outer);
  EXPECT_EQ(2, countStatements(conn));
  closeDb();  // finalizes every statement of the thread
  EXPECT_EQ(0, isDbOpen());
  openDb();
  EXPECT_EQ(8, getDbVersion());
  closeDb();
}

TEST(DbThreadsTest, EndingARequestRollsBackWhatItLeftOpenAndResetsItsStatements) {
  TestDb fixture;
  sqlite3* conn = openKeptDb();
  ASSERT_EQ(1, beginTrans(1));
  sqlite3_exec(conn, "INSERT INTO data (ts,dr,vl,fl) VALUES (100,1,5,1)", nullptr, nullptr,
               nullptr);
  sqlite3_stmt* left = getStmt("SELECT ts FROM data");
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(left));
  endDbUse();
  EXPECT_EQ(0, sqlite3_stmt_busy(left));
  EXPECT_EQ(1, sqlite3_get_autocommit(conn));
  EXPECT_EQ(0, countRows(conn));
  // Lent statements came back: the next request gets the same one.
  EXPECT_EQ(left, getStmt("SELECT ts FROM data"));
  endDbUse();
  closeDb();
}

TEST(DbThreadsTest, AKeptConnectionIsReusedUntilItsPathNamesAnotherFile) {
  TestDb fixture;
  sqlite3* first = openKeptDb();
  sqlite3_exec(first, "INSERT INTO data (ts,dr,vl,fl) VALUES (100,1,5,1)", nullptr, nullptr,
               nullptr);
  endDbUse();
  EXPECT_EQ(first, openKeptDb());
  endDbUse();

  // Another database moved over the path: the next request reads it, not the old file.
  TempDir dir;
  std::string other = dir.path() + "/other.db";
  ASSERT_EQ(1, createDbFile(other));
  ASSERT_EQ(0, rename(other.c_str(), fixture.path().c_str()));
  sqlite3* second = openKeptDb();
  EXPECT_EQ(0, countRows(second));
  endDbUse();
  closeDb();
}

}  // namespace
