// The sync client: asks a remote web server for its filters and for its samples above the
// host's sync point, and makes the local copy of them equal to the host's, under local filter
// rows that carry the host's identifier.
#pragma once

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
// Reads one answer on the connected socket and stores it; 1 when it was stored.
int parseData(int socket, const char* hostId, long long ts, int* rowCount);
