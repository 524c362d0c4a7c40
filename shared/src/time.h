// The clock and all calendar arithmetic: UTC boundaries for compression, the calendar of the
// process's one time zone for summaries, query buckets, date ranges and alert windows.
#pragma once
#include <ctime>

long long getTime();

// The times the system holds, in every read, write, sum and wire form: 1970-01-01 00:00:00 UTC
// through 9999-12-31 23:59:59 UTC. Ranges from outside are refused; sums of such times never
// overflow 64 bits.
#define TS_MIN 0LL
#define TS_MAX 253402300799LL
inline int tsIsInRange(long long ts) { return ts >= TS_MIN && ts <= TS_MAX; }

namespace kavrin {
// The C library has its own timegm; ours is built from mktime and gmtime alone.
long long timegm(struct tm* utc);
}  // namespace kavrin

// The local fields of ts as localtime_r gives them, from the zone's offsets that the process
// keeps (learnt once per stretch of about a year, again when the zone file changes), so that no
// lock of the C library's is taken. tm_zone stays valid for the process.
struct tm getLocalFields(long long ts);
// Seconds the local time is ahead of UTC at ts (tm_gmtoff of the local fields), from the same
// offsets: for a walk over many hours that needs no more than the local hour count.
long getUtcOffset(long long ts);
// The time of local fields, any of them out of range carried over, as mktime gives it with
// tm_isdst -1, from the same offsets; *local is set to the fields of that time. A wall time the
// clocks skip is moved on by the skip, one they pass twice is the earlier of the two.
long long getLocalTime(struct tm* local);
// The same for fields marked with their daylight-saving state (tm_isdst 0 or 1), as mktime gives
// it: of a wall time the clocks pass twice, the one in that state. -1 reads as getLocalTime.
long long getLocalTimeInState(struct tm* local);

long long getCurrentLocalYearForTs(long long ts);
long long getCurrentLocalMonthForTs(long long ts);
long long getCurrentLocalDayForTs(long long ts);
// The first local midnight of the next local day, month or year: the start of the bucket after
// the one holding ts, on the wall clock across daylight-saving changes.
long long getNextLocalDayForTs(long long ts);
long long getNextLocalMonthForTs(long long ts);
long long getNextLocalYearForTs(long long ts);
// The first time of a local date (month 1-12); -1 for a date the calendar does not have
// (31 April) or one outside the years 1970 to 9999.
long long getLocalDayStartForDate(int year, int month, int day);
long long getNextYearForTs(long long ts);
long long getNextMonthForTs(long long ts);
long long getNextDayForTs(long long ts);
long long getNextHourForTs(long long ts);
long long getNextMinForTs(long long ts);
// ts + seconds (seconds >= 0), held at the largest 64-bit time when the sum lies past it: a time
// of a next run or a next check, which the sum must not wrap.
long long addSeconds(long long ts, int seconds);
long long addToDate(long long ts, char unit, int amount);
void normaliseTm(struct tm* local);

// The zone every calendar of the process is cut in. Names are those of the zoneinfo database
// ("Europe/Berlin", "UTC"): 1 when the name has a zone file there.
int timeZoneNameIsValid(const char* name);
// Makes the named zone the process's local zone; a null or empty name keeps the system's. Called
// once at start, before any thread, since the zone is the process's TZ. 0 for an invalid name,
// which changes nothing.
int useTimeZone(const char* name);
// TZ is read once, at the first calendar step; a process that sets TZ itself afterwards (a test
// trying zones) has it read again with this.
void readTimeZoneAgain();
// The name of the process's zone: the one chosen, else the system's as far as it tells (its TZ,
// /etc/timezone or the link /etc/localtime), else "UTC".
const char* getTimeZoneName();
