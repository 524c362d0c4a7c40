#include "krclient/src/query.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "krclient/src/amountText.h"
#include "krclient/src/coverage.h"
#include "krclient/src/filterChoice.h"
#include "krclient/src/options.h"
#include "shared/src/clientFilter.h"
#include "shared/src/common.h"
#include "shared/src/data.h"
#include "shared/src/filter.h"
#include "shared/src/log.h"
#include "shared/src/textEscape.h"
#include "shared/src/time.h"
#include "shared_client/src/alertWindow.h"
#include "shared_client/src/clientAlert.h"
#include "shared_client/src/clientCoverage.h"
#include "shared_client/src/clientQuery.h"
#include "shared_client/src/clientUtil.h"

static void fillQueryDefaults() {
  if (!prefs.group) prefs.group = GROUP_TOTAL;
  if (!prefs.units) prefs.units = UNITS_ABBREVIATED;
}

// Labels in the ISO order of the rest of the output, so that they sort as text.
void makeHourTxt(long long ts, char* buffer) {
  struct tm local = getLocalFields(ts);
  strftime(buffer, LABEL_BUF_SIZE, "%H:00", &local);
}

void makeDayTxt(long long ts, char* buffer) {
  struct tm local = getLocalFields(ts);
  strftime(buffer, LABEL_BUF_SIZE, "%Y-%m-%d", &local);
}

void makeMonthTxt(long long ts, char* buffer) {
  struct tm local = getLocalFields(ts);
  strftime(buffer, LABEL_BUF_SIZE, "%Y-%m", &local);
}

void makeYearTxt(long long ts, char* buffer) {
  struct tm local = getLocalFields(ts);
  strftime(buffer, LABEL_BUF_SIZE, "%Y", &local);
}

void printResultsForInterval(const char* label, int labelWidth, uint64_t amount, int numberWidth,
                             const char* note) {
  printOut(COLOUR_NORMAL, "%-*s", labelWidth, label);
  printOut(COLOUR_BRIGHT_WHITE, " %s", amountColumn(amount, prefs.units, numberWidth).c_str());
  if (*note) printOut(COLOUR_BRIGHT_RED, "%s", note);
  printOut(COLOUR_BRIGHT_WHITE, "\n");
}

// " (87.5% counted)" for an interval counted only in part; nothing for one counted whole or one
// the record does not tell about, so such lines read as they always did.
static std::string coverageNote(double coverage) {
  if (coverage < 0 || coverage >= 1) return "";
  char percent[COVERAGE_BUF_SIZE];
  formatCoverage(coverage, percent);
  return std::string(" (") + percent + " counted)";
}

// The label of a result row, from the local time of its start (the hours also name their end).
static std::string rowLabel(const Data* row) {
  char day[LABEL_BUF_SIZE], start[LABEL_BUF_SIZE], end[LABEL_BUF_SIZE];
  switch (prefs.group) {
    case GROUP_HOURS:
      makeDayTxt(row->ts - row->dr, day);
      makeHourTxt(row->ts - row->dr, start);
      makeHourTxt(row->ts, end);
      return std::string(day) + " " + start + "-" + end;
    case GROUP_DAYS:
      makeDayTxt(row->ts - row->dr, day);
      return day;
    case GROUP_MONTHS:
      makeMonthTxt(row->ts - row->dr, day);
      return day;
    default:
      makeYearTxt(row->ts - row->dr, day);
      return day;
  }
}

static void printRangeLine(const char* label, long long ts, const char* end) {
  char date[16], clock[16];
  toDate(date, ts);
  toTime(clock, ts);
  printOut(COLOUR_NORMAL, "%s", label);
  printOut(COLOUR_BRIGHT_WHITE, "%s %s%s", date, clock, end);
}

// One line per interval with the amounts in one column, then the total of them all; a total
// query prints the total line alone.
struct ResultLine {
  std::string label;
  uint64_t amount;
  std::string note;
};

