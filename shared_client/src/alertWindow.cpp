#include "shared_client/src/alertWindow.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "shared/src/common.h"
#include "shared/src/data.h"
#include "shared/src/db.h"
#include "shared/src/platform.h"
#include "shared/src/storedTotals.h"
#include "shared/src/time.h"
#include "shared_client/src/alertPattern.h"
#include "shared_client/src/clientQuery.h"
#include "shared_client/src/clientUtil.h"

// The same window as the sum above: a sample ending exactly at now belongs to it.
static const char* const SQL_SAMPLES_IN_WINDOW =
    "SELECT ts AS ts, dr AS dr, vl AS vl FROM data WHERE ts>? AND ts<=? AND fl=?;";

// ---------------------------------------------------------------------------------------------
// Totals

// A sample after now, when there is one.
static const char* const SQL_SAMPLE_AFTER = "SELECT 1 FROM data WHERE ts>? LIMIT 1;";

// The end to sum a window up to now with, inside the read transaction of the sums: with no
// sample after now, the window holds what the stored totals hold from its start on, so the hour
// that now is in is read as its one stored bucket instead of sample by sample.
static long long sumsUntil(long long now) {
  StmtUse later(SQL_SAMPLE_AFTER);
  sqlite3_bind_int64(later.get(), 1, now);
  return sqlite3_step(later.get()) == SQLITE_ROW ? now : RANGE_OPEN_END;
}

// The window sums of one reading of the history.
class WindowSums {
 public:
  explicit WindowSums(long long now) : now_(now), until_(sumsUntil(now)) {}
  uint64_t sum(int filter, long long windowStart) { return sums_.sum(filter, windowStart, until_); }
  long long now() const { return now_; }

 private:
  RangeSum sums_;
  long long now_;
  long long until_;
};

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

static uint64_t windowTotal(const Alert* alert, long long windowStart, WindowSums& sums) {
  return alert->periods ? sumWindowInPeriods(windowStart, sums.now(), alert->filter, alert->periods)
                        : sums.sum(alert->filter, windowStart);
}

Data* getTotalsForAlert(Alert* alert, long long now) {
  Data* total = allocData();
  // An alert whose bound row has gone has no window to count in.
  if (!alert->bound) return total;
  long long windowStart = findFirstMatchingDate(alert->bound, now);
  if (windowStart < 0) return total;
  WindowSums sums(now);
  total->vl = windowTotal(alert, windowStart, sums);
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

// Local hours are counted from 1970-01-01 00:00 local time, a Thursday: the 96th hour of a week
// that starts on Sunday.
static int hourOfWeek(long long ts) {
  long long localHours = ts + getUtcOffset(ts);
  localHours = localHours / HOUR_SECS - (localHours % HOUR_SECS < 0);
  return static_cast<int>(((localHours + 4 * 24) % WEEK_HOURS + WEEK_HOURS) % WEEK_HOURS);
}

static long long localMidnight(struct tm day) {
  day.tm_hour = day.tm_min = day.tm_sec = 0;
  return getLocalTime(&day);
}

static int dayMatches(const DateCriteria* p, const struct tm* day) {
  return isDateCriteriaPartMatch(p->yr, day->tm_year + 1900) &&
         isDateCriteriaPartMatch(p->mn, day->tm_mon + 1) &&
         isDateCriteriaPartMatch(p->dy, day->tm_mday) &&
         isDateCriteriaPartMatch(p->wk, day->tm_wday);
}

// The first hour after the one holding now at which the absolute pattern matches: days that
// cannot match are passed over whole, and hours are stepped as elapsed time, so the 23 and 25
// hour days of a daylight-saving change hold exactly their hours.
static long long nextAbsoluteMatch(const DateCriteria* p, long long now) {
  const long long after = hourStartOf(now);
  struct tm day = getLocalFields(now);
  for (int i = 0; i < END_SEARCH_DAYS; i++) {
    long long start = localMidnight(day);
    struct tm following = day;
    following.tm_mday++;
    long long end = localMidnight(following);
    if (start < 0 || end <= start) return 0;
    day = getLocalFields(start);
    if (dayMatches(p, &day)) {
      for (long long h = start; h < end; h += HOUR_SECS) {
        struct tm hour = getLocalFields(h);
        if (h > after && isDateCriteriaPartMatch(p->hr, hour.tm_hour)) return h;
      }
    }
    day = getLocalFields(end);
  }
  return 0;
}

// A relative bound slides: its start moves at the next boundary of its smallest relative unit.
static long long nextRelativeStart(const DateCriteria* p, long long now) {
  if (isRelativePart(p->hr)) return hourStartOf(now) + HOUR_SECS;
  struct tm t = getLocalFields(now);
  t.tm_hour = t.tm_min = t.tm_sec = 0;
  if (isRelativePart(p->dy)) {
    t.tm_mday++;
  } else if (isRelativePart(p->mn)) {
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
  const struct tm end = getLocalFields(windowEnd);
  // Whole days of elapsed time differ from local days by the hours of daylight-saving changes.
  for (int days = static_cast<int>(std::max(1LL, (windowEnd - now) / DAY_SECS - 1));; days++) {
    struct tm earlier = end;
    earlier.tm_mday -= days;
    if (getLocalTime(&earlier) <= now) return days;
  }
}

static int hasRelativePart(const DateCriteria* p) {
  return isRelativePart(p->yr) || isRelativePart(p->mn) || isRelativePart(p->dy) ||
         isRelativePart(p->hr);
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

// The window's start at now, -1 when the bound has none; bound is left holding the pattern with
// absolute values where the relative ones stood.
static long long windowStartAt(const Alert* alert, long long now, DateCriteriaList* bound) {
  if (!alert->bound) return -1;
  bound->reset(copyDateCriteria(alert->bound));
  long long start = findFirstMatchingDate(bound->get(), now);
  return start < 0 ? -1 : start;
}

// The end and the forecast of a window whose start and total are known.
static void finishWindow(const Alert* alert, const DateCriteria* bound, long long now,
                         AlertWindow* w) {
  w->windowEnd = hasRelativePart(alert->bound) ? nextRelativeStart(alert->bound, now)
                                               : nextAbsoluteMatch(bound, now);
  w->forecast = w->current;
  if (w->windowEnd <= now) {
    w->windowEnd = 0;
    w->forecastKnown = 1;
    return;
  }
  forecastWindow(alert, now, w);
  if (w->current < alert->amount) {
    w->perDayLeft = (alert->amount - w->current) / daysLeftInWindow(w->windowEnd, now);
  }
}

int getAlertWindow(const Alert* alert, long long now, AlertWindow* w) {
  *w = AlertWindow{};
  DateCriteriaList bound;
  w->windowStart = windowStartAt(alert, now, &bound);
  if (w->windowStart < 0) return 0;
  {
    WindowSums sums(now);
    w->current = windowTotal(alert, w->windowStart, sums);
  }
  finishWindow(alert, bound.get(), now, w);
  return 1;
}

void getAlertWindows(const Alert* const* alerts, int count, long long now, AlertWindow* windows,
                     int* found) {
  // One read transaction and one prepared statement per shape of range for every window.
  WindowSums sums(now);
  for (int i = 0; i < count; i++) {
    AlertWindow* w = &windows[i];
    *w = AlertWindow{};
    DateCriteriaList bound;
    w->windowStart = windowStartAt(alerts[i], now, &bound);
    found[i] = w->windowStart >= 0;
    if (!found[i]) continue;
    w->current = windowTotal(alerts[i], w->windowStart, sums);
    finishWindow(alerts[i], bound.get(), now, w);
  }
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
