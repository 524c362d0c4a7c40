#include "shared_client/src/clientAlert.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "shared/src/common.h"
#include "shared/src/data.h"
#include "shared/src/db.h"
#include "shared/src/log.h"
#include "shared/src/platform.h"
#include "shared/src/stmtRun.h"
#include "shared/src/storedTotals.h"
#include "shared/src/time.h"
#include "shared_client/src/clientQuery.h"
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
static const char* const SQL_DELETE_INTERVALS =
    "DELETE FROM interval WHERE id IN (SELECT interval_id FROM alert_interval WHERE alert_id=? "
    "UNION SELECT bound FROM alert WHERE id=?);";
static const char* const SQL_DELETE_ALERT = "DELETE FROM alert WHERE id=?;";
static const char* const SQL_DELETE_ALERT_INTERVALS =
    "DELETE FROM alert_interval WHERE alert_id=?;";
// The same window as the sum above: a sample ending exactly at now belongs to it.
static const char* const SQL_SAMPLES_IN_WINDOW =
    "SELECT ts AS ts, dr AS dr, vl AS vl FROM data WHERE ts>? AND ts<=? AND fl=?;";

// ---------------------------------------------------------------------------------------------
// Loading

struct AlertStatements {
  StmtUse alerts{SQL_SELECT_ALERTS};
  StmtUse interval{SQL_SELECT_INTERVAL};
  StmtUse intervalIds{SQL_SELECT_INTERVAL_IDS};
};

static const char* columnText(sqlite3_stmt* stmt, int column) {
  return reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
}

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
  alert->amount = static_cast<uint64_t>(sqlite3_column_int64(row, 5));

  sqlite3_stmt* ids = s.intervalIds.get();
  sqlite3_bind_int(ids, 1, alert->id);
  int rc;
  while ((rc = sqlite3_step(ids)) == SQLITE_ROW) {
    DateCriteria* period = getIntervalForId(s.interval.get(), sqlite3_column_int(ids, 0));
    if (period) appendDateCriteria(&alert->periods, period);
  }
  if (rc != SQLITE_DONE) logMsg(LOG_ERR, "stmtSelectIntervalIdsForAlert failed: %d.", rc);
  sqlite3_reset(ids);
  return alert;
}

