// Today's, this month's, this year's and all-time totals as JSON, and the small-screen summary.
#pragma once
#include "webserver/src/httpRequest.h"

void processSummaryRequest(int fd);
void processMobileSummaryRequest(int fd, const Request* request);
