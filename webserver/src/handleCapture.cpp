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
int newestLocalSample() {
  FilterList filters(readFilters());
  int newest = 0;
  for (const Filter* f = filters.get(); f; f = f->next) {
    if (f->host || f->id <= 0) continue;
    TsBoundsPtr bounds(calcTsBounds(f->id));
    if (bounds) newest = std::max(newest, static_cast<int>(bounds->max));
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
  int now = getTime();
  CaptureStateList states(readCaptureState());
  int lastSeen = 0;
  std::string adapters = "[";
  for (const CaptureState* s = states.get(); s; s = s->next) {
    if (s != states.get()) adapters += ", ";
    adapters += "{\"adapter\" : \"" + jsonText(s->adapter) + "\", \"backend\" : \"" +
                jsonText(s->backend) + "\", ";
    appendCount(adapters, "packets", s->packets);
    adapters += ", ";
    appendCount(adapters, "drops", s->drops);
    appendf(adapters, ", \"updated\" : %d, \"filters\" : [", s->updated);
    for (const CaptureFilterState* f = s->filters; f; f = f->next) {
      appendf(adapters, "%s{\"fl\" : %d, \"backend\" : \"%s\"}", f == s->filters ? "" : ", ",
              f->filter, jsonText(f->backend).c_str());
    }
    adapters += "]}";
    lastSeen = std::max(lastSeen, s->updated);
  }
  adapters += "]";
  std::string out;
  appendf(out, "{\"serverTime\" : %d, ", now);
  if (states) {
    appendf(out, "\"running\" : %d, \"lastSeen\" : %d, ", captureIsRunning(now), lastSeen);
  } else {
    out += "\"running\" : null, \"lastSeen\" : null, ";
  }
  appendf(out, "\"newest\" : %d, \"adapters\" : %s}", newestLocalSample(), adapters.c_str());
  writeText(fd, out.c_str());
}
