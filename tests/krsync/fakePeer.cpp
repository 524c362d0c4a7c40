/*
 * Serves connections one after another on a thread of its own: each request is read up to the
 * blank line, recorded and then answered as the mode or the stream asks. Waits for a connection or
 * a request last 50 ms at a time, so that the thread soon notices stop_ when the destructor sets
 * it. requests_ is shared with the test's thread and guarded by mutex_.
 */
#include "tests/krsync/fakePeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

static int listenOnLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free one, which getsockname then reports.
  address.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(fd, 8);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

FakePeer::FakePeer(Answer answer, Mode mode) : answer_(std::move(answer)), mode_(mode) {
  listenFd_ = listenOnLoopback(&port_);
  // Started last: the socket already listens, so port() is valid and clients can connect as soon
  // as the constructor returns.
  thread_ = std::thread([this] { serve(); });
}

FakePeer::FakePeer(Stream stream) : stream_(std::move(stream)), mode_(kAnswer) {
  listenFd_ = listenOnLoopback(&port_);
  thread_ = std::thread([this] { serve(); });
}

FakePeer::FakePeer(const std::string& reply, Mode mode)
    : FakePeer([reply](const std::string&) { return reply; }, mode) {}

FakePeer::~FakePeer() {
  stop_ = true;
  // The thread still polls listenFd_, so it must end before the descriptor is closed.
  thread_.join();
  close(listenFd_);
}

std::vector<std::string> FakePeer::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void FakePeer::serve() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
  }
}

void FakePeer::handle(int fd) {
  std::string request;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (request.find("\r\n\r\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline && !stop_) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buffer[1024];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
  }
  {
    // Recorded before the answer, so a test that has seen the reply also finds the request in
    // requests().
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
  }
  if (mode_ == kSilent) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        char buffer[64];
        if (recv(fd, buffer, sizeof buffer, 0) <= 0) break;
      }
    }
    close(fd);
    return;
  }
  if (stream_) {
    stream_(fd, request, stop_);
    close(fd);
    return;
  }
  std::string reply = answer_(request);
  // send may take only part of the reply; MSG_NOSIGNAL turns a vanished client into an error
  // instead of SIGPIPE.
  for (size_t sent = 0; sent < reply.size();) {
    ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  if (mode_ == kReset) {
    // Lingering for zero seconds makes close send a reset.
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  close(fd);
}

std::string httpReply(const std::string& body, const std::string& contentType,
                      const std::string& statusLine) {
  return statusLine + "\r\nContent-Type: " + contentType +
         "\r\nServer: test\r\nConnection: close\r\n\r\n" + body;
}

std::string sizedReply(const std::string& body, long long declared) {
  long long length = declared < 0 ? static_cast<long long>(body.size()) : declared;
  return "HTTP/1.0 200 OK\r\nContent-Type: application/vnd.fenwork.kavrin-sync\r\nServer: test\r\n"
         "Connection: Close\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n" + body;
}
