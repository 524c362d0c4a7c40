#include "shared/src/sql.h"

#include "shared/src/db.h"
#include "shared/src/log.h"
#include "shared/src/time.h"

static int keepPerSecLimit = -1;
static int keepPerMinLimit = -1;
static int compressInterval = -1;

static const char* const insertSql = "INSERT INTO data (ts,dr,vl,fl) VALUES (?,?,?,?)";
static const char* const minTsSql = "SELECT MIN(ts) FROM data WHERE dr=?";
// "+fl" keeps the planner off the fl indexes: grouping through them would scan the whole table
// for every bucket, where the (ts, dr) index reads only the bucket's rows.
static const char* const sumSql =
    "SELECT fl, SUM(vl) FROM (SELECT * FROM data WHERE ts<=? AND dr=?) GROUP BY +fl;";
static const char* const deleteSql = "DELETE FROM data WHERE ts<=? AND dr=?";

void setupDb() {
  logMsg(LOG_DEBUG, "Starting db setup");
  keepPerSecLimit = getConfigInt("cap.keep_sec_limit", 0);
  keepPerMinLimit = getConfigInt("cap.keep_min_limit", 0);
  compressInterval = getConfigInt("cap.compress_interval", 0);
  logMsg(LOG_DEBUG, "db setup complete");
}

static int doInsert(int ts, int dr, uint64_t vl, int fl) {
  StmtUse use(insertSql);
  sqlite3_stmt* stmt = use.get();
  sqlite3_bind_int(stmt, 1, ts);
  sqlite3_bind_int(stmt, 2, dr);
  sqlite3_bind_int64(stmt, 3, static_cast<sqlite3_int64>(vl));
  sqlite3_bind_int(stmt, 4, fl);
  int rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE) {
    logMsg(LOG_ERR, "doInsert() failed to insert values %d,%d,%d,%llu into db rc=%d error=%s", ts,
           dr, fl, static_cast<unsigned long long>(vl), rc, getDbError());
    return 0;
  }
  logMsg(LOG_DEBUG, "doInsert() ok: %d,%d,%d,%llu", ts, dr, fl,
         static_cast<unsigned long long>(vl));
  return 1;
}

int insertData(const Data* data) { return doInsert(data->ts, data->dr, data->vl, data->fl); }

int updateDb(int dr, const Data* list) {
  for (const Data* d = list; d; d = d->next) {
    if (!doInsert(d->ts, dr, d->vl, d->fl)) return 0;
  }
  return 1;
}

int getNextCompressTime() { return getTime() + compressInterval; }

// The smallest ts of the rows of length dr; 0 when there is none, -1 when the query failed.
static int getMinTs(int dr) {
  StmtUse use(minTsSql);
  sqlite3_bind_int(use.get(), 1, dr);
  int rc = sqlite3_step(use.get());
  if (rc == SQLITE_ROW) return sqlite3_column_int(use.get(), 0);
  logMsg(LOG_ERR, "sqlite3_step in getMinTs returned %d", rc);
  return -1;
}

static int insertBucketSums(int ts, int oldDr, int newDr) {
  StmtUse use(sumSql);
  sqlite3_stmt* stmt = use.get();
  sqlite3_bind_int(stmt, 1, ts);
  sqlite3_bind_int(stmt, 2, oldDr);
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    int fl = sqlite3_column_int(stmt, 0);
    uint64_t vl = static_cast<uint64_t>(sqlite3_column_int64(stmt, 1));
    logMsg(LOG_DEBUG, "doCompress loop: vl=%llu fl=%d", static_cast<unsigned long long>(vl), fl);
    if (!doInsert(ts, newDr, vl, fl)) break;
  }
  if (rc != SQLITE_DONE) {
    logMsg(LOG_ERR, "sqlite3_step in doCompress returned %d", rc);
    return 0;
  }
  return 1;
}

static int deleteBucket(int ts, int oldDr) {
  StmtUse use(deleteSql);
  sqlite3_bind_int(use.get(), 1, ts);
  sqlite3_bind_int(use.get(), 2, oldDr);
  int rc = sqlite3_step(use.get());
  if (rc != SQLITE_DONE) {
    logMsg(LOG_ERR, "Failed to delete compressed rows for ts=%d dr=%d rc=%d error=%s", ts, oldDr,
           rc, getDbError());
    return 0;
  }
  return 1;
}

static int doCompress(int ts, int oldDr, int newDr) {
  logMsg(LOG_DEBUG, "doCompress(%d,%d,%d)", ts, oldDr, newDr);
  return insertBucketSums(ts, oldDr, newDr) && deleteBucket(ts, oldDr);
}

// Merges, bucket by bucket from the oldest, the rows of length oldDr whose bucket ended at
// least keep seconds ago. The stage is one immediate transaction, applied whole or not at all;
// immediate, because a deferred one that has read gets a busy error at once, without waiting,
// when another program writes meanwhile.
static int compressDbStage(int keep, int oldDr, int newDr, int (*next)(int)) {
  int keepTs = getTime() - keep;
  int minTs = getMinTs(oldDr);
  if (minTs < 0) return 0;
  int minRounded = minTs ? next(minTs) : 0;
  logMsg(LOG_DEBUG, "In compressDbStage(%d,%d,%d), keep=%d, minTs=%d, minRounded=%d", keep, oldDr,
         newDr, keepTs, minTs, minRounded);
  if (!beginTrans(1)) {
    rollbackTrans();
    return 0;
  }
  int ok = 1;
  while (ok && minTs != 0 && minRounded <= keepTs) {
    logMsg(LOG_DEBUG, "compressDbStage loop: keep=%d, minTs=%d, minRounded=%d", keepTs, minTs,
           minRounded);
    if (!doCompress(minRounded, oldDr, newDr)) {
      ok = 0;
      break;
    }
    int newMinTs = getMinTs(oldDr);
    if (newMinTs < 0) {
      ok = 0;
    } else if (newMinTs == 0) {
      break;
    } else if (newMinTs <= minTs) {
      logMsg(LOG_ERR, "getMinTs() error: oldDr=%d, prevMinTs=%d, minTs=%d,", oldDr, minTs,
             newMinTs);
      ok = 0;
    } else {
      minTs = newMinTs;
      minRounded = next(minTs);
    }
  }
  if (ok) return commitTrans();
  rollbackTrans();
  return 0;
}

int compressDb() {
  logMsg(LOG_DEBUG, "Starting db compression");
  int result = compressDbStage(keepPerSecLimit, 1, 60, getNextMinForTs);
  logMsg(LOG_DEBUG, "After first stage of db compression, result=%d", result);
  if (!result) return 0;
  result = compressDbStage(keepPerMinLimit, 60, 3600, getNextHourForTs);
  logMsg(LOG_DEBUG, "After second stage of db compression, result=%d", result);
  return result;
}
