#include "capture/src/heldSamples.h"

#include <map>
#include <tuple>

#include "shared/src/time.h"

namespace {

// Ordered by end time first, so the oldest are merged and stored first.
using Key = std::tuple<long long, long long, int>;  // ts, dr, fl
std::map<Key, uint64_t> held;

}  // namespace

void holdSample(long long ts, long long dr, uint64_t vl, int fl) { held[Key(ts, dr, fl)] += vl; }

void mergeHeldSamples(long long now) {
  const long long cutoff = now - HELD_SECONDS_LIMIT;
  for (auto at = held.begin(); at != held.end() && std::get<0>(at->first) <= cutoff;) {
    const auto [ts, dr, fl] = at->first;
    if (dr != 1) {
      ++at;
      continue;
    }
    // A second ending on a boundary is the last of the minute that ends there.
    const long long minute = getNextMinForTs(ts - 1);
    const uint64_t vl = at->second;
    at = held.erase(at);
    held[Key(minute, 60, fl)] += vl;
  }
}

void dropHeldSamples(int fl) {
  for (auto at = held.begin(); at != held.end();) {
    at = std::get<2>(at->first) == fl ? held.erase(at) : std::next(at);
  }
}

void clearHeldSamples() { held.clear(); }

int heldSampleCount() { return static_cast<int>(held.size()); }

Data* copyHeldSamples() {
  Data* list = nullptr;
  Data** tail = &list;
  for (const auto& [key, vl] : held) {
    Data* row = allocData();
    std::tie(row->ts, row->dr, row->fl) = key;
    row->vl = vl;
    *tail = row;
    tail = &row->next;
  }
  return list;
}
