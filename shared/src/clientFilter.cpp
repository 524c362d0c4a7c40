/*
 * Reads, adds and removes rows of the filter table and checks capture expressions. The list
 * readers load the whole table through readFilterRows, copy the filters they want into a new chain
 * for the caller and free the loaded one on return. A row whose host is NULL belongs to this
 * computer. Seen filters are told by their expression: they are left out of the users' lists and
 * the cap, and removal by name or id refuses them. addFilter and removeFilter check and write
 * inside one immediate transaction, so what they checked still holds when they write.
 */
#include "shared/src/clientFilter.h"

#include <pcap/pcap.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "shared/src/common.h"
#include "shared/src/configStore.h"
#include "shared/src/db.h"
#include "shared/src/stmtRun.h"
#include "shared/src/storedTotals.h"

static const char* columnText(sqlite3_stmt* stmt, int column) {
  return reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
}

// The statement must select id, desc, name, expr and host in this order, as columns are taken by
// position. A NULL column becomes a null pointer.
Filter* makeFilterFromRow(sqlite3_stmt* stmt) {
  return allocFilter(sqlite3_column_int(stmt, 0), columnText(stmt, 1), columnText(stmt, 2),
                     columnText(stmt, 3), columnText(stmt, 4));
}

// Every filter row; *complete tells whether the rows were read to their end.
static Filter* readFilterRows(int* complete) {
  StmtUse use("SELECT id, desc, name, expr, host FROM filter");
  Filter* list = nullptr;
  // Keeps the tail at hand, so that adding a row does not walk the chain again.
  Filter* last = nullptr;
  int rc;
  while ((rc = sqlite3_step(use.get())) == SQLITE_ROW) {
    Filter* filter = makeFilterFromRow(use.get());
    if (last) {
      last->next = filter;
    } else {
      list = filter;
    }
    last = filter;
  }
  *complete = rc == SQLITE_DONE;
  return list;
}

// Drops the completeness flag: a read that was cut short looks like a shorter table here. Where
// that matters, readCapturedFilters passes the flag on.
Filter* readAllFilters() {
  int complete;
  return readFilterRows(&complete);
}

Filter* readFilters() {
  FilterList all(readAllFilters());
  Filter* listed = nullptr;
  for (Filter* f = all.get(); f; f = f->next) {
    if (!isSeenFilter(f)) appendFilter(&listed, copyFilter(f));
  }
  return listed;
}

Filter* readFiltersByHost() {
  FilterList all(readFilters());
  std::vector<const Filter*> order;
  for (const Filter* f = all.get(); f; f = f->next) order.push_back(f);
  // Only pointers are sorted; the filters stay owned by all until they are copied in the new
  // order. The stable sort is what keeps the table's order within a host.
  std::stable_sort(order.begin(), order.end(), [](const Filter* a, const Filter* b) {
    // A null host comes before every name, and two null hosts compare as equal, which the sort
    // needs for a consistent order.
    if (!a->host || !b->host) return !a->host && b->host;
    return strcmp(a->host, b->host) < 0;
  });
  Filter* grouped = nullptr;
  for (const Filter* f : order) appendFilter(&grouped, copyFilter(f));
  return grouped;
}

Filter* readFiltersForHost(const char* host) {
  FilterList all(readFilters());
  Filter* matching = nullptr;
  for (Filter* f = all.get(); f; f = f->next) {
    if (filterHasHost(f, host)) appendFilter(&matching, copyFilter(f));
  }
  return matching;
}

// After a failed read the list still holds the rows that came before the failure, so *complete has
// to be looked at before a missing filter is taken as removed.
Filter* readCapturedFilters(int* complete) {
  FilterList all(readFilterRows(complete));
  Filter* captured = nullptr;
  for (Filter* f = all.get(); f; f = f->next) {
    if (!isSeenFilter(f) && filterHasHost(f, nullptr)) appendFilter(&captured, copyFilter(f));
  }
  return captured;
}

Filter* getFilter(const char* name, const char* host) {
  FilterList all(readAllFilters());
  Filter* found = getFilterFromName(all.get(), name, host);
  // The match lies inside the chain that is freed on return, so the caller gets a copy of its own.
  return found ? copyFilter(found) : nullptr;
}

