// Common pieces of the usage queries: the time bounds and the largest amount of the stored
// samples, lookups in result lists, and amounts written in the client's units.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <memory>

#include "shared/src/common.h"
#include "shared/src/data.h"

// Unit codes of formatAmountByUnits (krclient's -u option).
#define UNITS_BYTES 1
#define UNITS_ABBREVIATED 2
#define UNITS_FULL 3
// Holds any amount in any unit: 20 decimal digits, or formatAmount's 17 characters.
#define AMOUNT_BUF_SIZE 32

struct TsBounds {
  int64_t min;  // smallest ts of the selected samples
  int64_t max;  // largest ts of the selected samples
};

// Bounds of the samples of filter fl (all filters when fl <= 0); null when there are none.
// The record is freed with free().
TsBounds* calcTsBounds(int fl);
// Steps a MIN(ts), MAX(ts) statement once; null for no row or a largest ts of 0 or less.
TsBounds* buildTsBounds(sqlite3_stmt* stmt);
// One row whose vl is the largest single amount stored, 0 for an empty table.
// The start of the earliest stored sample (its end less its length), 0 without samples.
long long calcFirstSampleStart();
Data* calcMaxValue();
// vl of the first row for filter fl, 0 when none matches.
uint64_t getValueForFilterId(const Data* list, int fl);
// Writes the amount into a buffer of at least AMOUNT_BUF_SIZE bytes, the units in steps of 1024
// when use1024 is set; the character count.
int formatAmountByUnits(uint64_t amount, char* buffer, int units, int use1024);
// 1 when web.unit_base is 1024; 0 (steps of 1000) for 1000, for any other text and for a
// database without the key.
int getUse1024();

// Makes web.timezone, when it is set, the zone of every calendar of the process (days, months
// and years of summaries, queries, ranges, alerts and the feed); an invalid name is logged and
// the system's zone kept. Needs the open database; called once at start, before any thread.
void useConfiguredTimeZone();

using TsBoundsPtr = std::unique_ptr<TsBounds, HeapFreer>;
