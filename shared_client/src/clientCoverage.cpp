#include "shared_client/src/clientCoverage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <utility>
#include <vector>

#include "shared/src/clientFilter.h"
#include "shared/src/db.h"
#include "shared/src/filter.h"
#include "shared/src/time.h"
#include "shared_client/src/alertPattern.h"
#include "shared_client/src/clientQuery.h"
#include "shared_client/src/clientUtil.h"

long long getSeenSeconds(int seenFl, long long from, long long to) {
  if (seenFl <= 0 || to <= from) return 0;
  DataOwner total(getQueryValues(from, to, GROUP_TOTAL, seenFl));
  return total ? static_cast<long long>(total->vl) : 0;
}

// A row tells of vl seconds ending at its ts; a merged row's seconds lie somewhere in its dr.
static long long rowExtent(long long dr, long long vl) {
  long long extent = std::max<long long>(dr, vl);
  return std::max<long long>(extent, 1);
}

long long getSeenRecordStart(int seenFl) {
  if (seenFl <= 0) return -1;
  StmtUse stmt("SELECT ts, dr, vl FROM data WHERE fl=? ORDER BY ts LIMIT 1");
  sqlite3_bind_int(stmt.get(), 1, seenFl);
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return -1;
  long long ts = sqlite3_column_int64(stmt.get(), 0);
  return ts - rowExtent(sqlite3_column_int64(stmt.get(), 1), sqlite3_column_int64(stmt.get(), 2));
}

SeenRecord getSeenRecord(int seenFl) { return {seenFl, getSeenRecordStart(seenFl)}; }

namespace {

// One read transaction around the many small reads of a coverage: they see one state of the
// file, which is locked once instead of at every statement. A begin that failed is ended too,
// to keep the nesting count.
class ReadSnapshot {
 public:
  ReadSnapshot() { beginTrans(0); }
  ~ReadSnapshot() { commitTrans(); }
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
};

// The rows of one ts added up: several can share a ts (a minute merged twice, a sync's copy).
struct SeenBucket {
  long long ts;
  long long dr;
  long long vl;
};

long long bucketStart(const SeenBucket& b) { return b.ts - rowExtent(b.dr, b.vl); }

// Finds the first bucket of a seen filter that ends after a time, with one statement for many
// periods. It keeps its last answer: a period's start is often where the one before ended.
class BucketFinder {
 public:
  explicit BucketFinder(int seenFl)
      : fl_(seenFl), stmt_("SELECT ts, dr, vl FROM data WHERE fl=? AND ts>? ORDER BY ts") {}
  BucketFinder(const BucketFinder&) = delete;
  BucketFinder& operator=(const BucketFinder&) = delete;
  // false when no bucket ends after ts.
  bool after(long long ts, SeenBucket* bucket) {
    if (!asked_ || ts != lastTs_) {
      asked_ = true;
      lastTs_ = ts;
      found_ = read(ts);
    }
    *bucket = last_;
    return found_;
  }

 private:
  // Steps only over the rows of the first ts, which are added up as readSeenBuckets does.
  bool read(long long ts) {
    sqlite3_stmt* stmt = stmt_.get();
    sqlite3_bind_int(stmt, 1, fl_);
    sqlite3_bind_int64(stmt, 2, ts);
    bool found = false;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      SeenBucket row = {sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1),
                        sqlite3_column_int64(stmt, 2)};
      if (!found) {
        last_ = row;
        found = true;
      } else if (row.ts == last_.ts) {
        last_.dr = std::max(last_.dr, row.dr);
        last_.vl += row.vl;
      } else {
        break;
      }
    }
    sqlite3_reset(stmt);
    return found;
  }

  int fl_;
  StmtUse stmt_;
  bool asked_ = false;
  long long lastTs_ = 0;
  bool found_ = false;
  SeenBucket last_ = {0, 0, 0};
};