// Each row's coverage is of its own interval; the total's is given, of the seconds the rows
// were summed over.
static void printResults(const Data* list, long long from, long long to, long long now,
                         double totalCoverage) {
  std::vector<double> coverage;
  for (const Data* row = list; row; row = row->next) coverage.push_back(0);
  getQueryCoverage(list, from, to, prefs.group, now, coverage.data());
  std::vector<ResultLine> lines;
  uint64_t total = 0;
  size_t i = 0;
  for (const Data* row = list; row; row = row->next, i++) {
    total = addVl(total, row->vl);
    if (prefs.group != GROUP_TOTAL)
      lines.push_back({rowLabel(row), row->vl, coverageNote(coverage[i])});
  }
  size_t width = strlen("Total:");
  for (const auto& line : lines) width = std::max(width, line.label.size());
  // The total is the largest amount of the column.
  const int numberWidth = amountNumberWidth(total, prefs.units);
  for (const auto& line : lines) {
    printResultsForInterval(line.label.c_str(), static_cast<int>(width), line.amount, numberWidth,
                            line.note.c_str());
  }
  printResultsForInterval("Total:", static_cast<int>(width), total, numberWidth,
                          coverageNote(totalCoverage).c_str());
}

// With -a the range is the alert's current window and the filter its filter, of any host.
static int queryAlertWindow() {
  AlertList alerts(getAlerts());
  const Alert* alert = alerts.get();
  while (alert && strcmp(nullText(alert->name), prefs.alert) != 0) alert = alert->next;
  if (!alert) {
    printOut(COLOUR_BRIGHT_RED, "No alert named '%s' could be found.\n",
             visibleText(prefs.alert).c_str());
    return 0;
  }
  AlertWindow w;
  const long long now = getTime();
  if (!getAlertWindow(alert, now, &w)) {
    printOut(COLOUR_BRIGHT_RED, "The alert '%s' has no counting window.\n",
             visibleText(prefs.alert).c_str());
    return 0;
  }
  printOut(COLOUR_NORMAL, "Alert: ");
  printOut(COLOUR_BRIGHT_WHITE, "%s\n", visibleText(nullText(alert->name)).c_str());
  printRangeLine("From: ", w.windowStart, "\n");
  printRangeLine("To:   ", w.windowEnd ? w.windowEnd : now, "\n\n");
  DataOwner results(getQueryValues(w.windowStart, now, prefs.group, alert->filter));
  // The window's total is that of the alert's status, and so is its coverage.
  printResults(results.get(), w.windowStart, now, now, getAlertCoverage(alert, w.windowStart, now));
  return 1;
}

int doKrClientQuery() {
  fillQueryDefaults();
  if (prefs.alert) return queryAlertWindow();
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
  const Filter* filter = findLocalFilter(filters.get(), prefs.filter);
  if (!filter) {
    printOut(COLOUR_BRIGHT_RED, "No filter named '%s' could be found.\n",
             visibleText(prefs.filter).c_str());
    return 0;
  }
  printRangeLine("From: ", prefs.rangeFrom, "\n");
  printRangeLine("To:   ", prefs.rangeTo, "\n\n");
  DataOwner results(getQueryValues(prefs.rangeFrom, prefs.rangeTo, prefs.group, filter->id));
  long long spanFrom, spanTo;
  getQueryTotalSpan(results.get(), filter->id, prefs.rangeFrom, prefs.rangeTo, &spanFrom, &spanTo);
  const int seenFl = getSeenFilterIdFor(filter->id);
  const long long now = getTime();
  printResults(results.get(), prefs.rangeFrom, prefs.rangeTo, now,
               getCoverage(seenFl, spanFrom, spanTo, now));
  // The stretches missed are those of the total's seconds.
  CoverageGapList gaps(getCoverageGaps(seenFl, spanFrom, spanTo, now));
  if (gaps) printOut(COLOUR_NORMAL, "\n");
  printCoverageGaps("Not counted:", gaps.get());
  return 1;
}
