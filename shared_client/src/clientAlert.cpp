/*
 * Stores alerts in three SQLite tables and builds them back into lists. An alert's bound and each
 * of its periods are rows of the interval table; the alert row holds the bound's interval id, and
 * alert_interval links the alert to its periods. Loading walks the alert rows in one transaction
 * and looks up the patterns of each as it goes. Changes run as begin, helpers that give 0 or -1 on
 * failure, then finishTrans, which commits or rolls back the whole change. An update is a delete
 * and an insert under the same id.
 */
#include "shared_client/src/clientAlert.h"

#include <sqlite3.h>

#include <cstdlib>
#include <string>

#include "shared/src/common.h"
#include "shared/src/data.h"
#include "shared/src/db.h"
#include "shared/src/log.h"
#include "shared/src/platform.h"
#include "shared/src/stmtRun.h"
#include "shared_client/src/clientUtil.h"

static const char* const SQL_SELECT_ALERTS =
    "SELECT id, name, active, bound, filter, amount FROM alert;";
static const char* const SQL_SELECT_INTERVAL =
    "SELECT yr, mn, dy, wk, hr FROM interval WHERE id=?;";
static const char* const SQL_SELECT_INTERVAL_IDS =
    "SELECT interval_id FROM alert_interval WHERE alert_id=?";
static const char* const SQL_NEXT_ALERT_ID = "SELECT max(id) FROM alert;";
static const char* const SQL_COUNT_ALERTS = "SELECT count(*) FROM alert;";
static const char* const SQL_NEXT_INTERVAL_ID = "SELECT max(id) FROM interval;";
static const char* const SQL_INSERT_ALERT =
    "INSERT INTO alert (id, name, active, bound, filter, amount) VALUES (?,?,?,?,?,?);";
static const char* const SQL_INSERT_INTERVAL =
    "INSERT INTO interval (id, yr, mn, dy, wk, hr) VALUES (?,?,?,?,?,?);";
static const char* const SQL_INSERT_ALERT_INTERVAL =
    "INSERT INTO alert_interval (alert_id, interval_id) VALUES (?,?);";
// Both placeholders take the alert's id. The interval ids are found through the alert and
// alert_interval rows, so this must run while those rows still exist.
static const char* const SQL_DELETE_INTERVALS =
    "DELETE FROM interval WHERE id IN (SELECT interval_id FROM alert_interval WHERE alert_id=? "
    "UNION SELECT bound FROM alert WHERE id=?);";
static const char* const SQL_DELETE_ALERT = "DELETE FROM alert WHERE id=?;";
static const char* const SQL_DELETE_ALERT_INTERVALS =
    "DELETE FROM alert_interval WHERE alert_id=?;";

// ---------------------------------------------------------------------------------------------
// Loading

struct AlertStatements {
  // Three separate statements, because the loads are nested: alerts and intervalIds each stay on
  // their current row while interval is run again and again.
  StmtUse alerts{SQL_SELECT_ALERTS};
  StmtUse interval{SQL_SELECT_INTERVAL};
  StmtUse intervalIds{SQL_SELECT_INTERVAL_IDS};
};

// The text belongs to SQLite and is gone once the statement is stepped or reset; a NULL column
// gives a null pointer.
static const char* columnText(sqlite3_stmt* stmt, int column) {
  return reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
}

// Null when no interval has this id or the read fails.
static DateCriteria* getIntervalForId(sqlite3_stmt* stmt, int id) {
  sqlite3_bind_int(stmt, 1, id);
  DateCriteria* criteria = nullptr;
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    criteria = makeDateCriteria(columnText(stmt, 0), columnText(stmt, 1), columnText(stmt, 2),
                                columnText(stmt, 3), columnText(stmt, 4));
  } else if (rc != SQLITE_DONE) {
    logMsg(LOG_ERR, "stmtSelectInterval failed: %d", rc);
  }
  // The reset comes after the column texts are used, since it invalidates them, and before the
  // next call, since a statement that is still on a row refuses new bindings.
  sqlite3_reset(stmt);
  return criteria;
}

