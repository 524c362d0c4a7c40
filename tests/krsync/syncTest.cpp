// Synced totals stay equal to the peer's while both sides merge their samples at random times
// between syncs: second rows into minute rows, minute rows into hour rows.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "krsync/src/sync.h"
#include "krsync/src/syncPoint.h"
#include "shared/src/configStore.h"
#include "shared/src/db.h"
#include "shared/src/log.h"
#include "shared/src/sql.h"
#include "shared/src/storedTotals.h"
#include "shared/src/time.h"
#include "tests/krsync/fakePeer.h"
#include "tests/support/testDb.h"

namespace {

struct Conn {
  explicit Conn(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db, 30000);
  }
  ~Conn() { sqlite3_close(db); }
  sqlite3* db = nullptr;
};

// What the peer's web server sends for /sync?ts=N: its own filters, then its samples above N.
std::string syncAnswer(const std::string& path, const std::string& request) {
  size_t at = request.find("ts=");
  int ts = at == std::string::npos ? -1 : atoi(request.c_str() + at + 3);
  Conn conn(path);
  std::string body;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(conn.db,
                     "SELECT id, name, desc, expr FROM filter WHERE host IS NULL ORDER BY id", -1,
                     &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    body += "filter:" + std::to_string(sqlite3_column_int(stmt, 0)) + "," +
            reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)) + "," +
            reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2)) + "," +
            reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)) + "\r\n";
  }
  sqlite3_finalize(stmt);
  sqlite3_prepare_v2(
      conn.db,
      "SELECT ts, dr, vl, fl FROM data, filter WHERE data.fl = filter.id AND filter.host IS NULL AND ts > ? ORDER BY ts",
      -1, &stmt, nullptr);
  sqlite3_bind_int(stmt, 1, ts);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    body += std::to_string(sqlite3_column_int(stmt, 0)) + "," +
            std::to_string(sqlite3_column_int(stmt, 1)) + "," +
            std::to_string(sqlite3_column_int64(stmt, 2)) + "," +
            std::to_string(sqlite3_column_int(stmt, 3)) + "\r\n";
  }
  sqlite3_finalize(stmt);
  return httpReply(body);
}

std::map<std::string, long long> totals(const std::string& path, const std::string& where) {
  Conn conn(path);
  std::map<std::string, long long> sums;
  sqlite3_stmt* stmt = nullptr;
  std::string sql = "SELECT filter.name, SUM(vl) FROM data, filter WHERE data.fl = filter.id AND " +
                    where + " GROUP BY filter.name";
  sqlite3_prepare_v2(conn.db, sql.c_str(), -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    sums[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] =
        sqlite3_column_int64(stmt, 1);
  }
  sqlite3_finalize(stmt);
  return sums;
}

// Samples of the second (from, to] for the given filters: a few random seconds, now and then
// on a minute or an hour boundary, where the merge puts a row into the bucket after it.
void capture(const std::string& path, int from, int to, std::mt19937& random, int firstFilter,
             int lastFilter) {
  Conn conn(path);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(conn.db, "INSERT INTO data (ts, dr, vl, fl) VALUES (?, 1, ?, ?)", -1, &stmt,
                     nullptr);
  sqlite3_exec(conn.db, "BEGIN", nullptr, nullptr, nullptr);
  for (int fl = firstFilter; fl <= lastFilter; fl++) {
    int count = static_cast<int>(random() % 6);
    for (int i = 0; i < count; i++) {
      int ts = from + 1 + static_cast<int>(random() % (to - from));
      if (random() % 4 == 0) ts = ts / 60 * 60;
      if (random() % 8 == 0) ts = ts / 3600 * 3600;
      if (ts <= from) ts = to;
      sqlite3_bind_int(stmt, 1, ts);
      sqlite3_bind_int64(stmt, 2, 1 + random() % 100000);
      sqlite3_bind_int(stmt, 3, fl);
      sqlite3_step(stmt);
      sqlite3_reset(stmt);
    }
  }
  sqlite3_exec(conn.db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(stmt);
}

// Compresses the database at path through the sample writer as if the time were simNow.
void compressAt(const std::string& path, const std::string& back, int simNow, int keepSec,
                int keepMin) {
  closeDb();
  setenv("KAVRIN_DB", path.c_str(), 1);
  openDb();
  int offset = static_cast<int>(getTime() - simNow);
  setConfigIntValue("cap.keep_sec_limit", offset + keepSec);
  setConfigIntValue("cap.keep_min_limit", offset + keepMin);
  setupDb();
  EXPECT_EQ(1, compressDb());
  closeDb();
  setenv("KAVRIN_DB", back.c_str(), 1);
  openDb();
  setupDb();
}

}  // namespace

