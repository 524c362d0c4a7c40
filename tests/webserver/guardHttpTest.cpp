// The request guard as a browser meets it: over HTTP against a real KavrinWeb.
#include <gtest/gtest.h>

#include "tests/support/webServer.h"

namespace {

class GuardHttpTest : public testing::Test {
 protected:
  GuardHttpTest() : server(db, KAVRIN_TEST_WEB) {}
  std::string items() const {
    return db.scalar("SELECT value FROM config WHERE key='web.rss.items'");
  }
  TestDb db;
  WebServer server;
};

}  // namespace

TEST_F(GuardHttpTest, ChangesFromAnotherSitesPageAreForbidden) {
  const std::string self = "http://127.0.0.1:" + std::to_string(server.port());
  // With the page token too: the fetch metadata and the origin are a second wall.
  static const char* const crossSite[] = {
      "Sec-Fetch-Site: cross-site\r\n",
      "Origin: http://evil.example\r\n",
      "Referer: http://evil.example/page.html\r\n",
  };
  for (const char* headers : crossSite) {
    EXPECT_EQ("HTTP/1.0 403 Forbidden", server.change("/config?web.rss.items=7", headers).status)
        << headers;
  }
  EXPECT_EQ("10", items());
  Reply own =
      server.change("/config?web.rss.items=6", "Sec-Fetch-Site: same-origin\r\nOrigin: " + self +
                                                   "\r\nReferer: " + self + "/index.html\r\n");
  EXPECT_EQ("HTTP/1.0 200 OK", own.status);
  EXPECT_EQ("6", items());
  EXPECT_TRUE(server.logged("Forbidden: cross-site request"));
}

// Over http on a LAN address a browser sends no fetch metadata, and a page can send neither
// Origin nor Referer: only the token tells this server's page from another's. Every change of
// every change route is refused without it, and a navigation never changes anything.
TEST_F(GuardHttpTest, EveryChangeNeedsThePageTokenInItsHeader) {
  const std::string token = db.scalar("SELECT value FROM config WHERE key='web.token'");
  std::string wrong = token;
  wrong[63] = wrong[63] == '0' ? '1' : '0';
  const std::string state =
      "SELECT (SELECT value FROM config WHERE key='web.server_name') || ',' || (SELECT value "
      "FROM config WHERE key='web.rss.host') || '|' || (SELECT COUNT(*) FROM alert) || '|' || "
      "(SELECT group_concat(id) FROM filter)";
  static const char* const changes[] = {
      "/config?web.server_name=forged",
      "/config?web.rss.host=attacker.example",
      "/alert?action=create&name=A&active=1&filter=1&amount=1&bound=[]&periods=[]",
      "/filter?action=remove&id=3",
      "/filter?action=add&name=junk&desc=Junk&expr=tcp",
      "/filter?action=rename",
  };
  const std::string refusals[] = {
      "",
      "X-Kavrin-Token:\r\n",
      "X-Kavrin-Token: " + wrong + "\r\n",
      "X-Kavrin-Token: " + token.substr(0, 63) + "\r\n",
      "X-Kavrin-Token: " + token + "0\r\n",
      "X-Kavrin-Token: " + token + "\r\nSec-Fetch-Mode: navigate\r\n",
      "X-Kavrin-Page: 1\r\n",
  };
  const std::string before = db.scalar(state);
  for (const char* target : changes) {
    for (const std::string& headers : refusals) {
      EXPECT_EQ("HTTP/1.0 403 Forbidden", server.get(target, headers).status)
          << target << " " << headers;
    }
  }
  EXPECT_EQ(before, db.scalar(state));
  EXPECT_TRUE(server.logged("Forbidden: change without this computer's page token"));
  EXPECT_EQ(std::string::npos, server.log().find(token));
  // The same changes with the token are taken (the unknown action is answered as one).
  for (const char* target : changes) {
    EXPECT_NE("HTTP/1.0 403 Forbidden", server.change(target).status) << target;
  }
  EXPECT_EQ("forged,attacker.example|1|1,2,4,5", db.scalar(state));
  // Reads need no token.
  EXPECT_EQ("HTTP/1.0 200 OK", server.get("/filter?action=list").status);
  EXPECT_EQ("HTTP/1.0 200 OK", server.get("/alert?action=list").status);
}

TEST_F(GuardHttpTest, AForeignHostNameIsRefusedOnEveryRoute) {
  static const char* const targets[] = {
      "/monitor?ts=10&fl=1",
      "/summary",
      "/query?from=0&to=0&group=5&fl=1",
      "/sync?ts=0",
      "/config",
      "/export",
      "/alert?action=list",
      "/rss.xml",
      "/m/monitor",
      "/m/about",
      "/m/monitor.xml",
      "/",
  };
  for (const char* target : targets) {
    Reply reply = server.get(target, "Host: rebound.example\r\n");
    EXPECT_EQ("HTTP/1.0 403 Forbidden", reply.status) << target;
    EXPECT_EQ("", reply.body) << target;
  }
  // An empty header value is a header of its own: it cannot hide the next line's Host.
  EXPECT_EQ("HTTP/1.0 403 Forbidden",
            server.get("/config?web.rss.items=5", "X-A:\r\nHost: rebound.example\r\n").status);
  EXPECT_EQ("10", items());
  EXPECT_TRUE(server.logged("Forbidden: request to the host rebound.example"));
}

TEST_F(GuardHttpTest, ThePagesOfOtherSitesReadOnlyTheStaticFilesAndTheFeed) {
  static const struct {
    const char* target;
    const char* headers;
    const char* status;
  } cases[] = {
      {"/config", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Dest: script\r\n",
       "HTTP/1.0 403 Forbidden"},
      {"/m/summary", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Dest: iframe\r\n",
       "HTTP/1.0 403 Forbidden"},
      {"/summary", "Origin: http://evil.example\r\n", "HTTP/1.0 403 Forbidden"},
      {"/summary", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Dest: document\r\n", "HTTP/1.0 200 OK"},
      // A file path is open to other sites (this template is sent on to its route).
      {"/m/monitor.xml", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Dest: image\r\n",
       "HTTP/1.0 303 See Other"},
      {"/rss.xml", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Dest: empty\r\n", "HTTP/1.0 200 OK"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status, server.get(c.target, c.headers).status) << c.target << " " << c.headers;
  }
  EXPECT_TRUE(server.logged("Forbidden: cross-site read"));
}
