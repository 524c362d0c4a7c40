// Usage alerts: listing, status, and (with the admin flag) creating, changing and deleting.
#pragma once
#include "shared_client/src/alert.h"
#include "webserver/src/httpRequest.h"

void processAlertRequest(int fd, const Request* request, int allowAdmin);
// The status object of one alert at now, as the status action writes it for each alert.
void writeAlertStatusToJson(int fd, const Alert* alert, long long now);