// A null text must be stored as NULL and not as empty text, since the queries here recognise this
// computer's filters by host IS NULL.
static void bindOptionalText(sqlite3_stmt* stmt, int index, const char* text) {
  if (text) {
    sqlite3_bind_text(stmt, index, text, -1, SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(stmt, index);
  }
}

// Stores the row under the given id; the id inside the filter is ignored, which is why
// makeSeenFilter can pass 0.
static int insertFilter(int id, const Filter* filter) {
  StmtUse use("INSERT INTO filter (id, desc, name, expr, host) VALUES (?,?,?,?,?)");
  sqlite3_bind_int(use.get(), 1, id);
  bindOptionalText(use.get(), 2, filter->desc);
  bindOptionalText(use.get(), 3, filter->name);
  bindOptionalText(use.get(), 4, filter->expr);
  bindOptionalText(use.get(), 5, filter->host);
  return runUpdate(use.get());
}

int getMaxFilters() {
  int value = getConfigInt("cap.max_filters", 1);
  // A setting of zero or less counts as unset too.
  return value > 0 ? value : 256;
}

static int countLocalFilters() {
  // IS NOT also counts a row whose expression is NULL, which the operator <> would leave out.
  StmtUse use("SELECT count(*) FROM filter WHERE host IS NULL AND expr IS NOT ?");
  sqlite3_bind_text(use.get(), 1, SEEN_FILTER_EXPR, -1, SQLITE_STATIC);
  // A failed count gives -1, so that addFilter does not take it for an empty table and let the
  // filter in.
  return sqlite3_step(use.get()) == SQLITE_ROW ? sqlite3_column_int(use.get(), 0) : -1;
}

static int isCapped(const Filter* filter) { return !filter->host && !isSeenFilter(filter); }

int addFilter(const Filter* filter) {
  // Immediate, so no other writer can take the same id, or the last free place, between reading
  // and inserting.
  if (!beginTrans(1)) {
    rollbackTrans();
    return 0;
  }
  if (isCapped(filter)) {
    int count = countLocalFilters();
    // With a limit of 256, a count of 255 lets one more in and a count of 256 gives -1. A failed
    // count gives 0, as a storage error does.
    if (count < 0 || count >= getMaxFilters()) {
      rollbackTrans();
      return count < 0 ? 0 : -1;
    }
  }
  int id = getNextId("SELECT MAX(id) AS id FROM filter");
  // Each step runs only when the one before it succeeded. A failed commit ends in the rollback as
  // well, so an id is returned only for a stored row.
  if (id > 0 && insertFilter(id, filter) && commitTrans()) return id;
  rollbackTrans();
  return 0;
}

// The id of the filter of that name (any letter case) and host; 0 when there is none.
static int findFilterIdBy(const char* sql, const char* name, const char* host) {
  StmtUse use(sql);
  bindOptionalText(use.get(), 1, name);
  // The statement has a second parameter only when a host is given; findFilterId picks the text by
  // the same test, so the two agree.
  if (host) sqlite3_bind_text(use.get(), 2, host, -1, SQLITE_TRANSIENT);
  return sqlite3_step(use.get()) == SQLITE_ROW ? sqlite3_column_int(use.get(), 0) : 0;
}

// The filter with exactly that name wins; only without one does a match that ignores letter
// case count, so removing "Web" never takes "web" while both exist.
static int findFilterId(const char* name, const char* host) {
  // A null host needs a statement of its own, as host=? with NULL bound matches no row.
  int id = findFilterIdBy(host ? "SELECT id FROM filter WHERE name=? and host=?"
                               : "SELECT id FROM filter WHERE name=? and host is NULL",
                          name, host);
  if (id) return id;
  // SQLite's built-in upper() folds ASCII letters only, so names that differ in the case of an
  // accented letter stay different.
  return findFilterIdBy(host ? "SELECT id FROM filter WHERE upper(name)=upper(?) and host=?"
                             : "SELECT id FROM filter WHERE upper(name)=upper(?) and host is NULL",
                        name, host);
}

static int isSeenFilterId(int id) {
  StmtUse use("SELECT expr FROM filter WHERE id=?");
  sqlite3_bind_int(use.get(), 1, id);
  // An id without a row is not a seen filter, and neither is one whose expression is NULL.
  if (sqlite3_step(use.get()) != SQLITE_ROW) return 0;
  const char* expr = columnText(use.get(), 0);
  return expr && strcmp(expr, SEEN_FILTER_EXPR) == 0;
}

static int deleteById(const char* sql, int id) {
  StmtUse use(sql);
  sqlite3_bind_int(use.get(), 1, id);
  return runUpdate(use.get());
}

int removeFilter(const char* name, const char* host) {
  if (!beginTrans(1)) {
    rollbackTrans();
    return 0;
  }
  int id = findFilterId(name, host);
  // Leaves before anything is deleted; the rollback ends the transaction that was opened for the
  // lookup.
  if (id == 0 || isSeenFilterId(id)) {
    rollbackTrans();
    return 0;
  }
  // The samples and the filter row go together: if either delete or the commit fails, the rollback
  // keeps both.
  if (deleteFilterSamples(id) && deleteById("DELETE FROM filter WHERE id=?", id) && commitTrans()) {
    return 1;
  }
  rollbackTrans();
  return 0;
}

int removeFilterById(int id) {
  if (isSeenFilterId(id)) return 0;
  if (!beginTrans(1)) {
    rollbackTrans();
    return 0;
  }
  if (deleteById("DELETE FROM data WHERE fl=?", id) &&
      deleteById("DELETE FROM filter WHERE id=? AND host IS NULL", id) && commitTrans()) {
    return 1;
  }
  rollbackTrans();
  return 0;
}

int getSeenFilterId(const char* host) {
  // IS matches NULL with NULL, so one statement serves this computer and a named host. The lowest
  // id wins if there are several.
  StmtUse use("SELECT id FROM filter WHERE expr=? AND host IS ? ORDER BY id LIMIT 1");
  sqlite3_bind_text(use.get(), 1, SEEN_FILTER_EXPR, -1, SQLITE_STATIC);
  bindOptionalText(use.get(), 2, host);
  return sqlite3_step(use.get()) == SQLITE_ROW ? sqlite3_column_int(use.get(), 0) : -1;
}

int getSeenFilterIdFor(int fl) {
  // Joins the table to itself: f is the given filter, and seen a row with the seen expression and
  // the same host. IS pairs two NULL hosts, so it works for this computer's filters too.
  StmtUse use(
      "SELECT seen.id FROM filter AS f, filter AS seen WHERE f.id=? AND seen.expr=? AND "
      "seen.host IS f.host ORDER BY seen.id LIMIT 1");
  sqlite3_bind_int(use.get(), 1, fl);
  sqlite3_bind_text(use.get(), 2, SEEN_FILTER_EXPR, -1, SQLITE_STATIC);
  return sqlite3_step(use.get()) == SQLITE_ROW ? sqlite3_column_int(use.get(), 0) : -1;
}

int makeSeenFilter() {
  int id = getSeenFilterId(nullptr);
  if (id > 0) return id;
  FilterList seen(allocFilter(0, SEEN_FILTER_DESC, SEEN_FILTER_NAME, SEEN_FILTER_EXPR, nullptr));
  // Goes through addFilter for its id and transaction; isCapped exempts it, so it is stored even
  // when the limit is reached.
  return addFilter(seen.get());
}

// Defined here because the header only declares pcap, while pcap_close needs the library's own
// header.
void PcapCloser::operator()(pcap* handle) const { pcap_close(handle); }

int filterExprIsValid(const char* expr) {
  if (!expr) return 0;
  // Both placeholders are replaced by a fixed IPv4 address, since the compiler would reject the
  // braces. The check thus tells whether the expression compiles for Ethernet, whatever addresses
  // are filled in later.
  OwnedText lanDone(replace(expr, "{lan}", "1.2.3.4"));
  OwnedText text(replace(lanDone.get(), "{adapter}", "1.2.3.4"));
  // A dead handle compiles without a device, exactly as a capture handle would.
  PcapPtr dead(pcap_open_dead(DLT_EN10MB, 100));
  if (!dead) return 0;
  struct bpf_program program;
  if (pcap_compile(dead.get(), &program, text.get(), 1, 0) < 0) return 0;
  // Only a successful compile leaves a program to free, so the failure path above returns without
  // this call.
  pcap_freecode(&program);
  return 1;
}
