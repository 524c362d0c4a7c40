#include "krsync/src/syncApply.h"

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "krsync/src/syncPoint.h"
#include "shared/src/clientFilter.h"
#include "shared/src/db.h"
#include "shared/src/log.h"
#include "shared/src/sql.h"
#include "shared/src/storedTotals.h"

RemoteFilter* allocRemoteFilter(int localId, int remoteId) {
  RemoteFilter* item = static_cast<RemoteFilter*>(calloc(1, sizeof(RemoteFilter)));
  item->localId = localId;
  item->remoteId = remoteId;
  return item;
}

void appendRemoteFilter(RemoteFilter** list, RemoteFilter* item) {
  while (*list) list = &(*list)->next;
  *list = item;
}

void freeRemoteFilters(RemoteFilter* list) {
  while (list) {
    RemoteFilter* next = list->next;
    free(list);
    list = next;
  }
}

int getLocalId(const RemoteFilter* list, int remoteId) {
  for (; list; list = list->next) {
    if (list->remoteId == remoteId) return list->localId;
  }
  return 0;
}

static int isMapped(const RemoteFilter* mapping, int localId) {
  for (; mapping; mapping = mapping->next) {
    if (mapping->localId == localId) return 1;
  }
  return 0;
}

namespace {

using RemoteFilterList = std::unique_ptr<RemoteFilter, FreeWith<freeRemoteFilters>>;

}  // namespace

int getLocalFilter(const Filter* remoteFilter) {
  FilterList existing(getFilter(remoteFilter->name, remoteFilter->host));
  if (existing) return existing->id;
  return addFilter(remoteFilter);
}

void removeDataForDeletedFiltersFromThisHost(const char* hostId, const RemoteFilter* mapping) {
  FilterList local(readFiltersForHost(hostId));
  for (const Filter* f = local.get(); f; f = f->next) {
    if (!isMapped(mapping, f->id) && !removeFilter(f->name, hostId)) {
      statusMsg("Failed to delete obsolete remote filter '%s' for host %s\n", nullText(f->name),
                hostId);
    }
  }
}

// Filters kept although the host's answer did not list them; told once the host's line ends.
static std::vector<std::string> unlistedFilters;

static void noteUnlistedFilters(const char* hostId, const RemoteFilter* mapping) {
  FilterList local(readFiltersForHost(hostId));
  for (const Filter* f = local.get(); f; f = f->next) {
    if (!isMapped(mapping, f->id)) unlistedFilters.push_back(nullText(f->name));
  }
}

void logUnlistedFilters(const char* hostId) {
  for (const std::string& name : unlistedFilters) {
    logMsg(
        LOG_INFO,
        "Host %s no longer lists filter '%s'; its local copy is kept because the answer did not declare its length",
        hostId, name.c_str());
  }
  unlistedFilters.clear();
}

void forgetUnlistedFilters() { unlistedFilters.clear(); }

// The answer and the host's local samples it replaces meet in temporary tables: each sample
// numbered among those with the same key, so that an answer that repeats a row as often as it
// is held here leaves it, and the rows to delete and to insert are each one statement. The
// answer is staged under the host's filter ids before the write lock is taken; syncMap gives
// their local ids once the lock is held.
const char* const STAGE_SQL[] = {
    "CREATE TEMP TABLE IF NOT EXISTS syncAnswer (ts INTEGER, dr INTEGER, vl INTEGER, fl INTEGER)",
    // Without a type, like data.fl, so that the lookup of the held rows uses data's index on
    // (fl, ts) instead of walking every sample above the point.
    "CREATE TEMP TABLE IF NOT EXISTS syncFilter (fl PRIMARY KEY)",
    "CREATE TEMP TABLE IF NOT EXISTS syncMap (remote INTEGER PRIMARY KEY, local INTEGER)",
    "CREATE TEMP TABLE IF NOT EXISTS syncIn (ts, dr, vl, fl, k)",
    "CREATE TEMP TABLE IF NOT EXISTS syncHeld (rid, ts, dr, vl, fl, k)",
    "CREATE INDEX IF NOT EXISTS temp.syncInKey ON syncIn (ts, dr, vl, fl, k)",
    "CREATE INDEX IF NOT EXISTS temp.syncHeldKey ON syncHeld (ts, dr, vl, fl, k)",
    "DELETE FROM temp.syncAnswer",
    "DELETE FROM temp.syncFilter",
    "DELETE FROM temp.syncMap",
    "DELETE FROM temp.syncIn",
    "DELETE FROM temp.syncHeld",
};
const char* const ANSWER_ROWS_SQL =
    "SELECT a.ts AS ts, a.dr AS dr, a.vl AS vl, m.local AS fl FROM temp.syncAnswer AS a JOIN "
    "temp.syncMap AS m ON m.remote = a.fl";
