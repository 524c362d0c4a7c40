/*
 * Calls the alert handler directly, without a running server, and compares the head, body and log
 * line of its replies with expected texts. The tests store alerts through the create action, then
 * read them back through the list action or count the table rows, so a change is judged by what
 * the database holds afterwards as well as by the reply. gtest builds a new fixture for each test,
 * which is why expected texts can name the first created alert as id 1. Tests of figures that
 * depend on time add traffic samples around a chosen now before they ask for the status or the
 * summary.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "shared/src/common.h"
#include "shared/src/textEscape.h"
#include "shared/src/time.h"
#include "shared_client/src/alertWindow.h"
#include "shared_client/src/clientAlert.h"
#include "tests/webserver/handlerCall.h"
#include "webserver/src/handleAlert.h"
#include "webserver/src/handleSummary.h"

namespace {

// A date pattern has five parts, of which the second to fifth are month, day, weekday and hour.
// This one matches hour 0 of the 1st, so a window runs from one month's first midnight to the
// next. The text has no ampersand at either end, so callers add their own.
const char* const MONTHLY_BOUND = "bound=['*','*','1','*','0']";

// Adds the alert route's shorthand to the handler fixture. The tests reach the stored rows through
// db, so what a request left behind can be checked without trusting the reply.
class AlertEndpointTest : public HandlerTest {
 protected:
  // The admin flag is an argument of the handler, so a test picks the caller's rights by passing 0
  // or 1. It defaults to 1, which means a refusal in a test that doesn't pass it comes from the
  // parameters and not from missing rights. The query is put into the target as it stands, so a
  // test writes %20 itself where it wants a decoded space.
  Answer alert(const std::string& query, int admin = 1) {
    return callHandler("/alert?" + query,
                       [admin](int fd, const Request* r) { processAlertRequest(fd, r, admin); });
  }
  // The head is checked on each call, with EXPECT rather than ASSERT, so a wrong head still lets
  // the caller compare the body.
  std::string list() {
    Answer a = alert("action=list");
    EXPECT_EQ(OK_JSON_HEAD, a.head);
    return a.body;
  }
  // The table name is pasted into the SQL, so pass literals only. The result is text, hence
  // comparisons with "1" and not 1.
  std::string count(const char* table) {
    return db.scalar(std::string("SELECT count(*) FROM ") + table);
  }
};

}  // namespace

TEST_F(AlertEndpointTest, ListWritesEveryAlertInOrder) {
  // With no alerts stored the answer is still a JSON list, an empty one.
  EXPECT_EQ("[]", list());
  // The amount is 10 * 2^30 bytes, more than 32 bits can hold (4294967295), so a narrower integer
  // anywhere between the query and the list would show up as a different number.
  Answer created = alert(std::string("action=create&name=Monthly&active=1&filter=1&amount=") +
                         "10737418240&" + MONTHLY_BOUND + "&periods=[]");
  EXPECT_EQ(OK_JSON_HEAD, created.head);
  EXPECT_EQ("{}", created.body);
  EXPECT_EQ(
      "[{\"id\" : 1,\"name\" : \"Monthly\",\"active\" : 1,\"filter\" : 1,\"amount\" : "
      "10737418240,\"bound\" : [\"*\",\"*\",\"1\",\"*\",\"0\"],\"periods\" : []}]",
      list());

  // Covers the loose forms of input: the name loses its outer spaces but keeps the inner one,
  // spaces between the parts of a pattern are dropped, and single quotes come back as the double
  // quotes JSON needs. Parts such as 1-5,20 are kept as text and not expanded. An amount of 0 and
  // an inactive alert are both accepted.
  ASSERT_EQ("{}", alert("action=create&name=%20Office%20hours%20&active=0&filter=3&amount=0&"
                        "bound=[%20'*',%20'*','1-5,20','*','0'%20]&periods=[['*','*','*','1-5',"
                        "'9-16'],%20['*','*','*','0,6','*']]")
                      .body);
  EXPECT_EQ(
      "[{\"id\" : 1,\"name\" : \"Monthly\",\"active\" : 1,\"filter\" : 1,\"amount\" : "
      "10737418240,\"bound\" : [\"*\",\"*\",\"1\",\"*\",\"0\"],\"periods\" : []},"
      "{\"id\" : 2,\"name\" : \"Office hours\",\"active\" : 0,\"filter\" : 3,\"amount\" : 0,"
      "\"bound\" : [\"*\",\"*\",\"1-5,20\",\"*\",\"0\"],\"periods\" : "
      "[[\"*\",\"*\",\"*\",\"1-5\",\"9-16\"],[\"*\",\"*\",\"*\",\"0,6\",\"*\"]]}]",
      list());
}

TEST_F(AlertEndpointTest, StatusReportsTotalsAndLimitsInListOrder) {
  EXPECT_EQ("[]", alert("action=status").body);
  ASSERT_EQ("{}", alert(std::string("action=create&name=Monthly&active=1&filter=1&amount=") +
                        "10737418240&" + MONTHLY_BOUND + "&periods=[]")
                      .body);
  // This alert is inactive and its filter gets no samples. It must still appear in the status,
  // with a current of 0.
  ASSERT_EQ("{}", alert(std::string("action=create&name=Idle&active=0&filter=2&amount=5&") +
                        MONTHLY_BOUND + "&periods=[]")
                      .body);
  // The sample below ends at now - 5, so now has to lie at least five seconds into the month.
  // Otherwise the sample would belong to the previous window and current would not be 523763712.
  const int now = clockWithinMonth(5);
  addSample(now - 5, 1, 523763712, 1);
  // Status is a read, so it is asked for without the admin flag.
  Answer status = alert("action=status", 0);
  EXPECT_EQ(OK_JSON_HEAD, status.head);
  // The window runs from this month's 1st to the next one's, both local midnight.
  time_t t = now;
  struct tm first;
  localtime_r(&t, &first);
  first.tm_mday = 1;
  first.tm_hour = first.tm_min = first.tm_sec = 0;
  // -1 lets mktime work out whether daylight saving applies on that date. Keeping the flag taken
  // from now would shift the result by an hour when the clocks change between the 1st and today.
  first.tm_isdst = -1;
  struct tm next = first;
  // In December this makes the month 12, which mktime carries over into January of the next year.
  next.tm_mon++;
  const std::string window = ",\"windowStart\" : " + std::to_string(mktime(&first)) +
                             ",\"windowEnd\" : " + std::to_string(mktime(&next));
  // Forecast, daily rest and crossing time depend on the real date the test runs on, so just their
  // form is checked here. The test with a fixed now checks their values.
  const std::string number = "[0-9]+";
  // The whole body has to match, not a part of it. The expected text is a regular expression, so
  // the brackets and braces of the JSON are escaped, while the window text holds no special
  // characters and goes in as it is.
  EXPECT_TRUE(testing::internal::RE::FullMatch(
      status.body,
      "\\[\\{\"id\" : 1,\"name\" : \"Monthly\",\"current\" : 523763712,\"limit\" : 10737418240" +
          window + ",\"forecast\" : " + number +
          ",\"forecastKnown\" : [01],\"perDayLeft\" : " + number + ",\"crossAt\" : " + number +
          ",\"coverage\" : null\\},\\{\"id\" : 2,\"name\" : \"Idle\",\"current\" : 0,\"limit\" : 5" +
          window + ",\"forecast\" : 0,\"forecastKnown\" : 0,\"perDayLeft\" : " + number +
          ",\"crossAt\" : 0,\"coverage\" : null\\}\\]"))
      << status.body;
}

// Ten-megabyte hours on filter 1 since Sunday, a filter 2 first seen ten minutes ago; each
// status at a fixed now, whole.
TEST_F(AlertEndpointTest, StatusSpreadsWhatIsLeftOverTheDaysLeftAndWaitsForADayOfHistory) {
  // Windows begin and end at local midnight. The epoch numbers in the cases are right only with
  // the zone fixed to UTC.
  setTimeZone("UTC");
  const int now = utc(2025, 3, 12, 12, 10);  // a Wednesday
  // A sample is given by its end, its length in seconds, its bytes and its filter. The loop adds
  // 84 full hours, the last ending today at 12:00, and the next line adds the ten minutes up to
  // now. Today therefore holds 12 + 1 samples, 130000000 bytes, and the week from Monday 24 + 24 +
  // 12 + 1, 610000000 bytes.
  for (int h = utc(2025, 3, 9); h < utc(2025, 3, 12, 12); h += 3600)
    addSample(h + 3600, 3600, 10000000, 1);
  addSample(now, 600, 10000000, 1);
  addSample(now, 600, 5000000, 2);
  // perDayLeft is the rest of the limit divided by the days left, today included. For the week
  // that is (10000000000 - 610000000) / 5 = 1878000000, for the month on the 12th 95000000 / 20 =
  // 4750000, and on the 31st 95000000 / 1. The day's forecast is the 130000000 used plus 11 h 50
  // min at 10000000 an hour, 248333333. Filter 2 has ten minutes of history on the 12th, so its
  // forecast is not known and equals current; by the 31st it is known.
  static const struct {
    const char* text;
    const char* bound;
    int filter;
    uint64_t amount;
    int now;
    std::string status;
  } cases[] = {
      {"a day: what is left of today", "['*','*','*','*','0']", 1, 1000000000, now,
       "{\"id\" : 1,\"name\" : \"A\",\"current\" : 130000000,\"limit\" : 1000000000,"
       "\"windowStart\" : 1741737600,\"windowEnd\" : 1741824000,\"forecast\" : 248333333,"
       "\"forecastKnown\" : 1,\"perDayLeft\" : 870000000,\"crossAt\" : 0,\"coverage\" : null}"},
      {"a week from Monday: Wednesday to Sunday", "['*','*','*','1','0']", 1, 10000000000, now,
       "{\"id\" : 1,\"name\" : \"A\",\"current\" : 610000000,\"limit\" : 10000000000,"
       "\"windowStart\" : 1741564800,\"windowEnd\" : 1742169600,\"forecast\" : 1699944598,"
       "\"forecastKnown\" : 1,\"perDayLeft\" : 1878000000,\"crossAt\" : 0,\"coverage\" : null}"},
      {"a month of ten minutes' history", "['*','*','1','*','0']", 2, 100000000, now,
       "{\"id\" : 1,\"name\" : \"A\",\"current\" : 5000000,\"limit\" : 100000000,"
       "\"windowStart\" : 1740787200,\"windowEnd\" : 1743465600,\"forecast\" : 5000000,"
       "\"forecastKnown\" : 0,\"perDayLeft\" : 4750000,\"crossAt\" : 0,\"coverage\" : null}"},
      {"a month on its last day", "['*','*','1','*','0']", 2, 100000000, utc(2025, 3, 31, 20),
       "{\"id\" : 1,\"name\" : \"A\",\"current\" : 5000000,\"limit\" : 100000000,"
       "\"windowStart\" : 1740787200,\"windowEnd\" : 1743465600,\"forecast\" : 5000000,"
       "\"forecastKnown\" : 1,\"perDayLeft\" : 95000000,\"crossAt\" : 0,\"coverage\" : null}"},
  };
  for (const auto& c : cases) {
    // Each case needs its alert to be the only one and to get id 1 again, as the expected texts
    // have it.
    ASSERT_TRUE(db.exec("DELETE FROM alert"));
    ASSERT_EQ("{}",
              alert("action=create&name=A&active=1&filter=" + std::to_string(c.filter) +
                    "&amount=" + std::to_string(c.amount) + "&bound=" + c.bound + "&periods=[]")
                  .body);
    AlertList alerts(getAlerts());
    // The writer is called without the route because it takes now as an argument, which lets a
    // case set its own time. The request is not used.
    Answer status = callHandler("/alert?action=status", [&](int fd, const Request*) {
      writeAlertStatusToJson(fd, alerts.get(), c.now);
    });
    // The writer puts out the alert's object alone, without an HTTP head or the brackets of the
    // list. Joining head and body compares the whole output, wherever the split between them fell.
    EXPECT_EQ(c.status, status.head + status.body) << c.text;
  }
}

// Every refused request is answered 400 with its reason as the body, as the log has it.
static std::string badRequestHead() {
  // The date is a star because the time of an answer can't be known beforehand. The comparison
  // works because the heads in an Answer carry the same star.
  return "HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain\r\nServer: KavrinOS 0.8.0 Web Server\r\nDate: *\r\nConnection: Close\r\n" SAFETY_HEADERS
         "\r\n";
}

TEST_F(AlertEndpointTest, BadCreateParametersAreRefusedAndNothingIsStored) {
  // Valid apart from the missing periods. A case can use it as it is to test that, or append
  // periods of its own so that they are the one thing wrong.
  const std::string good = "name=A&active=1&filter=1&amount=100&bound=['*','*','1','*','0']";
  // The log field is the exact log line, with its closing \r\n. A missing parameter shows as
  // (null), and an overlong echo ends in three dots. A byte that is not UTF-8 is escaped, as in
  // \xFF, but the valid sequence EF BF BF is logged unchanged although the name is refused.
  static const struct {
    const char* text;
    std::string query;
    std::string log;
  } cases[] = {
      // The reason comes first: a long echo of the parameters is cut, never the reason.
      {"no periods", good,
       "processAlertCreate param bad/missing, the periods are missing: name=A, active=1, filter=1, amount=100, "
       "bound=['*','*','1','*','0'], periods=(null)\r\n"},
      {"no name", "active=1&filter=1&amount=100&bound=['*']&periods=[]",
       "processAlertCreate param bad/missing, the name is missing: name=(null), active=1, filter=1, amount=100, "
       "bound=['*'], periods=[]\r\n"},
      {"a name with a terminal escape",
       "name=A\x1b]0;T\x07&active=1&filter=1&amount=100&bound=['*']&periods=[]",
       "processAlertCreate param bad/missing, the name must be UTF-8 text without control characters: name=A\\x1B]0;T\\x07, active=1, filter=1, amount=100, "
       "bound=['*'], periods=[]\r\n"},
      {"a name that is not UTF-8", "name=A\xff&active=1&filter=1&amount=100&bound=['*']&periods=[]",
       "processAlertCreate param bad/missing, the name must be UTF-8 text without control characters: name=A\\xFF, active=1, filter=1, amount=100, "
       "bound=['*'], periods=[]\r\n"},
      {"a name XML forbids",
       "name=A\xef\xbf\xbf&active=1&filter=1&amount=100&bound=['*']&periods=[]",
       "processAlertCreate param bad/missing, the name must be UTF-8 text without control characters: name=A\xEF\xBF\xBF, active=1, filter=1, amount=100, "
       "bound=['*'], periods=[]\r\n"},
      {"active not a number", "name=A&active=yes&filter=1&amount=1&bound=[]&periods=[]",
       "processAlertCreate param bad/missing, active must be a number, 1 for on and 0 for off: name=A, active=yes, filter=1, amount=1, bound=[], "
       "periods=[]\r\n"},
      {"no filter", "name=A&active=1&amount=1&bound=[]&periods=[]",
       "processAlertCreate param bad/missing, filter must be the id of a filter: name=A, active=1, filter=(null), amount=1, "
       "bound=[], periods=[]\r\n"},
      {"amount all ones",
       "name=A&active=1&filter=1&amount=18446744073709551615&bound=[]&periods=[]",
       "processAlertCreate param bad/missing, amount must be a whole number of bytes: name=A, active=1, filter=1, "
       "amount=18446744073709551615, bound=[], periods=[]\r\n"},
      {"amount not a number", "name=A&active=1&filter=1&amount=10GB&bound=[]&periods=[]",
       "processAlertCreate param bad/missing, amount must be a whole number of bytes: name=A, active=1, filter=1, amount=10GB, bound=[], "
       "periods=[]\r\n"},
      {"a bound of ten tokens",
       "name=A&active=1&filter=1&amount=1&bound=['1','2','3','4','5','6']&periods=[]",
       "processAlertCreate param bad/missing, the bound must be one date pattern of five parts: name=A, active=1, filter=1, amount=1, "
       "bound=['1','2','3','4','5','6'], periods=[]\r\n"},
      {"a period of ten tokens",
       good + "&periods=[['*','*','*','*','*'],['1','2','3','4','5','6']]",
       "processAlertCreate param bad/missing, the periods must be a list of date patterns of five parts each: name=A, active=1, filter=1, amount=100, "
       "bound=['*','*','1','*','0'], periods=[['*','*','*','*','*'...\r\n"},
      {"a filter that does not exist",
       "name=A&active=1&filter=9&amount=1&" + std::string(MONTHLY_BOUND) + "&periods=[]",
       "processAlertCreate param bad/missing, no filter has the id 9: name=A, active=1, filter=9, amount=1, "
       "bound=['*','*','1','*','0'], periods=[]\r\n"},
      {"month 13", "name=A&active=1&filter=1&amount=1&bound=['*','13','1','*','0']&periods=[]",
       "processAlertCreate param bad/missing, a date pattern names a month, day, weekday or hour that never comes: name=A, active=1, filter=1, amount=1, "
       "bound=['*','13','1','*','0'], periods=[]\r\n"},
      {"day 32", "name=A&active=1&filter=1&amount=1&bound=['*','*','1,32','*','0']&periods=[]",
       "processAlertCreate param bad/missing, a date pattern names a month, day, weekday or hour that never comes: name=A, active=1, filter=1, amount=1, "
       "bound=['*','*','1,32','*','0'], periods=[]\r\n"},
      {"30 February",
       "name=A&active=1&filter=1&amount=1&bound=['*','2','30-31','*','0']&periods=[]",
       "processAlertCreate param bad/missing, a date pattern names a month, day, weekday or hour that never comes: name=A, active=1, filter=1, amount=1, "
       "bound=['*','2','30-31','*','0'], periods=[]\r\n"},
      {"hour 24 in a period", good + "&periods=[['*','*','*','*','24']]",
       "processAlertCreate param bad/missing, a date pattern names a month, day, weekday or hour that never comes: name=A, active=1, filter=1, amount=100, "
       "bound=['*','*','1','*','0'], periods=[['*','*','*','*...\r\n"},
  };
  for (const auto& c : cases) {
    Answer a = alert("action=create&" + c.query);
    EXPECT_EQ(badRequestHead(), a.head) << c.text;
    // The body must give the same reason as the log but differs in form. The log line loses its
    // two closing characters and the body its one, and visibleText brings control characters to
    // the log's notation, so that an ESC byte compares equal to \x1B.
    EXPECT_EQ(c.log.substr(0, c.log.size() - 2) + "\n",
              visibleText(a.body.substr(0, a.body.size() - 1)) + "\n")
        << c.text;
    EXPECT_EQ(c.log, a.log) << c.text;
  }
  // Counted once after all cases, so a row stored by any of them fails here. The interval table is
  // checked too, since a refused create must not leave its date patterns behind.
  EXPECT_EQ("0", count("alert"));
  EXPECT_EQ("0", count("interval"));
}

TEST_F(AlertEndpointTest, CreateIsRefusedWhenTheMostAlertsAreStored) {
  // Fills the table by SQL up to the limit of 500, with ids 1 to 500. These rows bring no interval
  // rows with them, so the count of 0 further down shows that the refused create wrote no pattern.
  ASSERT_TRUE(db.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
      "INSERT INTO alert (id, name, active, bound, filter, amount) SELECT i, 'A', 1, 0, 1, 1 FROM n"));
  const std::string create = std::string("action=create&name=B&active=1&filter=1&amount=1&") +
                             MONTHLY_BOUND + "&periods=[]";
  Answer a = alert(create);
  // A find result of 0 means that the head starts with this text; the remaining header lines are
  // not compared.
  EXPECT_EQ(0u, a.head.find("HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain\r\n")) << a.head;
  EXPECT_EQ("There are 500 alerts already, the most that can be stored.\n", a.body);
  EXPECT_EQ("500", count("alert"));
  EXPECT_EQ("0", count("interval"));
  // Deleting one alert brings the count to 499, and the same create that was refused is now taken.
  // The limit is thus on the alerts stored at the moment, not on those ever created.
  ASSERT_EQ("{}", alert("action=delete&id=500").body);
  EXPECT_EQ("{}", alert(create).body);
  EXPECT_EQ("500", count("alert"));
}

TEST_F(AlertEndpointTest, UpdateReplacesTheAlertUnderItsId) {
  // The alert starts with a period so that the update has one to remove.
  ASSERT_EQ("{}", alert(std::string("action=create&name=A&active=1&filter=1&amount=1&") +
                        MONTHLY_BOUND + "&periods=[['*','*','*','1-5','*']]")
                      .body);
  Answer updated = alert(
      "action=update&id=1&name=B&active=0&filter=2&amount=2&bound=['*','*','*','1','0']&periods=[]");
  EXPECT_EQ(OK_JSON_HEAD, updated.head);
  EXPECT_EQ("{}", updated.body);
  EXPECT_EQ(
      "[{\"id\" : 1,\"name\" : \"B\",\"active\" : 0,\"filter\" : 2,\"amount\" : 2,\"bound\" : "
      "[\"*\",\"*\",\"*\",\"1\",\"0\"],\"periods\" : []}]",
      list());
  // What remains is the pattern of the new bound. The old bound and the dropped period must not
  // stay behind as rows nobody refers to.
  EXPECT_EQ("1", count("interval"));

  // An id that is no number gets the same reason as the unknown number 5 below.
  Answer bad = alert("action=update&id=x&name=B&active=0&filter=2&amount=2&bound=[]&periods=[]");
  EXPECT_EQ(badRequestHead(), bad.head);
  EXPECT_EQ(
      "processAlertUpdate param bad/missing, no alert has this id: id=x, name=B, active=0, filter=2, amount=2, "
      "bound=[], periods=[]\r\n",
      bad.log);
  bad = alert("action=update&id=1&name=B&active=0&filter=2&bound=[]&periods=[]");
  EXPECT_EQ(
      "processAlertUpdate param bad/missing, amount must be a whole number of bytes: id=1, name=B, active=0, filter=2, amount=(null), "
      "bound=[], periods=[]\r\n",
      bad.log);
  bad = alert("action=update&id=5&name=B&active=0&filter=2&amount=2&bound=[]&periods=[]");
  EXPECT_EQ(
      "processAlertUpdate param bad/missing, no alert has this id: id=5, name=B, active=0, filter=2, amount=2, "
      "bound=[], periods=[]\r\n",
      bad.log);
  bad = alert("action=update&id=1&name=B&active=0&filter=9&amount=2&bound=[]&periods=[]");
  EXPECT_EQ(badRequestHead(), bad.head);
  // An update with an unknown id must not create an alert, so there is still just the one.
  EXPECT_EQ("1", count("alert"));
}

TEST_F(AlertEndpointTest, DeleteRemovesTheAlertAndRefusesUnknownIds) {
  ASSERT_EQ("{}", alert(std::string("action=create&name=A&active=1&filter=1&amount=1&") +
                        MONTHLY_BOUND + "&periods=[['*','*','*','1-5','*']]")
                      .body);
  Answer bad = alert("action=delete&id=abc");
  EXPECT_EQ(badRequestHead(), bad.head);
  EXPECT_EQ("Invalid alert id in delete request: abc: no alert has this id\r\n", bad.log);
  // A request without an id is refused like one with a bad id, and the log shows (null) in its
  // place.
  EXPECT_EQ("Invalid alert id in delete request: (null): no alert has this id\r\n",
            alert("action=delete").log);
  Answer unknown = alert("action=delete&id=7");
  EXPECT_EQ(badRequestHead(), unknown.head);
  EXPECT_EQ("Invalid alert id in delete request: 7: no alert has this id\r\n", unknown.log);
  EXPECT_EQ("1", count("alert"));
  Answer deleted = alert("action=delete&id=1");
  EXPECT_EQ(OK_JSON_HEAD, deleted.head);
  EXPECT_EQ("{}", deleted.body);
  // The alert was created with a bound and a period, so its deletion has to clear the patterns and
  // the links to them as well as the alert's own row.
  EXPECT_EQ("0", count("alert"));
  EXPECT_EQ("0", count("interval"));
  EXPECT_EQ("0", count("alert_interval"));
}

TEST_F(AlertEndpointTest, ChangesNeedTheAdminFlag) {
  static const struct {
    const char* query;
    const char* log;
  } cases[] = {
      {"action=create&name=A&active=1&filter=1&amount=1&bound=[]&periods=[]",
       "Forbidden: alert create\r\n"},
      {"action=update&id=1&name=A&active=1&filter=1&amount=1&bound=[]&periods=[]",
       "Forbidden: alert update\r\n"},
      {"action=delete&id=1", "Forbidden: alert delete\r\n"},
  };
  // Alert 1 has to exist: the update and the delete below would otherwise be refused for an
  // unknown id even with the admin flag, and the test would prove less.
  ASSERT_EQ("{}", alert(std::string("action=create&name=A&active=1&filter=1&amount=1&") +
                        MONTHLY_BOUND + "&periods=[]")
                      .body);
  const std::string before = list();
  for (const auto& c : cases) {
    Answer a = alert(c.query, 0);
    // Missing rights are answered 403, unlike bad parameters, which get 400.
    EXPECT_EQ(errorHead("403 Forbidden"), a.head) << c.query;
    EXPECT_EQ(c.log, a.log) << c.query;
  }
  // Comparing the whole list also catches a refused update that altered a field, which the count
  // alone would miss.
  EXPECT_EQ(before, list());
  EXPECT_EQ("1", count("alert"));
}

TEST_F(AlertEndpointTest, ActionsAreComparedExactly) {
  // Upper case is not folded and a trailing space is not trimmed: %20 is decoded first, so the log
  // shows 'list ' with its space. A missing action is logged as an empty one.
  static const struct {
    const char* query;
    const char* log;
  } cases[] = {
      {"",
       "Missing/invalid 'action' parameter: '': use list, status, windows, create, update or delete\r\n"},
      {"action=LIST",
       "Missing/invalid 'action' parameter: 'LIST': use list, status, windows, create, update or delete\r\n"},
      {"action=list%20",
       "Missing/invalid 'action' parameter: 'list ': use list, status, windows, create, update or delete\r\n"},
  };
  for (const auto& c : cases) {
    Answer a = alert(c.query);
    EXPECT_EQ(badRequestHead(), a.head) << c.query;
    EXPECT_EQ(c.log, a.log) << c.query;
  }
}

TEST_F(AlertEndpointTest, NamesAndPartTextsAreWrittenAsJsonStrings) {
  ASSERT_EQ("{}", alert("action=create&name=say%20\"hi\"\\&active=1&filter=1&amount=1&" +
                        std::string(MONTHLY_BOUND) + "&periods=[]")
                      .body);
  EXPECT_NE(std::string::npos, list().find("\"name\" : \"say \\\"hi\\\"\\\\\""));
}

TEST_F(AlertEndpointTest, WindowsAnswerTheRangeOfTheLastCycles) {
  ASSERT_EQ("{}", alert(std::string("action=create&name=Monthly&active=1&filter=3&amount=9&") +
                        MONTHLY_BOUND + "&periods=[]")
                      .body);
  // Gives local midnight on the 1st, monthsBack months ago, as text; -1 means next month. Setting
  // the day to 1 keeps a date such as the 31st from spilling over into another month. mktime
  // accepts a month below 0: two months back from January is month -2, November of the year
  // before.
  auto monthStart = [](int monthsBack) {
    time_t t = getTime();
    struct tm local;
    localtime_r(&t, &local);
    local.tm_mday = 1;
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    local.tm_mon -= monthsBack;
    local.tm_isdst = -1;
    return std::to_string(mktime(&local));
  };
  // Without a count the answer covers one cycle, the current one, whose end still lies ahead.
  Answer current = alert("action=windows&id=1", 0);
  EXPECT_EQ(OK_JSON_HEAD, current.head);
  EXPECT_EQ("{\"id\" : 1,\"filter\" : 3,\"from\" : " + monthStart(0) +
                ",\"to\" : " + monthStart(-1) + "}",
            current.body);
  // A count of 3 takes in the current month and the two before it, so from moves back by two
  // months while to stays the same.
  EXPECT_EQ("{\"id\" : 1,\"filter\" : 3,\"from\" : " + monthStart(2) +
                ",\"to\" : " + monthStart(-1) + "}",
            alert("action=windows&id=1&count=3", 0).body);
  // 0 and 121 lie just outside the range of 1 to 120. A missing id and an unknown one get the same
  // reason as a bad count, with the values given echoed before it.
  static const struct {
    const char* query;
    const char* log;
  } refused[] = {
      {"action=windows&id=2",
       "Invalid alert windows request: id=2, count=(null): give the id of an alert and a count from 1 to 120\r\n"},
      {"action=windows&id=1&count=0",
       "Invalid alert windows request: id=1, count=0: give the id of an alert and a count from 1 to 120\r\n"},
      {"action=windows&id=1&count=121",
       "Invalid alert windows request: id=1, count=121: give the id of an alert and a count from 1 to 120\r\n"},
      {"action=windows",
       "Invalid alert windows request: id=(null), count=(null): give the id of an alert and a count from 1 to 120\r\n"},
  };
  for (const auto& r : refused) {
    Answer a = alert(r.query, 0);
    EXPECT_EQ(badRequestHead(), a.head) << r.query;
    EXPECT_EQ(r.log, a.log) << r.query;
  }
}

TEST_F(AlertEndpointTest, TheSummaryShowsEachAlertsWindowBesideTheCalendar) {
  ASSERT_EQ("{}", alert(std::string("action=create&name=Monthly&active=1&filter=1&amount=9&") +
                        MONTHLY_BOUND + "&periods=[]")
                      .body);
  // As in the status test, the sample has to fall into the current month to be counted in the
  // window.
  const int now = clockWithinMonth(5);
  addSample(now - 5, 1, 1234, 1);
  Answer summary =
      callHandler("/summary", [](int fd, const Request*) { processSummaryRequest(fd); });
  // The expected bounds come from getAlertWindow for the same now, so this checks that the summary
  // agrees with the shared calculation. The calendar dates themselves are checked in the status
  // tests.
  AlertList alerts(getAlerts());
  AlertWindow w;
  getAlertWindow(alerts.get(), now, &w);
  // The summary holds more than the windows, so this part is searched for in the body. The closing
  // bracket is included, which shows that the list has one entry, and vl must be the sample's 1234
  // bytes.
  EXPECT_NE(std::string::npos,
            summary.body.find("\"windows\": [{\"id\" : 1,\"name\" : \"Monthly\",\"fl\" : 1,"
                              "\"windowStart\" : " +
                              std::to_string(w.windowStart) + ",\"windowEnd\" : " +
                              std::to_string(w.windowEnd) + ",\"vl\" : 1234}]"))
      << summary.body;
}
