/*
 * Runs the configuration and filter handlers inside the test process, with no server: request text
 * is parsed, handed to the handler with an admin flag, and the answer is read back from the other
 * end of a socket pair. Other tests call the value checks and update functions directly. Both ways
 * work on the process-wide connection opened in SetUp, while the fixture's own database object
 * prepares rows and reads back what was stored. A refusal is therefore usually checked twice, by
 * its answer and by the row it left alone.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "shared/src/configKeys.h"
#include "shared/src/db.h"
#include "shared/src/log.h"
#include "tests/support/safetyHeaders.h"
#include "tests/support/socketPair.h"
#include "tests/support/testDb.h"
#include "webserver/src/configRules.h"
#include "webserver/src/handleConfig.h"
#include "webserver/src/handleFilter.h"
#include "webserver/src/http.h"
#include "webserver/src/requestGuard.h"

namespace {

class ConfigRulesTest : public testing::Test {
 protected:
  // The fixture's members are constructed before SetUp runs, so the test database exists by the
  // time openDb() is called.
  void SetUp() override {
    setLogToFile(0);
    setLogLevel(LOG_ERR + 1);  // the refusals' messages are checked over HTTP
    openDb();
  }
  // Runs before the fixture's members are destroyed, so the connection is closed while the test
  // database still exists.
  void TearDown() override { closeDb(); }

  // The handler's whole answer to a request text, with Date masked.
  std::string answer(const char* text, int allowAdmin) {
    // parseRequest() takes a writable buffer, so the literal is copied. The copy is declared
    // before the request and so outlives it, whatever the request still points to in it.
    std::string copy = text;
    RequestPtr request(parseRequest(copy.data()));
    SocketPair pair;
    clearWriteFailed();
    processConfigRequest(pair.writer(), request.get(), allowAdmin);
    std::string reply = pair.drain();
    size_t date = reply.find("Date: ");
    // Replaces from "Date: " up to, but not including, the line's CRLF, so the header keeps its
    // place and its line end and whole answers can be compared as one string. An answer without a
    // Date is returned as it is.
    if (date != std::string::npos) reply.replace(date, reply.find("\r\n", date) - date, "Date: *");
    return reply;
  }

  TestDb db;
};

}  // namespace

// Both limits belong to the range. Form counts as well as value: 01000 and +1000 are refused
// although they equal 1000, and -1 is refused although it lies within -5 to 5. The last case does
// not fit 32 bits; cut to them it would read 1215752191, which is inside its range, so a wrapping
// conversion would wrongly pass.
TEST_F(ConfigRulesTest, NumbersMustBeWhollyDecimalAndInRange) {
  static const struct {
    const char* text;
    int min, max, ok;
  } cases[] = {
      {"1000", 1000, 30000, 1},          {"30000", 1000, 30000, 1}, {"999", 1000, 30000, 0},
      {"30001", 1000, 30000, 0},         {"2s", 1000, 30000, 0},    {"", 1000, 30000, 0},
      {" 1000", 1000, 30000, 0},         {"+1000", 1000, 30000, 0}, {"1e3", 1000, 30000, 0},
      {"01000", 1000, 30000, 0},         {"-1", -5, 5, 0},          {"0", -5, 5, 1},
      {"99999999999", 1, 2147483647, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ok, isNumericOk(c.text, c.min, c.max)) << c.text;
}

TEST_F(ConfigRulesTest, TextsColoursAndFilterNames) {
  static const struct {
    int (*check)(const char*);
    const char* text;
    int ok;
  } cases[] = {
      {isColourOk, "00ff00", 1},  {isColourOk, "a0b1c2", 1},      {isColourOk, "00FF00", 0},
      {isColourOk, "0f0", 0},     {isColourOk, "00ff000", 0},     {isColourOk, "00fg00", 0},
      {isColourOk, "", 0},        {noDodgyChars, "My Server", 1}, {noDodgyChars, "", 1},
      {noDodgyChars, "a<b", 0},   {noDodgyChars, "a>b", 0},       {isFilterNameOk, "dl", 1},
      {isFilterNameOk, "iul", 1}, {isFilterNameOk, "rdl", 0},     {isFilterNameOk, "", 0},
  };
  // Gives rdl a host, so its refusal in the table shows that a filter of that name exists but does
  // not count, being another host's. It must be stored before the loop runs the checks.
  db.exec("INSERT INTO filter (id, desc, name, expr, host) VALUES (10, 'r', 'rdl', 'ip', 'h')");
  for (const auto& c : cases) EXPECT_EQ(c.ok, c.check(c.text)) << c.text;
  EXPECT_EQ(1, isValueLenOk("", 32));
  // The limit itself is allowed: 32 characters pass and 33 do not.
  EXPECT_EQ(1, isValueLenOk(std::string(32, 'x').c_str(), 32));
  EXPECT_EQ(0, isValueLenOk(std::string(33, 'x').c_str(), 32));
}

TEST_F(ConfigRulesTest, ColourKeysNameALocalFilterAfterTheSeparator) {
  // The value comes as six bare hex digits and is stored with a # in front.
  EXPECT_EQ(1, updateColour("web.colour_dl", "0000ff"));
  EXPECT_EQ("#0000ff", db.scalar("SELECT value FROM config WHERE key='web.colour_dl'"));
  EXPECT_EQ(1, updateColour("web.colour-ul", "0000ff"));
  // In turn: no separator, a separator with no name after it, a name without a separator, and a
  // name no filter has. The loop also checks that a refused key has not gained a row.
  static const char* const refused[] = {"web.colour", "web.colour_", "web.colourdl",
                                        "web.colour_xx"};
  for (const char* key : refused) {
    EXPECT_EQ(0, updateColour(key, "0000ff")) << key;
    EXPECT_EQ("", db.scalar(std::string("SELECT value FROM config WHERE key='") + key + "'"))
        << key;
  }
}

TEST_F(ConfigRulesTest, WithoutTheAdminFlagTheScriptSaysSoAndUpdatesAreForbidden) {
  // Reading needs no admin right: the script is still served and reports the flag, while an update
  // on the same path gets a 403 and leaves the stored 10 alone.
  std::string script = answer("GET /config HTTP/1.0\r\n\r\n", 0);
  EXPECT_NE(std::string::npos, script.find("\"allowAdmin\" : 0, ")) << script;
  EXPECT_EQ(
      "HTTP/1.0 403 Forbidden\r\nServer: KavrinOS 0.8.0 Web Server\r\nDate: *\r\nConnection: "
      "Close\r\n" SAFETY_HEADERS "\r\n",
      answer("GET /config?web.rss.items=5 HTTP/1.0\r\n\r\n", 0));
  EXPECT_EQ("10", db.scalar("SELECT value FROM config WHERE key='web.rss.items'"));
  EXPECT_NE(std::string::npos,
            answer("GET /config HTTP/1.0\r\n\r\n", 1).find("\"allowAdmin\" : 1, "));
}

// The token is for an administrator's page, which asks for it with a header that another site's
// page cannot send; a navigation to the script is no script's read.
TEST_F(ConfigRulesTest, TheScriptCarriesThePageTokenOnlyToAnAdministratorsPageThatAsks) {
  // A new database already holds a token, so the test compares with the stored one. The length
  // check stops the test early, since searching for an empty token would succeed in any script.
  const std::string token = db.scalar("SELECT value FROM config WHERE key='web.token'");
  ASSERT_EQ(64u, token.size());
  static const struct {
    const char* text;
    int allowAdmin;
    int shown;
  } cases[] = {
      {"GET /config HTTP/1.0\r\nX-Kavrin-Page: 1\r\n\r\n", 1, 1},
      {"GET /config HTTP/1.0\r\nx-kavrin-page: 1\r\n\r\n", 1, 1},
      {"GET /config HTTP/1.0\r\n\r\n", 1, 0},
      {"GET /config HTTP/1.0\r\nX-Kavrin-Page: 1\r\n\r\n", 0, 0},
      {"GET /config HTTP/1.0\r\nX-Kavrin-Page: 1\r\nSec-Fetch-Mode: navigate\r\n\r\n", 1, 0},
  };
  for (const auto& c : cases) {
    std::string script = answer(c.text, c.allowAdmin);
    EXPECT_EQ(c.shown, script.find("\"token\" : \"" + token + "\", ") != std::string::npos)
        << c.text << script;
    // The token must not turn up elsewhere in the script either, under another field name or
    // spacing that the exact match above would miss.
    EXPECT_EQ(c.shown, script.find(token) != std::string::npos) << c.text;
  }
}

// A database from before the token, or one whose token is not of its form, gets a new one on
// first use, and keeps it.
TEST_F(ConfigRulesTest, AMissingOrMalformedTokenIsMadeOnFirstUse) {
  std::string made[2];
  const char* setups[] = {"DELETE FROM config WHERE key='web.token'",
                          "UPDATE config SET value='' WHERE key='web.token'"};
  for (int i = 0; i < 2; i++) {
    // The second round starts with the token made in the first and blanks it, so one round covers
    // a missing row and the other a row with a malformed value.
    ASSERT_TRUE(db.exec(setups[i]));
    made[i] = pageToken();
    EXPECT_TRUE(configValueIsValid(getConfigKey("web.token"), made[i].c_str())) << made[i];
    EXPECT_EQ(made[i], db.scalar("SELECT value FROM config WHERE key='web.token'"));
    // Exactly one row must remain: a blank token is replaced in its row, not joined by a second.
    // The next call has to return the same value, as pages already hold it.
    EXPECT_EQ("1", db.scalar("SELECT COUNT(*) FROM config WHERE key='web.token'"));
    EXPECT_EQ(made[i], pageToken());
  }
  EXPECT_NE(made[0], made[1]);
}

// krdb setconfig checks the web settings against the shared key list: its ranges must be the
// ones this endpoint enforces.
TEST_F(ConfigRulesTest, TheSharedKeyListHoldsTheEndpointsRanges) {
  for (const char* key : {"web.monitor_interval", "web.summary_interval", "web.history_interval",
                          "web.alerts_interval", "web.rss.freq", "web.rss.items"}) {
    const ConfigKey* rule = getConfigKey(key);
    // Stops here on an unknown key, because the lines below read through the pointer.
    ASSERT_TRUE(rule) << key;
    ASSERT_EQ(CONFIG_NUMBER, rule->kind) << key;
    // Tries each end of the range and the number just outside it. For web.monitor_interval, 1000
    // to 30000, that is 1000, 30000, 999 and 30001.
    EXPECT_EQ(1, updateConfigValue(key, std::to_string(rule->min).c_str())) << key;
    EXPECT_EQ(1, updateConfigValue(key, std::to_string(rule->max).c_str())) << key;
    EXPECT_EQ(0, updateConfigValue(key, std::to_string(rule->min - 1).c_str())) << key;
    EXPECT_EQ(0, updateConfigValue(key, std::to_string(rule->max + 1).c_str())) << key;
  }
  for (const char* key : {"web.server_name", "web.rss.host"}) {
    const ConfigKey* rule = getConfigKey(key);
    ASSERT_TRUE(rule) << key;
    // For text settings the rule's max is a length, so the value is built with that many
    // characters and then with one more.
    EXPECT_EQ(1, updateConfigValue(key, std::string(rule->max, 'a').c_str())) << key;
    EXPECT_EQ(0, updateConfigValue(key, std::string(rule->max + 1, 'a').c_str())) << key;
  }
}

// The notification settings name a program and a receiver: only administrators see or change
// them, and an empty value turns a delivery off.
TEST_F(ConfigRulesTest, AlertNoticeSettingsAreForAdministratorsOnly) {
  const char* ownPage = "GET /config HTTP/1.0\r\nX-Kavrin-Page: 1\r\n\r\n";
  std::string script = answer(ownPage, 1);
  EXPECT_NE(std::string::npos,
            script.find("\"alertLevels\" : \"80,100\", \"alertCommand\" : \"\", "
                        "\"alertWebhook\" : \"\", "))
      << script;
  static const struct {
    const char* key;
    const char* value;
    int ok;
  } cases[] = {
      {"alert.levels", "50,100", 1},      {"alert.levels", "", 0},
      {"alert.levels", "100,abc", 0},     {"alert.command", "/usr/bin/true", 1},
      {"alert.command", "true", 0},       {"alert.webhook", "http://127.0.0.1:9/x", 1},
      {"alert.webhook", "ftp://host/", 0}, {"alert.colour", "x", 0},
  };
  // The refused levels come after the accepted 50,100, so the script read next also shows that a
  // refusal left the earlier value in place.
  for (const auto& c : cases) EXPECT_EQ(c.ok, updateConfigValue(c.key, c.value)) << c.key;
  script = answer(ownPage, 1);
  EXPECT_NE(std::string::npos,
            script.find("\"alertLevels\" : \"50,100\", \"alertCommand\" : \"/usr/bin/true\", "
                        "\"alertWebhook\" : \"http://127.0.0.1:9/x\", "))
      << script;
  // Not to a connection without the right, nor to a script element's read or a navigation,
  // which another site's page can make.
  for (const char* request :
       {"GET /config HTTP/1.0\r\nX-Kavrin-Page: 1\r\n\r\n", "GET /config HTTP/1.0\r\n\r\n",
        "GET /config HTTP/1.0\r\nX-Kavrin-Page: 1\r\nSec-Fetch-Mode: navigate\r\n\r\n"}) {
    // The first request spells the same text as ownPage, so it is sent without the admin right.
    // The other two are sent with it, which leaves the missing header or the navigation as the
    // sole reason to withhold the settings.
    int admin = strcmp(request, ownPage) == 0 ? 0 : 1;
    EXPECT_EQ(std::string::npos, answer(request, admin).find("\"alertLevels\""))
        << request << admin;
  }
  // Clearing the command is accepted and removes its row instead of storing an empty text.
  EXPECT_EQ(1, updateConfigValue("alert.command", ""));
  EXPECT_EQ("0", db.scalar("SELECT count(*) FROM config WHERE key='alert.command'"));
}

// The zone's name is looked up in the zoneinfo database only in the form of its names.
TEST_F(ConfigRulesTest, TheTimeZoneIsAZoneNameOrEmpty) {
  static const struct {
    const char* value;
    int ok;
  } cases[] = {{"Europe/Berlin", 1}, {"", 1},   {"Pacific/Kiritimati", 1}, {"../../etc/passwd", 0},
               {"Berlin", 0},        {"UTC", 1}, {"EST5EDT,M3.2.0,M11.1.0", 0}};
  for (const auto& c : cases) {
    // Starts each case from a known zone, so a refused value shows as Asia/Tokyo still being
    // stored and an accepted empty one as an empty text.
    ASSERT_TRUE(db.exec("UPDATE config SET value='Asia/Tokyo' WHERE key='web.timezone'"));
    EXPECT_EQ(c.ok, updateConfigValue("web.timezone", c.value)) << c.value;
    EXPECT_EQ(c.ok ? c.value : "Asia/Tokyo",
              db.scalar("SELECT value FROM config WHERE key='web.timezone'"))
        << c.value;
  }
}

// Changing filters needs the admin right; looking does not.
TEST_F(ConfigRulesTest, FilterChangesNeedTheAdminRight) {
  for (const char* text : {"GET /filter?action=add&name=web&desc=Web&expr=tcp HTTP/1.0\r\n\r\n",
                           "GET /filter?action=remove&id=1 HTTP/1.0\r\n\r\n"}) {
    std::string copy = text;
    RequestPtr request(parseRequest(copy.data()));
    SocketPair pair;
    clearWriteFailed();
    processFilterRequest(pair.writer(), request.get(), 0);
    EXPECT_EQ(0u, pair.drain().find("HTTP/1.0 403 Forbidden\r\n")) << text;
  }
  // Still the four filters of a new database: the add stored nothing and the removal of filter 1
  // took nothing away.
  EXPECT_EQ("4", db.scalar("SELECT COUNT(*) FROM filter"));
  std::string copy = "GET /filter HTTP/1.0\r\n\r\n";
  RequestPtr request(parseRequest(copy.data()));
  SocketPair pair;
  clearWriteFailed();
  processFilterRequest(pair.writer(), request.get(), 0);
  EXPECT_EQ(0u, pair.drain().find("HTTP/1.0 200 OK\r\n"));
}

// The feed's host becomes a trusted Host name, and the server's name lands in pages and feeds:
// a refusal says what the value must be.
TEST_F(ConfigRulesTest, TheFeedsHostIsAHostNameAndTheServersNameHasNoControls) {
  const std::string head =
      "HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain\r\nServer: KavrinOS 0.8.0 Web "
      "Server\r\nDate: *\r\nConnection: Close\r\n" SAFETY_HEADERS "\r\n";
  const std::string hostRule =
      ": the value must be a host name or IPv4 address such as kavrin.example.net, with :port if needed, at most 32 characters, or empty\n";
  const std::string textRule =
      ": the value must be text of at most 32 characters, without control characters, < or >\n";
  static const struct {
    const char* query;
    const char* key;
    const char* stored;  // null: refused with the rule
  } cases[] = {
      {"web.rss.host=kavrin.example.net:8080", "web.rss.host", "kavrin.example.net:8080"},
      {"web.rss.host=10.77.0.1", "web.rss.host", "10.77.0.1"},
      {"web.rss.host=attacker.example/x", "web.rss.host", nullptr},
      {"web.rss.host=a%20b", "web.rss.host", nullptr},
      {"web.rss.host=[::1]", "web.rss.host", nullptr},
      {"web.server_name=My%20Server", "web.server_name", "My Server"},
      {"web.server_name=A\x1b[2J", "web.server_name", nullptr},
      {"web.server_name=A\xff", "web.server_name", nullptr},
  };
  for (const auto& c : cases) {
    // The marker lets a refused update be told from one that stored something. It is written
    // directly to the table, past the rule under test.
    ASSERT_TRUE(db.exec(std::string("UPDATE config SET value='before' WHERE key='") + c.key + "'"));
    std::string request = std::string("GET /config?") + c.query + " HTTP/1.0\r\n\r\n";
    std::string reply = answer(request.c_str(), 1);
    std::string value =
        db.scalar(std::string("SELECT value FROM config WHERE key='") + c.key + "'");
    if (c.stored) {
      EXPECT_EQ(c.stored, value) << c.query;
      EXPECT_NE(std::string::npos, reply.find("{}")) << c.query;
      continue;
    }
    EXPECT_EQ("before", value) << c.query;
    // The body is cut off by the head's length below, so the test cannot go on unless the answer
    // starts with exactly this head.
    ASSERT_EQ(0u, reply.find(head)) << reply;
    std::string body = reply.substr(head.size());
    EXPECT_EQ(0u, body.find(std::string("Config update failed ") + c.key + "=")) << body;
    // Checks that the body ends with the rule for its key. What lies between the key and the rule,
    // the refused value, is not compared.
    EXPECT_EQ(body.size() - (strcmp(c.key, "web.rss.host") == 0 ? hostRule : textRule).size(),
              body.rfind(strcmp(c.key, "web.rss.host") == 0 ? hostRule : textRule))
        << body;
  }
}
