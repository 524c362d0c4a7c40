#include "krclient/src/monitor.h"

#include <csignal>
#include <cstdio>
#include <string>

#include "krclient/src/options.h"
#include "shared/src/clientFilter.h"
#include "shared/src/common.h"
#include "shared/src/db.h"
#include "shared/src/filter.h"
#include "shared/src/log.h"
#include "shared/src/platform.h"
#include "shared/src/time.h"
#include "shared_client/src/clientMonitor.h"
#include "shared_client/src/clientUtil.h"

static volatile sig_atomic_t stopNow = 0;

// The loop looks at the flag once per pass, so the program stops after the current sleep.
void sigIntHandler(int) { stopNow = 1; }

static void fillMonitorDefaults() {
  if (!prefs.monitorType) prefs.monitorType = MONITOR_NUMERIC;
  if (!prefs.barChars) prefs.barChars = 69;
  if (!prefs.maxAmount) prefs.maxAmount = 100000;
}

void printText(uint64_t amount) {
  printf("%llu\n", static_cast<unsigned long long>(amount));
  fflush(stdout);
}

void printBar(uint64_t amount) {
  char text[AMOUNT_BUF_SIZE];
  formatAmount(amount, 1, 1, text);
  // Single precision, truncated toward zero, then held to the longest bar; the comparison comes
  // before the conversion, so an amount far beyond maxAmount cannot overflow the int.
  float scaled = static_cast<float>(amount) / static_cast<float>(prefs.maxAmount) *
                 static_cast<float>(prefs.barChars);
  int length =
      scaled >= static_cast<float>(prefs.barChars) ? prefs.barChars : static_cast<int>(scaled);
  std::string bar(length, '#');
  printOut(COLOUR_BRIGHT_WHITE, "%10s", text);
  printOut(COLOUR_YELLOW, "|");
  printOut(COLOUR_NORMAL, "%s\n", bar.c_str());
}

static int updateInterval() {
  int interval = getConfigInt("cap.write_interval", 1);
  return interval <= 0 ? 1 : interval;
}

// Samples ending within the last interval; one stored later than now (a clock that was set
// back) is not counted.
static uint64_t recentAmount(int fl, int interval) {
  int now = getTime();
  DataOwner samples(getMonitorValues(now - interval, fl));
  uint64_t sum = 0;
  for (const Data* d = samples.get(); d; d = d->next) {
    if (d->ts <= now) sum += d->vl;
  }
  return sum;
}

static const Filter* findLocalFilter(Filter* filters) {
  if (!prefs.filter) {
    printOut(
        COLOUR_BRIGHT_RED,
        "No filter name has been specified, use -f <filter name>, or use '-h' to display help.\n");
    return nullptr;
  }
  const Filter* filter = getFilterFromName(filters, prefs.filter, nullptr);
  if (!filter) {
    printOut(COLOUR_BRIGHT_RED,
             "No filter named '%s' was found, used 'krdb showfilters' to display the list.",
             prefs.filter);
  }
  return filter;
}

int doMonitor() {
  FilterList filters(readFilters());
  const Filter* filter = findLocalFilter(filters.get());
  if (!filter) return 0;
  fillMonitorDefaults();
  signal(SIGINT, sigIntHandler);
  int interval = updateInterval();
  if (interval == 1) {
    printOut(COLOUR_NORMAL, "Monitoring '%s'... (Ctrl-C to abort)\n", nullText(filter->desc));
  } else {
    printOut(COLOUR_NORMAL, "Monitoring '%s' [updating every %d secs]... (Ctrl-C to abort)\n",
             nullText(filter->desc), interval);
  }
  while (!stopNow) {
    uint64_t amount = recentAmount(filter->id, interval);
    if (prefs.monitorType == MONITOR_BAR) {
      printBar(amount);
    } else {
      printText(amount);
    }
    doSleep(interval);
  }
  printOut(COLOUR_NORMAL, "monitoring aborted.\n");
  return 1;
}
