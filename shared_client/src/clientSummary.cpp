#include "shared_client/src/clientSummary.h"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "shared/src/clientFilter.h"
#include "shared/src/common.h"
#include "shared/src/db.h"
#include "shared/src/storedTotals.h"
#include "shared/src/time.h"
#include "shared_client/src/alert.h"
#include "shared_client/src/alertWindow.h"
#include "shared_client/src/clientCoverage.h"
#include "shared_client/src/clientUtil.h"

// ts >= since is ts > since - 1 for the whole seconds that samples end on.
Data* calcTotals(long long since) { return sumRangeByFilter(since - 1LL, RANGE_OPEN_END); }

void getHosts(char*** hostNames, int* hostCount) {
  // One pass: the count and the names come from the same reading of the table, so another
  // process adding or removing hosts in between cannot leave unfilled entries behind.
  std::vector<std::string> hosts;
  {
    StmtUse stmt("SELECT DISTINCT(host) AS host FROM filter WHERE host != ''");
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
      const auto* host = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
      hosts.emplace_back(host ? host : "");
    }
  }
  *hostCount = static_cast<int>(hosts.size());
  *hostNames = nullptr;
  if (hosts.empty()) return;
  *hostNames = static_cast<char**>(calloc(hosts.size(), sizeof(char*)));
  for (size_t i = 0; i < hosts.size(); i++) (*hostNames)[i] = copyText(hosts[i].c_str());
}

Summary getSummaryValuesForTs(long long now) {
  Summary summary{};
  getHosts(&summary.hostNames, &summary.hostCount);
  // A sample ends its interval: one that ends exactly at a period's start belongs to the period
  // before, as in the range queries and the alert windows, so today here is the history's today.
  summary.today = sumRangeByFilter(getCurrentLocalDayForTs(now), RANGE_OPEN_END);
  summary.month = sumRangeByFilter(getCurrentLocalMonthForTs(now), RANGE_OPEN_END);
  summary.year = sumRangeByFilter(getCurrentLocalYearForTs(now), RANGE_OPEN_END);
  summary.total = calcTotals(0);
  // The seen seconds are stored like traffic but are not bytes of any listed filter.
  for (Data** list : {&summary.today, &summary.month, &summary.year, &summary.total})
    dropSeenRows(list);
  TsBoundsPtr bounds(calcTsBounds(0));
  if (bounds) {
    summary.tsMin = bounds->min;
    summary.tsMax = bounds->max;
  }
  return summary;
}

Data* calcPeriodTotals(long long after, long long until) {
  Data* list = sumRangeByFilter(after, until);
  dropSeenRows(&list);
  return list;
}

Data* getMonthEstimates(long long now) {
  FilterList filters(readFilters());
  // A monthly window of each filter from the first day's midnight with no limit to reach.
  std::vector<AlertList> months;
  for (const Filter* f = filters.get(); f; f = f->next) {
    AlertList month(allocAlert());
    month->bound = makeDateCriteria("*", "*", "1", "*", "0");
    month->filter = f->id;
    month->amount = UINT64_MAX;
    months.push_back(std::move(month));
  }
  const int count = static_cast<int>(months.size());
  std::vector<const Alert*> alerts;
  for (const AlertList& month : months) alerts.push_back(month.get());
  std::vector<AlertWindow> windows(count);
  std::vector<int> found(count);
  getAlertWindows(alerts.data(), count, now, windows.data(), found.data());
  Data* estimates = nullptr;
  for (int i = 0; i < count; i++) {
    if (!found[i] || !windows[i].forecastKnown) continue;
    Data* row = allocData();
    row->vl = windows[i].forecast;
    row->fl = alerts[i]->filter;
    appendData(&estimates, row);
  }
  return estimates;
}

Summary getSummaryValues() { return getSummaryValuesForTs(getTime()); }

void freeSummary(Summary* summary) {
  freeData(summary->today);
  freeData(summary->month);
  freeData(summary->year);
  freeData(summary->total);
  for (int i = 0; i < summary->hostCount; i++) free(summary->hostNames[i]);
  free(summary->hostNames);
  *summary = Summary{};
}
