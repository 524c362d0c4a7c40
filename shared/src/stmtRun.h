// Running prepared statements: the rows of a query as Data records (by the column names ts, vl,
// fl and dr), a write stepped once, and the next free id after the highest a query gives.
#pragma once
#include <sqlite3.h>

#include "shared/src/data.h"

Data* runSelect(sqlite3_stmt* stmt);
void runSelectAndCallback(sqlite3_stmt* stmt, void (*callback)(Data*, void*), void* arg);
// 1 when the statement ran to its end; 0 (logged) when it failed.
int runUpdate(sqlite3_stmt* stmt);
// The highest id the query gives plus one, 1 when it gives none, -1 (logged) on a failure.
int getNextId(const char* sql);
