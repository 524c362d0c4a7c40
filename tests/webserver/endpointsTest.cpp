// The monitor, summary, query, export, sync and configuration endpoints over HTTP, against a
// real KavrinWeb on a fixture database (the server runs in UTC).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <regex>

#include "shared/src/common.h"
#include "shared/src/db.h"
#include "shared/src/textEscape.h"
#include "tests/support/safetyHeaders.h"
#include "tests/support/testTime.h"
#include "tests/support/webServer.h"

namespace {

const std::string OK_HEAD = "HTTP/1.0 200 OK\r\n";
// Follows the content type in the expected heads. It has to stand before BAD_PARAM_HEAD, which is
// built from it while the globals of this file are initialised in order.
const std::string COMMON =
    "Server: KavrinOS 0.8.0 Web Server\r\nDate: *\r\nConnection: Close\r\n" SAFETY_HEADERS;
// A refused parameter is the client's error: the message that is logged is also the body.
const std::string BAD_PARAM_HEAD =
    "HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain\r\n" + COMMON;

// Gives the expected head of a successful answer. Headers that belong to one endpoint, such as
// Content-Disposition or Content-Length, come after these, so callers append them.
std::string okHead(const std::string& type) {
  return OK_HEAD + "Content-Type: " + type + "\r\n" + COMMON;
}

// Writes a row the way /monitor does; there ts is an age in seconds, while /query puts a time in
// it. At their widest the four numbers and the text around them take 100 characters, so the buffer
// is large enough.
std::string row(uint64_t vl, long long ts, long long dr, int fl) {
  char text[128];
  snprintf(text, sizeof text, "{\"vl\": %llu,\"ts\": %lld,\"dr\": %lld,\"fl\": %d}",
           static_cast<unsigned long long>(vl), ts, dr, fl);
  return text;
}

// Moves on by one character after each match, so overlapping matches count too; the texts searched
// for here do not overlap themselves.
int countOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
  return count;
}

// A row of /query, which also tells how much of its interval was counted.
std::string queryRow(uint64_t vl, long long ts, long long dr, int fl,
                     const char* coverage = "null") {
  // Drops the closing brace of the plain row and puts the coverage in before closing it again. The
  // default null stands for a history without a record of counted seconds.
  std::string text = row(vl, ts, dr, fl);
  return text.substr(0, text.size() - 1) + ",\"coverage\": " + coverage + "}";
}

// Stops short of the closing brace of the answer, which the callers add.
const char* const NO_COVERAGE =
    ", \"coverage\": {\"today\": null, \"month\": null, \"year\": null, \"total\": null, "
    "\"yesterday\": null, \"lastMonth\": null, \"estimate\": null}, \"gaps\": []";
// The lists of /summary after the four periods of its own calendar, for a history of less than
// a day or none at all.
const char* const NO_EARLIER = "\"yesterday\": [], \"lastMonth\": [], \"estimate\": [], ";

// Reads the server's own time out of an answer, since it may be a second or more later than the
// test's. Gives -1 when the field is missing.
int serverTime(const std::string& body) {
  std::smatch match;
  if (!std::regex_search(body, match, std::regex("\"serverTime\" : (\\d+)"))) return -1;
  return std::stoi(match[1]);
}

// Each test gets its own database and its own running server. Rows are written straight into the
// database while the server runs and then asked for over HTTP. Tests whose result depends on the
// date stop the server and start it again with a set clock.
class EndpointsTest : public testing::Test {
 protected:
  EndpointsTest() : server(db, KAVRIN_TEST_WEB) {}

  // ts is the end of the sample and dr its length in seconds, so a sample at 12:00:00 with 60
  // covers 11:59:00 to 12:00:00. The helper returns nothing because ASSERT_TRUE needs a void
  // function; a failure leaves the helper, not the test that called it.
  void addSample(long long ts, int dr, unsigned long long vl, int fl) {
    ASSERT_TRUE(db.exec("INSERT INTO data VALUES (" + std::to_string(ts) + "," +
                        std::to_string(dr) + "," + std::to_string(vl) + "," + std::to_string(fl) +
                        ")"));
  }
  // A null host stores NULL, which makes the filter one of this computer's. The texts are put into
  // the SQL unescaped, so they must not contain a single quote.
  void addFilter(int id, const std::string& name, const std::string& desc, const char* host) {
    std::string hostValue = host ? "'" + std::string(host) + "'" : "NULL";
    ASSERT_TRUE(db.exec("INSERT INTO filter (id, desc, name, expr, host) VALUES (" +
                        std::to_string(id) + ",'" + desc + "','" + name + "','ip'," + hostValue +
                        ")"));
  }
  std::string config(const std::string& key) const {
    return db.scalar("SELECT value FROM config WHERE key='" + key + "'");
  }
  // Runs the server again with its clock starting at the UTC time "yyyy-mm-dd hh:mm:ss".
  void restartClockAt(const std::string& utcTime) {
    // The clock is set between stopping and starting, so it applies to the new server process.
    // Rows already stored are kept, as the database outlives the restart.
    server.stop(SIGTERM);
    server.startClockAt(utcTime);
    ASSERT_TRUE(server.start()) << server.log();
  }

  // Declared before the server so that it is constructed first and destroyed last: the server is
  // gone before its database is.
  TestDb db;
  WebServer server;
};

// /top sums each key over the rows that end in the range, largest first: the n largest listed,
// the rest and the stored other share together as other, and for applications what no
// application carried apart; a kind the capture cannot count says why.
TEST_F(EndpointsTest, TopListsTheLargestKeysOfARange) {
  restartClockAt("2026-06-15 12:00:00");
  const int d = utc(2026, 6, 15);
  // Stores one row of traffic by key: kind 1 is an application and kind 2 a host, ts ends the row,
  // and a null name is stored as NULL.
  auto who = [&](int kind, int ts, int dr, const char* key, const char* name, int down, int up) {
    ASSERT_TRUE(db.exec("INSERT INTO who VALUES (" + std::to_string(kind) + "," +
                        std::to_string(ts) + "," + std::to_string(dr) + ",'" + key + "'," +
                        (name ? "'" + std::string(name) + "'" : "NULL") + "," +
                        std::to_string(down) + "," + std::to_string(up) + ")"));
  };
  // The hour row and the minute row of nginx add up to 1001 down and 9000 up. With n=2, nginx and
  // firefox are listed, and sshd's 30 and 3 join the stored other's 7 and 7 to give 37 and 10.
  who(1, d + 3600, 3600, "/system.slice/nginx.service", "nginx", 1000, 9000);
  who(1, d + 3660, 60, "/system.slice/nginx.service", "nginx", 1, 0);
  who(1, d + 3660, 60, "/user.slice/app-gnome-firefox-7.scope", "fire\"fox", 5000, 100);
  who(1, d + 3660, 60, "/sshd", "sshd", 30, 3);
  who(1, d + 3660, 60, "(other)", nullptr, 7, 7);
  who(1, d + 3660, 60, "(not attributed)", nullptr, 40, 4);
  who(1, d + 7260, 60, "/late", "late", 99999, 0);  // after the range
  who(2, d + 3660, 60, "2001:db8::1", nullptr, 10, 20);
  // A row with the key status and time 0 holds no traffic but the reason why hosts cannot be
  // counted. The host answer repeats it as unavailable, beside the traffic that was stored all the
  // same.
  who(2, 0, 0, "status", "per-host counting needs the bpf capability", 0, 0);
  const std::string range = "&from=" + std::to_string(d) + "&to=" + std::to_string(d + 7200);
  Reply apps = server.get("/top?kind=app&n=2" + range);
  EXPECT_EQ(okHead("application/json"), apps.head);
  EXPECT_EQ("{\"kind\": \"app\", \"from\": " + std::to_string(d) +
                ", \"to\": " + std::to_string(d + 7200) +
                ", \"items\": [{\"key\": \"/system.slice/nginx.service\", \"name\": \"nginx\", "
                "\"down\": 1001, \"up\": 9000}, {\"key\": "
                "\"/user.slice/app-gnome-firefox-7.scope\", \"name\": \"fire\\\"fox\", \"down\": "
                "5000, \"up\": 100}], \"other\": {\"down\": 37, \"up\": 10}, \"notAttributed\": "
                "{\"down\": 40, \"up\": 4}, \"coverage\": null, \"unavailable\": null}",
            apps.body);
  // This request leaves n out, which is allowed. A key without a stored name is given as its own
  // name.
  EXPECT_EQ("{\"kind\": \"host\", \"from\": " + std::to_string(d) +
                ", \"to\": " + std::to_string(d + 7200) +
                ", \"items\": [{\"key\": \"2001:db8::1\", \"name\": \"2001:db8::1\", \"down\": 10, "
                "\"up\": 20}], \"other\": {\"down\": 0, \"up\": 0}, \"notAttributed\": {\"down\": "
                "0, \"up\": 0}, \"coverage\": null, \"unavailable\": \"per-host counting needs the "
                "bpf capability\"}",
            server.get("/top?kind=host" + range).body);
  // In turn: a kind that does not exist, a range without its end, and a count just below and one
  // above what is accepted.
  for (const char* bad : {"/top?kind=user&from=1&to=2", "/top?kind=app&from=1",
                          "/top?kind=app&from=1&to=2&n=0", "/top?kind=app&from=1&to=2&n=1001"}) {
    EXPECT_EQ(BAD_PARAM_HEAD, server.get(bad).head) << bad;
  }
  EXPECT_TRUE(
      server.logged("processTopRequest, param bad/missing kind=user, from=1, to=2, n=(null)"));
}

}  // namespace

