#include "webserver/src/settingsWatch.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "shared/src/configStore.h"
#include "shared/src/db.h"
#include "webserver/src/heavyReads.h"
#include "webserver/src/requestGuard.h"

namespace {

// A pointer, so that a process that exits without stopping the watch never runs the destructor
// of a joinable std::thread, which would abort it.
std::thread* watchThread = nullptr;
std::mutex stopMutex;
std::condition_variable stopChanged;
bool stopping = false;

long long dataVersion() {
  StmtUse use("PRAGMA data_version");
  return sqlite3_step(use.get()) == SQLITE_ROW ? sqlite3_column_int64(use.get(), 0) : -1;
}

// The connection stays open between looks, as data_version counts the commits of others since
// it opened. A file deleted or replaced under it is let go, and so is one that cannot be
// written now (its mapped log index could end the process); the next look opens the file at the
// path again. While none can be opened, the settings stay as they were.
void look(long long* seen) {
  const int state = isDbOpen() ? checkDbFile() : DB_FILE_OK;
  if (state == DB_FILE_GONE) closeGoneDb();
  if (state == DB_FILE_UNWRITABLE) closeUnwritableDb();
  if (state != DB_FILE_OK) {
    *seen = -1;
    return;
  }
  if (!isDbOpen() && !reopenDb()) return;
  long long version = dataVersion();
  if (version == *seen && version != -1) return;
  *seen = version;
  readLiveSettings();
}

void watchLoop() {
  long long seen = -1;
  std::unique_lock<std::mutex> lock(stopMutex);
  while (!stopping) {
    lock.unlock();
    look(&seen);
    lock.lock();
    stopChanged.wait_for(lock, std::chrono::milliseconds(SETTINGS_WATCH_MS),
                         [] { return stopping; });
  }
  if (isDbOpen()) closeDb();
}

}  // namespace

void readLiveSettings() {
  setHeavyReadLimit(getConfigInt("web.heavy_reads", 1));
  readTrustedHostNames();
}

void startSettingsWatch() {
  stopping = false;
  watchThread = new std::thread(watchLoop);
}

void stopSettingsWatch() {
  {
    std::lock_guard<std::mutex> lock(stopMutex);
    stopping = true;
  }
  stopChanged.notify_all();
  if (!watchThread) return;
  watchThread->join();
  delete watchThread;
  watchThread = nullptr;
}
