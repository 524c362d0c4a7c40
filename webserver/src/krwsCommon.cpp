#include "webserver/src/krwsCommon.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "shared/src/configStore.h"
#include "shared/src/db.h"
#include "shared/src/log.h"
#include "shared/src/logSettings.h"
#include "shared/src/platform.h"
#include "shared/src/storedTotals.h"
#include "shared/src/whoHistory.h"
#include "shared_client/src/clientUtil.h"
#include "webserver/src/handleFile.h"
#include "webserver/src/heavyReads.h"
#include "webserver/src/http.h"
#include "webserver/src/notifier.h"
#include "webserver/src/requestGuard.h"
#include "webserver/src/settingsWatch.h"

#define REQUEST_BUFFER_SIZE 4096
#define MAX_CONNECTION_THREADS 64
#define SOCKET_TIMEOUT_SEC 10
// As many waiting connections as the system allows (the kernel caps the value at
// net.core.somaxconn): hundreds of clients that connect at once are queued, not dropped.
#define LISTEN_BACKLOG 65535
#define SHUTDOWN_WAIT_SEC 5
// What a client sends after its answer is dropped for at most this long, and this much.
#define LINGER_MS 1000
#define LINGER_MAX_BYTES (64 * 1024)
// A stop request is seen within this time even while no client connects.
#define ACCEPT_POLL_MS 500
// Connections whose request is still arriving; beyond this, the longest idle one is closed.
#define MAX_PENDING_CONNECTIONS 512
// With every place taken, a connection quiet this long makes room for a new one; while none is,
// new clients wait in the listen backlog.
#define EVICT_QUIET_MS 500
// A worker idle this long closes its connection; the whole server idle this long after a burst
// gives the allocator's free memory back to the system.
#define WORKER_IDLE_MS 5000
#define SERVER_IDLE_MS 6000
// Allocation arenas: a few serve the workers side by side without each thread keeping its own.
#define MALLOC_ARENAS 4
// A whole request waits this long for a connection thread, then is answered 503.
#define THREAD_WAIT_MS 5000
// Descriptors of the process itself (standard streams, log, listener, notifier, its database)
// and of each connection thread (its socket and its database's files).
#define FDS_KEPT 12
#define FDS_PER_THREAD 5
#define MAX_ACCEPTS_PER_ROUND 64