// Within a filter the newest sample comes first, and the filters follow one another. The samples
// at now - 100 and now + 100 lie outside the ten seconds asked for, one too old and one in the
// future.
TEST_F(EndpointsTest, MonitorGivesAgesPerFilterNewestFirstWithoutFutureSamples) {
  int now = static_cast<int>(time(nullptr));
  addSample(now - 1, 1, 1, 1);
  addSample(now - 2, 1, 2, 1);
  addSample(now - 2, 1, 4, 1);  // two rows of one second are added up
  addSample(now - 100, 1, 8, 1);
  addSample(now - 3, 1, 16, 2);
  addSample(now + 100, 1, 32, 2);  // stamped ahead of the clock: left out

  Reply reply = server.get("/monitor?ts=10&fl=1,2");
  // The ages are worked out from the server's time in the answer, not from now: if the server
  // answers two seconds later, each expected age grows by two as well and the comparison still
  // holds.
  int n = serverTime(reply.body);
  EXPECT_EQ(okHead("application/json"), reply.head);
  EXPECT_EQ("{\"serverTime\" : " + std::to_string(n) + ", \"data\" : [" +
                row(1, n - (now - 1), 1, 1) + "," + row(6, n - (now - 2), 1, 1) + "," +
                row(16, n - (now - 3), 1, 2) + "]}",
            reply.body);

  // An id that no filter has is not an error; the answer is an empty list.
  reply = server.get("/monitor?ts=10&fl=0");
  EXPECT_EQ("{\"serverTime\" : " + std::to_string(serverTime(reply.body)) + ", \"data\" : []}",
            reply.body);
  // Without a filter list the small-screen route answers for every filter.
  reply = server.get("/m/monitor?ts=10");
  // Read again, because the clock may have moved on since the first answer and the ages with it.
  n = serverTime(reply.body);
  EXPECT_EQ("{\"serverTime\" : " + std::to_string(n) + ", \"data\" : [" +
                row(1, n - (now - 1), 1, 1) + "," + row(6, n - (now - 2), 1, 1) + "," +
                row(16, n - (now - 3), 1, 2) + "]}",
            reply.body);
}

// A missing ts is reported as (null), while a malformed or negative one is quoted as it was sent.
TEST_F(EndpointsTest, MonitorParameterErrorsAnswer400WithTheMessage) {
  static const struct {
    const char* target;
    const char* message;
  } cases[] = {
      {"/monitor?ts=10", "processMonitorRequest, fl parameter missing"},
      {"/monitor?fl=1", "processMonitorRequest, ts parameter missing/invalid: (null)"},
      {"/monitor?ts=abc&fl=1", "processMonitorRequest, ts parameter missing/invalid: abc"},
      {"/monitor?ts=-1&fl=1", "processMonitorRequest, ts parameter missing/invalid: -1"},
  };
  for (const auto& c : cases) {
    Reply reply = server.get(c.target);
    EXPECT_EQ(BAD_PARAM_HEAD, reply.head) << c.target;
    // The body is the logged message with a line end added.
    EXPECT_EQ(std::string(c.message) + "\n", reply.body) << c.target;
    EXPECT_TRUE(server.logged(std::string(c.message))) << c.target;
  }
}

TEST_F(EndpointsTest, CaptureStateSaysWhetherTheCaptureCountsAndOnWhat) {
  // Without the capture's table the state is unknown, not "stopped".
  Reply reply = server.get("/capture");
  EXPECT_EQ(okHead("application/json"), reply.head);
  int n = serverTime(reply.body);
  EXPECT_EQ("{\"serverTime\" : " + std::to_string(n) +
                ", \"running\" : null, \"lastSeen\" : null, \"newest\" : 0, \"adapters\" : []}",
            reply.body);

  // eth0 is stamped a minute ahead of the clock, so it still counts as fresh when the request
  // arrives. lastSeen is the newer of the two adapters' stamps, and newest is the local sample at
  // now - 30.
  int now = static_cast<int>(time(nullptr));
  addFilter(10, "dl", "remote", "laptop");
  addSample(now - 30, 1, 5, 1);
  addSample(now + 600, 1, 5, 10);  // another host's newer sample says nothing of this capture
  ASSERT_TRUE(
      db.exec("CREATE TABLE captureState (adapter TEXT PRIMARY KEY, backend TEXT NOT NULL, packets "
              "INTEGER, drops INTEGER, updated INTEGER NOT NULL);"
              "INSERT INTO captureState VALUES ('eth0', 'kernel', NULL, NULL, " +
              std::to_string(now + 60) + "), ('wlan\"0', 'ring', 1200, 3, " +
              std::to_string(now - 100) +
              ");"
              // eth0 leaves filter 9 to the ring; wlan"0 is told as by an older capture.
              "CREATE TABLE captureFilterState (adapter TEXT NOT NULL, filter INTEGER NOT NULL, "
              "backend TEXT NOT NULL, PRIMARY KEY (adapter, filter));"
              "INSERT INTO captureFilterState VALUES ('eth0', 9, 'ring'), ('eth0', 1, 'kernel')"));
  reply = server.get("/capture");
  n = serverTime(reply.body);
  // The filters come out in the order of their ids although 9 was inserted before 1. Unknown
  // packet and drop counts are null, not 0, and an adapter without filter rows gets an empty list.
  const std::string adapters =
      "\"adapters\" : [{\"adapter\" : \"eth0\", \"backend\" : \"kernel\", \"packets\" : null, "
      "\"drops\" : null, \"updated\" : " +
      std::to_string(now + 60) +
      ", \"filters\" : [{\"fl\" : 1, \"backend\" : \"kernel\"}, {\"fl\" : 9, \"backend\" : "
      "\"ring\"}]}, {\"adapter\" : \"wlan\\\"0\", \"backend\" : \"ring\", \"packets\" : 1200, "
      "\"drops\" : 3, \"updated\" : " +
      std::to_string(now - 100) + ", \"filters\" : []}]}";
  EXPECT_EQ("{\"serverTime\" : " + std::to_string(n) +
                ", \"running\" : 1, \"lastSeen\" : " + std::to_string(now + 60) +
                ", \"newest\" : " + std::to_string(now - 30) + ", " + adapters,
            reply.body);

  // Fifty seconds without an update count as stopped. The stamp is still newer than the other
  // adapter's now - 100, so lastSeen keeps following eth0.
  ASSERT_TRUE(db.exec("UPDATE captureState SET updated = " + std::to_string(now - 50) +
                      " WHERE adapter = 'eth0'"));
  reply = server.get("/capture");
  EXPECT_NE(std::string::npos,
            reply.body.find("\"running\" : 0, \"lastSeen\" : " + std::to_string(now - 50) + ", "))
      << reply.body;
}

TEST_F(EndpointsTest, FiltersAreListedAddedAsKrdbChecksThemAndRemovedWithTheirSamples) {
  // The quotes in the description must come out escaped in the JSON list. This filter also takes
  // id 10, which makes the one added later 11, and its name dl is shared with a local filter of
  // this computer.
  addFilter(10, "dl", "Laptop \"dl\"", "laptop");
  Reply reply = server.get("/filter?action=list");
  EXPECT_EQ(okHead("application/json"), reply.head);
  EXPECT_EQ(
      "[{\"id\" : 1, \"name\" : \"dl\", \"desc\" : \"All Downloads\", \"expr\" : \"dst host "
      "{adapter}\", \"host\" : null},{\"id\" : 2, \"name\" : \"ul\", \"desc\" : \"All Uploads\", "
      "\"expr\" : \"src host {adapter}\", \"host\" : null},{\"id\" : 3, \"name\" : \"idl\", \"desc\" : "
      "\"Internet Downloads\", \"expr\" : \"dst host {adapter} and not (src net {lan})\", \"host\" : "
      "null},{\"id\" : 4, \"name\" : \"iul\", \"desc\" : \"Internet Uploads\", \"expr\" : \"src host "
      "{adapter} and not (dst net {lan})\", \"host\" : null},{\"id\" : 10, \"name\" : \"dl\", "
      "\"desc\" : \"Laptop \\\"dl\\\"\", \"expr\" : \"ip\", \"host\" : \"laptop\"}]",
      reply.body);

  // All refusals come before the one accepted filter, so a refused add that stored something
  // anyway would change the id or the list checked afterwards. The byte e9 alone is not UTF-8,
  // while ef bf be is well formed but encodes U+FFFE, which is refused too.
  static const struct {
    const char* query;
    const char* refusal;  // null: added
  } cases[] = {
      {"name=web-dl&desc=Web&expr=tcp%20port%2080",
       "The filter name 'web-dl' is not valid: use 1 to 16 letters and digits."},
      {"desc=Web&expr=tcp",
       "The filter name '(null)' is not valid: use 1 to 16 letters and digits."},
      {"name=dl&desc=Again&expr=tcp", "A filter named 'dl' already exists."},
      {"name=web&desc=&expr=tcp", "The description '' is not valid: use 1 to 64 characters."},
      {"name=web&desc=Web\x1b[2J&expr=tcp",
       "The description is not valid: use UTF-8 text without control characters."},
      {"name=web&desc=Caf\xe9&expr=tcp",
       "The description is not valid: use UTF-8 text without control characters."},
      {"name=web&desc=Web\xef\xbf\xbe&expr=tcp",
       "The description is not valid: use UTF-8 text without control characters."},
      {"name=web&desc=Web&expr=dst%20hst%20{adapter}",
       "The filter expression 'dst hst {adapter}' does not compile."},
      {"name=web&desc=Web%20downloads&expr=src%20port%2080%20and%20dst%20host%20{adapter}",
       nullptr},
  };
  for (const auto& c : cases) {
    reply = server.change(std::string("/filter?action=add&") + c.query);
    if (c.refusal) {
      EXPECT_EQ(BAD_PARAM_HEAD, reply.head) << c.query;
      EXPECT_EQ(std::string(c.refusal) + "\n", reply.body) << c.query;
    } else {
      EXPECT_EQ(okHead("application/json"), reply.head) << c.query;
    }
  }
  // The new filter gets the id after the highest one and no host, and its expression is stored
  // with the {adapter} placeholder still in it.
  EXPECT_EQ("11|web|Web downloads|src port 80 and dst host {adapter}",
            db.scalar("SELECT id || '|' || name || '|' || desc || '|' || expr FROM filter WHERE "
                      "host IS NULL AND name = 'web'"));

  // One sample for the filter that is to be removed and one for another host's filter. After the
  // removal only the second is left, which shows that a filter's samples go with it and no others
  // do.
  addSample(100, 1, 5, 11);
  addSample(100, 1, 7, 10);
  EXPECT_EQ(BAD_PARAM_HEAD, server.change("/filter?action=remove&id=10").head);  // another host's
  EXPECT_EQ(BAD_PARAM_HEAD, server.change("/filter?action=remove&id=99").head);
  EXPECT_EQ(okHead("application/json"), server.change("/filter?action=remove&id=11").head);
  EXPECT_EQ("10", db.scalar("SELECT group_concat(fl) FROM data"));
  EXPECT_EQ("1,2,3,4,10", db.scalar("SELECT group_concat(id) FROM filter"));
  EXPECT_EQ(BAD_PARAM_HEAD, server.change("/filter?action=rename").head);
}

