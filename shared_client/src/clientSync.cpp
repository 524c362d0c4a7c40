#include "shared_client/src/clientSync.h"

#include "shared/src/db.h"

Data* getSyncValues(int ts) {
  // Only this computer's own filters: data synchronised from elsewhere is never passed on.
  StmtUse stmt(
      "SELECT ts AS ts, dr AS dr, vl AS vl, fl AS fl FROM data, filter WHERE data.ts > ? AND "
      "data.fl = filter.id AND filter.host IS NULL ORDER BY data.ts ASC");
  sqlite3_bind_int(stmt.get(), 1, ts);
  return runSelect(stmt.get());
}
