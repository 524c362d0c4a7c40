/*
 * Fetches one set of totals and prints it as a table with a row per filter, followed by the gaps
 * in this month's counting, the recorded time span, the other hosts and the database path.
 * doSummary obtains and frees the record; printSummary only reads it and fixes the order of the
 * blocks. printTotals measures every amount before it prints the first line and gives the same
 * widths to the heading and both kinds of row, which keeps the columns aligned. An empty database
 * leaves out everything but the path.
 */
#include "krclient/src/summary.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "krclient/src/amountText.h"
#include "krclient/src/coverage.h"
#include "krclient/src/options.h"
#include "shared/src/clientFilter.h"
#include "shared/src/common.h"
#include "shared/src/filter.h"
#include "shared/src/log.h"
#include "shared/src/platform.h"
#include "shared/src/textEscape.h"
#include "shared/src/time.h"
#include "shared_client/src/clientCoverage.h"
#include "shared_client/src/clientUtil.h"

// The units of -u; abbreviated unless it says otherwise.
static int summaryUnits() { return prefs.units ? prefs.units : UNITS_ABBREVIATED; }

// Cells are at least as wide as "1000.00 kB", and as wide as the longest amount.
#define AMOUNT_CELL_MIN_WIDTH 10

// Formats every amount once just to measure it, with the same amountCell call and units that
// printAmountCells uses later; if the two differed, a cell could outgrow its column.
static int amountCellWidth(const Summary* summary, const Filter* filters) {
  size_t width = AMOUNT_CELL_MIN_WIDTH;
  for (const Filter* f = filters; f; f = f->next) {
    for (const Data* list : {summary->today, summary->month, summary->year, summary->total}) {
      width = std::max(width, amountCell(getValueForFilterId(list, f->id), summaryUnits()).size());
    }
  }
  return static_cast<int>(width);
}

// The four totals of a filter; a unit padded to the longest one keeps its column's alignment
// but ends no line with a blank.
static void printAmountCells(const Summary* summary, int fl, int cellWidth) {
  std::string cells;
  for (const Data* list : {summary->today, summary->month, summary->year, summary->total}) {
    appendf(cells, " %*s", cellWidth,
            amountCell(getValueForFilterId(list, fl), summaryUnits()).c_str());
  }
  while (!cells.empty() && cells.back() == ' ') cells.pop_back();
  printOut(COLOUR_BRIGHT_WHITE, "%s\n", cells.c_str());
}

#define COVERAGE_LABEL "Time counted"

// How much of each period this computer counted.
static void printCoverageRow(int width, int cellWidth, const SummaryCoverage& c) {
  printOut(COLOUR_NORMAL, "%*s:", width, COVERAGE_LABEL);
  for (double period : {c.today, c.month, c.year, c.total}) {
    char percent[COVERAGE_BUF_SIZE];
    formatCoverage(period, percent);
    // Red marks a period known to be counted only in part, such as 0.875. A negative value means
    // unknown and stays white, like a full 1.
    printOut(period >= 0 && period < 1 ? COLOUR_BRIGHT_RED : COLOUR_BRIGHT_WHITE, " %*s", cellWidth,
             percent);
  }
  printOut(COLOUR_BRIGHT_WHITE, "\n");
}

// The blank line belongs to the list and is printed only when there are gaps. The list is owned
// here and freed last, since the pointer is still tested after printing.
static void printMonthGaps(long long now) {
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
  // The label column is widened only when the coverage row will be printed; otherwise short filter
  // names would be indented for a label that never appears.
  if (known && width < static_cast<int>(strlen(COVERAGE_LABEL))) width = strlen(COVERAGE_LABEL);
  const int cellWidth = amountCellWidth(summary, filters.get());
  const std::string rule(cellWidth, '-');
  // The two blanks after the label column stand for the colon and the blank that precede the first
  // cell in the rows below.
  printOut(COLOUR_NORMAL, "%*s  %*s %*s %*s %*s\n", width, "", cellWidth, "Today", cellWidth,
           "Month", cellWidth, "Year", cellWidth, "Total");
  printOut(COLOUR_NORMAL, "%*s  %s %s %s %s\n", width, "", rule.c_str(), rule.c_str(), rule.c_str(),
           rule.c_str());
  for (const Filter* f = filters.get(); f; f = f->next) {
    printOut(COLOUR_NORMAL, "%*s:", width, visibleText(nullText(f->desc)).c_str());
    printAmountCells(summary, f->id, cellWidth);
  }
  if (known) printCoverageRow(width, cellWidth, coverage);
}

static void printRecordedTime(const char* label, long long ts) {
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
    printOut(COLOUR_BRIGHT_WHITE, "    %s\n", visibleText(nullText(summary->hostNames[i])).c_str());
  }
}

void printSummary(const Summary* summary) {
  printOut(COLOUR_NORMAL, "Summary\n");
  // A latest sample time of 0 means that nothing has been recorded, so there is no span, coverage
  // or host list to work out.
  if (summary->tsMax == 0) {
    printOut(COLOUR_NORMAL, "        The database is empty.\n\n");
  } else {
    // Read once, so that the coverage row and the list of gaps are worked out up to the same
    // second.
    const long long now = getTime();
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
  // When the path cannot be determined the line is still printed, with nothing after its label.
  if (!getDbPath(path)) path[0] = '\0';
  printOut(COLOUR_NORMAL, "Database location:  ");
  printOut(COLOUR_BRIGHT_WHITE, "%s\n", path);
}

void doSummary() {
  Summary summary = getSummaryValues();
  printSummary(&summary);
  freeSummary(&summary);
}
