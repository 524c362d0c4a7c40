// The packet filters for the settings page: the list, and with the admin right adding a filter
// of this computer (checked as krdb checks it) and removing one with its samples.
#pragma once
#include "webserver/src/httpRequest.h"

void processFilterRequest(int fd, const Request* request, int allowAdmin);
