/*
 * Answers a request for the top users of traffic in a time range with one JSON object.
 * processTopRequest checks the parameters, reads the list, the status text and the coverage, and
 * hands them to topJson, which only builds text. The headers go out after everything has been
 * read, so a failed read can still be answered with an error status.
 */
#include "webserver/src/handleTop.h"

#include <utility>

#include "shared/src/clientFilter.h"
#include "shared/src/common.h"
#include "shared/src/nameValuePair.h"
#include "shared/src/time.h"
#include "shared_client/src/clientCoverage.h"
#include "webserver/src/endpointText.h"
#include "webserver/src/handleCoverage.h"
#include "webserver/src/http.h"

// The items an answer lists when the request names no number, and the most it lists.
#define TOP_DEFAULT_ITEMS 10
#define TOP_MAX_ITEMS 1000

namespace {

void appendBytes(std::string& out, uint64_t down, uint64_t up) {
  appendf(out, "{\"down\": %llu, \"up\": %llu}", static_cast<unsigned long long>(down),
          static_cast<unsigned long long>(up));
}

}  // namespace

std::string topJson(const TopList* list, int64_t from, int64_t to, double coverage,
                    const char* why) {
  std::string out;
  appendf(out, "{\"kind\": \"%s\", \"from\": %lld, \"to\": %lld, \"items\": [",
          list->kind == WHO_APP ? "app" : "host", static_cast<long long>(from),
          static_cast<long long>(to));
  for (const WhoRow* row = list->items; row; row = row->next) {
    // Comparing with the first row puts a comma before each later one, so an empty list gives a
    // valid empty array.
    if (row != list->items) out += ", ";
    // A row without a name shows its key as the name, so a reader finds text in both members.
    out += "{\"key\": \"" + jsonText(row->key) + "\", \"name\": \"" +
           jsonText(row->name ? row->name : row->key) + "\", ";
    appendf(out, "\"down\": %llu, \"up\": %llu}", static_cast<unsigned long long>(row->down),
            static_cast<unsigned long long>(row->up));
  }
  out += "], \"other\": ";
  appendBytes(out, list->otherDown, list->otherUp);
  out += ", \"notAttributed\": ";
  appendBytes(out, list->notAttributedDown, list->notAttributedUp);
  out += ", \"coverage\": " + coverageJson(coverage) + ", \"unavailable\": ";
  out += why ? "\"" + jsonText(why) + "\"" : std::string("null");
  out += "}";
  return out;
}

void processTopRequest(int fd, const Request* request) {
  NameValuePair* params = request->params;
  const char* kindText = getValueForName("kind", params, nullptr);
  int kind = topKindOf(kindText);
  long long from = getTsForName("from", params);
  long long to = getTsForName("to", params);
  int n = getValueNumForName("n", params, TOP_DEFAULT_ITEMS);
  // Tested before the general check so that a time out of range gets the message stating the
  // limits.
  if (from == TS_OUTSIDE || to == TS_OUTSIDE) {
    writeHeadersBadParam(
        fd,
        "processTopRequest, times lie from 1970-01-01 00:00:00 to 9999-12-31 23:59:59 UTC: from=%s, to=%s",
        nullText(getValueForName("from", params, nullptr)),
        nullText(getValueForName("to", params, nullptr)));
    return;
  }
  // A number out of range is refused, not clamped: 0 and 1001 both get a 400, while 1 and 1000
  // pass.
  if (!kind || from == TS_MISSING || to == TS_MISSING || n < 1 || n > TOP_MAX_ITEMS) {
    writeHeadersBadParam(fd, "processTopRequest, param bad/missing kind=%s, from=%s, to=%s, n=%s",
                         nullText(kindText), nullText(getValueForName("from", params, nullptr)),
                         nullText(getValueForName("to", params, nullptr)),
                         nullText(getValueForName("n", params, nullptr)));
    return;
  }
  // Swapped before any read, so from=200 and to=100 is read, measured and reported as 100 to 200.
  if (from > to) std::swap(from, to);
  TopList* list = readTopList(kind, from, to, n);
  if (!list) {
    writeHeadersServerError(fd, "processTopRequest, reading the history failed");
    return;
  }
  int known = 0;
  OwnedText why(readWhoStatus(kind, &known));
  double coverage = getCoverage(getSeenFilterId(nullptr), from, to, getTime());
  std::string out = topJson(list, from, to, coverage, why.get());
  // The text in out is already complete, so the list need not outlive a slow send.
  freeTopList(list);
  writeHeadersOk(fd, MIME_JSON, 1);
  writeText(fd, out.c_str());
}