static Alert* alertForRow(AlertStatements& s) {
  sqlite3_stmt* row = s.alerts.get();
  Alert* alert = allocAlert();
  alert->id = sqlite3_column_int(row, 0);
  setAlertName(alert, columnText(row, 1));
  alert->active = sqlite3_column_int(row, 2);
  alert->bound = getIntervalForId(s.interval.get(), sqlite3_column_int(row, 3));
  alert->filter = sqlite3_column_int(row, 4);
  // SQLite integers are signed, so an amount of 2^63 or more is stored as a negative number and
  // this cast restores it: 2^64 - 1 is kept as -1.
  alert->amount = static_cast<uint64_t>(sqlite3_column_int64(row, 5));

  sqlite3_stmt* ids = s.intervalIds.get();
  sqlite3_bind_int(ids, 1, alert->id);
  int rc;
  while ((rc = sqlite3_step(ids)) == SQLITE_ROW) {
    DateCriteria* period = getIntervalForId(s.interval.get(), sqlite3_column_int(ids, 0));
    // A link whose interval cannot be read is skipped, and the other periods are still loaded.
    if (period) appendDateCriteria(&alert->periods, period);
  }
  if (rc != SQLITE_DONE) logMsg(LOG_ERR, "stmtSelectIntervalIdsForAlert failed: %d.", rc);
  sqlite3_reset(ids);
  return alert;
}

Alert* getAlerts() {
  AlertStatements s;
  Alert* list = nullptr;
  // One transaction around all the reads, so that an update by another connection cannot replace
  // the interval ids between reading an alert and reading its patterns.
  beginTrans(0);
  int rc;
  while ((rc = sqlite3_step(s.alerts.get())) == SQLITE_ROW) appendAlert(&list, alertForRow(s));
  if (rc != SQLITE_DONE) logMsg(LOG_ERR, "stmtSelectAlerts failed: %d.", rc);
  commitTrans();
  return list;
}

// ---------------------------------------------------------------------------------------------
// Writing

static int addInterval(const DateCriteria* pattern) {
  // All parts are null here. A missing bound thus still gets an interval row, and the alert row
  // has an id to refer to.
  static const DateCriteria anyTime = {};
  if (!pattern) pattern = &anyTime;
  const DateCriteriaPart* parts[] = {pattern->yr, pattern->mn, pattern->dy, pattern->wk,
                                     pattern->hr};
  int id = getNextId(SQL_NEXT_INTERVAL_ID);
  if (id == -1) return -1;
  StmtUse insert(SQL_INSERT_INTERVAL);
  sqlite3_bind_int(insert.get(), 1, id);
  for (int i = 0; i < 5; i++) {
    // The text lives for one turn of the loop only, while the step comes after the loop, so
    // SQLITE_TRANSIENT is needed to make SQLite copy it. Placeholder 1 is the id, which puts yr at
    // 2 and hr at 6.
    OwnedText text(dateCriteriaPartToText(parts[i]));
    sqlite3_bind_text(insert.get(), i + 2, text.get(), -1, SQLITE_TRANSIENT);
  }
  int rc = sqlite3_step(insert.get());
  if (rc != SQLITE_DONE) {
    logMsg(LOG_ERR, "stmtInsertInterval failed: %d", rc);
    return -1;
  }
  return id;
}

static int addAlertInterval(int alertId, int intervalId) {
  StmtUse insert(SQL_INSERT_ALERT_INTERVAL);
  sqlite3_bind_int(insert.get(), 1, alertId);
  sqlite3_bind_int(insert.get(), 2, intervalId);
  int rc = sqlite3_step(insert.get());
  if (rc != SQLITE_DONE) {
    logMsg(LOG_ERR, "stmtInsertAlertInterval failed: %d", rc);
    return 0;
  }
  return 1;
}

