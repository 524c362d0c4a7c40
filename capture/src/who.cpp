#include "capture/src/who.h"

#include <net/if.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "capture/src/adapter.h"
#include "capture/src/appCounter.h"
#include "capture/src/hostCounter.h"
#include "shared/src/configStore.h"
#include "shared/src/log.h"
#include "shared/src/whoHistory.h"

// The hosts and directions the kernel's hash holds.
#define DEFAULT_HOST_SLOTS 16384
// The keys of a kind one minute holds apart in memory, some 100 bytes each; the minute's further
// keys are counted in its other share.
#define MINUTE_KEYS 65536

namespace {

struct Totals {
  std::string name;  // empty: none
  uint64_t down = 0;
  uint64_t up = 0;
  uint64_t sum() const { return down + up; }
  bool operator==(const Totals&) const = default;
};
using Keyed = std::unordered_map<std::string, Totals>;

struct Counted {
  Totals bytes;
  bool queued = false;  // in the minute's candidates for the next stored form
};
using Exact = std::unordered_map<std::string, Counted>;
using Entry = Exact::value_type;

// One kind's minute. The capture holds its exact bytes per key; the database holds its stored
// form: the top keys with their exact bytes, the rest summed under WHO_OTHER_KEY. Each store
// writes only the rows of the stored form that changed, so a pass costs the top keys' rows and
// not one per key counted.
struct Minute {
  Exact exact;
  Totals ranked;  // the bytes of every key but the two shares of no key
  // Bytes only grow, so a key that was not in the top and did not grow cannot be in it now: the
  // next top is among the last one and the keys that grew since.
  std::vector<Entry*> top;
  std::vector<Entry*> candidates;
  Keyed stored;          // the rows the database holds, as of the last commit
  Keyed written;         // the rows the open transaction wrote: stored once it commits
  bool loaded = false;   // the rows stored before were taken in as the base
  bool changed = false;  // exact differs from what the last commit stored
};

using MinuteKey = std::pair<int64_t, int>;  // minute, kind

AppCounter* apps = nullptr;
HostCounter* hosts = nullptr;
std::map<MinuteKey, Minute> minutes;
int topItems = 0;
// The minute of the latest pass: minutes before it that are stored are done with.
int64_t passMinute = 0;
// 0 until the first committed store trimmed the minutes an earlier capture may have left whole.
int trimmedEarlier = 0;
// The adapters' bytes no application carried, beyond what was stored as not attributed: an
// application's packet counted at its socket in one pass and on its adapter in the next.
int64_t unattributedCarry[2] = {0, 0};

int configOr(const char* key, int fallback) {
  int value = getConfigInt(key, 1);
  return value > 0 ? value : fallback;
}

bool special(const std::string& key) { return key[0] == '('; }

void queue(Minute* m, Entry* entry) {
  if (entry->second.queued) return;
  entry->second.queued = true;
  m->candidates.push_back(entry);
}

Totals& add(Minute* m, const char* key, uint64_t down, uint64_t up) {
  if (m->exact.size() >= MINUTE_KEYS && !m->exact.count(key)) key = WHO_OTHER_KEY;
  Entry& entry = *m->exact.try_emplace(key).first;
  Totals& row = entry.second.bytes;
  row.down += down;
  row.up += up;
  if (!special(entry.first)) {
    m->ranked.down += down;
    m->ranked.up += up;
    queue(m, &entry);
  }
  return row;
}

void hold(Minute* m, const char* key, const char* name, uint64_t down, uint64_t up) {
  if (down == 0 && up == 0) return;
  Totals& row = add(m, key, down, up);
  if (name) row.name = name;
  m->changed = true;
}

// A minute the capture had not held yet may have rows already: stored by a capture before a
// restart, or before the clock went back. They are its base. A key an earlier store summed into
// the other share stays there, and what it counts from now on is a key of its own: the minute's
// totals stay exact, only that key's share of them is split.
int loadStored(int kind, int64_t minute, Minute* m) {
  int ok = 0;
  WhoRow* rows = readWhoMinute(kind, minute, &ok);
  for (const WhoRow* r = rows; ok && r; r = r->next) {
    Totals base{r->name ? r->name : "", r->down, r->up};
    m->stored[r->key] = base;
    Totals& row = add(m, r->key, base.down, base.up);
    if (row.name.empty()) row.name = base.name;
  }
  freeWhoRows(rows);
  m->loaded = ok;
  return ok;
}

// The stored form of the exact bytes: the keep largest keys (ties by key, as the trim of the
// stored rows orders them), the two shares of no key, the rest in the other share.
Keyed storedForm(Minute* m, int keep) {
  for (Entry* entry : m->top) queue(m, entry);
  std::vector<Entry*>& ranked = m->candidates;
  auto larger = [](const Entry* a, const Entry* b) {
    const uint64_t x = a->second.bytes.sum(), y = b->second.bytes.sum();
    return x != y ? x > y : a->first < b->first;
  };
  const size_t top = std::min(ranked.size(), static_cast<size_t>(keep));
  std::nth_element(ranked.begin(), ranked.begin() + static_cast<long>(top), ranked.end(), larger);
  for (Entry* entry : ranked) entry->second.queued = false;
  ranked.resize(top);
  m->top.swap(ranked);
  ranked.clear();
  Keyed form;
  Totals other = m->ranked;
  for (const Entry* entry : m->top) {
    form[entry->first] = entry->second.bytes;
    other.down -= entry->second.bytes.down;
    other.up -= entry->second.bytes.up;
  }
  auto shareOf = [m](const char* key) {
    auto share = m->exact.find(key);
    return share == m->exact.end() ? Totals() : share->second.bytes;
  };
  Totals rest = shareOf(WHO_OTHER_KEY);
  rest.down += other.down;
  rest.up += other.up;
  if (rest.sum()) form[WHO_OTHER_KEY] = rest;
  Totals unattributed = shareOf(WHO_NOT_ATTRIBUTED_KEY);
  if (unattributed.sum()) form[WHO_NOT_ATTRIBUTED_KEY] = unattributed;
  return form;
}

// Writes the rows of the minute's stored form that differ from what the database holds.
int writeChanges(int kind, int64_t minute, Minute* m) {
  m->written = storedForm(m, topItems);
  std::vector<WhoRow*> rows;
  for (const auto& [key, row] : m->written) {
    auto was = m->stored.find(key);
    if (was == m->stored.end() || !(was->second == row))
      rows.push_back(allocWhoRow(key.c_str(), row.name.empty() ? nullptr : row.name.c_str(),
                                 row.down, row.up));
  }
  for (size_t i = 1; i < rows.size(); i++) rows[i - 1]->next = rows[i];
  int ok = setWhoMinute(kind, minute, rows.empty() ? nullptr : rows[0]);
  freeWhoRows(rows.empty() ? nullptr : rows[0]);
  for (const auto& entry : m->stored) {
    if (ok && !m->written.count(entry.first))
      ok = dropWhoMinuteKey(kind, minute, entry.first.c_str());
  }
  return ok;
}

// The devices the capture counts, and only those, are counted per host.
void followAdapters(const Adapter* adapters, std::vector<unsigned>* ifindexes) {
  std::vector<std::string> names;
  for (const Adapter* adapter = adapters; adapter; adapter = adapter->next) {
    names.push_back(adapter->name);
    if (!hasHostDevice(hosts, adapter->name, adapter->counter))
      addHostDevice(hosts, adapter->name, adapter->counter);
    if (hasHostDevice(hosts, adapter->name, adapter->counter))
      ifindexes->push_back(if_nametoindex(adapter->name));
  }
  static std::vector<std::string> counted;
  for (const std::string& name : counted) {
    if (std::find(names.begin(), names.end(), name) == names.end())
      closeHostDevice(hosts, name.c_str());
  }
  counted = names;
}

uint64_t takeUnattributed(int dir, uint64_t adapter, uint64_t attributed) {
  int64_t rest = static_cast<int64_t>(adapter - attributed) + unattributedCarry[dir];
  unattributedCarry[dir] = rest < 0 ? rest : 0;
  return rest < 0 ? 0 : static_cast<uint64_t>(rest);
}

}  // namespace

