/*
 * Turns the current state of the active alerts into rows of alertNotice and drives the delivery of
 * those rows. recordNewCrossings evaluates the alert windows first and then inserts what it found
 * inside one write transaction, where a crossing already stored changes no row and drops out. For
 * delivery, getDueWebhooks lists the pending rows, claimWebhookTry takes one attempt and
 * setWebhookState changes the state that keeps a row pending. Programs coordinate through the
 * table alone; the lists handed out are heap copies that the caller frees with freeAlertNotices.
 */
#include "shared_client/src/clientNotice.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/src/common.h"
#include "shared/src/configStore.h"
#include "shared/src/db.h"
#include "shared/src/log.h"
#include "shared/src/schema.h"
#include "shared_client/src/alertWindow.h"

static const char* const SQL_NOTICE_TABLE_EXISTS =
    "SELECT 1 FROM sqlite_master WHERE type='table' AND name='alertNotice'";
static const char* const SQL_INSERT_NOTICE =
    "INSERT OR IGNORE INTO alertNotice (alert, windowStart, level, name, total, amount, "
    "windowEnd, forecast, crossed, webhookState, webhookNext) VALUES (?,?,?,?,?,?,?,?,?,?,?)";
// noticeForRow reads these columns by position, so a change of their order or number has to be
// made there as well.
#define NOTICE_COLUMNS                                                                           \
  "alert, name, level, total, amount, windowStart, windowEnd, forecast, crossed, webhookTries, " \
  "webhookNext"
static const char* const SQL_DUE_WEBHOOKS = "SELECT " NOTICE_COLUMNS
                                            " FROM alertNotice WHERE webhookState=0 AND "
                                            "webhookNext<=? ORDER BY crossed, level";
// The test on webhookTries makes this a compare-and-set: if two programs both read a notice with 2
// tries, the first update makes it 3 and the second matches no row.
static const char* const SQL_CLAIM_WEBHOOK =
    "UPDATE alertNotice SET webhookTries=webhookTries+1, webhookNext=? WHERE alert=? AND "
    "windowStart=? AND level=? AND webhookState=0 AND webhookTries=?";
static const char* const SQL_SET_WEBHOOK_STATE =
    "UPDATE alertNotice SET webhookState=? WHERE alert=? AND windowStart=? AND level=?";
static const char* const SQL_NOTICES_SINCE = "SELECT " NOTICE_COLUMNS
                                             " FROM alertNotice WHERE crossed>? ORDER BY crossed "
                                             "DESC, level DESC";

void freeAlertNotices(AlertNotice* list) {
  while (list) {
    AlertNotice* next = list->next;
    free(list->name);
    free(list);
    list = next;
  }
}

// The notice's own next must be null, or the rest of its former list is appended with it.
static void appendNotice(AlertNotice** list, AlertNotice* notice) {
  while (*list) list = &(*list)->next;
  *list = notice;
}

int getAlertLevels(int* levels) {
  OwnedText text(getConfigText("alert.levels", 1));
  int count = parseAlertLevels(text.get(), levels);
  if (count) return count;
  // A count of 0 covers both an unset and an unusable value; only text that is really there is
  // worth an error.
  if (text) {
    logMsg(
        LOG_ERR,
        "The db config value alert.levels holds '%s', which is not a list of percents; using %s instead.",
        text.get(), DEFAULT_ALERT_LEVELS);
  }
  return parseAlertLevels(DEFAULT_ALERT_LEVELS, levels);
}

int ensureNoticeTable() {
  StmtUse create(schemaStatement("alertNotice"));
  int rc = sqlite3_step(create.get());
  if (rc == SQLITE_DONE) return 1;
  logMsg(LOG_ERR, "Unable to create the alertNotice table rc=%d error=%s", rc, getDbError());
  return 0;
}

// Lets the readers answer with an empty list before the table exists, where preparing their select
// would fail.
static int noticeTableExists() {
  StmtUse exists(SQL_NOTICE_TABLE_EXISTS);
  return sqlite3_step(exists.get()) == SQLITE_ROW;
}

