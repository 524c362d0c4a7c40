// Who used the traffic: the capture's side of the per-application and per-remote-host counts.
// A reader of its own adds, about once a second, both counters' bytes since its previous read to
// the exact bytes per key of the minute it read them in, held in memory; the pass's transaction
// stores, with the samples, what changed of the minutes' top keys and other shares, so a pass
// that cannot store leaves it for the next.
#pragma once
#include <cstdint>

struct Adapter;
struct WhoRow;

// Opens the counters and starts their reader; what this computer cannot count is said once in
// the log.
void startWhoCounting();
// Opens the counters without a reader: they are read by readWhoCounters only.
void openWhoCounters();
// The counters follow the adapters: those of the list, and only those, are counted from now on.
void countWhoPass(const Adapter* adapters, int64_t now);
// One read of both counters, as the reader does: their bytes since the previous read, for the
// minute of now.
void readWhoCounters(int64_t now);
// Adds the rows (bytes since the previous read) to the kind's totals of the minute ending at
// minute, as a read does with the counters' rows.
void holdWhoRows(int kind, int64_t minute, const WhoRow* rows);
// The held rows, inside the caller's transaction; 1, or 0 on failure (the rows stay held).
int storeWhoHeld(int64_t now);
// After the transaction that stored them committed.
void clearWhoHeld();
int whoHeldCount();
// Stops the reader after a last read, which is stored in a transaction of its own when the
// database can take it, and closes the counters.
void stopWhoCounting();
