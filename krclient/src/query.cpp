#include "krclient/src/query.h"

#include <ctime>
#include <string>

#include "krclient/src/options.h"
#include "shared/src/clientFilter.h"
#include "shared/src/common.h"
#include "shared/src/filter.h"
#include "shared/src/log.h"
#include "shared_client/src/clientQuery.h"
#include "shared_client/src/clientUtil.h"

static void fillQueryDefaults() {
  if (!prefs.group) prefs.group = GROUP_TOTAL;
  if (!prefs.units) prefs.units = UNITS_ABBREVIATED;
}

static struct tm localFields(int ts) {
  time_t t = ts;
  struct tm local;
  localtime_r(&t, &local);
  return local;
}

// The program never sets a locale, so the month names are the English abbreviations.
void makeHourTxt(int ts, char* buffer) {
  struct tm local = localFields(ts);
  strftime(buffer, LABEL_BUF_SIZE, "%H:00", &local);
}

void makeDayTxt(int ts, char* buffer) {
  struct tm local = localFields(ts);
  strftime(buffer, LABEL_BUF_SIZE, "%d %b %Y", &local);
}

void makeMonthTxt(int ts, char* buffer) {
  struct tm local = localFields(ts);
  strftime(buffer, LABEL_BUF_SIZE, "%b %Y", &local);
}

void makeYearTxt(int ts, char* buffer) {
  struct tm local = localFields(ts);
  strftime(buffer, LABEL_BUF_SIZE, "%Y", &local);
}

void printResultsForInterval(const Data* row, const char* label) {
  char amount[AMOUNT_BUF_SIZE];
  formatAmount(row ? row->vl : 0, 1, prefs.units == UNITS_ABBREVIATED, amount);
  printOut(COLOUR_NORMAL, "%s", label);
  printOut(COLOUR_BRIGHT_WHITE, " %s\n", amount);
}

void printGroupHours(const Data* list) {
  for (const Data* row = list; row; row = row->next) {
    char day[LABEL_BUF_SIZE], start[LABEL_BUF_SIZE], end[LABEL_BUF_SIZE];
    makeDayTxt(row->ts - row->dr, day);
    makeHourTxt(row->ts - row->dr, start);
    makeHourTxt(row->ts, end);
    std::string label;
    appendf(label, "%s %s-%s", day, start, end);
    printResultsForInterval(row, label.c_str());
  }
}

static void printGroupByStart(const Data* list, void (*makeTxt)(int, char*)) {
  for (const Data* row = list; row; row = row->next) {
    char label[LABEL_BUF_SIZE];
    makeTxt(row->ts - row->dr, label);
    printResultsForInterval(row, label);
  }
}

void printGroupDays(const Data* list) { printGroupByStart(list, makeDayTxt); }
void printGroupMonths(const Data* list) { printGroupByStart(list, makeMonthTxt); }
void printGroupYears(const Data* list) { printGroupByStart(list, makeYearTxt); }

static void printRangeLine(const char* label, int ts, const char* end) {
  char date[16], clock[16];
  toDate(date, ts);
  toTime(clock, ts);
  printOut(COLOUR_NORMAL, "%s", label);
  printOut(COLOUR_BRIGHT_WHITE, "%s %s%s", date, clock, end);
}

static void printResults(const Data* list) {
  switch (prefs.group) {
    case GROUP_HOURS:
      printGroupHours(list);
      break;
    case GROUP_DAYS:
      printGroupDays(list);
      break;
    case GROUP_MONTHS:
      printGroupMonths(list);
      break;
    case GROUP_YEARS:
      printGroupYears(list);
      break;
    default:
      printResultsForInterval(list, "Total:");
  }
}

int doKrClientQuery() {
  fillQueryDefaults();
  if (prefs.rangeFrom == 0 && prefs.rangeTo == 0) {
    printOut(
        COLOUR_BRIGHT_RED,
        "No range has been specified. Use '-r' to specify a range, use '-h' to display help.\n");
    return 0;
  }
  if (!prefs.filter) {
    printOut(
        COLOUR_BRIGHT_RED,
        "No filter name has been specified, use -f <filter name>, or use '-h' to display help.\n");
    return 0;
  }
  FilterList filters(readFilters());
  const Filter* filter = getFilterFromName(filters.get(), prefs.filter, nullptr);
  if (!filter) {
    printOut(COLOUR_BRIGHT_RED, "No filter named '%s' could be found.\n", prefs.filter);
    return 0;
  }
  printRangeLine("From: ", prefs.rangeFrom, "\n");
  printRangeLine("To:   ", prefs.rangeTo, "\n\n");
  DataOwner results(getQueryValues(prefs.rangeFrom, prefs.rangeTo, prefs.group, filter->id));
  printResults(results.get());
  return 1;
}
