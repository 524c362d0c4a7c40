#include "webserver/src/krwsCommon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "shared/src/db.h"
#include "shared/src/log.h"
#include "shared/src/platform.h"
#include "shared/src/storedTotals.h"
#include "shared_client/src/clientUtil.h"
#include "webserver/src/handleFile.h"
#include "webserver/src/heavyReads.h"
#include "webserver/src/http.h"
#include "webserver/src/notifier.h"
#include "webserver/src/requestGuard.h"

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

// A connection whose request is still arriving. The accept loop gathers requests itself, so a
// client that connects and sends slowly or nothing holds no connection thread: only whole
// requests take one, and hundreds of idle clients cannot keep real requests waiting.
struct Pending {
  int fd;
  std::chrono::steady_clock::time_point deadline;  // for the whole request
  std::string request;
  std::chrono::steady_clock::time_point lastHeard;  // accepted, or last sent something
};
std::vector<Pending> pending;  // the accept loop's own

void releaseThreadSlot() {
  std::lock_guard<std::mutex> lock(threadsMutex);
  activeThreads--;
  threadsChanged.notify_all();
}

// Held by a connection thread for its whole life.
class ThreadSlot {
 public:
  ThreadSlot() = default;
  ~ThreadSlot() { releaseThreadSlot(); }
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;
};

void setTimeoutMs(int fd, int option, long long milliseconds) {
  struct timeval timeout = {static_cast<time_t>(milliseconds / 1000),
                            static_cast<suseconds_t>(milliseconds % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, option, &timeout, sizeof timeout);
}

void setTimeout(int fd, int option, int seconds) { setTimeoutMs(fd, option, seconds * 1000LL); }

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
// The moment is bounded in total, and so are the bytes: a client that keeps sending cannot
// keep the thread.
void lingerAndClose(int fd) {
  shutdown(fd, SHUT_WR);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(LINGER_MS);
  char scratch[1024];
  for (size_t dropped = 0; dropped < LINGER_MAX_BYTES;) {
    long long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                         end - std::chrono::steady_clock::now())
                         .count();
    struct pollfd readable = {fd, POLLIN, 0};
    if (left <= 0 || poll(&readable, 1, static_cast<int>(left)) <= 0) break;
    ssize_t count = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (count <= 0) break;
    dropped += static_cast<size_t>(count);
  }
  close(fd);
}

void backOff() {
  acceptBackOffMs = acceptBackOffMs ? std::min(acceptBackOffMs * 2, 1000) : 50;
  std::this_thread::sleep_for(std::chrono::milliseconds(acceptBackOffMs));
}

bool waitForThreadSlot() {
  std::unique_lock<std::mutex> lock(threadsMutex);
  while (activeThreads >= MAX_CONNECTION_THREADS) {
    threadsChanged.wait_for(lock, std::chrono::milliseconds(ACCEPT_POLL_MS));
    if (isStopRequested()) return false;
  }
  activeThreads++;
  return true;
}

void startConnectionThread(int fd, std::string request) {
  try {
    std::thread(web, fd, std::move(request)).detach();
  } catch (const std::system_error& e) {
    logMsg(LOG_ERR, "Unable to start a connection thread: %s", e.what());
    close(fd);
    releaseThreadSlot();
    backOff();
  }
}

void dropPending(size_t index) {
  close(pending[index].fd);
  pending.erase(pending.begin() + static_cast<long>(index));
}

// A whole request leaves the gatherer for a connection thread of its own.
void dispatchPending(size_t index) {
  Pending ready = std::move(pending[index]);
  pending.erase(pending.begin() + static_cast<long>(index));
  if (!waitForThreadSlot()) {
    close(ready.fd);
    return;
  }
  startConnectionThread(ready.fd, std::move(ready.request));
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
    dropPending(index);
  } else if (hasEndOfHeaders(p.request.data(), static_cast<int>(p.request.size()))) {
    dispatchPending(index);
  }
}

// A connection whose whole request has not arrived within the timeout is closed unanswered.
void dropExpired(std::chrono::steady_clock::time_point now) {
  for (size_t i = pending.size(); i-- > 0;) {
    if (pending[i].deadline > now) continue;
    logMsg(LOG_ERR, "recv() returned %d, %s", -1, strerror(EAGAIN));
    dropPending(i);
  }
}

