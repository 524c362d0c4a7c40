#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "shared/src/db.h"
#include "shared/src/log.h"
#include "tests/support/socketPair.h"
#include "tests/support/testDb.h"
#include "webserver/src/http.h"
#include "webserver/src/requestGuard.h"

namespace {

RequestPtr parsed(const std::string& target, const std::string& headers) {
  std::string text = "GET " + target + " HTTP/1.0\r\n" + headers + "\r\n";
  return RequestPtr(parseRequest(text.data()));
}

const char* const HOST = "Host: 127.0.0.1:2605\r\n";

}  // namespace

TEST(RequestGuardTest, ChangesAreConfigParametersAlertEditsAndFilterActions) {
  static const struct {
    const char* target;
    int changing;
  } cases[] = {
      {"/config", 0},
      {"/config?_=1", 0},
      {"/config?_=1&web.rss.items=5", 1},
      {"/config?web.rss.items=5", 1},
      {"/alert?action=list", 0},
      {"/alert?action=status", 0},
      {"/alert", 0},
      {"/alert?action=create&name=x", 1},
      {"/alert?action=update&id=1", 1},
      {"/alert?action=delete&id=1", 1},
      {"/filter", 0},
      {"/filter?action=list", 0},
      {"/filter?action=add&name=x", 1},
      {"/filter?action=remove&id=3", 1},
      {"/filter?action=rename", 1},
      {"/Config?web.rss.items=5", 0},
      {"/summary?x=1", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.changing, isStateChangingRequest(parsed(c.target, HOST).get())) << c.target;
  }
}

TEST(RequestGuardTest, CrossSiteIsJudgedByFetchSiteOriginAndReferer) {
  static const struct {
    const char* headers;
    int cross;
  } cases[] = {
      {"Host: 127.0.0.1:2605\r\n", 0},
      {"Host: 127.0.0.1:2605\r\nSec-Fetch-Site: same-origin\r\n", 0},
      {"Host: 127.0.0.1:2605\r\nSec-Fetch-Site: none\r\n", 0},
      {"Host: 127.0.0.1:2605\r\nSec-Fetch-Site: cross-site\r\n", 1},
      {"Host: 127.0.0.1:2605\r\nSec-Fetch-Site: same-site\r\n", 1},
      {"Host: 127.0.0.1:2605\r\nOrigin: http://127.0.0.1:2605\r\n", 0},
      {"Host: 127.0.0.1:2605\r\nOrigin: HTTP://127.0.0.1:2605\r\n", 0},
      {"Host: 127.0.0.1:2605\r\norigin: http://evil.example\r\n", 1},
      {"Host: 127.0.0.1:2605\r\nOrigin: null\r\n", 1},
      {"Host: 127.0.0.1:2605\r\nOrigin: http://127.0.0.1:2606\r\n", 1},
      {"Host: 127.0.0.1:2605\r\nOrigin: http://127.0.0.1\r\n", 1},
      {"Host: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\n", 0},
      {"Host: 127.0.0.1:2605\r\nOrigin: http://localhost:2605\r\n", 1},
      {"Host: 127.0.0.1:2605\r\nReferer: http://127.0.0.1:2605/index.html?a=b\r\n", 0},
      {"Host: 127.0.0.1:2605\r\nReferer: http://127.0.0.1:2605@evil.example/\r\n", 1},
      {"Host: 127.0.0.1:2605\r\nReferer: http://evil.example/127.0.0.1:2605\r\n", 1},
      {"Host: [::1]:2605\r\nOrigin: http://[::1]:2605\r\n", 0},
      {"Origin: http://127.0.0.1:2605\r\n", 1},  // no Host to compare with
      {"Host: 127.0.0.1:2605\r\nOrigin: http://127.0.0.1:2605\r\nReferer: http://evil.example/\r\n",
       1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.cross, isCrossSiteRequest(parsed("/config?web.rss.items=5", c.headers).get()))
        << c.headers;
  }
}

class RequestGuardDbTest : public testing::Test {
 protected:
  void SetUp() override {
    setLogToFile(0);
    setLogLevel(LOG_ERR + 1);
    openDb();
  }
  void TearDown() override { closeDb(); }
  TestDb db;
};

