// How close the alert forecast comes: for a monthly alert on each filter of KAVRIN_DB, the
// history is cut at several days of each past month, the forecast made at the cut is compared
// with what the month really counted, beside the plain extension of the month's own rate.
// Usage: KAVRIN_DB=PATH forecastReplay [MONTHS]  (build a file with bench/web-bench-db)
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <ctime>
#include <vector>

#include "shared/src/db.h"
#include "shared/src/log.h"
#include "shared/src/time.h"
#include "shared_client/src/alertWindow.h"
#include "shared_client/src/clientUtil.h"

static int localMonthStart(int ts, int monthsBack) {
  time_t t = ts;
  struct tm local;
  localtime_r(&t, &local);
  local.tm_mday = 1;
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  local.tm_mon -= monthsBack;
  local.tm_isdst = -1;
  return static_cast<int>(mktime(&local));
}

struct Errors {
  std::vector<double> rhythm;
  std::vector<double> linear;
};

static double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / v.size();
}

static double worst(const std::vector<double>& v) {
  double w = 0;
  for (double x : v) w = fmax(w, x);
  return w;
}

int main(int argc, char** argv) {
  int months = argc > 1 ? atoi(argv[1]) : 12;
  setLogLevel(LOG_ERR);
  openDb();
  TsBoundsPtr bounds(calcTsBounds(0));
  if (!bounds) {
    fprintf(stderr, "forecastReplay: the database holds no samples\n");
    return 1;
  }
  const int newest = static_cast<int>(bounds->max);
  static const int cutDays[] = {3, 7, 10, 15, 20, 25};
  printf("mean (worst) error of the month's total, in percent\n%-6s %4s %16s %16s\n", "filter",
         "day", "forecast", "month's own rate");
  for (int fl = 1; fl <= 4; fl++) {
    Errors byDay[sizeof cutDays / sizeof cutDays[0]];
    for (int m = 1; m <= months; m++) {
      Alert alert = {};
      alert.filter = fl;
      alert.amount = UINT64_MAX / 2;
      alert.bound = makeDateCriteria("*", "*", "1", "*", "0");
      const int start = localMonthStart(newest, m);
      const int end = localMonthStart(newest, m - 1);
      // At the end instant the next window has begun: the month's total is its last second's.
      AlertWindow last;
      getAlertWindow(&alert, end - 1, &last);
      const double actual = static_cast<double>(last.current);
      // A month without traffic has nothing to be close to.
      if (actual <= 0) {
        freeDateCriteria(alert.bound);
        continue;
      }
      for (size_t d = 0; d < sizeof cutDays / sizeof cutDays[0]; d++) {
        const int cut = start + (cutDays[d] - 1) * 86400 + 12 * 3600;
        AlertWindow w;
        getAlertWindow(&alert, cut, &w);
        double linear = static_cast<double>(w.current) * (end - start) / (cut - start);
        byDay[d].rhythm.push_back(fabs(static_cast<double>(w.forecast) - actual) / actual);
        byDay[d].linear.push_back(fabs(linear - actual) / actual);
      }
      freeDateCriteria(alert.bound);
    }
    for (size_t d = 0; d < sizeof cutDays / sizeof cutDays[0]; d++) {
      printf("%-6d %4d %8.2f (%5.2f) %8.2f (%5.2f)\n", fl, cutDays[d], 100 * mean(byDay[d].rhythm),
             100 * worst(byDay[d].rhythm), 100 * mean(byDay[d].linear),
             100 * worst(byDay[d].linear));
    }
  }
  closeDb();
  return 0;
}
