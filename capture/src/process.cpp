#include "capture/src/process.h"

#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include "capture/src/adapterWatch.h"
#include "capture/src/heldSamples.h"
#include "capture/src/who.h"
#include "shared/src/captureState.h"
#include "shared/src/clientFilter.h"
#include "shared/src/common.h"
#include "shared/src/configStore.h"
#include "shared/src/db.h"
#include "shared/src/log.h"
#include "shared/src/logSettings.h"
#include "shared/src/platform.h"
#include "shared/src/sql.h"
#include "shared/src/storedTotals.h"
#include "shared/src/time.h"
#include "shared/src/whoHistory.h"

// The private IPv4 ranges, IPv6 unique-local and link-local, then multicast and the IPv4
// broadcast address: name discovery, neighbour discovery and address leases never leave the
// link, so the Internet filters leave them out as they leave out other local traffic.
static const char* const lanRanges =
    "10.0.0.0/8 or 172.16.0.0/12 or 192.168.0.0/16 or fc00::/7 or fe80::/10 or 224.0.0.0/4 or "
    "255.255.255.255/32 or ff00::/8";

// How long a wait for the write lock sleeps between two drains of the rings.
#define BUSY_DRAIN_STEP_MS 10
// How long a pass waits for another program's write lock before it holds its counts for a later
// pass: long enough for the short writes of the web server and krsync.
#define PASS_LOCK_WAIT_MS 400
// Slots of a kernel counter beyond the filters it starts with, for filters added while counting.
#define SPARE_KERNEL_SLOTS 16
// Filters of one adapter counted through rings of their own (4 MB each) because its kernel
// program cannot run them; past this many such a filter is not counted.
#define MAX_RING_FILTERS 4
// Seconds between two refreshes of the capture state, well inside the time after which readers
// take the capture for stopped.
#define STATE_REFRESH_SEC 2
// Seconds between two re-scans of the devices when no notification asked for one.
#define RESCAN_SEC 10

void setCustomLogLevel() {
  int level = getConfigInt("cap.loglevel", 1);
  if (level > 0) setLogLevel(level);
}

char* getFilterTxt(const char* expr, const Adapter* adapter) {
  if (!expr) return nullptr;
  char* text = copyText(expr);
  if (strstr(text, "{adapter}")) {
    char* expanded = replace(text, "{adapter}", adapter->ipList);
    free(text);
    text = expanded;
  }
  if (strstr(text, "{lan}")) {
    char* expanded = replace(text, "{lan}", lanRanges);
    free(text);
    text = expanded;
  }
  return text;
}

static pcap_t* activateHandle(const char* device, int promiscuous) {
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  pcap_t* handle = pcap_create(device, errbuf);
  if (!handle) {
    logMsg(LOG_DEBUG, "pcap_create on %s: %s", device, errbuf);
    return nullptr;
  }
  pcap_set_snaplen(handle, CAPTURE_SNAPLEN);
  pcap_set_promisc(handle, promiscuous);
  pcap_set_timeout(handle, CAPTURE_BLOCK_TIMEOUT_MS);
  pcap_set_buffer_size(handle, CAPTURE_BUFFER_BYTES);
  int rc = pcap_activate(handle);
  if (rc < 0) {
    logMsg(LOG_DEBUG, "pcap_activate on %s: %s", device, pcap_geterr(handle));
    pcap_close(handle);
    return nullptr;
  }
  return handle;
}

static int compileFilter(pcap_t* handle, const char* text) {
  struct bpf_program program;
  if (pcap_compile(handle, &program, text, 1, 0) < 0) {
    logMsg(LOG_ERR, "Unable to compile the packet filter '%s': %s", text, pcap_geterr(handle));
    return 0;
  }
  int rc = pcap_setfilter(handle, &program);
  pcap_freecode(&program);
  if (rc < 0) {
    logMsg(LOG_ERR, "Error setting the filter: %s", pcap_geterr(handle));
    return 0;
  }
  return 1;
}

pcap_t* getFilterHandle(const char* device, const char* text, int promiscuous) {
  pcap_t* handle = activateHandle(device, promiscuous);
  if (!handle) {
    logMsg(LOG_ERR, "Unable to open the device %s", device);
    return nullptr;
  }
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  if (pcap_setnonblock(handle, 1, errbuf) < 0) {
    logMsg(LOG_ERR, "Unable to set non-blocking mode on device %s: %s", device, errbuf);
    pcap_close(handle);
    return nullptr;
  }
  if (!compileFilter(handle, text)) {
    pcap_close(handle);
    return nullptr;
  }
  return handle;
}

static CaptureBackend readBackend() {
  char* text = getConfigText("cap.backend", 1);
  CaptureBackend backend = CaptureBackend::automatic;
  if (text && strcmp(text, "kernel") == 0) backend = CaptureBackend::kernel;
  if (text && strcmp(text, "ring") == 0) backend = CaptureBackend::ring;
  if (text && backend == CaptureBackend::automatic && strcmp(text, "auto") != 0)
    logMsg(LOG_ERR, "Unknown capture backend '%s', using auto", text);
  free(text);
  return backend;
}

int CaptureEngine::filterCount() const {
  int count = 0;
  for (Filter* filter = filters_; filter; filter = filter->next) count++;
  return count;
}