// A level is reached when the total is at least that percentage of the limit; a limit of 0 is
// reached by the first byte.
static bool isLevelReached(uint64_t total, uint64_t amount, int level) {
  // With an amount of 0 the comparison below would hold for a total of 0 as well, since 0 >= 0.
  if (!total) return false;
  // Multiplying avoids the rounding of a division: at amount 1000 and level 80, a total of 800
  // gives 80000 >= 80000 and is reached, 799 gives 79900 and is not. In 64 bits a total above
  // about 1.8e17 would overflow when multiplied by 100.
  return static_cast<unsigned __int128>(total) * 100 >=
         static_cast<unsigned __int128>(amount) * static_cast<unsigned>(level);
}

static AlertNotice* makeNotice(const Alert* alert, const AlertWindow& w, int level, long long now) {
  AlertNotice* n = static_cast<AlertNotice*>(calloc(1, sizeof(AlertNotice)));
  n->alert = alert->id;
  n->name = copyText(nullText(alert->name));
  n->level = level;
  n->total = w.current;
  n->amount = alert->amount;
  n->windowStart = w.windowStart;
  n->windowEnd = w.windowEnd;
  n->forecast = w.forecast;
  n->forecastKnown = w.forecastKnown;
  n->crossed = now;
  // Due at once: a getDueWebhooks call with the same now already selects it.
  n->webhookNext = now;
  return n;
}

// 1 when this insert recorded the notice, 0 when it was there already or the insert failed.
static int insertNotice(const AlertNotice* n, int webhook) {
  StmtUse insert(SQL_INSERT_NOTICE);
  sqlite3_stmt* s = insert.get();
  sqlite3_bind_int(s, 1, n->alert);
  sqlite3_bind_int64(s, 2, n->windowStart);
  sqlite3_bind_int(s, 3, n->level);
  sqlite3_bind_text(s, 4, n->name, -1, SQLITE_TRANSIENT);
  // SQLite integers are signed, so a larger value is stored as INT64_MAX instead of turning
  // negative; the notice in memory keeps the full amount.
  sqlite3_bind_int64(s, 5, static_cast<sqlite3_int64>(std::min<uint64_t>(n->total, INT64_MAX)));
  sqlite3_bind_int64(s, 6, static_cast<sqlite3_int64>(std::min<uint64_t>(n->amount, INT64_MAX)));
  sqlite3_bind_int64(s, 7, n->windowEnd);
  if (n->forecastKnown) {
    sqlite3_bind_int64(s, 8,
                       static_cast<sqlite3_int64>(std::min<uint64_t>(n->forecast, INT64_MAX)));
  } else {
    sqlite3_bind_null(s, 8);
  }
  sqlite3_bind_int64(s, 9, n->crossed);
  // The due select matches only WEBHOOK_PENDING, so a notice recorded without a webhook is not
  // sent when one is set up later, unless setWebhookState changes it.
  sqlite3_bind_int(s, 10, webhook ? WEBHOOK_PENDING : WEBHOOK_NONE);
  sqlite3_bind_int64(s, 11, n->webhookNext);
  int rc = sqlite3_step(s);
  if (rc != SQLITE_DONE) {
    logMsg(LOG_ERR, "Unable to record the alert notice rc=%d error=%s", rc, getDbError());
    return 0;
  }
  // An ignored duplicate also ends in SQLITE_DONE; only the count of changed rows tells it from a
  // new notice.
  return sqlite3_changes(sqlite3_db_handle(s)) == 1;
}

// One alert can yield several notices in a call: a total that jumps from 70 to 100 percent between
// two calls reaches levels 80 and 100 together. A null result can mean that nothing was reached,
// that all of it was known already, or that the database failed.
AlertNotice* recordNewCrossings(long long now, int webhook) {
  int levels[MAX_ALERT_LEVELS];
  int levelCount = getAlertLevels(levels);
  AlertNoticeList reached;
  AlertList alerts(getAlerts());
  for (const Alert* alert = alerts.get(); alert; alert = alert->next) {
    if (!alert->active) continue;
    AlertWindow w;
    if (!getAlertWindow(alert, now, &w)) continue;
    for (int i = 0; i < levelCount; i++) {
      if (!isLevelReached(w.current, alert->amount, levels[i])) continue;
      AlertNotice* n = makeNotice(alert, w, levels[i], now);
      // appendNotice may replace the head, so the list leaves its owner for the append and goes
      // back with the head it then has.
      AlertNotice* head = reached.release();
      appendNotice(&head, n);
      reached.reset(head);
    }
  }
  // Without a reached level the call ends before it creates the table or asks for the write lock.
  if (!reached) return nullptr;
  // The write lock is taken first, so of two programs that found the same crossing exactly
  // one inserts it; only what this call inserted is handed back for delivery.
  if (!ensureNoticeTable()) return nullptr;
  if (!beginTrans(1)) {
    // A begin that failed still opened a nesting level.
    rollbackTrans();
    return nullptr;
  }
  AlertNotice* claimed = nullptr;
  AlertNotice* n = reached.release();
  while (n) {
    AlertNotice* next = n->next;
    // Unlinked first, because freeAlertNotices frees everything reachable through next and would
    // take the notices still to be inserted.
    n->next = nullptr;
    if (insertNotice(n, webhook)) {
      appendNotice(&claimed, n);
    } else {
      freeAlertNotices(n);
    }
    n = next;
  }
  // Without the commit the rows do not count as recorded; handing them out could deliver a notice
  // that another call records and delivers again.
  if (!commitTrans()) {
    freeAlertNotices(claimed);
    return nullptr;
  }
  return claimed;
}

