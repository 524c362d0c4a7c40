// The SQL function vlsum(vl), which every connection has: the sum of byte counts as SUM gives
// it, except that a negative value counts as nothing and the sum stops at VL_MAX instead of
// failing with an overflow, so no stored row can make a total fail. NULL over no rows, as SUM.
#pragma once
#include <sqlite3.h>

void registerVlSum(sqlite3* connection);
