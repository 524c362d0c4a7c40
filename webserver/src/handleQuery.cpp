#include "webserver/src/handleQuery.h"

#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "shared/src/clientFilter.h"
#include "shared/src/common.h"
#include "shared/src/db.h"
#include "shared/src/nameValuePair.h"
#include "shared/src/time.h"
#include "shared_client/src/clientCoverage.h"
#include "shared_client/src/clientQuery.h"
#include "shared_client/src/clientUtil.h"
#include "webserver/src/endpointText.h"
#include "webserver/src/filterIds.h"
#include "webserver/src/handleCoverage.h"
#include "webserver/src/heavyReads.h"
#include "webserver/src/http.h"

namespace {

// The range ends one local calendar day after to, so a to at midnight takes in its whole day,
// also a day of 23 or 25 hours: the wall clock is read back with the offset the zone has then.
long long oneLocalDayLater(long long to) {
  struct tm local = getLocalFields(to);
  local.tm_mday++;
  return getLocalTime(&local);
}

// The answer leaves in chunks of about this size, one filter's rows at a time: memory stays
// that of one filter's rows however many filters and however long a range are asked for.
const size_t QUERY_CHUNK = 64 * 1024;

void appendCsvRow(std::string& out, const Data* row, Filter* filters) {
  const Filter* filter = getFilterFromId(filters, row->fl);
  if (!filter) return;
  char date[16];
  char time[16];
  toDate(date, row->ts - row->dr);
  toTime(time, row->ts - row->dr);
  appendf(out, "%s %s,%llu,%s\n", date, time, static_cast<unsigned long long>(row->vl),
          csvField(filter->name).c_str());
}

void writeCsv(int fd, const std::vector<int>& ids, long long from, long long to, int group) {
  writeHeadersOk(fd, "text/csv", 0);
  writeHeader(fd, "Content-Disposition", "attachment;filename=kavrinOsQuery.csv");
  writeEndOfHeaders(fd);
  FilterList filters(readFilters());
  std::string out;
  for (int id : ids) {
    if (isWriteFailed()) return;
    DataOwner rows(getQueryValues(from, to, group, id));
    for (const Data* row = rows.get(); row; row = row->next) {
      appendCsvRow(out, row, filters.get());
      writeChunk(fd, out, QUERY_CHUNK);
    }
  }
  writeChunk(fd, out, 0);
}

// The rows as the data writer writes them, each with the fraction of its interval that the
// capture of its filter's host counted.
void writeJsonWithCoverage(int fd, const std::vector<int>& ids, long long from, long long to,
                           int group) {
  writeHeadersOk(fd, MIME_JSON, 1);
  long long now = getTime();
  std::string out = "[";
  bool first = true;
  for (int id : ids) {
    if (isWriteFailed()) return;
    DataOwner rows(getQueryValues(from, to, group, id));
    int count = 0;
    for (const Data* row = rows.get(); row; row = row->next) count++;
    std::vector<double> coverage(static_cast<size_t>(count));
    getQueryCoverage(rows.get(), from, to, group, now, coverage.data());
    int i = 0;
    for (const Data* row = rows.get(); row; row = row->next, i++) {
      if (!first) out += ",";
      first = false;
      out += "{";
      appendDataMembers(out, row);
      out += ",\"coverage\": " + coverageJson(coverage[static_cast<size_t>(i)]) + "}";
      writeChunk(fd, out, QUERY_CHUNK);
    }
  }
  out += "]";
  writeChunk(fd, out, 0);
}

}  // namespace

void processQueryRequest(int fd, const Request* request) {
  NameValuePair* params = request->params;
  long long from = getTsForName("from", params);
  long long to = getTsForName("to", params);
  int group = getValueNumForName("group", params, -1);
  IdList ids(getNumListForName("fl", params));
  int csv = getValueNumForName("csv", params, 0);

  if (from == TS_OUTSIDE || to == TS_OUTSIDE) {
    writeHeadersBadParam(
        fd,
        "processQueryRequest, times lie from 1970-01-01 00:00:00 to 9999-12-31 23:59:59 UTC: from=%s, to=%s",
        nullText(getValueForName("from", params, nullptr)),
        nullText(getValueForName("to", params, nullptr)));
    return;
  }
  if (from == TS_MISSING || to == TS_MISSING || group == -1 || !ids || group < GROUP_HOURS ||
      group > GROUP_TOTAL) {
    writeHeadersBadParam(fd,
                         "processQueryRequest, param bad/missing from=%s, to=%s, group=%s, fl=%s",
                         nullText(getValueForName("from", params, nullptr)),
                         nullText(getValueForName("to", params, nullptr)),
                         nullText(getValueForName("group", params, nullptr)),
                         nullText(getValueForName("fl", params, nullptr)));
    return;
  }
  if (from > to) std::swap(from, to);
  to = oneLocalDayLater(to);
  HeavyRead place(fd);
  if (!place.held()) return;

  // One read transaction: every filter's rows and coverage come from the same state of the
  // history, as when they were read all at once.
  beginTrans(0);
  std::vector<int> filterIds = requestedFilterIds(ids.get());
  if (csv != 0) {
    writeCsv(fd, filterIds, from, to, group);
  } else {
    writeJsonWithCoverage(fd, filterIds, from, to, group);
  }
  commitTrans();
}
