#include "krclient/src/dump.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "krclient/src/amountText.h"
#include "krclient/src/options.h"
#include "shared/src/clientFilter.h"
#include "shared/src/common.h"
#include "shared/src/db.h"
#include "shared/src/filter.h"
#include "shared/src/log.h"
#include "shared/src/textEscape.h"
#include "shared_client/src/clientDump.h"
#include "shared_client/src/clientUtil.h"

// Width of the value column of a fixed dump in bytes, from the largest stored amount.
static int valueColWidth = 0;
static Filter* filters = nullptr;
// Whether the fixed rows go out in colour; decided once per dump.
static int colourRows = 0;

static void fillDumpDefaults() {
  if (!prefs.units) prefs.units = UNITS_BYTES;
  if (!prefs.dumpFormat) prefs.dumpFormat = DUMP_FORMAT_FIXED;
}

static int countDigits(uint64_t value) {
  int digits = 1;
  for (; value >= 10; value /= 10) digits++;
  return digits;
}

static const char* valueTitle() { return prefs.units == UNITS_BYTES ? "Bytes" : "Amount"; }

static int valueColumnWidth() {
  if (valueColWidth) return valueColWidth;
  // "1024.00 KiB" is one wider than "1000.00 kB"; full names are 17 in either base.
  if (prefs.units == UNITS_ABBREVIATED) return clientUse1024() ? 11 : 10;
  return 17;
}

// The line under the banner that names the columns of a fixed dump.
static void printColumnTitles() {
  printOut(COLOUR_NORMAL, "%-10s %-8s %-8s %4s %*s %s\n", "Date", "Start", "End", "Secs",
           valueColumnWidth(), valueTitle(), "Filter");
}

void printRow(Data* row, void*) {
  DataOwner owner(row);
  const Filter* filter = getFilterFromId(filters, row->fl);
  if (!filter) {
    printOut(COLOUR_BRIGHT_RED, "No filter found for id=%d\n", row->fl);
    return;
  }
  char date[16], startTime[16], endTime[16], amount[AMOUNT_BUF_SIZE];
  toDate(date, row->ts - row->dr);
  toTime(startTime, row->ts - row->dr);
  toTime(endTime, row->ts);
  formatAmountByUnits(row->vl, amount, prefs.units, clientUse1024());
  if (prefs.dumpFormat == DUMP_FORMAT_CSV) {
    printf("%s,%s,%s,%lld,%s,%s\n", date, startTime, endTime, row->dr, amount,
           visibleText(nullText(filter->name)).c_str());
    return;
  }
  if (!colourRows) {
    // Without colours the four pieces are one line: one buffered write per row, as in the csv
    // dump, instead of four flushed ones.
    printf("%s %s %s %4lld %*s %s\n", date, startTime, endTime, row->dr, valueColumnWidth(), amount,
           visibleText(nullText(filter->name)).c_str());
    return;
  }
  printOut(COLOUR_BRIGHT_WHITE, "%s %s %s ", date, startTime, endTime);
  printOut(COLOUR_NORMAL, "%4lld ", row->dr);
  printOut(COLOUR_BRIGHT_WHITE, "%*s ", valueColumnWidth(), amount);
  printOut(COLOUR_NORMAL, "%s\n", visibleText(nullText(filter->name)).c_str());
}

void doDump() {
  fillDumpDefaults();
  filters = readFilters();
  // The transaction keeps the largest amount true for every row that follows.
  int inTransaction = 0;
  if (prefs.units == UNITS_BYTES && prefs.dumpFormat == DUMP_FORMAT_FIXED) {
    inTransaction = beginTrans(0);
    DataOwner largest(calcMaxValue());
    // At least as wide as its title, so that the title stands over the numbers.
    valueColWidth = std::max(countDigits(largest->vl), static_cast<int>(strlen(valueTitle())));
  }
  if (prefs.dumpFormat != DUMP_FORMAT_CSV) {
    showCopyright();
    printColumnTitles();
  }
  colourRows = textColourIsOn();
  getDumpValues(nullptr, printRow);
  fflush(stdout);
  if (inTransaction) commitTrans();
  freeFilters(filters);
  filters = nullptr;
}
