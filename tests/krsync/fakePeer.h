// A stand-in for a remote web server on 127.0.0.1: answers each connection with a fixed or
// computed reply, and records the requests it got.
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakePeer {
 public:
  enum Mode {
    kAnswer,  // writes the reply, then closes the connection
    kSilent,  // reads the request and never answers until the peer is stopped
    kReset,   // writes the reply, then resets the connection instead of closing it
  };
  using Answer = std::function<std::string(const std::string& request)>;
  // Writes the reply to the request itself, as slowly or for as long as it likes, until stop is
  // set or a send fails; the connection is closed after it.
  using Stream =
      std::function<void(int fd, const std::string& request, const std::atomic<bool>& stop)>;

  explicit FakePeer(Answer answer, Mode mode = kAnswer);
  explicit FakePeer(const std::string& reply, Mode mode = kAnswer);
  explicit FakePeer(Stream stream);
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;
  int port() const { return port_; }
  std::vector<std::string> requests();

 private:
  void serve();
  void handle(int fd);

  Answer answer_;
  Stream stream_;
  Mode mode_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A reply with the given status line and content type, then the body.
std::string httpReply(const std::string& body,
                      const std::string& contentType = "application/vnd.fenwork.kavrin-sync",
                      const std::string& statusLine = "HTTP/1.0 200 OK");

// A reply as this computer's web server sends it: with a Content-Length, the body's own unless
// another is given.
std::string sizedReply(const std::string& body, long long declared = -1);