namespace {

WebConfig config;
int listener = -1;

// Connection threads at work; at the limit the accept loop waits and clients queue in the
// listen backlog.
std::mutex threadsMutex;
std::condition_variable threadsChanged;
int activeThreads = 0;
int acceptBackOffMs = 0;
// Told by a connection thread that ends, so that a request waiting for a thread is started.
int threadFreed = -1;
// What the descriptor limit leaves room for: a thread that cannot open the database would end
// the process, so threads and pending connections together stay inside it.
int maxThreads = MAX_CONNECTION_THREADS;
size_t maxPending = MAX_PENDING_CONNECTIONS;

// A connection whose request is still arriving. The accept loop gathers requests itself, so a
// client that connects and sends slowly or nothing holds no connection thread: only whole
// requests take one, and hundreds of idle clients cannot keep real requests waiting.
struct Pending {
  int fd;
  std::chrono::steady_clock::time_point deadline;  // for the whole request
  std::string request;
  std::chrono::steady_clock::time_point lastHeard;  // accepted, or last sent something
  bool whole;  // the request has arrived and waits for a thread (until deadline)
};
std::vector<Pending> pending;  // the accept loop's own

void releaseThreadSlot() {
  std::lock_guard<std::mutex> lock(threadsMutex);
  activeThreads--;
  threadsChanged.notify_all();
  uint64_t one = 1;
  if (threadFreed >= 0 && write(threadFreed, &one, sizeof one) < 0) {
    // The counter is full: the accept loop will look in any case.
  }
}

// Whole requests for the workers. A request is handed over only when a slot was free; it goes
// to the worker that became idle last, so that under a light load the same few workers (and
// their warm connections) answer, and the others stay idle long enough to give back their
// connections. A request that finds no worker waiting (one is just finishing) is queued.
struct Job {
  int fd;
  std::string request;
};
struct IdleWorker {
  std::condition_variable wake;
  Job job;
  bool given = false;
};
std::mutex jobsMutex;
std::vector<IdleWorker*> idleWorkers;  // the last to become idle at the back
std::deque<Job> jobs;
bool stopping = false;
int liveWorkers = 0;
std::condition_variable workersEnded;

// The accept loop's record of when a worker last was at work, for giving memory back.
std::chrono::steady_clock::time_point lastBusy;
bool memoryTrimmed = true;

// Failures of accept that say the listener itself is unusable; all others pass.
bool isListenerBroken(int err) {
  return err == EBADF || err == ENOTSOCK || err == EINVAL || err == EOPNOTSUPP || err == EFAULT;
}

bool hasEndOfHeaders(const char* text, int length) {
  std::string_view view(text, length);
  return view.find("\r\n\r\n") != std::string_view::npos ||
         view.find("\n\n") != std::string_view::npos;
}

// After the answer, what the client still sends is read and dropped for a moment, so that
// closing with unread bytes does not reset the connection before the client has the answer.
// The moment is bounded in total, and so are the bytes. The accept loop does this for every
// answered connection, so a client that keeps the connection open holds no thread.
struct Lingering {
  int fd;
  std::chrono::steady_clock::time_point end;
  size_t dropped;
};
std::mutex lingerMutex;
std::vector<Lingering> handedOver;  // from connection threads, taken by the accept loop
std::vector<Lingering> lingering;   // the accept loop's own

void handOverToLinger(int fd) {
  shutdown(fd, SHUT_WR);
  std::lock_guard<std::mutex> lock(lingerMutex);
  handedOver.push_back(
      {fd, std::chrono::steady_clock::now() + std::chrono::milliseconds(LINGER_MS), 0});
}

void takeHandedOver() {
  std::lock_guard<std::mutex> lock(lingerMutex);
  lingering.insert(lingering.end(), handedOver.begin(), handedOver.end());
  handedOver.clear();
}

// Drops what arrived; false when the connection is done with (closed by its client, failed or
// past its bytes).
bool dropLingering(Lingering& l) {
  char scratch[REQUEST_BUFFER_SIZE];
  for (;;) {
    ssize_t count = recv(l.fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    l.dropped += static_cast<size_t>(count);
    if (l.dropped >= LINGER_MAX_BYTES) return false;
  }
}

// Connections held open by the accept loop, each with its descriptor.
size_t heldConnections() { return pending.size() + lingering.size(); }

void backOff() {
  acceptBackOffMs = acceptBackOffMs ? std::min(acceptBackOffMs * 2, 1000) : 50;
  std::this_thread::sleep_for(std::chrono::milliseconds(acceptBackOffMs));
}

bool takeThreadSlot() {
  std::lock_guard<std::mutex> lock(threadsMutex);
  if (activeThreads >= maxThreads) return false;
  activeThreads++;
  return true;
}

// A connection the accept loop gives up on is told why before it is closed; what the client
// still sends is dropped first, so the close does not reset the connection under the answer.
void refuse(int fd, HttpResponse response, const char* message) {
  clearWriteFailed();
  writeTextAnswer(fd, response, message);
  char scratch[REQUEST_BUFFER_SIZE];
  while (recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
  }
  shutdown(fd, SHUT_WR);
  close(fd);
}

void handToWorker(int fd, std::string request) {
  std::lock_guard<std::mutex> lock(jobsMutex);
  if (idleWorkers.empty()) {
    jobs.push_back({fd, std::move(request)});
    return;
  }
  IdleWorker* worker = idleWorkers.back();
  idleWorkers.pop_back();
  worker->job = {fd, std::move(request)};
  worker->given = true;
  worker->wake.notify_one();
}

// The next request, or false once the server stops; finished says the worker has just
// answered one, whose slot it gives back only once it is waiting again, so that the next
// request comes to it. A worker idle for a while closes its connection (its statements, schema
// and page cache), once, and opens it again when next used.
bool nextJob(Job* job, bool finished) {
  std::unique_lock<std::mutex> lock(jobsMutex);
  if (!jobs.empty()) {
    *job = std::move(jobs.front());
    jobs.pop_front();
    lock.unlock();
    if (finished) releaseThreadSlot();
    return true;
  }
  IdleWorker self;
  idleWorkers.push_back(&self);
  if (finished) {
    lock.unlock();
    releaseThreadSlot();
    lock.lock();
  }
  auto ready = [&self] { return self.given || stopping; };
  if (!self.wake.wait_for(lock, std::chrono::milliseconds(WORKER_IDLE_MS), ready)) {
    lock.unlock();
    if (isDbOpen()) closeDb();
    lock.lock();
    self.wake.wait(lock, ready);
  }
  if (!self.given) {
    idleWorkers.erase(std::find(idleWorkers.begin(), idleWorkers.end(), &self));
    return false;
  }
  *job = std::move(self.job);
  return true;
}

// A worker keeps its database connection and prepared statements from request to request.
void workerLoop() {
  // A file sent to a client that has gone fails with EPIPE instead of ending the server; only
  // the workers send files, so the notifier's commands start with the signal as usual.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  Job job;
  for (bool finished = false; nextJob(&job, finished); finished = true) {
    web(job.fd, std::move(job.request));
  }
  if (isDbOpen()) closeDb();
  std::lock_guard<std::mutex> lock(jobsMutex);
  liveWorkers--;
  workersEnded.notify_all();
}

// As many workers as the descriptor limit leaves room for; fewer when the system refuses more
// threads, and the program ends when it refuses every one.
void startWorkers() {
  int started = 0;
  for (; started < maxThreads; started++) {
    try {
      std::thread(workerLoop).detach();
    } catch (const std::system_error& e) {
      logMsg(LOG_ERR, "Unable to start a connection thread: %s", e.what());
      break;
    }
    std::lock_guard<std::mutex> lock(jobsMutex);
    liveWorkers++;
  }
  if (started == 0) exit(1);
  maxThreads = started;
}

// After a burst, the memory the workers' requests used goes back to the system once the server
// has been idle for a moment.
void trimWhenIdle() {
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(threadsMutex);
    if (activeThreads > 0 || !pending.empty()) {
      lastBusy = now;
      memoryTrimmed = false;
      return;
    }
  }
  if (memoryTrimmed || now - lastBusy < std::chrono::milliseconds(SERVER_IDLE_MS)) return;
  malloc_trim(0);
  memoryTrimmed = true;
}

void dropPending(size_t index) {
  close(pending[index].fd);
  pending.erase(pending.begin() + static_cast<long>(index));
}

// A whole request leaves the gatherer for a connection thread of its own, or, with every
// thread at work, waits for one in the order the requests arrived.
void dispatchPending(size_t index) {
  if (!takeThreadSlot()) {
    Pending& waiting = pending[index];
    if (!waiting.whole) {
      waiting.whole = true;
      waiting.deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(THREAD_WAIT_MS);
    }
    return;
  }
  Pending ready = std::move(pending[index]);
  pending.erase(pending.begin() + static_cast<long>(index));
  handToWorker(ready.fd, std::move(ready.request));
}

void dispatchWaiting() {
  if (threadFreed >= 0) {
    uint64_t count;
    if (read(threadFreed, &count, sizeof count) < 0) {
      // Nothing was told since the last look.
    }
  }
  for (size_t i = 0; i < pending.size();) {
    if (!pending[i].whole) {
      i++;
      continue;
    }
    size_t before = pending.size();
    dispatchPending(i);
    if (pending.size() == before) return;
  }
}

// Takes what a pending connection has sent: a request is whole at the blank line after its
// headers (or when the client ends its side after part of one), and refused at the buffer size.
void readPending(size_t index) {
  Pending& p = pending[index];
  char buffer[REQUEST_BUFFER_SIZE];
  ssize_t result = recv(p.fd, buffer, REQUEST_BUFFER_SIZE - p.request.size(), MSG_DONTWAIT);
  if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (result < 0) {
    int err = errno;
    logMsg(LOG_ERR, "recv() returned %d, %s", static_cast<int>(result), strerror(err));
    dropPending(index);
    return;
  }
  if (result == 0) {
    if (!p.request.empty()) {
      dispatchPending(index);
      return;
    }
    logMsg(LOG_ERR, "recv() returned 0");
    dropPending(index);
    return;
  }
  p.request.append(buffer, static_cast<size_t>(result));
  p.lastHeard = std::chrono::steady_clock::now();
  if (p.request.size() >= REQUEST_BUFFER_SIZE) {
    logMsg(LOG_ERR, "recv() returned %d which is larger than buffer size of %d",
           static_cast<int>(p.request.size()), REQUEST_BUFFER_SIZE);
    refuse(p.fd, HTTP_TOO_LARGE, "The request is larger than 4095 bytes");
    pending.erase(pending.begin() + static_cast<long>(index));
  } else if (hasEndOfHeaders(p.request.data(), static_cast<int>(p.request.size()))) {
    dispatchPending(index);
  }
}

// A connection whose whole request has not arrived within the timeout is answered 408; a whole
// one that found no free thread in its wait, 503.
void dropExpired(std::chrono::steady_clock::time_point now) {
  for (size_t i = pending.size(); i-- > 0;) {
    if (pending[i].deadline > now) continue;
    if (pending[i].whole) {
      logMsg(LOG_ERR, "Every connection thread stayed busy; a request was refused");
      refuse(pending[i].fd, HTTP_BUSY, "Every connection thread is busy; try again shortly");
    } else {
      logMsg(LOG_ERR, "recv() returned %d, %s", -1, strerror(EAGAIN));
      refuse(pending[i].fd, HTTP_REQUEST_TIMEOUT, "The request did not arrive in time");
    }
    pending.erase(pending.begin() + static_cast<long>(i));
  }
}

// The soft limit is raised to the hard one; threads and pending connections are sized to fit
// what that allows.
void fitDescriptorLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  long long room = static_cast<long long>(std::min<rlim_t>(limit.rlim_cur, 1 << 20)) - FDS_KEPT;
  maxThreads = static_cast<int>(
      std::clamp<long long>(room / (2 * FDS_PER_THREAD), 1, MAX_CONNECTION_THREADS));
  maxPending = static_cast<size_t>(
      std::clamp<long long>(room - maxThreads * FDS_PER_THREAD, 1, MAX_PENDING_CONNECTIONS));
}

