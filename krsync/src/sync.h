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
};

int syncWithHost(const char* host, const char* hostId, int port);
int doConnect(const char* host, const char* hostId, int port);
int getMaxTsForHost(const char* hostId);
// Where the next sync of the host starts: the kept sync point, or the newest local sample of
// the host when it has none yet.
int getSyncPoint(const char* hostId);
int sendRequest(int socket, int ts, const char* host, int port);
int parseData(int socket, const char* hostId, int ts, int* rowCount);
// 1 a line (with its CR LF when it had one, and a terminating zero), 0 a clean end of the
// stream, -1 a failed or timed-out receive.
int readLine(LineReader* reader, char* buffer);
int httpHeadersOk(LineReader* reader);
Filter* parseFilterRow(const char* line, const char* hostId);
Data* parseDataRow(const char* line);
int getLocalFilter(const Filter* remoteFilter);
void removeDataForDeletedFiltersFromThisHost(const char* hostId, const RemoteFilter* mapping);
int startsWith(const char* text, const char* prefix);
// Only tests shorten the receive timeout.
void setReceiveTimeout(int seconds);
