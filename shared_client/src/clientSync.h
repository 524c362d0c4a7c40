// The samples that another computer pulls when it synchronises with this one.
#pragma once
#include "shared/src/data.h"

// Samples of this computer's own filters that end strictly after ts, oldest first.
Data* getSyncValues(long long ts);
// The same samples one at a time, so the caller's memory does not grow with the history; the
// callback owns each row.
void getSyncValuesAndCallback(long long ts, void* context, void (*callback)(Data*, void*));
