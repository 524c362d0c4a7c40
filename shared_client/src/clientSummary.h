// Today's, this month's, this year's and all-time totals per filter, with the first and last
// sample times and the names of the other hosts whose filters are stored here.
#pragma once
#include "shared/src/data.h"

struct Summary {
  Data* today;  // one row per filter (vl, fl), ascending by filter id
  Data* month;
  Data* year;
  Data* total;
  long long tsMin;   // earliest sample of any filter, 0 when there is none
  long long tsMax;   // latest sample of any filter, 0 when there is none
  char** hostNames;  // distinct non-empty hosts of the filter table, or null
  int hostCount;
};

// Sum per filter of the samples with ts >= since, ascending by filter id.
Data* calcTotals(long long since);
// The distinct non-empty host names of the filter table; a null array and 0 when there are none.
void getHosts(char*** hostNames, int* hostCount);
Summary getSummaryValues();
// The same for a given current time (the local day, month and year of now).
Summary getSummaryValuesForTs(long long now);
// Sum per filter of the traffic in (after, until], the seen seconds left out, ascending by id.
Data* calcPeriodTotals(long long after, long long until);
// Where each filter's local month holding now is expected to end: one row (vl, fl) per filter
// whose history allows a forecast, as a monthly alert forecasts its window; in table order.
Data* getMonthEstimates(long long now);
// Frees the lists and host names; the record itself belongs to the caller.
void freeSummary(Summary* summary);