TEST(SyncExactTest, TotalsEqualThePeersUnderRandomMergesOnBothSides) {
  TestDb local;
  TempDir peerDir;
  std::string peerPath = peerDir.path() + "/peer.db";
  ASSERT_TRUE(createDbFile(peerPath));
  FakePeer peer([&peerPath](const std::string& request) { return syncAnswer(peerPath, request); });
  // Syncs by the point their last request asked from: the tail, the recent and the sync point.
  int byPoint[3] = {0, 0, 0};
  openDb();
  setLogLevel(LOG_INFO);
  setupDb();

  std::mt19937 random(20261230);
  static const int keepSecs[] = {0, 30, 120, 600, 3000};
  static const int keepMins[] = {0, 600, 3600, 7200};
  int simNow = 1700000000 - 1700000000 % 3600 - 7;
  int syncs = 0, merges = 0;
  for (int step = 0; step < 400; step++) {
    switch (random() % 4) {
      case 0: {
        int next = simNow + 1 + static_cast<int>(random() % 1500);
        capture(peerPath, simNow, next, random, 1, 4);
        capture(local.path(), simNow, next, random, 1, 1);
        simNow = next;
        break;
      }
      case 1:
        compressAt(peerPath, local.path(), simNow, keepSecs[random() % 5], keepMins[random() % 4]);
        merges++;
        break;
      case 2:
        compressAt(local.path(), local.path(), simNow, keepSecs[random() % 5],
                   keepMins[random() % 4]);
        merges++;
        break;
      default: {
        size_t before = peer.requests().size();
        long long tail = getTailPoint("peer");
        long long recent = getRecentPoint("peer");
        testing::internal::CaptureStdout();
        int ok = syncWithHost("127.0.0.1", "peer", peer.port());
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(1, ok) << out;
        std::vector<std::string> requests = peer.requests();
        ASSERT_LT(before, requests.size());
        int asked = atoi(requests.back().c_str() + strlen("GET /sync?ts="));
        byPoint[asked == tail ? 0 : asked == recent ? 1 : 2]++;
        ASSERT_EQ(totals(peerPath, "filter.host IS NULL"),
                  totals(local.path(), "filter.host = 'peer'"))
            << "step " << step;
        syncs++;
      }
    }
  }
  closeDb();
  // The run must have crossed many hours and merged on both sides for the check to mean much.
  EXPECT_GT(syncs, 50);
  EXPECT_GT(merges, 100);
  EXPECT_GT(byPoint[0], 10);
  EXPECT_GT(byPoint[1], 3);
  EXPECT_GT(byPoint[2], 10);
  EXPECT_NE("0", local.scalar("SELECT COUNT(*) FROM data WHERE dr = 3600"));
  EXPECT_NE("0", local.scalar("SELECT COUNT(*) FROM data WHERE dr = 60"));
}

