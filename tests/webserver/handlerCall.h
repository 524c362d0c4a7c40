// Calls one web handler in the test's own process: the request is parsed from its target, the
// answer is read back from the other end of a socket pair, split into head and body.
#pragma once
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "shared/src/db.h"
#include "tests/support/safetyHeaders.h"
#include "tests/support/testDb.h"
#include "tests/support/testTime.h"
#include "webserver/src/http.h"
#include "webserver/src/httpRequest.h"

struct Answer {
  std::string head;  // the Date line masked as "Date: *"
  std::string body;
  std::string log;  // what the handler logged on stderr
};

// Runs the handler on a request for target (path and query, no blanks) with the header lines
// given ("Name: value\r\n" each).
inline Answer callHandler(const std::string& target,
                          const std::function<void(int, const Request*)>& handler,
                          const std::string& headers = "") {
  std::string text = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:2605\r\n" + headers + "\r\n";
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  Request* request = parseRequest(buffer.data());
  int fds[2];
  EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  int size = 1 << 20;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  clearWriteFailed();
  testing::internal::CaptureStderr();
  handler(fds[0], request);
  Answer answer;
  answer.log = testing::internal::GetCapturedStderr();
  freeRequest(request);
  close(fds[0]);
  std::string reply;
  char chunk[8192];
  for (ssize_t n; (n = read(fds[1], chunk, sizeof chunk)) > 0;) reply.append(chunk, n);
  close(fds[1]);

  size_t end = reply.find("\r\n\r\n");
  std::string head = reply.substr(0, end == std::string::npos ? reply.size() : end + 4);
  answer.body = end == std::string::npos ? "" : reply.substr(end + 4);
  size_t date = head.find("Date: ");
  if (date != std::string::npos) head.replace(date, head.find("\r\n", date) - date, "Date: *");
  answer.head = head;
  return answer;
}

inline const char* const OK_JSON_HEAD =
    "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nServer: KavrinOS 0.8.0 Web "
    "Server\r\nDate: *\r\nConnection: Close\r\n" SAFETY_HEADERS "\r\n";

inline std::string errorHead(const char* status) {
  return std::string("HTTP/1.0 ") + status +
         "\r\nServer: KavrinOS 0.8.0 Web Server\r\nDate: *\r\nConnection: Close\r\n" SAFETY_HEADERS
         "\r\n";
}

// A fresh database opened through the access layer as the web server opens it per request.
class HandlerTest : public testing::Test {
 protected:
  void SetUp() override { openDb(); }
  void TearDown() override { closeDb(); }

  void addSample(long long ts, int dr, uint64_t vl, int fl) {
    ASSERT_TRUE(db.exec("INSERT INTO data (ts, dr, vl, fl) VALUES (" + std::to_string(ts) + "," +
                        std::to_string(dr) + "," + std::to_string(vl) + "," + std::to_string(fl) +
                        ")"));
  }
  void setConfig(const std::string& key, const std::string& valueSql) {
    ASSERT_TRUE(db.exec("DELETE FROM config WHERE key='" + key + "'"));
    ASSERT_TRUE(
        db.exec("INSERT INTO config (key, value) VALUES ('" + key + "', " + valueSql + ")"));
  }

  TestDb db;
};