void startWhoCounting() {
  char why[160] = "";
  hosts = openHostCounter(configOr("cap.host_slots", DEFAULT_HOST_SLOTS));
  if (!hosts) {
    logMsg(
        LOG_ERR,
        "Traffic is not counted per remote host or application: the kernel refused the counters, which need the bpf capability");
    snprintf(why, sizeof why, "per-application counting needs cgroup v2 and the bpf capability");
  } else if (!(apps = openAppCounter(why, sizeof why))) {
    logMsg(LOG_ERR, "Traffic is not counted per application: %s", why);
  }
  // Told to the readers once, outside any pass.
  storeWhoStatus(WHO_HOST, hosts ? nullptr : "per-host counting needs the bpf capability");
  storeWhoStatus(WHO_APP, apps ? nullptr : why);
}

void countWhoPass(const Adapter* adapters, int64_t now) {
  if (!hosts) return;  // the adapters' bytes are the measure of both kinds
  std::vector<unsigned> ifindexes;
  followAdapters(adapters, &ifindexes);
  const int64_t minute = whoMinuteOf(now);
  WhoRow* hostList = nullptr;
  uint64_t down = 0, up = 0, otherDown = 0, otherUp = 0;
  if (!readHostCounter(hosts, &hostList, &down, &up, &otherDown, &otherUp)) return;
  holdWhoRows(WHO_HOST, minute, hostList);
  freeWhoRows(hostList);
  hold(&minutes[MinuteKey(minute, WHO_HOST)], WHO_OTHER_KEY, nullptr, otherDown, otherUp);
  if (!apps) return;
  WhoRow* appList = nullptr;
  if (!readAppCounter(apps, ifindexes.data(), static_cast<int>(ifindexes.size()), &appList)) return;
  holdWhoRows(WHO_APP, minute, appList);
  uint64_t appDown = 0, appUp = 0;
  for (const WhoRow* a = appList; a; a = a->next) {
    appDown += a->down;
    appUp += a->up;
  }
  freeWhoRows(appList);
  hold(&minutes[MinuteKey(minute, WHO_APP)], WHO_NOT_ATTRIBUTED_KEY, nullptr,
       takeUnattributed(0, down, appDown), takeUnattributed(1, up, appUp));
}

