#include "webserver/src/handleSummary.h"

#include "webserver/src/http.h"

void processSummaryRequest(int fd) { writeHeadersNotFound(fd, "/summary"); }

void processMobileSummaryRequest(int fd, const Request*) { writeHeadersNotFound(fd, "/m/summary"); }
