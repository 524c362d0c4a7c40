/*
 * Keeps byte counts in the table who, one row per kind, interval end ts, interval length dr and
 * key. Minutes (dr 60) are added to or overwritten, and keys past the largest few are folded into
 * one shared row; later, whole hours of minutes are merged into rows of dr 3600 and the minutes
 * deleted. Range sums read both lengths together, which counts nothing twice because merging and
 * deleting go as a pair. No transaction is opened here, so a caller that gets 0 from a write has
 * to roll back, or half of such a pair may stay.
 */
#include "shared/src/whoHistory.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "shared/src/common.h"
#include "shared/src/configStore.h"
#include "shared/src/db.h"
#include "shared/src/log.h"
#include "shared/src/schema.h"

// Bytes are added to a row that exists: 100 stored and 40 given make 140. A null name keeps the
// stored one.
static const char* const addSql =
    "INSERT INTO who (kind, ts, dr, key, name, down, up) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
    "ON CONFLICT (kind, ts, dr, key) DO UPDATE SET down=down+excluded.down, "
    "up=up+excluded.up, name=coalesce(excluded.name, name)";
// Takes the parameters of addSql, but the given bytes replace the stored ones, so running it twice
// with the same row changes nothing more.
static const char* const setSql =
    "INSERT INTO who (kind, ts, dr, key, name, down, up) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
    "ON CONFLICT (kind, ts, dr, key) DO UPDATE SET down=excluded.down, up=excluded.up, "
    "name=coalesce(excluded.name, name)";
static const char* const dropKeySql =
    "DELETE FROM who WHERE kind=?1 AND ts=?2 AND dr=?3 AND key=?4";
static const char* const minuteSql =
    "SELECT key, name, down, up FROM who WHERE kind=?1 AND ts=?2 AND dr=?3";
// Keys that start with '(' are the shared rows: they do not count towards the limit and are never
// part of the tail. An interval with exactly ?5 other keys is left alone.
static const char* const crowdedSql =
    "SELECT ts FROM who WHERE kind=?1 AND dr=?2 AND ts>?3 AND ts<?4 AND key NOT LIKE '(%' "
    "GROUP BY ts HAVING COUNT(*)>?5";
// The keys past the top keep of one interval: moved into the other share, then deleted.
#define TAIL_SQL                                                                 \
  "SELECT key FROM who WHERE kind=?1 AND ts=?2 AND dr=?3 AND key NOT LIKE '(%' " \
  "ORDER BY down+up DESC, key LIMIT -1 OFFSET ?4"
// LIMIT -1 means no limit, so the tail is everything after the first ?4 keys. With 2 kept and
// totals of 90, 50, 50 and 10, the second 50 by key order and the 10 are folded, adding 60.
// Without HAVING, an empty tail would still yield one row, with NULL sums.
static const char* const foldTailSql =
    "INSERT INTO who (kind, ts, dr, key, name, down, up) "
    "SELECT ?1, ?2, ?3, '" WHO_OTHER_KEY
    "', NULL, SUM(down), SUM(up) FROM who "
    "WHERE kind=?1 AND ts=?2 AND dr=?3 AND key IN (" TAIL_SQL
    ") HAVING COUNT(*)>0 "
    "ON CONFLICT (kind, ts, dr, key) DO UPDATE SET down=down+excluded.down, up=up+excluded.up";
// Finds the same tail as the fold did: ties are ordered by key, and the row the fold wrote is
// outside the LIKE filter.
static const char* const dropTailSql =
    "DELETE FROM who WHERE kind=?1 AND ts=?2 AND dr=?3 AND key IN (" TAIL_SQL ")";
