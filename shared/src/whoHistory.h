// The history of who used the traffic: each application's and each remote host's bytes down and
// up per minute while minute rows are kept, then per hour for ever. Every interval keeps its top
// N keys of a kind; the rest is summed under WHO_OTHER_KEY, so a year of hours holds at most
// N x 8,760 rows per kind. The capture writes its rows inside the pass's transaction, and the
// compressor merges the minutes into hours with the other tiers, in its own transaction.
#pragma once
#include <cstdint>
#include <vector>

enum { WHO_APP = 1, WHO_HOST = 2 };

// The key of what the top N of an interval left out, and, for applications, of the adapters'
// bytes no application's socket carried (the kernel's own replies, forwarded packets). Neither
// is the key of an application (a path from the root) or of a host (an address).
#define WHO_OTHER_KEY "(other)"
#define WHO_NOT_ATTRIBUTED_KEY "(not attributed)"

struct WhoRow {
  char* key;
  char* name;  // an application's readable name; null for hosts and the two shares above
  uint64_t down;
  uint64_t up;
  WhoRow* next;
};
WhoRow* allocWhoRow(const char* key, const char* name, uint64_t down, uint64_t up);
void freeWhoRows(WhoRow* list);
// Chains the rows, largest total first, and returns the first.
WhoRow* chainLargestFirst(std::vector<WhoRow*>* rows);

// The cap.top_items setting: how many keys of a kind each interval keeps.
int readWhoTopItems();
// Makes the table when it is missing; 1 when it is there.
int ensureWhoTable();
// The end of the minute that holds second ts, as the minute rows of the samples have it.
int64_t whoMinuteOf(int64_t ts);
// Adds the rows to the kind's minute ending at minute, inside the caller's transaction; 1, or 0
// on failure.
int addWhoMinute(int kind, int64_t minute, const WhoRow* rows);
// Sets each row's key of the kind's minute ending at minute to the row's bytes (a name left null
// keeps the stored one), inside the caller's transaction; 1, or 0 on failure.
int setWhoMinute(int kind, int64_t minute, const WhoRow* rows);
// Deletes the key's row of the kind's minute ending at minute; 1, or 0 on failure.
int dropWhoMinuteKey(int kind, int64_t minute, const char* key);
// The rows stored for the kind's minute ending at minute, in no order; null for none. *ok is 0
// when the read failed.
WhoRow* readWhoMinute(int kind, int64_t minute, int* ok);
// Keeps the top keep keys of each of the kind's minutes that end after after and before before,
// summing the others into WHO_OTHER_KEY; 1, or 0 on failure.
int trimWhoMinutes(int kind, int64_t after, int64_t before, int keep);
// Merges the minute rows that end at or before keepTs into their hours, keeping the top keep
// keys of each hour, inside the caller's transaction; 1, or 0 on failure.
int compressWhoMinutes(int64_t keepTs, int keep);

// What the capture said at its start about counting the kind: null when it counts it, else the
// reason it cannot ("per-application counting needs cgroup v2 and the bpf capability"). Stored
// in the kind's row of length 0; 1, or 0 on failure.
int storeWhoStatus(int kind, const char* why);
// That reason (free with free()); null when the kind is counted or no capture said anything.
// *known is 0 when no capture said anything.
char* readWhoStatus(int kind, int* known);

// The sums per key of the kind's rows that end in (from, to], largest first, the two shares
// above included under their keys; null for none. *ok is 0 when the read failed.
WhoRow* sumWhoRange(int kind, int64_t from, int64_t to, int* ok);
