// Who used the traffic: the capture's side of the per-application and per-remote-host counts.
// Each pass adds both counters' bytes since the previous pass to the minute's exact bytes per key,
// held in memory; the pass's transaction stores, with the samples, what changed of the minute's
// top keys and other share, so a pass that cannot store leaves it for the next.
#pragma once
#include <cstdint>

struct Adapter;
struct WhoRow;

// Opens the counters; what this computer cannot count is said once in the log.
void startWhoCounting();
// Follows the adapters and takes the counts since the previous pass, for the minute of now.
void countWhoPass(const Adapter* adapters, int64_t now);
// Adds the rows (bytes since the previous pass) to the kind's totals of the minute ending at
// minute, as a pass does with the counters' rows.
void holdWhoRows(int kind, int64_t minute, const WhoRow* rows);
// The held rows, inside the caller's transaction; 1, or 0 on failure (the rows stay held).
int storeWhoHeld(int64_t now);
// After the transaction that stored them committed.
void clearWhoHeld();
int whoHeldCount();
void stopWhoCounting();