// Only whole hours are merged, so a key the top of an hour left out cannot come back into it
// with its later minutes. A key's name is the one of its latest row: a cgroup that is gone keeps
// the name it had last (the bare column of a MAX() group comes from the row holding the maximum).
#define DUE_MINUTES "dr=60 AND (ts+3599)/3600*3600<=?1"
// ts is an interval's end, so it is rounded up: minutes ending at 3660 through 7200 go into hour
// 7200, due once ?1 reaches 7200. WHERE 1 is for SQLite's parser, which could otherwise take ON
// CONFLICT for the ON of a join.
static const char* const mergeSql =
    "INSERT INTO who (kind, ts, dr, key, name, down, up) "
    "SELECT kind, hour, 3600, key, name, d, u FROM (SELECT kind, (ts+3599)/3600*3600 AS hour, "
    "key, name, MAX(ts), SUM(down) AS d, SUM(up) AS u FROM who WHERE " DUE_MINUTES
    " GROUP BY kind, hour, key) WHERE 1 "
    "ON CONFLICT (kind, ts, dr, key) DO UPDATE SET down=down+excluded.down, "
    "up=up+excluded.up, name=coalesce(excluded.name, name)";
static const char* const mergedHoursSql =
    "SELECT DISTINCT kind, (ts+3599)/3600*3600 FROM who WHERE " DUE_MINUTES;
// Must keep the condition and bound of mergeSql, so that exactly the merged rows go.
static const char* const dropMinutesSql = "DELETE FROM who WHERE " DUE_MINUTES;
// The status rows are of length 0 and time 0, which no range (from, to] with from >= 0 holds.
static const char* const statusSql =
    "INSERT INTO who (kind, ts, dr, key, name, down, up) VALUES (?1, 0, 0, 'status', ?2, 0, 0) "
    "ON CONFLICT (kind, ts, dr, key) DO UPDATE SET name=excluded.name";
static const char* const readStatusSql =
    "SELECT name FROM who WHERE kind=?1 AND ts=0 AND dr=0 AND key='status'";
// MAX(ts) is selected so that name is the latest row's; it also moves down to column 3, where
// minuteSql has it at 2. An interval counts whole in the range that holds its end, so adjoining
// ranges share none.
static const char* const sumSql =
    "SELECT key, name, MAX(ts), SUM(down), SUM(up) FROM who WHERE kind=?1 AND ts>?2 AND ts<=?3 "
    "GROUP BY key ORDER BY SUM(down)+SUM(up) DESC, key";

// The row owns key and name, which freeWhoRows releases. calloc leaves next null, so a new row
// already ends a list.
WhoRow* allocWhoRow(const char* key, const char* name, uint64_t down, uint64_t up) {
  auto* row = static_cast<WhoRow*>(calloc(1, sizeof(WhoRow)));
  row->key = copyText(key);
  row->name = name ? copyText(name) : nullptr;
  row->down = down;
  row->up = up;
  return row;
}

WhoRow* chainLargestFirst(std::vector<WhoRow*>* rows) {
  std::stable_sort(rows->begin(), rows->end(), [](const WhoRow* a, const WhoRow* b) {
    return a->down + a->up > b->down + b->up;
  });
  WhoRow* first = nullptr;
  // Linking from the back gives the smallest row a null next and leaves first at the largest; an
  // empty vector gives null.
  for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
    (*it)->next = first;
    first = *it;
  }
  return first;
}

void freeWhoRows(WhoRow* list) {
  while (list) {
    WhoRow* next = list->next;
    free(list->key);
    free(list->name);
    free(list);
    list = next;
  }
}

// The keys of a kind an interval keeps when the setting is missing.
#define DEFAULT_TOP_ITEMS 50

// Zero or a negative setting also gives the default, so the OFFSET of the tail query is at least
// 1.
int readWhoTopItems() {
  int value = getConfigInt("cap.top_items", 1);
  return value > 0 ? value : DEFAULT_TOP_ITEMS;
}

// A file made by another tool or an older version, before a capture made the table there,
// holds no history of who used the traffic yet.
static int hasWhoTable() {
  StmtUse use("SELECT 1 FROM sqlite_master WHERE type='table' AND name='who'");
  return sqlite3_step(use.get()) == SQLITE_ROW;
}

int ensureWhoTable() { return hasWhoTable() || executeSql(schemaStatement("who"), nullptr); }

// A second on the boundary belongs to the minute it starts: 59 gives 60, but 60 gives 120.
int64_t whoMinuteOf(int64_t ts) { return ts - ts % 60 + 60; }

