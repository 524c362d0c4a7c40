#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "shared/src/common.h"
#include "shared/src/configStore.h"
#include "shared/src/db.h"
#include "shared/src/stmtRun.h"
#include "shared/src/storedTotals.h"
#include "tests/support/openDbTest.h"
#include "tests/support/testDb.h"

namespace {

// Records every statement text the connection executes.
std::vector<std::string> traced;
int traceStatement(unsigned, void*, void* stmt, void*) {
  traced.push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
  return 0;
}

int countStatements(sqlite3* conn) {
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(conn, nullptr); s; s = sqlite3_next_stmt(conn, s)) n++;
  return n;
}

class DbTest : public OpenDbTest {};

TEST(DbOpenTest, MissingFileEndsTheProgramWithoutCreatingIt) {
  TempDir dir;
  std::string path = dir.path() + "/none.db";
  setenv("KAVRIN_DB", path.c_str(), 1);
  EXPECT_EXIT(openDb(), testing::ExitedWithCode(1),
              "The database file .*/none\\.db does not exist");
  EXPECT_NE(0, access(path.c_str(), F_OK));
}

TEST(DbOpenTest, MemoryDatabaseSkipsTheExistenceCheck) {
  setenv("KAVRIN_DB", ":memory:", 1);
  ASSERT_NE(nullptr, openDb());
  EXPECT_EQ(1, isDbOpen());
  closeDb();
  EXPECT_EQ(0, isDbOpen());
}

TEST(DbOpenTest, WrongLevelEndsEveryProgramThatChecksIt) {
  TestDb fixture;
  fixture.exec("UPDATE config SET value=7 WHERE key='db.version'");
  openDb();
  std::string expected =
      "Bad database version detected\\. This application requires a database at version 8 but the file " +
      fixture.path() + " has version 7";
  EXPECT_EXIT(dbVersionCheck(), testing::ExitedWithCode(1), expected);
  closeDb();
}

TEST(DbOpenTest, UseWhileClosedIsAProgrammingError) {
  EXPECT_DEATH(getConfigInt("db.version", 1), "isDbOpen");
  EXPECT_DEATH(
      {
        setenv("KAVRIN_DB", ":memory:", 1);
        openDb();
        openDb();
      },
      "!dbOpen");
}

TEST_F(DbTest, InstalledDatabaseIsAtLevelEightInWalMode) {
  EXPECT_EQ(8, getDbVersion());
  dbVersionCheck();
  EXPECT_EQ("wal", fixture.scalar("PRAGMA journal_mode"));
}

TEST_F(DbTest, FileTakenAwayIsToldAndADatabaseAtThePathIsTakenAgain) {
  ASSERT_EQ(1, executeSql("INSERT INTO data VALUES (100, 1, 7, 1)", nullptr));
  EXPECT_EQ(DB_FILE_OK, checkDbFile());
  std::string old = fixture.dir() + "/old.db";
  ASSERT_EQ(0, rename(fixture.path().c_str(), old.c_str()));
  EXPECT_EQ(DB_FILE_GONE, checkDbFile());
  closeGoneDb();
  // The row reached the old file, and no log of it is left for the next file at the path.
  EXPECT_NE(0, access((fixture.path() + "-wal").c_str(), F_OK));
  ASSERT_EQ(1, createDbFile(fixture.path()));
  setenv("KAVRIN_DB", old.c_str(), 1);
  ASSERT_NE(nullptr, reopenDb());
  EXPECT_EQ(DB_FILE_OK, checkDbFile());
  EXPECT_EQ(7, getNextId("SELECT MAX(vl) FROM data") - 1);
  closeDb();

  setenv("KAVRIN_DB", fixture.path().c_str(), 1);
  ASSERT_NE(nullptr, reopenDb());
  EXPECT_EQ(1, getNextId("SELECT MAX(vl) FROM data"));  // the new file has no rows
  closeDb();

  // A file that is not a database, or one at another level, is not taken, and nothing is said.
  std::string other = fixture.dir() + "/other.db";
  for (const char* sql :
       {"DROP TABLE config", "UPDATE config SET value=7 WHERE key='db.version'"}) {
    unlink(other.c_str());
    ASSERT_EQ(1, createDbFile(other));
    setenv("KAVRIN_DB", other.c_str(), 1);
    ASSERT_NE(nullptr, reopenDb());
    ASSERT_EQ(1, executeSql(sql, nullptr));
    closeDb();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, reopenDb()) << sql;
    EXPECT_EQ("", testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr());
    EXPECT_EQ(0, isDbOpen());
  }
  setenv("KAVRIN_DB", (fixture.dir() + "/none.db").c_str(), 1);
  EXPECT_EQ(nullptr, reopenDb());
  setenv("KAVRIN_DB", fixture.path().c_str(), 1);
  conn = openDb();
}