// Writes without a transaction of its own: the caller's rollback removes a partial alert.
static int doAddAlert(const Alert* alert, int id) {
  // The bound goes first because the alert row stores its interval id.
  int boundId = addInterval(alert->bound);
  if (boundId == -1) return 0;
  {
    StmtUse insert(SQL_INSERT_ALERT);
    sqlite3_stmt* stmt = insert.get();
    sqlite3_bind_int(stmt, 1, id);
    sqlite3_bind_text(stmt, 2, alert->name, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(stmt, 3, alert->active);
    sqlite3_bind_int(stmt, 4, boundId);
    sqlite3_bind_int(stmt, 5, alert->filter);
    sqlite3_bind_int64(stmt, 6, static_cast<sqlite3_int64>(alert->amount));
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) {
      logMsg(LOG_ERR, "stmtInsertAlert failed: %d", rc);
      return 0;
    }
  }
  for (const DateCriteria* period = alert->periods; period; period = period->next) {
    int intervalId = addInterval(period);
    if (intervalId == -1 || !addAlertInterval(id, intervalId)) return 0;
  }
  return 1;
}

// The SQLite result of one delete, SQLITE_DONE on success.
static int runDelete(const char* sql, int id, int bindCount) {
  StmtUse remove(sql);
  for (int i = 1; i <= bindCount; i++) sqlite3_bind_int(remove.get(), i, id);
  return sqlite3_step(remove.get());
}

// The intervals must go first, as they are found through the rows the other two deletes remove. A
// delete that matches nothing also ends in SQLITE_DONE, so an unknown id gives 1.
static int doRemoveAlert(int id) {
  int rc = runDelete(SQL_DELETE_INTERVALS, id, 2);
  if (rc != SQLITE_DONE) {
    logMsg(LOG_ERR, "stmtDeleteInterval failed: %d", rc);
    return 0;
  }
  rc = runDelete(SQL_DELETE_ALERT, id, 1);
  if (rc != SQLITE_DONE) {
    logMsg(LOG_ERR, "stmtDeleteAlert failed: %d", rc);
    return 0;
  }
  rc = runDelete(SQL_DELETE_ALERT_INTERVALS, id, 1);
  if (rc != SQLITE_DONE) {
    logMsg(LOG_ERR, "stmtDeleteIntervalAlert failed: %d", rc);
    return 0;
  }
  return 1;
}

// Each change reads the next free ids and then writes; "begin immediate" takes the write lock
// first, so a concurrent writer makes it wait instead of failing half-way.
static int finishTrans(int ok) {
  if (ok) return commitTrans();
  rollbackTrans();
  return 0;
}

// A failed count is -1, which addAlert keeps apart from a full store.
static int countAlerts() {
  StmtUse count(SQL_COUNT_ALERTS);
  return sqlite3_step(count.get()) == SQLITE_ROW ? sqlite3_column_int(count.get(), 0) : -1;
}

int addAlert(const Alert* alert) {
  // Counting under the write lock keeps the limit exact: with 499 alerts stored and two writers
  // adding, the second waits, counts 500 and gets 0.
  beginTrans(1);
  int count = countAlerts();
  if (count < 0 || count >= ALERT_MAX) {
    rollbackTrans();
    return count < 0 ? -1 : 0;
  }
  int id = getNextId(SQL_NEXT_ALERT_ID);
  int ok = id != -1 && doAddAlert(alert, id);
  return finishTrans(ok) ? id : -1;
}

int updateAlert(const Alert* alert) {
  beginTrans(1);
  // Both halves share one transaction, so a failed insert brings the old alert back with the
  // rollback.
  int ok = doRemoveAlert(alert->id) && doAddAlert(alert, alert->id);
  return finishTrans(ok) ? 1 : 0;
}

int removeAlert(int id) {
  beginTrans(1);
  return finishTrans(doRemoveAlert(id)) ? 1 : 0;
}