void holdWhoRows(int kind, int64_t minute, const WhoRow* rows) {
  passMinute = minute;
  Minute* m = &minutes[MinuteKey(minute, kind)];
  for (const WhoRow* row = rows; row; row = row->next)
    hold(m, row->key, row->name, row->down, row->up);
}

int storeWhoHeld(int64_t now) {
  if (!topItems) topItems = readWhoTopItems();
  // Minutes an earlier capture stored whole, killed before it trimmed them, keep their top keys.
  // The minutes held here are left to their own store, which takes their rows in as they are
  // stored: the same whether or not this transaction commits.
  if (!trimmedEarlier) {
    const int64_t minute = whoMinuteOf(now);
    const int64_t before =
        minutes.empty() ? minute : std::min(minute, minutes.begin()->first.first);
    for (int kind : {WHO_APP, WHO_HOST}) {
      if (!trimWhoMinutes(kind, minute - 86400, before, topItems)) return 0;
    }
  }
  for (auto& [at, m] : minutes) {
    if (!m.changed) continue;
    if (!m.loaded && !loadStored(at.second, at.first, &m)) return 0;
    if (!writeChanges(at.second, at.first, &m)) return 0;
  }
  return 1;
}

void clearWhoHeld() {
  trimmedEarlier = 1;
  for (auto it = minutes.begin(); it != minutes.end();) {
    Minute& m = it->second;
    if (m.changed) {
      m.stored.swap(m.written);
      m.written.clear();
      m.changed = false;
    }
    // A minute before the pass's is stored whole: it starts anew if the clock comes back to it.
    it = it->first.first < passMinute ? minutes.erase(it) : std::next(it);
  }
}

int whoHeldCount() {
  int count = 0;
  for (const auto& entry : minutes) count += entry.second.changed;
  return count;
}

void stopWhoCounting() {
  minutes.clear();
  topItems = 0;
  trimmedEarlier = 0;
  closeAppCounter(apps);
  apps = nullptr;
  closeHostCounter(hosts);
  hosts = nullptr;
}