TEST_F(DbTest, NestedTransactionsRunOnlyTheOutermostStatements) {
  sqlite3_trace_v2(conn, SQLITE_TRACE_STMT, traceStatement, nullptr);
  traced.clear();
  EXPECT_EQ(1, beginTrans(1));
  EXPECT_EQ(1, beginTrans(0));
  EXPECT_EQ(1, rollbackTrans());
  EXPECT_EQ(1, commitTrans());
  sqlite3_trace_v2(conn, 0, nullptr, nullptr);
  EXPECT_EQ((std::vector<std::string>{"begin immediate", "commit"}), traced);
}

TEST_F(DbTest, OutermostRollbackUndoesTheWork) {
  beginTrans(0);
  setConfigIntValue("test.key", 5);
  rollbackTrans();
  EXPECT_EQ(-1, getConfigInt("test.key", 1));
}

// A caller that begins inside another's transaction writes only when the outermost begin took
// hold: after a begin that failed, no nested work may run as if it were atomic with the rest.
// Every begin, failed or not, is ended by the caller, and the next one starts afresh.
TEST_F(DbTest, NestedBeginsReportWhetherTheOutermostOneSucceeded) {
  LockHolder other(fixture.path());
  setBusyWait(0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, beginTrans(1));
  EXPECT_EQ(0, beginTrans(0));
  EXPECT_EQ(0, beginTrans(1));
  EXPECT_EQ(1, rollbackTrans());
  EXPECT_EQ(1, commitTrans());  // a nested end: the outermost one decides
  EXPECT_EQ(0, commitTrans());  // nothing was begun, so nothing was committed
  EXPECT_EQ("Unable to begin new transaction. rc=5 msg=database is locked\r\n",
            testing::internal::GetCapturedStderr());
  other.release();

  EXPECT_EQ(1, beginTrans(1));
  EXPECT_EQ(1, beginTrans(1));
  EXPECT_EQ(1, setConfigIntValue("test.key", 5));
  EXPECT_EQ(1, commitTrans());
  EXPECT_EQ(1, commitTrans());
  EXPECT_EQ("5", fixture.scalar("SELECT value FROM config WHERE key='test.key'"));
}

