// How much of a period a host's capture was counting: the seconds it recorded as seen (the
// samples of the host's seen filter), the fraction of the period they make, and the stretches
// it missed.
#pragma once
#include <memory>

#include "shared/src/common.h"
#include "shared/src/data.h"
#include "shared_client/src/alert.h"

// The fraction of a period that cannot be told: no second of it was recorded as seen or missed.
#define COVERAGE_UNKNOWN -1.0
// Seconds before now that a running capture may not have stored yet; they count as neither.
#define COVERAGE_LAG 2

// Seconds recorded as seen in (from, to] by seen filter seenFl; 0 when there are none.
long long getSeenSeconds(int seenFl, long long from, long long to);

// The start of the record of seen seconds of seenFl: the start of its earliest sample. Time
// before it is not told about (a database kept by a version that did not record coverage);
// -1 when the filter has no samples at all.
long long getSeenRecordStart(int seenFl);

// The seen fraction (0..1) of the told part of (from, to], or COVERAGE_UNKNOWN. The told part
// starts at the record's start at the earliest and ends COVERAGE_LAG seconds before now at the
// latest, and holds the seconds whose samples a sum of traffic over (from, to] takes in: a
// merged row counts by its end, whole or not at all, so a bucket that ends in the period brings
// in its seconds before from, and one that reaches past to is left out.
double getCoverage(int seenFl, long long from, long long to, long long now);

// A seen filter with the start of its record, looked up once for many periods of one host.
struct SeenRecord {
  int fl;     // -1 when the host has no seen filter
  long long start;  // getSeenRecordStart
};
SeenRecord getSeenRecord(int seenFl);
double getRecordCoverage(const SeenRecord& record, long long from, long long to, long long now);

// The coverage of the interval (ts - dr, ts] of every row of a getQueryValues answer (of one or
// several filters) for from, to and group, in row order, into coverage (one slot per row). The
// seen seconds come from one query of the same grouping per host.
void getQueryCoverage(const Data* rows, long long from, long long to, int group, long long now,
                      double* coverage);
// The same for the host that filter fl belongs to.
double getCoverageForFilter(int fl, long long from, long long to, long long now);
// The period (*spanFrom, *spanTo] whose samples make the total of the rows of filter fl in a
// getQueryValues answer for from and to: where the query began (the range's start, or before
// the filter's first sample) up to the end of its last interval, or of the range as the query
// cut it at the filter's last sample when that is later. The range itself when the filter has
// no samples.
void getQueryTotalSpan(const Data* rows, int fl, long long from, long long to, long long* spanFrom,
                       long long* spanTo);

// Whether a second starting at ts is one to count; it answers alike for every second of a local
// hour (the periods of an alert, for example).
typedef int (*CoverageMatch)(const void* context, long long ts);
// The coverage of the told part of (from, to], as getCoverage, of the seconds that match only:
// a seen row counts, whole, when its start (ts - dr) matches, as a sum of the samples in some
// periods takes them; a second no row tells of counts by its own start.
double getCoverageWhere(int seenFl, long long from, long long to, long long now,
                        CoverageMatch matches, const void* context);

// The coverage of an alert's window (windowStart, now], as its total counts: of its periods'
// hours only when it has some; COVERAGE_UNKNOWN without a window.
double getAlertCoverage(const Alert* alert, long long windowStart, long long now);

// One stretch the capture missed: (start, end], of which missing seconds were not counted (all
// of them when the stretch is known to the second; fewer where merged rows only tell a count).
struct CoverageGap {
  long long start;
  long long end;
  long long missing;
  CoverageGap* next;
};

// The stretches of the told part of (from, to] that the capture missed, oldest first; adjacent
// ones are joined. Null when nothing was missed or nothing is told.
CoverageGap* getCoverageGaps(int seenFl, long long from, long long to, long long now);
void freeCoverageGaps(CoverageGap* list);
using CoverageGapList = std::unique_ptr<CoverageGap, FreeWith<freeCoverageGaps>>;

// This computer's coverage of the summary's periods at now: the local day, month and year so
// far (each from its first second, as the summary's totals count them), and all that is stored;
// and of the whole local day and month before the current ones.
struct SummaryCoverage {
  double today;
  double month;
  double year;
  double total;
  double yesterday;
  double lastMonth;
};
SummaryCoverage getSummaryCoverage(long long now);

// Holds "100.0%" and "unknown".
#define COVERAGE_BUF_SIZE 16
// The fraction as a percentage with one decimal, rounded down so that any missed second shows
// below 100%; "unknown" for COVERAGE_UNKNOWN.
void formatCoverage(double coverage, char* buffer);

// Drops the rows of seen filters from a list of samples or totals: they are not traffic.
void dropSeenRows(Data** list);
