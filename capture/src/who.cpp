#include "capture/src/who.h"

#include <net/if.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "capture/src/adapter.h"
#include "capture/src/appCounter.h"
#include "capture/src/bpfCounter.h"
#include "capture/src/hostCounter.h"
#include "shared/src/configStore.h"
#include "shared/src/db.h"
#include "shared/src/log.h"
#include "shared/src/time.h"
#include "shared/src/whoHistory.h"

// The hosts and directions the kernel's hash holds.
#define DEFAULT_HOST_SLOTS 16384
// The keys of a kind one minute holds apart in memory, some 100 bytes each; the minute's further
// keys are counted in its other share.
#define MINUTE_KEYS 65536
// How often the reader takes the counters' bytes into the minutes' totals.
#define READ_PERIOD_MS 1000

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
  // Reads go on while a store commits: what they add after the store wrote the minute is for
  // the next store.
  uint64_t holds = 0;         // the holds that changed exact
  uint64_t holdsWritten = 0;  // of them, those the open transaction's rows include
  bool pending = false;       // written holds what the open transaction wrote
};

using MinuteKey = std::pair<int64_t, int>;  // minute, kind

// The counters and what reading them needs, read by the reader and followed by the pass.
std::mutex countersLock;
AppCounter* apps = nullptr;
HostCounter* hosts = nullptr;
std::vector<unsigned> ifindexes;  // the devices counted per host, for the application counter
// The adapters' bytes no application carried, beyond what was held as not attributed: an
// application's packet counted at its socket in one read and on its adapter in the next.
int64_t unattributedCarry[2] = {0, 0};

// The minutes' totals, added to by the reads and stored by the passes.
std::mutex totalsLock;
std::map<MinuteKey, Minute> minutes;
// The minute of the latest read: minutes before it that are stored are done with.
int64_t passMinute = 0;

// Only the pass's thread uses these.
int topItems = 0;
// 0 until the first committed store trimmed the minutes an earlier capture may have left whole.
int trimmedEarlier = 0;
// Each adapter the host counter was told of last, with its counter and whether that counter
// ran the host count's program then; empty when an adapter could not be counted, so that the
// next pass tries it again.
std::vector<std::tuple<std::string, const BpfCounter*, int>> followed;

// The reader: reads the counters about once a second until told to stop, half a period after
// the latest store, so that a read of many hosts seldom runs beside a store.
using Clock = std::chrono::steady_clock;
std::thread reader;
std::mutex readerLock;
std::condition_variable readerWake;
bool readerStop = false;
Clock::time_point nextRead;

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
  m->holds++;
}

// Under totalsLock.
void holdRows(int kind, int64_t minute, const WhoRow* rows) {
  passMinute = minute;
  Minute* m = &minutes[MinuteKey(minute, kind)];
  for (const WhoRow* row = rows; row; row = row->next)
    hold(m, row->key, row->name, row->down, row->up);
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
  m->holdsWritten = m->holds;
  m->pending = true;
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

// The devices the capture counts, and only those, are counted per host. Under countersLock.
void followAdapters(const Adapter* adapters) {
  std::vector<std::string> names;
  ifindexes.clear();
  for (const Adapter* adapter = adapters; adapter; adapter = adapter->next) {
    names.push_back(adapter->name);
    if (!hasHostDevice(hosts, adapter->name, adapter->counter))
      addHostDevice(hosts, adapter->name, adapter->counter);
    if (hasHostDevice(hosts, adapter->name, adapter->counter))
      ifindexes.push_back(if_nametoindex(adapter->name));
  }
  static std::vector<std::string> counted;
  for (const std::string& name : counted) {
    if (std::find(names.begin(), names.end(), name) == names.end())
      closeHostDevice(hosts, name.c_str());
  }
  counted = names;
}

// The adapters as the host counter follows them: each with its counter and whether that counter
// runs the host count's program (a counter made anew where a freed one was does not).
std::vector<std::tuple<std::string, const BpfCounter*, int>> adapterSet(const Adapter* adapters) {
  std::vector<std::tuple<std::string, const BpfCounter*, int>> set;
  for (const Adapter* adapter = adapters; adapter; adapter = adapter->next)
    set.emplace_back(adapter->name, adapter->counter,
                     adapter->counter && hasBpfCounterEntry(adapter->counter));
  return set;
}

uint64_t takeUnattributed(int dir, uint64_t adapter, uint64_t attributed) {
  int64_t rest = static_cast<int64_t>(adapter - attributed) + unattributedCarry[dir];
  unattributedCarry[dir] = rest < 0 ? rest : 0;
  return rest < 0 ? 0 : static_cast<uint64_t>(rest);
}

// Both counters' bytes since the previous read, held for the minute of now. Reading and
// holding are two steps, so that a store waits only for the holding.
void readCounters(int64_t now) {
  // A clock no row can carry leaves the bytes in the counters, for the first read it can.
  if (!tsIsInRange(now)) return;
  const int64_t minute = whoMinuteOf(now);
  std::lock_guard<std::mutex> counting(countersLock);
  if (!hosts) return;  // the adapters' bytes are the measure of both kinds
  WhoRow* hostList = nullptr;
  uint64_t down = 0, up = 0, otherDown = 0, otherUp = 0;
  if (!readHostCounter(hosts, &hostList, &down, &up, &otherDown, &otherUp)) return;
  WhoRow* appList = nullptr;
  const int appsRead =
      apps && readAppCounter(apps, ifindexes.data(), static_cast<int>(ifindexes.size()), &appList);
  uint64_t appDown = 0, appUp = 0;
  for (const WhoRow* a = appList; a; a = a->next) {
    appDown += a->down;
    appUp += a->up;
  }
  uint64_t unattributed[2] = {0, 0};
  if (appsRead) {
    unattributed[0] = takeUnattributed(0, down, appDown);
    unattributed[1] = takeUnattributed(1, up, appUp);
  }
  {
    std::lock_guard<std::mutex> holding(totalsLock);
    holdRows(WHO_HOST, minute, hostList);
    hold(&minutes[MinuteKey(minute, WHO_HOST)], WHO_OTHER_KEY, nullptr, otherDown, otherUp);
    if (appsRead) {
      holdRows(WHO_APP, minute, appList);
      hold(&minutes[MinuteKey(minute, WHO_APP)], WHO_NOT_ATTRIBUTED_KEY, nullptr, unattributed[0],
           unattributed[1]);
    }
  }
  freeWhoRows(hostList);
  freeWhoRows(appList);
}

void readUntilStopped() {
  std::unique_lock<std::mutex> waiting(readerLock);
  nextRead = Clock::now() + std::chrono::milliseconds(READ_PERIOD_MS);
  while (!readerStop) {
    const Clock::time_point due = nextRead;
    if (readerWake.wait_until(waiting, due, [due] { return readerStop || nextRead != due; }))
      continue;
    nextRead = Clock::now() + std::chrono::milliseconds(READ_PERIOD_MS);
    waiting.unlock();
    readCounters(getTime());
    waiting.lock();
  }
}

void readAfterStore() {
  {
    std::lock_guard<std::mutex> moving(readerLock);
    nextRead = Clock::now() + std::chrono::milliseconds(READ_PERIOD_MS / 2);
  }
  readerWake.notify_one();
}

// What the reader read since the pass's last store, in a transaction of its own; dropped when
// the database cannot take it.
void storeLastReads() {
  if (!isDbOpen() || checkDbFile() != DB_FILE_OK) return;
  if (tryBeginTrans() != 1 || !storeWhoHeld(getTime())) {
    rollbackTrans();
  } else if (commitTrans()) {
    clearWhoHeld();
  }
}

}  // namespace

