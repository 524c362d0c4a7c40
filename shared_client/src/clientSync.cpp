/*
 * Selects the samples of filters without a host that end after ts, as a whole list or row by row;
 * both ways share one statement text and so give the same rows in the same order.
 */
#include "shared_client/src/clientSync.h"

#include "shared/src/db.h"
#include "shared/src/stmtRun.h"

// Only this computer's own filters: data synchronised from elsewhere is never passed on.
static const char* const syncValuesSql =
    "SELECT ts AS ts, dr AS dr, vl AS vl, fl AS fl FROM data, filter WHERE data.ts > ? AND "
    "data.fl = filter.id AND filter.host IS NULL ORDER BY data.ts ASC";

Data* getSyncValues(long long ts) {
  StmtUse stmt(syncValuesSql);
  sqlite3_bind_int64(stmt.get(), 1, ts);
  return runSelect(stmt.get());
}

void getSyncValuesAndCallback(long long ts, void* context, void (*callback)(Data*, void*)) {
  StmtUse stmt(syncValuesSql);
  sqlite3_bind_int64(stmt.get(), 1, ts);
  runSelectAndCallback(stmt.get(), callback, context);
}
