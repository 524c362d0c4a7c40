// The clock and all calendar arithmetic: UTC boundaries for query buckets and compression,
// local boundaries and steps for summaries, date ranges and alert windows.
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
int getNextYearForTs(int ts);
int getNextMonthForTs(int ts);
int getNextDayForTs(int ts);
int getNextHourForTs(int ts);
int getNextMinForTs(int ts);
int addToDate(int ts, char unit, int amount);
void normaliseTm(struct tm* local);
