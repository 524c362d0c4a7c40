/*
 * Steps statements that the caller has prepared and bound, and turns their rows into Data records,
 * either as one linked list or one by one through a callback. Both ways of reading reset the
 * statement afterwards, while runUpdate leaves that to its caller. The database must be open
 * throughout.
 */
#include "shared/src/stmtRun.h"

#include <assert.h>
#include <string.h>

#include "shared/src/db.h"
#include "shared/src/log.h"

// Columns are matched by name, so their order is free; an absent one leaves the field as allocData
// set it.
static Data* dataForRow(int columnCount, sqlite3_stmt* stmt) {
  assert(isDbOpen());
  Data* data = allocData();
  for (int i = 0; i < columnCount; i++) {
    const char* name = sqlite3_column_name(stmt, i);
    if (!name) continue;
    if (strcmp(name, "ts") == 0) {
      data->ts = sqlite3_column_int64(stmt, i);
    } else if (strcmp(name, "vl") == 0) {
      data->vl = static_cast<uint64_t>(sqlite3_column_int64(stmt, i));
    } else if (strcmp(name, "fl") == 0) {
      data->fl = sqlite3_column_int(stmt, i);
    } else if (strcmp(name, "dr") == 0) {
      data->dr = sqlite3_column_int64(stmt, i);
    }
  }
  return data;
}

// Keeps the query's row order by appending at last; null means no rows, and after a failed step
// the rows read so far are still returned.
Data* runSelect(sqlite3_stmt* stmt) {
  assert(isDbOpen());
  int columnCount = sqlite3_column_count(stmt);
  Data* list = nullptr;
  Data* last = nullptr;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    Data* data = dataForRow(columnCount, stmt);
    if (last) {
      last->next = data;
    } else {
      list = data;
    }
    last = data;
  }
  if (rc != SQLITE_DONE) logMsg(LOG_ERR, "runSelect caused sqlite3_step to return %d.", rc);
  sqlite3_reset(stmt);
  return list;
}

void runSelectAndCallback(sqlite3_stmt* stmt, void (*callback)(Data*, void*), void* arg) {
  assert(isDbOpen());
  int columnCount = sqlite3_column_count(stmt);
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) callback(dataForRow(columnCount, stmt), arg);
  if (rc != SQLITE_DONE) {
    logMsg(LOG_ERR, "runSelectAndCallback caused sqlite3_step to return %d.", rc);
  }
  sqlite3_reset(stmt);
}

int runUpdate(sqlite3_stmt* stmt) {
  assert(isDbOpen());
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE) return 1;
  logMsg(LOG_ERR, "runUpdate() failed, rc=%d", rc);
  return 0;
}

int getNextId(const char* sql) {
  assert(isDbOpen());
  StmtUse use(sql);
  int rc = sqlite3_step(use.get());
  // MAX over an empty table still gives a row, whose NULL reads as 0, so the first id is 1.
  if (rc == SQLITE_ROW) return sqlite3_column_int(use.get(), 0) + 1;
  if (rc == SQLITE_DONE) return 1;
  logMsg(LOG_ERR, "stmtNextId failed: %d", rc);
  return -1;
}
