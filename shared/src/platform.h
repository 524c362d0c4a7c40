// What depends on the operating system: where the database and the web content lie,
// sleeping, error texts, and the stop request of Ctrl-C and SIGTERM.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <memory>

#define MAX_PATH_LEN 255  // characters; path buffers hold this plus the terminator
#define PATH_BUF_SIZE (MAX_PATH_LEN + 1)

void doSleep(int seconds);
// Milliseconds of a clock that only goes forward, for measuring spans of time.
long long monotonicMs();
// Each fills a PATH_BUF_SIZE buffer. getDbPath returns 0 (after a level-4 message) when
// KAVRIN_DB is too long. getWebRootPath takes the configured folder (web.dir; null when not
// set) and falls back to the installed one when it is too long.
int getDbPath(char* buffer);
void getWebRootPath(const char* configured, char* buffer);
void logWin32ErrMsg(const char* text, int errorCode);

// SIGINT and SIGTERM only set a flag (no SA_RESTART, so a sleep or an accept returns early).
void installStopHandlers();
int isStopRequested();
void requestStop();

// Owns a file descriptor (a socket, a map, a program, a namespace) and closes it at the end.
class FdOwner {
 public:
  explicit FdOwner(int fd = -1) : fd_(fd) {}
  ~FdOwner() {
    if (fd_ >= 0) close(fd_);
  }
  FdOwner(const FdOwner&) = delete;
  FdOwner& operator=(const FdOwner&) = delete;
  FdOwner(FdOwner&& other) noexcept : fd_(other.release()) {}
  FdOwner& operator=(FdOwner&& other) noexcept {
    reset(other.release());
    return *this;
  }
  int get() const { return fd_; }
  // Gives the descriptor to another owner.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Owns an open stream and closes it at the end.
struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;
