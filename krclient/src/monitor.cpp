#include "krclient/src/monitor.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "krclient/src/amountText.h"
#include "krclient/src/filterChoice.h"
#include "krclient/src/options.h"
#include "shared/src/clientFilter.h"
#include "shared/src/common.h"
#include "shared/src/data.h"
#include "shared/src/configStore.h"
#include "shared/src/filter.h"
#include "shared/src/log.h"
#include "shared/src/platform.h"
#include "shared/src/textEscape.h"
#include "shared/src/time.h"
#include "shared_client/src/clientMonitor.h"
#include "shared_client/src/clientUtil.h"

static volatile sig_atomic_t stopNow = 0;

// The loop looks at the flag once per pass, so the program stops after the current sleep.
void sigIntHandler(int) { stopNow = 1; }

// Without -x the bar scale follows the traffic (see barScale); only the width has a default.
static void fillMonitorDefaults() {
  if (!prefs.monitorType) prefs.monitorType = MONITOR_RATE;
  if (!prefs.barChars) prefs.barChars = 57;
  if (!prefs.units) prefs.units = UNITS_ABBREVIATED;
}

// A column of exact rates lines up up to 9,999,999,999 bytes a second.
#define EXACT_RATE_WIDTH 10

static int rateNumberWidth() {
  return prefs.units == UNITS_BYTES ? EXACT_RATE_WIDTH : amountNumberWidth(0, prefs.units);
}

// The rate with its unit, "  2.12 kB/s", and the local time of the pass before it.
static std::string rateLine(uint64_t rate, long long now) {
  char clock[16];
  toTime(clock, now);
  return std::string(clock) + " " + amountColumn(rate, prefs.units, rateNumberWidth()) + "/s";
}

void printText(uint64_t rate, long long now) {
  printf("%s\n", rateLine(rate, now).c_str());
  fflush(stdout);
}

// A bare number for scripts, which read each line as it comes.
void printNumber(uint64_t amount) {
  printf("%llu\n", static_cast<unsigned long long>(amount));
  fflush(stdout);
}

// The rate that fills the longest bar: -x when given, else the highest rate of this run rounded
// up to 1, 2 or 5 times a power of 1024 or of ten of it, so the scale moves seldom and a busy
// line does not fill every bar.
static uint64_t peakRate = 0;

static uint64_t barScale(uint64_t rate) {
  if (prefs.maxAmount > 0) return static_cast<uint64_t>(prefs.maxAmount);
  peakRate = std::max(peakRate, rate);
  for (uint64_t unit = 1; unit <= (1ULL << 50); unit *= 1024) {
    for (uint64_t step : {1, 2, 5, 10, 20, 50, 100, 200, 500}) {
      if (peakRate <= step * unit) return std::max<uint64_t>(step * unit, 1024);
    }
  }
  return peakRate;
}

void printBar(uint64_t rate, long long now) {
  uint64_t scale = barScale(rate);
  // Single precision, truncated toward zero, then held to the longest bar; the comparison comes
  // before the conversion, so a rate far beyond the scale cannot overflow the int.
  float scaled =
      static_cast<float>(rate) / static_cast<float>(scale) * static_cast<float>(prefs.barChars);
  int length =
      scaled >= static_cast<float>(prefs.barChars) ? prefs.barChars : static_cast<int>(scaled);
  std::string bar(length, '#');
  std::string text = rateLine(rate, now);
  // The bars start in one column: after the time, the widest number and the longest unit.
  const int textWidth = static_cast<int>(strlen("00:00:00 ")) + rateNumberWidth() + 1 +
                        unitNameWidth(prefs.units) + static_cast<int>(strlen("/s"));
  printOut(COLOUR_BRIGHT_WHITE, "%-*s", textWidth, text.c_str());
  printOut(COLOUR_YELLOW, "|");
  printOut(COLOUR_NORMAL, "%s\n", bar.c_str());
}

// -i, else the setting; a setting of 0 or less counts as 1.
static int updateInterval() {
  if (prefs.interval > 0) return prefs.interval;
  int interval = getConfigInt("cap.write_interval", 1);
  return interval <= 0 ? 1 : interval;
}

// Samples ending within the last interval, (now - interval, now]: one interval's worth of
// seconds, so a steady rate reads as itself. A sample stored later than now (a clock that was
// set back) is not counted.
static uint64_t recentAmount(int fl, int interval, long long now) {
  DataOwner samples(getMonitorValues(now - interval + 1, fl));
  uint64_t sum = 0;
  for (const Data* d = samples.get(); d; d = d->next) {
    if (d->ts <= now) sum = addVl(sum, d->vl);
  }
  return sum;
}

static const Filter* findMonitoredFilter(Filter* filters) {
  if (!prefs.filter) {
    printOut(
        COLOUR_BRIGHT_RED,
        "No filter name has been specified, use -f <filter name>, or use '-h' to display help.\n");
    return nullptr;
  }
  const Filter* filter = findLocalFilter(filters, prefs.filter);
  if (!filter) {
    printOut(COLOUR_BRIGHT_RED,
             "No filter named '%s' was found, use 'krdb showfilters' to display the list.\n",
             prefs.filter);
  }
  return filter;
}

int doMonitor() {
  FilterList filters(readFilters());
  const Filter* filter = findMonitoredFilter(filters.get());
  if (!filter) return 0;
  fillMonitorDefaults();
  signal(SIGINT, sigIntHandler);
  int interval = updateInterval();
  if (interval == 1) {
    printOut(COLOUR_NORMAL, "Monitoring '%s'... (Ctrl-C to abort)\n",
             visibleText(nullText(filter->desc)).c_str());
  } else {
    printOut(COLOUR_NORMAL, "Monitoring '%s' [updating every %d secs]... (Ctrl-C to abort)\n",
             visibleText(nullText(filter->desc)).c_str(), interval);
  }
  while (!stopNow) {
    long long now = getTime();
    uint64_t amount = recentAmount(filter->id, interval, now);
    uint64_t rate = amount / static_cast<uint64_t>(interval);
    if (prefs.monitorType == MONITOR_NUMERIC) {
      printNumber(amount);
    } else if (prefs.monitorType == MONITOR_BAR) {
      printBar(rate, now);
    } else {
      printText(rate, now);
    }
    doSleep(interval);
  }
  printOut(COLOUR_NORMAL, "monitoring aborted.\n");
  return 1;
}
