#include "webserver/src/handleMonitor.h"

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "shared/src/clientFilter.h"
#include "shared/src/common.h"
#include "shared/src/data.h"
#include "shared/src/log.h"
#include "shared/src/nameValuePair.h"
#include "shared/src/time.h"
#include "shared_client/src/clientMonitor.h"
#include "shared_client/src/clientUtil.h"
#include "webserver/src/endpointText.h"
#include "webserver/src/filterIds.h"
#include "webserver/src/handleFile.h"
#include "webserver/src/http.h"

namespace {

// The small-screen monitor shows the rate over the last five whole seconds before the current
// one: the current second's row may not be written yet, and a second counted short would read
// low.
const int MOBILE_MONITOR_SECONDS = 5;

// Leaves out the samples stamped after until, wherever they stand in the list; the link that
// ends the list.
Data** dropSamplesAfter(Data** link, long long until) {
  while (*link) {
    if ((*link)->ts > until) {
      Data* later = *link;
      *link = later->next;
      later->next = nullptr;
      freeData(later);
      continue;
    }
    link = &(*link)->next;
  }
  return link;
}

// The samples of each filter in turn, newest first, with ts turned into the age in seconds.
// Samples stamped after now (a clock set back) are left out.
void processMonitorAjaxRequest(int fd, int seconds, const int* ids) {
  writeHeadersOk(fd, MIME_JSON, 1);
  long long now = getTime();
  long long since = now - seconds;
  Data* samples = nullptr;
  Data** tail = &samples;
  for (int id : requestedFilterIds(ids)) {
    Data** first = tail;
    *tail = getMonitorValues(since, id);
    tail = dropSamplesAfter(tail, now);
    for (Data* s = *first; s; s = s->next) s->ts = now - s->ts;
  }
  DataOwner owner(samples);
  std::string head;
  appendf(head, "{\"serverTime\" : %lld, \"data\" : ", now);
  writeText(fd, head.c_str());
  writeDataToJson(fd, samples);
  writeText(fd, "}");
}

struct FilterAmount {
  const Filter* filter;
  uint64_t amount;
};

// One entry per filter in the list's order, each with the bytes a second of its own samples
// over that many seconds. A filter of another host that shares a name with a local one keeps its
// own amount.
NameValuePair* buildFilterPairs(const Filter* filters, const Data* samples, int seconds) {
  std::vector<FilterAmount> amounts;
  for (const Filter* f = filters; f; f = f->next) amounts.push_back({f, 0});
  for (const Data* s = samples; s; s = s->next) {
    FilterAmount* found = nullptr;
    for (FilterAmount& a : amounts) {
      if (a.filter->id == s->fl) found = &a;
    }
    if (!found) {
      logMsg(LOG_ERR, "Unknown filterid %d passed into buildFilterPairs()", s->fl);
      continue;
    }
    found->amount = addVl(found->amount, s->vl);
  }
  NameValuePair* pairs = nullptr;
  const int use1024 = getUse1024();
  for (const FilterAmount& a : amounts) {
    char text[AMOUNT_BUF_SIZE];
    formatAmount(a.amount / static_cast<uint64_t>(seconds), use1024, 1, text);
    // "0.00 B/s", without the blank that follows a bare "B".
    appendNameValuePair(&pairs, makeNameValuePair(filterLabel(a.filter).c_str(), trim(text)));
  }
  return pairs;
}

std::string makeHtmlFromData(const NameValuePair* pairs) {
  std::string html = "<table id='monitor'>";
  for (const NameValuePair* p = pairs; p; p = p->next) {
    html += "<tr><td class='filter'>" + htmlText(p->name) + "</td><td class='amt'>" +
            htmlText(p->value) + "/s</td></tr>";
  }
  html += "</table>";
  return html;
}

void writeMobileMonitorPage(int fd, const Request* request) {
  const long long until = getTime() - 1;
  Data* rows = getMonitorValues(until - MOBILE_MONITOR_SECONDS + 1, 0);
  dropSamplesAfter(&rows, until);
  DataOwner samples(rows);
  FilterList filters(readFiltersByHost());
  NameValuePairList pairs(buildFilterPairs(filters.get(), samples.get(), MOBILE_MONITOR_SECONDS));
  std::string table = makeHtmlFromData(pairs.get());
  NameValuePairList subs(makeNameValuePair("monitor", table.c_str()));
  processFileRequest(fd, request, subs.get());
}

// Every filter of the table, local and of other hosts, in the table's order.
IdList allFilterIds() {
  FilterList filters(readFilters());
  int count = 0;
  for (const Filter* f = filters.get(); f; f = f->next) count++;
  IdList ids(static_cast<int*>(calloc(count + 1, sizeof(int))));
  int i = 0;
  for (const Filter* f = filters.get(); f; f = f->next) {
    if (f->id > 0) ids.get()[i++] = f->id;
  }
  return ids;
}

}  // namespace

void processMonitorRequest(int fd, const Request* request) {
  int seconds = getValueNumForName("ts", request->params, -1);
  IdList ids(getNumListForName("fl", request->params));
  if (seconds == -1) {
    writeHeadersBadParam(fd, "processMonitorRequest, ts parameter missing/invalid: %s",
                         nullText(getValueForName("ts", request->params, nullptr)));
  } else if (!ids) {
    writeHeadersBadParam(fd, "processMonitorRequest, fl parameter missing");
  } else {
    processMonitorAjaxRequest(fd, seconds, ids.get());
  }
}

void processMobileMonitorRequest(int fd, const Request* request) {
  int seconds = getValueNumForName("ts", request->params, -1);
  if (seconds == -1) {
    writeMobileMonitorPage(fd, request);
    return;
  }
  processMonitorAjaxRequest(fd, seconds, allFilterIds().get());
}