// The limit counts this computer's filters and not another host's. Five filters are stored here,
// yet the refusal speaks of four, and with a limit of five one more can be added.
TEST_F(EndpointsTest, FilterAddIsRefusedWhenThisComputerHasTheMostFiltersAllowed) {
  addFilter(10, "dl", "Laptop", "laptop");
  ASSERT_TRUE(db.exec("UPDATE config SET value=4 WHERE key='cap.max_filters'"));
  Reply reply = server.change("/filter?action=add&name=web&desc=Web&expr=tcp");
  EXPECT_EQ(BAD_PARAM_HEAD, reply.head);
  EXPECT_EQ("This computer already has 4 filters, the most cap.max_filters allows.\n", reply.body);
  ASSERT_TRUE(db.exec("UPDATE config SET value=5 WHERE key='cap.max_filters'"));
  EXPECT_EQ(okHead("application/json"),
            server.change("/filter?action=add&name=web&desc=Web&expr=tcp").head);
}

// Amounts are rates over the five whole seconds before the current one, which the capture may
// still be writing: a steady rate reads as itself.
TEST_F(EndpointsTest, SmallScreenMonitorShowsEveryFilterEscaped) {
  server.stop(SIGTERM);
  // With the clock frozen, the five seconds that are averaged stay the same however long the test
  // takes to store its samples and ask for the page.
  server.freezeClockAt("2026-06-15 12:00:00");
  ASSERT_TRUE(server.start()) << server.log();
  const int now = utc(2026, 6, 15, 12);
  addFilter(10, "ab", "a<b", "h");
  addFilter(11, "dl", "remote dl", "h2");
  // Samples for nine seconds are stored but five are used: five times 2000 bytes over five seconds
  // give 2.00 kB/s. Had the current second's 99999 been taken in, the rate would be far higher.
  for (int ts = now - 8; ts <= now; ts++) {
    addSample(ts, 1, ts == now ? 99999 : 2000, 1);  // the current second is left out
    addSample(ts, 1, 1000, 10);
  }
  // A single sample is still spread over the five seconds: 2560 / 5 gives 512 B/s. The one below
  // it is a minute old, so All Uploads shows zero.
  addSample(now - 2, 1, 2560, 11);  // its own row, not the local dl's
  addSample(now - 60, 1, 4096, 2);

  Reply reply = server.get("/m/monitor");
  EXPECT_EQ(okHead("application/xhtml+xml"), reply.head);
  // The two bytes C2 B7 in the expected names are the UTF-8 form of the middle dot that stands
  // between a description and its host.
  auto line = [](const char* name, const char* amount) {
    return std::string("<tr><td class='filter'>") + name + "</td><td class='amt'>" + amount +
           "/s</td></tr>";
  };
  // Filters are called by their descriptions, as on the main pages, and another host's by its
  // host too; amounts end at the unit.
  EXPECT_EQ("<p><table id='monitor'>" + line("All Downloads", "2.00 kB") +
                line("All Uploads", "0.00 B") + line("Internet Downloads", "0.00 B") +
                line("Internet Uploads", "0.00 B") + line("a&lt;b \xC2\xB7 h", "1.00 kB") +
                line("remote dl \xC2\xB7 h2", "512.00 B") + "</table></p>\n",
            reply.body);
}

// A description an older version stored unchecked cannot make the XHTML pages unreadable.
TEST_F(EndpointsTest, SmallScreenPagesShowWhatXmlForbidsAsReplacementCharacters) {
  // Stores an escape character, a byte that is not UTF-8 and U+FFFE, each of which must become
  // U+FFFD. The é from char(233) is allowed in XML and has to survive as C3 A9, so the page cannot
  // simply replace everything outside ASCII.
  ASSERT_TRUE(
      db.exec("UPDATE filter SET desc='Esc' || char(27) || '[2J ' || CAST(X'FF' AS TEXT) ||"
              " ' ' || char(65534) || ' Caf' || char(233) WHERE id=1"));
  const std::string shown =
      "<td class='filter'>Esc\xEF\xBF\xBD[2J \xEF\xBF\xBD \xEF\xBF\xBD Caf\xC3\xA9</td>";
  for (const char* page : {"/m/monitor", "/m/summary"}) {
    std::string body = server.get(page).body;
    EXPECT_NE(std::string::npos, body.find(shown)) << page << body;
    // The page's own line breaks are taken out first, as they are control characters and the check
    // would refuse them.
    EXPECT_TRUE(textIsFit(std::regex_replace(body, std::regex("[\r\n]"), "").c_str())) << page;
  }
}

// The small-screen pages write amounts in the setting's steps with its own unit names; the
// script tells the browser which.
TEST_F(EndpointsTest, SmallScreenPagesAndTheScriptFollowTheUnitBase) {
  server.stop(SIGTERM);
  server.freezeClockAt("2026-06-15 12:00:00");
  ASSERT_TRUE(server.start()) << server.log();
  const int now = utc(2026, 6, 15, 12);
  // 7680 bytes over five seconds make 1536 a second: 1.54 kB in steps of 1000 or 1.50 KiB in steps
  // of 1024. The upload of 1610612736 bytes is one and a half times 2^30, so it reads 1.61 GB or
  // 1.50 GiB.
  addSample(now - 1, 1, 5 * 1536, 1);  // 1536 bytes a second over the monitor's five seconds
  addSample(now - 1, 1, 1610612736, 2);
  static const struct {
    const char* base;
    const char* monitor;  // All Downloads, All Uploads
    const char* summary;  // All Uploads today
  } cases[] = {
      {"1000", "1.54 kB/s", "1.61 GB"},
      {"1024", "1.50 KiB/s", "1.50 GiB"},
  };
  for (const auto& c : cases) {
    // Changed in the database while the server runs, and the next pages must already follow it, so
    // the setting cannot be kept from the start of the server.
    db.exec(std::string("UPDATE config SET value = ") + c.base + " WHERE key = 'web.unit_base'");
    std::string monitor = server.get("/m/monitor").body;
    EXPECT_NE(std::string::npos,
              monitor.find("All Downloads</td><td class='amt'>" + std::string(c.monitor) + "</td>"))
        << c.base << "\n"
        << monitor;
    std::string summary = server.get("/m/summary").body;
    EXPECT_NE(std::string::npos,
              summary.find("All Uploads</td><td class='amt'>" + std::string(c.summary) + "</td>"))
        << c.base << "\n"
        << summary;
    EXPECT_NE(std::string::npos,
              server.get("/config").body.find(std::string("\"unitBase\" : ") + c.base + ", "))
        << c.base;
  }
  // A value that krdb would refuse counts in 1000s.
  db.exec("UPDATE config SET value = 'binary' WHERE key = 'web.unit_base'");
  EXPECT_NE(std::string::npos, server.get("/config").body.find("\"unitBase\" : 1000, "));
}

// An empty history is answered with empty lists, but hosts is null and not an empty list, and
// since is 0.
TEST_F(EndpointsTest, SummaryOfAnEmptyDatabase) {
  Reply reply = server.get("/summary");
  EXPECT_EQ(okHead("application/json"), reply.head);
  EXPECT_EQ(std::string("{\"today\": [], \"month\": [], \"year\": [], \"total\": [], ") +
                NO_EARLIER + "\"hosts\": null, \"windows\": [], \"since\": 0" + NO_COVERAGE + "}",
            reply.body);
}

// The server's clock starts at the sample's second, which is of today, this month and this year.
// The small-screen summary lists this computer's filters first, then each host's, named with it.
TEST_F(EndpointsTest, SummaryWithDataAndHosts) {
  restartClockAt("2026-06-15 12:00:00");
  const int now = utc(2026, 6, 15, 12);
  addFilter(10, "dl", "remote", "say \"hi\"");
  // Two filters share this host, and hosts must still name it once.
  addFilter(11, "ul", "remote", "say \"hi\"");
  // Without a description the page falls back to the filter's name, so this one is shown as dl
  // with its host.
  addFilter(12, "dl", "", "a");
  addSample(now, 1, 5, 1);
  // This sample lies in January 1970, so it counts toward the total and no other period. since is
  // its stamp, 1000, and not the start an hour earlier that its length would give.
  addSample(1000, 3600, 7, 2);
  EXPECT_EQ(
      "{\"today\": [{\"vl\" : 5,\"fl\" : 1}], \"month\": [{\"vl\" : 5,\"fl\" : 1}], \"year\": "
      "[{\"vl\" : 5,\"fl\" : 1}], \"total\": [{\"vl\" : 5,\"fl\" : 1},{\"vl\" : 7,\"fl\" : 2}], " +
          std::string(NO_EARLIER) +
          "\"hosts\": [\"say \\\"hi\\\"\", \"a\"], \"windows\": [], \"since\": 1000" +
          NO_COVERAGE + "}",
      server.get("/summary").body);

  // The single local sample falls into today, this month and this year alike, so one amount fills
  // the first three columns and the total gets its own.
  auto line = [](const char* name, const char* today, const char* total) {
    std::string text = std::string("<tr><td class='filter'>") + name;
    for (const char* amount : {today, today, today, total}) {
      text += std::string("</td><td class='amt'>") + amount;
    }
    return text + "</td></tr>";
  };
  EXPECT_EQ("<table>" + line("All Downloads", "5.00 B", "5.00 B") +
                line("All Uploads", "0.00 B", "7.00 B") +
                line("Internet Downloads", "0.00 B", "0.00 B") +
                line("Internet Uploads", "0.00 B", "0.00 B") +
                line("dl \xC2\xB7 a", "0.00 B", "0.00 B") +
                line("remote \xC2\xB7 say &quot;hi&quot;", "0.00 B", "0.00 B") +
                line("remote \xC2\xB7 say &quot;hi&quot;", "0.00 B", "0.00 B") + "</table>\n",
            server.get("/m/summary").body);
}

