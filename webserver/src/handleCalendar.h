// The server's calendar for the browser: the zone every day, month and year is cut in, today's
// date there, and the buckets of a range of days, so that the browser computes no boundaries of
// its own.
#pragma once
#include "webserver/src/httpRequest.h"

// At most this many bucket ends in one answer (two years and more of hours).
#define CALENDAR_MAX_ENDS 20000

// /calendar[?from=yyyy-mm-dd&to=yyyy-mm-dd&group=g]: the zone, now and today; with a range also
// its first second, the start of its last day (the to of /query), its end, and its buckets up to
// the one that holds now: the start of the first and the end of each.
void processCalendarRequest(int fd, const Request* request);
