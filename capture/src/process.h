// The capture engine: opens one counting handle per adapter and filter, drains them between
// passes, and once a second stores a sample per filter that saw traffic and compresses when due.
#pragma once
#include <pcap/pcap.h>

#include <cstdint>
#include <map>
#include <vector>

#include "capture/src/adapter.h"
#include "shared/src/data.h"
#include "shared/src/db.h"
#include "shared/src/platform.h"

// Bytes of each packet copied out of the kernel: enough for a filter evaluated in user space to
// see Ethernet, a VLAN tag, IPv6 and the ports; only the wire length is counted.
#define CAPTURE_SNAPLEN 96
// Kernel ring per handle, chosen with the capture benchmark (a build may set another).
#ifndef CAPTURE_BUFFER_BYTES
#define CAPTURE_BUFFER_BYTES (4 * 1024 * 1024)
#endif
// The kernel hands a partly filled block of the ring over after at most this long.
#define CAPTURE_BLOCK_TIMEOUT_MS 100

// Ends the program with status 1 when the database or the device list is unusable.
void setupCapture();
// One pass: collect the counts, write the second's rows, compress when due; 0 on a failed write.
int processCapture();
// Takes every packet the kernel queues for the handles until the next pass is due, the given
// time after the previous one was due; returns early on a stop request.
void drainCapture(int milliseconds);
void shutdownCapture();

void setCustomLogLevel();
// The expression with {adapter} and {lan} expanded for the adapter; null for null. Free with
// free().
char* getFilterTxt(const char* expr, const Adapter* adapter);
pcap_t* getFilterHandle(const char* device, const char* text, int promiscuous);
void logData(const Data* list);
// Whether a pass with the given time is due to compress (read-only view for the hosts and tests).
int isCompressDue(long long now, long long tsCompress);
// The longest time between two passes in which the engine still counted throughout: a statement
// that waits for another program's write lock takes packets meanwhile, up to the busy timeout.
#define MAX_COUNTED_GAP (BUSY_WAIT_MS / 1000 + 5)
// The seconds since the previous pass (0 for none) that a pass at now records as counted: all of
// them when the engine ran on, only its own second after a stall or a clock set back.
int secondsCountedSince(long long previous, long long now);
// Seen rows for the seconds (end - seconds, end] of filter fl, one per minute they touch, ending
// at the minute's boundary or at end, so no merged minute claims more than its 60 seconds.
Data* makeSeenRows(long long end, int seconds, int fl);
// The adapters set up by setupCapture, owned by the engine.
Adapter* getCaptureAdapters();

// How the adapters count: in the kernel, through the capture ring of libpcap handles, or in
// the kernel where it allows and through the ring elsewhere (the default).
enum class CaptureBackend { automatic, kernel, ring };

class FilterTexts;
struct CaptureState;

// The engine behind the functions above, one object per program. Its passes are methods, so a
// test can give it adapters and filters of its own and drive one pass alone.
class CaptureEngine {
 public:
  CaptureEngine() = default;
  ~CaptureEngine();
  CaptureEngine(const CaptureEngine&) = delete;
  CaptureEngine& operator=(const CaptureEngine&) = delete;

  void setup();
  int pass();
  void drain(int milliseconds);
  void shutdown();

  // The engine takes the filters to count on the adapters added next; the database must be open
  // for the filter cap.
  void countFilters(Filter* list);
  // How the adapters added next count, and whether their devices are put in promiscuous mode.
  void countOn(CaptureBackend backend, int promiscuous);
  // The engine takes the adapter and opens its counters for the filters.
  void addAdapter(Adapter* adapter);
  // Takes the stored filters' changes into every adapter's counters.
  void followStoredFilters(const Filter* stored);
  // Moves what the kernel and the rings counted since the previous call into the totals.
  void collectTotals();
  Adapter* adapters() const { return adapters_; }

