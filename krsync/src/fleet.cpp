#include "krsync/src/fleet.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "krsync/src/options.h"
#include "krsync/src/sync.h"
#include "shared/src/db.h"
#include "shared/src/log.h"
#include "shared/src/sql.h"

namespace {

int syncOne(const char* text, const char* alias, int defaultPort) {
  char host[SYNC_HOST_BUF];
  int port;
  if (!splitHost(text, defaultPort, host, &port)) return 0;
  return syncWithHost(host, alias ? alias : text, port);
}

// One host's child: its pid, the pipe its output comes through, and what came before its turn
// to be printed.
struct Run {
  pid_t pid = -1;
  int fd = -1;
  std::string held;
  bool done = false;
  int ok = 0;
};

// The child syncs its host on a connection of its own and writes its line to the pipe.
pid_t startRun(const char* text, const char* alias, int defaultPort, int* readFd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    openDb();
    setupDb();
    int ok = syncOne(text, alias, defaultPort);
    closeDb();
    fflush(stdout);
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  *readFd = fds[0];
  return pid;
}

void writeOut(const std::string& text) {
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

// Reads what a child wrote; at the end of its output, waits for it and keeps its result.
void readRun(Run& run, bool shown) {
  char buffer[4096];
  ssize_t n;
  do {
    n = read(run.fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    if (shown) {
      writeOut(std::string(buffer, static_cast<size_t>(n)));
    } else {
      run.held.append(buffer, static_cast<size_t>(n));
    }
    return;
  }
  close(run.fd);
  run.fd = -1;
  int status = 0;
  while (waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.done = true;
}

int syncSideBySide(char* const* hosts, int count, const char* alias, int defaultPort, int jobs) {
  std::vector<Run> runs(static_cast<size_t>(count));
  int started = 0;
  int shown = 0;  // the first host whose line is not wholly printed yet; its output goes out live
  int running = 0;
  while (shown < count) {
    while (running < jobs && started < count) {
      Run& run = runs[static_cast<size_t>(started++)];
      run.pid = startRun(hosts[started - 1], alias, defaultPort, &run.fd);
      if (run.pid < 0) {
        logMsg(LOG_ERR, "Unable to start the sync of host %s: %s", hosts[started - 1],
               strerror(errno));
        run.done = true;
      } else {
        running++;
      }
    }
    std::vector<pollfd> polled;
    std::vector<int> which;
    for (int i = shown; i < started; i++) {
      if (runs[static_cast<size_t>(i)].fd < 0) continue;
      polled.push_back({runs[static_cast<size_t>(i)].fd, POLLIN, 0});
      which.push_back(i);
    }
    if (!polled.empty() && poll(polled.data(), polled.size(), -1) < 0 && errno != EINTR) break;
    for (size_t p = 0; p < polled.size(); p++) {
      if (!polled[p].revents) continue;
      Run& run = runs[static_cast<size_t>(which[p])];
      readRun(run, which[p] == shown);
      if (run.done) running--;
    }
    while (shown < count && runs[static_cast<size_t>(shown)].done) {
      shown++;
      if (shown < count) {
        writeOut(runs[static_cast<size_t>(shown)].held);
        runs[static_cast<size_t>(shown)].held.clear();
      }
    }
  }
  int ok = 1;
  for (const Run& run : runs) ok &= run.ok;
  return ok;
}

}  // namespace

int syncHosts(char* const* hosts, int count, const char* alias, int defaultPort, int jobs) {
  if (jobs <= 1 || count <= 1) {
    int ok = 1;
    for (int i = 0; i < count; i++) ok &= syncOne(hosts[i], alias, defaultPort);
    return ok;
  }
  // A connection to the database must not cross a fork: each child opens its own.
  closeDb();
  int ok = syncSideBySide(hosts, count, alias, defaultPort, jobs);
  openDb();
  return ok;
}
