// What depends on the operating system: where the database, the log and the web content lie,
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
// KAVRIN_DB is too long; the other two then fall back to the default location.
int getDbPath(char* buffer);
void getLogPath(char* buffer);
// Reads the log path and size limit from the open database once; from then on getLogPath and the
// log answer without the database. For the web server, whose connection threads log while another may hold it.
void fixLogPath();
// The log file's size limit, cap.log_max_bytes, read quietly while the database is open; 0 when
// it is not set or cannot be read now.
long long getLogMaxBytes();
void getWebRootPath(char* buffer);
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
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  // Gives the descriptor to another owner.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Owns an open stream and closes it at the end.
struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;
