// The request guard as a browser meets it: over HTTP against a real KavrinWeb.
#include <gtest/gtest.h>

#include "tests/endpoints/webServer.h"

namespace {

class GuardHttpTest : public testing::Test {
 protected:
  GuardHttpTest() : server(db, KAVRIN_TEST_WEB) {}
  void SetUp() override {
    if (!KAVRIN_ROUTER_GUARDS) GTEST_SKIP() << "the router does not call guardRequest yet";
  }
  std::string items() const {
    return db.scalar("SELECT value FROM config WHERE key='web.rss.items'");
  }
  TestDb db;
  WebServer server;
};

}  // namespace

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
  db.exec("UPDATE config SET value='10' WHERE key='web.rss.items'");
  Reply own =
      server.get("/config?web.rss.items=6", "Sec-Fetch-Site: same-origin\r\nOrigin: " + self +
                                                "\r\nReferer: " + self + "/index.html\r\n");
  EXPECT_EQ("HTTP/1.0 200 OK", own.status);
  EXPECT_EQ("6", items());
  EXPECT_TRUE(server.logged("Forbidden: cross-site request"));
}

TEST_F(GuardHttpTest, AForeignHostNameMayReadButNotAdminister) {
  Reply script = server.get("/config", "Host: rebound.example\r\n");
  EXPECT_NE(std::string::npos, script.body.find("\"allowAdmin\" : 0, ")) << script.body;
  EXPECT_EQ("HTTP/1.0 403 Forbidden",
            server.get("/config?web.rss.items=5", "Host: rebound.example\r\n").status);
  EXPECT_EQ("10", items());
}
