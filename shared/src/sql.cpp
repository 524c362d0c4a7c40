#include "shared/src/sql.h"

#include "shared/src/configStore.h"
#include "shared/src/db.h"
#include "shared/src/log.h"
#include "shared/src/platform.h"
#include "shared/src/storedTotals.h"
#include "shared/src/time.h"
#include "shared/src/whoHistory.h"

static int keepPerSecLimit = -1;
static int keepPerMinLimit = -1;
static int compressInterval = -1;
static int whoTopItems = -1;

static const char* const insertSql = "INSERT INTO data (ts,dr,vl,fl) VALUES (?,?,?,?)";
// The compressor merges only rows it can place: a time after 1970 and a byte count that is not
// negative. Any other row (a damaged file, a bad peer) is left as it is, so that it can neither
// stop compression nor be merged into a wrong bucket.
#define MERGEABLE "dr=? AND vl>=0"
// Every query is bounded below in ts: the (ts, dr) index then reads the bucket's rows only, not
// every older row (years of hour rows) once per bucket.
static const char* const minTsSql = "SELECT MIN(ts) FROM data WHERE ts>? AND ts<? AND " MERGEABLE;
// "+fl" keeps the planner off the fl indexes: grouping through them would scan the whole table
// for every bucket, where the (ts, dr) index reads only the bucket's rows.
static const char* const sumSql =
    "SELECT fl, vlsum(vl) FROM data WHERE ts>=? AND ts<=? AND " MERGEABLE " GROUP BY +fl";
static const char* const deleteSql = "DELETE FROM data WHERE ts>=? AND ts<=? AND " MERGEABLE;
// What a merge takes out of the stored totals and what it puts in, as the rows' own values: the
// merged row carries the filter id as it is inserted, a whole number.
static const char* const bucketRowsSql =
    "SELECT ts, vl, fl FROM data WHERE ts>=?1 AND ts<=?2 AND dr=?3 AND vl>=0";
static const char* const mergedRowsSql =
    "SELECT ?2 AS ts, vlsum(vl) AS vl, CAST(IFNULL(fl, 0) AS INTEGER) AS fl FROM data WHERE "
    "ts>=?1 AND ts<=?2 AND dr=?3 AND vl>=0 GROUP BY +fl";
static const char* const badRowsSql =
    "SELECT COUNT(*) FROM data WHERE dr IN (1, 60) AND NOT (ts>0 AND vl>=0)";

void setupDb() {
  logMsg(LOG_DEBUG, "Starting db setup");
  keepPerSecLimit = getConfigInt("cap.keep_sec_limit", 0);
  keepPerMinLimit = getConfigInt("cap.keep_min_limit", 0);
  compressInterval = getConfigInt("cap.compress_interval", 0);
  whoTopItems = readWhoTopItems();
  logMsg(LOG_DEBUG, "db setup complete");
}

