// /metrics in the text exposition format: every family with its HELP and TYPE lines, label
// values escaped whatever the stored names hold, and accepted by promtool.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "shared/src/captureState.h"
#include "shared/src/time.h"
#include "shared/src/whoHistory.h"
#include "tests/webserver/handlerCall.h"
#include "webserver/src/handleMetrics.h"

namespace {

class MetricsTest : public HandlerTest {
 protected:
  Answer metrics() {
    return callHandler("/metrics", [](int fd, const Request*) { processMetricsRequest(fd); });
  }
  bool has(const Answer& a, const std::string& line) {
    return a.body.find("\n" + line + "\n") != std::string::npos;
  }
};

// promtool's verdict on the text, or null when promtool is not installed.
std::unique_ptr<std::string> promtoolCheck(const std::string& dir, const std::string& text) {
  if (system("command -v promtool >/dev/null 2>&1") != 0) return nullptr;
  std::string path = dir + "/metrics.txt";
  std::ofstream(path) << text;
  FILE* pipe = popen(("promtool check metrics < " + path + " 2>&1").c_str(), "r");
  std::string out;
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  int status = pclose(pipe);
  return std::make_unique<std::string>(status == 0 ? "" : out);
}

}  // namespace

TEST_F(MetricsTest, EveryFamilyIsDeclaredAndCountsTheStoredBytes) {
  const int now = clockWithinHour(10);    // the hourly windows hold every sample stamped below
  addSample(now - 90000, 3600, 5000, 1);  // more than a day of history for a forecast
  addSample(now - 60, 60, 700, 1);
  addSample(now - 2, 1, 3, 1);
  addSample(now - 10, 1, 9, 2);
  ASSERT_TRUE(db.exec("INSERT INTO interval VALUES (1, '*', '*', '*', '*', '*')"));
  ASSERT_TRUE(db.exec("INSERT INTO alert VALUES (4, 'Hourly', 1, 1, 1, 100000)"));
  ASSERT_TRUE(db.exec("INSERT INTO interval VALUES (2, '*', '*', '*', '*', '*')"));
  ASSERT_TRUE(db.exec("INSERT INTO alert VALUES (5, 'New', 1, 2, 2, 100000)"));
  ASSERT_TRUE(setupCaptureState());
  CaptureState* states = allocCaptureState("eth0", "kernel", 10, 0, now - 1);
  appendCaptureState(&states, allocCaptureState("wlan0", "ring", -1, -1, now - 1));
  ASSERT_TRUE(writeCaptureState(states));
  freeCaptureState(states);

  Answer a = metrics();
  EXPECT_EQ(
      "HTTP/1.0 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nServer: KavrinOS 0.8.0 Web "
      "Server\r\nDate: *\r\nConnection: Close\r\n" SAFETY_HEADERS "\r\n",
      a.head);
  for (const char* family :
       {"kavrin_filter_bytes_total counter", "kavrin_filter_last_sample_timestamp_seconds gauge",
        "kavrin_alert_limit_bytes gauge", "kavrin_alert_window_bytes gauge",
        "kavrin_alert_forecast_bytes gauge", "kavrin_capture_up gauge", "kavrin_filter_info gauge",
        "kavrin_capture_last_seen_timestamp_seconds gauge", "kavrin_capture_backend_info gauge"}) {
    EXPECT_TRUE(has(a, std::string("# TYPE ") + family)) << family;
  }
  const std::string dl = "{filter=\"dl\",host=\"\"}";
  EXPECT_TRUE(has(a, "kavrin_filter_bytes_total" + dl + " 5703")) << a.body;
  EXPECT_TRUE(has(a, "kavrin_filter_bytes_total{filter=\"ul\",host=\"\"} 9"));
  EXPECT_TRUE(has(a, "kavrin_filter_bytes_total{filter=\"idl\",host=\"\"} 0"));
  EXPECT_TRUE(
      has(a, "kavrin_filter_info{filter=\"idl\",host=\"\",description=\"Internet Downloads\"} 1"));
  EXPECT_TRUE(
      has(a, "kavrin_filter_last_sample_timestamp_seconds" + dl + " " + std::to_string(now - 2)));
  EXPECT_TRUE(has(a, "kavrin_alert_limit_bytes{alert=\"Hourly\",filter=\"dl\",id=\"4\"} 100000"));
  EXPECT_NE(std::string::npos,
            a.body.find("\nkavrin_alert_forecast_bytes{alert=\"Hourly\",filter=\"dl\",id=\"4\"} "));
  // Ten seconds of history make no forecast.
  EXPECT_TRUE(has(a, "kavrin_alert_window_bytes{alert=\"New\",filter=\"ul\",id=\"5\"} 9"));
  EXPECT_EQ(std::string::npos, a.body.find("kavrin_alert_forecast_bytes{alert=\"New\""));
  EXPECT_TRUE(has(a, "kavrin_capture_up 1"));
  EXPECT_TRUE(has(a, "kavrin_capture_last_seen_timestamp_seconds " + std::to_string(now - 1)));
  EXPECT_TRUE(has(a, "kavrin_capture_backend_info{adapter=\"eth0\",backend=\"kernel\"} 1"));
  EXPECT_TRUE(has(a, "kavrin_capture_backend_info{adapter=\"wlan0\",backend=\"ring\"} 1"));
  std::unique_ptr<std::string> verdict = promtoolCheck(db.dir(), a.body);
  if (verdict) {
    EXPECT_EQ("", *verdict) << a.body;
  }
}

