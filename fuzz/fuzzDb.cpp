/*
 * Builds the temporary database and the answer socket for a fuzz target; makeFuzzDb comes first,
 * as connectFuzzDb opens the file in the folder it returns.
 */
#include "fuzz/fuzzDb.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "shared/src/log.h"
#include "tests/support/testDb.h"

std::string makeFuzzDb() {
  // A writable array, because mkdtemp puts the folder's real name over the X's.
  char pattern[] = "/tmp/kavrin-fuzz.XXXXXX";
  if (!mkdtemp(pattern)) abort();
  std::string dir = pattern;
  std::string path = dir + "/kavrin.db";
  if (!createDbFile(path)) abort();
  setenv("KAVRIN_DB", path.c_str(), 1);
  setLogToFile(0);
  setLogLevel(LOG_ERR + 1);
  return dir;
}

sqlite3* connectFuzzDb(const std::string& dir) {
  sqlite3* checker = nullptr;
  if (sqlite3_open((dir + "/kavrin.db").c_str(), &checker) != SQLITE_OK) abort();
  return checker;
}

static void drain(int fd) {
  char buffer[65536];
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
}

int openDrainedSocket() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
  // Detached, as nobody joins it: it reads until the returned end is closed.
  std::thread(drain, fds[1]).detach();
  return fds[0];
}