// For statements that return no rows: anything but SQLITE_DONE is logged as a failure, with what
// as the verb of the message.
static int stepDone(sqlite3_stmt* stmt, const char* what) {
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE) return 1;
  logMsg(LOG_ERR, "Unable to %s the traffic per application and host: %s", what, getDbError());
  return 0;
}

// Stops at the first row that fails, with the earlier ones already written. Both statements passed
// in must number their parameters alike.
static int writeWhoMinute(const char* sql, int kind, int64_t minute, const WhoRow* rows) {
  for (const WhoRow* row = rows; row; row = row->next) {
    StmtUse use(sql);
    sqlite3_stmt* stmt = use.get();
    sqlite3_bind_int(stmt, 1, kind);
    sqlite3_bind_int64(stmt, 2, minute);
    sqlite3_bind_int(stmt, 3, 60);
    sqlite3_bind_text(stmt, 4, row->key, -1, SQLITE_TRANSIENT);
    if (row->name)
      sqlite3_bind_text(stmt, 5, row->name, -1, SQLITE_TRANSIENT);
    else
      sqlite3_bind_null(stmt, 5);
    sqlite3_bind_int64(stmt, 6, static_cast<sqlite3_int64>(row->down));
    sqlite3_bind_int64(stmt, 7, static_cast<sqlite3_int64>(row->up));
    if (!stepDone(stmt, "store")) return 0;
  }
  return 1;
}

int addWhoMinute(int kind, int64_t minute, const WhoRow* rows) {
  return writeWhoMinute(addSql, kind, minute, rows);
}

int setWhoMinute(int kind, int64_t minute, const WhoRow* rows) {
  return writeWhoMinute(setSql, kind, minute, rows);
}

// Succeeds too when the key has no row, since a DELETE that matches nothing still ends in
// SQLITE_DONE.
int dropWhoMinuteKey(int kind, int64_t minute, const char* key) {
  StmtUse use(dropKeySql);
  sqlite3_bind_int(use.get(), 1, kind);
  sqlite3_bind_int64(use.get(), 2, minute);
  sqlite3_bind_int(use.get(), 3, 60);
  sqlite3_bind_text(use.get(), 4, key, -1, SQLITE_TRANSIENT);
  return stepDone(use.get(), "store");
}

static int trimInterval(int kind, int64_t ts, int dr, int keep) {
  // The fold has to come first: once the tail is deleted, its bytes can no longer be summed.
  for (const char* sql : {foldTailSql, dropTailSql}) {
    StmtUse use(sql);
    sqlite3_bind_int(use.get(), 1, kind);
    sqlite3_bind_int64(use.get(), 2, ts);
    sqlite3_bind_int(use.get(), 3, dr);
    sqlite3_bind_int(use.get(), 4, keep);
    if (!stepDone(use.get(), "trim")) return 0;
  }
  return 1;
}

// The intervals of length dr in (after, before) with more than keep keys.
static int trimCrowded(int kind, int dr, int64_t after, int64_t before, int keep) {
  // The times are gathered in full before the first trim, because trimming changes the table this
  // query walks.
  std::vector<int64_t> crowded;
  {
    StmtUse use(crowdedSql);
    sqlite3_bind_int(use.get(), 1, kind);
    sqlite3_bind_int(use.get(), 2, dr);
    sqlite3_bind_int64(use.get(), 3, after);
    sqlite3_bind_int64(use.get(), 4, before);
    sqlite3_bind_int(use.get(), 5, keep);
    int rc;
    while ((rc = sqlite3_step(use.get())) == SQLITE_ROW)
      crowded.push_back(sqlite3_column_int64(use.get(), 0));
    if (rc != SQLITE_DONE) return 0;
  }
  for (int64_t ts : crowded) {
    if (!trimInterval(kind, ts, dr, keep)) return 0;
  }
  return 1;
}

int trimWhoMinutes(int kind, int64_t after, int64_t before, int keep) {
  return trimCrowded(kind, 60, after, before, keep);
}