// The connection still sending its request that has been quiet the longest; -1 when none is.
long idlest() {
  long found = -1;
  for (size_t i = 0; i < pending.size(); i++) {
    if (pending[i].whole) continue;
    if (found < 0 || pending[i].lastHeard < pending[static_cast<size_t>(found)].lastHeard) {
      found = static_cast<long>(i);
    }
  }
  return found;
}

// The moment a new client can be taken in: now while there is a free place; with every place
// taken, when the longest quiet connection will have been quiet long enough to make room (an
// idle one cannot keep real requests out, nor does a busy moment push out real ones); far away
// when every place holds a whole request.
std::chrono::steady_clock::time_point roomAt(std::chrono::steady_clock::time_point now) {
  if (heldConnections() < maxPending) return now;
  long quiet = idlest();
  if (quiet < 0) return now + std::chrono::hours(1);
  return pending[static_cast<size_t>(quiet)].lastHeard + std::chrono::milliseconds(EVICT_QUIET_MS);
}

bool makeRoom() {
  auto now = std::chrono::steady_clock::now();
  if (heldConnections() < maxPending) return true;
  if (roomAt(now) > now) return false;
  logMsg(LOG_DEBUG, "Closed the longest idle of %d pending connections",
         static_cast<int>(pending.size()));
  auto quiet = static_cast<size_t>(idlest());
  refuse(pending[quiet].fd, HTTP_REQUEST_TIMEOUT, "The request did not arrive in time");
  pending.erase(pending.begin() + static_cast<long>(quiet));
  return true;
}