Alert* getAlerts() {
  AlertStatements s;
  Alert* list = nullptr;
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
  static const DateCriteria anyTime = {};
  if (!pattern) pattern = &anyTime;
  const DateCriteriaPart* parts[] = {pattern->yr, pattern->mn, pattern->dy, pattern->wk,
                                     pattern->hr};
  int id = getNextId(SQL_NEXT_INTERVAL_ID);
  if (id == -1) return -1;
  StmtUse insert(SQL_INSERT_INTERVAL);
  sqlite3_bind_int(insert.get(), 1, id);
  for (int i = 0; i < 5; i++) {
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

static int countAlerts() {
  StmtUse count(SQL_COUNT_ALERTS);
  return sqlite3_step(count.get()) == SQLITE_ROW ? sqlite3_column_int(count.get(), 0) : -1;
}

int addAlert(const Alert* alert) {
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
  int ok = doRemoveAlert(alert->id) && doAddAlert(alert, alert->id);
  return finishTrans(ok) ? 1 : 0;
}

int removeAlert(int id) {
  beginTrans(1);
  return finishTrans(doRemoveAlert(id)) ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Matching

int isDateCriteriaPartMatch(const DateCriteriaPart* part, int value) {
  if (!part) return 1;
  for (const DateCriteriaPart* item = part; item; item = item->next) {
    if (item->start <= value && value <= item->end) return 1;
  }
  return 0;
}

static struct tm localFields(long long ts) { return getLocalFields(ts); }

int isDateCriteriaMatch(const DateCriteria* list, long long ts) {
  struct tm local = localFields(ts);
  for (const DateCriteria* c = list; c; c = c->next) {
    if (isDateCriteriaPartMatch(c->yr, local.tm_year + 1900) &&
        isDateCriteriaPartMatch(c->mn, local.tm_mon + 1) &&
        isDateCriteriaPartMatch(c->dy, local.tm_mday) &&
        isDateCriteriaPartMatch(c->wk, local.tm_wday) &&
        isDateCriteriaPartMatch(c->hr, local.tm_hour)) {
      return 1;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Window start

// A search for a pattern that no date satisfies gives up this many years before the year it
// last settled on; nothing is counted before the epoch.
#define SEARCH_YEARS 20
#define EARLIEST_YEAR 1970

static int getYear(const struct tm* t) { return t->tm_year + 1900; }
static int getMonth(const struct tm* t) { return t->tm_mon + 1; }
static int getDay(const struct tm* t) { return t->tm_mday; }
static int getWeekday(const struct tm* t) { return t->tm_wday; }
static int getHour(const struct tm* t) { return t->tm_hour; }

// The fields keep their wall-clock meaning across a daylight-saving change: mktime decides the
// offset for the new fields instead of reusing the one of the old time.
static void normaliseLocal(struct tm* t) {
  t->tm_isdst = -1;
  normaliseTm(t);
}
static void setYear(struct tm* t, int year) {
  t->tm_year = year - 1900;
  normaliseLocal(t);
}
static void setMonth(struct tm* t, int month) {
  t->tm_mon = month - 1;
  normaliseLocal(t);
}
static void setDay(struct tm* t, int day) {
  t->tm_mday = day;
  normaliseLocal(t);
}
static void setHour(struct tm* t, int hour) {
  t->tm_hour = hour;
  normaliseLocal(t);
}

static int findLowestMatch(const DateCriteriaPart* part) {
  if (!part) {
    logMsg(LOG_ERR, "findLowestMatch called with NULL argument");
    return -1;
  }
  int lowest = part->start;
  for (const DateCriteriaPart* item = part->next; item; item = item->next) {
    lowest = std::min(lowest, item->start);
  }
  return lowest;
}

static int findHighestMatch(const DateCriteriaPart* part) {
  if (!part) {
    logMsg(LOG_ERR, "findHighestMatch called with NULL argument");
    return -1;
  }
  int highest = part->end;
  for (const DateCriteriaPart* item = part->next; item; item = item->next) {
    highest = std::max(highest, item->end);
  }
  return highest;
}

static int findHighestMatchAtOrBelowLimit(const DateCriteriaPart* part, int limit) {
  int result = -1;
  for (const DateCriteriaPart* item = part; item; item = item->next) {
    if (item->start > limit) continue;
    if (item->end > limit) return limit;
    result = std::max(result, item->end);
    if (result == limit) break;
  }
  return result;
}

// The highest value of the part that the calendar field can take; values beyond the field
// never match, so moves aim at the last one that can.
static int findHighestMatchInField(const DateCriteriaPart* part, int fieldMax) {
  int highest = findHighestMatch(part);
  return highest <= fieldMax ? highest : findHighestMatchAtOrBelowLimit(part, fieldMax);
}

static int partMeetsRange(const DateCriteriaPart* part, int low, int high) {
  if (!part) return 1;
  for (const DateCriteriaPart* item = part; item; item = item->next) {
    if (item->start <= high && item->end >= low) return 1;
  }
  return 0;
}

static int daysInMonth(const struct tm* t) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int year = getYear(t);
  int leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return days[t->tm_mon] + (t->tm_mon == 1 ? leap : 0);
}

static DateCriteriaPart* getNonRelativeValue(int value) {
  DateCriteriaPart* part = static_cast<DateCriteriaPart*>(calloc(1, sizeof(DateCriteriaPart)));
  part->start = value;
  part->end = value;
  return part;
}

static void setDateCriteriaPart(DateCriteriaPart** part, DateCriteriaPart* value) {
  freeDateCriteriaPart(*part);
  *part = value;
}

static int isRelative(const DateCriteriaPart* part) { return part && part->relative; }
static int isFree(const DateCriteriaPart* part) { return !part || part->relative; }

static int relativeRulesHold(const DateCriteria* p) {
  if (isRelative(p->wk)) return 0;
  if (isRelative(p->hr) && !(isFree(p->yr) && isFree(p->mn) && isFree(p->dy))) return 0;
  if (isRelative(p->dy) && !(isFree(p->yr) && isFree(p->mn) && p->hr)) return 0;
  if (isRelative(p->mn) && !(isFree(p->yr) && p->dy && p->hr)) return 0;
  if (isRelative(p->yr) && !(p->mn && p->dy && p->hr)) return 0;
  int counted = 0;
  for (const DateCriteriaPart* part : {p->yr, p->mn, p->dy, p->hr}) {
    if (!isRelative(part)) continue;
    // A count below zero would point into the future, where no window can have begun.
    if (part->start < 0) return 0;
    if (part->start > 0) counted++;
  }
  return counted <= 1;
}

static int replaceRelativeValues(DateCriteria* p, long long ts) {
  if (!isRelative(p->yr) && !isRelative(p->mn) && !isRelative(p->dy) && !isRelative(p->hr) &&
      !isRelative(p->wk)) {
    return 1;
  }
  if (!relativeRulesHold(p)) {
    logMsg(LOG_ERR, "replaceRelativeValues failed");
    return 0;
  }
  struct tm now = localFields(ts);
  now.tm_isdst = -1;
  if (isRelative(p->yr))
    setDateCriteriaPart(&p->yr, getNonRelativeValue(getYear(&now) - p->yr->start));
  if (isRelative(p->mn)) {
    int g = getMonth(&now) - p->mn->start;
    if (g >= 1) {
      setDateCriteriaPart(&p->mn, getNonRelativeValue(g));
    } else {
      setMonth(&now, g);
      setDateCriteriaPart(&p->mn, getNonRelativeValue(getMonth(&now)));
      setDateCriteriaPart(&p->yr, getNonRelativeValue(getYear(&now)));
    }
  }
  if (isRelative(p->dy)) {
    int g = getDay(&now) - p->dy->start;
    if (g >= 1) {
      setDateCriteriaPart(&p->dy, getNonRelativeValue(g));
    } else {
      setDay(&now, g);
      setDateCriteriaPart(&p->dy, getNonRelativeValue(getDay(&now)));
      setDateCriteriaPart(&p->mn, getNonRelativeValue(getMonth(&now)));
      setDateCriteriaPart(&p->yr, getNonRelativeValue(getYear(&now)));
    }
  }
  if (isRelative(p->hr)) {
    int g = getHour(&now) - p->hr->start;
    if (g >= 0) {
      setDateCriteriaPart(&p->hr, getNonRelativeValue(g));
    } else {
      setHour(&now, g);
      setDateCriteriaPart(&p->hr, getNonRelativeValue(getHour(&now)));
      setDateCriteriaPart(&p->dy, getNonRelativeValue(getDay(&now)));
      setDateCriteriaPart(&p->mn, getNonRelativeValue(getMonth(&now)));
      setDateCriteriaPart(&p->yr, getNonRelativeValue(getYear(&now)));
    }
  }
  return 1;
}

struct SearchFlags {
  bool year = false;
  bool month = false;
  bool weekday = false;
  bool day = false;
  bool hour = false;
};

// 23:00 on the latest day of the part in an earlier month that has it: a month too short for
// the part's days is passed over rather than letting the day run into the next month.
static void moveToEarlierMonthDay(struct tm* t, const DateCriteriaPart* dy) {
  int day;
  do {
    setDay(t, 1);
    setMonth(t, getMonth(t) - 1);
    day = findHighestMatchAtOrBelowLimit(dy, daysInMonth(t));
  } while (day < 1);
  setDay(t, day);
  setHour(t, 23);
}

// Each step returns true when it moved t; the others must then be checked again.
static bool stepYear(struct tm* t, const DateCriteriaPart* yr, int* floorYear, bool* noMatch) {
  int year = getYear(t);
  if (year < findLowestMatch(yr)) {
    *noMatch = true;
    return false;
  }
  int b = findHighestMatchAtOrBelowLimit(yr, year);
  if (b == year) return false;
  if (b < EARLIEST_YEAR) {
    *noMatch = true;
    return false;
  }
  *floorYear = b - SEARCH_YEARS;
  setDay(t, 1);
  setMonth(t, 1);
  setYear(t, b + 1);
  setHour(t, -1);
  return true;
}

// Values below a field's range (month or day 0) never match: a part with no value from the
// range's start up to the current one is treated as one whose values all lie later.
static bool stepMonth(struct tm* t, const DateCriteriaPart* mn) {
  int month = getMonth(t);
  int b = findHighestMatchAtOrBelowLimit(mn, month);
  if (b < 1) {
    setYear(t, getYear(t) - 1);
    setDay(t, 1);
    setMonth(t, findHighestMatchInField(mn, 12) + 1);
    setHour(t, -1);
    return true;
  }
  if (b == month) return false;
  setDay(t, 1);
  setMonth(t, b + 1);
  setHour(t, -1);
  return true;
}

static bool stepWeekday(struct tm* t, const DateCriteriaPart* wk) {
  int weekday = getWeekday(t);
  int target;
  if (weekday < findLowestMatch(wk)) {
    target = findHighestMatchInField(wk, 6) - 7;
  } else {
    target = findHighestMatchAtOrBelowLimit(wk, weekday);
    if (target == weekday) return false;
  }
  setDay(t, getDay(t) + target - weekday);
  setHour(t, 23);
  return true;
}

static bool stepDay(struct tm* t, const DateCriteriaPart* dy) {
  int day = getDay(t);
  int b = findHighestMatchAtOrBelowLimit(dy, day);
  if (b < 1) {
    moveToEarlierMonthDay(t, dy);
    return true;
  }
  if (b == day) return false;
  setDay(t, b + 1);
  setHour(t, -1);
  return true;
}

static bool stepHour(struct tm* t, const DateCriteriaPart* hr) {
  int hour = getHour(t);
  if (hour < findLowestMatch(hr)) {
    setDay(t, getDay(t) - 1);
    setHour(t, findHighestMatchInField(hr, 23));
    return true;
  }
  int b = findHighestMatchAtOrBelowLimit(hr, hour);
  if (b != hour) setHour(t, b);
  return false;
}

long long findFirstMatchingDate(DateCriteria* pattern, long long ts) {
  struct tm t = localFields(ts);
  t.tm_min = 0;
  t.tm_sec = 0;
  if (!replaceRelativeValues(pattern, ts)) return -1;
  const DateCriteria* p = pattern;
  // A part none of whose values the calendar field can take never matches.
  if (!partMeetsRange(p->mn, 1, 12) || !partMeetsRange(p->dy, 1, 31) ||
      !partMeetsRange(p->wk, 0, 6) || !partMeetsRange(p->hr, 0, 23)) {
    return -1;
  }

  int floorYear = getYear(&t) - SEARCH_YEARS;
  SearchFlags done;
  while (!(done.year && done.month && done.day && done.hour)) {
    if (getYear(&t) < std::max(floorYear, EARLIEST_YEAR)) return -1;
    if (!done.year) {
      bool noMatch = false;
      if (p->yr && stepYear(&t, p->yr, &floorYear, &noMatch)) {
        done.hour = done.day = done.weekday = done.month = false;
      }
      if (noMatch) return -1;
      done.year = true;
    }
    if (!done.month) {
      if (p->mn && stepMonth(&t, p->mn)) done.hour = done.day = done.weekday = done.year = false;
      done.month = true;
    }
    if (!done.weekday) {
      if (p->wk && stepWeekday(&t, p->wk)) done.hour = done.day = done.month = done.year = false;
      done.weekday = true;
    }
    if (!done.day) {
      if (p->dy && stepDay(&t, p->dy)) done.hour = done.weekday = done.month = done.year = false;
      done.day = true;
    }
    if (!done.hour) {
      if (p->hr && stepHour(&t, p->hr)) done.day = done.weekday = done.month = done.year = false;
      done.hour = true;
    }
  }
  // The offset is the one the last step settled on (or that of ts), so the first of two hours
  // with the same local time stays the first.
  time_t start = mktime(&t);
  return start < 0 ? -1 : start;
}

// ---------------------------------------------------------------------------------------------
// Totals

static uint64_t sumWindow(long long windowStart, long long now, int filter) {
  return RangeSum().sum(filter, windowStart, now);
}

static uint64_t sumWindowInPeriods(long long windowStart, long long now, int filter,
                                   const DateCriteria* periods) {
  StmtUse samples(SQL_SAMPLES_IN_WINDOW);
  sqlite3_bind_int64(samples.get(), 1, windowStart);
  sqlite3_bind_int64(samples.get(), 2, now);
  sqlite3_bind_int(samples.get(), 3, filter);
  uint64_t total = 0;
  while (sqlite3_step(samples.get()) == SQLITE_ROW) {
    long long sampleStart =
        sqlite3_column_int64(samples.get(), 0) - sqlite3_column_int64(samples.get(), 1);
    if (isDateCriteriaMatch(periods, sampleStart)) {
      sqlite3_int64 vl = sqlite3_column_int64(samples.get(), 2);
      if (vl > 0) total = addVl(total, static_cast<uint64_t>(vl));
    }
  }
  return total;
}

static uint64_t windowTotal(const Alert* alert, long long windowStart, long long now) {
  return alert->periods ? sumWindowInPeriods(windowStart, now, alert->filter, alert->periods)
                        : sumWindow(windowStart, now, alert->filter);
}

Data* getTotalsForAlert(Alert* alert, long long now) {
  Data* total = allocData();
  // An alert whose bound row has gone has no window to count in.
  if (!alert->bound) return total;
  long long windowStart = findFirstMatchingDate(alert->bound, now);
  if (windowStart < 0) return total;
  total->vl = windowTotal(alert, windowStart, now);
  return total;
}

// ---------------------------------------------------------------------------------------------
// Window end and forecast

#define HOUR_SECS 3600
#define DAY_SECS 86400
#define WEEK_HOURS 168
// A bound that matches rarely (29 February, a weekday and a day of the month together) still
// finds its next start within this many days; past it the window has no end.
#define END_SEARCH_DAYS (9 * 366)
// The weeks of history whose hours of the week make up the rhythm of a forecast.
#define HISTORY_WEEKS 4

static long long hourStartOf(long long ts) {
  return ts - ((ts % HOUR_SECS) + HOUR_SECS) % HOUR_SECS;
}

static int hourOfWeek(long long ts) {
  struct tm local = localFields(ts);
  return local.tm_wday * 24 + local.tm_hour;
}

static long long localMidnight(struct tm day) {
  day.tm_hour = day.tm_min = day.tm_sec = 0;
  return getLocalTime(&day);
}

static int dayMatches(const DateCriteria* p, const struct tm* day) {
  return isDateCriteriaPartMatch(p->yr, getYear(day)) &&
         isDateCriteriaPartMatch(p->mn, getMonth(day)) &&
         isDateCriteriaPartMatch(p->dy, getDay(day)) &&
         isDateCriteriaPartMatch(p->wk, getWeekday(day));
}

// The first hour after the one holding now at which the absolute pattern matches: days that
// cannot match are passed over whole, and hours are stepped as elapsed time, so the 23 and 25
// hour days of a daylight-saving change hold exactly their hours.
static long long nextAbsoluteMatch(const DateCriteria* p, long long now) {
  const long long after = hourStartOf(now);
  struct tm day = localFields(now);
  for (int i = 0; i < END_SEARCH_DAYS; i++) {
    long long start = localMidnight(day);
    struct tm following = day;
    following.tm_mday++;
    long long end = localMidnight(following);
    if (start < 0 || end <= start) return 0;
    day = localFields(start);
    if (dayMatches(p, &day)) {
      for (long long h = start; h < end; h += HOUR_SECS) {
        struct tm hour = localFields(h);
        if (h > after && isDateCriteriaPartMatch(p->hr, getHour(&hour))) return h;
      }
    }
    day = localFields(end);
  }
  return 0;
}

// A relative bound slides: its start moves at the next boundary of its smallest relative unit.
static long long nextRelativeStart(const DateCriteria* p, long long now) {
  if (isRelative(p->hr)) return hourStartOf(now) + HOUR_SECS;
  struct tm t = localFields(now);
  t.tm_hour = t.tm_min = t.tm_sec = 0;
  if (isRelative(p->dy)) {
    t.tm_mday++;
  } else if (isRelative(p->mn)) {
    t.tm_mday = 1;
    t.tm_mon++;
  } else {
    t.tm_mday = 1;
    t.tm_mon = 0;
    t.tm_year++;
  }
  return localMidnight(t);
}

// The days of the window still to come, the current one counted whole. Days are counted back
// from the window's end in local days, so a daily window has one left all day, a monthly one
// has one on its last day, and a day of 23 or 25 hours is one day.
static int daysLeftInWindow(long long windowEnd, long long now) {
  const struct tm end = localFields(windowEnd);
  // Whole days of elapsed time differ from local days by the hours of daylight-saving changes.
  for (int days = static_cast<int>(std::max(1LL, (windowEnd - now) / DAY_SECS - 1));; days++) {
    struct tm earlier = end;
    earlier.tm_mday -= days;
    earlier.tm_isdst = -1;
    if (mktime(&earlier) <= now) return days;
  }
}

static int hasRelativePart(const DateCriteria* p) {
  return isRelative(p->yr) || isRelative(p->mn) || isRelative(p->dy) || isRelative(p->hr);
}

// Bytes expected in each hour of the week, from the same hours of the weeks before now. The
// history starts at the filter's first sample, so weeks before it are not read as silence; an
// hour of the week that the history does not hold yet has no expectation (count 0).
struct WeekRhythm {
  uint64_t bytes[WEEK_HOURS] = {};
  int count[WEEK_HOURS] = {};
  long long historyStart =
      0;  // the hour of the first sample read; 0 when none lies before this hour
  double expected(int slot, double fallback) const {
    return count[slot] ? static_cast<double>(bytes[slot]) / count[slot] : fallback;
  }
  // Bytes an hour over every hour of the history that counts.
  double meanRate() const {
    double sum = 0;
    int hours = 0;
    for (int slot = 0; slot < WEEK_HOURS; slot++) {
      sum += static_cast<double>(bytes[slot]);
      hours += count[slot];
    }
    return hours ? sum / hours : 0;
  }
};

static int countsInPeriods(const DateCriteria* periods, long long hourStart) {
  return !periods || isDateCriteriaMatch(periods, hourStart);
}

static void readRhythm(const Alert* alert, long long now, WeekRhythm* rhythm) {
  const long long to = hourStartOf(now);
  long long from = to - HISTORY_WEEKS * WEEK_HOURS * HOUR_SECS;
  TsBoundsPtr bounds(calcTsBounds(alert->filter));
  if (!bounds || bounds->min > to) return;
  // The hour that holds the first sample is the first hour of history.
  from = std::max(from, hourStartOf(bounds->min - 1));
  rhythm->historyStart = hourStartOf(bounds->min - 1);
  for (long long h = from; h < to; h += HOUR_SECS) {
    if (countsInPeriods(alert->periods, h)) rhythm->count[hourOfWeek(h)]++;
  }
  DataOwner rows(getQueryValues(from, to, GROUP_HOURS, alert->filter));
  for (const Data* row = rows.get(); row; row = row->next) {
    long long hour = hourStartOf(row->ts - 1);
    if (countsInPeriods(alert->periods, hour)) rhythm->bytes[hourOfWeek(hour)] += row->vl;
  }
}

// The rhythm changes only when an hour of history completes: it is kept per database, filter,
// periods and hour, so that a page or a scrape reads four weeks of hours once an hour.
struct RhythmKey {
  std::string db;
  int filter;
  std::string periods;
  long long hour;
  bool operator<(const RhythmKey& o) const {
    return std::tie(hour, filter, db, periods) < std::tie(o.hour, o.filter, o.db, o.periods);
  }
};

static std::string periodsText(const DateCriteria* periods) {
  std::string text;
  for (const DateCriteria* p = periods; p; p = p->next) {
    for (const DateCriteriaPart* part : {p->yr, p->mn, p->dy, p->wk, p->hr}) {
      OwnedText printed(dateCriteriaPartToText(part));
      text += printed.get();
      text += ' ';
    }
    text += ';';
  }
  return text;
}

static void cachedRhythm(const Alert* alert, long long now, WeekRhythm* rhythm) {
  static std::mutex cacheMutex;
  static std::map<RhythmKey, WeekRhythm> cache;
  char path[PATH_BUF_SIZE] = "";
  getDbPath(path);
  RhythmKey key{path, alert->filter, periodsText(alert->periods), hourStartOf(now)};
  {
    std::lock_guard<std::mutex> lock(cacheMutex);
    auto found = cache.find(key);
    if (found != cache.end()) {
      *rhythm = found->second;
      return;
    }
  }
  readRhythm(alert, now, rhythm);
  std::lock_guard<std::mutex> lock(cacheMutex);
  // Entries of earlier hours are never asked for again.
  cache.erase(cache.begin(), cache.lower_bound(RhythmKey{"", INT_MIN, "", key.hour}));
  cache[key] = *rhythm;
}

// Bytes an hour of this window so far, over the hours that count.
static double windowRate(const Alert* alert, long long windowStart, long long now,
                         uint64_t current) {
  double hours = 0;
  for (long long h = hourStartOf(windowStart); h < now; h += HOUR_SECS) {
    if (!countsInPeriods(alert->periods, h)) continue;
    long long from = std::max(h, windowStart);
    long long to = std::min(h + HOUR_SECS, now);
    if (to > from) hours += static_cast<double>(to - from) / HOUR_SECS;
  }
  return hours > 0 ? static_cast<double>(current) / hours : 0;
}

// Walks the hours left in the window, adding what each is expected to bring; the limit is
// crossed inside the hour where the running total reaches it, at an even pace through that hour.
// Nothing is extrapolated from less than a day: without a day of the filter's history there is
// no forecast, and hours of the week that the history does not hold yet are filled from the
// window's own rate only when the window holds a day of history, else from the history's mean.
static void forecastWindow(const Alert* alert, long long now, AlertWindow* w) {
  WeekRhythm rhythm;
  cachedRhythm(alert, now, &rhythm);
  if (!rhythm.historyStart || now - rhythm.historyStart < DAY_SECS) return;
  w->forecastKnown = 1;
  const double fallback = now - std::max(w->windowStart, rhythm.historyStart) >= DAY_SECS
                              ? windowRate(alert, w->windowStart, now, w->current)
                              : rhythm.meanRate();
  const double limit = static_cast<double>(alert->amount);
  double total = static_cast<double>(w->current);
  for (long long h = hourStartOf(now); h < w->windowEnd; h += HOUR_SECS) {
    if (!countsInPeriods(alert->periods, h)) continue;
    long long from = std::max(h, now);
    long long to = std::min(h + HOUR_SECS, w->windowEnd);
    if (to <= from) continue;
    double added = rhythm.expected(hourOfWeek(h), fallback) * (to - from) / HOUR_SECS;
    if (!w->crossAt && total < limit && total + added >= limit && added > 0) {
      w->crossAt = from + static_cast<long long>((limit - total) / added * (to - from));
    }
    total += added;
  }
  w->forecast = total >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(total);
}

int getAlertWindow(const Alert* alert, long long now, AlertWindow* w) {
  *w = AlertWindow{};
  w->windowStart = -1;
  if (!alert->bound) return 0;
  DateCriteriaList bound(copyDateCriteria(alert->bound));
  const bool relative = hasRelativePart(bound.get());
  w->windowStart = findFirstMatchingDate(bound.get(), now);
  if (w->windowStart < 0) {
    w->windowStart = -1;
    return 0;
  }
  w->current = windowTotal(alert, w->windowStart, now);
  // The pattern now holds absolute values where the relative ones stood.
  w->windowEnd =
      relative ? nextRelativeStart(alert->bound, now) : nextAbsoluteMatch(bound.get(), now);
  w->forecast = w->current;
  if (w->windowEnd <= now) {
    w->windowEnd = 0;
    w->forecastKnown = 1;
    return 1;
  }
  forecastWindow(alert, now, w);
  if (w->current < alert->amount) {
    w->perDayLeft = (alert->amount - w->current) / daysLeftInWindow(w->windowEnd, now);
  }
  return 1;
}

long long getAlertWindowsStart(const Alert* alert, long long now, int count) {
  if (!alert->bound || count < 1) return -1;
  long long start = now + 1;
  for (int i = 0; i < count; i++) {
    // A fresh copy each time: a relative bound is read from the time it is evaluated at.
    DateCriteriaList bound(copyDateCriteria(alert->bound));
    long long earlier = findFirstMatchingDate(bound.get(), start - 1);
    if (earlier < 0 || earlier >= start) return -1;
    start = earlier;
  }
  return start;
}