int compressWhoMinutes(int64_t keepTs, int keep) {
  if (!hasWhoTable()) return 1;
  // The hours are listed before the merge, since afterwards the minute rows that tell them are
  // gone.
  std::vector<std::pair<int, int64_t>> hours;
  {
    StmtUse use(mergedHoursSql);
    sqlite3_bind_int64(use.get(), 1, keepTs);
    int rc;
    while ((rc = sqlite3_step(use.get())) == SQLITE_ROW)
      hours.emplace_back(sqlite3_column_int(use.get(), 0), sqlite3_column_int64(use.get(), 1));
    if (rc != SQLITE_DONE) return 0;
  }
  if (hours.empty()) return 1;
  for (const char* sql : {mergeSql, dropMinutesSql}) {
    StmtUse use(sql);
    sqlite3_bind_int64(use.get(), 1, keepTs);
    if (!stepDone(use.get(), "compress")) return 0;
  }
  // Trimmed minutes can still crowd an hour: 60 minutes with 50 different keys each bring up to
  // 3,000.
  for (const auto& [kind, hour] : hours) {
    if (!trimInterval(kind, hour, 3600, keep)) return 0;
  }
  return 1;
}

// A null reason is stored as a NULL name and, unlike in the other upserts, replaces an earlier
// reason.
int storeWhoStatus(int kind, const char* why) {
  StmtUse use(statusSql);
  sqlite3_bind_int(use.get(), 1, kind);
  if (why)
    sqlite3_bind_text(use.get(), 2, why, -1, SQLITE_TRANSIENT);
  else
    sqlite3_bind_null(use.get(), 2);
  return stepDone(use.get(), "store the status of");
}

char* readWhoStatus(int kind, int* known) {
  *known = 0;
  if (!hasWhoTable()) return nullptr;
  StmtUse use(readStatusSql);
  sqlite3_bind_int(use.get(), 1, kind);
  // No row means nothing was said, while a row with a NULL name means the kind is counted; known
  // tells these two null results apart. A failed read looks like no row.
  if (sqlite3_step(use.get()) != SQLITE_ROW) return nullptr;
  *known = 1;
  const unsigned char* why = sqlite3_column_text(use.get(), 0);
  return why ? copyText(reinterpret_cast<const char*>(why)) : nullptr;
}

// The rows of a statement whose columns are key, name, then down and up from column first.
static WhoRow* stepRows(sqlite3_stmt* stmt, int first, int* ok) {
  WhoRow* list = nullptr;
  // tail points at the link to fill next, so the list keeps the statement's order without a
  // special case for the first row.
  WhoRow** tail = &list;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    // SQLite's text is valid only until the next step, so the list cannot hold these pointers
    // themselves.
    const char* key = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    const char* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    *tail =
        allocWhoRow(key ? key : "", name, static_cast<uint64_t>(sqlite3_column_int64(stmt, first)),
                    static_cast<uint64_t>(sqlite3_column_int64(stmt, first + 1)));
    tail = &(*tail)->next;
  }
  *ok = rc == SQLITE_DONE;
  // After a failed step the rows read so far are still returned, and the caller has to free them
  // even when ok is 0.
  return list;
}

WhoRow* readWhoMinute(int kind, int64_t minute, int* ok) {
  StmtUse use(minuteSql);
  sqlite3_bind_int(use.get(), 1, kind);
  sqlite3_bind_int64(use.get(), 2, minute);
  sqlite3_bind_int(use.get(), 3, 60);
  return stepRows(use.get(), 2, ok);
}

WhoRow* sumWhoRange(int kind, int64_t from, int64_t to, int* ok) {
  *ok = 1;
  // A missing table is an empty history, not a failed read, so ok stays 1.
  if (!hasWhoTable()) return nullptr;
  StmtUse use(sumSql);
  sqlite3_stmt* stmt = use.get();
  sqlite3_bind_int(stmt, 1, kind);
  sqlite3_bind_int64(stmt, 2, from);
  sqlite3_bind_int64(stmt, 3, to);
  return stepRows(stmt, 3, ok);
}
