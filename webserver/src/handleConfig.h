// The configuration script of the browser pages, and changes to the web settings.
#pragma once
#include "webserver/src/httpRequest.h"

void processConfigRequest(int fd, const Request* request, int allowAdmin);
