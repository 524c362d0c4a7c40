// How much of a range the capture was counting, and the stretches it missed, as JSON for the
// browser's views; the coverage members that the other endpoints add to their answers.
#pragma once
#include <string>

#include "shared_client/src/clientCoverage.h"
#include "webserver/src/httpRequest.h"

// A coverage fraction as a JSON value: the number, or null when it is not known.
std::string coverageJson(double coverage);
// The stretches as a JSON list of {"start": s, "end": e, "missing": n} objects.
void appendGapsJson(std::string& out, const CoverageGap* gaps);

// /coverage?from=&to=[&fl=]: the coverage of (from, to] of the host of filter fl (this computer
// without one) and its missed stretches.
void processCoverageRequest(int fd, const Request* request);
