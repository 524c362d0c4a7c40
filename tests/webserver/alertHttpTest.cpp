// The alert endpoint and the feed over HTTP against a real KavrinWeb serving the shipped web
// content: changes from another site's page are refused, and the feed parses as XML.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/webServer.h"
#include "tests/support/safetyHeaders.h"
#include "tests/support/testDb.h"
#include "tests/support/testTime.h"

namespace {

const char* const CREATE =
    "/alert?action=create&name=Monthly&active=1&filter=1&amount=10737418240&"
    "bound=['*','*','1','*','0']&periods=[]";

int xmllintStatus(const std::string& dir, const std::string& document) {
  std::string path = dir + "/feed.xml";
  std::ofstream(path) << document;
  return system(("xmllint --noout " + path).c_str());
}

}  // namespace

TEST(AlertHttpTest, ChangesFromAnotherSitesPageAreRefused) {
  TestDb db;
  WebServer server(db, KAVRIN_WEB_CONTENT);
  static const char* const crossSite[] = {
      "Sec-Fetch-Site: cross-site\r\n",
      "Origin: http://evil.example\r\n",
      "Referer: http://evil.example/page.html\r\n",
  };
  // Even with the page token, another site's page is refused.
  for (const char* headers : crossSite) {
    Reply reply = server.change(CREATE, headers);
    EXPECT_EQ("HTTP/1.0 403 Forbidden", reply.status) << headers;
  }
  EXPECT_EQ("0", db.scalar("SELECT count(*) FROM alert"));
  EXPECT_NE(std::string::npos, server.log().find("Forbidden: cross-site request"));
  // A same-origin request without the token is no page of this server's.
  EXPECT_EQ("HTTP/1.0 403 Forbidden", server.get(CREATE, "Sec-Fetch-Site: same-origin\r\n").status);
  EXPECT_EQ("0", db.scalar("SELECT count(*) FROM alert"));

  // The server's own pages send same-origin requests with the token.
  Reply created = server.change(CREATE, "Sec-Fetch-Site: same-origin\r\n");
  EXPECT_EQ("HTTP/1.0 200 OK", created.status);
  EXPECT_EQ("{}", created.body);
  Reply list = server.get("/alert?action=list", "Sec-Fetch-Site: same-origin\r\n");
  EXPECT_EQ(
      "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nServer: KavrinOS 0.8.0 Web "
      "Server\r\nDate: *\r\nConnection: Close\r\n" SAFETY_HEADERS,
      list.head);
  EXPECT_EQ(
      "[{\"id\" : 1,\"name\" : \"Monthly\",\"active\" : 1,\"filter\" : 1,\"amount\" : "
      "10737418240,\"bound\" : [\"*\",\"*\",\"1\",\"*\",\"0\"],\"periods\" : []}]",
      list.body);
  Reply deleted = server.change("/alert?action=delete&id=1", "Origin: http://evil.example\r\n");
  EXPECT_EQ("HTTP/1.0 403 Forbidden", deleted.status);
  EXPECT_EQ("1", db.scalar("SELECT count(*) FROM alert"));
}

TEST(AlertHttpTest, TheShippedFeedTemplateGivesWellFormedXml) {
  TestDb db;
  db.exec("UPDATE config SET value='<Office & \"Lab\">' WHERE key='web.server_name'");
  db.exec("UPDATE config SET value=2 WHERE key='web.rss.freq'");
  db.exec(
      "UPDATE filter SET desc='</description><x>' || char(7) || ' & ' || CAST(X'FE' AS TEXT) "
      "WHERE id=2");
  WebServer server(db, KAVRIN_WEB_CONTENT);
  Reply created = server.change(
      "/alert?action=create&name=<b>]]>%27&active=1&filter=2&amount=0&"
      "bound=['*','*','*','*','-0']&periods=[['*','*','*','*','*']]");
  ASSERT_EQ("{}", created.body);

  Reply feed = server.get("/rss.xml");
  EXPECT_EQ("HTTP/1.0 200 OK", feed.status);
  EXPECT_NE(std::string::npos, feed.head.find("Content-Type: application/rss+xml"));
  EXPECT_NE(
      std::string::npos,
      feed.body.find("<title>Kavrin OS Events - &lt;Office &amp; &quot;Lab&quot;&gt;</title>"));
  EXPECT_NE(std::string::npos, feed.body.find("<ttl>60</ttl>"));
  EXPECT_NE(std::string::npos, feed.body.find("The Alert '&amp;lt;b&amp;gt;]]&amp;gt;&amp;apos;'"));
  EXPECT_EQ(0, xmllintStatus(db.dir(), feed.body)) << feed.body;
}

// With the server running, a level reached while it runs is delivered within a minute, and a
// restarted server does not deliver it again. Both servers' clocks start in mid-June, so the
// sample is of the month's window whatever the day the test runs.
TEST(AlertHttpTest, ARunningServerDeliversACrossingOnceWithinAMinute) {
  TestDb db;
  const std::string calls = db.dir() + "/calls";
  const std::string command = db.dir() + "/notify";
  std::ofstream(command) << "#!/bin/sh\necho \"$@\" >> '" << calls << "'\n";
  ASSERT_EQ(0, chmod(command.c_str(), 0755));
  ASSERT_TRUE(db.exec("INSERT INTO config VALUES ('alert.command', '" + command + "')"));
  ASSERT_TRUE(db.exec("INSERT INTO interval VALUES (1, '*', '*', '1', '*', '0')"));
  ASSERT_TRUE(db.exec("INSERT INTO alert VALUES (1, 'Monthly', 1, 1, 1, 1000)"));
  auto lines = [&calls] {
    std::ifstream in(calls);
    int count = 0;
    for (std::string line; std::getline(in, line);) count++;
    return count;
  };
  const char* const clock = "2026-06-15 12:00:00";
  {
    WebServer server(db, KAVRIN_WEB_CONTENT, WebServer::Launch::Later);
    server.startClockAt(clock);
    ASSERT_TRUE(server.start()) << server.log();
    ASSERT_TRUE(db.exec("INSERT INTO data VALUES (" + std::to_string(utc(2026, 6, 15, 12) - 5) +
                        ", 1, 900, 1)"));
    const auto start = std::chrono::steady_clock::now();
    while (lines() < 1 && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(1, lines()) << server.log();
  }
  WebServer restarted(db, KAVRIN_WEB_CONTENT, WebServer::Launch::Later);
  restarted.startClockAt(clock);
  ASSERT_TRUE(restarted.start()) << restarted.log();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(1, lines());
  EXPECT_EQ("1", db.scalar("SELECT count(*) FROM alertNotice"));
}
