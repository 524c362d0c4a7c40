// The samples the capture counted and has not stored yet: every pass adds its seconds here and
// stores all of them in one transaction, so a database that another program keeps locked costs
// no count. Seconds older than an hour are merged into one row per filter and minute, so the
// memory a lock of days takes stays small.
#pragma once
#include <cstdint>

#include "shared/src/data.h"

// The filter id that stands for the seen filter, whose id the file may not have yet.
#define HELD_SEEN_FL -1
// Seconds a 1-second sample is held before it is merged into its minute.
#define HELD_SECONDS_LIMIT 3600

// Adds vl to the held sample (ts, dr, fl), making it when there is none.
void holdSample(long long ts, long long dr, uint64_t vl, int fl);
// Merges the 1-second samples that ended HELD_SECONDS_LIMIT or more before now into the minute
// rows (dr 60) that end at the first minute boundary at or after each one.
void mergeHeldSamples(long long now);
// Forgets every held sample of filter fl.
void dropHeldSamples(int fl);
void clearHeldSamples();
int heldSampleCount();
// The held samples, oldest first; the caller frees the list.
Data* copyHeldSamples();
