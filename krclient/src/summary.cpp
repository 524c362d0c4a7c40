#include "krclient/src/summary.h"

#include "shared/src/clientFilter.h"
#include "shared/src/common.h"
#include "shared/src/filter.h"
#include "shared/src/log.h"
#include "shared/src/platform.h"
#include "shared_client/src/clientUtil.h"

static void printAmountCell(const Data* list, int fl) {
  char amount[AMOUNT_BUF_SIZE];
  formatAmount(getValueForFilterId(list, fl), 1, 1, amount);
  printOut(COLOUR_BRIGHT_WHITE, " %10s", amount);
}

static void printTotals(const Summary* summary) {
  FilterList filters(readFilters());
  int width = getMaxFilterDescWidth(filters.get());
  printOut(COLOUR_NORMAL, "%*s       Today      Month       Year      Total\n", width, "");
  printOut(COLOUR_NORMAL, "%*s  ---------- ---------- ---------- ----------\n", width, "");
  for (const Filter* f = filters.get(); f; f = f->next) {
    printOut(COLOUR_NORMAL, "%*s:", width, nullText(f->desc));
    printAmountCell(summary->today, f->id);
    printAmountCell(summary->month, f->id);
    printAmountCell(summary->year, f->id);
    printAmountCell(summary->total, f->id);
    printOut(COLOUR_BRIGHT_WHITE, "\n");
  }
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
    printTotals(summary);
    printOut(COLOUR_NORMAL, "\n");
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
