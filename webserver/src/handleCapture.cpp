#include "webserver/src/handleCapture.h"

#include <algorithm>
#include <memory>
#include <string>

#include "shared/src/captureState.h"
#include "shared/src/clientFilter.h"
#include "shared/src/common.h"
#include "shared/src/time.h"
#include "shared_client/src/clientUtil.h"
#include "webserver/src/endpointText.h"
#include "webserver/src/http.h"

namespace {

// The newest sample of this computer's filters; samples synchronised from other hosts may be
// newer and say nothing about this capture.
long long newestLocalSample() {
  FilterList filters(readFilters());
  long long newest = 0;
  for (const Filter* f = filters.get(); f; f = f->next) {
    if (f->host || f->id <= 0) continue;
    TsBoundsPtr bounds(calcTsBounds(f->id));
    if (bounds) newest = std::max<long long>(newest, bounds->max);
  }
  return newest;
}

void appendCount(std::string& out, const char* name, long long value) {
  if (value < 0) {
    appendf(out, "\"%s\" : null", name);
  } else {
    appendf(out, "\"%s\" : %lld", name, value);
  }
}

}  // namespace

// "running" and "lastSeen" are null when the capture keeps no record (an older capture, or
// one that never ran on this database). Each adapter lists the filters counted on it with the
// backend that counts each; an older capture lists none.
void processCaptureRequest(int fd) {
  writeHeadersOk(fd, MIME_JSON, 1);
  long long now = getTime();
  CaptureStateList states(readCaptureState());
  long long lastSeen = 0;
  std::string adapters = "[";
  for (const CaptureState* s = states.get(); s; s = s->next) {
    if (s != states.get()) adapters += ", ";
    adapters += "{\"adapter\" : \"" + jsonText(s->adapter) + "\", \"backend\" : \"" +
                jsonText(s->backend) + "\", ";
    appendCount(adapters, "packets", s->packets);
    adapters += ", ";
    appendCount(adapters, "drops", s->drops);
    appendf(adapters, ", \"updated\" : %lld, \"filters\" : [", s->updated);
    for (const CaptureFilterState* f = s->filters; f; f = f->next) {
      appendf(adapters, "%s{\"fl\" : %d, \"backend\" : \"%s\"}", f == s->filters ? "" : ", ",
              f->filter, jsonText(f->backend).c_str());
    }
    adapters += "]}";
    lastSeen = std::max(lastSeen, s->updated);
  }
  adapters += "]";
  std::string out;
  appendf(out, "{\"serverTime\" : %lld, ", now);
  if (states) {
    appendf(out, "\"running\" : %d, \"lastSeen\" : %lld, ", captureIsRunning(now), lastSeen);
  } else {
    out += "\"running\" : null, \"lastSeen\" : null, ";
  }
  appendf(out, "\"newest\" : %lld, \"adapters\" : %s}", newestLocalSample(), adapters.c_str());
  writeText(fd, out.c_str());
}
