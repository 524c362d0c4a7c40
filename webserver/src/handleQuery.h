// Totals of chosen filters over a range of time, grouped, as JSON or as a CSV download.
#pragma once
#include "webserver/src/httpRequest.h"

void processQueryRequest(int fd, const Request* request);