void openWhoCounters() {
  char why[160] = "";
  std::lock_guard<std::mutex> counting(countersLock);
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

void startWhoCounting() {
  openWhoCounters();
  if (!hosts) return;
  readerStop = false;
  // The signals are the pass's thread's: a stop request wakes the pass, not the reader.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  reader = std::thread(readUntilStopped);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void countWhoPass(const Adapter* adapters, int64_t) {
  if (!hosts) return;
  // The host counter is told only of a change, so that a pass seldom waits for a read.
  if (adapterSet(adapters) == followed) return;
  std::lock_guard<std::mutex> counting(countersLock);
  followAdapters(adapters);
  followed = adapterSet(adapters);
  if (ifindexes.size() != followed.size()) followed.clear();
}

void readWhoCounters(int64_t now) { readCounters(now); }

void holdWhoRows(int kind, int64_t minute, const WhoRow* rows) {
  std::lock_guard<std::mutex> holding(totalsLock);
  holdRows(kind, minute, rows);
}

int storeWhoHeld(int64_t now) {
  if (reader.joinable()) readAfterStore();
  if (!topItems) topItems = readWhoTopItems();
  std::lock_guard<std::mutex> holding(totalsLock);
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
  std::lock_guard<std::mutex> holding(totalsLock);
  for (auto it = minutes.begin(); it != minutes.end();) {
    Minute& m = it->second;
    if (m.pending) {
      m.stored.swap(m.written);
      m.written.clear();
      m.pending = false;
      m.changed = m.holds != m.holdsWritten;
    }
    // A minute before the latest read's is stored whole: it starts anew if the clock comes back
    // to it.
    it = it->first.first < passMinute && !m.changed ? minutes.erase(it) : std::next(it);
  }
}

int whoHeldCount() {
  std::lock_guard<std::mutex> holding(totalsLock);
  int count = 0;
  for (const auto& entry : minutes) count += entry.second.changed;
  return count;
}

void stopWhoCounting() {
  if (reader.joinable()) {
    {
      std::lock_guard<std::mutex> waking(readerLock);
      readerStop = true;
    }
    readerWake.notify_one();
    reader.join();
    readCounters(getTime());
    storeLastReads();
  }
  minutes.clear();
  passMinute = 0;
  topItems = 0;
  trimmedEarlier = 0;
  followed.clear();
  std::lock_guard<std::mutex> counting(countersLock);
  ifindexes.clear();
  unattributedCarry[0] = unattributedCarry[1] = 0;
  closeAppCounter(apps);
  apps = nullptr;
  closeHostCounter(hosts);
  hosts = nullptr;
}
