/*
 * Prints the stretches a capture did not count, one line each, with lengths given in at most two
 * units.
 */
#include "krclient/src/coverage.h"

#include <string>

#include "shared/src/common.h"
#include "shared/src/log.h"

// The largest unit of a length of time and the next one: "2 d 3 h", "5 min 2 s", "30 s".
static std::string durationText(long long seconds) {
  static const struct {
    int length;
    const char* name;
  } units[] = {{86400, "d"}, {3600, "h"}, {60, "min"}, {1, "s"}};
  // The search stops at seconds whatever the length, so 0 gives "0 s".
  const int last = 3;
  int i = 0;
  while (i < last && seconds < units[i].length) i++;
  std::string out;
  appendf(out, "%lld %s", seconds / units[i].length, units[i].name);
  if (i < last) {
    // Cut, not rounded: 93784 seconds give "1 d 2 h", and 86700 give just "1 d", as no whole hour
    // is left.
    long long rest = seconds % units[i].length / units[i + 1].length;
    if (rest) appendf(out, " %lld %s", rest, units[i + 1].name);
  }
  return out;
}

void printCoverageGaps(const char* title, const CoverageGap* gaps) {
  if (!gaps) return;
  printOut(COLOUR_NORMAL, "%s\n", title);
  for (const CoverageGap* g = gaps; g; g = g->next) {
    char fromDate[16], fromTime[16], endDate[16], endTime[16];
    toDate(fromDate, g->start);
    toTime(fromTime, g->start);
    toDate(endDate, g->end);
    toTime(endTime, g->end);
    printOut(COLOUR_BRIGHT_WHITE, "    %s %s to %s %s", fromDate, fromTime, endDate, endTime);
    // The time comes from its own field, not from the end minus the start.
    printOut(COLOUR_NORMAL, ", %s not counted\n", durationText(g->missing).c_str());
  }
}