static int doInsert(long long ts, long long dr, uint64_t vl, int fl) {
  StmtUse use(insertSql);
  sqlite3_stmt* stmt = use.get();
  sqlite3_bind_int64(stmt, 1, ts);
  sqlite3_bind_int64(stmt, 2, dr);
  sqlite3_bind_int64(stmt, 3, static_cast<sqlite3_int64>(vl));
  sqlite3_bind_int(stmt, 4, fl);
  int rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE) {
    logMsg(LOG_ERR, "doInsert() failed to insert values %lld,%lld,%d,%llu into db rc=%d error=%s",
           ts, dr, fl, static_cast<unsigned long long>(vl), rc, getDbError());
    return 0;
  }
  logMsg(LOG_DEBUG, "doInsert() ok: %lld,%lld,%d,%llu", ts, dr, fl,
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

long long getNextCompressTime() { return addSeconds(getTime(), compressInterval); }

// The smallest ts of the mergeable rows of length dr in (after, before); 0 when there is none,
// -1 when the query failed.
static long long getMinTs(int dr, long long after, long long before) {
  StmtUse use(minTsSql);
  sqlite3_bind_int64(use.get(), 1, after);
  sqlite3_bind_int64(use.get(), 2, before);
  sqlite3_bind_int(use.get(), 3, dr);
  int rc = sqlite3_step(use.get());
  if (rc == SQLITE_ROW) return sqlite3_column_int64(use.get(), 0);
  logMsg(LOG_ERR, "sqlite3_step in getMinTs returned %d", rc);
  return -1;
}

static void bindBucket(sqlite3_stmt* stmt, long long from, long long ts, int oldDr) {
  sqlite3_bind_int64(stmt, 1, from);
  sqlite3_bind_int64(stmt, 2, ts);
  sqlite3_bind_int(stmt, 3, oldDr);
}

static int insertBucketSums(long long from, long long ts, int oldDr, int newDr) {
  StmtUse use(sumSql);
  sqlite3_stmt* stmt = use.get();
  bindBucket(stmt, from, ts, oldDr);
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

static int deleteBucket(long long from, long long ts, int oldDr) {
  StmtUse use(deleteSql);
  bindBucket(use.get(), from, ts, oldDr);
  int rc = sqlite3_step(use.get());
  if (rc != SQLITE_DONE) {
    logMsg(LOG_ERR, "Failed to delete compressed rows for ts=%lld dr=%d rc=%d error=%s", ts, oldDr,
           rc, getDbError());
    return 0;
  }
  return 1;
}

// Merges the rows of length oldDr from the oldest one, at from, up to the boundary ts; the
// stored totals, set aside for the step once a bucket is due, change once per bucket and
// filter, not once per row.
static int doCompress(long long from, long long ts, int oldDr, int newDr) {
  logMsg(LOG_DEBUG, "doCompress(%lld,%d,%d)", ts, oldDr, newDr);
  const long long bucket[] = {from, ts, oldDr};
  return setTotalsAside() && adjustTotals(mergedRowsSql, 1, bucket, 3) &&
         adjustTotals(bucketRowsSql, -1, bucket, 3) && insertBucketSums(from, ts, oldDr, newDr) &&
         deleteBucket(from, ts, oldDr);
}

struct Stage {
  const int* keep;
  int oldDr;
  int newDr;
  long long (*next)(long long);
};

static const Stage stages[] = {{&keepPerSecLimit, 1, 60, getNextMinForTs},
                               {&keepPerMinLimit, 60, 3600, getNextHourForTs}};

// The boundary ending the bucket of a row: a row's ts is the end of its interval, so a row that
// ends on a boundary belongs to the bucket it ends, not to the one after it.
static long long bucketEnd(const Stage& stage, long long ts) { return stage.next(ts - 1); }

// now - keep, and at least 1.
static long long keepTsFor(int keep) {
  long long keepTs = getTime() - keep;
  return keepTs < 1 ? 1 : keepTs;
}

enum StageResult { stageFailed, stageDone, stageMore };

// Merges due buckets of one stage, oldest first, until none is due or the step's time is up
// (after one bucket at least, so that every step makes progress).
static StageResult compressDbStage(const Stage& stage, long long endMs) {
  long long keepTs = keepTsFor(*stage.keep);
  long long minTs = getMinTs(stage.oldDr, 0, keepTs);
  if (minTs < 0) return stageFailed;
  long long minRounded = minTs ? bucketEnd(stage, minTs) : 0;
  logMsg(LOG_DEBUG, "In compressDbStage(%d,%d,%d), keep=%lld, minTs=%lld, minRounded=%lld",
         *stage.keep, stage.oldDr, stage.newDr, keepTs, minTs, minRounded);
  for (int merged = 0; minTs != 0 && minRounded <= keepTs; merged++) {
    if (merged > 0 && monotonicMs() >= endMs) return stageMore;
    logMsg(LOG_DEBUG, "compressDbStage loop: keep=%lld, minTs=%lld, minRounded=%lld", keepTs, minTs,
           minRounded);
    if (!doCompress(minTs, minRounded, stage.oldDr, stage.newDr)) return stageFailed;
    // Every mergeable row up to the boundary is gone, so the next one lies after it.
    minTs = getMinTs(stage.oldDr, minRounded, keepTs);
    if (minTs < 0) return stageFailed;
    if (minTs) minRounded = bucketEnd(stage, minTs);
  }
  return stageDone;
}

// Rows the compressor leaves alone are told once per process, when it first runs.
static void reportBadRows() {
  static int reported = 0;
  if (reported) return;
  reported = 1;
  StmtUse use(badRowsSql);
  if (sqlite3_step(use.get()) != SQLITE_ROW) return;
  int count = sqlite3_column_int(use.get(), 0);
  if (count > 0) {
    logMsg(
        LOG_ERR,
        "Compression leaves %d rows of length 1 or 60 as they are: their time is not after 1970 or their byte count is negative",
        count);
  }
}

int compressDbStep(int budgetMs, int* more) {
  *more = 0;
  reportBadRows();
  long long endMs = monotonicMs() + budgetMs;
  // Immediate: a deferred transaction that has read gets a busy error at once, without
  // waiting, when another program writes meanwhile. A lock held throughout the wait fails the
  // step quietly; isDbBusy tells the caller so.
  if (tryBeginTrans() != 1) {
    rollbackTrans();
    return 0;
  }
  StageResult result = stageDone;
  for (const Stage& stage : stages) {
    result = compressDbStage(stage, endMs);
    if (stage.oldDr == 1) {
      logMsg(LOG_DEBUG, "After first stage of db compression, result=%d", result != stageFailed);
    } else {
      logMsg(LOG_DEBUG, "After second stage of db compression, result=%d", result != stageFailed);
    }
    if (result != stageDone) break;
  }
  // The applications' and hosts' minutes follow the samples' into hours.
  if (result != stageFailed && !compressWhoMinutes(keepTsFor(keepPerMinLimit), whoTopItems))
    result = stageFailed;
  // The triggers come back with the step's merges, or with its rollback.
  if (!restoreTotals() || result == stageFailed) {
    rollbackTrans();
    return 0;
  }
  *more = result == stageMore;
  return commitTrans();
}

int compressDb() {
  logMsg(LOG_DEBUG, "Starting db compression");
  int more = 1;
  while (more) {
    if (!compressDbStep(COMPRESS_STEP_MS, &more)) return 0;
  }
  return 1;
}