static bool isCountable(const Filter* filter) {
  return filter->id != 0 && filter->expr && !isSeenFilter(filter);
}

// Said once each time the stored filters go past the cap.
void CaptureEngine::readFilterCap() {
  filterCap_ = getMaxFilters();
  int stored = 0;
  for (Filter* filter = filters_; filter; filter = filter->next) stored += isCountable(filter);
  if (stored > filterCap_ && !overCapTold_)
    logMsg(
        LOG_ERR,
        "Only the first %d filters are counted (cap.max_filters); %d more are stored but not counted",
        filterCap_, stored - filterCap_);
  overCapTold_ = stored > filterCap_;
}

// The filter texts of one adapter, the i-th for the i-th filter, as many as a kernel counter has
// slots at least; null: counted nowhere, as are the filters past the cap.
class FilterTexts {
 public:
  FilterTexts(const Filter* filters, int filterCap, int kernelSlots, const Adapter* adapter) {
    int counted = 0;
    for (const Filter* filter = filters; filter; filter = filter->next) {
      bool past = isCountable(filter) && counted++ >= filterCap;
      texts_.push_back(past ? nullptr : getFilterTxt(filter->expr, adapter));
    }
    if (texts_.size() < static_cast<size_t>(kernelSlots))
      texts_.resize(static_cast<size_t>(kernelSlots), nullptr);
  }
  ~FilterTexts() {
    for (char* text : texts_) free(text);
  }
  FilterTexts(const FilterTexts&) = delete;
  FilterTexts& operator=(const FilterTexts&) = delete;
  const char* const* data() const { return texts_.data(); }
  // Null past the end: a set made before a filter was added is shorter.
  const char* operator[](size_t slot) const {
    return slot < texts_.size() ? texts_[slot] : nullptr;
  }
  int size() const { return static_cast<int>(texts_.size()); }
  // Whether the slot's text is another than in the other set.
  bool differs(const FilterTexts& other, size_t slot) const {
    const char* a = (*this)[slot];
    const char* b = other[slot];
    return (a == nullptr) != (b == nullptr) || (a && strcmp(a, b) != 0);
  }

 private:
  std::vector<char*> texts_;
};

FilterTexts CaptureEngine::textsFor(const Adapter* adapter) const {
  return FilterTexts(filters_, filterCap_, kernelSlots_, adapter);
}

uint64_t CaptureEngine::takeCarried(int filterId) {
  auto found = carried_.find(filterId);
  if (found == carried_.end()) return 0;
  uint64_t count = found->second;
  carried_.erase(found);
  return count;
}

void CaptureEngine::dropTotal(Adapter* adapter, Total* total) {
  if (total->count) carried_[total->filter->id] += total->count;
  for (Total** link = &adapter->totals; *link; link = &(*link)->next) {
    if (*link != total) continue;
    *link = total->next;
    total->next = nullptr;
    freeTotals(total);
    return;
  }
}

static Total* totalOf(const Adapter* adapter, const Filter* filter) {
  for (Total* total = adapter->totals; total; total = total->next) {
    if (total->filter == filter) return total;
  }
  return nullptr;
}

static void dispatchTotal(Total* total);

static int ringTotals(const Adapter* adapter) {
  int count = 0;
  for (const Total* total = adapter->totals; total; total = total->next)
    count += total->handle != nullptr;
  return count;
}

// A filter the adapter's kernel program cannot run is counted through a ring of its own, also
// when the kernel backend was asked for: its bytes would be lost otherwise, and the log and the
// capture state say so. Each filter's pair follows where the kernel counter placed it.
void CaptureEngine::placeTotal(Adapter* adapter, Filter* filter, int slot, const char* text,
                               int placed, bool textChanged) {
  Total* total = totalOf(adapter, filter);
  const bool ring = placed == BPF_REFUSED;
  if (total && (placed == BPF_NOT_COUNTED || (total->handle != nullptr) != ring)) {
    if (total->handle) dispatchTotal(total);
    dropTotal(adapter, total);
    total = nullptr;
  }
  if (placed == BPF_NOT_COUNTED) return;
  if (total) {
    if (!ring || !textChanged) return;
    dispatchTotal(total);  // drained under its old filter
    if (!compileFilter(total->handle, text)) dropTotal(adapter, total);
    return;
  }
  if (ring && ringTotals(adapter) >= MAX_RING_FILTERS) {
    logMsg(
        LOG_ERR,
        "The kernel cannot run the packet filter '%s' and device %s counts the most filters through capture rings already; it is not counted",
        text, adapter->name);
    return;
  }
  if (ring) {
    logMsg(
        backend_ == CaptureBackend::kernel ? LOG_ERR : LOG_INFO,
        "The kernel cannot run the packet filter '%s'; it is counted on device %s through the capture ring",
        text, adapter->name);
    addRingTotal(adapter, filter, text);
    return;
  }
  total = allocTotal(filter);
  total->slot = slot;
  appendTotal(&adapter->totals, total);
}

