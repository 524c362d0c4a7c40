/*
 * Keeps the capture's present state in two tables and reads it back as a chain of adapter records,
 * each with its own chain of filters. The writer calls setupCaptureState first, then
 * writeCaptureState, which deletes the old rows and inserts the given list in one transaction, so
 * that no reader finds a half-written set. Readers look for the table in sqlite_master first, so a
 * database that no capture has used gives an empty answer and not a failed statement. An unknown
 * count is -1 in a record and NULL in its row.
 */
#include "shared/src/captureState.h"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>

#include "shared/src/common.h"
#include "shared/src/db.h"
#include "shared/src/log.h"
#include "shared/src/schema.h"

static const char* const tableSql =
    "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?";
static const char* const selectSql =
    "SELECT adapter, backend, packets, drops, updated FROM captureState ORDER BY adapter";
// MAX over an empty table still gives one row, holding NULL, which captureIsRunning has to test
// for.
static const char* const maxUpdatedSql = "SELECT MAX(updated) FROM captureState";
static const char* const selectFiltersSql =
    "SELECT adapter, filter, backend FROM captureFilterState ORDER BY adapter, filter";
static const char* const deleteSql = "DELETE FROM captureState";
static const char* const deleteFiltersSql = "DELETE FROM captureFilterState";
static const char* const insertFilterSql =
    "INSERT INTO captureFilterState (adapter, filter, backend) VALUES (?,?,?)";
static const char* const insertSql =
    "INSERT INTO captureState (adapter, backend, packets, drops, updated) VALUES (?,?,?,?,?)";

// Both texts are copied, as those from readCaptureState belong to a statement that moves on to its
// next row. calloc leaves filters and next null, so the record is a complete chain of one.
CaptureState* allocCaptureState(const char* adapter, const char* backend, long long packets,
                                long long drops, long long updated) {
  CaptureState* state = static_cast<CaptureState*>(calloc(1, sizeof(CaptureState)));
  state->adapter = copyText(adapter);
  state->backend = copyText(backend);
  state->packets = packets;
  state->drops = drops;
  state->updated = updated;
  return state;
}

void appendCaptureState(CaptureState** list, CaptureState* state) { appendToChain(list, state); }

void appendCaptureFilter(CaptureState* state, int filter, const char* backend) {
  CaptureFilterState* entry =
      static_cast<CaptureFilterState*>(calloc(1, sizeof(CaptureFilterState)));
  entry->filter = filter;
  entry->backend = copyText(backend);
  appendToChain(&state->filters, entry);
}

static void freeCaptureFilters(CaptureFilterState* list) {
  freeChain(list, [](CaptureFilterState* record) { free(record->backend); });
}

// The filter chain hangs from its adapter's record, so it has to go while that record can still be
// read.
void freeCaptureState(CaptureState* list) {
  freeChain(list, [](CaptureState* record) {
    free(record->adapter);
    free(record->backend);
    freeCaptureFilters(record->filters);
  });
}

// COUNT gives a row even when no table matches, so the number decides and not the presence of a
// row. A failed step counts as no table.
static int hasTable(const char* name = "captureState") {
  StmtUse use(tableSql);
  sqlite3_bind_text(use.get(), 1, name, -1, SQLITE_STATIC);
  return sqlite3_step(use.get()) == SQLITE_ROW && sqlite3_column_int(use.get(), 0) > 0;
}

// Reads back what insertState wrote: NULL becomes -1, so that an unknown count stays distinct from
// a true 0.
static long long countColumn(sqlite3_stmt* stmt, int column) {
  return sqlite3_column_type(stmt, column) == SQLITE_NULL ? -1 : sqlite3_column_int64(stmt, column);
}

// The text belongs to the statement and lasts only until its next step, so callers compare or copy
// it at once.
static const char* textColumn(sqlite3_stmt* stmt, int column) {
  return reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
}

static CaptureState* findState(CaptureState* list, const char* adapter) {
  for (CaptureState* state = list; state; state = state->next) {
    if (strcmp(state->adapter, adapter) == 0) return state;
  }
  return nullptr;
}

