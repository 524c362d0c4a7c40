/*
 * Locates the database and web folders, provides sleeping and a clock, and carries stop requests
 * to the program's loops. Paths taken from the environment or configuration are measured before
 * they are copied into the caller's fixed buffer. The signal handler and requestStop set one
 * shared flag, which nothing here clears, so a stop request holds until the process ends.
 */
#include "shared/src/platform.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "shared/src/common.h"
#include "shared/src/log.h"

#ifndef KAVRIN_DATA_DIR
#define KAVRIN_DATA_DIR "/var/lib/KavrinOS"
#endif
#ifndef KAVRIN_WEB_DIR
#define KAVRIN_WEB_DIR "/usr/share/kavrin-os/web"
#endif

static volatile sig_atomic_t stopRequested = 0;

void doSleep(int seconds) {
  // nanosleep writes the unslept rest back into left, so 10 s interrupted after 4 by another
  // signal continues with 6.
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

// Checks no length: the path and its terminator must fit the PATH_BUF_SIZE buffer.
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

// The installed web content is read-only data of its own; web.dir points elsewhere (the build's
// folder while developing).
void getWebRootPath(const char* configured, char* buffer) {
  std::string path = configured ? configured : KAVRIN_WEB_DIR;
  // The slash is added before measuring, so a folder without one may have 254 characters, one with
  // it 255.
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
  // The GNU strerror_r may return a fixed text and leave message untouched, so only its result is
  // used.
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
