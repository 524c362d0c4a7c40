#include "webserver/src/handleMetrics.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "shared/src/captureState.h"
#include "shared/src/clientFilter.h"
#include "shared/src/common.h"
#include "shared/src/db.h"
#include "shared/src/filter.h"
#include "shared/src/textEscape.h"
#include "shared/src/time.h"
#include "shared/src/whoHistory.h"
#include "shared_client/src/alert.h"
#include "shared_client/src/alertWindow.h"
#include "shared_client/src/clientAlert.h"
#include "shared_client/src/clientSummary.h"
#include "shared_client/src/clientUtil.h"
#include "webserver/src/http.h"

#define METRICS_MIME "text/plain; version=0.0.4; charset=utf-8"
// The applications listed by name; the others are summed as APP_OTHER_LABEL.
#define METRICS_TOP_APPS 20
#define APP_OTHER_LABEL "other"

namespace {

void appendFamily(std::string& out, const char* name, const char* type, const char* help) {
  appendf(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

struct Label {
  const char* name;
  const char* value;
};

template <size_t N>
std::string labelSet(const Label (&labels)[N]) {
  std::string out = "{";
  for (size_t i = 0; i < N; i++) {
    if (i) out += ",";
    out += labels[i].name;
    out += "=\"";
    appendLabelValue(out, labels[i].value);
    out += "\"";
  }
  return out + "}";
}

void appendSample(std::string& out, const char* name, const std::string& labels, uint64_t value) {
  appendf(out, "%s%s %llu\n", name, labels.c_str(), static_cast<unsigned long long>(value));
}

// Every filter once, keyed by its name and host only: a description edited later keeps the
// byte series, and only the info series that carries the description changes.
void appendFilterFamilies(std::string& out) {
  FilterList filters(readFilters());
  DataOwner totals(calcTotals(0));
  std::string bytes, lastSample, info;
  std::set<std::string> seen;
  for (const Filter* f = filters.get(); f; f = f->next) {
    const char* host = f->host ? f->host : "";
    std::string labels = labelSet({Label{"filter", f->name}, Label{"host", host}});
    if (!seen.insert(labels).second) continue;
    appendSample(bytes, "kavrin_filter_bytes_total", labels,
                 getValueForFilterId(totals.get(), f->id));
    TsBoundsPtr bounds(calcTsBounds(f->id));
    if (bounds)
      appendSample(lastSample, "kavrin_filter_last_sample_timestamp_seconds", labels,
                   static_cast<uint64_t>(bounds->max));
    appendSample(
        info, "kavrin_filter_info",
        labelSet({Label{"filter", f->name}, Label{"host", host}, Label{"description", f->desc}}),
        1);
  }
  appendFamily(out, "kavrin_filter_bytes_total", "counter",
               "Bytes counted by the packet filter, all stored history.");
  out += bytes;
  appendFamily(out, "kavrin_filter_last_sample_timestamp_seconds", "gauge",
               "End of the newest sample stored for the packet filter.");
  out += lastSample;
  appendFamily(out, "kavrin_filter_info", "gauge", "The packet filter's description.");
  out += info;
}

void appendAlertFamilies(std::string& out, long long now) {
  AlertList alerts(getAlerts());
  FilterList filters(readFilters());
  std::string limits, windows, forecasts;
  for (const Alert* a = alerts.get(); a; a = a->next) {
    const Filter* f = getFilterFromId(filters.get(), a->filter);
    std::string id = std::to_string(a->id);
    std::string labels = labelSet(
        {Label{"alert", a->name}, Label{"filter", f ? f->name : ""}, Label{"id", id.c_str()}});
    AlertWindow w;
    int hasWindow = getAlertWindow(a, now, &w);
    appendSample(limits, "kavrin_alert_limit_bytes", labels, a->amount);
    appendSample(windows, "kavrin_alert_window_bytes", labels, w.current);
    // No sample while the forecast lacks a day of history: a scrape then reads it as absent.
    if (hasWindow && w.windowEnd && w.forecastKnown)
      appendSample(forecasts, "kavrin_alert_forecast_bytes", labels, w.forecast);
  }
  appendFamily(out, "kavrin_alert_limit_bytes", "gauge", "The alert's limit for its window.");
  out += limits;
  appendFamily(out, "kavrin_alert_window_bytes", "gauge",
               "Bytes the alert has counted in its current window.");
  out += windows;
  appendFamily(out, "kavrin_alert_forecast_bytes", "gauge",
               "Bytes the alert is expected to have counted when its window ends.");
  out += forecasts;
}

// The adapters are listed only while the capture runs: a stopped capture counts on none. The
// time of its last state is given wherever a capture ever kept one, so a rule can tell a
// capture that stopped from a computer that runs none.
void appendCaptureFamilies(std::string& out, long long now) {
  const int running = captureIsRunning(now);
  appendFamily(out, "kavrin_capture_up", "gauge",
               "1 when a capture wrote its state in the last 5 seconds.");
  appendSample(out, "kavrin_capture_up", "", running ? 1 : 0);
  CaptureStateList states(readCaptureState());
  appendFamily(out, "kavrin_capture_last_seen_timestamp_seconds", "gauge",
               "When the capture last wrote its state; absent where none ever did.");
  long long lastSeen = 0;
  for (const CaptureState* s = states.get(); s; s = s->next)
    lastSeen = std::max(lastSeen, s->updated);
  if (states) appendSample(out, "kavrin_capture_last_seen_timestamp_seconds", "", lastSeen);
  appendFamily(out, "kavrin_capture_backend_info", "gauge",
               "The counting backend of each adapter the running capture has open.");
  for (const CaptureState* s = running ? states.get() : nullptr; s; s = s->next) {
    appendSample(out, "kavrin_capture_backend_info",
                 labelSet({Label{"adapter", s->adapter}, Label{"backend", s->backend}}), 1);
  }
}

// Each application name's bytes down and up in the rows of (from, to]; the other share apart,
// under "other", and what no application carried left out.
std::map<std::string, std::pair<uint64_t, uint64_t>> appBytesByName(int64_t from, int64_t to) {
  std::map<std::string, std::pair<uint64_t, uint64_t>> out;
  int ok = 0;
  WhoRow* rows = sumWhoRange(WHO_APP, from, to, &ok);
  for (const WhoRow* r = rows; r; r = r->next) {
    if (strcmp(r->key, WHO_NOT_ATTRIBUTED_KEY) == 0) continue;
    const bool other = strcmp(r->key, WHO_OTHER_KEY) == 0 || !r->name;
    auto& bytes = out[other ? APP_OTHER_LABEL : r->name];
    bytes.first += r->down;
    bytes.second += r->up;
  }
  freeWhoRows(rows);
  return out;
}

// The applications of the last hour's top, each with all its stored bytes, and the others'
// together: a bounded set of series whatever the number of applications. An application that
// leaves the top moves its bytes into "other"; one that joins takes its own out of it, which a
// scraper reads as a reset of "other".
void appendAppFamily(std::string& out, long long now) {
  auto lastHour = appBytesByName(now - 3600, now);
  lastHour.erase(APP_OTHER_LABEL);
  std::vector<std::pair<uint64_t, std::string>> ranked;
  for (const auto& [name, bytes] : lastHour) ranked.emplace_back(bytes.first + bytes.second, name);
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  if (ranked.size() > METRICS_TOP_APPS) ranked.resize(METRICS_TOP_APPS);
  std::set<std::string> top;
  for (const auto& entry : ranked) top.insert(entry.second);
  std::map<std::string, std::pair<uint64_t, uint64_t>> listed;
  for (const auto& [name, bytes] : appBytesByName(0, INT64_MAX)) {
    auto& into = listed[top.count(name) ? name : APP_OTHER_LABEL];
    into.first += bytes.first;
    into.second += bytes.second;
  }
  listed.emplace(APP_OTHER_LABEL, std::make_pair(0, 0));
  appendFamily(
      out, "kavrin_app_bytes_total", "counter",
      "IP bytes of the application, all stored history; the last hour's top 20, the rest as other.");
  for (const auto& [name, bytes] : listed) {
    appendSample(out, "kavrin_app_bytes_total",
                 labelSet({Label{"app", name.c_str()}, Label{"direction", "down"}}), bytes.first);
    appendSample(out, "kavrin_app_bytes_total",
                 labelSet({Label{"app", name.c_str()}, Label{"direction", "up"}}), bytes.second);
  }
}

}  // namespace

void processMetricsRequest(int fd) {
  const long long now = getTime();
  std::string out;
  // One read transaction: a merge of samples that the compressor commits meanwhile is seen
  // whole or not at all, so the byte counters never dip.
  beginTrans(0);
  appendFilterFamilies(out);
  appendAlertFamilies(out, now);
  appendCaptureFamilies(out, now);
  appendAppFamily(out, now);
  commitTrans();
  writeHeadersOk(fd, METRICS_MIME, 1);
  writeData(fd, out.data(), static_cast<int>(out.size()));
}
