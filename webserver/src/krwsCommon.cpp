#include "webserver/src/krwsCommon.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include <unordered_map>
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
// Workers kept while the server is idle; more start when requests find none free, up to the
// limit, and end again once idle, so that their stacks and caches go back to the system.
#define KEPT_WORKERS 4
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
// A worker idle this long closes its connection (or ends, beyond the kept ones); the whole
// server idle this long after a burst gives the allocator's free memory back to the system.
#define WORKER_IDLE_MS 5000
#define SERVER_IDLE_MS 6000
// Allocation arenas: a few serve the workers side by side without each thread keeping its own.
#define MALLOC_ARENAS 4
// A whole request waits this long for a connection thread, then is answered 503.
#define THREAD_WAIT_MS 5000
// Descriptors of the process itself (standard streams, log, listener, notifier, its database),
// of each connection loop (its event set and wake-up counter) and of each connection thread (its
// socket and its database's files).
#define FDS_KEPT 12
#define FDS_PER_LOOP 2
#define FDS_PER_THREAD 5
#define MAX_ACCEPTS_PER_ROUND 64
// Connection loops: one for every few processors, each accepting from the one listener, and
// only where the descriptor limit leaves each of them a fair share of places.
#define MAX_LOOPS 4
#define CPUS_PER_LOOP 4
#define PLACES_PER_LOOP 128
#define EVENTS_PER_ROUND 256

namespace {

using Clock = std::chrono::steady_clock;

WebConfig config;
int listener = -1;

// What the descriptor limit leaves room for: a thread that cannot open the database would end
// the process, so threads and held connections together stay inside it.
int maxThreads = MAX_CONNECTION_THREADS;
size_t maxPending = MAX_PENDING_CONNECTIONS;
int loopCount = 1;

// Failures of accept that say the listener itself is unusable; all others pass.
bool isListenerBroken(int err) {
  return err == EBADF || err == ENOTSOCK || err == EINVAL || err == EOPNOTSUPP || err == EFAULT;
}

bool hasEndOfHeaders(const char* text, int length) {
  std::string_view view(text, length);
  return view.find("\r\n\r\n") != std::string_view::npos ||
         view.find("\n\n") != std::string_view::npos;
}

// A connection a loop gives up on is told why before it is closed; what the client still sends
// is dropped first, so the close does not reset the connection under the answer.
void refuse(int fd, HttpResponse response, const char* message) {
  clearWriteFailed();
  writeTextAnswer(fd, response, message);
  char scratch[REQUEST_BUFFER_SIZE];
  while (recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
  }
  shutdown(fd, SHUT_WR);
  close(fd);
}

long long msUntil(Clock::time_point when, Clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count() + 1;
}

class ConnectionLoop;

// A whole request for the workers, from the loop that gathered it and takes the connection back
// after the answer.
struct Job {
  int fd;
  std::string request;
  ConnectionLoop* loop;
  Clock::time_point deadline;  // for a worker to take it, while it is queued
};

// Gathers requests, hands whole ones to the workers and closes answered connections. Several
// loops accept from the one listener side by side, so no single thread's accept, read and close
// limits how many connections a second are served. A client that connects and sends slowly or
// nothing holds no worker: only whole requests take one, and hundreds of idle clients cannot
// keep real requests waiting.
class ConnectionLoop {
 public:
  explicit ConnectionLoop(size_t places);
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;
  void round();
  // From a worker: the answered connection, to linger on and close.
  void takeBack(int fd);
  // From a worker: one of this loop's queued requests has left the queue.
  void queuedTaken();
  void closeAll();
  size_t pendingCount() const { return pendingCount_.load(std::memory_order_relaxed); }

 private:
  // A connection whose request is still arriving, or whose answer was sent and what its client
  // still sends is dropped for a moment, so that closing with unread bytes does not reset the
  // connection before the client has the answer (bounded in time and in bytes).
  struct Held {
    std::string request;
    Clock::time_point deadline;   // for the whole request, or the end of lingering
    Clock::time_point lastHeard;  // accepted, or last sent something
    size_t dropped = 0;
    bool lingering = false;
    bool watched = false;  // in the event set
  };
  void watch(int fd, Held& held);
  void forget(int fd);
  void dropConnection(int fd);
  void readPending(int fd, Held& held);
  bool dropLingering(int fd, Held& held);
  void dispatch(int fd, Held& held);
  void takeHandedBack(Clock::time_point now);
  void acceptConnections();
  void sweep(Clock::time_point now);
  int idlest() const;
  Clock::time_point roomAt(Clock::time_point now) const;
  bool makeRoom();
  void listenWhenRoom(Clock::time_point now);
  void wake();
  size_t heldCount() const { return held_.size() + queued_.load(std::memory_order_relaxed); }
  void countPending(long change) { pendingCount_.fetch_add(change, std::memory_order_relaxed); }