static AlertNotice* noticeForRow(sqlite3_stmt* s) {
  AlertNotice* n = static_cast<AlertNotice*>(calloc(1, sizeof(AlertNotice)));
  n->alert = sqlite3_column_int(s, 0);
  n->name = copyText(nullText(reinterpret_cast<const char*>(sqlite3_column_text(s, 1))));
  n->level = sqlite3_column_int(s, 2);
  n->total = static_cast<uint64_t>(sqlite3_column_int64(s, 3));
  n->amount = static_cast<uint64_t>(sqlite3_column_int64(s, 4));
  n->windowStart = sqlite3_column_int64(s, 5);
  n->windowEnd = sqlite3_column_int64(s, 6);
  n->forecast = static_cast<uint64_t>(sqlite3_column_int64(s, 7));
  // A NULL reads as 0 above, so this flag is what separates an unknown forecast from a real 0.
  n->forecastKnown = sqlite3_column_type(s, 7) != SQLITE_NULL;
  n->crossed = sqlite3_column_int64(s, 8);
  n->webhookTries = sqlite3_column_int(s, 9);
  n->webhookNext = sqlite3_column_int64(s, 10);
  return n;
}

static AlertNotice* selectNotices(const char* sql, long long value) {
  if (!noticeTableExists()) return nullptr;
  StmtUse select(sql);
  sqlite3_bind_int64(select.get(), 1, value);
  AlertNotice* list = nullptr;
  AlertNotice** tail = &list;
  int rc;
  while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
    *tail = noticeForRow(select.get());
    tail = &(*tail)->next;
  }
  // The rows read before the error are still returned.
  if (rc != SQLITE_DONE) logMsg(LOG_ERR, "Unable to read the alert notices rc=%d", rc);
  return list;
}

AlertNotice* getDueWebhooks(long long now) { return selectNotices(SQL_DUE_WEBHOOKS, now); }

AlertNotice* getNoticesSince(long long since) { return selectNotices(SQL_NOTICES_SINCE, since); }

// Fills three consecutive parameters, so a statement using it must name alert, windowStart and
// level next to each other in this order.
static void bindKey(sqlite3_stmt* s, int first, const AlertNotice* n) {
  sqlite3_bind_int(s, first, n->alert);
  sqlite3_bind_int64(s, first + 1, n->windowStart);
  sqlite3_bind_int(s, first + 2, n->level);
}

// The notice must carry the try count it was read with, and it keeps that old count after a win.
// Since nextTry is stored before the delivery starts, a program that stops halfway leaves the
// notice due again at that time.
int claimWebhookTry(const AlertNotice* n, long long nextTry) {
  StmtUse claim(SQL_CLAIM_WEBHOOK);
  sqlite3_bind_int64(claim.get(), 1, nextTry);
  bindKey(claim.get(), 2, n);
  sqlite3_bind_int(claim.get(), 5, n->webhookTries);
  if (sqlite3_step(claim.get()) != SQLITE_DONE) return 0;
  return sqlite3_changes(sqlite3_db_handle(claim.get())) == 1;
}

// Returns 1 whenever the update ran, even if no row had this key.
int setWebhookState(const AlertNotice* n, int state) {
  StmtUse update(SQL_SET_WEBHOOK_STATE);
  sqlite3_bind_int(update.get(), 1, state);
  bindKey(update.get(), 2, n);
  return sqlite3_step(update.get()) == SQLITE_DONE;
}
