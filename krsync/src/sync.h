// The sync client: asks a remote web server for its filters and for its samples above the
// host's sync point, and makes the local copy of them equal to the host's, under local filter
// rows that carry the host's identifier.
#pragma once

#include "shared/src/data.h"
#include "shared/src/filter.h"

#define SYNC_LINE_MAX 128                  // characters of one line, without the terminator
#define SYNC_LINE_BUF (SYNC_LINE_MAX + 2)  // a line buffer: the line, a spare byte, the zero
#define SYNC_RECV_TIMEOUT_SEC 30
#define SYNC_CONTENT_TYPE "application/vnd.fenwork.kavrin-sync"

struct RemoteFilter {
  int remoteId;
  int localId;
  RemoteFilter* next;
};

RemoteFilter* allocRemoteFilter(int localId, int remoteId);
void appendRemoteFilter(RemoteFilter** list, RemoteFilter* item);
void freeRemoteFilters(RemoteFilter* list);
int getLocalId(const RemoteFilter* list, int remoteId);

// Buffered receiving on a connected socket; every receive waits at most the receive timeout.
// Once the headers declared the body's length, the body ends after that many bytes.
struct LineReader {
  int socket;
  char buffer[4096];
  int start;
  int end;
  int inBody;
  int hasLength;
  long long length;    // the declared length of the body
  long long bodyRead;  // bytes of the body taken so far
  long long taken;     // bytes of the whole answer taken so far
};

// What one host's sync may cost, from the settings krsync.max_answer_mb (default 256),
// krsync.max_filters (256) and krsync.max_seconds (300); a missing or non-positive setting
// means its default. A host that goes past one fails with the database unchanged.
struct SyncLimits {
  long long maxAnswerBytes;
  int maxFilters;
  int maxSeconds;
};
void readSyncLimits(SyncLimits* limits);

int syncWithHost(const char* host, const char* hostId, int port);
int doConnect(const char* host, const char* hostId, int port);
long long getMaxTsForHost(const char* hostId);
// Where the next sync of the host starts: the kept sync point, or the newest local sample of
// the host when it has none yet.
long long getSyncPoint(const char* hostId);
// The point above which the previous sync fetched the host's samples, -1 when there is none.
long long getTailPoint(const char* hostId);
// The hour boundary below the newest sample at the previous sync that asked from the recent or
// the sync point, -1 when there is none.
long long getRecentPoint(const char* hostId);
// 1 when a merged local sample of the host above point may hold bytes from at or below it;
// secondOnPoint 0 when no 1-second sample of the host ends on point.
int localRowsReachBelow(const char* hostId, long long point, int secondOnPoint);
int sendRequest(int socket, long long ts, const char* host, int port);
int parseData(int socket, const char* hostId, long long ts, int* rowCount);
// 1 a line (with its CR LF when it had one, and a terminating zero), 0 a clean end of the
// stream, -1 a failed or timed-out receive.
int readLine(LineReader* reader, char* buffer);
int httpHeadersOk(LineReader* reader);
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
int getLocalFilter(const Filter* remoteFilter);
void removeDataForDeletedFiltersFromThisHost(const char* hostId, const RemoteFilter* mapping);
int startsWith(const char* text, const char* prefix);
// Only tests shorten the receive timeout.
void setReceiveTimeout(int seconds);
