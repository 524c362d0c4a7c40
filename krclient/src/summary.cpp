#include "krclient/src/summary.h"

#include <cstring>
#include <string>

#include "krclient/src/coverage.h"
#include "shared/src/clientFilter.h"
#include "shared/src/common.h"
#include "shared/src/filter.h"
#include "shared/src/log.h"
#include "shared/src/platform.h"
#include "shared/src/time.h"
#include "shared_client/src/clientCoverage.h"
#include "shared_client/src/clientUtil.h"

static void appendAmountCell(std::string& cells, const Data* list, int fl) {
  char amount[AMOUNT_BUF_SIZE];
  formatAmount(getValueForFilterId(list, fl), 1, 1, amount);
  appendf(cells, " %10s", amount);
}

// The four totals of a filter; a bare "B" keeps its column's alignment but ends no line with a
// blank.
static void printAmountCells(const Summary* summary, int fl) {
  std::string cells;
  appendAmountCell(cells, summary->today, fl);
  appendAmountCell(cells, summary->month, fl);
  appendAmountCell(cells, summary->year, fl);
  appendAmountCell(cells, summary->total, fl);
  while (!cells.empty() && cells.back() == ' ') cells.pop_back();
  printOut(COLOUR_BRIGHT_WHITE, "%s\n", cells.c_str());
}

#define COVERAGE_LABEL "Time counted"

// How much of each period this computer counted.
static void printCoverageRow(int width, const SummaryCoverage& c) {
  printOut(COLOUR_NORMAL, "%*s:", width, COVERAGE_LABEL);
  for (double period : {c.today, c.month, c.year, c.total}) {
    char percent[COVERAGE_BUF_SIZE];
    formatCoverage(period, percent);
    printOut(period >= 0 && period < 1 ? COLOUR_BRIGHT_RED : COLOUR_BRIGHT_WHITE, " %10s", percent);
  }
  printOut(COLOUR_BRIGHT_WHITE, "\n");
}

static void printMonthGaps(int now) {
  CoverageGap* gaps =
      getCoverageGaps(getSeenFilterId(nullptr), getCurrentLocalMonthForTs(now) - 1, now, now);
  printCoverageGaps("Not counted this month:", gaps);
  if (gaps) printOut(COLOUR_NORMAL, "\n");
  freeCoverageGaps(gaps);
}

// The coverage row is left out while nothing of it is known, as with a history kept before the
// capture recorded it, so such a summary reads as it always did.
static void printTotals(const Summary* summary, const SummaryCoverage& coverage) {
  FilterList filters(readFilters());
  int width = getMaxFilterDescWidth(filters.get());
  const bool known = coverage.total >= 0;
  if (known && width < static_cast<int>(strlen(COVERAGE_LABEL))) width = strlen(COVERAGE_LABEL);
  printOut(COLOUR_NORMAL, "%*s       Today      Month       Year      Total\n", width, "");
  printOut(COLOUR_NORMAL, "%*s  ---------- ---------- ---------- ----------\n", width, "");
  for (const Filter* f = filters.get(); f; f = f->next) {
    printOut(COLOUR_NORMAL, "%*s:", width, nullText(f->desc));
    printAmountCells(summary, f->id);
  }
  if (known) printCoverageRow(width, coverage);
}

static void printRecordedTime(const char* label, int ts) {
  char date[16], clock[16];
  toDate(date, ts);
  toTime(clock, ts);
  printOut(COLOUR_NORMAL, "%s", label);
  printOut(COLOUR_BRIGHT_WHITE, "%s %s\n", date, clock);
}

static void printHosts(const Summary* summary) {
  if (!summary->hostCount) {
    printOut(COLOUR_NORMAL, "No data for other hosts.\n");
    return;
  }
  printOut(COLOUR_NORMAL, "Totals include data for %d other host%s:\n", summary->hostCount,
           summary->hostCount == 1 ? "" : "s");
  for (int i = 0; i < summary->hostCount; i++) {
    printOut(COLOUR_BRIGHT_WHITE, "    %s\n", nullText(summary->hostNames[i]));
  }
}

void printSummary(const Summary* summary) {
  printOut(COLOUR_NORMAL, "Summary\n");
  if (summary->tsMax == 0) {
    printOut(COLOUR_NORMAL, "        The database is empty.\n\n");
  } else {
    const int now = getTime();
    printTotals(summary, getSummaryCoverage(now));
    printOut(COLOUR_NORMAL, "\n");
    printMonthGaps(now);
    printRecordedTime("Data recorded from: ", calcFirstSampleStart());
    printRecordedTime("Data recorded to:   ", summary->tsMax);
    printOut(COLOUR_NORMAL, "\n");
    printHosts(summary);
    printOut(COLOUR_NORMAL, "\n");
  }
  char path[PATH_BUF_SIZE];
  if (!getDbPath(path)) path[0] = '\0';
  printOut(COLOUR_NORMAL, "Database location:  ");
  printOut(COLOUR_BRIGHT_WHITE, "%s\n", path);
}

void doSummary() {
  Summary summary = getSummaryValues();
  printSummary(&summary);
  freeSummary(&summary);
}
