// The live monitor: recent samples as JSON for the browser, and the small-screen monitor page.
#pragma once
#include "webserver/src/httpRequest.h"

void processMonitorRequest(int fd, const Request* request);
void processMobileMonitorRequest(int fd, const Request* request);
