/*
 * Registers a SQL aggregate that adds up positive values through addVl, in a per-group state that
 * SQLite zeroes when the first step asks for it and the final step reads back.
 */
#include "shared/src/vlSum.h"

#include "shared/src/data.h"

struct VlSum {
  uint64_t sum;
  int rows;
};

static void vlSumStep(sqlite3_context* context, int, sqlite3_value** values) {
  VlSum* state = static_cast<VlSum*>(sqlite3_aggregate_context(context, sizeof(VlSum)));
  if (!state || sqlite3_value_type(values[0]) == SQLITE_NULL) return;
  // A flag, not a count: a group of nothing but NULLs has a state yet leaves this 0, so its result
  // is NULL.
  state->rows = 1;
  sqlite3_int64 vl = sqlite3_value_int64(values[0]);
  if (vl > 0) state->sum = addVl(state->sum, static_cast<uint64_t>(vl));
}

static void vlSumFinal(sqlite3_context* context) {
  VlSum* state = static_cast<VlSum*>(sqlite3_aggregate_context(context, 0));
  if (!state || !state->rows) {
    sqlite3_result_null(context);
    return;
  }
  sqlite3_result_int64(context, static_cast<sqlite3_int64>(state->sum));
}

void registerVlSum(sqlite3* connection) {
  sqlite3_create_function_v2(connection, "vlsum", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                             nullptr, vlSumStep, vlSumFinal, nullptr);
}