// The adapter's totals follow the slots its kernel counter counts; before, when given, holds the
// texts the ring handles were filtering with.
void CaptureEngine::matchKernelTotals(Adapter* adapter, const FilterTexts& texts,
                                      const std::vector<int>& placed, const FilterTexts* before) {
  int slot = 0;
  for (Filter* filter = filters_; filter; filter = filter->next, slot++) {
    bool changed = !before || texts.differs(*before, static_cast<size_t>(slot));
    placeTotal(adapter, filter, slot, texts[static_cast<size_t>(slot)], placed[slot], changed);
  }
}

// One counter in the kernel for all the filters it can run.
int CaptureEngine::addKernelTotals(Adapter* adapter, const FilterTexts& texts) {
  std::vector<int> placed(static_cast<size_t>(texts.size()));
  adapter->counter =
      openBpfCounter(adapter->name, texts.data(), texts.size(), promiscuousMode_, placed.data());
  if (!adapter->counter) return 0;
  matchKernelTotals(adapter, texts, placed, nullptr);
  return 1;
}

void CaptureEngine::addRingTotal(Adapter* adapter, Filter* filter, const char* text) {
  pcap_t* handle = getFilterHandle(adapter->name, text, promiscuousMode_);
  if (!handle) return;
  Total* total = allocTotal(filter);
  total->handle = handle;
  appendTotal(&adapter->totals, total);
}

void CaptureEngine::addRingTotals(Adapter* adapter, const FilterTexts& texts) {
  size_t slot = 0;
  for (Filter* filter = filters_; filter; filter = filter->next, slot++) {
    if (texts[slot]) addRingTotal(adapter, filter, texts[slot]);
  }
}

void CaptureEngine::addTotals(Adapter* adapter) {
  FilterTexts texts = textsFor(adapter);
  for (int slot = 0; slot < texts.size(); slot++) {
    if (texts[slot])
      logMsg(LOG_INFO, "Adding filter '%s' to device %s", texts[slot], adapter->name);
  }
  if (backend_ != CaptureBackend::ring && addKernelTotals(adapter, texts)) {
    logMsg(LOG_INFO, "Counting on device %s in the kernel", adapter->name);
  } else if (backend_ == CaptureBackend::kernel) {
    logMsg(LOG_ERR, "Unable to count on device %s in the kernel; it is not counted", adapter->name);
  } else {
    logMsg(LOG_INFO, "Counting on device %s through the capture ring", adapter->name);
    addRingTotals(adapter, texts);
  }
}

// The kernel counts every packet it is shown, so it drops none; how many it was shown it does
// not say. The ring's handles report both, summed over the adapter's filters; on an adapter
// counted in the kernel, only the drops of the filters it left to the ring are known.
CaptureState* CaptureEngine::makeAdapterState(const Adapter* adapter, long long now) const {
  if (!adapter->counter && !adapter->totals) return nullptr;  // counted by neither backend
  long long packets = 0, drops = 0;
  for (const Total* total = adapter->totals; total; total = total->next) {
    packets += total->received;
    drops += total->dropped;
  }
  CaptureState* state = allocCaptureState(adapter->name, adapter->counter ? "kernel" : "ring",
                                          adapter->counter ? -1 : packets, drops, now);
  for (const Filter* filter = filters_; filter; filter = filter->next) {
    const Total* total = totalOf(adapter, filter);
    if (total) appendCaptureFilter(state, filter->id, total->handle ? "ring" : "kernel");
  }
  return state;
}

// Readers tell from these rows which adapters are counted and whether the capture runs; a
// failed write costs no count, so it is logged and the pass goes on.
void CaptureEngine::storeCaptureState(long long now) {
  CaptureState* list = nullptr;
  for (const Adapter* adapter = adapters_; adapter; adapter = adapter->next) {
    CaptureState* state = makeAdapterState(adapter, now);
    if (state) appendCaptureState(&list, state);
  }
  writeCaptureState(list);
  freeCaptureState(list);
  tsStateWritten_ = now;
}

// Moves with every commit of another connection, and only then can the filters have changed.
static long long readDataVersion() {
  StmtUse use("PRAGMA data_version");
  return sqlite3_step(use.get()) == SQLITE_ROW ? sqlite3_column_int64(use.get(), 0) : -1;
}

static int isCountedDevice(const pcap_if_t* device) {
  return device->addresses && !(device->flags & PCAP_IF_LOOPBACK);
}

void CaptureEngine::useConnection(sqlite3* connection) {
  sqlite3_busy_handler(connection, drainWhileBusy, this);
  // The rings are drained on this thread: a commit that waits for the disk stalls them, and
  // under heavy disk load one wait outlasts a ring at a few hundred thousand packets a second.
  // In WAL mode this syncs at checkpoints only; a power cut may lose the last seconds' rows,
  // never the file's integrity.
  executeSql("PRAGMA synchronous=NORMAL", nullptr);
  // A file made by another tool, or one that took this file's place, may lack them.
  ensureStoredTotals();
  ensureWhoTable();
}

void CaptureEngine::countFilters(Filter* list) {
  freeFilters(filters_);
  filters_ = list;
  readFilterCap();
  kernelSlots_ = filterCount() + SPARE_KERNEL_SLOTS;
}

void CaptureEngine::countOn(CaptureBackend backend, int promiscuous) {
  backend_ = backend;
  promiscuousMode_ = promiscuous;
}

