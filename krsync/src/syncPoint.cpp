#include "krsync/src/syncPoint.h"

#include <climits>
#include <string>

#include "shared/src/configStore.h"
#include "shared/src/db.h"
#include "shared/src/sql.h"

namespace {

std::string syncPointKey(const char* hostId) { return std::string("sync.") + hostId; }
// The point above which the host's samples were last fetched; no key starts "sync.", so no
// host identifier can name it.
std::string tailPointKey(const char* hostId) { return std::string("krsync.tail.") + hostId; }
// An hour boundary near the tail point at which the totals of both sides were last made equal.
std::string recentPointKey(const char* hostId) { return std::string("krsync.recent.") + hostId; }

}  // namespace

// Each of the host's filters is looked up on its own through data's index on (fl, ts): the
// filter id goes in without its type (data.fl has none), or the index could not be used, and a
// host without samples would cost a walk of every local sample.
long long getMaxTsForHost(const char* hostId) {
  if (!hostId) {
    StmtUse stmt(
        "SELECT MAX((SELECT MAX(ts) FROM data WHERE fl = +filter.id)) FROM filter WHERE host IS "
        "NULL");
    return sqlite3_step(stmt.get()) == SQLITE_ROW ? sqlite3_column_int64(stmt.get(), 0) : 0;
  }
  StmtUse stmt(
      "SELECT MAX((SELECT MAX(ts) FROM data WHERE fl = +filter.id)) FROM filter WHERE host = ?");
  sqlite3_bind_text(stmt.get(), 1, hostId, -1, SQLITE_TRANSIENT);
  return sqlite3_step(stmt.get()) == SQLITE_ROW ? sqlite3_column_int64(stmt.get(), 0) : 0;
}

long long getSyncPoint(const char* hostId) {
  long long point = getConfigInt64(syncPointKey(hostId).c_str(), 1);
  return point >= 0 ? point : getMaxTsForHost(hostId);
}

long long getTailPoint(const char* hostId) {
  return getConfigInt64(tailPointKey(hostId).c_str(), 1);
}

long long getRecentPoint(const char* hostId) {
  return getConfigInt64(recentPointKey(hostId).c_str(), 1);
}

// The rule of sampleReachesBelow, over the host's local samples, filter by filter through
// data's index on (fl, ts).
int localRowsReachBelow(const char* hostId, long long point, int secondOnPoint) {
  StmtUse stmt(
      "SELECT COUNT(*) FROM filter CROSS JOIN data ON data.fl = +filter.id WHERE filter.host = ?1 AND data.ts > ?2 AND data.dr > 1 AND (data.ts - data.dr - (CASE WHEN data.dr > 60 THEN 60 ELSE 0 END) < ?2 OR (data.ts - data.dr - (CASE WHEN data.dr > 60 THEN 60 ELSE 0 END) = ?2 AND (?3 OR data.dr > 60)))");
  sqlite3_bind_text(stmt.get(), 1, hostId, -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(stmt.get(), 2, point);
  sqlite3_bind_int(stmt.get(), 3, secondOnPoint);
  return sqlite3_step(stmt.get()) == SQLITE_ROW && sqlite3_column_int(stmt.get(), 0) > 0;
}

// The next sync point: every sample of the host at or below it is an hour row, which no later
// compression on either side changes, so the host's samples above it can be fetched and
// replaced whole on every sync and the totals stay equal to the host's. The newest second's
// samples are asked for again, as more of them may still come.
static long long nextSyncPoint(long long asked, const SyncResponse& response) {
  if (!response.rowCount) return asked;
  long long point = response.maxTs - 1;
  if (response.minNonHourTs != LLONG_MAX && response.minNonHourTs - 1 < point) {
    point = response.minNonHourTs - 1;
  }
  return point > asked ? point : asked;
}

// Where the next sync asks from when a merge has crossed the tail point: the last hour boundary
// before the newest sample on which no second of the host lies. Merges of seconds into minutes
// then stay on their side of it; one of minutes into an hour crosses it only when the minute on
// the boundary is the oldest left, which the hour row shows and the sync point then mends.
static long long nextRecentPoint(long long asked, const SyncResponse& response) {
  if (!response.rowCount) return asked;
  long long point = (response.maxTs - 1) / 3600 * 3600;
  while (point > asked && response.secondsOnHours.count(point)) point -= 3600;
  return point > asked ? point : asked;
}

// Where the next sync asks from when it fetches only what changed: the newest sample, or the
// second before it while that second may still grow.
static long long nextTailPoint(long long asked, const SyncResponse& response) {
  if (!response.rowCount) return asked;
  long long point = response.newestMayGrow ? response.maxTs - 1 : response.maxTs;
  return point > asked ? point : asked;
}

int pointLevel(const char* hostId, long long ts) {
  long long point = getSyncPoint(hostId);
  long long recent = getRecentPoint(hostId);
  long long tail = getTailPoint(hostId);
  return ts == point                                   ? 0
         : ts == recent && recent > point              ? 1
         : ts == tail && tail > recent && tail > point ? 2
                                                       : -1;
}

std::vector<long long> requestPoints(const char* hostId) {
  long long point = getSyncPoint(hostId);
  std::vector<long long> points;
  long long tail = getTailPoint(hostId);
  long long recent = getRecentPoint(hostId);
  if (tail > point && tail > recent && !localRowsReachBelow(hostId, tail, 1)) {
    points.push_back(tail);
  }
  if (recent > point && !localRowsReachBelow(hostId, recent, 0)) points.push_back(recent);
  points.push_back(point);
  return points;
}

int moveSyncPoints(const char* hostId, long long asked, int level, const SyncResponse& response) {
  return (level > 0 ||
          setConfigInt64Value(syncPointKey(hostId).c_str(), nextSyncPoint(asked, response))) &&
         (level > 1 ||
          setConfigInt64Value(recentPointKey(hostId).c_str(), nextRecentPoint(asked, response))) &&
         setConfigInt64Value(tailPointKey(hostId).c_str(), nextTailPoint(asked, response));
}