// An older capture kept no table of its filters: its adapters then list none.
static void readFilterStates(CaptureState* list) {
  if (!list || !hasTable("captureFilterState")) return;
  StmtUse use(selectFiltersSql);
  sqlite3_stmt* stmt = use.get();
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    CaptureState* state = findState(list, textColumn(stmt, 0));
    // The two tables are read by separate statements, so a filter row may name an adapter that the
    // list lacks; such a row is skipped.
    if (state) appendCaptureFilter(state, sqlite3_column_int(stmt, 1), textColumn(stmt, 2));
  }
  if (rc != SQLITE_DONE) logMsg(LOG_ERR, "Unable to read the capture state: %s", getDbError());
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
                                 countColumn(stmt, 3), sqlite3_column_int64(stmt, 4)));
  }
  // Any end other than SQLITE_DONE means the rows were cut short. It is logged, and the records
  // read so far are still returned.
  if (rc != SQLITE_DONE) logMsg(LOG_ERR, "Unable to read the capture state: %s", getDbError());
  readFilterStates(list);
  return list;
}

// The limit itself still counts as running: with now 1000 and a limit of 5 seconds, a newest row
// of 995 gives 1 and one of 994 gives 0.
int captureIsRunning(long long now) {
  if (!hasTable()) return 0;
  StmtUse use(maxUpdatedSql);
  if (sqlite3_step(use.get()) != SQLITE_ROW || sqlite3_column_type(use.get(), 0) == SQLITE_NULL)
    return 0;
  return sqlite3_column_int64(use.get(), 0) >= now - CAPTURE_STATE_STALE_SEC;
}

// For statements that return no rows: a step that yields a row counts as failure here.
static int runSql(const char* sql) {
  StmtUse use(sql);
  return sqlite3_step(use.get()) == SQLITE_DONE;
}

// The tables belong to the running capture: they are made when missing and their rows are
// rewritten whole, so a database of any age can hold them.
int setupCaptureState() {
  if (runSql(schemaStatement("captureState")) && runSql(schemaStatement("captureFilterState")))
    return 1;
  logMsg(LOG_ERR, "Unable to make the capture state table: %s", getDbError());
  return 0;
}

static int insertState(const CaptureState* state) {
  StmtUse use(insertSql);
  sqlite3_stmt* stmt = use.get();
  sqlite3_bind_text(stmt, 1, state->adapter, -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt, 2, state->backend, -1, SQLITE_STATIC);
  // Columns 3 and 4 take packets and drops. A negative value is stored as NULL, which countColumn
  // turns into -1 again.
  for (int column : {3, 4}) {
    long long value = column == 3 ? state->packets : state->drops;
    if (value < 0)
      sqlite3_bind_null(stmt, column);
    else
      sqlite3_bind_int64(stmt, column, value);
  }
  sqlite3_bind_int64(stmt, 5, state->updated);
  return sqlite3_step(stmt) == SQLITE_DONE;
}

// The adapter's name is repeated in every filter row, as readFilterStates finds the record to
// attach the filter to by that name.
static int insertFilterState(const CaptureState* state, const CaptureFilterState* entry) {
  StmtUse use(insertFilterSql);
  sqlite3_stmt* stmt = use.get();
  sqlite3_bind_text(stmt, 1, state->adapter, -1, SQLITE_STATIC);
  sqlite3_bind_int(stmt, 2, entry->filter);
  sqlite3_bind_text(stmt, 3, entry->backend, -1, SQLITE_STATIC);
  return sqlite3_step(stmt) == SQLITE_DONE;
}

// Needs the caller's open transaction: a failure halfway returns 0 with the old rows already
// deleted, and only a rollback brings them back.
static int replaceRows(const CaptureState* list) {
  if (!runSql(deleteSql) || !runSql(deleteFiltersSql)) return 0;
  for (const CaptureState* state = list; state; state = state->next) {
    if (!insertState(state)) return 0;
    for (const CaptureFilterState* f = state->filters; f; f = f->next) {
      if (!insertFilterState(state, f)) return 0;
    }
  }
  return 1;
}

int writeCaptureState(const CaptureState* list) {
  if (!beginTrans(0)) {
    rollbackTrans();
    return 0;
  }
  if (replaceRows(list)) return commitTrans();
  // The error text is fetched before the rollback, which is a database call of its own and could
  // replace it.
  logMsg(LOG_ERR, "Unable to write the capture state: %s", getDbError());
  rollbackTrans();
  return 0;
}
