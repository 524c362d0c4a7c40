#include "webserver/src/handleCalendar.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "shared/src/common.h"
#include "shared/src/nameValuePair.h"
#include "shared/src/time.h"
#include "shared_client/src/clientQuery.h"
#include "webserver/src/endpointText.h"
#include "webserver/src/http.h"

namespace {

// The local midnight starting a "yyyy-mm-dd" date; -1 for any other text and for a day that does
// not start between 1970 and the end of 9999.
long long dayStartOf(const char* text) {
  if (!text || strlen(text) != 10) return -1;
  for (int i = 0; i < 10; i++) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if ((i == 4 || i == 7) ? text[i] != '-' : !digit) return -1;
  }
  int year, month, day;
  if (sscanf(text, "%4d-%2d-%2d", &year, &month, &day) != 3) return -1;
  long long start = getLocalDayStartForDate(year, month, day);
  return tsIsInRange(start) ? start : -1;
}

// The ends of the buckets from from on, the last one holding the earlier of end and now (a range
// that starts after now has none), and the start of the first; of a longer list the latest
// CALENDAR_MAX_ENDS.
void appendBuckets(std::string& out, long long from, long long end, int group, long long now) {
  std::vector<long long> ends;
  for (long long start = from; start < end && start < now;) {
    long long next = group == GROUP_TOTAL ? end : std::min(getBucketEnd(group, start), end);
    if (next <= start) break;
    ends.push_back(next);
    start = next;
  }
  size_t skipped = ends.size() > CALENDAR_MAX_ENDS ? ends.size() - CALENDAR_MAX_ENDS : 0;
  appendf(out, "\"first\": %lld, \"ends\": [", skipped ? ends[skipped - 1] : from);
  for (size_t i = skipped; i < ends.size(); i++)
    appendf(out, "%s%lld", i > skipped ? "," : "", ends[i]);
  out += "]";
}

}  // namespace

void processCalendarRequest(int fd, const Request* request) {
  NameValuePair* params = request->params;
  const char* fromText = getValueForName("from", params, nullptr);
  const char* toText = getValueForName("to", params, nullptr);
  int group = getValueNumForName("group", params, -1);
  long long from = dayStartOf(fromText);
  long long to = dayStartOf(toText);
  bool range = fromText || toText || group != -1;
  if (range && (from == -1 || to == -1 || group < GROUP_HOURS || group > GROUP_TOTAL)) {
    writeHeadersBadParam(fd, "processCalendarRequest, param bad/missing from=%s, to=%s, group=%s",
                         nullText(fromText), nullText(toText),
                         nullText(getValueForName("group", params, nullptr)));
    return;
  }
  long long now = getTime();
  char today[16];
  toDate(today, now);
  std::string out = "{\"zone\": \"" + jsonText(getTimeZoneName()) + "\"";
  appendf(out, ", \"now\": %lld, \"today\": \"%s\"", now, today);
  if (range) {
    if (from > to) std::swap(from, to);
    long long end = getNextLocalDayForTs(to);
    appendf(out, ", \"from\": %lld, \"to\": %lld, \"end\": %lld, ", from, to, end);
    appendBuckets(out, from, end, group, now);
  }
  out += "}";
  writeHeadersOk(fd, MIME_JSON, 1);
  writeText(fd, out.c_str());
}