 private:
  FilterTexts textsFor(const Adapter* adapter) const;
  int filterCount() const;
  void readFilterCap();
  uint64_t takeCarried(int filterId);
  void dropTotal(Adapter* adapter, Total* total);
  void placeTotal(Adapter* adapter, Filter* filter, int slot, const char* text, int placed,
                  bool textChanged);
  void matchKernelTotals(Adapter* adapter, const FilterTexts& texts, const std::vector<int>& placed,
                         const FilterTexts* before);
  int addKernelTotals(Adapter* adapter, const FilterTexts& texts);
  void addRingTotal(Adapter* adapter, Filter* filter, const char* text);
  void addRingTotals(Adapter* adapter, const FilterTexts& texts);
  void addTotals(Adapter* adapter);
  CaptureState* makeAdapterState(const Adapter* adapter, long long now) const;
  void storeCaptureState(long long now);
  void useConnection(sqlite3* connection);
  void collectKernelTotals(Adapter* adapter) const;
  void retireAdapter(Adapter* adapter);
  void refilterRing(Adapter* adapter, const FilterTexts& before, const FilterTexts& after);
  void refilterKernel(Adapter* adapter, const FilterTexts& before, const FilterTexts& after);
  void refilterAdapter(Adapter* adapter, const FilterTexts& before);
  void readdressAdapter(Adapter* adapter, char* ipList);
  Filter* countedFilter(int id) const;
  std::vector<int> takeStoredFilters(const Filter* stored, bool* changed);
  void reopenKernelCounter(Adapter* adapter);
  void followFilterChanges();
  int followKnownAdapters(const pcap_if_t* devices);
  int addNewAdapters(const pcap_if_t* devices);
  void followAdapterChanges(long long now);
  static int drainWhileBusy(void* engine, int attempt);
  int drainRingsWhileBusy(int attempt);
  int databaseUsable();
  int allAdaptersCounted() const;
  void holdPass(long long now, int counted);
  int insertHeld() const;
  // What became of the held samples; nothing: there were none, so the lock was not tried.
  enum class Stored { ok, nothing, busy, failed };
  Stored storeHeld();
  void tellLock(Stored result, long long now);
  int clockIsStorable(long long now);
  void dropPass();

  pcap_if_t* allDevices_ = nullptr;
  Adapter* adapters_ = nullptr;
  // The counted filters in slot order. One added while counting takes the next slot; one removed
  // keeps its slot with id 0 and no expression, so no other filter's slot, and with it its count
  // in the kernel, ever moves.
  Filter* filters_ = nullptr;
  // The data version of the connection when the filters were last read; -1 reads them again.
  long long filtersVersion_ = -1;
  // The slots of every kernel counter: the filters and room for more.
  int kernelSlots_ = 0;
  // How many filters are counted (cap.max_filters, read when the filters change). A database
  // from before the cap may hold more: only the first that many, in slot order, are counted.
  int filterCap_ = 0;
  bool overCapTold_ = false;
  // How long a statement waits for another program's write lock: the busy timeout while setting
  // up, PASS_LOCK_WAIT_MS once counting.
  int lockWaitMs_ = BUSY_WAIT_MS;
  // When the current wait for the write lock began, on the monotonic clock.
  long long lockWaitStart_ = 0;
  // The time when a pass first found the write lock taken; 0 while writes go through.
  long long busySince_ = 0;
  long long tsCompress_ = 0;
  long long tsStateWritten_ = 0;
  // 1 while due buckets remain after a pass's compression step: the next pass goes on with them.
  int compressMore_ = 0;
  // Set at start; adapters that appear later are opened the same way.
  int promiscuousMode_ = 0;
  CaptureBackend backend_ = CaptureBackend::automatic;
  // A routing socket that tells of adapter and address changes; the pass after one re-scans the
  // devices, as does every pass at tsRescan_, in case a notification was missed.
  FdOwner adapterWatch_;
  int adaptersChanged_ = 0;
  long long tsRescan_ = 0;
  // The filter whose samples record the seconds the engine counted; 0 when it could not be made.
  int seenFilterId_ = 0;
  // The time of the previous pass.
  long long lastPassTs_ = 0;
  // Passes fall due at fixed steps, so their own run time does not make the seconds drift; one
  // that fell more than a step behind starts the schedule anew.
  long long nextPassMs_ = 0;
  // Counts of totals that were closed before the pass read them: a device that went away, a
  // filter that no longer compiles. The pass adds them to the filter's next row.
  std::map<int, uint64_t> carried_;
  // The state of the database file last told in the log.
  int toldDbState_ = DB_FILE_OK;
  // 1 while the clock reads a second the history cannot store.
  int clockOutOfRange_ = 0;
};
