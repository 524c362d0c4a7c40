// Coverage on the console: the stretches of a period that the capture was not counting.
#pragma once
#include "shared_client/src/clientCoverage.h"

// The title and one line per stretch, with its start, end and the time not counted; nothing
// when there is none.
void printCoverageGaps(const char* title, const CoverageGap* gaps);
