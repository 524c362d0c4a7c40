#include "shared_client/src/clientDump.h"

#include "shared/src/db.h"
#include "shared/src/filter.h"
#include "shared/src/stmtRun.h"

void getDumpValues(void* context, void (*callback)(Data*, void*)) {
  // Every sample of traffic; the seen seconds are not traffic.
  StmtUse stmt(
      "SELECT ts AS ts, dr AS dr, vl AS vl, fl AS fl FROM data WHERE fl NOT IN (SELECT id FROM "
      "filter WHERE expr=?) ORDER BY ts DESC");
  sqlite3_bind_text(stmt.get(), 1, SEEN_FILTER_EXPR, -1, SQLITE_STATIC);
  runSelectAndCallback(stmt.get(), callback, context);
}
