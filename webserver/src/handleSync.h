// This computer's filters and its samples newer than a given time, for another computer's sync.
#pragma once
#include "webserver/src/httpRequest.h"

void processSyncRequest(int fd, const Request* request);