// A steady 1000 bytes an hour since 1 May, counted but for yesterday's first six hours: the
// whole day before and the whole month before with their coverage, and this month forecast as a
// monthly alert forecasts it, 1000 bytes for each of its hours, on this month's coverage.
TEST_F(EndpointsTest, SummaryOfYesterdayLastMonthAndThisMonthsEstimate) {
  server.stop(SIGTERM);
  // The clock stands still at half past the month's fifteenth day's morning, at noon, so the
  // forecast and the coverage of the running periods do not shift between the stored hours and the
  // request.
  server.freezeClockAt("2026-06-15 12:00:00");
  ASSERT_TRUE(server.start()) << server.log();
  const int may = utc(2026, 5, 1);
  const int yesterday = utc(2026, 6, 14);
  const int now = utc(2026, 6, 15, 12);
  // Filter 5 with the expression {seen} holds seconds counted in place of bytes. The coverage in
  // the answers is worked out from its samples.
  addFilter(5, "coverage", "Seconds counted", nullptr);
  ASSERT_TRUE(db.exec("UPDATE filter SET expr = '{seen}' WHERE id = 5"));
  // One row per hour from 1 May to now. The record of counted seconds leaves out the hours ending
  // after yesterday's midnight and up to 06:00, while the bytes of those hours are still stored:
  // yesterday keeps its 24000 bytes but has a coverage of 18 / 24, or 0.75.
  ASSERT_TRUE(db.exec("WITH RECURSIVE h(t) AS (SELECT " + std::to_string(may + 3600) +
                      " UNION ALL SELECT t + 3600 FROM h WHERE t < " + std::to_string(now) +
                      ") INSERT INTO data SELECT t, 3600, 1000, 1 FROM h UNION ALL SELECT t, "
                      "3600, 3600, 5 FROM h WHERE t <= " + std::to_string(yesterday) +
                      " OR t > " + std::to_string(yesterday + 6 * 3600)));
  std::string body = server.get("/summary").body;
  // May has 744 hours and June 720, so at 1000 bytes an hour last month is 744000 and the forecast
  // for the whole of June 720000.
  EXPECT_NE(std::string::npos,
            body.find("\"yesterday\": [{\"vl\" : 24000,\"fl\" : 1}], \"lastMonth\": [{\"vl\" "
                      ": 744000,\"fl\" : 1}], \"estimate\": [{\"vl\" : 720000,\"fl\" : 1}], "))
      << body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(body, m,
                                std::regex("\"month\": ([0-9.]+), .*\"yesterday\": 0\\.75, "
                                           "\"lastMonth\": 1, \"estimate\": ([0-9.]+)\\}")))
      << body;
  // The forecast is drawn from the hours of June so far, so it carries the coverage of the month:
  // 342 of its 348 hours were counted.
  EXPECT_EQ(m[1], m[2]);
}

// group=2 asks for days. Each row is stamped with the end of its day, and the first one reaches
// back to an hour before its first sample's stamp: 12:00 less an hour is 11:00, which leaves 13
// hours up to midnight.
TEST_F(EndpointsTest, QueryAsJsonAndCsv) {
  const int d = utc(2026, 3, 10);
  addSample(d + 12 * 3600, 3600, 100, 1);
  addSample(d + 29 * 3600, 3600, 200, 1);  // the next day, reached by the extra local day
  addSample(d + 13 * 3600, 3600, 300, 2);
  addSample(d + 14 * 3600, 3600, 400, 9);  // a filter that no longer exists
  // from and to given the wrong way round; to is the day the range ends in.
  std::string target =
      "/query?from=" + std::to_string(d + 86400) + "&to=" + std::to_string(d) + "&group=2&fl=1,2,9";

  Reply reply = server.get(target);
  EXPECT_EQ(okHead("application/json"), reply.head);
  EXPECT_EQ("[" + queryRow(100, d + 86400, 13 * 3600, 1) + "," +
                queryRow(200, d + 2 * 86400, 86400, 1) + "," +
                queryRow(300, d + 86400, 12 * 3600, 2) + "," +
                queryRow(400, d + 86400, 11 * 3600, 9) + "]",
            reply.body);

  // In CSV a row is written with the start of its interval, its end less its length, and the
  // filter's name in place of its id. Filter 9 has no name left, so its row appears in JSON but
  // not here.
  reply = server.get(target + "&csv=1");
  EXPECT_EQ(OK_HEAD + "Content-Type: text/csv\r\n" + COMMON +
                "Content-Disposition: attachment;filename=kavrinOsQuery.csv\r\n",
            reply.head);
  EXPECT_EQ("2026-03-10 11:00:00,100,dl\n2026-03-11 00:00:00,200,dl\n2026-03-10 12:00:00,300,ul\n",
            reply.body);
}

// An answer many times the size of one send leaves in pieces and arrives whole, as JSON and as
// CSV, filter after filter.
TEST_F(EndpointsTest, ALongQueryArrivesWhole) {
  // 3000 hours run from 10 March to midnight at the start of 13 July. Each amount is the hour's
  // number times the filter's id, so a lost, repeated or swapped row changes the text.
  const int d = utc(2026, 3, 10);
  const int hours = 3000;
  ASSERT_TRUE(db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                      std::to_string(hours) + ") INSERT INTO data (ts, dr, vl, fl) SELECT " +
                      std::to_string(d) +
                      " + 3600 * i, 3600, i * fl, fl FROM n, (SELECT 1 AS fl UNION ALL SELECT 2)"));
  std::string target = "/query?from=" + std::to_string(d) +
                       "&to=" + std::to_string(d + hours * 3600) + "&group=1&fl=2,1";
  std::string expected = "[";
  // The filters come in the order of the request, 2 before 1, not in the order of their ids.
  for (int fl : {2, 1}) {
    for (int i = 1; i <= hours; i++) {
      if (expected.size() > 1) expected += ",";
      expected += queryRow(static_cast<uint64_t>(i) * fl, d + 3600 * i, 3600, fl);
    }
  }
  expected += "]";
  Reply reply = server.get(target);
  EXPECT_GT(reply.body.size(), 4u * 65536);
  // Compared inside EXPECT_TRUE so that a mismatch reports the size and does not print two texts
  // of several hundred kilobytes.
  EXPECT_TRUE(expected == reply.body) << reply.body.size() << " bytes";

  std::string csv = server.get(target + "&csv=1").body;
  EXPECT_EQ(2 * hours, countOf(csv, "\n"));
  // The first hour belongs to filter 2 and holds 1 * 2 bytes; the last belongs to filter 1 and
  // holds 3000. Each substring is exactly as long as the line it is compared with.
  EXPECT_EQ("2026-03-10 00:00:00,2,ul\n", csv.substr(0, 25));
  EXPECT_EQ("2026-07-12 23:00:00,3000,dl\n", csv.substr(csv.size() - 28));
}

// A repeated id must not repeat its rows, and a list with a trailing comma is still accepted. 950
// repeats of "1,2," therefore give the same answer as naming both once.
TEST_F(EndpointsTest, AFilterNamedOverAndOverIsQueriedOnce) {
  const int d = utc(2026, 3, 10);
  addSample(d + 3600, 3600, 100, 1);
  addSample(d + 3600, 3600, 300, 2);
  std::string range = "/query?from=" + std::to_string(d) + "&to=" + std::to_string(d) + "&group=5";
  std::string first = server.get(range + "&fl=1").body;
  std::string both = server.get(range + "&fl=1,2").body;
  EXPECT_EQ("[" + queryRow(100, d + 3600, 3600, 1) + "," + queryRow(300, d + 3600, 3600, 2) + "]",
            both);
  std::string repeats;
  for (int i = 0; i < 950; i++) repeats += "1,2,";
  EXPECT_EQ(both, server.get(range + "&fl=" + repeats).body);
  // No more ids than there are filters (four) are looked at.
  EXPECT_EQ(first, server.get(range + "&fl=1,7,8,9,2").body);
  // The first 16 characters are enough to tell a proper answer from an error message; the time
  // that follows them varies.
  EXPECT_EQ("{\"serverTime\" : ", server.get("/monitor?ts=10&fl=" + repeats).body.substr(0, 16));
}

// 400 filters join the four of a new database, so each page must have 404 rows. Finding the last
// filter and the closing tags shows that the page was not cut off.
TEST_F(EndpointsTest, PagesAndTheFeedOfHundredsOfFiltersAreWhole) {
  for (int id = 10; id < 410; id++) {
    addFilter(id, "f" + std::to_string(id), "filter number " + std::to_string(id), nullptr);
  }
  std::string summary = server.get("/m/summary").body;
  EXPECT_EQ(404, countOf(summary, "<tr><td class='filter'>"));
  EXPECT_NE(std::string::npos, summary.find("<td class='filter'>filter number 409</td>"));
  EXPECT_NE(std::string::npos, summary.find("</td></tr></table>\n"));
  std::string monitor = server.get("/m/monitor").body;
  EXPECT_EQ(404, countOf(monitor, "<tr><td class='filter'>"));
  EXPECT_NE(std::string::npos, monitor.find("</table></p>\n"));
  Reply feed = server.get("/rss.xml");
  EXPECT_EQ("HTTP/1.0 200 OK", feed.status);
  EXPECT_GT(feed.body.size(), 20480u);
  // The feed has ten items by default, and each of them has to name the last filter, so no item
  // may be shortened.
  EXPECT_EQ(10, countOf(feed.body, "filter number 409: "));
  EXPECT_NE(std::string::npos, feed.body.find("</channel></rss>\n"));
}

