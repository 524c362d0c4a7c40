#include "shared/src/platform.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <string>

#include "shared/src/common.h"
#include "shared/src/configStore.h"
#include "shared/src/db.h"
#include "shared/src/log.h"

#ifndef KAVRIN_DATA_DIR
#define KAVRIN_DATA_DIR "/var/lib/KavrinOS"
#endif
#ifndef KAVRIN_WEB_DIR
#define KAVRIN_WEB_DIR "/usr/share/kavrin-os/web"
#endif

static volatile sig_atomic_t stopRequested = 0;

void doSleep(int seconds) {
  struct timespec left = {seconds, 0};
  // A stop request interrupts the sleep; the caller's loop then sees the flag.
  while (nanosleep(&left, &left) == -1 && errno == EINTR && !stopRequested) {
  }
}

long long monotonicMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

static void copyPath(char* buffer, const std::string& path) {
  memcpy(buffer, path.c_str(), path.size() + 1);
}

static std::string defaultPath(const char* file) {
  return std::string(KAVRIN_DATA_DIR) + "/" + file;
}

int getDbPath(char* buffer) {
  const char* env = getenv("KAVRIN_DB");
  if (!env) {
    copyPath(buffer, defaultPath("kavrin.db"));
    return 1;
  }
  if (strlen(env) > MAX_PATH_LEN) {
    buffer[0] = '\0';
    logMsg(LOG_ERR, "The path in KAVRIN_DB is longer than %d characters", MAX_PATH_LEN);
    return 0;
  }
  copyPath(buffer, env);
  return 1;
}

// The log path is looked up while a message is being logged: a too-long setting is reported
// once, through the default file, and never re-enters this lookup.
static char fixedLogPath[PATH_BUF_SIZE] = "";

void fixLogPath() {
  char path[PATH_BUF_SIZE];
  getLogPath(path);
  copyPath(fixedLogPath, path);
  setLogMaxBytes(getLogMaxBytes());
}

long long getLogMaxBytes() {
  // Read while a message is being logged: a failing read logs, and must not ask again.
  static thread_local int reading = 0;
  if (!isDbOpen() || reading) return 0;
  reading = 1;
  int bytes = getConfigInt("cap.log_max_bytes", 1);
  reading = 0;
  return bytes > 0 ? bytes : 0;
}

void getLogPath(char* buffer) {
  static int reportedTooLong = 0;
  if (fixedLogPath[0]) {
    copyPath(buffer, fixedLogPath);
    return;
  }
  // A lookup that fails logs, and logging asks for this path again: the inner message goes to
  // the default file instead of recursing without end.
  static thread_local int resolving = 0;
  OwnedText configured(nullptr);
  if (isDbOpen() && !resolving) {
    resolving = 1;
    configured.reset(getConfigText("cap.logpath", 1));
    resolving = 0;
  }
  if (configured && strlen(configured.get()) <= MAX_PATH_LEN) {
    copyPath(buffer, configured.get());
    return;
  }
  copyPath(buffer, defaultPath("kavrin.log"));
  if (configured && !reportedTooLong) {
    reportedTooLong = 1;
    logMsg(LOG_ERR,
           "The db config value cap.logpath is longer than %d characters, logging to %s instead",
           MAX_PATH_LEN, buffer);
  }
}

// The installed web content is read-only data of its own; web.dir points elsewhere (the build's
// folder while developing).
void getWebRootPath(char* buffer) {
  OwnedText configured(getConfigText("web.dir", 1));
  std::string path = configured ? configured.get() : KAVRIN_WEB_DIR;
  if (path.empty() || path.back() != '/') path += '/';
  if (path.size() > MAX_PATH_LEN) {
    logMsg(LOG_ERR, "The db config value web.dir is longer than %d characters, using %s/ instead",
           MAX_PATH_LEN - 1, KAVRIN_WEB_DIR);
    path = std::string(KAVRIN_WEB_DIR) + "/";
  }
  copyPath(buffer, path);
}

void logWin32ErrMsg(const char* text, int errorCode) {
  char message[256];
  const char* described = strerror_r(errorCode, message, sizeof message);
  logMsg(LOG_ERR, "%s. Code=%d Msg=%s", nullText(text), errorCode, described);
}

static void onStopSignal(int) { stopRequested = 1; }

void installStopHandlers() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked sleep or accept returns at once
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int isStopRequested() { return stopRequested; }
void requestStop() { stopRequested = 1; }
