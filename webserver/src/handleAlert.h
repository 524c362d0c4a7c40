// Usage alerts: listing, status, and (with the admin flag) creating, changing and deleting.
#pragma once
#include "webserver/src/httpRequest.h"

void processAlertRequest(int fd, const Request* request, int allowAdmin);