TEST(RequestGuardTest, CrossSiteReadsAreOtherSitesSubresourcesAndForeignOrigins) {
  static const struct {
    const char* headers;
    int cross;
  } cases[] = {
      {"", 0},
      {"Sec-Fetch-Site: same-origin\r\nSec-Fetch-Dest: script\r\n", 0},
      {"Sec-Fetch-Site: none\r\nSec-Fetch-Dest: document\r\n", 0},
      {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Dest: document\r\n", 0},  // a link followed
      {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Dest: script\r\n", 1},
      {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Dest: image\r\n", 1},
      {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Dest: iframe\r\n", 1},
      {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Dest: empty\r\n", 1},
      {"sec-fetch-site: Same-Site\r\nsec-fetch-dest: Script\r\n", 1},
      {"Sec-Fetch-Site: cross-site\r\n", 1},
      {"Origin: http://127.0.0.1:2605\r\n", 0},
      {"Origin: http://evil.example\r\n", 1},
      {"Origin: null\r\n", 1},
      {"Referer: http://evil.example/\r\n", 0},  // a link from another site's page
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.cross, isCrossSiteRead(parsed("/summary", std::string(HOST) + c.headers).get()))
        << c.headers;
  }
}

TEST_F(RequestGuardDbTest, OnlyThisComputersNamesAreTrustedHosts) {
  db.exec("UPDATE config SET value='Feeds.Example' WHERE key='web.rss.host'");
  db.exec("INSERT INTO config VALUES ('web.allowed_hosts', 'proxy.example:443, Stats.Example')");
  readTrustedHostNames();
  // The feed's host is read again while the database is open.
  db.exec("UPDATE config SET value='feeds2.example' WHERE key='web.rss.host'");
  char own[256] = {};
  gethostname(own, sizeof own - 1);
  const std::string name = own;
  const struct {
    std::string headers;
    int trusted;
  } cases[] = {
      {"", 1},
      {"Host: 127.0.0.1:2605\r\n", 1},
      {"Host: 127.9.8.7\r\n", 1},
      {"Host: localhost:2605\r\n", 1},
      {"Host: LocalHost.:2605\r\n", 1},
      {"Host: app.localhost:2605\r\n", 1},
      {"Host: [::1]:2605\r\n", 1},
      {"Host: [::ffff:127.0.0.1]:2605\r\n", 1},
      {"Host: feeds.example:2605\r\n", 1},
      {"Host: feeds2.example:2605\r\n", 1},
      {"Host: proxy.example\r\n", 1},
      {"Host: stats.example:2605\r\n", 1},
      {"Host: example\r\n", 0},
      {"Host: " + name + ":2605\r\n", 1},
      {"Host: evil.example:2605\r\n", 0},
      {"Host: " + name.substr(0, name.find('.')) + ".local:2605\r\n", 1},
      {"Host: " + name + ".evil.example\r\n", 0},
      {"Host: " + name + ".local.evil.example\r\n", 0},
      {"Host: localhost.evil.example\r\n", 0},
      {"Host: 127.0.0.1:x\r\n", 0},
      {"Host: 127.0.0.1:2605\r\nHost: evil.example\r\n", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.trusted, isTrustedHost(parsed("/config", c.headers).get())) << c.headers;
  }
}

TEST_F(RequestGuardDbTest, AnAddressOfAnInterfaceIsThisComputer) {
  ifaddrs* list = nullptr;
  ASSERT_EQ(0, getifaddrs(&list));
  std::string address;
  for (ifaddrs* a = list; a && address.empty(); a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    if (strncmp(text, "127.", 4) != 0) address = text;
  }
  freeifaddrs(list);
  if (address.empty()) GTEST_SKIP() << "no interface address besides loopback";
  EXPECT_EQ(1, isOwnHostName(address));
  EXPECT_EQ(0, isOwnHostName("192.0.2.77"));
}

TEST_F(RequestGuardDbTest, GuardRefusesForeignHostsCrossSiteReadsAndCrossSiteChanges) {
  const std::string token =
      "X-Kavrin-Token: " + db.scalar("SELECT value FROM config WHERE key='web.token'") + "\r\n";
  const struct {
    std::string target;
    std::string headers;
    int allowAdmin;
    int openAcrossSites;
    int result;
  } cases[] = {
      {"/config?web.rss.items=5", "Host: 127.0.0.1:2605\r\nSec-Fetch-Site: cross-site\r\n", 1, 0,
       -1},
      {"/config?web.rss.items=5", "Host: 127.0.0.1:2605\r\nOrigin: http://evil.example\r\n", 0, 0,
       -1},
      {"/config?web.rss.items=5",
       "Host: 127.0.0.1:2605\r\nReferer: http://evil.example/\r\nSec-Fetch-Dest: document\r\n", 1,
       0, -1},
      {"/config", "Host: 127.0.0.1:2605\r\nSec-Fetch-Site: cross-site\r\n", 1, 0, -1},
      {"/rss.xml", "Host: 127.0.0.1:2605\r\nSec-Fetch-Site: cross-site\r\n", 1, 1, 1},
      {"/config?web.rss.items=5", "Host: 127.0.0.1:2605\r\nSec-Fetch-Site: same-origin\r\n" + token,
       1, 0, 1},
      {"/config?web.rss.items=5", "Host: 127.0.0.1:2605\r\n" + token, 0, 0, 0},
      {"/config?web.rss.items=5", "Host: 127.0.0.1:2605\r\nSec-Fetch-Site: same-origin\r\n", 1, 0,
       -1},
      {"/filter?action=remove&id=3", "Host: 127.0.0.1:2605\r\n", 1, 0, -1},
      {"/filter?action=remove&id=3",
       "Host: 127.0.0.1:2605\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Dest: document\r\n" + token,
       1, 0, -1},
      {"/filter?action=list", "Host: 127.0.0.1:2605\r\n", 1, 0, 1},
      {"/config?web.rss.items=5", "Host: rebound.example:2605\r\n", 1, 0, -1},
      {"/index.html", "Host: rebound.example:2605\r\n", 1, 1, -1},
      {"/config", "Host: 127.0.0.1:2605\r\n", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SocketPair pair;
    clearWriteFailed();
    EXPECT_EQ(c.result, guardRequest(pair.writer(), parsed(c.target, c.headers).get(), c.allowAdmin,
                                     c.openAcrossSites))
        << c.target << " " << c.headers;
    std::string reply = pair.drain();
    EXPECT_EQ(c.result == -1, reply.rfind("HTTP/1.0 403 Forbidden\r\n", 0) == 0) << c.headers;
  }
}
