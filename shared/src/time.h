// The clock and all calendar arithmetic: UTC boundaries for compression, the calendar of the
// process's one time zone for summaries, query buckets, date ranges and alert windows.
#pragma once
#include <ctime>

int getTime();

namespace kavrin {
// The C library has its own timegm; ours is built from mktime and gmtime alone.
int timegm(struct tm* utc);
}  // namespace kavrin

int getCurrentLocalYearForTs(int ts);
int getCurrentLocalMonthForTs(int ts);
int getCurrentLocalDayForTs(int ts);
// The first local midnight of the next local day, month or year: the start of the bucket after
// the one holding ts, on the wall clock across daylight-saving changes.
int getNextLocalDayForTs(int ts);
int getNextLocalMonthForTs(int ts);
int getNextLocalYearForTs(int ts);
// The first time of a local date (month 1-12); -1 for a date the calendar does not have
// (31 April) or one outside the 32-bit timestamp.
int getLocalDayStartForDate(int year, int month, int day);
int getNextYearForTs(int ts);
int getNextMonthForTs(int ts);
int getNextDayForTs(int ts);
int getNextHourForTs(int ts);
int getNextMinForTs(int ts);
// ts + seconds (seconds >= 0), held at the last second of the 32-bit timestamp when the sum lies
// past it: a time of a next run or a next check, which the sum must not wrap to 1901.
int addSeconds(int ts, int seconds);
int addToDate(int ts, char unit, int amount);
void normaliseTm(struct tm* local);

// The zone every calendar of the process is cut in. Names are those of the zoneinfo database
// ("Europe/Berlin", "UTC"): 1 when the name has a zone file there.
int timeZoneNameIsValid(const char* name);
// Makes the named zone the process's local zone; a null or empty name keeps the system's. Called
// once at start, before any thread, since the zone is the process's TZ. 0 for an invalid name,
// which changes nothing.
int useTimeZone(const char* name);
// The name of the process's zone: the one chosen, else the system's as far as it tells (its TZ,
// /etc/timezone or the link /etc/localtime), else "UTC".
const char* getTimeZoneName();
