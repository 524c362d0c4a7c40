#include "shared/src/captureState.h"

#include <sqlite3.h>

#include <cstdlib>

#include "shared/src/common.h"
#include "shared/src/db.h"
#include "shared/src/log.h"

// The table belongs to the running capture, not to the schema: it is made when missing and its
// rows are rewritten whole, so a database of any age can hold it.
static const char* const createSql =
    "CREATE TABLE IF NOT EXISTS captureState (adapter TEXT PRIMARY KEY, backend TEXT NOT NULL, "
    "packets INTEGER, drops INTEGER, updated INTEGER NOT NULL)";
static const char* const tableSql =
    "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='captureState'";
static const char* const selectSql =
    "SELECT adapter, backend, packets, drops, updated FROM captureState ORDER BY adapter";
static const char* const maxUpdatedSql = "SELECT MAX(updated) FROM captureState";
static const char* const deleteSql = "DELETE FROM captureState";
static const char* const insertSql =
    "INSERT INTO captureState (adapter, backend, packets, drops, updated) VALUES (?,?,?,?,?)";

CaptureState* allocCaptureState(const char* adapter, const char* backend, long long packets,
                                long long drops, int updated) {
  CaptureState* state = static_cast<CaptureState*>(calloc(1, sizeof(CaptureState)));
  state->adapter = copyText(adapter);
  state->backend = copyText(backend);
  state->packets = packets;
  state->drops = drops;
  state->updated = updated;
  return state;
}

void appendCaptureState(CaptureState** list, CaptureState* state) {
  CaptureState** tail = list;
  while (*tail) tail = &(*tail)->next;
  *tail = state;
}

void freeCaptureState(CaptureState* list) {
  while (list) {
    CaptureState* next = list->next;
    free(list->adapter);
    free(list->backend);
    free(list);
    list = next;
  }
}

static int hasTable() {
  StmtUse use(tableSql);
  return sqlite3_step(use.get()) == SQLITE_ROW && sqlite3_column_int(use.get(), 0) > 0;
}

static long long countColumn(sqlite3_stmt* stmt, int column) {
  return sqlite3_column_type(stmt, column) == SQLITE_NULL ? -1 : sqlite3_column_int64(stmt, column);
}

static const char* textColumn(sqlite3_stmt* stmt, int column) {
  return reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
}

CaptureState* readCaptureState() {
  if (!hasTable()) return nullptr;
  StmtUse use(selectSql);
  sqlite3_stmt* stmt = use.get();
  CaptureState* list = nullptr;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    appendCaptureState(
        &list, allocCaptureState(textColumn(stmt, 0), textColumn(stmt, 1), countColumn(stmt, 2),
                                 countColumn(stmt, 3), sqlite3_column_int(stmt, 4)));
  }
  if (rc != SQLITE_DONE) logMsg(LOG_ERR, "Unable to read the capture state: %s", getDbError());
  return list;
}

int captureIsRunning(int now) {
  if (!hasTable()) return 0;
  StmtUse use(maxUpdatedSql);
  if (sqlite3_step(use.get()) != SQLITE_ROW || sqlite3_column_type(use.get(), 0) == SQLITE_NULL)
    return 0;
  return sqlite3_column_int(use.get(), 0) >= now - CAPTURE_STATE_STALE_SEC;
}

int setupCaptureState() {
  StmtUse use(createSql);
  if (sqlite3_step(use.get()) == SQLITE_DONE) return 1;
  logMsg(LOG_ERR, "Unable to make the capture state table: %s", getDbError());
  return 0;
}

static int insertState(const CaptureState* state) {
  StmtUse use(insertSql);
  sqlite3_stmt* stmt = use.get();
  sqlite3_bind_text(stmt, 1, state->adapter, -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt, 2, state->backend, -1, SQLITE_STATIC);
  for (int column : {3, 4}) {
    long long value = column == 3 ? state->packets : state->drops;
    if (value < 0)
      sqlite3_bind_null(stmt, column);
    else
      sqlite3_bind_int64(stmt, column, value);
  }
  sqlite3_bind_int(stmt, 5, state->updated);
  return sqlite3_step(stmt) == SQLITE_DONE;
}

static int replaceRows(const CaptureState* list) {
  {
    StmtUse use(deleteSql);
    if (sqlite3_step(use.get()) != SQLITE_DONE) return 0;
  }
  for (const CaptureState* state = list; state; state = state->next) {
    if (!insertState(state)) return 0;
  }
  return 1;
}

int writeCaptureState(const CaptureState* list) {
  if (!beginTrans(0)) {
    rollbackTrans();
    return 0;
  }
  if (replaceRows(list)) return commitTrans();
  logMsg(LOG_ERR, "Unable to write the capture state: %s", getDbError());
  rollbackTrans();
  return 0;
}