long long msUntil(std::chrono::steady_clock::time_point when,
                  std::chrono::steady_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count() + 1;
}

int pollTimeoutMs(std::chrono::steady_clock::time_point now) {
  long long wait = ACCEPT_POLL_MS;
  for (const Pending& p : pending) wait = std::max(0LL, std::min(wait, msUntil(p.deadline, now)));
  for (const Lingering& l : lingering) wait = std::max(0LL, std::min(wait, msUntil(l.end, now)));
  if (heldConnections() >= maxPending) {
    wait = std::max(0LL, std::min(wait, msUntil(roomAt(now), now)));
  }
  return static_cast<int>(wait);
}

// Accepts what the backlog holds, a bounded number at a time, so the requests of the newly
// accepted are read before later arrivals can push them out.
void acceptConnections() {
  for (int accepted = 0; accepted < MAX_ACCEPTS_PER_ROUND; accepted++) {
    if (!makeRoom()) return;
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      acceptBackOffMs = 0;
      auto now = std::chrono::steady_clock::now();
      pending.push_back({fd, now + std::chrono::seconds(SOCKET_TIMEOUT_SEC), "", now, false});
      continue;
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return;
    if (isListenerBroken(err)) {
      close(listener);
      listener = -1;
      logWin32ErrMsg("accept() returned an error.", err);
      exit(1);
    }
    logWin32ErrMsg("accept() returned an error.", err);
    backOff();
    return;
  }
}

}  // namespace

