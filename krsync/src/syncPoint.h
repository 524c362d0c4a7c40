// Where each sync of a host starts: the sync point below which the host's samples are hour rows
// only, the tail point above which the previous sync fetched them, and the recent point between
// the two; kept as settings per host and moved by every stored answer.
#pragma once

#include <vector>

#include "krsync/src/syncAnswer.h"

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
// Which of the host's points ts is: 0 the sync point, 1 the recent point, 2 the tail point, -1
// none of them (another writer changed the host meanwhile).
int pointLevel(const char* hostId, long long ts);
// The points a sync may ask from, newest first: the tail point, the recent point and last the
// sync point; one that a local merge has crossed since the previous sync is left out.
std::vector<long long> requestPoints(const char* hostId);
// Moves the host's points after the answer to a request from asked was stored: one from the
// sync point (level 0) all three, one from the recent point (level 1) that one and the tail
// point, one from the tail point (level 2) only that. 1 on success.
int moveSyncPoints(const char* hostId, long long asked, int level, const SyncResponse& response);