void CaptureEngine::addAdapter(Adapter* adapter) {
  addTotals(adapter);
  appendAdapter(&adapters_, adapter);
}

void CaptureEngine::setup() {
  adapters_ = nullptr;
  sqlite3* connection = openDb();
  readLogSettings();
  setCustomLogLevel();
  dbVersionCheck();
  useConnection(connection);
  setupDb();
  setupCaptureState();
  // Counting starts first: a backlog left by downtime is compressed by the passes, one bounded
  // step each, from the first pass on.
  tsCompress_ = getTime() - 1;

  filtersVersion_ = readDataVersion();
  countFilters(readFiltersForHost(nullptr));
  seenFilterId_ = makeSeenFilter();
  if (!seenFilterId_) logMsg(LOG_ERR, "Unable to add the filter that records the counted seconds");
  lastPassTs_ = 0;
  busySince_ = 0;
  clearHeldSamples();
  startWhoCounting();

  char errbuf[PCAP_ERRBUF_SIZE] = "";
  if (pcap_findalldevs(&allDevices_, errbuf) == -1) {
    logMsg(LOG_ERR, "Error in pcap_findalldevs_ex: %s", errbuf);
    freeFilters(filters_);
    filters_ = nullptr;
    closeDb();
    exit(1);
  }

  countOn(readBackend(), getConfigInt("cap.floozy", 1) == 1);
  for (pcap_if_t* device = allDevices_; device; device = device->next) {
    if (!isCountedDevice(device)) continue;
    Adapter* adapter = allocAdapter(device);
    if (adapter) addAdapter(adapter);  // none: only link-layer addresses, nothing to filter on
  }
  adapterWatch_.reset(openAdapterWatch());
  tsRescan_ = addSeconds(getTime(), RESCAN_SEC);
  storeCaptureState(getTime());
  lockWaitMs_ = PASS_LOCK_WAIT_MS;
}

static void dispatchTotal(Total* total) {
  if (pcap_dispatch(total->handle, -1, packet_handler, reinterpret_cast<u_char*>(total)) < 0) {
    logMsg(LOG_ERR, "Error reading packets for filter '%s': %s", nullText(total->filter->name),
           pcap_geterr(total->handle));
  }
}

// Packets the kernel could not queue were not counted: say so, per device and filter.
static void checkDrops(const Adapter* adapter, Total* total) {
  struct pcap_stat stats;
  if (pcap_stats(total->handle, &stats) < 0) return;
  unsigned int lost = stats.ps_drop - total->dropped;
  total->dropped = stats.ps_drop;
  total->received = stats.ps_recv;
  if (lost > 0) {
    logMsg(LOG_ERR, "Device %s dropped %u packets of filter '%s'", adapter->name, lost,
           nullText(total->filter->name));
  }
}

// The kernel's counts since the previous pass, straight into the totals it counts.
void CaptureEngine::collectKernelTotals(Adapter* adapter) const {
  std::vector<uint64_t> deltas(static_cast<size_t>(kernelSlots_));
  if (!readBpfCounter(adapter->counter, deltas.data())) return;
  for (Total* total = adapter->totals; total; total = total->next) {
    if (!total->handle) total->count += deltas[static_cast<size_t>(total->slot)];
  }
}

void CaptureEngine::collectTotals() {
  for (Adapter* adapter = adapters_; adapter; adapter = adapter->next) {
    if (adapter->counter) collectKernelTotals(adapter);
    for (Total* total = adapter->totals; total; total = total->next) {
      if (!total->handle) continue;
      dispatchTotal(total);
      checkDrops(adapter, total);
    }
  }
}

// The last counts of an adapter that is going, for the pass that closes it.
void CaptureEngine::retireAdapter(Adapter* adapter) {
  if (adapter->counter) collectKernelTotals(adapter);
  for (Total* total = adapter->totals; total; total = total->next) {
    if (total->handle) dispatchTotal(total);
  }
  while (adapter->totals) dropTotal(adapter, adapter->totals);
  adapter->next = nullptr;
  freeAdapters(adapter);
}

// Each ring handle whose text changed is drained under its old filter, then given the new
// one; a handle keeps its ring, so nothing queued is lost.
void CaptureEngine::refilterRing(Adapter* adapter, const FilterTexts& before,
                                 const FilterTexts& after) {
  size_t slot = 0;
  for (Filter* filter = filters_; filter; filter = filter->next, slot++) {
    if (!after.differs(before, slot)) continue;
    Total* total = totalOf(adapter, filter);
    if (!total) {
      if (after[slot]) addRingTotal(adapter, filter, after[slot]);
      continue;
    }
    dispatchTotal(total);
    if (!after[slot] || !compileFilter(total->handle, after[slot])) dropTotal(adapter, total);
  }
}

void CaptureEngine::refilterKernel(Adapter* adapter, const FilterTexts& before,
                                   const FilterTexts& after) {
  std::vector<int> placed(static_cast<size_t>(after.size()));
  // Totals that the new program moves elsewhere leave with everything counted until now.
  collectKernelTotals(adapter);
  if (reloadBpfCounter(adapter->counter, adapter->name, after.data(), placed.data()))
    matchKernelTotals(adapter, after, placed, &before);
}