// A writer that met another program's lock past the busy wait fails alone: the level its
// failed begin opened is closed again, so the connection's next write goes through.
TEST_F(DbTest, AWriterThatFoundTheDatabaseLockedLeavesTheNextOneFree) {
  static const struct {
    const char* name;
    int (*write)();
  } writers[] = {{"setConfigIntValue", [] { return setConfigIntValue("test.key", 5); }},
                 {"purgeSamples", purgeSamples}};
  setBusyWait(0);
  for (const auto& w : writers) {
    {
      LockHolder other(fixture.path());
      testing::internal::CaptureStderr();
      EXPECT_EQ(0, w.write()) << w.name;
      testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(1, setConfigIntValue("test.key", 6)) << w.name;
    EXPECT_EQ("6", fixture.scalar("SELECT value FROM config WHERE key='test.key'")) << w.name;
    ASSERT_EQ(1, rmConfigValue("test.key"));
  }
}

// Another program's lock is told apart from a failure, without a message: the capture holds its
// counts for later and a person saving a setting is told which one waits.
TEST_F(DbTest, ABeginThatMeetsAHeldLockSaysSoQuietly) {
  setBusyWait(0);
  {
    LockHolder other(fixture.path());
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, tryBeginTrans());
    EXPECT_EQ(1, isDbBusy());
    EXPECT_EQ(1, rollbackTrans());
    EXPECT_EQ(0, setConfigTextValue("test.key", "5"));
    EXPECT_EQ(1, isDbBusy());
    EXPECT_EQ(0, rmConfigValue("web.port"));
    EXPECT_EQ(1, isDbBusy());
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
  }
  EXPECT_EQ(1, tryBeginTrans());
  EXPECT_EQ(0, isDbBusy());
  EXPECT_EQ(1, setConfigTextValue("test.key", "5"));
  EXPECT_EQ(1, commitTrans());
  EXPECT_EQ(1, rmConfigValue("test.key"));
  EXPECT_EQ(0, isDbBusy());
  EXPECT_EQ("", fixture.scalar("SELECT value FROM config WHERE key='test.key'"));
  EXPECT_EQ("2605", fixture.scalar("SELECT value FROM config WHERE key='web.port'"));
}

// A commit that the database refuses leaves no transaction open and nothing of its work: the
// connection goes on, and the next transaction commits on its own.
TEST_F(DbTest, AFailedCommitRollsBackAndTheConnectionGoesOn) {
  ASSERT_EQ(1, executeSql("PRAGMA foreign_keys=ON", nullptr));
  ASSERT_EQ(1,
            executeSql("CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                       "CREATE TABLE child (p REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)",
                       nullptr));
  ASSERT_EQ(1, beginTrans(1));
  ASSERT_EQ(1, setConfigIntValue("test.key", 5));
  // There is no parent 7: the insert is taken, the commit refused.
  ASSERT_EQ(1, executeSql("INSERT INTO child VALUES (7)", nullptr));
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, commitTrans());
  EXPECT_EQ("Unable to commit transaction. rc=19 msg=FOREIGN KEY constraint failed\r\n",
            testing::internal::GetCapturedStderr());
  EXPECT_EQ(1, sqlite3_get_autocommit(conn));
  EXPECT_EQ(-1, getConfigInt("test.key", 1));
  EXPECT_EQ("0", fixture.scalar("SELECT COUNT(*) FROM child"));

  ASSERT_EQ(1, beginTrans(1));
  ASSERT_EQ(1, executeSql("INSERT INTO parent VALUES (7); INSERT INTO child VALUES (7)", nullptr));
  EXPECT_EQ(1, commitTrans());
  EXPECT_EQ("1", fixture.scalar("SELECT COUNT(*) FROM child"));
  EXPECT_EQ("", fixture.scalar("SELECT value FROM config WHERE key='test.key'"));
}

TEST_F(DbTest, CachedModePreparesEachTextOnce) {
  const char* sql = "SELECT ts, dr, vl, fl FROM data";
  int before = countStatements(conn);
  sqlite3_stmt* first = getStmt(sql);
  finishedStmt(first);
  sqlite3_stmt* second = getStmt(sql);
  finishedStmt(second);
  EXPECT_EQ(first, second);
  EXPECT_EQ(before + 1, countStatements(conn));
  freeStmtList();
  EXPECT_EQ(0, countStatements(conn));
}

TEST_F(DbTest, FailedStatementsReportZero) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, executeSql("INSERT INTO nowhere VALUES (1)", nullptr));
  EXPECT_EQ(
      "Unable to execute sql 'INSERT INTO nowhere VALUES (1)'. rc=1 msg=no such table: nowhere\n",
      testing::internal::GetCapturedStdout());
  EXPECT_EXIT(getStmt("SELEC nonsense"), testing::ExitedWithCode(1),
              "Unable to prepare SQL 'SELEC nonsense' rc=1 error=");
}

}  // namespace
