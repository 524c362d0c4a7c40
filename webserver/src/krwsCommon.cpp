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

#include "shared/src/db.h"
#include "shared/src/log.h"
#include "shared/src/platform.h"
#include "webserver/src/http.h"

#define REQUEST_BUFFER_SIZE 4096
#define MAX_CONNECTION_THREADS 64
#define SOCKET_TIMEOUT_SEC 10
#define LISTEN_BACKLOG 10
#define SHUTDOWN_WAIT_SEC 5
// A stop request is seen within this time even while no client connects.
#define ACCEPT_POLL_MS 500

namespace {

WebConfig config;
int listener = -1;
char webRoot[PATH_BUF_SIZE] = "";

// Connection threads at work; at the limit the accept loop waits and clients queue in the
// listen backlog.
std::mutex threadsMutex;
std::condition_variable threadsChanged;
int activeThreads = 0;
int acceptBackOffMs = 0;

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

// The request up to the blank line after its headers, arriving in as many pieces as the
// client likes, within the buffer and the receive timeout; the length, or -1 when nothing is
// to be answered (after the log line saying why).
int receiveRequest(int fd, char* buffer) {
  int length = 0;
  // The timeout holds for the whole request: a client that sends a few bytes now and then would
  // otherwise keep its connection thread for as long as it likes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(SOCKET_TIMEOUT_SEC);
  for (;;) {
    const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                               deadline - std::chrono::steady_clock::now())
                               .count();
    ssize_t result = -1;
    errno = EAGAIN;
    if (left > 0) {
      setTimeoutMs(fd, SO_RCVTIMEO, left);
      result = recv(fd, buffer + length, REQUEST_BUFFER_SIZE - length, 0);
    }
    if (result < 0 && errno == EINTR) continue;
    if (result < 0) {
      int err = errno;
      logMsg(LOG_ERR, "recv() returned %d, %s", static_cast<int>(result), strerror(err));
      return -1;
    }
    if (result == 0) {
      if (length > 0) return length;  // the client ended its side after a partial request
      logMsg(LOG_ERR, "recv() returned 0");
      return -1;
    }
    length += static_cast<int>(result);
    if (length >= REQUEST_BUFFER_SIZE) {
      logMsg(LOG_ERR, "recv() returned %d which is larger than buffer size of %d", length,
             REQUEST_BUFFER_SIZE);
      return -1;
    }
    if (hasEndOfHeaders(buffer, length)) return length;
  }
}

// After the answer, what the client still sends is read and dropped for a moment, so that
// closing with unread bytes does not reset the connection before the client has the answer.
void lingerAndClose(int fd) {
  shutdown(fd, SHUT_WR);
  setTimeout(fd, SO_RCVTIMEO, 1);
  char scratch[1024];
  for (int i = 0; i < 64 && recv(fd, scratch, sizeof scratch, 0) > 0; i++) {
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

void startConnectionThread(int fd) {
  try {
    std::thread(web, fd).detach();
  } catch (const std::system_error& e) {
    logMsg(LOG_ERR, "Unable to start a connection thread: %s", e.what());
    close(fd);
    releaseThreadSlot();
    backOff();
  }
}

}  // namespace

void setupWeb() {
  setLogLevel(LOG_THRESHOLD);
  setAppName("WEB");
  setLogToFile(1);
  initMutex();
  config = readDbConfig();
  listener = setupListener(config);
}

void processWeb() {
  if (!waitForThreadSlot()) return;
  struct pollfd ready = {listener, POLLIN, 0};
  int polled = poll(&ready, 1, ACCEPT_POLL_MS);
  int fd = polled > 0 ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  if (fd >= 0) {
    acceptBackOffMs = 0;
    startConnectionThread(fd);
    return;
  }
  int err = (ready.revents & POLLNVAL) ? EBADF : errno;
  releaseThreadSlot();
  if (polled == 0 || err == EINTR || err == EAGAIN) return;
  if (isListenerBroken(err)) {
    close(listener);
    listener = -1;
    logWin32ErrMsg("accept() returned an error.", err);
    exit(1);
  }
  logWin32ErrMsg("accept() returned an error.", err);
  backOff();
}

void web(int fd) {
  ThreadSlot slot;
  setTimeout(fd, SO_RCVTIMEO, SOCKET_TIMEOUT_SEC);
  char buffer[REQUEST_BUFFER_SIZE + 1];
  int length = receiveRequest(fd, buffer);
  if (length < 0) {
    close(fd);
    return;
  }
  buffer[length] = '\0';
  int allowAdmin = isLocalConnection(fd) || config.allowAdmin;
  // The status line, each header and each piece of a file are separate writes; corked, they
  // leave in full segments, and closing sends the rest.
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  processRequest(fd, buffer, allowAdmin);
  lingerAndClose(fd);
}

void shutdownWeb() {
  if (listener >= 0) close(listener);
  listener = -1;
  // Requests in flight may finish (their database work too) before the process ends.
  std::unique_lock<std::mutex> lock(threadsMutex);
  threadsChanged.wait_for(lock, std::chrono::seconds(SHUTDOWN_WAIT_SEC),
                          [] { return activeThreads == 0; });
}

WebConfig readDbConfig() {
  openDb();
  setCustomLogLevel();
  dbVersionCheck();
  fixLogPath();
  int allowRemote = getConfigInt("web.allow_remote", 0);
  WebConfig result;
  result.allowRemote = allowRemote > 0 ? 1 : 0;
  result.allowAdmin = allowRemote == 2 ? 1 : 0;
  result.port = getPort();
  char path[PATH_BUF_SIZE];
  getWebRootPath(path);
  setWebRoot(path);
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

void getWebRoot(char* buffer) { memcpy(buffer, webRoot, sizeof webRoot); }

int setWebRoot(const char* path) {
  std::unique_ptr<char, decltype(&free)> canonical(realpath(path, nullptr), &free);
  std::string root = canonical ? canonical.get() : "";
  if (root.empty() || root.back() != '/') root += '/';
  if (!canonical || root.size() > MAX_PATH_LEN) {
    // Kept as given: every file then answers 404 (or 403 through a link), never one outside.
    logMsg(LOG_ERR, "Unable to canonicalize the file path %s", path);
    root = path;
    if (root.size() > MAX_PATH_LEN - 1) root.resize(MAX_PATH_LEN - 1);
    if (root.empty() || root.back() != '/') root += '/';
  }
  memcpy(webRoot, root.c_str(), root.size() + 1);
  return canonical ? 1 : 0;
}
