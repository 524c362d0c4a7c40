// The alert store: alerts and their date patterns in the alert, interval and alert_interval
// tables, and what an alert has counted since its window began.
#pragma once
#include "shared/src/data.h"
#include "shared_client/src/alert.h"

// Every stored alert with its bound and periods; the caller frees the list with freeAlert.
Alert* getAlerts();
// The most alerts stored at once: each is summed on every status, feed and notice pass.
#define ALERT_MAX 500
// Stores the alert under a new id (its own id is not used); the id, 0 when ALERT_MAX alerts are
// stored already, or -1.
int addAlert(const Alert* alert);
// Replaces the alert stored under alert->id, giving its patterns new interval ids; 1 or 0.
int updateAlert(const Alert* alert);
// Deletes the alert with its patterns; 1 also when there was none.
int removeAlert(int id);

// The bytes the alert's filter counted in (window start, now], in vl of a new record that the
// caller frees. Relative items of the bound are replaced in place.
Data* getTotalsForAlert(Alert* alert, long long now);
// Where an alert's current window stands: its bounds, what it counted so far and where it is
// expected to end.
struct AlertWindow {
  long long windowStart;  // -1 when the bound has no match
  long long windowEnd;    // the start of the next window; 0 when none follows
  uint64_t current;     // bytes counted in (windowStart, now]
  uint64_t forecast;    // bytes expected at windowEnd; current when the forecast is not known
  int forecastKnown;    // 0 while less than a day of the filter's history lies before now
  uint64_t perDayLeft;  // what is left of the limit over the days left, today counted whole
  long long crossAt;    // when the forecast reaches the limit; 0 when it does not before windowEnd
};
// The window of the alert at now; the alert itself is left unchanged. 0 (with windowStart -1
// and every other field 0) when the bound has no window.
int getAlertWindow(const Alert* alert, long long now, AlertWindow* window);

// The start of the window count - 1 windows before the current one (count 1: the current
// window's start), or -1 when there are not that many.
long long getAlertWindowsStart(const Alert* alert, long long now, int count);

// The start of the latest whole local hour at or before ts that matches the pattern, or -1.
// Relative items of the pattern are replaced in place.
long long findFirstMatchingDate(DateCriteria* pattern, long long ts);

int isDateCriteriaPartMatch(const DateCriteriaPart* part, int value);
// 1 when the local time of ts matches any pattern of the list; an empty list matches nothing.
int isDateCriteriaMatch(const DateCriteria* list, long long ts);
