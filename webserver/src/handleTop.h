// /top?kind=app|host&from=TS&to=TS[&n=N]: who used the traffic of (from, to], largest first.
#pragma once
#include <cstdint>
#include <string>

#include "shared_client/src/clientTop.h"
#include "webserver/src/httpRequest.h"

// The answer's JSON for a list read from the history, with the range and its coverage, and,
// when the kind is not counted here, the reason (null otherwise).
std::string topJson(const TopList* list, int64_t from, int64_t to, double coverage,
                    const char* why);
void processTopRequest(int fd, const Request* request);
