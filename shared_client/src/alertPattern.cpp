#include "shared_client/src/alertPattern.h"

#include <algorithm>
#include <ctime>

#include "shared/src/log.h"
#include "shared/src/time.h"

// ---------------------------------------------------------------------------------------------
// Matching

int isDateCriteriaPartMatch(const DateCriteriaPart* part, int value) {
  if (!part) return 1;
  for (const DateCriteriaPart* item = part; item; item = item->next) {
    if (item->start <= value && value <= item->end) return 1;
  }
  return 0;
}

int isDateCriteriaMatch(const DateCriteria* list, long long ts) {
  struct tm local = getLocalFields(ts);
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

// The fields keep their wall-clock meaning across a daylight-saving change: the offset is found
// for the new fields instead of reusing the one of the old time.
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

int isRelativePart(const DateCriteriaPart* part) { return part && part->relative; }
static int isFree(const DateCriteriaPart* part) { return !part || part->relative; }

static int relativeRulesHold(const DateCriteria* p) {
  if (isRelativePart(p->wk)) return 0;
  if (isRelativePart(p->hr) && !(isFree(p->yr) && isFree(p->mn) && isFree(p->dy))) return 0;
  if (isRelativePart(p->dy) && !(isFree(p->yr) && isFree(p->mn) && p->hr)) return 0;
  if (isRelativePart(p->mn) && !(isFree(p->yr) && p->dy && p->hr)) return 0;
  if (isRelativePart(p->yr) && !(p->mn && p->dy && p->hr)) return 0;
  int counted = 0;
  for (const DateCriteriaPart* part : {p->yr, p->mn, p->dy, p->hr}) {
    if (!isRelativePart(part)) continue;
    // A count below zero would point into the future, where no window can have begun.
    if (part->start < 0) return 0;
    if (part->start > 0) counted++;
  }
  return counted <= 1;
}

static int replaceRelativeValues(DateCriteria* p, long long ts) {
  if (!isRelativePart(p->yr) && !isRelativePart(p->mn) && !isRelativePart(p->dy) &&
      !isRelativePart(p->hr) && !isRelativePart(p->wk)) {
    return 1;
  }
  if (!relativeRulesHold(p)) {
    logMsg(LOG_ERR, "replaceRelativeValues failed");
    return 0;
  }
  struct tm now = getLocalFields(ts);
  now.tm_isdst = -1;
  if (isRelativePart(p->yr))
    setDateCriteriaPart(&p->yr, getNonRelativeValue(getYear(&now) - p->yr->start));
  if (isRelativePart(p->mn)) {
    int g = getMonth(&now) - p->mn->start;
    if (g >= 1) {
      setDateCriteriaPart(&p->mn, getNonRelativeValue(g));
    } else {
      setMonth(&now, g);
      setDateCriteriaPart(&p->mn, getNonRelativeValue(getMonth(&now)));
      setDateCriteriaPart(&p->yr, getNonRelativeValue(getYear(&now)));
    }
  }
  if (isRelativePart(p->dy)) {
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
  if (isRelativePart(p->hr)) {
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
  struct tm t = getLocalFields(ts);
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
  long long start = getLocalTimeInState(&t);
  return start < 0 ? -1 : start;
}
