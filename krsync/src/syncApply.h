// The apply step of a sync: the answer staged in temporary tables before the write lock, then,
// inside the caller's write transaction, the host's filters mapped to local copies and its
// local samples made equal to the answer's, with the stored totals changed per bucket.
#pragma once

#include "krsync/src/syncAnswer.h"

struct RemoteFilter {
  int remoteId;
  int localId;
  RemoteFilter* next;
};

RemoteFilter* allocRemoteFilter(int localId, int remoteId);
void appendRemoteFilter(RemoteFilter** list, RemoteFilter* item);
void freeRemoteFilters(RemoteFilter* list);
int getLocalId(const RemoteFilter* list, int remoteId);
int getLocalFilter(const Filter* remoteFilter);
void removeDataForDeletedFiltersFromThisHost(const char* hostId, const RemoteFilter* mapping);

// Stages the answer in a transaction of its own that writes only the temporary tables, so that
// it takes no lock another program waits for; 1 on success.
int stageAnswer(const SyncResponse& response);
// Stores the staged answer inside the open write transaction: filters mapped, obsolete filters
// removed, the host's samples above asked made equal to the answer's and its points moved
// (level as moveSyncPoints takes it); *rowCount the rows inserted. 1 on success.
int applyResponse(const char* hostId, long long asked, int level, const SyncResponse& response,
                  int* rowCount);
// 1 when the answer lists a filter without a local copy yet (new on the host, or its copy
// removed here): its samples at or below the tail point only the whole tail brings.
int listsUncopiedFilter(const SyncResponse& response);
// Logs the filters an answer without a declared length left unlisted (their local copies are
// kept), once the host's line has ended, and forgets them.
void logUnlistedFilters(const char* hostId);
// Forgets them without a word, after a failed host.
void forgetUnlistedFilters();
