/*
 * Adds up the samples that share a ts and a filter with vlsum, for one filter or for all of them.
 */
#include "shared_client/src/clientMonitor.h"

#include "shared/src/db.h"
#include "shared/src/stmtRun.h"
#include "shared_client/src/clientCoverage.h"

Data* getMonitorValues(long long ts, int fl) {
  if (fl > 0) {
    StmtUse stmt(
        "SELECT ts AS ts, dr AS dr, vlsum(vl) AS vl, fl AS fl FROM data WHERE fl = ? GROUP BY ts "
        "HAVING ts >= ? ORDER BY ts DESC");
    sqlite3_bind_int(stmt.get(), 1, fl);
    sqlite3_bind_int64(stmt.get(), 2, ts);
    // Returned as read, without dropSeenRows, so the seen filter's own id asked for here still
    // yields its rows.
    return runSelect(stmt.get());
  }
  StmtUse stmt(
      "SELECT ts AS ts, dr AS dr, vlsum(vl) AS vl, fl AS fl FROM data GROUP BY ts,fl HAVING ts >= ? "
      "ORDER BY ts DESC");
  sqlite3_bind_int64(stmt.get(), 1, ts);
  Data* rows = runSelect(stmt.get());
  dropSeenRows(&rows);  // seconds counted, not traffic
  return rows;
}
