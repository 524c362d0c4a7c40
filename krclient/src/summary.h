// krclient's summary mode: today's, this month's, this year's and all-time totals per filter.
#pragma once
#include "shared_client/src/clientSummary.h"

void doSummary();
void printSummary(const Summary* summary);