// Only the filters whose text is another than before are replaced; the others count on.
void CaptureEngine::refilterAdapter(Adapter* adapter, const FilterTexts& before) {
  FilterTexts after = textsFor(adapter);
  bool changed = false;
  for (int slot = 0; slot < after.size(); slot++) {
    if (!after.differs(before, slot)) continue;
    changed = true;
    if (after[slot])
      logMsg(LOG_INFO, "Adding filter '%s' to device %s", after[slot], adapter->name);
  }
  if (!changed) return;
  if (adapter->counter)
    refilterKernel(adapter, before, after);
  else if (adapter->totals)
    refilterRing(adapter, before, after);
  else
    addTotals(adapter);  // nothing could count it before
}

// The adapter takes its new addresses.
void CaptureEngine::readdressAdapter(Adapter* adapter, char* ipList) {
  FilterTexts before = textsFor(adapter);
  free(adapter->ipList);
  adapter->ipList = ipList;
  refilterAdapter(adapter, before);
}

static void replaceText(char** field, const char* text) {
  free(*field);
  *field = text ? copyText(text) : nullptr;
}

static int sameText(const char* a, const char* b) {
  return a == b || (a && b && strcmp(a, b) == 0);
}

// The counted filter with that id; null for none (a removed filter's slot has id 0).
Filter* CaptureEngine::countedFilter(int id) const {
  return id > 0 ? getFilterFromId(filters_, id) : nullptr;
}

// The engine's filters take the stored ones' names and expressions; a filter that is gone keeps
// its slot without an expression, a new one takes the next slot. The ids of the removed ones.
std::vector<int> CaptureEngine::takeStoredFilters(const Filter* stored, bool* changed) {
  std::vector<int> removed;
  for (Filter* filter = filters_; filter; filter = filter->next) {
    if (filter->id <= 0) continue;
    const Filter* now = getFilterFromId(const_cast<Filter*>(stored), filter->id);
    if (!now) {
      logMsg(LOG_INFO, "Filter '%s' (id %d) was removed; it is no longer counted",
             nullText(filter->name), filter->id);
      removed.push_back(filter->id);
      replaceText(&filter->expr, nullptr);
      *changed = true;
      continue;
    }
    replaceText(&filter->name, now->name);
    replaceText(&filter->desc, now->desc);
    if (sameText(filter->expr, now->expr)) continue;
    logMsg(LOG_INFO, "Filter '%s' (id %d) changed to '%s'", nullText(now->name), now->id,
           nullText(now->expr));
    replaceText(&filter->expr, now->expr);
    *changed = true;
  }
  for (const Filter* now = stored; now; now = now->next) {
    if (countedFilter(now->id)) continue;
    logMsg(LOG_INFO, "Filter '%s' (id %d) was added: '%s'", nullText(now->name), now->id,
           nullText(now->expr));
    appendFilter(&filters_, copyFilter(now));
    *changed = true;
  }
  return removed;
}

// A kernel counter whose filters outgrew its slots is opened anew with room for more; the counts
// it had are kept.
void CaptureEngine::reopenKernelCounter(Adapter* adapter) {
  closeBpfCounter(adapter->counter);
  adapter->counter = nullptr;
  while (adapter->totals) dropTotal(adapter, adapter->totals);
  addTotals(adapter);
}

// Every adapter counts the stored filters: handles and kernel programs change for the filters
// that changed only, and what a removed filter counted is forgotten with its held samples.
void CaptureEngine::followStoredFilters(const Filter* stored) {
  std::vector<std::unique_ptr<FilterTexts>> before;
  for (Adapter* adapter = adapters_; adapter; adapter = adapter->next)
    before.push_back(std::make_unique<FilterTexts>(filters_, filterCap_, kernelSlots_, adapter));
  bool changed = false;
  std::vector<int> removed = takeStoredFilters(stored, &changed);
  if (!changed) return;
  readFilterCap();
  const bool grow = filterCount() > kernelSlots_;
  if (grow) {
    for (Adapter* adapter = adapters_; adapter; adapter = adapter->next) {
      if (adapter->counter) collectKernelTotals(adapter);
    }
    kernelSlots_ = filterCount() + SPARE_KERNEL_SLOTS;
  }
  size_t i = 0;
  for (Adapter* adapter = adapters_; adapter; adapter = adapter->next, i++) {
    if (grow && adapter->counter)
      reopenKernelCounter(adapter);
    else
      refilterAdapter(adapter, *before[i]);
  }
  for (int id : removed) {
    carried_.erase(id);
    dropHeldSamples(id);
    for (Filter* filter = filters_; filter; filter = filter->next) {
      if (filter->id == id) filter->id = 0;
    }
  }
}

// A filter added, changed or removed by any program is taken up at the next pass. Only a
// commit of another connection can have changed them, so the table is read only then.
void CaptureEngine::followFilterChanges() {
  long long version = readDataVersion();
  if (version < 0 || version == filtersVersion_) return;
  int complete = 0;
  FilterList stored(readCapturedFilters(&complete));
  if (!complete) return;  // read again at the next pass
  filtersVersion_ = version;
  followStoredFilters(stored.get());
  // The seen filter may have been deleted too; the next store makes it anew.
  int seen = getSeenFilterId(nullptr);
  seenFilterId_ = seen > 0 ? seen : 0;
}