// The answer's rows under the host's filter ids, and their totals grouped ahead under the local
// ids.
const char* const STAGED_ROWS_SQL = "SELECT ts, vl, fl FROM temp.syncAnswer";
const char* const MAPPED_TOTALS_SQL =
    "SELECT g.span AS span, g.bucket AS bucket, m.local AS fl, g.vl AS vl, g.n AS n FROM "
    "temp.totalGroup AS g JOIN temp.syncMap AS m ON m.remote = g.fl";
const char* const NUMBER_ANSWER_SQL =
    "INSERT INTO temp.syncIn SELECT a.ts, a.dr, a.vl, m.local, ROW_NUMBER() OVER (PARTITION BY "
    "a.ts, a.dr, a.vl, m.local) FROM temp.syncAnswer AS a JOIN temp.syncMap AS m ON m.remote = "
    "a.fl";
const char* const NUMBER_HELD_SQL =
    "INSERT INTO temp.syncHeld SELECT rowid, ts, dr, vl, fl, ROW_NUMBER() OVER (PARTITION BY ts, "
    "dr, vl, fl ORDER BY rowid) FROM main.data WHERE fl IN (SELECT fl FROM temp.syncFilter) AND "
    "ts > ?1";
const char* const GONE_ROWS_SQL =
    "SELECT rid, ts, vl, fl FROM temp.syncHeld AS h WHERE NOT EXISTS (SELECT 1 FROM temp.syncIn "
    "AS i WHERE i.ts = h.ts AND i.dr = h.dr AND i.vl = h.vl AND i.fl = h.fl AND i.k = h.k)";
const char* const NEW_ROWS_SQL =
    "SELECT ts, dr, vl, fl FROM temp.syncIn AS i WHERE NOT EXISTS (SELECT 1 FROM temp.syncHeld "
    "AS h WHERE h.ts = i.ts AND h.dr = i.dr AND h.vl = i.vl AND h.fl = i.fl AND h.k = i.k)";

// Below this many rows answered and held, the stored totals' triggers follow the changes row by
// row, which is quicker than setting them aside.
const long long SET_BASED_ROWS = 1000;

static int runStatement(const char* sql, long long param = 0, int bound = 0) {
  StmtUse stmt(sql);
  if (bound) sqlite3_bind_int64(stmt.get(), 1, param);
  int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_DONE) return 1;
  logMsg(LOG_ERR, "Unable to store the host's samples rc=%d error=%s", rc, getDbError());
  return 0;
}

// The answer's samples, under the host's filter ids, into the staging table, emptied first
// with the other temporary tables.
static int fillStage(const SyncResponse& response) {
  for (const char* sql : STAGE_SQL) {
    if (!runStatement(sql)) return 0;
  }
  StmtUse insert("INSERT INTO temp.syncAnswer VALUES (?, ?, ?, ?)");
  StagedRow staged;
  for (long long i = 0; i < response.rowCount; i++) {
    if (fread(&staged, sizeof staged, 1, response.rows.get()) != 1) {
      statusMsg("Unable to read the answer back from its temporary file");
      return 0;
    }
    sqlite3_bind_int64(insert.get(), 1, staged.ts);
    sqlite3_bind_int64(insert.get(), 2, staged.dr);
    sqlite3_bind_int64(insert.get(), 3, static_cast<sqlite3_int64>(staged.vl));
    sqlite3_bind_int(insert.get(), 4, staged.fl);
    int rc = sqlite3_step(insert.get());
    sqlite3_reset(insert.get());
    if (rc != SQLITE_DONE) {
      logMsg(LOG_ERR, "Unable to store the host's samples rc=%d error=%s", rc, getDbError());
      return 0;
    }
  }
  // A large answer's totals are grouped now, so that the write lock is held only to add them.
  return response.rowCount < SET_BASED_ROWS || groupTotalsAhead(STAGED_ROWS_SQL);
}

int stageAnswer(const SyncResponse& response) {
  if (!beginTrans(0) || !fillStage(response)) {
    rollbackTrans();
    statusMsg("Unable to insert data into local db");
    return 0;
  }
  if (commitTrans()) return 1;
  statusMsg("Unable to insert data into local db");
  return 0;
}