// An hour of seconds counted with a 30-second stop: the range, each queried interval and the
// summary say how much was counted, and the seconds themselves are no filter's traffic. The
// server's clock stands in June of the same year.
TEST_F(EndpointsTest, CoverageOfRangesIntervalsAndTheSummary) {
  restartClockAt("2026-06-15 12:00:00");
  const int d = utc(2026, 3, 10);
  addFilter(5, "coverage", "Seconds counted", nullptr);
  ASSERT_TRUE(db.exec("UPDATE filter SET expr = '{seen}' WHERE id = 5"));
  // One row for each second that ends from 3601 to 7200 after midnight, except those from 5001 to
  // 5030. That leaves 3570 of 3600 seconds, a coverage of 0.991666667.
  ASSERT_TRUE(db.exec("WITH RECURSIVE s(t) AS (SELECT " + std::to_string(d + 3601) +
                      " UNION ALL SELECT t + 1 FROM s WHERE t < " + std::to_string(d + 7200) +
                      ") INSERT INTO data SELECT t, 1, 1, 5 FROM s WHERE t <= " +
                      std::to_string(d + 5000) + " OR t > " + std::to_string(d + 5030)));
  addSample(d + 4000, 1, 100, 1);
  // These bytes were stored after the counting ended, so their hour has traffic and a coverage of
  // 0.
  addSample(d + 10000, 1, 200, 1);
  const std::string gap = "{\"start\": " + std::to_string(d + 5000) +
                          ", \"end\": " + std::to_string(d + 5030) + ", \"missing\": 30}";
  // A range entirely before the record gives null, as nothing can be said of it, while one after
  // the last counted second gives 0. The second range starts after the stop and so is whole, with
  // no gap.
  static const struct {
    int from;
    int to;
    const char* coverage;
    bool gapListed;
  } ranges[] = {
      {3600, 7200, "0.991666667", true},
      {5100, 7200, "1", false},
      {0, 3600, "null", false},  // before the record began
      {7200, 10800, "0", false},
  };
  for (const auto& r : ranges) {
    Reply reply = server.get("/coverage?from=" + std::to_string(d + r.from) +
                             "&to=" + std::to_string(d + r.to));
    EXPECT_EQ(okHead("application/json"), reply.head);
    std::string gaps = r.gapListed ? gap : "";
    // The hour after the record ended is one gap from end to end, unlike the short stop that the
    // first range lists.
    if (r.from == 7200)
      gaps = "{\"start\": " + std::to_string(d + 7200) + ", \"end\": " + std::to_string(d + 10800) +
             ", \"missing\": 3600}";
    EXPECT_EQ(std::string("{\"coverage\": ") + r.coverage + ", \"recordStart\": " +
                  std::to_string(d + 3600) + ", \"gaps\": [" + gaps + "]}",
              reply.body)
        << r.from;
  }
  EXPECT_EQ(
      "[" + queryRow(100, d + 7200, 3600, 1, "0.991666667") + "," +
          queryRow(200, d + 10800, 3600, 1, "0") + "]",
      server.get("/query?from=" + std::to_string(d) + "&to=" + std::to_string(d) + "&group=1&fl=1")
          .body);
  // Seconds counted back in March and none since: nothing of June, of yesterday or of May, a
  // little of the year.
  std::string summary = server.get("/summary").body;
  // Today, this month and yesterday have a coverage of 0 and not null, because the record had
  // begun long before them. The year and the total are matched loosely, since the running clock
  // moves their share and the end of the last gap.
  EXPECT_TRUE(std::regex_search(
      summary,
      std::regex("^\\{\"today\": \\[\\], \"month\": \\[\\], \"year\": \\[\\{\"vl\" : 300,\"fl\" "
                 ": 1\\}\\], \"total\": \\[\\{\"vl\" : 300,\"fl\" : 1\\}\\], .*\"coverage\": "
                 "\\{\"today\": 0, \"month\": 0, \"year\": 0\\.0[0-9]+, \"total\": "
                 "0\\.0[0-9]+, \"yesterday\": 0, \"lastMonth\": 0, \"estimate\": 0\\}, \"gaps\": \\[\\{\"start\": [0-9]+, \"end\": [0-9]+, "
                 "\"missing\": [0-9]+\\}\\]\\}$")))
      << summary;
  EXPECT_EQ(BAD_PARAM_HEAD, server.get("/coverage?from=1").head);
  // The value that was not sent is logged as (null).
  EXPECT_TRUE(server.logged("processCoverageRequest, param bad/missing from=1, to=(null)"));
}

// The capture counted a merged minute, 15 s, stopped for 20 s and counted 15 s more, an hour
// before the server's clock. /query's total and its hour, each over the seconds its bytes were
// summed over, tell what /coverage tells of the same interval: the range cuts the merged minute
// and takes in all of it, as the bytes do, and the hour counts up to its end, not up to now.
TEST_F(EndpointsTest, QueryAndCoverageAgreeOverARangeWithAStop) {
  server.stop(SIGTERM);
  server.startClockAt("2026-06-15 12:00:00");
  ASSERT_TRUE(server.start()) << server.log();
  // m is the end of the merged minute, 10:31:00. The range starts at t0, in the middle of that
  // minute, and ends at t3, 10:31:50, with the last counted second.
  const int m = utc(2026, 6, 15, 10, 31);
  const int t0 = m - 30;
  const int t3 = m + 50;
  addFilter(5, "coverage", "Seconds counted", nullptr);
  ASSERT_TRUE(db.exec("UPDATE filter SET expr = '{seen}' WHERE id = 5"));
  // The merged minute is a single row of 60 counted seconds and 6000 bytes, so it cannot be split
  // where the range cuts it. Both the bytes and the seconds take it whole.
  addSample(m, 60, 60, 5);
  addSample(m, 60, 6000, 1);
  for (int t = m + 1; t <= t3; t++) {
    // Leaves out the seconds 16 to 35 after m. The other 30 add 3000 bytes to the minute's 6000,
    // and their 30 seconds to its 60.
    if (t > m + 15 && t <= m + 35) continue;
    addSample(t, 1, 1, 5);
    addSample(t, 1, 100, 1);
  }
  auto range = [](int from, int to) {
    return "from=" + std::to_string(from) + "&to=" + std::to_string(to);
  };
  const std::string told = "0.818181818";  // 90 of the 110 seconds from the minute's start
  // The length of the row runs from an hour before the first sample's stamp to t3, 3650 seconds,
  // but its coverage is measured over the 110 seconds from the start of the merged minute.
  EXPECT_EQ("[" + queryRow(9000, t3, t3 - (m - 3600), 1, told.c_str()) + "]",
            server.get("/query?" + range(t0, t3) + "&group=5&fl=1").body);
  const std::string gap = "{\"start\": " + std::to_string(m + 15) +
                          ", \"end\": " + std::to_string(m + 35) + ", \"missing\": 20}";
  // The record starts with the merged minute.
  const std::string recordStart = ", \"recordStart\": " + std::to_string(m - 60);
  EXPECT_EQ("{\"coverage\": " + told + recordStart + ", \"gaps\": [" + gap + "]}",
            server.get("/coverage?" + range(t0, t3)).body);
  const int hour = utc(2026, 6, 15, 11);
  // The hour runs from 10:00 to 11:00, but its coverage counts from where the record starts, at
  // 10:30: 90 of 1800 seconds are 0.05. Measured over the full hour it would be 0.025.
  EXPECT_EQ("[" + queryRow(9000, hour, 3600, 1, "0.05") + "]",
            server.get("/query?" + range(hour - 3600, hour - 3600) + "&group=1&fl=1").body);
  // From the last counted second to the end of the hour 1690 seconds are missing. With the 20 of
  // the stop that makes 1710, which is the 1800 since the record began less the 90 counted.
  const std::string sinceStop = "{\"start\": " + std::to_string(t3) +
                                ", \"end\": " + std::to_string(hour) +
                                ", \"missing\": " + std::to_string(hour - t3) + "}";
  EXPECT_EQ("{\"coverage\": 0.05" + recordStart + ", \"gaps\": [" + gap + ", " + sinceStop + "]}",
            server.get("/coverage?" + range(hour - 3600, hour)).body);
}

// Two alerts count this day's traffic from midnight, one of them only in the hours from 10:00
// to 11:00. The capture counted from 10:00 to 11:30 and stopped: the alert of that hour was
// counted throughout it, the other for a little more than three quarters of its window.
TEST_F(EndpointsTest, AlertStatusCountsCoverageWhereItsTotalCounts) {
  server.stop(SIGTERM);
  server.startClockAt("2026-06-15 12:00:00");
  ASSERT_TRUE(server.start()) << server.log();
  const int ten = utc(2026, 6, 15, 10);
  addFilter(5, "coverage", "Seconds counted", nullptr);
  // Both alerts are bound to an interval that starts at hour 0 of each day. Mornings is also
  // linked to interval 2, hour 10, as the one period it counts in; Days has no linked period and
  // so counts in all hours.
  ASSERT_TRUE(
      db.exec("UPDATE filter SET expr = '{seen}' WHERE id = 5;"
              "INSERT INTO interval (id, yr, mn, dy, wk, hr) VALUES (1, '*', '*', '*', '*', '0'), "
              "(2, '*', '*', '*', '*', '10'), (3, '*', '*', '*', '*', '0');"
              "INSERT INTO alert (id, name, active, bound, filter, amount) VALUES "
              "(1, 'Mornings', 1, 1, 1, 5000), (2, 'Days', 1, 3, 1, 5000);"
              "INSERT INTO alert_interval (alert_id, interval_id) VALUES (1, 2);"
              "WITH RECURSIVE s(t) AS (SELECT " +
              std::to_string(ten + 1) + " UNION ALL SELECT t + 1 FROM s WHERE t < " +
              std::to_string(ten + 5400) + ") INSERT INTO data SELECT t, 1, 1, 5 FROM s"));
  // The sample at 10:30 counts for both alerts and the one at 11:15 only for Days, which gives
  // 1000 and 1500.
  addSample(ten + 1800, 1, 1000, 1);
  addSample(ten + 4500, 1, 500, 1);
  std::string status = server.get("/alert?action=status").body;
  // For Days, 5400 seconds were counted of the 7200 from the record's start at 10:00 to noon,
  // which is 0.75. The server's clock runs on while the test does, so the share may have slipped
  // just under that and 0.74 is accepted too.
  EXPECT_TRUE(std::regex_search(
      status, std::regex("^\\[\\{\"id\" : 1,\"name\" : \"Mornings\",\"current\" : 1000,.*"
                         "\"coverage\" : 1\\},\\{\"id\" : 2,\"name\" : \"Days\",\"current\" : "
                         "1500,.*\"coverage\" : 0\\.7[45][0-9]*\\}\\]$")))
      << status;
}