TEST_F(MetricsTest, HostileNamesAreEscapedAndStillParse) {
  // A quote, a backslash, a line feed and a byte that is no UTF-8 in every label.
  const std::string hostile = "'a\"b\\c' || char(10) || 'd' || CAST(X'FF' AS TEXT) || '}'";
  ASSERT_TRUE(db.exec("UPDATE filter SET name=" + hostile + ", desc=" + hostile + " WHERE id=1"));
  ASSERT_TRUE(db.exec("INSERT INTO filter (id, desc, name, expr, host) VALUES (9, " + hostile +
                      ", " + hostile + ", '', " + hostile + ")"));
  ASSERT_TRUE(db.exec("INSERT INTO interval VALUES (1, '*', '*', '1', '*', '0')"));
  ASSERT_TRUE(db.exec("INSERT INTO alert VALUES (1, " + hostile + ", 1, 1, 1, 10)"));
  addSample(clockWithinMonth(5) - 5, 1, 42, 1);  // in the monthly window
  Answer a = metrics();
  const std::string escaped = "a\\\"b\\\\c\\nd\xEF\xBF\xBD}";
  EXPECT_TRUE(has(a, "kavrin_filter_bytes_total{filter=\"" + escaped + "\",host=\"\"} 42"))
      << a.body;
  EXPECT_TRUE(has(a, "kavrin_filter_info{filter=\"" + escaped + "\",host=\"" + escaped +
                         "\",description=\"" + escaped + "\"} 1"));
  EXPECT_TRUE(has(a, "kavrin_alert_window_bytes{alert=\"" + escaped + "\",filter=\"" + escaped +
                         "\",id=\"1\"} 42"));
  // Without a capture, nothing runs and no adapter is listed.
  EXPECT_TRUE(has(a, "kavrin_capture_up 0"));
  EXPECT_EQ(std::string::npos, a.body.find("kavrin_capture_backend_info{"));
  EXPECT_EQ(std::string::npos, a.body.find("\nkavrin_capture_last_seen_timestamp_seconds "));
  std::unique_ptr<std::string> verdict = promtoolCheck(db.dir(), a.body);
  if (!verdict) GTEST_SKIP() << "promtool is missing (Debian package prometheus)";
  EXPECT_EQ("", *verdict) << a.body;
}

