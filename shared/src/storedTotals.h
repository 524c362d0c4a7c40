// Stored totals of the samples: per filter, the bytes and the sample count of every hour, UTC
// day and 32-day block, kept by triggers on `data` in the same transaction as every change of
// it, whoever makes the change. A sum over any range (after, until] adds the blocks, days and
// hours that lie wholly inside it and reads only the partial hours at its two ends from `data`,
// so its cost does not grow with the history, and it equals the plain sum over `data`.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>

#include "shared/src/data.h"
#include "shared/src/db.h"
#include "shared/src/time.h"

// Creates the totals table and its triggers when one of them is missing, and fills the table
// from `data` in the same transaction (progress is logged for a large file). 1 when the totals
// are ready; 0 when they could not be built (a read-only file, for example): the sums then add
// up the samples themselves.
int ensureStoredTotals();
// 1 when the table and all its triggers exist.
int storedTotalsReady();
// Deletes every sample of filter fl and its stored totals, inside the caller's transaction if
// there is one; 1 on success.
int deleteFilterSamples(int fl);
// Deletes every sample and every stored total in one transaction; 1 on success.
int purgeSamples();

// Set-based writers: inside the caller's write transaction, setTotalsAside drops the triggers,
// so that the caller's statements change `data` without a run of them per row; the caller tells
// the buckets what it took out and put in with adjustTotals, and restoreTotals puts the triggers
// back before the commit, so that no other program ever sees the one without the other. All
// three are 1 on success; with no stored totals they do nothing. Setting aside again before
// the restore does nothing; a writer that gives up calls restoreTotals before its rollback,
// which forgets that the triggers were set aside (the rollback brings them back).
int setTotalsAside();
int restoreTotals();
// Takes out of their buckets (sign -1) or adds to them (sign 1) the rows that rowsSql selects
// as columns ts, vl and fl: one grouped statement per span. rowsSql's parameters ?1, ?2, ...
// are bound from params.
int adjustTotals(const char* rowsSql, int sign, const long long* params, int paramCount);
// The same for a large set of rows (without parameters): grouped once into hours, and the
// longer spans from those.
int adjustManyTotals(const char* rowsSql, int sign);
// A large set of rows to be added later, grouped ahead (before the write lock: it writes only
// the temporary table temp.totalGroup (span, bucket, fl, vl, n), keyed by span, fl and bucket)
// into the buckets of every span; rowsSql (without parameters) selects columns ts, vl and fl.
int groupTotalsAhead(const char* rowsSql);
// Adds to the buckets what groupedSql selects as columns span, bucket, fl, vl and n (as from
// temp.totalGroup, under other filter ids where the caller maps them), in one statement.
int addGroupedTotals(const char* groupedSql);

// The upper end of a range that is open: no time lies beyond it.
#define RANGE_OPEN_END TS_MAX

// Sum per filter of the samples with after < ts <= until: rows (vl, fl), ascending by filter
// id, one for each filter that has samples there.
Data* sumRangeByFilter(long long after, long long until);

// A range of time (after, until].
struct TotalRange {
  long long after;
  long long until;
};
// The bytes of each of flCount filters over each of rangeCount ranges, read in one transaction
// with one grouped statement per tier of the stored totals: sums[r * flCount + f] for range r
// and filter fls[f]. 1 on success, 0 with every sum 0.
int sumRanges(const int* fls, int flCount, const TotalRange* ranges, int rangeCount,
              uint64_t* sums);

// Sums of one filter over ranges, all read in one transaction; each shape of statement is
// prepared once and rebound for each range.
class RangeSum {
 public:
  RangeSum();
  ~RangeSum();
  RangeSum(const RangeSum&) = delete;
  RangeSum& operator=(const RangeSum&) = delete;
  // Bytes of filter fl's samples with after < ts <= until; 0 when there are none.
  uint64_t sum(int fl, long long after, long long until);

 private:
  sqlite3_stmt* statementFor(int mask);
  bool stored_;
  std::map<int, std::unique_ptr<StmtUse>> statements_;
};
