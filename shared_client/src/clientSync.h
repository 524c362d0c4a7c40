// The samples that another computer pulls when it synchronises with this one.
#pragma once
#include "shared/src/data.h"

// Samples of this computer's own filters that end strictly after ts, oldest first.
Data* getSyncValues(int ts);
