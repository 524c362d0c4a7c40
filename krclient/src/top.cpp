/*
 * Prints the applications or hosts that used the most traffic in a range. Rows read from the
 * database are copied into TopLine values, the remainder rows are added behind them, and one table
 * is printed from the copies. The range comes before the table; notes on incomplete coverage and
 * on counting that did not work come after it.
 */
#include "krclient/src/top.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "krclient/src/amountText.h"
#include "krclient/src/options.h"
#include "shared/src/clientFilter.h"
#include "shared/src/common.h"
#include "shared/src/log.h"
#include "shared/src/time.h"
#include "shared_client/src/clientCoverage.h"
#include "shared_client/src/clientTop.h"
#include "shared_client/src/clientUtil.h"

#define TOP_DEFAULT_ITEMS 10

namespace {

// Holds its own copy of the name, so a line stays usable after the list it came from is freed.
struct TopLine {
  std::string name;
  uint64_t down, up;
};

void printRangeLine(const char* label, long long ts) {
  char date[16], clock[16];
  toDate(date, ts);
  toTime(clock, ts);
  printOut(COLOUR_NORMAL, "%s", label);
  printOut(COLOUR_BRIGHT_WHITE, "%s %s\n", date, clock);
}

// Every cell right-aligned in the widest cell's width, the units in line; no blank at the end of
// a line.
void printTable(const std::vector<TopLine>& lines, const char* heading) {
  // Both widths start from the headings, so short contents cannot make a column narrower than its
  // title; "Total" is the longest of the three amount headings.
  size_t width = strlen(heading);
  size_t cell = strlen("Total");
  std::vector<std::vector<std::string>> cells;
  for (const TopLine& line : lines) {
    width = std::max(width, line.name.size());
    cells.push_back({amountCell(line.down, prefs.units), amountCell(line.up, prefs.units),
                     amountCell(addVl(line.down, line.up), prefs.units)});
    for (const std::string& text : cells.back()) cell = std::max(cell, text.size());
  }
  // The '*' width of a printf format takes an int, not a size_t.
  const int w = static_cast<int>(width);
  const int c = static_cast<int>(cell);
  printOut(COLOUR_NORMAL, "%-*s  %*s  %*s  %*s\n", w, heading, c, "Down", c, "Up", c, "Total");
  for (size_t i = 0; i < lines.size(); i++) {
    std::string amounts;
    appendf(amounts, "  %*s  %*s  %*s", c, cells[i][0].c_str(), c, cells[i][1].c_str(), c,
            cells[i][2].c_str());
    // For a text of blanks only, npos + 1 wraps to 0 and the whole string is erased.
    amounts.erase(amounts.find_last_not_of(' ') + 1);
    printOut(COLOUR_NORMAL, "%-*s", w, lines[i].name.c_str());
    printOut(COLOUR_BRIGHT_WHITE, "%s\n", amounts.c_str());
  }
}

}  // namespace

int doKrClientTop() {
  if (!prefs.units) prefs.units = UNITS_ABBREVIATED;
  if (!prefs.topKind) {
    printOut(COLOUR_BRIGHT_RED,
             "No kind has been specified, use -k app or -k host, or use '-h' to display help.\n");
    return 0;
  }
  const long long now = getTime();
  // One bound other than 0 is enough to make a range; both bounds are then taken from prefs as
  // they stand.
  const bool ranged = prefs.rangeFrom != 0 || prefs.rangeTo != 0;
  // Without a range: today so far.
  const long long from = ranged ? prefs.rangeFrom : getCurrentLocalDayForTs(now);
  const long long to = ranged ? prefs.rangeTo : now;
  TopList* list =
      readTopList(prefs.topKind, from, to, prefs.topItems ? prefs.topItems : TOP_DEFAULT_ITEMS);
  if (!list) {
    printOut(COLOUR_BRIGHT_RED, "The traffic per application and host could not be read.\n");
    return 0;
  }
  printRangeLine("From: ", from);
  printRangeLine("To:   ", to);
  printOut(COLOUR_NORMAL, "\n");
  const bool apps = prefs.topKind == WHO_APP;
  std::vector<TopLine> lines;
  // A row without a name is shown by its key.
  for (const WhoRow* row = list->items; row; row = row->next)
    lines.push_back({row->name ? row->name : row->key, row->down, row->up});
  lines.push_back({apps ? "Other applications" : "Other hosts", list->otherDown, list->otherUp});
  if (apps) lines.push_back({"Not attributed", list->notAttributedDown, list->notAttributedUp});
  // The remainder totals are read from the list as well, so it can be freed only after they have
  // been copied.
  freeTopList(list);
  printTable(lines, apps ? "Application" : "Host");
  // A negative coverage prints nothing, and neither does 1, the whole range; 0.5 would print the
  // note.
  double coverage = getCoverage(getSeenFilterId(nullptr), from, to, now);
  if (coverage >= 0 && coverage < 1) {
    char percent[COVERAGE_BUF_SIZE];
    formatCoverage(coverage, percent);
    printOut(COLOUR_BRIGHT_RED, "\n%s of the range was counted.\n", percent);
  }
  int known = 0;
  // The reason is only a note below the table: the action still returns 1.
  OwnedText why(readWhoStatus(prefs.topKind, &known));
  if (why) printOut(COLOUR_BRIGHT_RED, "\nNot counted on this computer: %s.\n", why.get());
  return 1;
}
