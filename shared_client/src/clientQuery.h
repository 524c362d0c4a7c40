// Totals of one filter over a range of time, cut into hours, days, months or years.
#pragma once
#include "shared/src/data.h"

// Grouping codes, shared by the web server's group parameter and krclient's -g option.
#define GROUP_HOURS 1
#define GROUP_DAYS 2
#define GROUP_MONTHS 3
#define GROUP_YEARS 4
#define GROUP_TOTAL 5

// Rows (ts = interval end, dr = its length, vl = bytes, fl) in ascending time order; intervals
// without traffic are left out, except the single row of GROUP_TOTAL. fl must be greater than 0
// and group one of the codes above. The range is clamped to the filter's stored samples.
Data* getQueryValues(long long from, long long to, int group, int fl);
// The end of the bucket of grouping 1 to 4 that holds ts (a ts on a boundary ends the bucket
// before): whole UTC hours, and days, months and years from the local zone's midnights.
long long getBucketEnd(int group, long long ts);
