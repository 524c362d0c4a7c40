/*
 * Answers a query about a time range with one JSON object: the counted fraction, where the record
 * starts, and the missed stretches. The range is checked and put in order, the filter id is mapped
 * to the id its seen seconds are looked up by, and the body is built whole before the headers go
 * out.
 */
#include "webserver/src/handleCoverage.h"

#include <memory>
#include <utility>

#include "shared/src/clientFilter.h"
#include "shared/src/common.h"
#include "shared/src/nameValuePair.h"
#include "shared/src/time.h"
#include "shared_client/src/clientCoverage.h"
#include "webserver/src/http.h"

std::string coverageJson(double coverage) {
  if (coverage < 0) return "null";
  // With one second missed in 31536000, nine digits give 0.999999968, where plain %g would round
  // to 1.
  std::string out;
  // Nine digits keep a single missed second of a year apart from a whole year.
  appendf(out, "%.9g", coverage);
  return out;
}

void appendGapsJson(std::string& out, const CoverageGap* gaps) {
  out += "[";
  for (const CoverageGap* g = gaps; g; g = g->next) {
    if (g != gaps) out += ", ";
    appendf(out, "{\"start\": %lld, \"end\": %lld, \"missing\": %lld}", g->start, g->end,
            g->missing);
  }
  out += "]";
}

void processCoverageRequest(int fd, const Request* request) {
  NameValuePair* params = request->params;
  long long from = getTsForName("from", params);
  long long to = getTsForName("to", params);
  int fl = getValueNumForName("fl", params, 0);
  // Tested before the missing case, so a request with one time out of range and the other absent
  // gets the range message.
  if (from == TS_OUTSIDE || to == TS_OUTSIDE) {
    writeHeadersBadParam(
        fd,
        "processCoverageRequest, times lie from 1970-01-01 00:00:00 to 9999-12-31 23:59:59 UTC: from=%s, to=%s",
        nullText(getValueForName("from", params, nullptr)),
        nullText(getValueForName("to", params, nullptr)));
    return;
  }
  if (from == TS_MISSING || to == TS_MISSING) {
    writeHeadersBadParam(fd, "processCoverageRequest, param bad/missing from=%s, to=%s",
                         nullText(getValueForName("from", params, nullptr)),
                         nullText(getValueForName("to", params, nullptr)));
    return;
  }
  // A reversed range is accepted: from=200 and to=100 is answered as 100 to 200.
  if (from > to) std::swap(from, to);
  int seenFl = fl > 0 ? getSeenFilterIdFor(fl) : getSeenFilterId(nullptr);
  // One clock reading serves both calls below, so the gaps and the fraction are judged against the
  // same present.
  long long now = getTime();
  CoverageGapList gaps(getCoverageGaps(seenFl, from, to, now));
  std::string out = "{\"coverage\": " + coverageJson(getCoverage(seenFl, from, to, now));
  // Where the record of counted seconds begins: nothing before it was counted by this version's
  // capture, and nothing is told about it.
  const int recordStart = getSeenRecordStart(seenFl);
  if (recordStart < 0) {
    out += ", \"recordStart\": null";
  } else {
    appendf(out, ", \"recordStart\": %d", recordStart);
  }
  out += ", \"gaps\": ";
  appendGapsJson(out, gaps.get());
  out += "}";
  writeHeadersOk(fd, MIME_JSON, 1);
  writeText(fd, out.c_str());
}
