// A real KavrinWeb on a free loopback port over a fixture database, and raw HTTP exchanges
// with it.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/testDb.h"
#include "tests/support/testPort.h"

// One answer split into its head (status line and headers, Date masked) and its body.
struct Reply {
  // Has no line end, and is empty when no reply came, so a comparison with an expected status
  // fails plainly.
  std::string status;
  std::string head;
  std::string body;
};

// Owns one server process: the constructor starts it and waits until it accepts connections, the
// destructor stops and reaps it. Requests go through raw(), which get() splits into a Reply.
class WebServer {
 public:
  WebServer(const TestDb& db, const std::string& webDir) : logPath_(db.dir() + "/web.log") {
    port_ = freeLoopbackPort();
    // The settings are replaced before the fork, so they are in place when the server starts.
    db.exec("DELETE FROM config WHERE key IN ('web.port','web.dir','cap.logpath')");
    db.exec("INSERT INTO config VALUES ('web.port', " + std::to_string(port_) + ")");
    db.exec("INSERT INTO config VALUES ('web.dir', '" + webDir + "')");
    db.exec("INSERT INTO config VALUES ('cap.logpath', '" + logPath_ + "')");
    pid_ = fork();
    if (pid_ == 0) {
      setenv("KAVRIN_DB", db.path().c_str(), 1);
      setenv("TZ", "UTC", 1);
      // When the log file is out of reach the server logs to its standard output.
      int log = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(log, 1);
      dup2(log, 2);
      execl(KAVRIN_WEB, KAVRIN_WEB, static_cast<char*>(nullptr));
      // Reached when execl fails. _exit skips the test process's exit handlers, which the child
      // would otherwise run as well.
      _exit(127);
    }
    // Waits at most 200 * 50 ms = 10 s. If nothing ever accepts, the constructor still returns,
    // and get() then gives empty replies.
    for (int i = 0; i < 200 && !accepts(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  ~WebServer() {
    // After a failed fork pid_ is -1, and kill(-1) would signal every process the user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Five seconds for an orderly stop, then SIGKILL. Each path ends in a waitpid, so no zombie is
    // left.
    for (int i = 0; i < 100; i++) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

  // A copy would stop and reap the same process a second time.
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  int port() const { return port_; }

  // Sends a GET of target with a Host header and any further header lines ("Name: value\r\n").
  std::string raw(const std::string& target, const std::string& headers = "") const {
    std::string request = "GET " + target +
                          " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" +
                          headers + "\r\n";
    int fd = connectTo();
    if (fd < 0) return "";
    timeval timeout = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // Without MSG_NOSIGNAL a server that closes early would end the test process with SIGPIPE.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[8192];
    // The reply ends when the server closes the connection. A silence of 10 seconds also ends the
    // loop, with whatever has arrived.
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
    close(fd);
    return reply;
  }

  Reply get(const std::string& target, const std::string& headers = "") const {
    std::string text = raw(target, headers);
    Reply reply;
    size_t end = text.find("\r\n\r\n");
    // Keeps the line end of the last header, so every line of the head ends alike.
    std::string head = text.substr(0, end == std::string::npos ? text.size() : end + 2);
    reply.body = end == std::string::npos ? "" : text.substr(end + 4);
    reply.status = head.substr(0, head.find("\r\n"));
    std::istringstream lines(head);
    for (std::string line; std::getline(lines, line);) {
      // getline leaves the \r on each line, so the masked date has to bring its own.
      reply.head += line.rfind("Date: ", 0) == 0 ? "Date: *\r" : line;
      reply.head += "\n";
    }
    return reply;
  }

  // 1 when a whole log line (or its end) is the message.
  int logged(const std::string& message) const {
    std::string text = log();
    // Goes on after a match that has more text behind it, since a later one may end its line.
    for (size_t at = text.find(message); at != std::string::npos; at = text.find(message, at + 1)) {
      size_t end = at + message.size();
      if (end == text.size() || text[end] == '\r' || text[end] == '\n') return 1;
    }
    return 0;
  }

  std::string log() const {
    std::ifstream in(logPath_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  // The caller closes the descriptor; -1 means that nothing accepted.
  int connectTo() const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  bool accepts() const {
    int fd = connectTo();
    if (fd < 0) return false;
    close(fd);
    return true;
  }

  std::string logPath_;
  int port_ = 0;
  pid_t pid_ = -1;
};
