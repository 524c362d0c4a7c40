// The request guard as a browser meets it: over HTTP against a real KavrinWeb.
#include <gtest/gtest.h>

#include "tests/support/webServer.h"

namespace {

// Members are destroyed in reverse order, so the server is stopped before the database it reads is
// torn down; db has to stay declared before server.
class GuardHttpTest : public testing::Test {
 protected:
  GuardHttpTest() : server(db, KAVRIN_TEST_WEB) {}
  // Read straight from the database, so a test sees what was stored and not what the server
  // claims.
  std::string items() const {
    return db.scalar("SELECT value FROM config WHERE key='web.rss.items'");
  }
  TestDb db;
  WebServer server;
};

}  // namespace

// Each refused request names another site through a different header. The request with none of
// these headers is let through, and it is the one that stores 7.
TEST_F(GuardHttpTest, ChangesFromAnotherSitesPageAreForbidden) {
  const std::string self = "http://127.0.0.1:" + std::to_string(server.port());
  static const struct {
    const char* headers;
    const char* status;
  } cases[] = {
      {"Sec-Fetch-Site: cross-site\r\n", "HTTP/1.0 403 Forbidden"},
      {"Origin: http://evil.example\r\n", "HTTP/1.0 403 Forbidden"},
      {"Referer: http://evil.example/page.html\r\n", "HTTP/1.0 403 Forbidden"},
      {"", "HTTP/1.0 200 OK"},  // curl, scripts
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status, server.get("/config?web.rss.items=7", c.headers).status) << c.headers;
  }
  EXPECT_EQ("7", items());
  // Back to 10 first, so that the 6 checked below can only have come from the same-origin request.
  db.exec("UPDATE config SET value='10' WHERE key='web.rss.items'");
  Reply own =
      server.get("/config?web.rss.items=6", "Sec-Fetch-Site: same-origin\r\nOrigin: " + self +
                                                "\r\nReferer: " + self + "/index.html\r\n");
  EXPECT_EQ("HTTP/1.0 200 OK", own.status);
  EXPECT_EQ("6", items());
  EXPECT_TRUE(server.logged("Forbidden: cross-site request"));
}

// WebServer::raw already sends a Host line with the loopback address, so each request here carries
// two. The foreign one has to be refused although the right one stands before it.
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
  // The refused change to 5 left the fixture's value alone.
  EXPECT_EQ("10", items());
  EXPECT_TRUE(server.logged("Forbidden: request to the host rebound.example"));
}

// What the browser says it will use the answer for decides the case: /summary opens as a document,
// a followed link, while the same kind of page is refused as a script or in an iframe. The feed is
// readable even by a page's own fetch, which sends the destination "empty".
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
