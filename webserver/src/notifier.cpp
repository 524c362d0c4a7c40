#include "webserver/src/notifier.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/src/common.h"
#include "shared/src/configKeys.h"
#include "shared/src/configStore.h"
#include "shared/src/db.h"
#include "shared/src/log.h"
#include "shared/src/platform.h"
#include "shared/src/textEscape.h"
#include "shared/src/time.h"
#include "shared_client/src/clientNotice.h"
#include "webserver/src/http.h"

extern char** environ;

#define WEBHOOK_TIMEOUT_MS 10000
#define WEBHOOK_RETRY_SEC 3600
#define WEBHOOK_FIRST_BACKOFF_SEC 30
#define WEBHOOK_MAX_BACKOFF_SEC 900
#define COMMAND_TIMEOUT_MS 30000
// Of a command's output, this much is logged.
#define COMMAND_OUTPUT_LOGGED 512

namespace {

// Never destroyed: a program that ends through exit() while the thread runs must not meet the
// destructor of a joinable std::thread, which would abort it.
std::thread* notifierThread = nullptr;
std::mutex stopMutex;
std::condition_variable stopChanged;
bool stopping = false;

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<long long>(0, left.count()));
}

// The settings of one pass, read with the database open.
struct Delivery {
  std::string command;
  std::string webhook;
};

std::string configText(const char* key) {
  OwnedText value(getConfigText(key, 1));
  return value ? value.get() : "";
}

// A command's output or a receiver's answer as one log line.
std::string oneLine(const std::string& text, size_t limit) {
  std::string out = text.substr(0, limit);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

std::string number(uint64_t value) { return std::to_string(value); }

// Empty while the alert had less than a day of history to foretell its window from.
std::string forecastText(const AlertNotice* n) {
  return n->forecastKnown ? number(n->forecast) : "";
}

// Reads the child's output until it closes its end or the deadline passes.
std::string readOutput(int fd, Clock::time_point deadline) {
  std::string output;
  struct pollfd ready = {fd, POLLIN, 0};
  for (;;) {
    int polled = poll(&ready, 1, remainingMs(deadline));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
    char buffer[1024];
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (output.size() < COMMAND_OUTPUT_LOGGED) output.append(buffer, got);
  }
  return output;
}

// The exit status of the child, which is killed once the deadline has passed; -1 when killed.
int waitForChild(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The names under which the command's environment carries the notice, in argument order.
const char* const NOTICE_VARIABLES[] = {"KAVRIN_ALERT_ID",         "KAVRIN_ALERT_NAME",
                                        "KAVRIN_ALERT_LEVEL",      "KAVRIN_ALERT_TOTAL",
                                        "KAVRIN_ALERT_LIMIT",      "KAVRIN_ALERT_WINDOW_START",
                                        "KAVRIN_ALERT_WINDOW_END", "KAVRIN_ALERT_FORECAST"};
#define NOTICE_VARIABLE_PREFIX "KAVRIN_ALERT_"

// The server's environment without variables of that name, then the notice's.
std::vector<std::string> noticeEnvironment(const std::vector<std::string>& fields) {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    if (strncmp(*e, NOTICE_VARIABLE_PREFIX, strlen(NOTICE_VARIABLE_PREFIX)) != 0) env.push_back(*e);
  }
  for (size_t i = 0; i < fields.size(); i++) {
    env.push_back(std::string(NOTICE_VARIABLES[i]) + "=" + fields[i]);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// The program is started directly, never through a shell, with the notice as its arguments and
// in its environment. The arguments keep the order scripts rely on; a program that parses options
// reads the name from KAVRIN_ALERT_NAME, where a name starting with '-' cannot pass for one.
void runCommand(const std::string& path, const AlertNotice* n) {
  if (!isAlertCommandOk(path.c_str())) {
    logMsg(LOG_ERR, "The alert command %s is not an executable file given by its absolute path",
           path.c_str());
    return;
  }
  std::vector<std::string> fields = {std::to_string(n->alert),
                                     fitText(n->name),
                                     std::to_string(n->level),
                                     number(n->total),
                                     number(n->amount),
                                     std::to_string(n->windowStart),
                                     std::to_string(n->windowEnd),
                                     forecastText(n)};
  std::vector<std::string> env = noticeEnvironment(fields);
  std::vector<std::string> args = {path};
  args.insert(args.end(), fields.begin(), fields.end());
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    int err = errno;
    logMsg(LOG_ERR, "Unable to run the alert command %s: %s", path.c_str(), strerror(err));
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  pid_t pid;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  FdOwner output(out[0]);
  if (rc != 0) {
    logMsg(LOG_ERR, "Unable to run the alert command %s: %s", path.c_str(), strerror(rc));
    return;
  }
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(COMMAND_TIMEOUT_MS);
  std::string text = readOutput(output.get(), deadline);
  int status = waitForChild(pid, deadline);
  logMsg(status == 0 ? LOG_INFO : LOG_ERR,
         "Alert command %s for alert '%s' at %d%% ended with status %d, output: %s", path.c_str(),
         oneLine(n->name, COMMAND_OUTPUT_LOGGED).c_str(), n->level, status,
         oneLine(text, COMMAND_OUTPUT_LOGGED).c_str());
}

std::string webhookBody(const AlertNotice* n) {
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  std::string body = "{\"id\": " + std::to_string(n->alert) + ", \"name\": \"";
  appendJsonText(body, n->name);
  appendf(body,
          "\", \"level\": %d, \"total\": %llu, \"limit\": %llu, \"windowStart\": %lld, "
          "\"windowEnd\": %lld, \"forecast\": %s, \"host\": \"",
          n->level, static_cast<unsigned long long>(n->total),
          static_cast<unsigned long long>(n->amount), n->windowStart, n->windowEnd,
          n->forecastKnown ? forecastText(n).c_str() : "null");
  appendJsonText(body, host);
  body += "\"}";
  return body;
}

bool waitFor(int fd, short events, Clock::time_point deadline) {
  struct pollfd ready = {fd, events, 0};
  for (;;) {
    int polled = poll(&ready, 1, remainingMs(deadline));
    if (polled < 0 && errno == EINTR) continue;
    return polled > 0;
  }
}

bool sendAll(int fd, const std::string& data, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(fd, POLLOUT, deadline)) return false;
      continue;
    }
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The first line of the receiver's answer, or "" when none came in time.
std::string readStatusLine(int fd, Clock::time_point deadline) {
  std::string answer;
  while (answer.find("\r\n") == std::string::npos && answer.size() < 1024) {
    if (!waitFor(fd, POLLIN, deadline)) return "";
    char buffer[512];
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    answer.append(buffer, n);
  }
  return answer.substr(0, answer.find("\r\n"));
}

int connectWithin(const std::string& host, int port, Clock::time_point deadline) {
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int connected = -1;
  for (struct addrinfo* a = found; a && connected < 0; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0 ||
        (errno == EINPROGRESS && waitFor(fd, POLLOUT, deadline))) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0) {
        connected = fd;
        continue;
      }
    }
    close(fd);
  }
  freeaddrinfo(found);
  return connected;
}