static const pcap_if_t* findDevice(const pcap_if_t* devices, const char* name) {
  for (const pcap_if_t* device = devices; device; device = device->next) {
    if (strcmp(device->name, name) == 0) return device;
  }
  return nullptr;
}

static Adapter* findAdapter(Adapter* list, const char* name) {
  for (Adapter* adapter = list; adapter; adapter = adapter->next) {
    if (strcmp(adapter->name, name) == 0) return adapter;
  }
  return nullptr;
}

// Adapters whose device went or lost its last address are closed, those whose addresses
// changed get new filters; the others are left as they are, so their counting goes on
// undisturbed. Returns 1 when something changed.
int CaptureEngine::followKnownAdapters(const pcap_if_t* devices) {
  int changed = 0;
  for (Adapter** link = &adapters_; *link;) {
    Adapter* adapter = *link;
    const pcap_if_t* device = findDevice(devices, adapter->name);
    OwnedText ipList(device && isCountedDevice(device) ? makeAdapterIpList(device) : nullptr);
    if (!ipList) {
      logMsg(LOG_INFO, "Device %s is gone; its addresses were %s", adapter->name, adapter->ipList);
      *link = adapter->next;
      retireAdapter(adapter);
      changed = 1;
      continue;
    }
    if (strcmp(ipList.get(), adapter->ipList) != 0) {
      // Said once the new filters count, with the old list kept until then.
      OwnedText old(copyText(adapter->ipList));
      readdressAdapter(adapter, ipList.release());
      logMsg(LOG_INFO, "Addresses of device %s changed from %s to %s", adapter->name, old.get(),
             adapter->ipList);
      changed = 1;
    }
    link = &adapter->next;
  }
  return changed;
}

int CaptureEngine::addNewAdapters(const pcap_if_t* devices) {
  int changed = 0;
  for (const pcap_if_t* device = devices; device; device = device->next) {
    if (!isCountedDevice(device) || findAdapter(adapters_, device->name)) continue;
    Adapter* adapter = allocAdapter(device);
    if (!adapter) continue;
    logMsg(LOG_INFO, "Device %s appeared with addresses %s", adapter->name, adapter->ipList);
    addAdapter(adapter);
    changed = 1;
  }
  return changed;
}

void CaptureEngine::followAdapterChanges(long long now) {
  adaptersChanged_ = 0;
  tsRescan_ = addSeconds(now, RESCAN_SEC);
  pcap_if_t* devices = nullptr;
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  if (pcap_findalldevs(&devices, errbuf) == -1) {
    logMsg(LOG_ERR, "Error in pcap_findalldevs_ex: %s", errbuf);
    return;
  }
  int changed = followKnownAdapters(devices);
  changed = addNewAdapters(devices) || changed;
  pcap_freealldevs(devices);
  if (changed) tsStateWritten_ = 0;  // the pass writes the new set once the database is usable
}

// While another program holds the write lock, a statement waits for it up to lockWaitMs; the
// rings would go unread meanwhile and overflow within seconds, so the wait keeps taking their
// packets, into the counts the next pass holds.
int CaptureEngine::drainWhileBusy(void* engine, int attempt) {
  return static_cast<CaptureEngine*>(engine)->drainRingsWhileBusy(attempt);
}

int CaptureEngine::drainRingsWhileBusy(int attempt) {
  const long long now = monotonicMs();
  if (attempt == 0) lockWaitStart_ = now;
  if (now - lockWaitStart_ >= lockWaitMs_) return 0;
  for (Adapter* adapter = adapters_; adapter; adapter = adapter->next) {
    for (Total* total = adapter->totals; total; total = total->next) {
      if (total->handle) {
        pcap_dispatch(total->handle, -1, packet_handler, reinterpret_cast<u_char*>(total));
      }
    }
  }
  struct timespec pause = {0, BUSY_DRAIN_STEP_MS * 1000000L};
  nanosleep(&pause, nullptr);
  return 1;
}

struct RingOwner {
  const Adapter* adapter;
  Total* total;
};

// Reading the pending error clears it, so a device going down does not spin the loop. A device
// that went down may be going away, which the next pass looks into; all its handles report it
// at once, so the adapter's first handle speaks for them.
static void takeHandleError(int fd, const RingOwner& owner) {
  int error = 0;
  socklen_t length = sizeof error;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
  if (error != ENETDOWN) {
    logMsg(LOG_ERR, "Error on the capture handle for filter '%s': %s",
           nullText(owner.total->filter->name), strerror(error));
  } else if (owner.total == owner.adapter->totals) {
    logMsg(LOG_INFO, "Device %s went down", owner.adapter->name);
  }
}