// The told part of a period, taken as the sums of traffic take the samples: a bucket (a merged
// minute or hour, or a second's row that tells of several seconds) belongs to a range by its
// end, whole or not at all. The seen seconds are those of the rows ending in (from, to]; the
// told seconds run from toldFrom, the start of the first of those buckets when it began before
// from. A bucket that reaches past the period's end is left out with all its seconds, so to
// stops where it begins.
struct ToldSpan {
  long long toldFrom;
  long long from;
  long long to;
};

// The told part of (from, to] for a record, cut at the record's start and COVERAGE_LAG seconds
// before now; 0 when nothing of it is told.
int recordSpan(const SeenRecord& record, BucketFinder& buckets, long long from, long long to,
               long long now, ToldSpan* span) {
  if (record.start < 0) return 0;
  span->from = std::max(from, record.start);
  span->to = std::min(to, now - COVERAGE_LAG);
  if (span->to <= span->from) return 0;
  SeenBucket b;
  span->toldFrom = span->from;
  if (buckets.after(span->from, &b)) span->toldFrom = std::min(span->from, bucketStart(b));
  if (buckets.after(span->to, &b)) {
    span->to = std::min(span->to, std::max(span->from, bucketStart(b)));
  }
  return span->to > span->from;
}

int recordSpan(const SeenRecord& record, long long from, long long to, long long now,
               ToldSpan* span) {
  if (record.start < 0) return 0;
  BucketFinder buckets(record.fl);
  return recordSpan(record, buckets, from, to, now, span);
}

// Seen rows that tell the same seconds twice (a clock set back, a copy of a row) could make more
// seen seconds than the span holds; the fraction stops at all of it.
double seenFraction(long long seen, const ToldSpan& span) {
  return std::min(1.0, static_cast<double>(seen) / (span.to - span.toldFrom));
}

}  // namespace

double getRecordCoverage(const SeenRecord& record, long long from, long long to, long long now) {
  ReadSnapshot snapshot;
  ToldSpan span;
  if (!recordSpan(record, from, to, now, &span)) return COVERAGE_UNKNOWN;
  return seenFraction(getSeenSeconds(record.fl, span.from, span.to), span);
}

double getCoverage(int seenFl, long long from, long long to, long long now) {
  ReadSnapshot snapshot;
  return getRecordCoverage(getSeenRecord(seenFl), from, to, now);
}

double getCoverageForFilter(int fl, long long from, long long to, long long now) {
  return getCoverage(getSeenFilterIdFor(fl), from, to, now);
}

namespace {

// Gathers the gaps oldest first, joining one that starts where the previous one ends.
class GapList {
 public:
  void add(long long start, long long end, long long missing) {
    if (missing <= 0 || end <= start) return;
    if (last_ && start <= last_->end) {
      last_->end = std::max(last_->end, end);
      last_->missing += missing;
      return;
    }
    auto* gap = static_cast<CoverageGap*>(calloc(1, sizeof(CoverageGap)));
    gap->start = start;
    gap->end = end;
    gap->missing = missing;
    if (last_) {
      last_->next = gap;
    } else {
      head_ = gap;
    }
    last_ = gap;
  }
  CoverageGap* release() { return head_; }

 private:
  CoverageGap* head_ = nullptr;
  CoverageGap* last_ = nullptr;
};

std::vector<SeenBucket> readSeenBuckets(int seenFl, long long from, long long to) {
  std::vector<SeenBucket> buckets;
  StmtUse stmt("SELECT ts, dr, vl FROM data WHERE fl=? AND ts>? AND ts<=? ORDER BY ts");
  sqlite3_bind_int(stmt.get(), 1, seenFl);
  sqlite3_bind_int64(stmt.get(), 2, from);
  sqlite3_bind_int64(stmt.get(), 3, to);
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
    long long ts = sqlite3_column_int64(stmt.get(), 0);
    long long dr = sqlite3_column_int64(stmt.get(), 1);
    long long vl = sqlite3_column_int64(stmt.get(), 2);
    if (!buckets.empty() && buckets.back().ts == ts) {
      buckets.back().dr = std::max(buckets.back().dr, dr);
      buckets.back().vl += vl;
    } else {
      buckets.push_back({ts, dr, vl});
    }
  }
  return buckets;
}

}  // namespace