// A description is no part of a byte series' identity: editing it keeps the series and changes
// only the info series. A capture that stopped keeps its last time but lists no adapter.
TEST_F(MetricsTest, AnEditedDescriptionKeepsTheByteSeries) {
  addSample(getTime() - 5, 1, 42, 1);
  ASSERT_TRUE(setupCaptureState());
  CaptureState* states = allocCaptureState("eth0", "kernel", 10, 0, getTime() - 60);
  ASSERT_TRUE(writeCaptureState(states));
  freeCaptureState(states);
  Answer before = metrics();
  ASSERT_TRUE(db.exec("UPDATE filter SET desc='Everything received' WHERE id=1"));
  Answer after = metrics();
  for (const Answer* a : {&before, &after}) {
    EXPECT_TRUE(has(*a, "kavrin_filter_bytes_total{filter=\"dl\",host=\"\"} 42")) << a->body;
    EXPECT_TRUE(has(*a, "kavrin_capture_up 0"));
    EXPECT_EQ(std::string::npos, a->body.find("kavrin_capture_backend_info{"));
  }
  EXPECT_TRUE(
      has(before, "kavrin_filter_info{filter=\"dl\",host=\"\",description=\"All Downloads\"} 1"));
  EXPECT_TRUE(has(
      after, "kavrin_filter_info{filter=\"dl\",host=\"\",description=\"Everything received\"} 1"));
  EXPECT_EQ(std::string::npos, after.body.find("All Downloads"));
}

// The applications of the last hour's top 20 are listed by name with all their stored bytes, the
// rest (older ones, those past the top, the stored other share) summed as app="other"; what no
// application carried is no application.
TEST_F(MetricsTest, ApplicationBytesListTheLastHoursTopTwentyAndOther) {
  const long long now = getTime();
  ASSERT_EQ(1, ensureWhoTable());
  std::string sql = "INSERT INTO who VALUES ";
  auto row = [&](int64_t ts, const std::string& key, const char* name, int down, int up) {
    sql += "(1," + std::to_string(ts) + ",60,'" + key + "'," +
           (name ? "'" + std::string(name) + "'" : "NULL") + "," + std::to_string(down) + "," +
           std::to_string(up) + "),";
  };
  // 22 applications in the last hour: a0 the largest, a21 the smallest; a0 also long ago.
  for (int i = 0; i < 22; i++) {
    const std::string name = "a" + std::to_string(i);
    row(whoMinuteOf(now - 120), "/" + name, name.c_str(), 1000 - i, 10);
  }
  row(whoMinuteOf(now - 90000), "/a0", "a0", 5, 5);
  row(whoMinuteOf(now - 90000), "/gone", "gone", 100000, 0);  // large, but not of the last hour
  row(whoMinuteOf(now - 120), "(other)", nullptr, 7, 0);
  row(whoMinuteOf(now - 120), "(not attributed)", nullptr, 50000, 50000);
  sql.back() = ';';
  ASSERT_TRUE(db.exec(sql));
  Answer a = metrics();
  EXPECT_TRUE(has(a, "# TYPE kavrin_app_bytes_total counter")) << a.body;
  EXPECT_TRUE(has(a, "kavrin_app_bytes_total{app=\"a0\",direction=\"down\"} 1005"));
  EXPECT_TRUE(has(a, "kavrin_app_bytes_total{app=\"a0\",direction=\"up\"} 15"));
  EXPECT_TRUE(has(a, "kavrin_app_bytes_total{app=\"a19\",direction=\"down\"} 981"));
  EXPECT_EQ(std::string::npos, a.body.find("app=\"a20\""));
  EXPECT_EQ(std::string::npos, a.body.find("app=\"gone\""));
  // a20, a21, gone and the stored other share.
  EXPECT_TRUE(has(a, "kavrin_app_bytes_total{app=\"other\",direction=\"down\"} " +
                         std::to_string(980 + 979 + 100000 + 7)));
  EXPECT_TRUE(has(a, "kavrin_app_bytes_total{app=\"other\",direction=\"up\"} 20"));
  EXPECT_EQ(42, [&] {
    int n = 0;
    for (size_t at = a.body.find("\nkavrin_app_bytes_total{"); at != std::string::npos;
         at = a.body.find("\nkavrin_app_bytes_total{", at + 1))
      n++;
    return n;
  }());
  std::unique_ptr<std::string> verdict = promtoolCheck(db.dir(), a.body);
  if (!verdict) GTEST_SKIP() << "promtool is missing (Debian package prometheus)";
  EXPECT_EQ("", *verdict) << a.body;
}