// Covers a group above and below those that exist, a missing from, a missing filter list, a from
// that is no number and an empty to. One message lists all four parameters, whichever of them was
// wrong.
TEST_F(EndpointsTest, QueryParameterErrorsAnswer400) {
  static const char* const targets[] = {
      "/query?from=1&to=2&group=7&fl=1", "/query?from=1&to=2&group=0&fl=1",
      "/query?to=2&group=1&fl=1",        "/query?from=1&to=2&group=1",
      "/query?from=x&to=2&group=1&fl=1", "/query?from=1&to=&group=1&fl=1",
  };
  for (const char* target : targets) {
    Reply reply = server.get(target);
    EXPECT_EQ(BAD_PARAM_HEAD, reply.head) << target;
    EXPECT_EQ(0u, reply.body.find("processQueryRequest, param bad/missing from=")) << target;
  }
  EXPECT_EQ("processQueryRequest, param bad/missing from=x, to=2, group=1, fl=1\n",
            server.get("/query?from=x&to=2&group=1&fl=1").body);
  EXPECT_TRUE(
      server.logged("processQueryRequest, param bad/missing from=1, to=2, group=7, "
                    "fl=1"));
  EXPECT_TRUE(
      server.logged("processQueryRequest, param bad/missing from=(null), to=2, "
                    "group=1, fl=1"));
}

// Times run from 1970-01-01 00:00:00 to 9999-12-31 23:59:59 UTC; any other is refused, with the
// reason, before a range's length is taken. Inside, samples past 2^31 seconds are answered exactly.
TEST_F(EndpointsTest, RangesOutsideTheTimestampAreRefused) {
  const std::string query =
      "processQueryRequest, times lie from 1970-01-01 00:00:00 to 9999-12-31 23:59:59 UTC: ";
  const std::string coverage =
      "processCoverageRequest, times lie from 1970-01-01 00:00:00 to 9999-12-31 23:59:59 UTC: ";
  const std::string sync =
      "processSyncRequest, times lie from 1970-01-01 00:00:00 to 9999-12-31 23:59:59 UTC: ";
  const std::string top =
      "processTopRequest, times lie from 1970-01-01 00:00:00 to 9999-12-31 23:59:59 UTC: ";
  // 253402300800 is the first second of the year 10000, one past the limit. The longest value does
  // not fit 64 bits and must still be quoted as sent. 4294967296000 has zeros in its lowest 32
  // bits, so a conversion that cut it down would take it for a valid 0.
  static const struct {
    const char* target;
    const std::string* reason;
    const char* values;
  } cases[] = {
      {"/query?from=-2147483648&to=0&group=5&fl=1", &query, "from=-2147483648, to=0"},
      {"/query?from=0&to=-1&group=1&fl=1", &query, "from=0, to=-1"},
      {"/query?from=0&to=253402300800&group=5&fl=1", &query, "from=0, to=253402300800"},
      {"/query?from=99999999999999999999&to=0&group=2&fl=1", &query,
       "from=99999999999999999999, to=0"},
      {"/coverage?from=-1&to=2147483648", &coverage, "from=-1, to=2147483648"},
      {"/coverage?from=0&to=253402300800", &coverage, "from=0, to=253402300800"},
      {"/sync?ts=-1", &sync, "ts=-1"},
      {"/sync?ts=253402300800", &sync, "ts=253402300800"},
      {"/top?kind=app&from=-1&to=0", &top, "from=-1, to=0"},
      {"/top?kind=host&from=0&to=4294967296000", &top, "from=0, to=4294967296000"},
  };
  for (const auto& c : cases) {
    Reply reply = server.get(c.target);
    EXPECT_EQ(BAD_PARAM_HEAD, reply.head) << c.target;
    EXPECT_EQ(*c.reason + c.values + "\n", reply.body) << c.target;
  }
  // Lies beyond 2147483647, the largest signed 32-bit number, so a time kept in such a number
  // anywhere on the way would show up as a wrong row.
  addSample(2147490000, 1, 9, 1);  // 2038-01-19 05:00 UTC
  addSample(100, 1, 5, 1);
  Reply whole = server.get("/query?from=0&to=253402300799&group=5&fl=1");
  EXPECT_EQ(okHead("application/json"), whole.head);
  // The two samples add up to 14. An hour before the earlier one, at 100, would lie before the
  // range, so the row starts at 0 and its length equals its stamp.
  EXPECT_EQ(0u, whole.body.find("[{\"vl\": 14,\"ts\": 2147490000,\"dr\": 2147490000,\"fl\": 1,"))
      << whole.body;
  EXPECT_EQ("[" + queryRow(9, 2147490000, 3600, 1) + "]",
            server.get("/query?from=2147400000&to=2147500000&group=1&fl=1").body);
  // A receiver that already has samples up to the last 32-bit second still gets the later one,
  // with its time written out in full.
  EXPECT_NE(std::string::npos,
            server.get("/sync?ts=2147483647").body.find("\n2147490000,1,9,1\r\n"));
  // A history without the record of counted seconds tells nothing of them.
  Reply counted = server.get("/coverage?from=0&to=253402300799");
  EXPECT_EQ(okHead("application/json"), counted.head);
  EXPECT_EQ("{\"coverage\": null, \"recordStart\": null, \"gaps\": []}", counted.body);
}

TEST_F(EndpointsTest, ExportListsEverySampleNewestFirst) {
  Reply reply = server.get("/export");
  EXPECT_EQ(OK_HEAD + "Content-Type: text/csv\r\n" + COMMON +
                "Content-Disposition: attachment;filename=kavrinOsExport.csv\r\n",
            reply.head);
  // An export without samples is a successful answer with the usual head and an empty body, not an
  // error.
  EXPECT_EQ("", reply.body);

  const int d = utc(2026, 3, 10);
  // The comma in the name would otherwise split it into two CSV fields, which is why the expected
  // line has it in quotes.
  addFilter(10, "a,b", "from elsewhere", "h");
  addSample(d + 12 * 3600, 60, 100, 1);
  addSample(d + 13 * 3600, 3600, 5, 9);  // a filter deleted without its samples: left out
  addSample(d + 14 * 3600, 1, 7, 10);    // a name with a comma is quoted
  // Each line gives the day, the start, the end, the bytes and the name. The start is the stamp
  // less the length, so the one-second sample at 14:00:00 starts at 13:59:59.
  EXPECT_EQ(
      "2026-03-10,13:59:59,14:00:00,7,\"a,b\"\n"
      "2026-03-10,11:59:00,12:00:00,100,dl\n",
      server.get("/export").body);
}

// Lines go out in chunks; an export larger than one chunk arrives whole and in order.
TEST_F(EndpointsTest, ALargeExportArrivesWhole) {
  const int d = utc(2026, 3, 10);
  // 4000 samples of one second each, with the sample's number as its amount. The newest ends 4000
  // seconds after midnight, at 01:06:40, and must be the first line; the oldest must be the last.
  ASSERT_TRUE(
      db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<4000) "
              "INSERT INTO data SELECT " +
              std::to_string(d) + "+i, 1, i, 1 FROM n"));
  std::string body = server.get("/export").body;
  ASSERT_GT(body.size(), 128u * 1024);
  EXPECT_EQ(4000, std::count(body.begin(), body.end(), '\n'));
  EXPECT_EQ(0u, body.find("2026-03-10,01:06:39,01:06:40,4000,dl\n"));
  EXPECT_EQ(body.size() - 34, body.rfind("2026-03-10,00:00:00,00:00:01,1,dl\n"));
}

TEST_F(EndpointsTest, SyncSendsOwnFiltersAndNewerSamples) {
  // The lines of this format are split at commas, so the comma in the description is sent as a
  // blank. Next to the blank already there, that makes the two blanks in the expected line.
  addFilter(5, "odd", "with, comma", nullptr);
  addFilter(10, "dl", "remote", "elsewhere");
  addSample(100, 60, 1, 1);
  // The amount is larger than 2^32, so it would come out wrong if it passed through a 32-bit
  // number.
  addSample(200, 3600, 5000000000ULL, 2);
  addSample(300, 60, 9, 10);  // synchronised from elsewhere: never passed on
  const std::string filters =
      "filter:1,dl,All Downloads,dst host {adapter}\r\n"
      "filter:2,ul,All Uploads,src host {adapter}\r\n"
      "filter:3,idl,Internet Downloads,dst host {adapter} and not (src net {lan})\r\n"
      "filter:4,iul,Internet Uploads,src host {adapter} and not (dst net {lan})\r\n"
      "filter:5,odd,with  comma,ip\r\n";

  // The declared length lets the reader tell a whole answer from one cut short.
  auto syncHead = [](size_t length) {
    return okHead("application/vnd.fenwork.kavrin-sync") +
           "Content-Length: " + std::to_string(length) + "\r\n";
  };
  const std::string rows = "100,60,1,1\r\n200,3600,5000000000,2\r\n";
  Reply reply = server.get("/sync?ts=0");
  EXPECT_EQ(syncHead(filters.size() + rows.size()), reply.head);
  EXPECT_EQ(filters + rows, reply.body);
  // Samples must be newer than ts, not as old: the one stamped 200 is left out. The filters are
  // sent all the same, so the receiver can match ids when there is nothing new.
  reply = server.get("/sync?ts=200");
  EXPECT_EQ(syncHead(filters.size()), reply.head);
  EXPECT_EQ(filters, reply.body);

  // An empty ts and a missing one are refused alike, so a receiver cannot fetch the whole history
  // by mistake; that takes an explicit 0.
  for (const char* target : {"/sync?ts=", "/sync"}) {
    reply = server.get(target);
    EXPECT_EQ(BAD_PARAM_HEAD, reply.head) << target;
    EXPECT_EQ(0u, reply.body.find("processSyncRequest ts param missing/invalid: ")) << target;
  }
  EXPECT_TRUE(server.logged("processSyncRequest ts param missing/invalid: "));
}