CoverageGap* getCoverageGaps(int seenFl, long long from, long long to, long long now) {
  ReadSnapshot snapshot;
  ToldSpan span;
  if (!recordSpan(getSeenRecord(seenFl), from, to, now, &span)) return nullptr;
  GapList gaps;
  long long cursor = span.toldFrom;  // every second up to here is accounted for
  for (const SeenBucket& b : readSeenBuckets(seenFl, span.from, span.to)) {
    long long start = std::max(cursor, bucketStart(b));
    gaps.add(cursor, start, start - cursor);
    long long told = b.ts - start;
    gaps.add(start, b.ts, told - std::min(told, b.vl));
    cursor = std::max(cursor, b.ts);
  }
  gaps.add(cursor, span.to, span.to - cursor);
  return gaps.release();
}

namespace {

// The seconds of (from, to] whose start matches, taken a local hour at a time.
long long matchingSeconds(long long from, long long to, CoverageMatch matches,
                          const void* context) {
  long long count = 0;
  for (long long t = from; t < to;) {
    struct tm local = getLocalFields(t);
    long long next = std::min<long long>(to, t + 3600 - local.tm_min * 60 - local.tm_sec);
    if (matches(context, t)) count += next - t;
    t = next;
  }
  return count;
}

}  // namespace

double getCoverageWhere(int seenFl, long long from, long long to, long long now,
                        CoverageMatch matches, const void* context) {
  ReadSnapshot snapshot;
  ToldSpan span;
  if (!recordSpan(getSeenRecord(seenFl), from, to, now, &span)) return COVERAGE_UNKNOWN;
  long long seen = 0;
  long long told = 0;
  long long cursor = span.toldFrom;  // every second up to here is accounted for
  for (const SeenBucket& b : readSeenBuckets(seenFl, span.from, span.to)) {
    long long start = std::max(cursor, bucketStart(b));
    told += matchingSeconds(cursor, start, matches, context);
    if (matches(context, b.ts - b.dr)) {
      seen += b.vl;
      told += b.ts - start;
    }
    cursor = std::max(cursor, b.ts);
  }
  told += matchingSeconds(cursor, span.to, matches, context);
  if (told <= 0) return COVERAGE_UNKNOWN;
  return std::min(1.0, static_cast<double>(seen) / told);
}

// The periods' own test of a sample's start.
static int inPeriods(const void* periods, long long ts) {
  return isDateCriteriaMatch(static_cast<const DateCriteria*>(periods), ts);
}

double getAlertCoverage(const Alert* alert, long long windowStart, long long now) {
  if (windowStart <= 0) return COVERAGE_UNKNOWN;
  if (!alert->periods) return getCoverageForFilter(alert->filter, windowStart, now, now);
  return getCoverageWhere(getSeenFilterIdFor(alert->filter), windowStart, now, now, inPeriods,
                          alert->periods);
}

