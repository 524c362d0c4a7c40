#include "shared/src/time.h"

#include <climits>

// The platform's error value -1 for a time that does not fit the 32-bit timestamp.
static int toTs(long long t) {
  if (t < INT_MIN || t > INT_MAX) return -1;
  return static_cast<int>(t);
}

int getTime() { return toTs(time(nullptr)); }

static struct tm localFields(int ts) {
  time_t t = ts;
  struct tm local;
  localtime_r(&t, &local);
  return local;
}

static struct tm utcFields(int ts) {
  time_t t = ts;
  struct tm utc;
  gmtime_r(&t, &utc);
  return utc;
}

namespace kavrin {
// mktime reads the fields as local time; reading the UTC fields of that result as local time
// again measures the local offset, which is then added back. UTC knows no daylight saving, so
// the fields are always read without it, which keeps the offset the same for both readings.
int timegm(struct tm* utc) {
  utc->tm_isdst = 0;
  time_t t1 = mktime(utc);
  if (t1 == -1) return -1;
  struct tm again;
  gmtime_r(&t1, &again);
  time_t t2 = mktime(&again);
  if (t2 == -1) return -1;
  return toTs(static_cast<long long>(t1) + (t1 - t2));
}
}  // namespace kavrin

// tm_isdst stays as localtime reported it for ts, so the boundary is read with ts's offset.
static int localMidnight(struct tm* local) {
  local->tm_sec = 0;
  local->tm_min = 0;
  local->tm_hour = 0;
  return toTs(mktime(local));
}

int getCurrentLocalYearForTs(int ts) {
  struct tm local = localFields(ts);
  local.tm_mday = 1;
  local.tm_mon = 0;
  return localMidnight(&local);
}

int getCurrentLocalMonthForTs(int ts) {
  struct tm local = localFields(ts);
  local.tm_mday = 1;
  return localMidnight(&local);
}

int getCurrentLocalDayForTs(int ts) {
  struct tm local = localFields(ts);
  return localMidnight(&local);
}

static struct tm utcMidnight(int ts) {
  struct tm utc = utcFields(ts);
  utc.tm_sec = 0;
  utc.tm_min = 0;
  utc.tm_hour = 0;
  return utc;
}

int getNextYearForTs(int ts) {
  struct tm utc = utcMidnight(ts);
  utc.tm_mday = 1;
  utc.tm_mon = 0;
  utc.tm_year++;
  return kavrin::timegm(&utc);
}

int getNextMonthForTs(int ts) {
  struct tm utc = utcMidnight(ts);
  utc.tm_mday = 1;
  utc.tm_mon++;
  return kavrin::timegm(&utc);
}

int getNextDayForTs(int ts) {
  struct tm utc = utcMidnight(ts);
  utc.tm_mday++;
  return kavrin::timegm(&utc);
}

int getNextHourForTs(int ts) { return toTs(static_cast<long long>(ts) - ts % 3600 + 3600); }

int getNextMinForTs(int ts) { return toTs(static_cast<long long>(ts) - ts % 60 + 60); }

int addToDate(int ts, char unit, int amount) {
  if (unit == 'h') return toTs(static_cast<long long>(ts) + 3600LL * amount);
  struct tm local = localFields(ts);
  switch (unit) {
    case 'm':
      local.tm_mon += amount;
      break;
    case 'y':
      local.tm_year += amount;
      break;
    case 'd':
      local.tm_mday += amount;
      break;
    default:
      return ts;
  }
  return toTs(mktime(&local));
}

void normaliseTm(struct tm* local) {
  time_t t = mktime(local);
  struct tm fields;
  localtime_r(&t, &fields);
  local->tm_year = fields.tm_year;
  local->tm_mon = fields.tm_mon;
  local->tm_mday = fields.tm_mday;
  local->tm_hour = fields.tm_hour;
}