int pollTimeoutMs(std::chrono::steady_clock::time_point now) {
  long long wait = ACCEPT_POLL_MS;
  for (const Pending& p : pending) {
    long long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(p.deadline - now).count() + 1;
    wait = std::max(0LL, std::min(wait, left));
  }
  return static_cast<int>(wait);
}

// With every place taken, the connection that has been quiet the longest makes room: a new
// client always gets in, and idle ones cannot keep real requests out.
void evictIdlest() {
  size_t idlest = 0;
  for (size_t i = 1; i < pending.size(); i++) {
    if (pending[i].lastHeard < pending[idlest].lastHeard) idlest = i;
  }
  logMsg(LOG_DEBUG, "Closed the longest idle of %d pending connections",
         static_cast<int>(pending.size()));
  dropPending(idlest);
}

// Accepts what the backlog holds, a bounded number at a time, so the requests of the newly
// accepted are read before later arrivals can push them out.
void acceptConnections() {
  for (int accepted = 0; accepted < MAX_ACCEPTS_PER_ROUND; accepted++) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      acceptBackOffMs = 0;
      if (pending.size() >= MAX_PENDING_CONNECTIONS) evictIdlest();
      auto now = std::chrono::steady_clock::now();
      pending.push_back({fd, now + std::chrono::seconds(SOCKET_TIMEOUT_SEC), "", now});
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
  setLogLevel(LOG_THRESHOLD);
  setAppName("WEB");
  setLogToFile(1);
  config = readDbConfig();
  std::string warning = missingWebLibraryWarning();
  if (!warning.empty()) logMsg(LOG_ERR, "%s", warning.c_str());
  listener = setupListener(config);
  startNotifier();
}

void processWeb() {
  std::vector<struct pollfd> watched;
  watched.push_back({listener, POLLIN, 0});
  for (const Pending& p : pending) watched.push_back({p.fd, POLLIN, 0});
  int polled =
      poll(watched.data(), watched.size(), pollTimeoutMs(std::chrono::steady_clock::now()));
  if (polled > 0) {
    for (size_t i = pending.size(); i-- > 0;) {
      if (watched[i + 1].revents) readPending(i);
    }
    if (watched[0].revents & POLLNVAL) {
      logWin32ErrMsg("accept() returned an error.", EBADF);
      exit(1);
    }
    if (watched[0].revents) acceptConnections();
  }
  dropExpired(std::chrono::steady_clock::now());
}

void web(int fd, std::string request) {
  ThreadSlot slot;
  setTimeout(fd, SO_RCVTIMEO, SOCKET_TIMEOUT_SEC);
  int allowAdmin = isLocalConnection(fd) || config.allowAdmin;
  // The status line, each header and each piece of a file are separate writes; corked, they
  // leave in full segments, and closing sends the rest.
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  processRequest(fd, request.data(), allowAdmin);
  lingerAndClose(fd);
}

void shutdownWeb() {
  stopNotifier();
  if (listener >= 0) close(listener);
  listener = -1;
  for (const Pending& p : pending) close(p.fd);
  pending.clear();
  // Requests in flight may finish (their database work too) before the process ends.
  std::unique_lock<std::mutex> lock(threadsMutex);
  threadsChanged.wait_for(lock, std::chrono::seconds(SHUTDOWN_WAIT_SEC),
                          [] { return activeThreads == 0; });
}

WebConfig readDbConfig() {
  openDb();
  setCustomLogLevel();
  dbVersionCheck();
  ensureStoredTotals();
  fixLogPath();
  useConfiguredTimeZone();
  int allowRemote = getConfigInt("web.allow_remote", 0);
  WebConfig result;
  result.allowRemote = allowRemote > 0 ? 1 : 0;
  result.allowAdmin = allowRemote == 2 ? 1 : 0;
  result.port = getPort();
  setHeavyReadLimit(getConfigInt("web.heavy_reads", 1));
  char path[PATH_BUF_SIZE];
  getWebRootPath(path);
  setWebRoot(path);
  readTrustedHostNames();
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
    logMsg(LOG_ERR, "bind() returned %d, %s", result, strerror(err));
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