namespace {

// The seen seconds of one host per interval end, from a query grouped like the traffic's.
struct SeenIntervals {
  SeenIntervals(int fl, long long from, long long to, int group)
      : record(getSeenRecord(getSeenFilterIdFor(fl))), buckets(record.fl) {
    if (record.start < 0) return;
    DataOwner rows(getQueryValues(from, to, group, record.fl));
    for (const Data* row = rows.get(); row; row = row->next) {
      byEnd[row->ts] = {row->dr, static_cast<long long>(row->vl)};
    }
  }
  SeenRecord record;
  BucketFinder buckets;
  std::map<long long, std::pair<long long, long long>> byEnd;  // ts -> (dr, seconds)
};

// An interval the seen query cut the same way, told whole up to its end, reads its sum there;
// any other (the first interval of a walk, one still going on, one the query left out because
// nothing was seen or because its calendar steps fell elsewhere) is asked for on its own.
double intervalCoverage(SeenIntervals& seen, const Data* row, long long now) {
  ToldSpan span;
  if (!recordSpan(seen.record, seen.buckets, row->ts - row->dr, row->ts, now, &span)) {
    return COVERAGE_UNKNOWN;
  }
  auto found = seen.byEnd.find(row->ts);
  if (span.to != row->ts || found == seen.byEnd.end() || found->second.first != row->dr) {
    return seenFraction(getSeenSeconds(seen.record.fl, span.from, span.to), span);
  }
  return seenFraction(found->second.second, span);
}

}  // namespace

void getQueryCoverage(const Data* rows, long long from, long long to, int group, long long now,
                      double* coverage) {
  ReadSnapshot snapshot;
  std::map<int, SeenIntervals> hosts;  // by the traffic's filter id
  int i = 0;
  for (const Data* row = rows; row; row = row->next, i++) {
    auto known = hosts.try_emplace(row->fl, row->fl, from, to, group).first;
    coverage[i] = intervalCoverage(known->second, row, now);
  }
}

void getQueryTotalSpan(const Data* rows, int fl, long long from, long long to, long long* spanFrom,
                       long long* spanTo) {
  DataOwner whole(getQueryValues(from, to, GROUP_TOTAL, fl));
  *spanFrom = whole ? whole->ts - whole->dr : from;
  *spanTo = whole ? whole->ts : to;
  for (const Data* row = rows; row; row = row->next) {
    if (row->fl == fl) *spanTo = std::max(*spanTo, row->ts);
  }
}

SummaryCoverage getSummaryCoverage(long long now) {
  ReadSnapshot snapshot;
  SeenRecord record = getSeenRecord(getSeenFilterId(nullptr));
  // The summary's totals take in the sample ending at each period's first instant.
  auto since = [&](long long start) { return getRecordCoverage(record, start - 1, now, now); };
  const long long today = getCurrentLocalDayForTs(now);
  const long long month = getCurrentLocalMonthForTs(now);
  // A whole period (start, end], as its totals sum it.
  auto whole = [&](long long start, long long end) { return getRecordCoverage(record, start, end, now); };
  return {since(today),
          since(month),
          since(getCurrentLocalYearForTs(now)),
          since(0),
          whole(getCurrentLocalDayForTs(today - 1), today),
          whole(getCurrentLocalMonthForTs(month - 1), month)};
}

void formatCoverage(double coverage, char* buffer) {
  if (coverage < 0) {
    snprintf(buffer, COVERAGE_BUF_SIZE, "unknown");
    return;
  }
  snprintf(buffer, COVERAGE_BUF_SIZE, "%.1f%%", std::floor(coverage * 1000) / 10);
}

void freeCoverageGaps(CoverageGap* list) {
  while (list) {
    CoverageGap* next = list->next;
    free(list);
    list = next;
  }
}

void dropSeenRows(Data** list) {
  std::vector<int> seen;
  {
    StmtUse stmt("SELECT id FROM filter WHERE expr=?");
    sqlite3_bind_text(stmt.get(), 1, SEEN_FILTER_EXPR, -1, SQLITE_STATIC);
    while (sqlite3_step(stmt.get()) == SQLITE_ROW)
      seen.push_back(sqlite3_column_int(stmt.get(), 0));
  }
  if (seen.empty()) return;
  for (Data** at = list; *at;) {
    Data* row = *at;
    if (std::find(seen.begin(), seen.end(), row->fl) == seen.end()) {
      at = &row->next;
      continue;
    }
    *at = row->next;
    row->next = nullptr;
    freeData(row);
  }
}