// With the installer's keep limits a peer holds a week of minute rows and an hour of second
// rows: the first sync fetches them, a repeated one only the newest second of each filter and
// what came since.
TEST(SyncExactTest, ARepeatedSyncFetchesOnlyWhatChanged) {
  TestDb local;
  TempDir peerDir;
  std::string peerPath = peerDir.path() + "/peer.db";
  ASSERT_TRUE(createDbFile(peerPath));
  int hour = static_cast<int>(time(nullptr) - 7200) / 3600 * 3600;
  {
    Conn conn(peerPath);
    std::string sql =
        "WITH RECURSIVE f(fl) AS (SELECT 1 UNION ALL SELECT fl+1 FROM f WHERE fl<4),"
        " n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<10079)"
        " INSERT INTO data SELECT " +
        std::to_string(hour) +
        "-604800-3600*i, 3600, i*7, fl FROM f, n WHERE i<720"
        " UNION ALL SELECT " +
        std::to_string(hour) +
        "-60*i, 60, i*5, fl FROM f, n"
        " UNION ALL SELECT " +
        std::to_string(hour) + "+1+i, 1, i*3, fl FROM f, n WHERE i<3600";
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(conn.db, sql.c_str(), nullptr, nullptr, nullptr));
  }
  std::atomic<size_t> lines{0};
  FakePeer peer([&](const std::string& request) {
    std::string reply = syncAnswer(peerPath, request);
    lines += std::count(reply.begin(), reply.end(), '\n') - 5;  // less the head
    return reply;
  });
  openDb();
  setLogLevel(LOG_ERR);
  setupDb();
  auto syncAndCompare = [&]() {
    lines = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, syncWithHost("127.0.0.1", "peer", peer.port()));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(totals(peerPath, "filter.host IS NULL"),
              totals(local.path(), "filter.host = 'peer'"));
    return static_cast<size_t>(lines);
  };
  EXPECT_EQ(4u + 4 * (720 + 10080 + 3600), syncAndCompare());
  EXPECT_EQ(4u + 4, syncAndCompare());  // the filter lines and the newest second again
  EXPECT_EQ(4u + 4, syncAndCompare());
  {
    Conn conn(peerPath);
    std::string sql =
        "WITH RECURSIVE f(fl) AS (SELECT 1 UNION ALL SELECT fl+1 FROM f WHERE fl<4),"
        " n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3)"
        " INSERT INTO data SELECT " +
        std::to_string(hour + 3600) + "+i, 1, 9, fl FROM f, n";
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(conn.db, sql.c_str(), nullptr, nullptr, nullptr));
  }
  EXPECT_EQ(4u + 4 + 12, syncAndCompare());
  EXPECT_EQ(4u + 4, syncAndCompare());
  // The peer merges its hour of seconds into minutes, as it does when a sync comes more than
  // an hour after the one before: the merged minute after the tail point sends the sync back to
  // the hour boundary before it, not to the week of minutes.
  compressAt(peerPath, local.path(), static_cast<int>(time(nullptr)), 0, 604800);
  EXPECT_EQ((4u + 4) + (4 + 4 * 61), syncAndCompare());
  EXPECT_EQ(4u, syncAndCompare());
  closeDb();
}

namespace {

// Each sample of the host with how often it is held, by filter name.
std::string samplesOf(const std::string& path, const std::string& where) {
  Conn conn(path);
  sqlite3_stmt* stmt = nullptr;
  std::string sql =
      "SELECT group_concat(k, ' ') FROM (SELECT ts || ',' || dr || ',' || vl || ',' || name || "
      "'x' || COUNT(*) AS k FROM data, filter WHERE data.fl = filter.id AND " +
      where + " GROUP BY ts, dr, vl, name ORDER BY ts, dr, vl, name)";
  sqlite3_prepare_v2(conn.db, sql.c_str(), -1, &stmt, nullptr);
  std::string text;
  if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0)) {
    text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  return text;
}

// How many buckets of the stored totals, of any span, differ from the sum and count of their
// samples, counting those missing on either side.
std::string bucketsOffTheirSamples(TestDb& db) {
  return db.scalar(
      "WITH s(span) AS (VALUES (3600), (86400), (2764800)), d AS (SELECT span, ts - ts % span + "
      "(ts % span > 0) * span AS ts, fl, SUM(vl) AS vl, COUNT(*) AS n FROM data, s GROUP BY 1, 2, "
      "3), t AS (SELECT span, ts, fl, vl, n FROM dataTotal WHERE n != 0 OR vl != 0) SELECT "
      "(SELECT COUNT(*) FROM (SELECT * FROM d EXCEPT SELECT * FROM t)) + (SELECT COUNT(*) FROM "
      "(SELECT * FROM t EXCEPT SELECT * FROM d))");
}

}  // namespace

