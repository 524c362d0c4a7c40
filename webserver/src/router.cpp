// The router: refuses methods other than GET, finds the handler a path names (the static files
// when none does) and lets it answer once the request guard has passed the request.
#include <cstring>
#include <memory>

#include "shared/src/common.h"
#include "shared/src/db.h"
#include "shared/src/nameValuePair.h"
#include "webserver/src/handleAlert.h"
#include "webserver/src/handleCalendar.h"
#include "webserver/src/handleCapture.h"
#include "webserver/src/handleConfig.h"
#include "webserver/src/handleCoverage.h"
#include "webserver/src/handleExport.h"
#include "webserver/src/handleFile.h"
#include "webserver/src/handleFilter.h"
#include "webserver/src/handleMetrics.h"
#include "webserver/src/handleMonitor.h"
#include "webserver/src/handleQuery.h"
#include "webserver/src/handleRss.h"
#include "webserver/src/handleSummary.h"
#include "webserver/src/handleSync.h"
#include "webserver/src/http.h"
#include "webserver/src/requestGuard.h"

namespace {

struct Route {
  const char* path;
  void (*handler)(int fd, const Request* request, int allowAdmin);
  int openAcrossSites;  // the feed, which readers and other sites' pages may fetch
};

const NameValuePair aboutSubs = {const_cast<char*>("version"), const_cast<char*>(KAVRIN_VERSION),
                                 nullptr};

// The named routes, compared whole and case-sensitively in this order.
const Route routes[] = {
    {"/monitor", [](int fd, const Request* r, int) { processMonitorRequest(fd, r); }, 0},
    {"/summary", [](int fd, const Request*, int) { processSummaryRequest(fd); }, 0},
    {"/query", [](int fd, const Request* r, int) { processQueryRequest(fd, r); }, 0},
    {"/coverage", [](int fd, const Request* r, int) { processCoverageRequest(fd, r); }, 0},
    {"/calendar", [](int fd, const Request* r, int) { processCalendarRequest(fd, r); }, 0},
    {"/sync", [](int fd, const Request* r, int) { processSyncRequest(fd, r); }, 0},
    {"/config", [](int fd, const Request* r, int admin) { processConfigRequest(fd, r, admin); }, 0},
    {"/export", [](int fd, const Request*, int) { processExportRequest(fd); }, 0},
    {"/alert", [](int fd, const Request* r, int admin) { processAlertRequest(fd, r, admin); }, 0},
    {"/rss.xml", [](int fd, const Request* r, int) { processRssRequest(fd, r); }, 1},
    {"/m/monitor", [](int fd, const Request* r, int) { processMobileMonitorRequest(fd, r); }, 0},
    {"/m/summary", [](int fd, const Request* r, int) { processMobileSummaryRequest(fd, r); }, 0},
    {"/m/about", [](int fd, const Request* r, int) { processFileRequest(fd, r, &aboutSubs); }, 0},
    // Prometheus sends no cross-site headers; the counts are no page's business either.
    {"/metrics", [](int fd, const Request*, int) { processMetricsRequest(fd); }, 0},
    {"/capture", [](int fd, const Request*, int) { processCaptureRequest(fd); }, 0},
    {"/filter", [](int fd, const Request* r, int admin) { processFilterRequest(fd, r, admin); }, 0},
};

const Route* findRoute(const char* path) {
  for (const Route& route : routes) {
    if (strcmp(route.path, path) == 0) return &route;
  }
  return nullptr;
}

void answerNotAllowed(int fd, const char* method) {
  writeHeadersNotAllowed(fd, method);
  writeHeader(fd, "Allow", "GET");
  writeEndOfHeaders(fd);
}

}  // namespace

void processRequest(int fd, char* requestText, int allowAdmin) {
  clearWriteFailed();
  RequestPtr request(parseRequest(requestText));
  if (strcmp(request->method, "GET") != 0) {
    answerNotAllowed(fd, request->method);
    return;
  }
  const Route* route = findRoute(request->path);
  bool useDb = route || strcmp(request->path, "/") == 0;
  if (useDb) openKeptDb();
  // A request to a foreign host name, another site's read of anything but the static files and
  // the feed, and another site's change are refused here, before any handler runs.
  int admin = guardRequest(fd, request.get(), allowAdmin, route ? route->openAcrossSites : 1);
  if (admin >= 0 && route) {
    route->handler(fd, request.get(), admin);
  } else if (admin >= 0) {
    processFileRequest(fd, request.get(), nullptr);
  }
  flushHead(fd);
  if (useDb) endDbUse();
}
