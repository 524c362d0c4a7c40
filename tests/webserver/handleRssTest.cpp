/*
 * Checks the RSS feed by filling a test database with settings, samples, alerts and notices,
 * requesting the document and comparing its text with expectations worked out independently from
 * local dates. The fixture writes a small template into a temporary web root, and its feed()
 * records the time of the request in now, from which the tests derive the periods they expect. The
 * helpers cut titles, dates and guids out of the body by regular expression, while xmllint judges
 * well-formedness or resolves an XPath. Rows and settings have to be stored before feed() is
 * called, since the answer reflects the database at that moment.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "shared/src/time.h"
#include "shared_client/src/clientAlert.h"
#include "shared_client/src/clientNotice.h"
#include "tests/webserver/handlerCall.h"
#include "tests/support/safetyHeaders.h"
#include "webserver/src/handleFile.h"
#include "webserver/src/handleRss.h"

namespace {

// Each placeholder is an XML comment, so a document in which one was left unreplaced is still
// well-formed. The tests rely on this when a feed grows too large to be filled in.
const char* const TEMPLATE =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<rss version=\"2.0\"><channel><title><!--[title]--></title><link><!--[link]--></link>"
    "<description>Traffic</description><pubDate><!--[pubdate]--></pubDate><ttl><!--[ttl]--></ttl>"
    "<category><!--[freq]--></category><!--[items]--></channel></rss>\n";

// strftime with the C locale's English names; the patterns are the feed's own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string format(const char* pattern, const struct tm* t) {
  // The longest result here is a date such as "Wed, 01 Jan 2025 00:00:00 +0000", 31 characters. A
  // pattern that outgrows the buffer would leave its contents unspecified, so enlarge it along
  // with the patterns.
  char buffer[64];
  strftime(buffer, sizeof buffer, pattern, t);
  return buffer;
}
#pragma GCC diagnostic pop

std::string utcDate(int ts) {
  time_t t = ts;
  struct tm utc;
  gmtime_r(&t, &utc);
  return format("%a, %d %b %Y %H:%M:%S +0000", &utc);
}

struct tm localFields(int ts) {
  time_t t = ts;
  struct tm local;
  localtime_r(&t, &local);
  return local;
}

// Local midnight days before the start of the current day.
int localMidnight(int now, int daysBack) {
  struct tm t = localFields(now);
  // mktime normalises a day of the month that drops to zero or below: on 2 March, five days back
  // gives day -3, which becomes 25 February in a common year.
  t.tm_sec = t.tm_min = t.tm_hour = 0;
  t.tm_mday -= daysBack;
  // A negative value makes mktime work out whether summer time applies on the target day, instead
  // of carrying over today's flag.
  t.tm_isdst = -1;
  return static_cast<int>(mktime(&t));
}

// Returns the first capture group of each match, in document order, so the pattern needs one pair
// of parentheses even when only the number of matches matters. Text around the group serves as
// context that has to match but is not returned.
std::vector<std::string> matches(const std::string& text, const std::string& pattern) {
  std::vector<std::string> found;
  std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    found.push_back((*it)[1]);
  }
  return found;
}

// Runs xmllint on the document: its messages, or "" when the document is well-formed; with an
// XPath expression, the value it selects.
std::string xmlErrors(const std::string& dir, const std::string& document, const char* xpath = "") {
  std::string path = dir + "/feed.xml";
  // The temporary stream is closed at the end of this statement, so the whole document is on disk
  // before xmllint opens it.
  std::ofstream(path) << document;
  std::string command = "xmllint --noout " + path + " 2>&1";
  // The expression is wrapped in single quotes for the shell, so it must not contain one itself.
  if (*xpath) command = "xmllint --xpath '" + std::string(xpath) + "' " + path + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  int status = pclose(pipe);
  // xmllint ends the value with a line feed that is not part of it. When nothing but line feeds
  // came back, find_last_not_of gives npos, and adding 1 wraps to 0, which yields an empty string.
  if (*xpath) return out.substr(0, out.find_last_not_of('\n') + 1);
  // The status is appended so that a failure without any message still differs from the empty
  // string that means well-formed.
  return status == 0 ? "" : out + " (status " + std::to_string(status) + ")";
}

class RssTest : public HandlerTest {
 protected:
  void SetUp() override {
    // POSIX zone strings count westward, so -3 means three hours ahead of UTC, here without summer
    // time. Local days therefore differ from UTC days, which exposes a mix-up of the two, while
    // local hours still begin at multiples of 3600 seconds.
    setTimeZone("<+03>-3");
    HandlerTest::SetUp();
    std::ofstream(web.path() + "/rss.xml") << TEMPLATE;
    ASSERT_EQ(1, setWebRoot(web.path().c_str()));
  }

  // The feed, asked again should a day or an hour have begun while it was made.
  Answer feed() {
    for (;;) {
      // Taken before the request, so that expectations computed from now afterwards belong to the
      // same hour as the answer. Comparing hours also covers a change of day, because local
      // midnight falls on a whole hour in this zone.
      now = static_cast<int>(getTime());
      Answer a =
          callHandler("/rss.xml", [](int fd, const Request* r) { processRssRequest(fd, r); });
      if (getTime() / 3600 == now / 3600) return a;
    }
  }

  // Stores an alert on filter 1, the one described as All Downloads, with its limit in bytes. The
  // AlertList owns the allocated alert and releases it when the function returns.
  void addAlertRow(const char* name, uint64_t amount, const char* dy = "-1") {
    AlertList alert(allocAlert());
    setAlertName(alert.get(), name);
    alert->filter = 1;
    alert->amount = amount;
    alert->bound = makeDateCriteria("*", "*", dy, "*", "0");
    ASSERT_NE(-1, addAlert(alert.get()));
  }

  TempDir web;
  // Time of the latest feed() attempt; it holds 0 until the first call.
  int now = 0;
};

}  // namespace

// The settings are deleted rather than emptied, so the values seen are those used when no row
// exists.
TEST_F(RssTest, DefaultsGiveTenDailyItemsOfLocalDays) {
  ASSERT_TRUE(
      db.exec("DELETE FROM config WHERE key IN ('web.rss.freq', 'web.rss.items', "
              "'web.rss.host', 'web.server_name')"));
  Answer a = feed();
  EXPECT_EQ(
      "HTTP/1.0 200 OK\r\nContent-Type: application/rss+xml\r\nServer: KavrinOS 0.8.0 Web "
      "Server\r\nDate: *\r\nConnection: Close\r\n" SAFETY_HEADERS "\r\n",
      a.head);
  EXPECT_NE(std::string::npos, a.body.find("<title>Kavrin OS Events</title>"));
  EXPECT_NE(std::string::npos, a.body.find("<link>http://localhost:2605</link>"));
  EXPECT_NE(std::string::npos, a.body.find("<ttl>1440</ttl><category>daily</category>"));
  // The channel is dated at the latest local midnight, not at the time of the request. In this
  // zone that reads 21:00:00 +0000 on the previous UTC date.
  const int today = localMidnight(now, 0);
  EXPECT_NE(std::string::npos, a.body.find("<pubDate>" + utcDate(today) + "</pubDate><ttl>"));

  std::vector<std::string> guids = matches(a.body, "#daily\\.(\\d+\\.\\d+)</guid>");
  std::vector<std::string> titles = matches(a.body, "<item><title>([^<]*)</title>");
  // The trailing guid tag leaves out the channel's own date, which is followed by the ttl.
  std::vector<std::string> dates = matches(a.body, "<pubDate>([^<]*)</pubDate><guid");
  ASSERT_EQ(10u, guids.size());
  ASSERT_EQ(10u, titles.size());
  ASSERT_EQ(10u, dates.size());
  for (int i = 0; i < 10; i++) {
    // Item 0 is yesterday: it runs from the midnight one day back to today's. The title names the
    // day on which the period starts, while the date is the moment it ends.
    int start = localMidnight(now, i + 1);
    int end = localMidnight(now, i);
    struct tm day = localFields(start);
    EXPECT_EQ(std::to_string(start) + "." + std::to_string(end), guids[i]) << i;
    EXPECT_EQ(format("%A %d %B", &day), titles[i]) << i;
    EXPECT_EQ(utcDate(end), dates[i]) << i;
  }
  EXPECT_EQ("", xmlErrors(web.path(), a.body));
}

TEST_F(RssTest, HourlyItemsCoverTheLastWholeHours) {
  setConfig("web.rss.freq", "2");
  setConfig("web.rss.items", "3");
  setConfig("web.rss.host", "'feeds.example'");
  setConfig("web.port", "8080");
  Answer a = feed();
  EXPECT_NE(std::string::npos, a.body.find("<link>http://feeds.example:8080</link>"));
  EXPECT_NE(std::string::npos, a.body.find("<ttl>60</ttl><category>hourly</category>"));
  // A host named with its port (a proxy in front) keeps that port in the links.
  setConfig("web.rss.host", "'feeds.example:80'");
  EXPECT_NE(std::string::npos, feed().body.find("<link>http://feeds.example:80</link>"));
  setConfig("web.rss.host", "'feeds.example'");
  // Rounding down in UTC also gives the start of the local hour, as the zone is a whole number of
  // hours from UTC. At 14:25 local time this is 14:00, and the three items cover 13-14, 12-13 and
  // 11-12.
  const int hour = now - now % 3600;
  EXPECT_NE(std::string::npos, a.body.find("<pubDate>" + utcDate(hour) + "</pubDate><ttl>"));

  // The lazy quantifier ends each match at its own closing tag; a greedy one would swallow all
  // three items as one.
  std::vector<std::string> items = matches(a.body, "(<item>.*?</item>)");
  ASSERT_EQ(3u, items.size());
  for (int i = 0; i < 3; i++) {
    int start = hour - 3600 * (i + 1);
    struct tm t = localFields(start);
    // The end is the start hour plus one without wrapping, so the last hour of a day is expected
    // as 23:00-24:00, not 23:00-0:00.
    std::string span = std::to_string(t.tm_hour) + ":00-" + std::to_string(t.tm_hour + 1) + ":00";
    std::string between =
        "between " + std::to_string(t.tm_hour) + ":00 and " + std::to_string(t.tm_hour + 1) + ":00";
    EXPECT_EQ("<item><title>" + format("%A, %d %b ", &t) + span + "</title><description>On " +
                  format("%A %d %B %Y", &t) + " " + between +
                  " totals were as follows:&lt;br&gt;All Downloads: 0.00 B&lt;br&gt;All Uploads: "
                  "0.00 B&lt;br&gt;Internet Downloads: 0.00 B&lt;br&gt;Internet Uploads: 0.00 B"
                  "</description><pubDate>" +
                  utcDate(start + 3600) +
                  "</pubDate><guid isPermaLink=\"false\">http://feeds.example:8080/#hourly." +
                  std::to_string(start) + "." + std::to_string(start + 3600) + "</guid></item>",
              items[i]);
  }
}

TEST_F(RssTest, SettingsOutOfRangeFallBack) {
  static const struct {
    const char* text;
    const char* freq;
    const char* items;
    const char* port;
    // An SQL literal, hence the inner quotes; '' stores an empty name, which leaves the title
    // without a suffix.
    const char* serverName;
    // Number of items expected when the filled document fits within the limit.
    size_t count;
    const char* expected;
  } cases[] = {
      {"frequency 3 is daily", "3", "2", "2605", "''", 2, "<ttl>1440</ttl><category>daily"},
      {"no items is ten", "1", "0", "2605", "''", 10, "<title>Kavrin OS Events</title>"},
      {"negative items is ten", "1", "-5", "0", "''", 10, "<link>http://localhost:2605</link>"},
      {"a port above the range", "1", "1", "70000", "''", 1, "<link>http://localhost:2605</link>"},
      {"the server name", "1", "1", "2605", "'Office'", 1,
       "<title>Kavrin OS Events - Office</title>"},
      {"a huge count is bounded", "2", "100000000", "2605", "''", 100, "<ttl>60</ttl>"},
  };
  for (const auto& c : cases) {
    setConfig("web.rss.freq", c.freq);
    setConfig("web.rss.items", c.items);
    setConfig("web.port", c.port);
    setConfig("web.server_name", c.serverName);
    Answer a = feed();
    EXPECT_NE(std::string::npos, a.body.find(c.expected)) << c.text;
    // A document that outgrows the template's limit keeps its items marker, a comment.
    size_t count = matches(a.body, "(<item>)").size();
    // Both outcomes are accepted for the bounded count: exactly 100 items, or none at all together
    // with the logged message. A partly filled list passes neither branch.
    if (a.body.find("<!--[items]-->") == std::string::npos) {
      EXPECT_EQ(c.count, count) << c.text;
    } else {
      EXPECT_EQ(0u, count) << c.text;
      EXPECT_NE(std::string::npos, a.log.find("doSubs, file too large after substitution"))
          << c.text;
    }
    EXPECT_EQ("", xmlErrors(web.path(), a.body)) << c.text;
  }
}

TEST_F(RssTest, AlertLinesReportTheStateAtTheEndOfEachDay) {
  setConfig("web.rss.items", "2");
  // Noon lies well inside yesterday, so the samples cannot slip into a neighbouring period.
  const int yesterdayNoon = localMidnight(static_cast<int>(getTime()), 1) + 12 * 3600;
  addSample(yesterdayNoon, 1, 1000000, 1);
  addSample(yesterdayNoon, 1, 2000, 2);
  addAlertRow("Exact", 1000000);
  // One byte below the total: 1000000 of 999999 is 100.0001%, which prints as 100.00% yet counts
  // as exceeded, unlike the exact limit above. The limit prints as 1000.00 kB because the unit is
  // settled before rounding.
  addAlertRow("Over", 999999);
  // A limit of zero allows no percentage once there is traffic, so that wording leaves it out. On
  // the day without traffic, 0 of 0 is expected as reached at 0.00%.
  addAlertRow("Zero", 0);
  Answer a = feed();
  std::vector<std::string> descriptions = matches(a.body, "<description>([^<]*)</description>");
  ASSERT_EQ(3u, descriptions.size());  // the channel's own and two items
  struct tm yesterday = localFields(localMidnight(now, 1));
  EXPECT_EQ("On " + format("%A %d %B %Y", &yesterday) +
                " totals were as follows: &lt;br&gt;All Downloads: 1.00 MB&lt;br&gt;All "
                "Uploads: 2.00 kB&lt;br&gt;Internet Downloads: 0.00 B&lt;br&gt;Internet Uploads: "
                "0.00 B&lt;br&gt;The Alert 'Exact' has reached 100.00% of maximum [current: "
                "1.00 MB, limit: 1.00 MB].&lt;br&gt;The Alert 'Over' has exceeded its limit, "
                "total is now 100.00% of maximum [current: 1.00 MB, limit: 1000.00 kB]."
                "&lt;br&gt;The Alert 'Zero' has exceeded its limit [current: 1.00 MB, limit: "
                "0.00 B].",
            descriptions[1]);
  EXPECT_NE(std::string::npos,
            descriptions[2].find("The Alert 'Zero' has reached 0.00% of maximum [current: 0.00 B"
                                 ", limit: 0.00 B]."));
}

// The line break belongs between lines, so none may trail the last amount when no alert line
// follows.
TEST_F(RssTest, WithoutAlertsDescriptionsEndAfterTheAmounts) {
  setConfig("web.rss.items", "1");
  Answer a = feed();
  EXPECT_NE(std::string::npos, a.body.find("Internet Uploads: 0.00 B</description>"));
  EXPECT_EQ(std::string::npos, a.body.find("&lt;br&gt;</description>"));
}

TEST_F(RssTest, HostileStoredTextsCannotBreakTheDocument) {
  setConfig("web.rss.items", "2");
  // char(1) is a control character that XML 1.0 forbids even as a character reference, so escaping
  // cannot carry it and U+FFFD has to take its place.
  setConfig("web.server_name", "'<b>&amp; \"Office\"' || char(1)");
  setConfig("web.rss.host", "'a&b\"<c>'");
  // A stray byte beside a character stored as UTF-8.
  ASSERT_TRUE(
      db.exec("UPDATE filter SET desc='</description>' || char(2) || ' & ' || "
              "CAST(X'FF' AS TEXT) || ' Caf' || char(233) WHERE id=1"));
  // Besides markup, the name holds an escape character and the sequence ]]>, which XML does not
  // allow literally in character data.
  addAlertRow("<script>alert('x')</script>\x1b]]>", 10);
  Answer a = feed();
  EXPECT_EQ("", xmlErrors(web.path(), a.body));
  // The title is plain text and is escaped once, so resolving the XPath returns the stored name,
  // including its literal &amp;. Descriptions hold HTML inside XML: after the XML layer is undone,
  // the HTML escapes checked below must remain.
  EXPECT_EQ("Kavrin OS Events - <b>&amp; \"Office\"\xEF\xBF\xBD",
            xmlErrors(web.path(), a.body, "string(/rss/channel/title)"));
  // A reader that shows a description as HTML shows the stored texts as text.
  std::string description = xmlErrors(web.path(), a.body, "string(//item[1]/description)");
  // The control character and the stray byte show as U+FFFD.
  EXPECT_NE(std::string::npos,
            description.find("&lt;/description&gt;\xEF\xBF\xBD &amp; \xEF\xBF\xBD Caf\xc3\xa9"))
      << description;
  EXPECT_NE(std::string::npos,
            description.find(
                "The Alert '&lt;script&gt;alert(&apos;x&apos;)&lt;/script&gt;\xEF\xBF\xBD]]&gt;'"))
      << description;
}

TEST_F(RssTest, EachCrossingIsAnItemAmongThePeriodsByDate) {
  setConfig("web.rss.items", "3");
  const int yesterdayNoon = localMidnight(static_cast<int>(getTime()), 1) + 12 * 3600;
  ASSERT_TRUE(ensureNoticeTable());
  ASSERT_TRUE(db.exec(
      "INSERT INTO alertNotice (alert, windowStart, level, name, total, amount, windowEnd, "
      "forecast, crossed, webhookState) VALUES (7, 100, 80, 'Cap <&>', 838860800, 1073741824, "
      "200, 1288490188, " + std::to_string(yesterdayNoon) + ", 3)"));
  // A crossing found before a day of history could foretell the window.
  ASSERT_TRUE(db.exec(
      "INSERT INTO alertNotice (alert, windowStart, level, name, total, amount, windowEnd, "
      "forecast, crossed, webhookState) VALUES (7, 100, 100, 'Cap', 1073741824, 1073741824, "
      "200, NULL, " +
      std::to_string(yesterdayNoon - 60) + ", 3)"));
  // Older than the oldest period: not in the feed.
  ASSERT_TRUE(
      db.exec("INSERT INTO alertNotice (alert, windowStart, level, name, total, amount, windowEnd, "
              "forecast, crossed, webhookState) VALUES (7, 50, 80, 'Old', 1, 1, 0, 1, " +
              std::to_string(localMidnight(static_cast<int>(getTime()), 5)) + ", 3)"));
  Answer a = feed();
  EXPECT_EQ("", xmlErrors(web.path(), a.body));
  std::vector<std::string> titles = matches(a.body, "<item><title>([^<]*)</title>");
  // Three daily periods plus the two crossings from yesterday: crossings do not use up the
  // configured number of items.
  ASSERT_EQ(5u, titles.size());
  struct tm yesterday = localFields(localMidnight(now, 1));
  // Newest first: yesterday's period ends at midnight, after the crossing at its noon.
  EXPECT_EQ(format("%A %d %B", &yesterday), titles[0]);
  // The percentage is the stored level, not a computed ratio: 838860800 of 1073741824 would be
  // 78.1%.
  EXPECT_EQ("Alert 'Cap &lt;&amp;&gt;' reached 80%", titles[1]);
  EXPECT_NE(std::string::npos,
            a.body.find("<description>The Alert 'Cap &amp;lt;&amp;amp;&amp;gt;' has reached 80% "
                        "of its limit [current: 838.86 MB, limit: 1.07 GB, expected at the end "
                        "of the window: 1.29 GB].</description><pubDate>" +
                        utcDate(yesterdayNoon) + "</pubDate><guid isPermaLink=\"false\">"))
      << a.body;
  // The guid joins alert, window start and level, so the 80 and 100 crossings of one window remain
  // separate entries to a feed reader.
  EXPECT_NE(std::string::npos, a.body.find("/#alert.7.100.80</guid>"));
  EXPECT_EQ("Alert 'Cap' reached 100%", titles[2]);
  EXPECT_NE(std::string::npos,
            a.body.find("<description>The Alert 'Cap' has reached 100% of its limit [current: "
                        "1.07 GB, limit: 1.07 GB, forecast: not enough history yet]."
                        "</description>"))
      << a.body;
}

// Totals and limits are written in the steps the setting names, each with its own unit names;
// the stored limit in bytes is the same in both.
TEST_F(RssTest, AmountsAndLimitsFollowTheUnitBase) {
  setConfig("web.rss.items", "1");
  const int yesterdayNoon = localMidnight(static_cast<int>(getTime()), 1) + 12 * 3600;
  // This is 1.5 times 2^30, so it reads 1.50 GiB in steps of 1024 and 1.61 GB in steps of 1000.
  // The limit of 1500000000 likewise reads 1.40 GiB or 1.50 GB, and the ratio stays at 107.37%
  // either way.
  addSample(yesterdayNoon, 1, 1610612736, 1);
  addAlertRow("Monthly", 1500000000);
  static const struct {
    const char* base;
    const char* amounts;
    const char* alert;
  } cases[] = {
      {"1000", "All Downloads: 1.61 GB&lt;br&gt;All Uploads: 0.00 B&lt;br&gt;",
       "[current: 1.61 GB, limit: 1.50 GB]."},
      {"1024", "All Downloads: 1.50 GiB&lt;br&gt;All Uploads: 0.00 B&lt;br&gt;",
       "[current: 1.50 GiB, limit: 1.40 GiB]."},
  };
  for (const auto& c : cases) {
    setConfig("web.unit_base", c.base);
    std::string body = feed().body;
    EXPECT_NE(std::string::npos, body.find(c.amounts)) << c.base << "\n" << body;
    EXPECT_NE(std::string::npos,
              body.find("has exceeded its limit, total is now 107.37% of maximum " +
                        std::string(c.alert)))
        << c.base << "\n"
        << body;
  }
}

// This computer's capture counted the day three days back and yesterday, and missed the day
// between; before its record began it did not count at all. A filter with no traffic reads
// 0.00 B only where it was counted. Another host's filter is named with its host, after this
// computer's, and keeps its totals: that host keeps no record of its counted seconds.
TEST_F(RssTest, DaysNotCountedAndBeforeCountingBeganAreNamedSo) {
  setConfig("web.rss.items", "5");
  ASSERT_TRUE(
      db.exec("INSERT INTO filter (id, desc, name, expr, host) VALUES (6, 'Laptop', 'dl', "
              "'port 1', 'fiveyear'), (7, 'Seconds counted', 'coverage', '{seen}', NULL), (20, "
              "'Late', 'late', 'port 2', NULL)"));
  const int now = static_cast<int>(getTime());
  // Day 0 is yesterday and day 2 is three days back; day 1 between them gets no samples and forms
  // the gap.
  for (int day : {0, 2}) {
    // Samples are stamped at their end, so a day's 24 hours run from one hour after its first
    // midnight up to and including the next midnight. Each stores 3600 counted seconds for filter
    // 7, which marks the hour as fully counted.
    for (int end = localMidnight(now, day + 1) + 3600; end <= localMidnight(now, day); end += 3600)
      addSample(end, 3600, 3600, 7);
  }
  // Falls in the first hour of the earliest counted day, so that day shows 5.00 B for downloads
  // and a true zero for the other filters.
  addSample(localMidnight(now, 3) + 3600, 3600, 5, 1);
  std::string body = feed().body;
  std::vector<std::string> descriptions =
      matches(body, "<item><title>[^<]*</title><description>([^<]*)</description>");
  ASSERT_EQ(5u, descriptions.size()) << body;
  // Builds the expected run of lines, in order: this computer's filters first, then Laptop,
  // although its id 6 is lower than Late's 20. As the text must match without a break, the
  // coverage filter cannot appear among these lines.
  auto lines = [](const char* dl, const char* rest) {
    std::string text = std::string("All Downloads: ") + dl;
    for (const char* name : {"All Uploads", "Internet Downloads", "Internet Uploads", "Late"})
      text += std::string("&lt;br&gt;") + name + ": " + rest;
    return text + "&lt;br&gt;Laptop \xC2\xB7 fiveyear: 0.00 B";
  };
  // One row per item, newest first: yesterday, the gap, the first counted day, then two days from
  // before the record.
  static const struct {
    const char* dl;
    const char* rest;
  } days[] = {
      {"0.00 B", "0.00 B"},
      {"not counted", "not counted"},
      {"5.00 B", "0.00 B"},
      {"before counting began", "before counting began"},
      {"before counting began", "before counting began"},
  };
  for (int i = 0; i < 5; i++) {
    EXPECT_NE(std::string::npos, descriptions[i].find(lines(days[i].dl, days[i].rest)))
        << i << "\n"
        << descriptions[i];
  }
  EXPECT_EQ("", xmlErrors(web.path(), body));
}
