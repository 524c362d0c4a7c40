#include "webserver/src/handleMonitor.h"

#include "webserver/src/http.h"

void processMonitorRequest(int fd, const Request*) { writeHeadersNotFound(fd, "/monitor"); }

void processMobileMonitorRequest(int fd, const Request*) { writeHeadersNotFound(fd, "/m/monitor"); }