// A sync answer of several chunks arrives whole, in order, and as long as it declared; values
// of every width count, up to the largest 64-bit amount.
TEST_F(EndpointsTest, ALargeSyncAnswerArrivesWholeAtItsDeclaredLength) {
  // The fourth powers run from 1 to 17 digits, so the declared length is right only if each line's
  // width was counted. The -1 is the bit pattern of the largest unsigned 64-bit amount and has to
  // be sent as 18446744073709551615.
  ASSERT_TRUE(
      db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<20000) "
              "INSERT INTO data SELECT 1700000000+i, 1, i*i*i*i, 1+i%4 FROM n;"
              "INSERT INTO data VALUES (1800000000, 3600, -1, 2)"));
  Reply reply = server.get("/sync?ts=1700000000");
  ASSERT_GT(reply.body.size(), 256u * 1024);
  EXPECT_NE(std::string::npos,
            reply.head.find("Content-Length: " + std::to_string(reply.body.size()) + "\r\n"));
  // 20000 samples, the one extra sample and the four filter lines make 20005.
  EXPECT_EQ(20005, std::count(reply.body.begin(), reply.body.end(), '\n'));
  EXPECT_NE(std::string::npos, reply.body.find("\r\n1700000001,1,1,2\r\n1700000002,1,16,3\r\n"));
  const std::string last = "1800000000,3600,18446744073709551615,2\r\n";
  EXPECT_EQ(reply.body.size() - last.size(), reply.body.rfind(last));
}

// Compares the whole script, so a new, moved or renamed field fails here. The stored colours carry
// their # and the hosts are an empty list, unlike the null of /summary.
TEST_F(EndpointsTest, ConfigScriptOfANewDatabase) {
  // As a script element reads it: without the alert notice settings and the token, which only
  // the server's own page that asks with its header receives.
  Reply reply = server.get("/config");
  EXPECT_EQ(okHead("application/x-javascript"), reply.head);
  EXPECT_EQ(
      "var config = { \"monitorInterval\" : 1000, \"summaryInterval\" : 10000, "
      "\"historyInterval\" : 10000, \"alertsInterval\" : 10000, \"monitorIntervalMin\" : 1000, "
      "\"monitorIntervalMax\" : 30000, \"historyIntervalMin\" : 5000, \"historyIntervalMax\" : "
      "60000, \"summaryIntervalMin\" : 1000, \"summaryIntervalMax\" : 60000, "
      "\"alertsIntervalMin\" : 5000, \"alertsIntervalMax\" : 60000, \"serverName\" : \"\", "
      "\"allowAdmin\" : 1, \"version\" : \"0.8.0\", \"rssItems\" : 10, \"rssFreq\" : 1, "
      "\"rssHost\" : \"\", \"unitBase\" : 1000, \"hosts\" : [], \"filters\" : [{\"id\" : 1, "
      "\"name\" : \"dl\", "
      "\"desc\" : \"All Downloads\"},{\"id\" : 2, \"name\" : \"ul\", \"desc\" : \"All "
      "Uploads\"},{\"id\" : 3, \"name\" : \"idl\", \"desc\" : \"Internet Downloads\"},{\"id\" : "
      "4, \"name\" : \"iul\", \"desc\" : \"Internet Uploads\"}], \"web.colour_dl\" : "
      "\"#ff0000\", \"web.colour_ul\" : \"#00ff00\" };",
      reply.body);
  std::string own = server.get("/config", "X-Kavrin-Page: 1\r\n").body;
  // Stops at the opening quote of the token, whose value differs from one database to the next.
  EXPECT_NE(std::string::npos,
            own.find("\"unitBase\" : 1000, \"alertLevels\" : \"80,100\", \"alertCommand\" : \"\", "
                     "\"alertWebhook\" : \"\", \"token\" : \""))
      << own;
}

// Whatever krdb or a synchronised host stored, the script stays valid JavaScript and carries
// the texts unchanged.
TEST_F(EndpointsTest, ConfigScriptParsesWithHostileStoredValues) {
  // A quote, a backslash, a closing script tag and a line break each threaten a string literal in
  // another way. The text has no single quote, because it is put into SQL as it is.
  const std::string hostile = "q\"uo\\te</script><script>alert(1)</script>\n";
  db.exec("UPDATE config SET value='" + hostile + "' WHERE key='web.server_name'");
  // A number is written into the script without quotes, so a stored text like this one would run
  // as code if it were copied. The fallback of 1000 must appear in its place.
  db.exec("UPDATE config SET value='1000;alert(1)' WHERE key='web.monitor_interval'");
  db.exec("DELETE FROM config WHERE key IN ('web.rss.items', 'web.rss.host')");
  db.exec("UPDATE config SET value='010' WHERE key='web.rss.freq'");  // an octal 8 to a script
  db.exec("INSERT INTO config VALUES ('web.colour\"x', '" + hostile + "')");
  addFilter(10, "n\\m", "d\"e", "h</script>");

  TempDir dir;
  std::string script = dir.path() + "/config.js";
  {
    std::ofstream out(script);
    out << server.get("/config").body;
  }
  std::string check = dir.path() + "/check.js";
  {
    std::ofstream out(check);
    // Runs the script in a separate context, where its var config becomes a property of c, and
    // prints selected values as JSON. argv[2] is the path of the script, after node and this
    // checker. filters[4] is the filter added above, behind the four of a new database.
    out << "const c = {}; require('vm').runInNewContext(require('fs').readFileSync(process.argv[2],"
           " 'utf8'), c); const k = c.config; process.stdout.write(JSON.stringify([k.serverName,"
           " k.monitorInterval, k.rssItems, k.rssFreq, k.rssHost, k.hosts, k.filters[4], k['web.colour\"x']]));";
  }
  // Standard error is read too, so when the script does not parse, node's message appears in the
  // failure text.
  FILE* node = popen(("node " + check + " " + script + " 2>&1").c_str(), "r");
  ASSERT_TRUE(node);
  std::string parsed;
  char buffer[512];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, node)) > 0;) parsed.append(buffer, n);
  EXPECT_EQ(0, pclose(node)) << parsed;
  // The hostile text as JSON.stringify writes it. It is expected twice, for the server's name and
  // for the oddly named colour key, which shows that the texts reached the script unchanged.
  const std::string json = "\"q\\\"uo\\\\te</script><script>alert(1)</script>\\n\"";
  // The second, third and fourth values are the fallbacks: 1000 for the text that is no number, 10
  // for the missing row, and 1 for 010, which read as octal would be 8.
  EXPECT_EQ("[" + json +
                ",1000,10,1,\"\",[\"h</script>\"],{\"id\":10,\"name\":\"n\\\\m\",\"desc\":"
                "\"d\\\"e\",\"host\":\"h</script>\"}," +
                json + "]",
            parsed);
  EXPECT_TRUE(server.logged(
      "The db config value web.monitor_interval holds '1000;alert(1)', which is not a number; the script uses 1000 instead."));
  EXPECT_TRUE(
      server.logged("The db config value web.rss.items is missing; the script uses 10 instead."));
}