// An answer of thousands of rows over a tail of thousands held goes through the set-based store:
// every duplicate is kept as often as the peer holds it, the rows the peer merged are replaced,
// and every bucket of the stored totals equals its samples.
TEST(SyncExactTest, ALargeReplacedTailKeepsEveryDuplicateAndExactTotals) {
  TestDb local;
  TempDir peerDir;
  std::string peerPath = peerDir.path() + "/peer.db";
  ASSERT_TRUE(createDbFile(peerPath));
  int start = static_cast<int>(time(nullptr) - 7200) / 3600 * 3600;
  auto peerSql = [&](const std::string& sql) {
    Conn conn(peerPath);
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(conn.db, sql.c_str(), nullptr, nullptr, nullptr)) << sql;
  };
  // 1,500 seconds of two filters, every seventh second twice.
  peerSql(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1499) "
      "INSERT INTO data SELECT " +
      std::to_string(start) +
      " + 1 + i, 1, i % 50, fl FROM n, (SELECT 1 AS fl UNION ALL SELECT 2) "
      "UNION ALL SELECT " +
      std::to_string(start) + " + 1 + i, 1, i % 50, 1 FROM n WHERE i % 7 = 0");
  FakePeer peer([&peerPath](const std::string& request) { return syncAnswer(peerPath, request); });
  openDb();
  setLogLevel(LOG_ERR);
  setupDb();
  ASSERT_EQ(1, ensureStoredTotals());
  auto syncAndCompare = [&](const char* stage) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, syncWithHost("127.0.0.1", "peer", peer.port())) << stage;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(samplesOf(peerPath, "filter.host IS NULL"),
              samplesOf(local.path(), "filter.host = 'peer'"))
        << stage;
    EXPECT_EQ("0", bucketsOffTheirSamples(local)) << stage;
    EXPECT_EQ("3", local.scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND "
                                "name LIKE 'dataTotal%'"))
        << stage;
  };
  syncAndCompare("first sync");
  // The peer merges its seconds into minutes and holds a few minutes twice; the sync then asks
  // from its sync point and replaces the whole tail.
  compressAt(peerPath, local.path(), static_cast<int>(time(nullptr)), 0, 604800);
  peerSql("INSERT INTO data SELECT ts, dr, vl, fl FROM data WHERE dr = 60 AND ts % 300 = 0");
  peerSql(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1199) "
      "INSERT INTO data SELECT " +
      std::to_string(start + 1500) + " + 1 + i, 1, 7, 2 FROM n");
  syncAndCompare("tail replaced");
  // Merged again: the minutes held twice on both sides stay twice.
  compressAt(peerPath, local.path(), static_cast<int>(time(nullptr)) + 3600, 0, 604800);
  syncAndCompare("merged again");
  closeDb();
}

// A first sync of months of hour rows and a day of seconds, for filters whose local ids are not
// the peer's: every hour, day and 32-day bucket of each local copy holds exactly its samples.
TEST(SyncExactTest, AFirstSyncOfMonthsFillsEveryBucketOfEverySpan) {
  TestDb local;
  TempDir peerDir;
  std::string peerPath = peerDir.path() + "/peer.db";
  ASSERT_TRUE(createDbFile(peerPath));
  long long end = (time(nullptr) - 7200) / 3600 * 3600;
  {
    Conn conn(peerPath);
    std::string sql =
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99 * 24) "
        "INSERT INTO data SELECT " +
        std::to_string(end - 86400) +
        " - 3600 * i, 3600, i * 7 + fl * 1000003, fl FROM n, (SELECT 1 AS fl UNION ALL SELECT 3); "
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 86399 / 17) "
        "INSERT INTO data SELECT " +
        std::to_string(end) + " - 17 * i, 1, i % 13 + fl, fl FROM n, (SELECT 1 AS fl UNION ALL "
                              "SELECT 3)";
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(conn.db, sql.c_str(), nullptr, nullptr, nullptr));
  }
  FakePeer peer([&peerPath](const std::string& request) { return syncAnswer(peerPath, request); });
  openDb();
  setLogLevel(LOG_ERR);
  setupDb();
  ASSERT_EQ(1, ensureStoredTotals());
  testing::internal::CaptureStdout();
  EXPECT_EQ(1, syncWithHost("127.0.0.1", "peer", peer.port()));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(samplesOf(peerPath, "filter.host IS NULL"),
            samplesOf(local.path(), "filter.host = 'peer'"));
  EXPECT_EQ("0", bucketsOffTheirSamples(local));
  EXPECT_EQ("3", local.scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND "
                              "name LIKE 'dataTotal%'"));
  closeDb();
}
