// The recent samples that a live monitor shows.
#pragma once
#include "shared/src/data.h"

// Samples ending at or after ts, newest first. With fl > 0 the rows of that filter sharing a ts
// are added into one; otherwise one row per ts and filter.
Data* getMonitorValues(long long ts, int fl);
