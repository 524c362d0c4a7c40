// krclient's query mode: the total of one filter over a date range, whole or per hour, day,
// month or year.
#pragma once
#include "shared/src/data.h"

// 1 when it ran the query, 0 when the range or the filter was missing or unknown.
int doKrClientQuery();
#include <cstdint>

// One result line: the label padded to labelWidth, then the amount in its column (the number
// numberWidth wide), then the note (empty, or how much of the interval was counted).
void printResultsForInterval(const char* label, int labelWidth, uint64_t amount, int numberWidth,
                             const char* note);
// Labels from the local time of ts, into buffers of at least LABEL_BUF_SIZE bytes.
#define LABEL_BUF_SIZE 32
void makeHourTxt(long long ts, char* buffer);
void makeDayTxt(long long ts, char* buffer);
void makeMonthTxt(long long ts, char* buffer);
void makeYearTxt(long long ts, char* buffer);
