#include "webserver/src/handleSummary.h"

#include <string>
#include <vector>

#include "shared/src/clientFilter.h"
#include "shared/src/common.h"
#include "shared/src/data.h"
#include "shared/src/time.h"
#include "shared_client/src/alertWindow.h"
#include "shared_client/src/clientAlert.h"
#include "shared_client/src/clientCoverage.h"
#include "shared_client/src/clientSummary.h"
#include "shared_client/src/clientUtil.h"
#include "webserver/src/endpointText.h"
#include "webserver/src/handleCoverage.h"
#include "webserver/src/handleFile.h"
#include "webserver/src/http.h"

namespace {

// Releases the summary's lists and host names on every path.
class SummaryUse {
 public:
  explicit SummaryUse(long long now) : summary_(getSummaryValuesForTs(now)) {}
  ~SummaryUse() { freeSummary(&summary_); }
  SummaryUse(const SummaryUse&) = delete;
  SummaryUse& operator=(const SummaryUse&) = delete;
  const Summary& get() const { return summary_; }

 private:
  Summary summary_;
};

void writeTotal(std::string& out, const char* key, const Data* list) {
  appendf(out, "\"%s\": [", key);
  for (const Data* row = list; row; row = row->next) {
    if (row != list) out += ",";
    appendf(out, "{\"vl\" : %llu,\"fl\" : %d}", static_cast<unsigned long long>(row->vl), row->fl);
  }
  out += "]";
}

void writeHosts(std::string& out, const Summary& summary) {
  if (!summary.hostNames) {
    out += "\"hosts\": null";
    return;
  }
  out += "\"hosts\": [";
  for (int i = 0; i < summary.hostCount; i++) {
    if (i > 0) out += ", ";
    out += "\"" + jsonText(summary.hostNames[i]) + "\"";
  }
  out += "]";
}

// How much of each period this computer counted, and the stretches of this month it missed.
void appendCoverage(std::string& out, long long now) {
  SummaryCoverage c = getSummaryCoverage(now);
  // The estimate stands on what this month counted so far.
  out += ", \"coverage\": {\"today\": " + coverageJson(c.today) +
         ", \"month\": " + coverageJson(c.month) + ", \"year\": " + coverageJson(c.year) +
         ", \"total\": " + coverageJson(c.total) + ", \"yesterday\": " + coverageJson(c.yesterday) +
         ", \"lastMonth\": " + coverageJson(c.lastMonth) +
         ", \"estimate\": " + coverageJson(c.month) + "}, \"gaps\": ";
  CoverageGap* gaps =
      getCoverageGaps(getSeenFilterId(nullptr), getCurrentLocalMonthForTs(now) - 1, now, now);
  appendGapsJson(out, gaps);
  freeCoverageGaps(gaps);
}

// Bytes of every row of the filter in the list (0 when there is none).
uint64_t getValueForFilter(int fl, const Data* list) {
  uint64_t total = 0;
  for (const Data* row = list; row; row = row->next) {
    if (row->fl == fl) total = addVl(total, row->vl);
  }
  return total;
}

// The current window of every alert: the cycle total beside the calendar ones.
void writeWindows(std::string& out, long long now) {
  out += "\"windows\": [";
  AlertList alerts(getAlerts());
  std::vector<const Alert*> list;
  for (const Alert* a = alerts.get(); a; a = a->next) list.push_back(a);
  const int count = static_cast<int>(list.size());
  std::vector<AlertWindow> windows(count);
  std::vector<int> found(count);
  getAlertWindows(list.data(), count, now, windows.data(), found.data());
  for (int i = 0; i < count; i++) {
    if (!found[i]) continue;
    const Alert* a = list[i];
    const AlertWindow& w = windows[i];
    if (out.back() != '[') out += ",";
    appendf(out, "{\"id\" : %d,\"name\" : \"", a->id);
    appendJsonText(out, a->name);
    appendf(out, "\",\"fl\" : %d,\"windowStart\" : %lld,\"windowEnd\" : %lld,\"vl\" : %llu}",
            a->filter, w.windowStart, w.windowEnd, static_cast<unsigned long long>(w.current));
  }
  out += "]";
}

// Yesterday's and last month's totals, whole, and where this month is expected to end.
void writeEarlierPeriods(std::string& out, long long now) {
  const long long today = getCurrentLocalDayForTs(now);
  const long long month = getCurrentLocalMonthForTs(now);
  DataOwner yesterday(calcPeriodTotals(getCurrentLocalDayForTs(today - 1), today));
  DataOwner lastMonth(calcPeriodTotals(getCurrentLocalMonthForTs(month - 1), month));
  DataOwner estimate(getMonthEstimates(now));
  writeTotal(out, "yesterday", yesterday.get());
  out += ", ";
  writeTotal(out, "lastMonth", lastMonth.get());
  out += ", ";
  writeTotal(out, "estimate", estimate.get());
  out += ", ";
}

// The text of a table cell, in the steps of web.unit_base: without the blank that follows a bare
// "B".
void formatForMobile(uint64_t amount, int use1024, char* buffer) {
  formatAmount(amount, use1024, 1, buffer);
  trim(buffer);
}

}  // namespace

// The clock is read once, so totals, windows and coverage are of the same day even at midnight.
void processSummaryRequest(int fd) {
  writeHeadersOk(fd, MIME_JSON, 1);
  const long long now = getTime();
  SummaryUse summary(now);
  const Summary& s = summary.get();
  std::string out = "{";
  writeTotal(out, "today", s.today);
  out += ", ";
  writeTotal(out, "month", s.month);
  out += ", ";
  writeTotal(out, "year", s.year);
  out += ", ";
  writeTotal(out, "total", s.total);
  out += ", ";
  writeEarlierPeriods(out, now);
  writeHosts(out, s);
  out += ", ";
  writeWindows(out, now);
  // The earliest sample time is never negative, so it reads the same as an unsigned number.
  appendf(out, ", \"since\": %lu", static_cast<unsigned long>(s.tsMin < 0 ? 0 : s.tsMin));
  appendCoverage(out, now);
  out += "}";
  writeText(fd, out.c_str());
}

void processMobileSummaryRequest(int fd, const Request* request) {
  SummaryUse summary(getTime());
  const Summary& s = summary.get();
  FilterList filters(readFiltersByHost());
  const int use1024 = getUse1024();
  std::string rows;
  for (const Filter* f = filters.get(); f; f = f->next) {
    rows += "<tr><td class='filter'>" + htmlText(filterLabel(f).c_str());
    for (const Data* list : {s.today, s.month, s.year, s.total}) {
      char amount[AMOUNT_BUF_SIZE];
      formatForMobile(getValueForFilter(f->id, list), use1024, amount);
      rows += "</td><td class='amt'>";
      rows += amount;
    }
    rows += "</td></tr>";
  }
  NameValuePairList subs(makeNameValuePair("summary", rows.c_str()));
  processFileRequest(fd, request, subs.get());
}
