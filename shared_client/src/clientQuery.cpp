#include "shared_client/src/clientQuery.h"

#include <algorithm>

#include "shared/src/db.h"
#include "shared/src/storedTotals.h"
#include "shared/src/time.h"
#include "shared_client/src/clientUtil.h"

namespace {

// The interval (from, end]: a sample ending exactly at from belongs to the interval before.
// A failed step (already logged) counts as no traffic.
Data* doQueryForInterval(RangeSum& sum, int fl, long long from, long long end) {
  Data* row = allocData();
  row->vl = sum.sum(fl, from, end);
  row->ts = end;
  row->dr = end - from;
  row->fl = fl;
  return row;
}

// Walks the buckets from from until the one that holds the last sample (lastTs); every end is
// clamped to to, so that no sample after the range is counted.
Data* doQuery(RangeSum& sum, long long from, long long to, long long lastTs, int group, int fl) {
  Data* rows = nullptr;
  Data** tail = &rows;  // appending at a held tail keeps long hourly ranges linear
  long long end = std::min(getBucketEnd(group, from), to);
  for (;;) {
    Data* row = doQueryForInterval(sum, fl, from, end);
    if (row->vl != 0) {
      *tail = row;
      tail = &row->next;
    } else {
      freeData(row);
    }
    if (end >= to || end >= lastTs) break;
    // A calendar step that fails or does not advance ends the walk instead of looping.
    long long next = getBucketEnd(group, end);
    if (next <= end) break;
    from = end;
    end = std::min(next, to);
  }
  return rows;
}

}  // namespace

long long getBucketEnd(int group, long long ts) {
  switch (group) {
    case GROUP_HOURS:
      return getNextHourForTs(ts);
    case GROUP_DAYS:
      return getNextLocalDayForTs(ts);
    case GROUP_MONTHS:
      return getNextLocalMonthForTs(ts);
    default:
      return getNextLocalYearForTs(ts);
  }
}

Data* getQueryValues(long long from, long long to, int group, int fl) {
  // Callers check the code; another one must not index past the step table.
  if (group < GROUP_HOURS || group > GROUP_TOTAL) return nullptr;
  RangeSum sum;
  TsBoundsPtr bounds(calcTsBounds(fl));
  if (!bounds) return nullptr;

  long long start = from;
  long long end = to;
  // An hour before the first sample, but not before 1970 unless the range starts earlier.
  if (bounds->min > start) start = std::max<long long>(bounds->min - 3600, std::min(from, 0LL));
  if (end > bounds->max) end = bounds->max;

  if (start > end) {
    // The range lies wholly outside the stored samples: nothing to add up. The total still
    // answers one empty row, over the range asked for rather than an inverted one.
    if (group != GROUP_TOTAL) return nullptr;
    Data* row = allocData();
    row->ts = to;
    row->dr = to - from;
    row->fl = fl;
    return row;
  }
  if (group == GROUP_TOTAL) return doQueryForInterval(sum, fl, start, end);
  return doQuery(sum, start, to, end, group, fl);
}