void CaptureEngine::drain(int milliseconds) {
  std::vector<struct pollfd> fds;
  std::vector<RingOwner> owners;
  for (Adapter* adapter = adapters_; adapter; adapter = adapter->next) {
    for (Total* total = adapter->totals; total; total = total->next) {
      if (!total->handle) continue;  // counted in the kernel: nothing is queued
      fds.push_back({pcap_get_selectable_fd(total->handle), POLLIN, 0});
      owners.push_back({adapter, total});
    }
  }
  const size_t watch = fds.size();
  fds.push_back({adapterWatch_.get(), POLLIN, 0});  // poll passes over -1
  const long long start = monotonicMs();
  const bool behind = nextPassMs_ == 0 || start - nextPassMs_ > milliseconds;
  nextPassMs_ = behind ? start + milliseconds : nextPassMs_ + milliseconds;
  const long long end = nextPassMs_;
  for (long long left = end - start; left > 0 && !isStopRequested(); left = end - monotonicMs()) {
    int ready = poll(fds.data(), fds.size(), static_cast<int>(left));
    if (ready <= 0) continue;  // timed out, or a signal that the loop condition looks at
    if ((fds[watch].revents & POLLIN) && readAdapterWatch(fds[watch].fd)) adaptersChanged_ = 1;
    for (size_t i = 0; i < watch; i++) {
      if (fds[i].revents & POLLERR) {
        takeHandleError(fds[i].fd, owners[i]);
        adaptersChanged_ = 1;
      }
      if (fds[i].revents & (POLLHUP | POLLNVAL)) fds[i].fd = -1;
      if (fds[i].revents & POLLIN) dispatchTotal(owners[i].total);
    }
  }
}

void logData(const Data* list) {
  if (!isLogDebug()) return;
  for (const Data* data = list; data; data = data->next) {
    logMsg(LOG_DEBUG, "%lld VAL=%llu %d", getTime(), static_cast<unsigned long long>(data->vl),
           data->fl);
  }
}

int isCompressDue(long long now, long long compressAt) { return now > compressAt; }

// Whether this pass may use the database. Its file is looked at before every pass: a file that
// was deleted or replaced is closed at once, so that no row goes into a file nobody will read,
// and opened again once a Kavrin database is at its path; an unwritable one is left alone
// until it can be written. Meanwhile the counts stay in the totals, for the next pass that
// writes. Each change is told once.
int CaptureEngine::databaseUsable() {
  char path[PATH_BUF_SIZE];
  getDbPath(path);
  if (!isDbOpen()) {
    sqlite3* connection = reopenDb();
    if (!connection) return 0;
    useConnection(connection);
    setupCaptureState();
    seenFilterId_ = makeSeenFilter();  // the new file's own
    filtersVersion_ = -1;              // and its filters
    tsStateWritten_ = 0;               // this pass writes the state into the new file
    logMsg(LOG_ERR, "The database file %s is there again", path);
    toldDbState_ = DB_FILE_OK;
    return 1;
  }
  int state = checkDbFile();
  if (state == toldDbState_) return state == DB_FILE_OK;
  toldDbState_ = state;
  if (state == DB_FILE_GONE) {
    logMsg(LOG_ERR, "The database file %s was deleted or replaced", path);
    closeGoneDb();
  } else if (state == DB_FILE_UNWRITABLE) {
    logMsg(LOG_ERR, "The database file %s cannot be written", path);
  } else {
    logMsg(LOG_ERR, "The database file %s can be written again", path);
  }
  return state == DB_FILE_OK;
}

int secondsCountedSince(long long previous, long long now) {
  if (previous == 0 || now < previous) return 1;  // the first pass, or the clock was set back
  long long gap = now - previous;
  return gap <= MAX_COUNTED_GAP ? static_cast<int>(gap) : 1;
}

Data* makeSeenRows(long long end, int seconds, int fl) {
  Data* rows = nullptr;
  Data** tail = &rows;
  for (long long from = end - seconds; from < end;) {
    long long to = getNextMinForTs(from);
    if (to > end) to = end;
    Data* row = allocData();
    row->ts = to;
    row->dr = 1;
    row->vl = static_cast<uint64_t>(to - from);
    row->fl = fl;
    *tail = row;
    tail = &row->next;
    from = to;
  }
  return rows;
}

// The engine is counting when every adapter it has is counted; with no adapter at all there is
// nothing to miss.
int CaptureEngine::allAdaptersCounted() const {
  for (const Adapter* adapter = adapters_; adapter; adapter = adapter->next) {
    if (!adapter->totals) return 0;
  }
  return 1;
}

// The pass's counts join the held samples: one per filter that saw traffic in the second, and
// the seconds it counted.
void CaptureEngine::holdPass(long long now, int counted) {
  for (Filter* filter = filters_; filter; filter = filter->next) {
    if (filter->id <= 0) continue;
    uint64_t sum = getTotalForFilter(adapters_, filter->id) + takeCarried(filter->id);
    if (sum == 0) continue;
    Data data;
    makeData(&data);
    data.ts = now;
    data.vl = sum;
    data.fl = filter->id;
    logData(&data);
    holdSample(now, 1, sum, filter->id);
  }
  if (counted > 0) {
    DataOwner seen(makeSeenRows(now, counted, HELD_SEEN_FL));
    for (const Data* row = seen.get(); row; row = row->next)
      holdSample(row->ts, row->dr, row->vl, row->fl);
  }
  mergeHeldSamples(now);
}

int CaptureEngine::insertHeld() const {
  DataOwner rows(copyHeldSamples());
  for (Data* row = rows.get(); row; row = row->next) {
    if (row->fl == HELD_SEEN_FL) {
      if (!seenFilterId_) continue;  // told when it could not be made
      row->fl = seenFilterId_;
    }
    if (!insertData(row)) return 0;
  }
  return 1;
}