// One POST of the notice; 1 when the receiver answered with a 2xx status within the timeout.
int postWebhook(const std::string& url, const AlertNotice* n) {
  std::string host, path;
  int port;
  if (!parseHttpUrl(url.c_str(), &host, &port, &path)) {
    logMsg(LOG_ERR, "The alert webhook %s is not an http:// URL", url.c_str());
    return 0;
  }
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(WEBHOOK_TIMEOUT_MS);
  FdOwner fd(connectWithin(host, port, deadline));
  std::string status;
  if (fd.get() >= 0) {
    std::string body = webhookBody(n);
    std::string request =
        "POST " + path + " HTTP/1.0\r\nHost: " + host +
        (port == 80 ? "" : ":" + std::to_string(port)) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nUser-Agent: KavrinOS " KAVRIN_VERSION "\r\nConnection: close\r\n\r\n" + body;
    if (sendAll(fd.get(), request, deadline)) status = readStatusLine(fd.get(), deadline);
  }
  // "HTTP/1.x 2xx ..."
  bool ok = status.size() >= 12 && status.compare(0, 5, "HTTP/") == 0 &&
            status[status.find(' ') == std::string::npos ? 0 : status.find(' ') + 1] == '2';
  logMsg(ok ? LOG_INFO : LOG_ERR, "Alert webhook %s for alert '%s' at %d%% (try %d): %s",
         url.c_str(), oneLine(n->name, COMMAND_OUTPUT_LOGGED).c_str(), n->level,
         n->webhookTries + 1, status.empty() ? "no answer" : oneLine(status, 128).c_str());
  return ok;
}

