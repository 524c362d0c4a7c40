// A peer's answer to a sync request, read and checked whole before the database is touched:
// its filter lines, then its samples, each of which must be one this computer could have made.
#pragma once

#include <stdio.h>

#include <climits>
#include <set>
#include <unordered_set>

#include "krsync/src/peerConnection.h"
#include "shared/src/common.h"
#include "shared/src/data.h"
#include "shared/src/filter.h"
#include "shared/src/platform.h"

// One sample of an answer as it waits in the staging file.
struct StagedRow {
  long long ts;
  long long dr;
  int fl;
  unsigned long long vl;
};

// What a response held, read and checked whole before the database is touched. The samples
// wait in an unnamed temporary file, so krsync's memory stays flat whatever the answer's size.
struct SyncResponse {
  FilterList filters;
  Filter* lastFilter = nullptr;
  int filterCount = 0;
  std::unordered_set<int> remoteIds;
  FilePtr rows;
  long long rowCount = 0;
  long long maxTs = 0;
  long long minNonHourTs = LLONG_MAX;  // the oldest sample that is not an hour row
  int newestMayGrow = 0;               // a 1-second sample is among the newest, so more may come
  int reachesAsked = 0;                // a merged sample may hold bytes at or before the time asked
  int reachesAskedOverSeconds = 0;     // the same, when a second may lie on the time asked
  std::set<long long> secondsOnHours;  // hour boundaries that 1-second samples end on
  int whole = 0;                       // the body had the length its headers declared
};

// Reads the filter lines and then the data lines up to the end of the body, checking each; any
// failure leaves the response unused. More than maxFilters filter lines fail the answer.
// 1 the whole answer was read, 0 it failed; -1 an answer to a request from the recent (level 1)
// or the tail point (level 2) holds a merged sample that reaches back past that point, which
// the rest of it cannot mend, so it is not read further.
int readResponse(LineReader* reader, const char* hostId, long long asked, int level, int maxFilters,
                 SyncResponse* response);
Filter* parseFilterRow(const char* line, const char* hostId);
Data* parseDataRow(const char* line);
// A sample is stored only when it could be real: it ends after 2000-01-01 and at most a day
// ahead of this computer's clock, after the time asked for, lasts 1 to 3600 seconds and counts
// at most 2^53 bytes (so no sum of a few of them can overflow). Anything else would stop the
// local compression or poison every total of the host.
#define SYNC_OLDEST_TS 946684800
#define SYNC_FUTURE_SEC 86400
#define SYNC_MAX_VL 9007199254740992ULL
int sampleIsAcceptable(const Data* row, long long asked, long long now);
// Whether a merged sample (ending at ts, lasting dr) above point may hold bytes from at or
// below it; secondOnPoint 0 when no 1-second sample ends on point.
int sampleReachesBelow(long long ts, long long dr, long long point, int secondOnPoint);
