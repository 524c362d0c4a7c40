// The RSS feed of recent totals and alert states, served from its template.
#pragma once
#include "webserver/src/httpRequest.h"

void processRssRequest(int fd, const Request* request);
