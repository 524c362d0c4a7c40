#include "shared_client/src/clientUtil.h"

#include <cinttypes>
#include <cstdio>

#include "shared/src/common.h"
#include "shared/src/configKeys.h"
#include "shared/src/configStore.h"
#include "shared/src/db.h"
#include "shared/src/log.h"
#include "shared/src/stmtRun.h"
#include "shared/src/time.h"

TsBounds* buildTsBounds(sqlite3_stmt* stmt) {
  if (sqlite3_step(stmt) != SQLITE_ROW) return nullptr;
  // An empty selection gives NULLs, which read as 0.
  long long max = sqlite3_column_int64(stmt, 1);
  if (max <= 0) return nullptr;
  auto* bounds = static_cast<TsBounds*>(calloc(1, sizeof(TsBounds)));
  bounds->min = sqlite3_column_int64(stmt, 0);
  bounds->max = max;
  return bounds;
}

// Each bound is its own subquery: SQLite answers a lone MIN or MAX from one end of an index,
// but MIN and MAX together in one select read the whole index.
TsBounds* calcTsBounds(int fl) {
  if (fl > 0) {
    StmtUse stmt(
        "SELECT (SELECT MIN(ts) FROM data WHERE fl=?1), (SELECT MAX(ts) FROM data WHERE fl=?1)");
    sqlite3_bind_int(stmt.get(), 1, fl);
    return buildTsBounds(stmt.get());
  }
  StmtUse stmt("SELECT (SELECT MIN(ts) FROM data), (SELECT MAX(ts) FROM data)");
  return buildTsBounds(stmt.get());
}

// Rows end at ts and cover the dr seconds before it; a row ending up to an hour after the first
// end can still have started before it.
long long calcFirstSampleStart() {
  StmtUse stmt("SELECT MIN(ts - dr) FROM data WHERE ts <= (SELECT MIN(ts) FROM data) + 3600");
  if (sqlite3_step(stmt.get()) != SQLITE_ROW || sqlite3_column_type(stmt.get(), 0) == SQLITE_NULL)
    return 0;
  return sqlite3_column_int64(stmt.get(), 0);
}

Data* calcMaxValue() {
  StmtUse stmt("SELECT MAX(vl) AS vl FROM data");
  Data* row = runSelect(stmt.get());
  return row ? row : allocData();
}

uint64_t getValueForFilterId(const Data* list, int fl) {
  for (const Data* row = list; row; row = row->next) {
    if (row->fl == fl) return row->vl;
  }
  return 0;
}

int formatAmountByUnits(uint64_t amount, char* buffer, int units, int use1024) {
  switch (units) {
    case UNITS_BYTES:
      return snprintf(buffer, AMOUNT_BUF_SIZE, "%llu", static_cast<unsigned long long>(amount));
    case UNITS_ABBREVIATED:
      return formatAmount(amount, use1024, 1, buffer);
    default:
      return formatAmount(amount, use1024, 0, buffer);
  }
}

void useConfiguredTimeZone() {
  OwnedText zone(getConfigText("web.timezone", 1));
  if (!zone || useTimeZone(zone.get())) return;
  logMsg(LOG_ERR, "The db config value web.timezone names no known time zone (%s), using the system's zone %s instead.", zone.get(), getTimeZoneName());
}

int getUse1024() { return getConfigInt(UNIT_BASE_KEY, 1) == 1024 ? 1 : 0; }