int getServedPort() { return config.port; }

void setupWeb() {
  // Connection threads allocate side by side; SQLite's memory statistics would make every one of
  // their allocations wait for one process-wide mutex.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  mallopt(M_ARENA_MAX, MALLOC_ARENAS);
  setLogLevel(LOG_THRESHOLD);
  setAppName("WEB");
  setLogToFile(1);
  config = readDbConfig();
  std::string warning = missingWebLibraryWarning();
  if (!warning.empty()) logMsg(LOG_ERR, "%s", warning.c_str());
  fitDescriptorLimit();
  threadFreed = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  listener = setupListener(config);
  startWorkers();
  startNotifier();
  startSettingsWatch();
}

void processWeb() {
  dispatchWaiting();
  takeHandedOver();
  auto now = std::chrono::steady_clock::now();
  std::vector<struct pollfd> watched;
  // While no place is free, new clients wait in the backlog.
  watched.push_back({listener, static_cast<short>(roomAt(now) <= now ? POLLIN : 0), 0});
  watched.push_back({threadFreed, POLLIN, 0});
  // A whole request waiting for a thread is not read again (-1 is not polled).
  for (const Pending& p : pending) watched.push_back({p.whole ? -1 : p.fd, POLLIN, 0});
  for (const Lingering& l : lingering) watched.push_back({l.fd, POLLIN, 0});
  size_t lingerFirst = 2 + pending.size();
  int polled = poll(watched.data(), watched.size(), pollTimeoutMs(now));
  if (polled > 0) {
    for (size_t i = lingering.size(); i-- > 0;) {
      if (!watched[lingerFirst + i].revents || dropLingering(lingering[i])) continue;
      close(lingering[i].fd);
      lingering.erase(lingering.begin() + static_cast<long>(i));
    }
    for (size_t i = pending.size(); i-- > 0;) {
      if (!pending[i].whole && watched[i + 2].revents) readPending(i);
    }
    if (watched[0].revents & POLLNVAL) {
      logWin32ErrMsg("accept() returned an error.", EBADF);
      exit(1);
    }
    if (watched[0].revents) acceptConnections();
  }
  now = std::chrono::steady_clock::now();
  dropExpired(now);
  for (size_t i = lingering.size(); i-- > 0;) {
    if (lingering[i].end > now) continue;
    close(lingering[i].fd);
    lingering.erase(lingering.begin() + static_cast<long>(i));
  }
  trimWhenIdle();
}

void web(int fd, std::string request) {
  int allowAdmin = isLocalConnection(fd) || config.allowAdmin;
  // The head and each piece of a body are separate writes; corked, they leave in full
  // segments, and closing sends the rest.
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  processRequest(fd, request.data(), allowAdmin);
  handOverToLinger(fd);
}