static int stageFilters(const RemoteFilter* mapping) {
  StmtUse local("INSERT OR IGNORE INTO temp.syncFilter VALUES (?)");
  StmtUse map("INSERT OR REPLACE INTO temp.syncMap VALUES (?, ?)");
  for (; mapping; mapping = mapping->next) {
    sqlite3_bind_int(local.get(), 1, mapping->localId);
    sqlite3_bind_int(map.get(), 1, mapping->remoteId);
    sqlite3_bind_int(map.get(), 2, mapping->localId);
    int rc = sqlite3_step(local.get());
    int mapped = sqlite3_step(map.get());
    sqlite3_reset(local.get());
    sqlite3_reset(map.get());
    if (rc != SQLITE_DONE || mapped != SQLITE_DONE) return 0;
  }
  return 1;
}

static long long countOf(const char* sql) {
  StmtUse stmt(sql);
  return sqlite3_step(stmt.get()) == SQLITE_ROW ? sqlite3_column_int64(stmt.get(), 0) : -1;
}

// Makes the host's local samples above from, of the filters the answer lists, equal to the
// answer's: the rows it no longer holds deleted and its new ones inserted, each in one
// statement with the stored totals changed per bucket; *inserted counts the new rows.
static int replaceTail(const SyncResponse& response, const RemoteFilter* mapping, long long from,
                       int* inserted) {
  if (!stageFilters(mapping) || !runStatement(NUMBER_HELD_SQL, from, 1)) {
    statusMsg("Unable to insert data into local db");
    return 0;
  }
  long long held = countOf("SELECT COUNT(*) FROM temp.syncHeld");
  // With nothing held above the point (a first sync), every row of the answer is new.
  std::string newRows = held ? NEW_ROWS_SQL : ANSWER_ROWS_SQL;
  bool setBased = response.rowCount + held >= SET_BASED_ROWS;
  // Every row of a large answer is new only with nothing held: then its totals grouped ahead
  // are what the buckets gain.
  bool groupedAhead = !held && response.rowCount >= SET_BASED_ROWS;
  if ((held && !runStatement(NUMBER_ANSWER_SQL)) || (setBased && !setTotalsAside()) ||
      (held && !adjustManyTotals(GONE_ROWS_SQL, -1)) ||
      (held &&
       !runStatement((std::string("DELETE FROM main.data WHERE rowid IN (SELECT rid FROM (") +
                      GONE_ROWS_SQL + "))")
                         .c_str())) ||
      !(groupedAhead ? addGroupedTotals(MAPPED_TOTALS_SQL)
                     : adjustManyTotals(newRows.c_str(), 1)) ||
      !runStatement(("INSERT INTO main.data (ts, dr, vl, fl) " + newRows).c_str())) {
    restoreTotals();  // the caller's rollback brings the triggers back
    statusMsg("Unable to insert data into local db");
    return 0;
  }
  StmtUse changes("SELECT changes()");
  *inserted = sqlite3_step(changes.get()) == SQLITE_ROW ? sqlite3_column_int(changes.get(), 0) : 0;
  if (setBased && !restoreTotals()) {
    statusMsg("Unable to insert data into local db");
    return 0;
  }
  return 1;
}

int applyResponse(const char* hostId, long long asked, int level, const SyncResponse& response,
                  int* rowCount) {
  RemoteFilter* mapping = nullptr;
  RemoteFilterList mappingOwner;
  for (const Filter* f = response.filters.get(); f; f = f->next) {
    int localId = getLocalFilter(f);
    if (!localId) {
      statusMsg("Unable to insert data into local db");
      return 0;
    }
    appendRemoteFilter(&mapping, allocRemoteFilter(localId, f->id));
    if (!mappingOwner) mappingOwner.reset(mapping);
  }
  // An answer without a declared length may have been cut short between two filter lines, so
  // it is no evidence that the host dropped the filters it does not list.
  if (response.whole) {
    removeDataForDeletedFiltersFromThisHost(hostId, mapping);
  } else {
    noteUnlistedFilters(hostId, mapping);
  }

  int inserted = 0;
  if (!replaceTail(response, mapping, asked, &inserted)) return 0;
  if (!moveSyncPoints(hostId, asked, level, response)) {
    statusMsg("Unable to insert data into local db");
    return 0;
  }
  *rowCount = inserted;
  return 1;
}

int listsUncopiedFilter(const SyncResponse& response) {
  for (const Filter* f = response.filters.get(); f; f = f->next) {
    FilterList existing(getFilter(f->name, f->host));
    if (!existing) return 1;
  }
  return 0;
}