// Every held sample in one transaction, so a failure stores none and loses none. Under the write
// lock no program can change the filters: those changed since the pass read them are taken up
// first, so no sample goes in under the id of a filter that was removed.
CaptureEngine::Stored CaptureEngine::storeHeld() {
  if (heldSampleCount() == 0 && whoHeldCount() == 0) return Stored::nothing;
  int begun = tryBeginTrans();
  if (begun != 1) {
    rollbackTrans();
    return begun < 0 ? Stored::busy : Stored::failed;
  }
  followFilterChanges();
  if (!seenFilterId_) seenFilterId_ = makeSeenFilter();
  if (!insertHeld() || !storeWhoHeld(getTime())) {
    rollbackTrans();
    return Stored::failed;
  }
  if (!commitTrans()) return Stored::failed;
  clearHeldSamples();
  clearWhoHeld();
  return Stored::ok;
}

// One line when another program's write lock first holds a pass's samples back, one when they
// are stored.
void CaptureEngine::tellLock(Stored result, long long now) {
  if (result == Stored::busy && !busySince_) {
    busySince_ = now;
    logMsg(
        LOG_ERR,
        "The database is busy: another program holds its write lock. Counting goes on; the counts are held in memory until they can be stored");
  } else if (result == Stored::ok && busySince_) {
    logMsg(
        LOG_ERR,
        "The database can be written again after %lld seconds; the counts held meanwhile are stored",
        now - busySince_);
    busySince_ = 0;
  }
}

// Before 1970 or past 9999 the clock reads no second a row can carry: the pass takes the counts
// from the counters and drops them, so nothing is held and nothing is credited to a later
// second; each change is told once.
int CaptureEngine::clockIsStorable(long long now) {
  int storable = tsIsInRange(now);
  if (storable == !clockOutOfRange_) return storable;
  clockOutOfRange_ = !storable;
  if (storable) {
    logMsg(LOG_ERR, "The clock reads a time the history can store again: counting resumes");
  } else {
    logMsg(
        LOG_ERR,
        "The clock reads a time outside 1970-01-01 to 9999-12-31 23:59:59 UTC, which the history cannot store: counting stops until it reads one inside");
  }
  return storable;
}

void CaptureEngine::dropPass() {
  collectTotals();
  for (Filter* filter = filters_; filter; filter = filter->next) {
    if (filter->id <= 0) continue;
    getTotalForFilter(adapters_, filter->id);
    takeCarried(filter->id);
  }
}

int CaptureEngine::pass() {
  long long now = getTime();
  if (!clockIsStorable(now)) {
    dropPass();
    return 1;
  }
  collectTotals();
  countWhoPass(adapters_, now);
  // The seconds are counted whatever becomes of the database; they are held with the counts.
  int counted = allAdaptersCounted() ? secondsCountedSince(lastPassTs_, now) : 0;
  lastPassTs_ = now;
  if (adaptersChanged_ || now >= tsRescan_) followAdapterChanges(now);
  // Files that became unwritable are seen before anything reads them: reading the filters' data
  // version stores into the mapped log index, which such a file answers with SIGBUS.
  const int usable = databaseUsable();
  if (usable) followFilterChanges();
  holdPass(now, counted);
  if (!usable) return 0;
  Stored stored = storeHeld();
  tellLock(stored, now);
  if (stored == Stored::failed) return 0;
  // The next passes try again; the state and the compression wait for the lock too.
  if (stored == Stored::busy || (stored == Stored::nothing && busySince_)) return 1;
  if (now - tsStateWritten_ >= STATE_REFRESH_SEC) storeCaptureState(now);
  if (compressMore_ || isCompressDue(now, tsCompress_)) {
    if (!compressDbStep(COMPRESS_STEP_MS, &compressMore_)) return isDbBusy();
    if (!compressMore_) tsCompress_ = getNextCompressTime();
  }
  return 1;
}

void CaptureEngine::shutdown() {
  adapterWatch_.reset(-1);
  carried_.clear();
  stopWhoCounting();
  if (heldSampleCount() > 0) {
    logMsg(LOG_ERR, "The capture stops with %d samples it could not store", heldSampleCount());
    clearHeldSamples();
  }
  freeAdapters(adapters_);
  adapters_ = nullptr;
  if (allDevices_) pcap_freealldevs(allDevices_);
  allDevices_ = nullptr;
  freeFilters(filters_);
  filters_ = nullptr;
  if (!isDbOpen()) return;
  if (checkDbFile() == DB_FILE_UNWRITABLE) {
    closeUnwritableDb();
  } else {
    closeDb();
  }
}

CaptureEngine::~CaptureEngine() {
  freeAdapters(adapters_);
  freeFilters(filters_);
  if (allDevices_) pcap_freealldevs(allDevices_);
}

// The engine of this program, behind the functions its hosts call.
static CaptureEngine engine;

void setupCapture() { engine.setup(); }
int processCapture() { return engine.pass(); }
void drainCapture(int milliseconds) { engine.drain(milliseconds); }
void shutdownCapture() { engine.shutdown(); }
Adapter* getCaptureAdapters() { return engine.adapters(); }
