// The filter store: reads, adds and removes rows of the filter table and checks expressions.
#pragma once
#include <sqlite3.h>

#include "shared/src/filter.h"

Filter* readFilters();
Filter* readFiltersForHost(const char* host);
Filter* getFilter(const char* name, const char* host);
int addFilter(const Filter* filter);
int removeFilter(const char* name, const char* host);
// Deletes this computer's filter with that id and all its samples, in one transaction.
int removeFilterById(int id);
int filterExprIsValid(const char* expr);
Filter* makeFilterFromRow(sqlite3_stmt* stmt);
