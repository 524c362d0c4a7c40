// A client that stops reading an export holds only its own connection: the live monitor and the
// summary answer meanwhile, and the export still arrives whole once the client reads again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/testDb.h"
#include "tests/support/webServer.h"

namespace {

const int SAMPLES = 200000;

// A connection with a small receive buffer that has sent its request and reads nothing yet.
int startRequest(int port, const std::string& target) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  std::string request =
      "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  return fd;
}

// Reads until the server closes; the number of line ends of the body.
long countBodyLines(int fd) {
  timeval timeout = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) text.append(buffer, n);
  size_t body = text.find("\r\n\r\n");
  if (body == std::string::npos) return -1;
  long lines = 0;
  for (size_t i = body + 4; i < text.size(); i++) lines += text[i] == '\n';
  return lines;
}

// A database whose export is far larger than the socket buffers, so a reader that stops holds it.
class StalledExportTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        db.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                std::to_string(SAMPLES - 1) +
                ") INSERT INTO data (ts, dr, vl, fl) SELECT 1700000000 + i / 4, 1, i, "
                "1 + i % 4 FROM n"));
  }

  TestDb db;
};

}  // namespace

TEST_F(StalledExportTest, MonitorAndSummaryAnswerWhileAnExportWaitsForItsReader) {
  WebServer server(db, KAVRIN_TEST_WEB);
  int exportFd = startRequest(server.port(), "/export");
  ASSERT_GE(exportFd, 0);
  // The export is under way: its first bytes are here, and the rest waits for this reader.
  char first;
  ASSERT_EQ(1, recv(exportFd, &first, 1, MSG_PEEK));

  // Before the server gives up on the stalled reader (its send timeout), the other routes answer;
  // a server that handled one request at a time would keep them waiting until then.
  EXPECT_EQ("HTTP/1.0 200 OK", server.get("/monitor?ts=60&fl=1,2,3,4").status);
  EXPECT_EQ("HTTP/1.0 200 OK", server.get("/summary").status);
  EXPECT_EQ(SAMPLES, countBodyLines(exportFd));
  close(exportFd);
}

// The long reads of the history run a few at a time (here one): while a stalled export holds the
// place, a query waits and is then refused with a status and a reason, the summary is not held
// up, and once the export is read the query is answered again.
TEST_F(StalledExportTest, LongReadsPastTheirLimitAreRefusedAfterAWait) {
  WebServer server(db, KAVRIN_TEST_WEB, WebServer::Launch::Later);
  server.config("web.heavy_reads", "1");
  ASSERT_TRUE(server.start());
  int exportFd = startRequest(server.port(), "/export");
  ASSERT_GE(exportFd, 0);
  char first;
  ASSERT_EQ(1, recv(exportFd, &first, 1, MSG_PEEK));

  const std::string query = "/query?from=1700000000&to=1700050000&group=1&fl=1,2";
  Reply refused = server.get(query);
  EXPECT_EQ("HTTP/1.0 503 Service Unavailable", refused.status);
  EXPECT_EQ(
      "Too many long reads of the history at once (web.heavy_reads is 1); try again shortly\n",
      refused.body);
  EXPECT_EQ("HTTP/1.0 200 OK", server.get("/summary").status);
  EXPECT_EQ(SAMPLES, countBodyLines(exportFd));
  close(exportFd);
  EXPECT_EQ("HTTP/1.0 200 OK", server.get(query).status);
}

// With descriptors for one connection thread only, a stalled export holds it: a request that
// arrives meanwhile waits for the thread and is then refused with a status, not closed unanswered.
TEST_F(StalledExportTest, ARequestFindingNoThreadIsAnswered503) {
  WebServer server(db, KAVRIN_TEST_WEB, WebServer::Launch::Later);
  ASSERT_TRUE(server.start(24));
  int exportFd = startRequest(server.port(), "/export");
  ASSERT_GE(exportFd, 0);
  char first;
  ASSERT_EQ(1, recv(exportFd, &first, 1, MSG_PEEK));

  Reply refused = server.get("/summary");
  EXPECT_EQ("HTTP/1.0 503 Service Unavailable", refused.status);
  EXPECT_EQ("Every connection thread is busy; try again shortly\n", refused.body);
  EXPECT_EQ(SAMPLES, countBodyLines(exportFd));
  close(exportFd);
  EXPECT_EQ("HTTP/1.0 200 OK", server.get("/summary").status);
}

// One client address keeps at most four connection threads waiting on reads it does not take:
// of five exports it stops reading, one is given up on before the send timeout, and the other
// four still arrive whole once it reads.
TEST_F(StalledExportTest, OneAddressHoldsFewThreadsWithSlowReads) {
  WebServer server(db, KAVRIN_TEST_WEB, WebServer::Launch::Later);
  server.config("web.loglevel", "2");
  ASSERT_TRUE(server.start());
  std::vector<int> exports;
  for (int i = 0; i < 5; i++) {
    exports.push_back(startRequest(server.port(), "/export"));
    ASSERT_GE(exports.back(), 0);
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (server.log().find("Abandoned an answer: its client keeps 4 other slow reads waiting") ==
             std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int whole = 0;
  for (int fd : exports) {
    whole += countBodyLines(fd) == SAMPLES;
    close(fd);
  }
  EXPECT_EQ(4, whole) << server.log();
}