void shutdownWeb() {
  stopNotifier();
  stopSettingsWatch();
  if (listener >= 0) close(listener);
  listener = -1;
  for (const Pending& p : pending) close(p.fd);
  pending.clear();
  takeHandedOver();
  for (const Lingering& l : lingering) close(l.fd);
  lingering.clear();
  // Requests in flight may finish (their database work too) before the process ends.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(SHUTDOWN_WAIT_SEC);
  {
    std::unique_lock<std::mutex> lock(threadsMutex);
    threadsChanged.wait_until(lock, deadline, [] { return activeThreads == 0; });
  }
  // Idle workers close their connections (which checkpoints the log) before the process ends.
  std::unique_lock<std::mutex> lock(jobsMutex);
  stopping = true;
  for (IdleWorker* worker : idleWorkers) worker->wake.notify_one();
  workersEnded.wait_until(lock, deadline, [] { return liveWorkers == 0; });
}

WebConfig readDbConfig() {
  openDb();
  readLogSettings();
  setCustomLogLevel();
  dbVersionCheck();
  ensureStoredTotals();
  ensureWhoTable();
  useConfiguredTimeZone();
  int allowRemote = getConfigInt("web.allow_remote", 0);
  WebConfig result;
  result.allowRemote = allowRemote > 0 ? 1 : 0;
  result.allowAdmin = allowRemote == 2 ? 1 : 0;
  result.port = getPort();
  char path[PATH_BUF_SIZE];
  OwnedText webDir(getConfigText("web.dir", 1));
  getWebRootPath(webDir.get(), path);
  setWebRoot(path);
  readLiveSettings();
  closeDb();
  return result;
}

int getPort() {
  const char* key = "web.port";
  int port = getConfigInt(key, 1);
  if (port < 0) return DEFAULT_PORT;
  if (port >= 1 && port <= 65535) return port;
  logMsg(
      LOG_ERR,
      "The db config value %s contained an invalid port number of %d, using default of %d instead.",
      key, port, DEFAULT_PORT);
  return DEFAULT_PORT;
}

void setCustomLogLevel() {
  int level = getConfigInt("web.loglevel", 1);
  if (level > 0) setLogLevel(level);
}

int setupListener(WebConfig settings) {
  // Non-blocking, so that a client gone between poll and accept cannot hold the accept loop.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    logWin32ErrMsg("socket() returned an error.", errno);
    exit(1);
  }
  int on = 1;
  int result = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (result != 0) {
    int err = errno;
    logMsg(LOG_ERR, "setsockopt() returned %d, %s", result, strerror(err));
    exit(1);
  }

  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(settings.port));
  address.sin_addr.s_addr = htonl(settings.allowRemote ? INADDR_ANY : INADDR_LOOPBACK);
  result = bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
  if (result != 0) {
    int err = errno;
    // The two failures a user meets name the setting that mends them.
    if (err == EADDRINUSE) {
      logMsg(
          LOG_ERR,
          "The port %d is in use by another program; choose another with krdb setconfig web.port N, or stop that program.",
          settings.port);
    } else if (err == EACCES) {
      logMsg(
          LOG_ERR,
          "The port %d is reserved for the administrator; choose one above 1023 with krdb setconfig web.port N, or start the web server as root.",
          settings.port);
    } else {
      logMsg(LOG_ERR, "bind() returned %d, %s", result, strerror(err));
    }
    exit(1);
  }

  result = listen(fd, LISTEN_BACKLOG);
  if (result != 0) {
    int err = errno;
    logMsg(LOG_ERR, "listen() returned %d, %s", result, strerror(err));
    exit(1);
  }
  return fd;
}

int isLocalConnection(int fd) {
  struct sockaddr_storage address;
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length) != 0) {
    logWin32ErrMsg("getsockname() returned an error.", errno);
    return 0;
  }
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const struct sockaddr_in*>(&address);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127 ? 1 : 0;
  }
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const struct sockaddr_in6*>(&address);
    if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return 1;
    return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127 ? 1 : 0;
  }
  return 0;
}
