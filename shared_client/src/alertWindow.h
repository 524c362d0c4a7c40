// An alert's window: where it began and will end, what the alert's filter counted in it so far
// and what it is expected to count by its end, from the hours of the week before.
#pragma once
#include <cstdint>

#include "shared/src/data.h"
#include "shared_client/src/alert.h"

// The bytes the alert's filter counted in (window start, now], in vl of a new record that the
// caller frees. Relative items of the bound are replaced in place.
Data* getTotalsForAlert(Alert* alert, long long now);
// Where an alert's current window stands: its bounds, what it counted so far and where it is
// expected to end.
struct AlertWindow {
  long long windowStart;  // -1 when the bound has no match
  long long windowEnd;    // the start of the next window; 0 when none follows
  uint64_t current;       // bytes counted in (windowStart, now]
  uint64_t forecast;      // bytes expected at windowEnd; current when the forecast is not known
  int forecastKnown;      // 0 while less than a day of the filter's history lies before now
  uint64_t perDayLeft;    // what is left of the limit over the days left, today counted whole
  long long crossAt;  // when the forecast reaches the limit; 0 when it does not before windowEnd
};
// The window of the alert at now; the alert itself is left unchanged. 0 (with windowStart -1
// and every other field 0) when the bound has no window.
int getAlertWindow(const Alert* alert, long long now, AlertWindow* window);
// The windows of count alerts at now, as getAlertWindow makes them one by one (found[i] its
// result for alerts[i]), with the totals of the windows read together.
void getAlertWindows(const Alert* const* alerts, int count, long long now, AlertWindow* windows,
                     int* found);

// The start of the window count - 1 windows before the current one (count 1: the current
// window's start), or -1 when there are not that many.
long long getAlertWindowsStart(const Alert* alert, long long now, int count);
