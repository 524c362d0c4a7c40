#include "capture/src/who.h"

#include <net/if.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "capture/src/adapter.h"
#include "capture/src/appCounter.h"
#include "capture/src/hostCounter.h"
#include "shared/src/configStore.h"
#include "shared/src/log.h"
#include "shared/src/whoHistory.h"

// The hosts and directions the kernel's hash holds.
#define DEFAULT_HOST_SLOTS 16384

namespace {

struct Held {
  std::string name;  // empty: none
  uint64_t down = 0;
  uint64_t up = 0;
};

using HeldKey = std::tuple<int, int64_t, std::string>;  // kind, minute, key

AppCounter* apps = nullptr;
HostCounter* hosts = nullptr;
std::map<HeldKey, Held> held;
int topItems = 0;
// The end of the latest minute whose keys were trimmed to the top; 0 before the first store.
int64_t trimmedMinute = 0;
// The adapters' bytes no application carried, beyond what was stored as not attributed: an
// application's packet counted at its socket in one pass and on its adapter in the next.
int64_t unattributedCarry[2] = {0, 0};

int configOr(const char* key, int fallback) {
  int value = getConfigInt(key, 1);
  return value > 0 ? value : fallback;
}

void hold(int kind, int64_t minute, const char* key, const char* name, uint64_t down, uint64_t up) {
  if (down == 0 && up == 0) return;
  Held& row = held[HeldKey(kind, minute, key)];
  if (name) row.name = name;
  row.down += down;
  row.up += up;
}

// The devices the capture counts, and only those, are counted per host.
void followAdapters(const Adapter* adapters, std::vector<unsigned>* ifindexes) {
  std::vector<std::string> names;
  for (const Adapter* adapter = adapters; adapter; adapter = adapter->next) {
    names.push_back(adapter->name);
    if (!hasHostDevice(hosts, adapter->name)) addHostDevice(hosts, adapter->name);
    if (hasHostDevice(hosts, adapter->name)) ifindexes->push_back(if_nametoindex(adapter->name));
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
  topItems = readWhoTopItems();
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
  for (const WhoRow* h = hostList; h; h = h->next)
    hold(WHO_HOST, minute, h->key, nullptr, h->down, h->up);
  hold(WHO_HOST, minute, WHO_OTHER_KEY, nullptr, otherDown, otherUp);
  freeWhoRows(hostList);
  if (!apps) return;
  WhoRow* appList = nullptr;
  if (!readAppCounter(apps, ifindexes.data(), static_cast<int>(ifindexes.size()), &appList)) return;
  uint64_t appDown = 0, appUp = 0;
  for (const WhoRow* a = appList; a; a = a->next) {
    hold(WHO_APP, minute, a->key, a->name, a->down, a->up);
    appDown += a->down;
    appUp += a->up;
  }
  freeWhoRows(appList);
  hold(WHO_APP, minute, WHO_NOT_ATTRIBUTED_KEY, nullptr, takeUnattributed(0, down, appDown),
       takeUnattributed(1, up, appUp));
}

int storeWhoHeld(int64_t now) {
  for (int kind : {WHO_APP, WHO_HOST}) {
    for (const auto& [key, row] : held) {
      if (std::get<0>(key) != kind) continue;
      WhoRow* one = allocWhoRow(std::get<2>(key).c_str(),
                                row.name.empty() ? nullptr : row.name.c_str(), row.down, row.up);
      int added = addWhoMinute(kind, std::get<1>(key), one);
      freeWhoRows(one);
      if (!added) return 0;
    }
  }
  // The minutes that ended keep their top keys; the current one still grows.
  const int64_t minute = whoMinuteOf(now);
  if (minute > trimmedMinute) {
    const int64_t after = trimmedMinute ? trimmedMinute - 60 : minute - 86400;
    for (int kind : {WHO_APP, WHO_HOST}) {
      if (!trimWhoMinutes(kind, after, minute, topItems)) return 0;
    }
    trimmedMinute = minute;
  }
  return 1;
}

void clearWhoHeld() { held.clear(); }

int whoHeldCount() { return static_cast<int>(held.size()); }

void stopWhoCounting() {
  held.clear();
  closeAppCounter(apps);
  apps = nullptr;
  closeHostCounter(hosts);
  hosts = nullptr;
}
