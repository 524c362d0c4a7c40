// Who used the traffic of a range: the top applications or remote hosts, what the rest adds up
// to, and for applications what no application's socket carried; what the web server's /top
// and krclient's top mode show.
#pragma once
#include <cstdint>

#include "shared/src/whoHistory.h"

struct TopList {
  int kind;
  WhoRow* items;  // largest first, at most the n asked for
  uint64_t otherDown, otherUp;
  uint64_t notAttributedDown, notAttributedUp;  // 0 for hosts
};

// The kind's top n of the rows ending in (from, to]; null when the read failed.
TopList* readTopList(int kind, int64_t from, int64_t to, int n);
void freeTopList(TopList* list);
// WHO_APP for "app", WHO_HOST for "host", 0 for anything else.
int topKindOf(const char* text);
