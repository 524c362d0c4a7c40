// Every stored sample, handed one at a time to a callback so that memory does not grow.
#pragma once
#include "shared/src/data.h"

// Newest first; the callback receives a new one-row list with the context and frees it.
void getDumpValues(void* context, void (*callback)(Data*, void*));
