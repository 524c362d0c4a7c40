// A real Prometheus server on loopback scrapes a real KavrinWeb every second while bytes are
// counted and the compressor merges rows: the counter it stores equals the database's total,
// never resets, and its increase() is what was counted meanwhile.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "shared/src/db.h"
#include "shared/src/sql.h"
#include "shared/src/time.h"
#include "tests/support/webServer.h"
#include "tests/support/testDb.h"
#include "tests/support/testPort.h"

namespace {

const char* const PROMETHEUS = "/usr/bin/prometheus";
const char* const DL = "kavrin_filter_bytes_total{filter=\"dl\"}";

std::string urlEncoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The body of a GET to 127.0.0.1:port, "" when nothing answers.
std::string httpGet(int port, const std::string& target) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[8192];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
  }
  close(fd);
  size_t body = reply.find("\r\n\r\n");
  return body == std::string::npos ? "" : reply.substr(body + 4);
}

class Prometheus {
 public:
  Prometheus(const std::string& dir, int target) : port_(freeLoopbackPort()) {
    std::string config = dir + "/prometheus.yml";
    std::ofstream(config) << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                             "scrape_configs:\n  - job_name: kavrin\n    static_configs:\n"
                             "      - targets: ['127.0.0.1:"
                          << target << "']\n";
    std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
    std::string storage = "--storage.tsdb.path=" + dir + "/tsdb";
    std::string configArg = "--config.file=" + config;
    pid_ = fork();
    if (pid_ == 0) {
      execl(PROMETHEUS, PROMETHEUS, configArg.c_str(), storage.c_str(), listen.c_str(),
            "--log.level=error", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Prometheus() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  // The value of an instant query's first result, or "" when it has none.
  std::string query(const std::string& promql) const {
    std::string body = httpGet(port_, "/api/v1/query?query=" + urlEncoded(promql));
    size_t value = body.find("\"value\":[");
    if (value == std::string::npos) return "";
    size_t start = body.find(",\"", value) + 2;
    return body.substr(start, body.find('"', start) - start);
  }

 private:
  int port_;
  pid_t pid_;
};

// Merges whatever the compressor may merge, through the access layer as the capture does.
void compressNow() {
  openDb();
  setupDb();
  compressDb();
  closeDb();
}

}  // namespace

TEST(PrometheusScrapeTest, TheScrapedCounterFollowsTheDatabaseThroughMerges) {
  if (access(PROMETHEUS, X_OK) != 0) GTEST_SKIP() << "prometheus is missing (Debian package)";
  TestDb db;
  // Second rows kept for a second, minute rows for a minute: every pass merges something.
  ASSERT_TRUE(
      db.exec("UPDATE config SET value=1 WHERE key IN ('cap.keep_sec_limit', "
              "'cap.keep_min_limit')"));
  const long long now = getTime();
  ASSERT_TRUE(
      db.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < "
              "3000) INSERT INTO data (ts, dr, vl, fl) SELECT " +
              std::to_string(now) + " - 7200 - i, 1, 1000 + i, 1 FROM n"));
  WebServer web(db, KAVRIN_WEB_CONTENT);
  Prometheus prometheus(db.dir(), web.port());
  auto total = [&db] { return db.scalar("SELECT SUM(vl) FROM data WHERE fl=1"); };

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (prometheus.query(DL) != total() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_EQ(total(), prometheus.query(DL)) << web.log();
  const long long before = std::stoll(total());

  // Twelve seconds of counting, each second merged into minutes and hours as it ages.
  for (int i = 0; i < 12; i++) {
    ASSERT_TRUE(db.exec("INSERT INTO data (ts, dr, vl, fl) VALUES (" + std::to_string(getTime()) +
                        ", 1, 1000, 1)"));
    compressNow();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const long long counted = std::stoll(total()) - before;
  ASSERT_EQ(12000, counted);
  ASSERT_LT(std::stoll(db.scalar("SELECT count(*) FROM data WHERE fl=1")), 3000)
      << "the compressor merged nothing";
  std::this_thread::sleep_for(std::chrono::seconds(3));

  EXPECT_EQ(total(), prometheus.query(DL));
  EXPECT_EQ("0", prometheus.query("resets(" + std::string(DL) + "[1m])"));
  // increase() extrapolates to the edges of its range by at most a scrape interval or so; a
  // counter that dipped during a merge would count as reset and add its whole value.
  double increase = std::stod(prometheus.query("increase(" + std::string(DL) + "[25s])"));
  EXPECT_GE(increase, counted * 0.9);
  EXPECT_LE(increase, counted * 1.3);
}
