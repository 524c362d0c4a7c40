// A real web server program on a free loopback port over a fixture database, and raw HTTP
// exchanges with it. Its log file and console output are kept beside the database.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/testDb.h"
#include "tests/support/testPort.h"
#include "tests/support/testTime.h"

// One answer split into its head (status line and headers, Date masked) and its body.
struct Reply {
  std::string status;
  std::string head;
  std::string body;
};

class WebServer {
 public:
  // Whether the constructor starts the program, or the test first changes settings or the
  // environment and then calls start.
  enum class Launch { Now, Later };

  // Serves db's file from the web folder webDir ("" keeps the folder the file names).
  WebServer(const TestDb& db, const std::string& webDir, Launch launch = Launch::Now,
            const std::string& program = KAVRIN_WEB)
      : db_(db), webDir_(webDir), program_(program), port_(freeLoopbackPort()) {
    config("web.port", std::to_string(port_));
    if (!webDir.empty()) config("web.dir", webDir);
    config("cap.logpath", logPath());
    if (launch == Launch::Now) start();
  }

  ~WebServer() { stop(SIGTERM); }

  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  void config(const std::string& key, const std::string& value) const {
    db_.exec("DELETE FROM config WHERE key='" + key + "'");
    db_.exec("INSERT INTO config (key, value) VALUES ('" + key + "', '" + value + "')");
  }

  // Runs the program, with at most maxFiles open files when that is given, and waits until it
  // listens; false when it ended first or never listened.
  bool start(rlim_t maxFiles = 0) {
    for (int attempt = 0; attempt < 3; attempt++) {
      if (launch(maxFiles)) return true;
      if (!lostItsPort()) return false;
      // Another test's socket took the free port before the program bound it: take another.
      port_ = freeLoopbackPort();
      config("web.port", std::to_string(port_));
    }
    return false;
  }

  // Sends the signal and returns the exit status (-1 when the process did not exit by itself).
  int stop(int signal) {
    if (pid_ <= 0) return exitStatus_;
    kill(pid_, signal);
    for (auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end;) {
      if (reaped(WNOHANG)) return exitStatus_;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    reaped(0);
    return -1;
  }

  // The next start runs the program with its wall clock starting at the UTC time "yyyy-mm-dd
  // hh:mm:ss" and running on from there, so what it calls today, this month and this year is the
  // test's choice rather than the day the test runs.
  void startClockAt(const std::string& utcTime) { clock_ = "@" + utcTime; }
  // The same, with the wall clock standing still at that time.
  void freezeClockAt(const std::string& utcTime) { clock_ = utcTime; }

  bool running() const { return pid_ > 0 && kill(pid_, 0) == 0 && !isZombie(); }

  // Sends the request bytes and returns everything up to the server's close.
  std::string ask(const std::string& request) const {
    int fd = connectTo();
    if (fd < 0) return "";
    timeval timeout = {15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[65536];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
    close(fd);
    return reply;
  }

  // Sends a GET of target with a Host header and any further header lines ("Name: value\r\n").
  std::string raw(const std::string& target, const std::string& headers = "") const {
    return ask("GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port_) +
               "\r\n" + headers + "\r\n");
  }

  Reply get(const std::string& target, const std::string& headers = "") const {
    std::string text = raw(target, headers);
    Reply reply;
    size_t end = text.find("\r\n\r\n");
    std::string head = text.substr(0, end == std::string::npos ? text.size() : end + 2);
    reply.body = end == std::string::npos ? "" : text.substr(end + 4);
    reply.status = head.substr(0, head.find("\r\n"));
    std::istringstream lines(head);
    for (std::string line; std::getline(lines, line);) {
      reply.head += line.rfind("Date: ", 0) == 0 ? "Date: *\r" : line;
      reply.head += "\n";
    }
    return reply;
  }

  // The header line with the database's page token, which the server's own page sends with each
  // change.
  std::string tokenHeader() const {
    return "X-Kavrin-Token: " + db_.scalar("SELECT value FROM config WHERE key='web.token'") +
           "\r\n";
  }

  // A change as the server's own page sends it: with the page token.
  Reply change(const std::string& target, const std::string& headers = "") const {
    return get(target, tokenHeader() + headers);
  }

  // 1 when a whole log line (or its end) is the message.
  int logged(const std::string& message) const {
    std::string text = log();
    for (size_t at = text.find(message); at != std::string::npos; at = text.find(message, at + 1)) {
      size_t end = at + message.size();
      if (end == text.size() || text[end] == '\r' || text[end] == '\n') return 1;
    }
    return 0;
  }

  // Messages logged while no request holds the database go to the default log file, and to the
  // console when that cannot be opened: the log is all three.
  std::string log() const { return readText(logPath()) + output() + readText(dir() + "/stderr"); }
  std::string output() const { return readText(dir() + "/stdout"); }
  std::string errors() const { return readText(dir() + "/stderr"); }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& root() const { return webDir_; }
  const std::string& dir() const { return db_.dir(); }
  std::string logPath() const { return dir() + "/web.log"; }
  const TestDb& db() const { return db_; }

 private:
  using Clock = std::chrono::steady_clock;

  // One run of the program, as start describes it. The running line of an earlier run, in the
  // console files before the child empties them or in the log file it appends to, must not pass
  // for this run's.
  bool launch(rlim_t maxFiles) {
    std::ofstream(dir() + "/stdout", std::ios::trunc);
    std::ofstream(dir() + "/stderr", std::ios::trunc);
    logStart_ = readText(logPath()).size();
    pid_ = fork();
    if (pid_ == 0) runProgram(maxFiles);
    if (pid_ < 0) return false;
    for (auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end;) {
      if (isListening()) return true;
      if (reaped(WNOHANG)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Whether the program ended because the port this runner chose was in use: a test that set
  // the port itself wants to see that failure.
  bool lostItsPort() const {
    return pid_ < 0 && exitStatus_ == 1 &&
           db_.scalar("SELECT value FROM config WHERE key='web.port'") == std::to_string(port_) &&
           log().find(" is in use by another program;") != std::string::npos;
  }

  static std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // In the child: the database, the clock's zone, the file limit and the output files, then
  // the program.
  [[noreturn]] void runProgram(rlim_t maxFiles) const {
    setenv("KAVRIN_DB", db_.path().c_str(), 1);
    setenv("TZ", "UTC", 1);
    if (!clock_.empty()) exportFakeClock(clock_.c_str());
    if (maxFiles) {
      rlimit limit;
      getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = maxFiles;
      limit.rlim_max = maxFiles;  // the server raises its soft limit to the hard one
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    int out = open((dir() + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open((dir() + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    close(out);
    close(err);
    execl(program_.c_str(), program_.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }

  // 1 when the process has ended (waiting for it with options), keeping its exit status.
  int reaped(int options) {
    int status;
    if (waitpid(pid_, &status, options) != pid_) return 0;
    pid_ = -1;
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return 1;
  }

  // The program prints its running line once the listener is open.
  bool isListening() const {
    std::string text = log();
    return text.find("Web Server running", std::min(logStart_, text.size())) != std::string::npos;
  }

  bool isZombie() const {
    std::string stat = readText("/proc/" + std::to_string(pid_) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0;
  }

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

  const TestDb& db_;
  std::string webDir_;
  std::string program_;
  std::string clock_;
  size_t logStart_ = 0;  // the log file's length when the last run began
  int port_;
  pid_t pid_ = -1;
  int exitStatus_ = -1;
};