int backoffSec(int tries) {
  int delay = WEBHOOK_FIRST_BACKOFF_SEC;
  for (int i = 0; i < tries && delay < WEBHOOK_MAX_BACKOFF_SEC; i++) delay *= 2;
  return std::min(delay, WEBHOOK_MAX_BACKOFF_SEC);
}

// Holds a connection of this thread's own for a scope, as each connection thread does. Unlike a
// request, a pass that cannot open the database (every descriptor taken by a flood of
// connections, or the file away for a moment) must not end the server: it is skipped, and the
// next pass tries again.
class DbUse {
 public:
  DbUse() : open_(reopenDb() != nullptr) {}
  ~DbUse() {
    if (open_) closeDb();
  }
  DbUse(const DbUse&) = delete;
  DbUse& operator=(const DbUse&) = delete;
  bool open() const { return open_; }

 private:
  bool open_;
};

// Whether the last pass found the database unopenable, so a lasting failure is told once.
bool toldUnopened = false;

// Takes the webhook tries that are due; a notice whose hour has passed is given up.
AlertNotice* takeDueWebhooks(long long now) {
  AlertNoticeList due(getDueWebhooks(now));
  AlertNotice* taken = nullptr;
  AlertNotice** tail = &taken;
  AlertNotice* n = due.release();
  while (n) {
    AlertNotice* next = n->next;
    n->next = nullptr;
    if (now >= n->crossed + WEBHOOK_RETRY_SEC) {
      logMsg(LOG_ERR, "Alert webhook for alert '%s' at %d%% given up after %d tries",
             oneLine(n->name, COMMAND_OUTPUT_LOGGED).c_str(), n->level, n->webhookTries);
      setWebhookState(n, WEBHOOK_GIVEN_UP);
      freeAlertNotices(n);
    } else if (claimWebhookTry(n, now + backoffSec(n->webhookTries))) {
      *tail = n;
      tail = &n->next;
    } else {
      freeAlertNotices(n);
    }
    n = next;
  }
  return taken;
}

void notifierLoop() {
  std::unique_lock<std::mutex> lock(stopMutex);
  while (!stopping) {
    lock.unlock();
    runNotifierPass(getTime());
    lock.lock();
    stopChanged.wait_for(lock, std::chrono::seconds(NOTIFIER_PASS_SEC), [] { return stopping; });
  }
}

}  // namespace

int isAlertCommandOk(const char* path) {
  struct stat info;
  return path && path[0] == '/' && strlen(path) <= MAX_PATH_LEN && stat(path, &info) == 0 &&
         S_ISREG(info.st_mode) && access(path, X_OK) == 0;
}

void runNotifierPass(long long now) {
  Delivery delivery;
  AlertNoticeList crossed;
  AlertNoticeList webhooks;
  {
    DbUse db;
    if (!db.open()) {
      if (!toldUnopened) {
        logMsg(LOG_ERR,
               "The alert notifier could not open the database; it tries again every %d seconds",
               NOTIFIER_PASS_SEC);
      }
      toldUnopened = true;
      return;
    }
    toldUnopened = false;
    delivery.command = configText("alert.command");
    delivery.webhook = configText("alert.webhook");
    crossed.reset(recordNewCrossings(now, !delivery.webhook.empty()));
    if (!delivery.webhook.empty()) webhooks.reset(takeDueWebhooks(now));
  }
  for (const AlertNotice* n = crossed.get(); n; n = n->next) {
    logMsg(LOG_INFO, "Alert '%s' has reached %d%% of its limit",
           oneLine(n->name, COMMAND_OUTPUT_LOGGED).c_str(), n->level);
    if (!delivery.command.empty()) runCommand(delivery.command, n);
  }
  for (const AlertNotice* n = webhooks.get(); n; n = n->next) {
    if (!postWebhook(delivery.webhook, n)) continue;
    DbUse db;
    setWebhookState(n, WEBHOOK_DELIVERED);
  }
}

void startNotifier() {
  stopping = false;
  notifierThread = new std::thread(notifierLoop);
}

void stopNotifier() {
  {
    std::lock_guard<std::mutex> lock(stopMutex);
    stopping = true;
  }
  stopChanged.notify_all();
  if (!notifierThread) return;
  notifierThread->join();
  delete notifierThread;
  notifierThread = nullptr;
}
