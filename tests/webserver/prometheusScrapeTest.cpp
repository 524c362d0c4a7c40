// A real Prometheus server on loopback scrapes a real KavrinWeb every second while bytes are
// counted and the compressor merges rows: the counter it stores equals the database's total,
// never resets, and its increase() is what was counted meanwhile. Then three servers scraped
// with the README's own configuration, queries and rules answer what their databases hold.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shared/src/db.h"
#include "shared/src/sql.h"
#include "shared/src/time.h"
#include "tests/support/testDb.h"
#include "tests/support/testPort.h"
#include "tests/support/testTime.h"
#include "tests/support/webServer.h"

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

// A scrape configuration: the job scrapes the targets every second.
std::string scrapeConfig(const std::vector<int>& targets) {
  std::string config =
      "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
      "scrape_configs:\n  - job_name: kavrin\n    static_configs:\n      - targets: [";
  for (int port : targets) {
    config += (port == targets.front() ? "'" : ", '") + std::string("127.0.0.1:") +
              std::to_string(port) + "'";
  }
  return config + "]\n";
}

class Prometheus {
 public:
  // Runs prometheus on the configuration text, written into dir with the tsdb.
  Prometheus(const std::string& dir, const std::string& configText) : port_(freeLoopbackPort()) {
    std::string config = dir + "/prometheus.yml";
    std::ofstream(config) << configText;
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
  // The body of the instant query's answer, evaluated at the time when that is given.
  std::string answer(const std::string& promql, const std::string& time = "") const {
    return httpGet(
        port_, "/api/v1/query?query=" + urlEncoded(promql) + (time.empty() ? "" : "&time=" + time));
  }
  // Each result's value by the instance it came from.
  std::map<std::string, std::string> byInstance(const std::string& promql,
                                                const std::string& time = "") const {
    std::string body = answer(promql, time);
    std::map<std::string, std::string> values;
    const std::string key = "\"instance\":\"";
    for (size_t at = body.find(key); at != std::string::npos; at = body.find(key, at)) {
      at += key.size();
      std::string instance = body.substr(at, body.find('"', at) - at);
      size_t value = body.find("\"value\":[", at);
      if (value == std::string::npos) break;
      size_t start = body.find(",\"", value) + 2;
      values[instance] = body.substr(start, body.find('"', start) - start);
    }
    return values;
  }
  // The value of an instant query's first result, or "" when it has none.
  std::string query(const std::string& promql) const {
    std::string body = answer(promql);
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

// The README's fleet section as its indented code blocks: the Prometheus configuration, the
// queries (one a line) and the rules file.
struct FleetText {
  std::string config;
  std::vector<std::string> queries;
  std::string rules;
};

FleetText readmeFleetText() {
  std::ifstream in(KAVRIN_README);
  std::string line, block;
  bool inSection = false;
  FleetText text;
  auto endBlock = [&text, &block] {
    if (block.find("scrape_configs:") != std::string::npos) {
      text.config = block;
    } else if (block.find("groups:") != std::string::npos) {
      text.rules = block;
    } else {
      std::istringstream lines(block);
      for (std::string query; std::getline(lines, query);) text.queries.push_back(query);
    }
    block.clear();
  };
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) inSection = line == "## A fleet of computers";
    if (!inSection) continue;
    if (line.rfind("    ", 0) == 0) {
      block += line.substr(4) + "\n";
    } else if (!block.empty()) {
      endBlock();
    }
  }
  return text;
}

// Every occurrence of what in text replaced by with.
std::string replaced(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// One computer of the fleet: its database, an alert named Monthly on dl with the limit, and
// its web server.
struct Computer {
  TestDb db;
  std::unique_ptr<WebServer> web;
  std::string instance;
  Computer(long long limit, const std::string& captureState) {
    db.exec("INSERT INTO interval VALUES (1, '*', '*', '1', '*', '0')");
    db.exec("INSERT INTO alert VALUES (1, 'Monthly', 1, 1, 1, " + std::to_string(limit) + ")");
    if (!captureState.empty()) {
      db.exec(
          "CREATE TABLE captureState (adapter TEXT PRIMARY KEY, backend TEXT NOT NULL, packets, "
          "drops, updated INTEGER NOT NULL)");
      db.exec(captureState);
    }
    web = std::make_unique<WebServer>(db, KAVRIN_WEB_CONTENT);
    instance = "127.0.0.1:" + std::to_string(web->port());
  }
  void add(long long ts, long long bytes) const {
    db.exec("INSERT INTO data (ts, dr, vl, fl) VALUES (" + std::to_string(ts) + ", 1, " +
            std::to_string(bytes) + ", 1)");
  }
  std::string sum(const std::string& where) const {
    return db.scalar("SELECT SUM(vl) FROM data WHERE fl=1 AND " + where);
  }
};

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
  Prometheus prometheus(db.dir(), scrapeConfig({web.port()}));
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

TEST(PrometheusScrapeTest, TheReadmesFleetQueriesAndRulesAnswerWhatEachDatabaseHolds) {
  if (access(PROMETHEUS, X_OK) != 0) GTEST_SKIP() << "prometheus is missing (Debian package)";
  FleetText readme = readmeFleetText();
  ASSERT_EQ(2u, readme.queries.size()) << "the README's fleet section changed its form";
  ASSERT_NE("", readme.config);
  ASSERT_NE("", readme.rules);
  setTimeZone("UTC");  // the web servers cut months in UTC
  const int now = clockWithinMonth(120);
  struct tm fields;
  time_t nowT = now;
  gmtime_r(&nowT, &fields);
  const int monthStart = utc(fields.tm_year + 1900, fields.tm_mon + 1, 1);

  // office counts and is over its quota; laptop's capture stopped ten minutes ago; the
  // collector runs no capture at all.
  const std::string stateAt = "INSERT INTO captureState VALUES ('eth0', 'kernel', 1, 0, ";
  Computer office(500, stateAt + std::to_string(now) + ")");
  Computer laptop(1000000000000LL, stateAt + std::to_string(now - 600) + ")");
  Computer collector(1000000000000LL, "");
  std::vector<const Computer*> fleet = {&office, &laptop, &collector};
  long long bytes = 700;
  for (const Computer* c : fleet) {
    c->add(now - 90000, 5000);  // a day of history, for a forecast
    c->add(now - 100, bytes);
    c->add(now - 50, bytes / 7);
    bytes *= 3;
  }
  // The running capture refreshes its state every second.
  auto beat = [&office] {
    office.db.exec("UPDATE captureState SET updated=" + std::to_string(getTime()));
  };

  std::vector<int> ports;
  for (const Computer* c : fleet) ports.push_back(c->web->port());
  std::string targets;
  for (const Computer* c : fleet) targets += (targets.empty() ? "'" : ", '") + c->instance + "'";
  std::string config =
      replaced(readme.config, "'office:2605', 'laptop:2605', '10.0.0.7:2605'", targets);
  config = replaced(config, "scrape_interval: 30s", "scrape_interval: 1s");
  ASSERT_NE(std::string::npos, config.find(targets)) << config;
  config = "global:\n  evaluation_interval: 1s\n  scrape_timeout: 1s\n" + config;
  std::ofstream(office.db.dir() + "/kavrin-rules.yml") << readme.rules;
  Prometheus prometheus(office.db.dir(), config);

  // Until every computer's counter is scraped as its database holds it.
  auto scrapedAsStored = [&] {
    std::map<std::string, std::string> counters =
        prometheus.byInstance("kavrin_filter_bytes_total{filter=\"dl\", host=\"\"}");
    for (const Computer* c : fleet) {
      if (counters[c->instance] != c->sum("1")) return false;
    }
    return true;
  };
  auto waitFor = [&beat](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      beat();
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return done();
  };
  ASSERT_TRUE(waitFor(scrapedAsStored)) << office.web->log();

  // This month per computer, from the alert's window.
  std::map<std::string, std::string> month = prometheus.byInstance(readme.queries[0]);
  ASSERT_EQ(3u, month.size()) << prometheus.answer(readme.queries[0]);
  for (const Computer* c : fleet) {
    EXPECT_EQ(c->sum("ts > " + std::to_string(monthStart)), month[c->instance]) << c->instance;
  }

  // A dashboard range that starts after a scrape of the old totals and before the new bytes:
  // the counter's difference is exactly the new bytes, as Grafana asks for it.
  const double since =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (int i = 0; i < 8; i++) {
    beat();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  bytes = 11;
  for (const Computer* c : fleet) {
    c->add(getTime(), bytes);
    bytes *= 5;
  }
  ASSERT_TRUE(waitFor(scrapedAsStored));
  const double at =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string rangeSeconds = std::to_string(static_cast<long long>(at - since));
  const std::string ranged = replaced(readme.queries[1], "${__range_s}", rangeSeconds);
  char atText[32];
  snprintf(atText, sizeof atText, "%.3f", at);
  std::map<std::string, std::string> inRange = prometheus.byInstance(ranged, atText);
  EXPECT_EQ((std::map<std::string, std::string>{
                {office.instance, "11"}, {laptop.instance, "55"}, {collector.instance, "275"}}),
            inRange)
      << prometheus.answer(ranged, atText);
  // A range from before the first scrape has no answer rather than a part of one.
  EXPECT_EQ(
      std::string::npos,
      prometheus.answer(replaced(readme.queries[1], "${__range_s}", "86400")).find("\"instance\""));

  // The rules, as they stand at the latest evaluation (pending or firing: the expression holds).
  auto alerting = [&prometheus](const char* name) {
    std::map<std::string, std::string> alerts =
        prometheus.byInstance("ALERTS{alertname=\"" + std::string(name) + "\"}");
    std::vector<std::string> instances;
    for (const auto& [instance, value] : alerts) instances.push_back(instance);
    return instances;
  };
  const std::vector<std::string> overQuota = {office.instance};
  const std::vector<std::string> captureDown = {laptop.instance};
  EXPECT_TRUE(waitFor([&] {
    return alerting("QuotaForecastOverLimit") == overQuota &&
           alerting("CaptureDown") == captureDown;
  }));
  EXPECT_EQ(overQuota, alerting("QuotaForecastOverLimit"));
  EXPECT_EQ(captureDown, alerting("CaptureDown"));
}
