/*
 * Keeps counts of running and waiting heavy reads under one mutex and admits a read while fewer
 * than the limit run. HeavyRead gives its place back on destruction only if it got one, which
 * keeps beginHeavyRead and endHeavyRead paired.
 */
#include "webserver/src/heavyReads.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "webserver/src/http.h"

namespace {

std::mutex mutex;
std::condition_variable freed;
int limit = DEFAULT_HEAVY_READS;
int running = 0;
int waiting = 0;

}  // namespace

// Also while the server runs: a raised limit lets the waiting reads in at once.
void setHeavyReadLimit(int value) {
  std::lock_guard<std::mutex> lock(mutex);
  limit = value >= 1 ? value : DEFAULT_HEAVY_READS;
  freed.notify_all();
}

int beginHeavyRead() {
  std::unique_lock<std::mutex> lock(mutex);
  // With a limit of 8, a read that finds 8 running and 16 waiting is refused here.
  if (running >= limit && waiting >= 2 * limit) return 0;
  waiting++;
  // The condition is tested before sleeping, so a free place is taken without delay.
  bool placed = freed.wait_for(lock, std::chrono::milliseconds(HEAVY_READ_WAIT_MS),
                               [] { return running < limit; });
  waiting--;
  if (!placed) return 0;
  running++;
  return 1;
}

void endHeavyRead() {
  std::lock_guard<std::mutex> lock(mutex);
  running--;
  freed.notify_one();
}

HeavyRead::HeavyRead(int fd) : held_(beginHeavyRead()) {
  if (!held_) {
    writeHeadersBusy(fd,
                     "Too many long reads of the history at once (web.heavy_reads is %d); "
                     "try again shortly",
                     limit);
  }
}

HeavyRead::~HeavyRead() {
  if (held_) endHeavyRead();
}
