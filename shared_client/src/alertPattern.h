// Where a date pattern meets the local calendar: whether a time matches it, and the latest
// whole local hour at or before a time that it matches, the start of an alert's window.
#pragma once
#include "shared_client/src/alert.h"

// The start of the latest whole local hour at or before ts that matches the pattern, or -1.
// Relative items of the pattern are replaced in place.
long long findFirstMatchingDate(DateCriteria* pattern, long long ts);

// 1 when the part counts back from the current unit ("-N") instead of naming values.
int isRelativePart(const DateCriteriaPart* part);

int isDateCriteriaPartMatch(const DateCriteriaPart* part, int value);
// 1 when the local time of ts matches any pattern of the list; an empty list matches nothing.
int isDateCriteriaMatch(const DateCriteria* list, long long ts);
