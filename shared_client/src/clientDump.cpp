#include "shared_client/src/clientDump.h"

#include "shared/src/db.h"

void getDumpValues(void* context, void (*callback)(Data*, void*)) {
  StmtUse stmt("SELECT ts AS ts, dr AS dr, vl AS vl, fl AS fl FROM data ORDER BY ts DESC");
  runSelectAndCallback(stmt.get(), callback, context);
}
