// A connected pair of sockets: a handler writes into one end, the test reads the other.
#pragma once
#include <sys/socket.h>
#include <unistd.h>

#include <string>

class SocketPair {
 public:
  SocketPair() { socketpair(AF_UNIX, SOCK_STREAM, 0, fds_); }
  ~SocketPair() {
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
  int writer() const { return fds_[0]; }
  int reader() const { return fds_[1]; }
  void closeWriter() {
    close(fds_[0]);
    fds_[0] = -1;
  }
  void closeReader() {
    close(fds_[1]);
    fds_[1] = -1;
  }
  // Everything written so far; the writing end is closed.
  std::string drain() {
    closeWriter();
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(fds_[1], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};
