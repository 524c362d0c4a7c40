// krclient's dump mode: every stored sample, newest first, as csv or in fixed columns.
#pragma once
#include "shared/src/data.h"

void doDump();
// Prints one sample and frees it; the context is unused.
void printRow(Data* row, void* context);