  size_t places_;
  int events_;
  int told_;  // a worker handed back a connection or took a queued request
  bool listening_ = false;
  int acceptBackOffMs_ = 0;
  Clock::time_point nextDeadline_ = Clock::now() + std::chrono::hours(1);
  std::unordered_map<int, Held> held_;  // the loop's own
  std::atomic<long> queued_{0};         // this loop's requests in the workers' queue
  std::atomic<long> pendingCount_{0};   // held requests still arriving
  std::mutex handMutex_;
  std::vector<int> handedBack_;
  bool closed_ = false;
};

// The first runs on the main thread. Never freed: a worker still answering while the process
// exits hands its connection back to its loop.
ConnectionLoop* loops[MAX_LOOPS];
std::vector<std::thread> loopThreads;
std::atomic<bool> loopsStopping{false};

// Whole requests for the workers. A request goes to the worker that became idle last, so that
// under a light load the same few workers (and their warm connections) answer and the others
// stay idle long enough to end; with none idle, another worker is started while the limit
// allows, and past it the request is queued in order of arrival.
struct IdleWorker {
  std::condition_variable wake;
  Job job;
  bool given = false;
};
std::mutex jobsMutex;
std::vector<IdleWorker*> idleWorkers;  // the last to become idle at the back
std::deque<Job> jobs;
bool stopping = false;
int takingWorkers = 0;  // started and not ending
int liveWorkers = 0;    // threads not yet ended
int activeWorkers = 0;  // answering a request
std::condition_variable workersChanged;

// The main loop's record of when a worker last was at work, for giving memory back.
Clock::time_point lastBusy;
bool memoryTrimmed = true;

void workerLoop(Job* first);

// A new worker for the job; false (the job untouched) when the system refuses a thread.
bool startWorker(Job& job) {
  auto* first = new Job(std::move(job));
  try {
    std::thread(workerLoop, first).detach();
    return true;
  } catch (const std::system_error& e) {
    logMsg(LOG_ERR, "Unable to start a connection thread: %s", e.what());
    job = std::move(*first);
    delete first;
    return false;
  }
}

// True when the request was queued for a worker to take.
bool handToWorker(Job job) {
  std::unique_lock<std::mutex> lock(jobsMutex);
  if (!idleWorkers.empty()) {
    IdleWorker* worker = idleWorkers.back();
    idleWorkers.pop_back();
    worker->job = std::move(job);
    worker->given = true;
    activeWorkers++;
    worker->wake.notify_one();
    return false;
  }
  if (takingWorkers < maxThreads) {
    takingWorkers++;
    liveWorkers++;
    activeWorkers++;
    lock.unlock();
    if (startWorker(job)) return false;
    lock.lock();
    takingWorkers--;
    liveWorkers--;
    activeWorkers--;
  }
  job.deadline = Clock::now() + std::chrono::milliseconds(THREAD_WAIT_MS);
  jobs.push_back(std::move(job));
  return true;
}

// The next request, or false when the worker ends: the server stops, or it was idle for a while
// with more workers alive than are kept. A kept worker idle for a while closes its connection
// (its statements, schema and page cache), once, and opens it again when next used.
bool nextJob(Job* job, bool finished) {
  std::unique_lock<std::mutex> lock(jobsMutex);
  if (finished) {
    activeWorkers--;
    workersChanged.notify_all();
  }
  if (!jobs.empty()) {
    *job = std::move(jobs.front());
    jobs.pop_front();
    activeWorkers++;
    lock.unlock();
    job->loop->queuedTaken();
    return true;
  }
  IdleWorker self;
  idleWorkers.push_back(&self);
  auto ready = [&self] { return self.given || stopping; };
  if (!self.wake.wait_for(lock, std::chrono::milliseconds(WORKER_IDLE_MS), ready)) {
    if (takingWorkers > KEPT_WORKERS) {
      takingWorkers--;
      idleWorkers.erase(std::find(idleWorkers.begin(), idleWorkers.end(), &self));
      return false;
    }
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

void answer(Job& job);

// A worker keeps its database connection and prepared statements from request to request.
void workerLoop(Job* first) {
  // A file sent to a client that has gone fails with EPIPE instead of ending the server; only
  // the workers send files, so the notifier's commands start with the signal as usual.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  Job job;
  bool finished = false;
  if (first) {
    job = std::move(*first);
    delete first;
    answer(job);
    finished = true;
  }
  for (; nextJob(&job, finished); finished = true) answer(job);
  if (isDbOpen()) closeDb();
  std::lock_guard<std::mutex> lock(jobsMutex);
  liveWorkers--;
  workersChanged.notify_all();
}

// The kept workers; the program ends when the system refuses every one.
void startWorkers() {
  int wanted = std::min(KEPT_WORKERS, maxThreads);
  int started = 0;
  for (; started < wanted; started++) {
    {
      std::lock_guard<std::mutex> lock(jobsMutex);
      takingWorkers++;
      liveWorkers++;
    }
    try {
      std::thread(workerLoop, nullptr).detach();
    } catch (const std::system_error& e) {
      logMsg(LOG_ERR, "Unable to start a connection thread: %s", e.what());
      std::lock_guard<std::mutex> lock(jobsMutex);
      takingWorkers--;
      liveWorkers--;
      break;
    }
  }
  if (started == 0) exit(1);
}

// After a burst, the memory the workers' requests used goes back to the system once the server
// has been idle for a moment.
void trimWhenIdle() {
  auto now = Clock::now();
  bool busy;
  {
    std::lock_guard<std::mutex> lock(jobsMutex);
    busy = activeWorkers > 0 || !jobs.empty();
  }
  for (int i = 0; i < loopCount; i++) busy = busy || loops[i]->pendingCount() > 0;
  if (busy) {
    lastBusy = now;
    memoryTrimmed = false;
    return;
  }
  if (memoryTrimmed || now - lastBusy < std::chrono::milliseconds(SERVER_IDLE_MS)) return;
  malloc_trim(0);
  memoryTrimmed = true;
}

ConnectionLoop::ConnectionLoop(size_t places)
    : places_(places),
      events_(epoll_create1(EPOLL_CLOEXEC)),
      told_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  struct epoll_event event = {};
  event.events = EPOLLIN;
  event.data.fd = told_;
  if (events_ < 0 || told_ < 0 || epoll_ctl(events_, EPOLL_CTL_ADD, told_, &event) != 0) {
    int err = errno;
    logMsg(LOG_ERR, "epoll_ctl() returned %d, %s", -1, strerror(err));
    exit(1);
  }
}

void ConnectionLoop::wake() {
  uint64_t one = 1;
  if (write(told_, &one, sizeof one) < 0) {
    // The counter is full: the loop will look in any case.
  }
}

void ConnectionLoop::takeBack(int fd) {
  shutdown(fd, SHUT_WR);
  bool first;
  {
    std::lock_guard<std::mutex> lock(handMutex_);
    if (closed_) {
      close(fd);
      return;
    }
    first = handedBack_.empty();
    handedBack_.push_back(fd);
  }
  if (first) wake();
}

void ConnectionLoop::queuedTaken() {
  queued_.fetch_sub(1, std::memory_order_relaxed);
  // A loop with every place taken listens again.
  wake();
}

void ConnectionLoop::watch(int fd, Held& held) {
  struct epoll_event event = {};
  event.events = EPOLLIN;
  event.data.fd = fd;
  held.watched = epoll_ctl(events_, EPOLL_CTL_ADD, fd, &event) == 0;
}

void ConnectionLoop::forget(int fd) {
  auto found = held_.find(fd);
  if (found->second.watched) epoll_ctl(events_, EPOLL_CTL_DEL, fd, nullptr);
  if (!found->second.lingering) countPending(-1);
  held_.erase(found);
}

void ConnectionLoop::dropConnection(int fd) {
  forget(fd);
  close(fd);
}

// A whole request leaves the loop for a worker, or, with every worker at work, waits in the
// queue for one in the order the requests arrived.
void ConnectionLoop::dispatch(int fd, Held& held) {
  Job job = {fd, std::move(held.request), this, {}};
  forget(fd);
  queued_.fetch_add(1, std::memory_order_relaxed);
  if (handToWorker(std::move(job))) {
    nextDeadline_ =
        std::min(nextDeadline_, Clock::now() + std::chrono::milliseconds(THREAD_WAIT_MS));
  } else {
    queued_.fetch_sub(1, std::memory_order_relaxed);
  }
}

// Takes what a pending connection has sent: a request is whole at the blank line after its
// headers (or when the client ends its side after part of one), and refused at the buffer size.
void ConnectionLoop::readPending(int fd, Held& p) {
  char buffer[REQUEST_BUFFER_SIZE];
  ssize_t result = recv(fd, buffer, REQUEST_BUFFER_SIZE - p.request.size(), MSG_DONTWAIT);
  if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (result < 0) {
    int err = errno;
    logMsg(LOG_ERR, "recv() returned %d, %s", static_cast<int>(result), strerror(err));
    dropConnection(fd);
    return;
  }
  if (result == 0) {
    if (!p.request.empty()) {
      dispatch(fd, p);
      return;
    }
    logMsg(LOG_ERR, "recv() returned 0");
    dropConnection(fd);
    return;
  }
  p.request.append(buffer, static_cast<size_t>(result));
  p.lastHeard = Clock::now();
  if (p.request.size() >= REQUEST_BUFFER_SIZE) {
    logMsg(LOG_ERR, "recv() returned %d which is larger than buffer size of %d",
           static_cast<int>(p.request.size()), REQUEST_BUFFER_SIZE);
    forget(fd);
    refuse(fd, HTTP_TOO_LARGE, "The request is larger than 4095 bytes");
  } else if (hasEndOfHeaders(p.request.data(), static_cast<int>(p.request.size()))) {
    dispatch(fd, p);
  }
}

// Drops what arrived; false when the connection is done with (closed by its client, failed or
// past its bytes).
bool ConnectionLoop::dropLingering(int fd, Held& l) {
  char scratch[REQUEST_BUFFER_SIZE];
  for (;;) {
    ssize_t count = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    l.dropped += static_cast<size_t>(count);
    if (l.dropped >= LINGER_MAX_BYTES) return false;
  }
}

// An answered connection whose client has already closed is closed at once; the others linger.
void ConnectionLoop::takeHandedBack(Clock::time_point now) {
  std::vector<int> taken;
  {
    std::lock_guard<std::mutex> lock(handMutex_);
    taken.swap(handedBack_);
  }
  for (int fd : taken) {
    Held& l = held_[fd];
    l.lingering = true;
    l.deadline = now + std::chrono::milliseconds(LINGER_MS);
    if (!dropLingering(fd, l)) {
      dropConnection(fd);
      continue;
    }
    watch(fd, l);
    nextDeadline_ = std::min(nextDeadline_, l.deadline);
  }
}

// The connection still sending its request that has been quiet the longest; -1 when none is.
int ConnectionLoop::idlest() const {
  int found = -1;
  Clock::time_point quietSince;
  for (const auto& [fd, held] : held_) {
    if (held.lingering) continue;
    if (found < 0 || held.lastHeard < quietSince) {
      found = fd;
      quietSince = held.lastHeard;
    }
  }
  return found;
}

// The moment a new client can be taken in: now while there is a free place; with every place
// taken, when the longest quiet connection will have been quiet long enough to make room (an
// idle one cannot keep real requests out, nor does a busy moment push out real ones); far away
// when every place holds a whole request or an answered connection.
Clock::time_point ConnectionLoop::roomAt(Clock::time_point now) const {
  if (heldCount() < places_) return now;
  int quiet = idlest();
  if (quiet < 0) return now + std::chrono::hours(1);
  return held_.at(quiet).lastHeard + std::chrono::milliseconds(EVICT_QUIET_MS);
}

bool ConnectionLoop::makeRoom() {
  auto now = Clock::now();
  if (heldCount() < places_) return true;
  if (roomAt(now) > now) return false;
  logMsg(LOG_DEBUG, "Closed the longest idle of %d pending connections",
         static_cast<int>(pendingCount()));
  int quiet = idlest();
  forget(quiet);
  refuse(quiet, HTTP_REQUEST_TIMEOUT, "The request did not arrive in time");
  return true;
}

// While no place is free, new clients wait in the backlog (or are taken by another loop).
void ConnectionLoop::listenWhenRoom(Clock::time_point now) {
  bool wanted = roomAt(now) <= now;
  if (wanted == listening_) return;
  struct epoll_event event = {};
  event.events = EPOLLIN | EPOLLEXCLUSIVE;
  event.data.fd = listener;
  int result = epoll_ctl(events_, wanted ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listener, &event);
  if (result != 0) {
    logWin32ErrMsg("accept() returned an error.", errno);
    exit(1);
  }
  listening_ = wanted;
}

// Accepts what the backlog holds, a bounded number at a time, so the requests of the newly
// accepted are read before later arrivals can push them out. A request already there when its
// connection is accepted goes to a worker without entering the event set.
void ConnectionLoop::acceptConnections() {
  for (int accepted = 0; accepted < MAX_ACCEPTS_PER_ROUND; accepted++) {
    if (!makeRoom()) return;
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      acceptBackOffMs_ = 0;
      auto now = Clock::now();
      Held& p = held_[fd];
      p.deadline = now + std::chrono::seconds(SOCKET_TIMEOUT_SEC);
      p.lastHeard = now;
      countPending(1);
      readPending(fd, p);
      auto found = held_.find(fd);
      if (found != held_.end() && !found->second.watched) {
        watch(fd, found->second);
        nextDeadline_ = std::min(nextDeadline_, found->second.deadline);
      }
      continue;
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return;
    if (isListenerBroken(err)) {
      logWin32ErrMsg("accept() returned an error.", err);
      exit(1);
    }
    logWin32ErrMsg("accept() returned an error.", err);
    acceptBackOffMs_ = acceptBackOffMs_ ? std::min(acceptBackOffMs_ * 2, 1000) : 50;
    std::this_thread::sleep_for(std::chrono::milliseconds(acceptBackOffMs_));
    return;
  }
}

// A connection whose whole request has not arrived within the timeout is answered 408; a whole
// one that no worker took in its wait, 503; a lingering one is closed at its end.
void ConnectionLoop::sweep(Clock::time_point now) {
  Clock::time_point next = now + std::chrono::hours(1);
  std::vector<int> expired;
  for (const auto& [fd, held] : held_) {
    if (held.deadline <= now) {
      expired.push_back(fd);
    } else {
      next = std::min(next, held.deadline);
    }
  }
  for (int fd : expired) {
    bool lingering = held_.at(fd).lingering;
    forget(fd);
    if (lingering) {
      close(fd);
      continue;
    }
    logMsg(LOG_ERR, "recv() returned %d, %s", -1, strerror(EAGAIN));
    refuse(fd, HTTP_REQUEST_TIMEOUT, "The request did not arrive in time");
  }
  std::vector<int> unserved;
  if (queued_.load(std::memory_order_relaxed) > 0) {
    std::lock_guard<std::mutex> lock(jobsMutex);
    for (auto job = jobs.begin(); job != jobs.end();) {
      if (job->loop != this) {
        ++job;
      } else if (job->deadline <= now) {
        unserved.push_back(job->fd);
        job = jobs.erase(job);
        queued_.fetch_sub(1, std::memory_order_relaxed);
      } else {
        next = std::min(next, job->deadline);
        ++job;
      }
    }
  }
  for (int fd : unserved) {
    logMsg(LOG_ERR, "Every connection thread stayed busy; a request was refused");
    refuse(fd, HTTP_BUSY, "Every connection thread is busy; try again shortly");
  }
  nextDeadline_ = next;
}

void ConnectionLoop::round() {
  auto now = Clock::now();
  takeHandedBack(now);
  listenWhenRoom(now);
  long long wait = std::max(0LL, std::min<long long>(ACCEPT_POLL_MS, msUntil(nextDeadline_, now)));
  if (heldCount() >= places_) wait = std::max(0LL, std::min(wait, msUntil(roomAt(now), now)));
  struct epoll_event ready[EVENTS_PER_ROUND];
  int count = epoll_wait(events_, ready, EVENTS_PER_ROUND, static_cast<int>(wait));
  bool acceptReady = false;
  for (int i = 0; i < count; i++) {
    int fd = ready[i].data.fd;
    if (fd == told_) {
      uint64_t told;
      if (read(told_, &told, sizeof told) < 0) {
        // Nothing was told since the last look.
      }
      continue;
    }
    if (fd == listener) {
      if (ready[i].events & (EPOLLERR | EPOLLHUP)) {
        logWin32ErrMsg("accept() returned an error.", EBADF);
        exit(1);
      }
      acceptReady = true;
      continue;
    }
    auto found = held_.find(fd);
    if (found == held_.end()) continue;
    if (!found->second.lingering) {
      readPending(fd, found->second);
    } else if (!dropLingering(fd, found->second)) {
      dropConnection(fd);
    }
  }
  if (acceptReady) acceptConnections();
  now = Clock::now();
  if (now >= nextDeadline_) sweep(now);
}

void ConnectionLoop::closeAll() {
  {
    std::lock_guard<std::mutex> lock(handMutex_);
    closed_ = true;
    for (int fd : handedBack_) close(fd);
    handedBack_.clear();
  }
  for (const auto& [fd, held] : held_) close(fd);
  held_.clear();
}

// The other loops run on threads of their own until the server stops; the stop signals are
// taken by the main thread.
void runLoop(ConnectionLoop* loop) {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  while (!loopsStopping.load()) loop->round();
}

// The soft limit is raised to the hard one; loops, threads and pending connections are sized to
// fit what that allows.
void fitDescriptorLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  long long room = static_cast<long long>(std::min<rlim_t>(limit.rlim_cur, 1 << 20)) - FDS_KEPT;
  long long cpus = std::max(1U, std::thread::hardware_concurrency());
  loopCount = static_cast<int>(
      std::clamp<long long>(std::min(cpus / CPUS_PER_LOOP, room / PLACES_PER_LOOP), 1, MAX_LOOPS));
  room -= loopCount * FDS_PER_LOOP;
  maxThreads = static_cast<int>(
      std::clamp<long long>(room / (2 * FDS_PER_THREAD), 1, MAX_CONNECTION_THREADS));
  maxPending = static_cast<size_t>(
      std::clamp<long long>(room - maxThreads * FDS_PER_THREAD, 1, MAX_PENDING_CONNECTIONS));
}

// A worker's part of one request: the answer, then the socket goes back to its loop to close.
void answer(Job& job) {
  int allowAdmin = isLocalConnection(job.fd) || config.allowAdmin;
  // The head and each piece of a body are separate writes; corked, they leave in full
  // segments, and closing sends the rest.
  int on = 1;
  setsockopt(job.fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  processRequest(job.fd, job.request.data(), allowAdmin);
  std::string().swap(job.request);
  job.loop->takeBack(job.fd);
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
  listener = setupListener(config);
  size_t places = std::max<size_t>(1, maxPending / static_cast<size_t>(loopCount));
  for (int i = 0; i < loopCount; i++) loops[i] = new ConnectionLoop(places);
  startWorkers();
  for (int i = 1; i < loopCount; i++) loopThreads.emplace_back(runLoop, loops[i]);
  startNotifier();
  startSettingsWatch();
}

void processWeb() {
  loops[0]->round();
  trimWhenIdle();
}

void shutdownWeb() {
  stopNotifier();
  stopSettingsWatch();
  loopsStopping = true;
  for (std::thread& thread : loopThreads) thread.join();
  loopThreads.clear();
  if (listener >= 0) close(listener);
  listener = -1;
  for (int i = 0; i < loopCount; i++) loops[i]->closeAll();
  std::deque<Job> unserved;
  std::unique_lock<std::mutex> lock(jobsMutex);
  unserved.swap(jobs);
  for (const Job& job : unserved) close(job.fd);
  // Requests in flight may finish (their database work too) before the process ends.
  auto deadline = Clock::now() + std::chrono::seconds(SHUTDOWN_WAIT_SEC);
  workersChanged.wait_until(lock, deadline, [] { return activeWorkers == 0; });
  // Idle workers close their connections (which checkpoints the log) before the process ends.
  stopping = true;
  for (IdleWorker* worker : idleWorkers) worker->wake.notify_one();
  workersChanged.wait_until(lock, deadline, [] { return liveWorkers == 0; });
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
  // Non-blocking, so that a client gone between its wake-up and accept cannot hold a loop.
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