TEST_F(EndpointsTest, ConfigUpdatesFollowTheRuleOfEachKey) {
  addFilter(10, "rdl", "remote", "h");
  // The order of the rows matters: where a key is first set and then refused, the refusal must
  // leave the value of the earlier row. For web.server_name the length is tried at 33 and at 32
  // characters. web.token is refused as unknown even with 64 hex digits, so this endpoint cannot
  // replace it.
  static const struct {
    const char* query;
    const char* key;
    const char* stored;  // null: refused, the stored value stays
    const char* message;
  } cases[] = {
      {"web.monitor_interval=1000", "web.monitor_interval", "1000", nullptr},
      {"web.monitor_interval=999", "web.monitor_interval", nullptr,
       "Attempt to update numeric config with invalid/out-of-range value of 999 (min=1000 "
       "max=30000)"},
      {"web.monitor_interval=30001", "web.monitor_interval", nullptr, nullptr},
      {"web.monitor_interval=2s", "web.monitor_interval", nullptr,
       "Attempt to update numeric config with invalid/out-of-range value of 2s (min=1000 "
       "max=30000)"},
      {"web.history_interval=5000", "web.history_interval", "5000", nullptr},
      {"web.history_interval=4999", "web.history_interval", nullptr, nullptr},
      {"web.summary_interval=60000", "web.summary_interval", "60000", nullptr},
      {"web.summary_interval=999", "web.summary_interval", nullptr, nullptr},
      {"web.alerts_interval=60001", "web.alerts_interval", nullptr, nullptr},
      {"web.alerts_interval=5000", "web.alerts_interval", "5000", nullptr},
      {"web.rss.freq=2", "web.rss.freq", "2", nullptr},
      {"web.rss.freq=3", "web.rss.freq", nullptr, nullptr},
      {"web.rss.items=20", "web.rss.items", "20", nullptr},
      {"web.rss.items=0", "web.rss.items", nullptr, nullptr},
      {"web.server_name=My%20Server", "web.server_name", "My Server", nullptr},
      {"web.server_name=a%3Cb", "web.server_name", nullptr,
       "Suspicious characters detected in config value a<b"},
      {"web.server_name=123456789012345678901234567890123", "web.server_name", nullptr,
       "Attempt to change config value to 123456789012345678901234567890123 - value too long "
       "(maxlen=32)"},
      {"web.server_name=12345678901234567890123456789012", "web.server_name",
       "12345678901234567890123456789012", nullptr},
      {"web.server_name=", "web.server_name", "", nullptr},
      {"web.rss.host=feeds.example", "web.rss.host", "feeds.example", nullptr},
      {"web.rss.host=x%3E", "web.rss.host", nullptr, nullptr},
      {"web.unit_base=1024", "web.unit_base", "1024", nullptr},
      {"web.unit_base=1000", "web.unit_base", "1000", nullptr},
      {"web.unit_base=binary", "web.unit_base", nullptr,
       "Attempt to change config value web.unit_base to an invalid value binary"},
      {"web.unit_base=1000.0", "web.unit_base", nullptr, nullptr},
      {"web.unit_base=", "web.unit_base", nullptr, nullptr},
      {"web.colour_dl=00ff00", "web.colour_dl", "#00ff00", nullptr},
      {"web.colour_dl=00FF00", "web.colour_dl", nullptr,
       "Attempt to change config colour value to 00FF00 - characters must be 0-9 or a-f."},
      {"web.colour_dl=0f0", "web.colour_dl", nullptr,
       "Attempt to change config colour value to 0f0 - length must be 6"},
      {"web.colour_xx=00ff00", "web.colour_xx", nullptr, nullptr},
      {"web.colour=00ff00", "web.colour", nullptr, nullptr},
      {"web.colour_rdl=00ff00", "web.colour_rdl", nullptr, nullptr},  // another host's filter
      {"bogus=1", "bogus", nullptr, "Update request for illegal/unknown config param: bogus=1"},
      {"web.token=abababababababababababababababababababababababababababababababab", "web.token",
       nullptr,
       "Update request for illegal/unknown config param: web.token=abababababababababababababababababababababababababababababababab"},
      {"_=123", "_", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    std::string before = config(c.key);
    Reply reply = server.change(std::string("/config?") + c.query);
    // The key _ is accepted but not stored: it gets the answer of a successful update, and the
    // check after the loop finds no row for it.
    bool passes = c.stored || std::string(c.key) == "_";
    if (passes) {
      EXPECT_EQ(okHead("application/json"), reply.head) << c.query;
      EXPECT_EQ("{}", reply.body) << c.query;
    } else {
      EXPECT_EQ(BAD_PARAM_HEAD, reply.head) << c.query;
      EXPECT_EQ(0u, reply.body.find("Config update failed ")) << c.query;
    }
    // A key that has no row reads as an empty text both before and after, so this also catches a
    // refused key that gained a row.
    EXPECT_EQ(c.stored ? c.stored : before, config(c.key)) << c.query;
    if (c.message) {
      EXPECT_TRUE(server.logged(c.message)) << c.query;
    }
  }
  EXPECT_EQ("", config("_"));
}

// Another program holds the write lock: the save is answered well inside the busy timeout,
// naming the setting that waits, and nothing is stored.
TEST_F(EndpointsTest, ConfigUpdateMetByAHeldLockNamesTheSettingAtOnce) {
  LockHolder other(db.path());
  auto start = std::chrono::steady_clock::now();
  // Two settings are sent, and the answer names the first, where the update stopped.
  Reply reply = server.change("/config?web.rss.items=5&web.rss.freq=2");
  // BUSY_WAIT_MS is in milliseconds, so dividing by 2000 gives half of it in seconds. A save that
  // sat out the whole wait would miss this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(BUSY_WAIT_MS / 2000));
  const std::string told =
      "The database is busy: another program holds its write lock, so web.rss.items was not saved; the settings before it were";
  EXPECT_EQ("HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/plain\r\n" + COMMON +
                "Retry-After: 1\r\n",
            reply.head);
  EXPECT_EQ(told + "\n", reply.body);
  EXPECT_TRUE(server.logged(told));
  // The lock is given up before the stored value is read, which must still be the original 10.
  other.release();
  EXPECT_EQ("10", config("web.rss.items"));
}

// Settings are saved one at a time in the order of the query, not as a whole. The 5 before the
// unknown key stays stored, and the key after it is not reached, so its value remains 1.
TEST_F(EndpointsTest, ConfigUpdateStopsAtTheFirstFailureKeepingWhatCameBefore) {
  Reply reply = server.change("/config?web.rss.items=5&bogus=1&web.rss.freq=2");
  EXPECT_EQ(BAD_PARAM_HEAD, reply.head);
  EXPECT_EQ("Config update failed bogus=1\n", reply.body);
  EXPECT_EQ("5", config("web.rss.items"));
  EXPECT_EQ("1", config("web.rss.freq"));
  EXPECT_TRUE(server.logged("Config update failed bogus=1"));
}

// The calendar of a server whose days are those of web.timezone, whatever TZ it runs under:
// ranges of days whose ends lie in the past, so that every bucket is listed.
class CalendarEndpointTest : public testing::Test {
 protected:
  // The server is constructed without being launched, so that the zone is stored before it starts.
  CalendarEndpointTest() : server(db, KAVRIN_TEST_WEB, WebServer::Launch::Later) {
    server.config("web.timezone", "Europe/Berlin");
    server.start();
  }

  TestDb db;
  WebServer server;
};

TEST_F(CalendarEndpointTest, RangesOfDaysAreCutAtTheZonesMidnights) {
  // from and to are the first instants of the first and last day, and end is the midnight after
  // the last day. Berlin is one hour ahead of UTC in winter and two in summer, so midnight is
  // 23:00 or 22:00 UTC of the day before. 29 March therefore runs from 23:00 to 22:00, 23 hours.
  // The third range is given backwards and must be answered from its earlier day.
  static const struct {
    const char* query;
    int from, to, end;
    std::vector<int> ends;
  } cases[] = {
      {"from=2026-03-28&to=2026-03-30&group=2", utc(2026, 3, 27, 23), utc(2026, 3, 29, 22),
       utc(2026, 3, 30, 22), {utc(2026, 3, 28, 23), utc(2026, 3, 29, 22), utc(2026, 3, 30, 22)}},
      {"from=2026-10-25&to=2026-10-25&group=1", utc(2026, 10, 24, 22), utc(2026, 10, 24, 22),
       utc(2026, 10, 25, 23), {}},
      {"from=2026-03-02&to=2026-01-15&group=3", utc(2026, 1, 14, 23), utc(2026, 3, 1, 23),
       utc(2026, 3, 2, 23), {utc(2026, 1, 31, 23), utc(2026, 2, 28, 23), utc(2026, 3, 2, 23)}},
      {"from=2025-12-31&to=2026-01-01&group=5", utc(2025, 12, 30, 23), utc(2025, 12, 31, 23),
       utc(2026, 1, 1, 23), {utc(2026, 1, 1, 23)}},
  };
  for (const auto& c : cases) {
    std::vector<int> ends = c.ends;
    // The hours of the autumn change day: 25 of them.
    if (ends.empty()) {
      // Built by steps of 3600 from 22:00 UTC on 24 October to 23:00 on the 25th. A day taken as a
      // fixed 24 hours would end one bucket early.
      for (int t = c.from + 3600; t <= c.end; t += 3600) ends.push_back(t);
      EXPECT_EQ(25u, ends.size());
    }
    std::string list;
    for (int e : ends) list += (list.empty() ? "" : ",") + std::to_string(e);
    Reply reply = server.get("/calendar?" + std::string(c.query));
    EXPECT_EQ(okHead("application/json"), reply.head) << c.query;
    std::string range = ", \"from\": " + std::to_string(c.from) +
                        ", \"to\": " + std::to_string(c.to) + ", \"end\": " + std::to_string(c.end) +
                        ", \"first\": " + std::to_string(c.from) + ", \"ends\": [" + list + "]}";
    // The time and today's date depend on when the test runs, so only their form is checked here;
    // the range is compared exactly below.
    EXPECT_TRUE(std::regex_match(reply.body, std::regex("\\{\"zone\": \"Europe/Berlin\", \"now\": "
                                                        "[0-9]+, \"today\": \"[0-9]{4}-[0-9]{2}-"
                                                        "[0-9]{2}\".*")))
        << reply.body;
    EXPECT_NE(std::string::npos, reply.body.find(range)) << c.query << "\n" << reply.body;
  }
  // Without a range the answer closes after today's date, with no empty range fields.
  Reply plain = server.get("/calendar");
  EXPECT_TRUE(std::regex_match(
      plain.body, std::regex("\\{\"zone\": \"Europe/Berlin\", \"now\": [0-9]+, \"today\": "
                             "\"[0-9]{4}-[0-9]{2}-[0-9]{2}\"\\}")))
      << plain.body;
}

// Each query breaks one rule: 29 February in a year that is no leap year, a month and day without
// leading zeros, a missing end, a group that does not exist, a missing group, a sign in the year,
// a day before 1970, and the year 0.
TEST_F(CalendarEndpointTest, DaysThatAreNotOnTheCalendarAreRefused) {
  for (const char* query :
       {"from=2026-02-29&to=2026-03-01&group=2", "from=2026-3-1&to=2026-03-01&group=2",
        "from=2026-03-01&group=2", "from=2026-03-01&to=2026-03-01&group=6",
        "from=2026-03-01&to=2026-03-01", "from=+026-03-01&to=2026-03-01&group=2",
        "from=1969-12-31&to=2026-03-01&group=2", "from=2026-03-01&to=0000-01-01&group=5"}) {
    Reply reply = server.get("/calendar?" + std::string(query));
    EXPECT_EQ(BAD_PARAM_HEAD, reply.head) << query;
    EXPECT_EQ(0u, reply.body.rfind("processCalendarRequest, param bad/missing from=", 0)) << query;
  }
}

// The range of /query ends one day of the zone after to: 23 hours on the spring change day.
TEST_F(CalendarEndpointTest, AQueryOfTheSpringChangeDayHoldsItsTwentyThreeHours) {
  // One byte for each of 96 hours from 28 March, which covers the day asked for and goes well past
  // it. The sum therefore tells how many hours the range took in.
  ASSERT_TRUE(db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<96) "
                      "INSERT INTO data SELECT " + std::to_string(utc(2026, 3, 28)) +
                      "+i*3600, 3600, 1, 1 FROM n"));
  // Midnight in Berlin at the start of 29 March. The next midnight is at 22:00 UTC, so 23 bytes
  // are summed; a range of a fixed 86400 seconds would give 24.
  const int dayStart = utc(2026, 3, 28, 23);
  Reply reply = server.get("/query?from=" + std::to_string(dayStart) + "&to=" +
                           std::to_string(dayStart) + "&group=5&fl=1");
  EXPECT_EQ("[" + queryRow(23, utc(2026, 3, 29, 22), 23 * 3600, 1) + "]", reply.body);
}
