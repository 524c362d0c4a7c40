#include "krsync/src/sync.h"

#include <stdio.h>

#include <memory>
#include <vector>

#include "krsync/src/peerConnection.h"
#include "krsync/src/syncAnswer.h"
#include "krsync/src/syncApply.h"
#include "krsync/src/syncPoint.h"
#include "shared/src/common.h"
#include "shared/src/configStore.h"
#include "shared/src/db.h"
#include "shared/src/log.h"
#include "shared/src/sql.h"

namespace {

enum Outcome { kFailed, kLocked, kStored, kNeedsOlderPoint, kNeedsSyncPoint };

// What the current host's sync may cost.
SyncLimits limits = {256LL << 20, 256, 300};

}  // namespace

static int positiveSetting(const char* key, int fallback) {
  int value = getConfigInt(key, 1);
  return value > 0 ? value : fallback;
}

void readSyncLimits(SyncLimits* out) {
  out->maxAnswerBytes = static_cast<long long>(positiveSetting("krsync.max_answer_mb", 256)) << 20;
  out->maxFilters = positiveSetting("krsync.max_filters", 256);
  out->maxSeconds = positiveSetting("krsync.max_seconds", 300);
}

int doConnect(const char* host, const char* hostId, int port) {
  printf("Synchronising with %s [%s]: ", host, hostId);
  statusMsg("Connecting...");
  return openConnection(host, port);
}

// Reads one answer to a request for the samples above ts and stores it. A request from the
// sync point fetches the host's whole tail; one from the recent or the tail point only what
// came after it, which is exact unless a merge on either side has since moved bytes from at or
// below that point to above it: then an older point is needed.
static Outcome fetchAndStore(int socket, const char* hostId, long long ts, int* rowCount) {
  *rowCount = 0;
  auto reader = std::make_unique<LineReader>();
  reader->socket = socket;
  if (!httpHeadersOk(reader.get())) return kFailed;
  SyncResponse response;
  int read =
      readResponse(reader.get(), hostId, ts, pointLevel(hostId, ts), limits.maxFilters, &response);
  if (read < 0) return kNeedsOlderPoint;
  if (!read || !stageAnswer(response)) return kFailed;
  // The answer is stored in one short transaction, so many krsync runs at once take turns at
  // the write lock: each waits for it as long as its host's time allows when that is longer
  // than the connection's busy timeout (a connection told not to wait does not).
  int wait = getBusyWait();
  long long left = peerTimeLeftMs();
  bool longer = wait > 0 && left > wait;
  if (longer) setBusyWait(static_cast<int>(left));
  int begun = tryBeginTrans();
  if (longer) setBusyWait(wait);
  if (begun != 1) {
    rollbackTrans();
    if (begun < 0) {
      statusMsg("The local database stayed locked by another program throughout the wait");
      return kLocked;
    }
    return kFailed;
  }
  int level = pointLevel(hostId, ts);
  if (level < 0) {
    statusMsg("Data for host %s has changed in local database during sync - aborting", hostId);
    rollbackTrans();
    return kFailed;
  }
  if (level > 0 && listsUncopiedFilter(response)) {
    rollbackTrans();
    return kNeedsSyncPoint;
  }
  int secondOnPoint = level == 2;
  if (level > 0 && ((secondOnPoint ? response.reachesAskedOverSeconds : response.reachesAsked) ||
                    localRowsReachBelow(hostId, ts, secondOnPoint))) {
    rollbackTrans();
    return kNeedsOlderPoint;
  }
  if (!applyResponse(hostId, ts, level, response, rowCount)) {
    rollbackTrans();
    *rowCount = 0;
    return kFailed;
  }
  if (!commitTrans()) {
    *rowCount = 0;
    return kFailed;
  }
  return kStored;
}

int parseData(int socket, const char* hostId, long long ts, int* rowCount) {
  return fetchAndStore(socket, hostId, ts, rowCount) == kStored;
}

// A failure is told on a line of its own, below the status that says why.
static void endStatusLine() {
  printf("\n");
  resetStatusMsg();
}

// One request and its answer on a connection of its own.
static Outcome askHost(int socket, const char* host, const char* hostId, int port, long long ts,
                       int* rows) {
  if (!sendRequest(socket, ts, host, port)) {
    endStatusLine();
    printOut(COLOUR_BRIGHT_RED, "Unable to send sync request to %s:%d", host, port);
    return kFailed;
  }
  Outcome outcome = fetchAndStore(socket, hostId, ts, rows);
  if (outcome == kFailed) {
    endStatusLine();
    printOut(COLOUR_BRIGHT_RED, "Unable to parse sync response row");
  }
  if (outcome == kLocked) printOut(COLOUR_BRIGHT_RED, "; nothing of this host was stored");
  return outcome;
}

int syncWithHost(const char* host, const char* hostId, int port) {
  resetStatusMsg();
  readSyncLimits(&limits);
  beginPeerLimits(limits.maxAnswerBytes, limits.maxSeconds);
  std::vector<long long> points = requestPoints(hostId);
  // doConnect answers 0 for a failed connection, which must not close standard input.
  int connected = doConnect(host, hostId, port);
  FdOwner socket(connected > 0 ? connected : -1);
  Outcome outcome = kFailed;
  int rows = 0;
  if (socket.get() <= 0) {
    endStatusLine();
    printOut(COLOUR_BRIGHT_RED, "Failed to connect to %s:%d", host, port);
  } else {
    statusMsg("Connected");
    size_t at = 0;
    outcome = askHost(socket.get(), host, hostId, port, points[at], &rows);
    while ((outcome == kNeedsOlderPoint || outcome == kNeedsSyncPoint) && at + 1 < points.size()) {
      at = outcome == kNeedsSyncPoint ? points.size() - 1 : at + 1;
      // The answer left unread is dropped with its connection, so the host stops sending it.
      socket.reset(-1);
      connected = openConnection(host, port);
      socket.reset(connected > 0 ? connected : -1);
      if (socket.get() <= 0) {
        endStatusLine();
        printOut(COLOUR_BRIGHT_RED, "Failed to connect to %s:%d", host, port);
        outcome = kFailed;
      } else {
        outcome = askHost(socket.get(), host, hostId, port, points[at], &rows);
      }
    }
    // Only another writer moving the sync point meanwhile leaves it wanting an older point.
    if (outcome == kNeedsOlderPoint || outcome == kNeedsSyncPoint) {
      statusMsg("Data for host %s has changed in local database during sync - aborting", hostId);
      endStatusLine();
      printOut(COLOUR_BRIGHT_RED, "Unable to parse sync response row");
      outcome = kFailed;
    }
    if (outcome == kStored) statusMsg("%d new row%s", rows, rows == 1 ? "" : "s");
  }
  printf("\n");
  fflush(stdout);
  int ok = outcome == kStored;
  if (ok) logUnlistedFilters(hostId);
  forgetUnlistedFilters();
  endPeerLimits();
  return ok;
}
