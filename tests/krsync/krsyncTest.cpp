// The sync client inside one process: the command line, the line reader and the row parsers,
// and syncs against a stand-in peer on 127.0.0.1, checked in the local database.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "krsync/src/options.h"
#include "krsync/src/peerConnection.h"
#include "krsync/src/sync.h"
#include "shared/src/db.h"
#include "shared/src/log.h"
#include "shared/src/sql.h"
#include "tests/krsync/fakePeer.h"
#include "tests/krsync/syncConsole.h"
#include "tests/support/socketPair.h"
#include "tests/support/testDb.h"
#include "tests/support/testPort.h"

namespace {}  // namespace

TEST(SyncOptionsTest, CommandLinesAreReadOrRefused) {
  static const struct {
    std::vector<const char*> args;
    int ok;
    const char* errMsg;
    int hostCount;
    int port;
    const char* alias;
  } cases[] = {
      {{}, 0, "No arguments were supplied", 0, 2605, nullptr},
      {{"-p", "0", "h"}, 0, "Bad port number", 0, 2605, nullptr},
      {{"-p", "70000", "h"}, 0, "Bad port number", 0, 2605, nullptr},
      {{"-p", "99999999999999999999", "h"}, 0, "Bad port number", 0, 2605, nullptr},
      {{"-p", "-80", "h"}, 0, "Bad port number", 0, 2605, nullptr},
      {{"-p", "8080", "h"}, 1, nullptr, 1, 8080, nullptr},
      {{"-p", "65535x", "h"}, 1, nullptr, 1, 65535, nullptr},
      {{"-p"}, 0, nullptr, 0, 2605, nullptr},
      {{"-x", "h"}, 0, nullptr, 0, 2605, nullptr},
      {{"-a", "office", "hostA", "hostB"},
       0,
       "Multiple hosts were specified with a single alias, this probably isn't what you want to do",
       0,
       2605,
       "office"},
      {{"-a", "office", "hostA"}, 1, nullptr, 1, 2605, "office"},
      {{"-a", "office"}, 0, "No host name/IP address was supplied", 0, 2605, "office"},
      {{"-v", "hostA"}, 1, nullptr, 0, 2605, nullptr},
      {{"-h"}, 1, nullptr, 0, 2605, nullptr},
      {{"-v", "-p", "0"}, 0, "Bad port number", 0, 2605, nullptr},
      // The first word that is not an option ends the options.
      {{"hostA", "-p", "80"}, 1, nullptr, 3, 2605, nullptr},
      {{"hostA", "hostB"}, 1, nullptr, 2, 2605, nullptr},
      {{"-j", "8", "hostA:2606", "[::1]:80", "::1", "hostB"}, 1, nullptr, 4, 2605, nullptr},
      {{"-j", "0", "hostA"}, 0, "Bad number of hosts to sync at once", 0, 2605, nullptr},
      {{"-j", "65", "hostA"}, 0, "Bad number of hosts to sync at once", 0, 2605, nullptr},
      {{"hostA", "hostB:0"}, 0, "Bad host or port", 0, 2605, nullptr},
  };
  for (const auto& c : cases) {
    std::vector<char*> argv{const_cast<char*>("krsync")};
    std::string text = "krsync";
    for (const char* a : c.args) {
      argv.push_back(const_cast<char*>(a));
      text += std::string(" ") + a;
    }
    argv.push_back(nullptr);
    SyncPrefs p = {0, 0, nullptr, 0, 2605, nullptr, nullptr, DEFAULT_SYNC_JOBS};
    EXPECT_EQ(c.ok, parseSyncArgs(static_cast<int>(argv.size()) - 1, argv.data(), &p)) << text;
    EXPECT_STREQ(c.errMsg, p.errMsg) << text;
    EXPECT_EQ(c.hostCount, p.hostCount) << text;
    EXPECT_EQ(c.port, p.port) << text;
    EXPECT_STREQ(c.alias, p.alias) << text;
    resetSyncPrefs(&p);
  }
}

TEST(SyncOptionsTest, HostsCarryTheirOwnPort) {
  static const struct {
    const char* text;
    int ok;
    const char* host;
    int port;
  } cases[] = {
      {"office", 1, "office", 2605},
      {"office:8080", 1, "office", 8080},
      {"192.168.0.10:1", 1, "192.168.0.10", 1},
      {"[fe80::1]:65535", 1, "fe80::1", 65535},
      {"[::1]", 1, "::1", 2605},
      {"fe80::1", 1, "fe80::1", 2605},
      {"office:", 0, "", 0},
      {"office:65536", 0, "", 0},
      {"office:80x", 0, "", 0},
      {"office:-1", 0, "", 0},
      {":80", 0, "", 0},
      {"[::1", 0, "", 0},
      {"[::1]80", 0, "", 0},
      {"[]:80", 0, "", 0},
  };
  for (const auto& c : cases) {
    char host[SYNC_HOST_BUF] = "";
    int port = 0;
    EXPECT_EQ(c.ok, splitHost(c.text, 2605, host, &port)) << c.text;
    if (!c.ok) continue;
    EXPECT_STREQ(c.host, host) << c.text;
    EXPECT_EQ(c.port, port) << c.text;
  }
  char host[SYNC_HOST_BUF];
  int port;
  EXPECT_EQ(0, splitHost(std::string(SYNC_HOST_BUF, 'h').c_str(), 2605, host, &port));
}

class SyncTest : public testing::Test {
 protected:
  void SetUp() override {
    openDb();
    setLogLevel(LOG_INFO);
    setupDb();
  }
  void TearDown() override {
    setReceiveTimeout(SYNC_RECV_TIMEOUT_SEC);
    closeDb();
  }
  // Runs one host's sync and returns what it printed.
  std::string sync(int port, const char* id = "127.0.0.1", int* ok = nullptr) {
    testing::internal::CaptureStdout();
    int result = syncWithHost("127.0.0.1", id, port);
    if (ok) *ok = result;
    return testing::internal::GetCapturedStdout();
  }
  std::string hostData() {
    return db.scalar(
        "SELECT group_concat(r, ' ') FROM (SELECT filter.name || ':' || ts || '/' || dr || '/' || vl AS r "
        "FROM data, filter WHERE data.fl = filter.id AND filter.host IS NOT NULL ORDER BY filter.name, ts, dr)");
  }
  std::string hostFilters() {
    return db.scalar(
        "SELECT group_concat(r, ' ') FROM (SELECT id || ':' || name || ':' || host AS r FROM filter "
        "WHERE host IS NOT NULL ORDER BY id)");
  }
  TestDb db;
};

// A peer that answers as a web server does: its filter lines, then those of its samples that
// end after the time asked for.
FakePeer::Answer samplesAbove(const std::string& samples,
                              const std::string& filters = filterLines) {
  return [samples, filters](const std::string& request) {
    int asked = atoi(request.c_str() + strlen("GET /sync?ts="));
    std::string body = filters;
    std::istringstream lines(samples);
    std::string line;
    while (std::getline(lines, line)) {
      if (atoi(line.c_str()) > asked) body += line + "\n";
    }
    return httpReply(body);
  };
}

TEST_F(SyncTest, CopiesRowsUnderTheHostAndAsksAgainForTheNewestSecond) {
  FakePeer peer(samplesAbove("1764001000,1,10,1\r\n1764001000,1,20,2\r\n1764001001,1,30,1\r\n"));
  int ok = 0;
  EXPECT_EQ(hostLine("127.0.0.1", "3 new rows", ""), sync(peer.port(), "127.0.0.1", &ok));
  EXPECT_EQ(1, ok);
  EXPECT_EQ("5:dl:127.0.0.1 6:ul:127.0.0.1", hostFilters());
  EXPECT_EQ("dl:1764001000/1/10 dl:1764001001/1/30 ul:1764001000/1/20", hostData());
  // Asking again brings nothing new and changes nothing.
  EXPECT_EQ(hostLine("127.0.0.1", "0 new rows", ""), sync(peer.port()));
  EXPECT_EQ("dl:1764001000/1/10 dl:1764001001/1/30 ul:1764001000/1/20", hostData());
  std::vector<std::string> requests = peer.requests();
  ASSERT_EQ(2u, requests.size());
  std::string host = "Host: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n\r\n";
  EXPECT_EQ("GET /sync?ts=0 HTTP/1.1\r\n" + host, requests[0]);
  // More samples of the newest second may still come, so it is asked for again.
  EXPECT_EQ("GET /sync?ts=1764001000 HTTP/1.1\r\n" + host, requests[1]);
}

// A filter the host starts to list after the first sync brings its samples below the point the
// next sync would ask from, as a repeated sync asks the whole tail for it.
TEST_F(SyncTest, AFilterNewOnTheHostBringsItsRecentSamples) {
  std::string samples = "1764003600,3600,100,1\r\n1764003601,1,7,1\r\n1764003700,1,8,1\r\n";
  {
    FakePeer first(samplesAbove(samples, "filter:1,dl,All Downloads,dst host {adapter}\r\n"));
    sync(first.port());
  }
  ASSERT_EQ("dl:1764003600/3600/100 dl:1764003601/1/7 dl:1764003700/1/8", hostData());
  FakePeer second(samplesAbove(samples + "1764003650,1,9,2\r\n"));
  EXPECT_EQ(hostLine("127.0.0.1", "1 new row", ""), sync(second.port()));
  EXPECT_EQ("dl:1764003600/3600/100 dl:1764003601/1/7 dl:1764003700/1/8 ul:1764003650/1/9",
            hostData());
  std::vector<std::string> requests = second.requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ(0u, requests[0].find("GET /sync?ts=1764003699 "));
  EXPECT_EQ(0u, requests[1].find("GET /sync?ts=1764003600 "));
}

// An answer of hour rows only leaves the sync point just below its newest second, as rows may
// still come at that second: the peer's compressor ran in it, before the capture had stored the
// second's own count. A sync sent back to the sync point, here by a filter new on the peer,
// reads that second again.
TEST_F(SyncTest, ASyncFromTheSyncPointReadsTheNewestHourRowsSecondAgain) {
  const std::string hours =
      "1764000000,3600,50,1\r\n1764003600,3600,100,1\r\n1764003600,3600,40,2\r\n";
  {
    FakePeer first(samplesAbove(hours));
    sync(first.port());
  }
  ASSERT_EQ("dl:1764000000/3600/50 dl:1764003600/3600/100 ul:1764003600/3600/40", hostData());
  FakePeer second(samplesAbove(
      hours + "1764003600,1,7,1\r\n1764003601,1,9,3\r\n",
      std::string(filterLines) + "filter:3,idl,Internet Downloads,dst host {adapter}\r\n"));
  EXPECT_EQ(hostLine("127.0.0.1", "2 new rows", ""), sync(second.port()));
  EXPECT_EQ(
      "dl:1764000000/3600/50 dl:1764003600/1/7 dl:1764003600/3600/100 idl:1764003601/1/9 "
      "ul:1764003600/3600/40",
      hostData());
  std::vector<std::string> requests = second.requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ(0u, requests[0].find("GET /sync?ts=1764003600 "));
  EXPECT_EQ(0u, requests[1].find("GET /sync?ts=1764003599 "));
}

TEST_F(SyncTest, HostIdentifiersWithQuotesAreStoredUnchanged) {
  FakePeer peer(httpReply(std::string(filterLines) + "1764001000,1,10,1\r\n"));
  const char* id = "o'brien \"office\"; --";
  EXPECT_EQ(hostLine(id, "1 new row", ""), sync(peer.port(), id));
  EXPECT_EQ(id, db.scalar("SELECT host FROM filter WHERE id=5"));
  EXPECT_EQ("10", db.scalar("SELECT vl FROM data"));
}

TEST_F(SyncTest, FiltersTheHostNoLongerHasGoWithTheirSamples) {
  {
    FakePeer first(
        httpReply(std::string(filterLines) + "1764001000,1,10,1\r\n1764001000,1,20,2\r\n"));
    sync(first.port());
  }
  FakePeer second(sizedReply(
      "filter:2,ul,All Uploads,src host {adapter}\r\n1764001000,1,20,2\r\n1764001001,1,5,2\r\n"));
  EXPECT_EQ(hostLine("127.0.0.1", "1 new row", ""), sync(second.port()));
  EXPECT_EQ("6:ul:127.0.0.1", hostFilters());
  EXPECT_EQ("ul:1764001000/1/20 ul:1764001001/1/5", hostData());
}

TEST_F(SyncTest, AnExactNameIsRemovedWithoutItsOtherCaseTwin) {
  {
    FakePeer first(httpReply(
        "filter:5,web,Web,tcp\r\nfilter:6,Web,Web too,tcp\r\n1764001000,1,10,5\r\n1764001000,1,20,6\r\n"));
    sync(first.port());
  }
  FakePeer second(sizedReply("filter:5,web,Web,tcp\r\n1764001000,1,10,5\r\n"));
  EXPECT_EQ(hostLine("127.0.0.1", "0 new rows", ""), sync(second.port()));
  EXPECT_EQ("5:web:127.0.0.1", hostFilters());
  EXPECT_EQ("web:1764001000/1/10", hostData());
}

// A peer of an earlier version declares no length: an answer that lists fewer filters may be
// one cut short between two filter lines, so the filters it leaves out stay with their samples.
TEST_F(SyncTest, AnAnswerWithoutALengthDropsNoFilter) {
  const std::string hours =
      "1764003600,3600,100,1\r\n1764003600,3600,300,2\r\n1764007200,3600,200,1\r\n1764007200,3600,400,2\r\n";
  const std::string all =
      "dl:1764003600/3600/100 dl:1764007200/3600/200 ul:1764003600/3600/300 ul:1764007200/3600/400";
  {
    FakePeer first(sizedReply(std::string(filterLines) + hours));
    sync(first.port());
  }
  ASSERT_EQ(all, hostData());
  {
    FakePeer cut(httpReply("filter:1,dl,All Downloads,dst host {adapter}\r\n"));
    EXPECT_EQ(
        hostLine("127.0.0.1", "0 new rows", "") +
            "Host 127.0.0.1 no longer lists filter 'ul'; its local copy is kept because the answer did not declare its length\r\n",
        sync(cut.port()));
  }
  EXPECT_EQ("5:dl:127.0.0.1 6:ul:127.0.0.1", hostFilters());
  EXPECT_EQ(all, hostData());
}

// An answer whose body is not the length its headers declared is refused whole, so a history
// synced before it stays as it was.
TEST_F(SyncTest, AnAnswerOfAnotherLengthThanDeclaredChangesNothing) {
  {
    FakePeer first(sizedReply(std::string(filterLines) + "1764003600,3600,100,1\r\n"));
    sync(first.port());
  }
  const std::string body =
      std::string(filterLines) + "1764007200,3600,200,1\r\n1764007200,3600,300,2\r\n";
  const std::string filters = hostFilters();
  const std::string data = hostData();
  const std::string cut = "filter:1,dl,All Downloads,dst host {adapter}\r\n";
  const long long size = static_cast<long long>(body.size());
  const std::string declared = " of its declared " + std::to_string(size) + " bytes";
  const std::string failed = "Unable to parse sync response row";
  const std::string head =
      "HTTP/1.0 200 OK\r\nContent-Type: application/vnd.fenwork.kavrin-sync\r\n";
  const struct {
    std::string reply;
    std::string status;
  } cases[] = {
      {sizedReply(cut, size),
       "Answer from host ended after " + std::to_string(cut.size()) + declared},
      {sizedReply(body, 2147483648LL),
       "Answer from host is larger than the limit of 256 MB (krsync.max_answer_mb)"},
      {sizedReply(body + "1764007200,3600,5,2\r\n", size),
       "Answer from host is longer than its declared " + std::to_string(size) + " bytes"},
      {sizedReply(body, 0), "Answer from host is longer than its declared 0 bytes"},
      {sizedReply(body.substr(0, body.size() - 3)), "Malformed data returned from host"},
      {head + "Content-Length: 12x\r\n\r\n" + body, "Bad content length: Content-Length: 12x"},
      {head + "Content-Length: 99999999999999999999\r\n\r\n" + body,
       "Bad content length: Content-Length: 99999999999999999999"},
      {head + "Content-Length: " + std::to_string(size) + "\r\ncontent-length: 45\r\n\r\n" + body,
       "Bad content length: content-length: 45"},
  };
  for (const auto& c : cases) {
    FakePeer peer(c.reply);
    int ok = 1;
    EXPECT_EQ(hostLine("127.0.0.1", c.status, failed), sync(peer.port(), "127.0.0.1", &ok))
        << c.reply;
    EXPECT_EQ(0, ok) << c.reply;
    EXPECT_EQ(filters, hostFilters()) << c.reply;
    EXPECT_EQ(data, hostData()) << c.reply;
  }
}

TEST_F(SyncTest, AnIdlePeerWithFilterLinesOnlyIsASuccess) {
  FakePeer peer(httpReply(filterLines));
  int ok = 0;
  EXPECT_EQ(hostLine("127.0.0.1", "0 new rows", ""), sync(peer.port(), "127.0.0.1", &ok));
  EXPECT_EQ(1, ok);
  EXPECT_EQ("5:dl:127.0.0.1 6:ul:127.0.0.1", hostFilters());
  EXPECT_EQ("0", db.scalar("SELECT COUNT(*) FROM data"));
}

TEST_F(SyncTest, BadResponsesFailTheHostAndChangeNothing) {
  const std::string good = std::string(filterLines) + "1764001000,1,10,1\r\n";
  const std::string failed = "Unable to parse sync response row";
  static const struct {
    std::string reply;
    FakePeer::Mode mode;
    std::string status;
  } cases[] = {
      {httpReply(good, "application/vnd.fenwork.kavrin-sync", "HTTP/1.0 404 Not Found"),
       FakePeer::kAnswer, "Bad HTTP response code: 404"},
      {httpReply(good, "text/plain"), FakePeer::kAnswer,
       "Bad content type: Content-Type: text/plain"},
      {httpReply(good + "1001,1,xx,1\r\n"), FakePeer::kAnswer, "Malformed data returned from host"},
      {httpReply(good + "1764001001,1,5,9\r\n"), FakePeer::kAnswer,
       "Unknown filter id in host data"},
      {httpReply("filter:1,dl,bad desc\x01,dst\r\n1764001000,1,10,1\r\n"), FakePeer::kAnswer,
       "Malformed data returned from host"},
      // Cut after 128 characters, the filter line itself still reads; its rest does not.
      {httpReply(std::string(filterLines) + "filter:3,idl," + std::string(60, 'd') +
                 ",dst host {adapter} and not (src net {lan}) and not (dst net {lan}) and tcp\r\n"
                 "1764001000,1,10,1\r\n"),
       FakePeer::kAnswer, "Malformed data returned from host"},
      {httpReply(good + "1001,1,5"), FakePeer::kAnswer, "Malformed data returned from host"},
      {httpReply(""), FakePeer::kAnswer, "Malformed data returned from host"},
      {httpReply(good + "-5,1,1,1\r\n"), FakePeer::kAnswer,
       "Sample out of range returned from host: -5,1,1,1"},
      {httpReply(good + "0,1,1,1\r\n"), FakePeer::kAnswer,
       "Sample out of range returned from host: 0,1,1,1"},
      {httpReply(good + "-2147483648,1,1,1\r\n"), FakePeer::kAnswer,
       "Sample out of range returned from host: -2147483648,1,1,1"},
      {httpReply(good + "1764001001,1,18446744073709551615,1\r\n"), FakePeer::kAnswer,
       "Sample out of range returned from host: 1764001001,1,18446744073709551615,1"},
      {httpReply(good + "1764001001,0,5,1\r\n"), FakePeer::kAnswer,
       "Sample out of range returned from host: 1764001001,0,5,1"},
      {"HTTP/1.0 200 OK\r\nContent-Type: application/vnd.fenwork.kavrin-sync\r\n",
       FakePeer::kAnswer, "Malformed data returned from host"},
  };
  for (const auto& c : cases) {
    FakePeer peer(c.reply, c.mode);
    int ok = 1;
    EXPECT_EQ(hostLine("127.0.0.1", c.status, failed), sync(peer.port(), "127.0.0.1", &ok))
        << c.reply;
    EXPECT_EQ(0, ok) << c.reply;
    EXPECT_EQ("", hostFilters()) << c.reply;
    EXPECT_EQ("0", db.scalar("SELECT COUNT(*) FROM data")) << c.reply;
    EXPECT_EQ("", db.scalar("SELECT value FROM config WHERE key LIKE 'sync.%'")) << c.reply;
  }
}

TEST_F(SyncTest, AResetConnectionRollsBackWhatCameBeforeIt) {
  {
    FakePeer first(httpReply(std::string(filterLines) + "1764001000,1,10,1\r\n"));
    sync(first.port());
  }
  FakePeer peer(
      httpReply("filter:1,dl,All Downloads,dst\r\n1764001001,1,5,1\r\n1764001002,1,6,1\r\n"),
      FakePeer::kReset);
  int ok = 1;
  std::string out = sync(peer.port(), "127.0.0.1", &ok);
  EXPECT_EQ(0, ok);
  EXPECT_NE(std::string::npos, out.find("ERR -1 104 Connection reset by peer\r\n")) << out;
  EXPECT_EQ("5:dl:127.0.0.1 6:ul:127.0.0.1", hostFilters());
  EXPECT_EQ("dl:1764001000/1/10", hostData());
}

TEST_F(SyncTest, APeerThatNeverAnswersTimesOut) {
  setReceiveTimeout(1);
  FakePeer peer("", FakePeer::kSilent);
  time_t start = time(nullptr);
  int ok = 1;
  EXPECT_EQ(hostLine("127.0.0.1", "No answer from the host within 1 seconds",
                     "Unable to parse sync response row"),
            sync(peer.port(), "127.0.0.1", &ok));
  EXPECT_EQ(0, ok);
  EXPECT_LE(time(nullptr) - start, 5);
  EXPECT_EQ("", hostFilters());
}

namespace {

bool sendAll(int fd, const std::string& text) {
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Headers and filter lines, then samples for as long as the reader takes them.
void endlessBody(int fd, const std::string&, const std::atomic<bool>& stop) {
  if (!sendAll(fd, httpReply(filterLines))) return;
  for (int i = 0; !stop; i++) {
    std::string lines;
    for (int j = 0; j < 1000; j++) lines += std::to_string(1764001000 + i) + ",1,5,1\r\n";
    if (!sendAll(fd, lines)) return;
  }
}

void endlessHeaders(int fd, const std::string&, const std::atomic<bool>& stop) {
  if (!sendAll(fd, "HTTP/1.0 200 OK\r\n")) return;
  while (!stop && sendAll(fd, "X-Padding: " + std::string(100, 'x') + "\r\n")) {
  }
}

// A whole answer, one byte every 50 ms.
void trickledBody(int fd, const std::string&, const std::atomic<bool>& stop) {
  std::string reply = httpReply(std::string(filterLines) + "1764001000,1,10,1\r\n");
  for (size_t i = 0; i < reply.size() && !stop; i++) {
    if (!sendAll(fd, reply.substr(i, 1))) return;
    usleep(50000);
  }
}

std::string manyFilters(int count) {
  std::string body;
  for (int i = 1; i <= count; i++)
    body += "filter:" + std::to_string(i) + ",f" + std::to_string(i) + ",F,ip\r\n";
  return httpReply(body + "1764001000,1,10,1\r\n");
}

}  // namespace

// A peer that sends without end, lists more filters than allowed or trickles its answer fails
// the host within its limits, and the history synced before stays as it was.
TEST_F(SyncTest, APeerPastALimitFailsTheHostAndChangesNothing) {
  {
    FakePeer first(sizedReply(std::string(filterLines) + "1764000000,3600,100,1\r\n"));
    sync(first.port());
  }
  const std::string data = hostData();
  const std::string filters = hostFilters();
  const std::string failed = "Unable to parse sync response row";
  struct Case {
    const char* settings;
    std::function<FakePeer*()> peer;
    std::string status;
    int maxSeconds;
  } cases[] = {
      {"('krsync.max_answer_mb', 1)", [] { return new FakePeer(FakePeer::Stream(endlessBody)); },
       "Answer from host is larger than the limit of 1 MB (krsync.max_answer_mb)", 10},
      {"('krsync.max_answer_mb', 1)", [] { return new FakePeer(FakePeer::Stream(endlessHeaders)); },
       "Answer from host is larger than the limit of 1 MB (krsync.max_answer_mb)", 10},
      {"('krsync.max_answer_mb', 1)", [] { return new FakePeer(sizedReply(filterLines, 1048577)); },
       "Answer from host is larger than the limit of 1 MB (krsync.max_answer_mb)", 10},
      {"('krsync.max_filters', 0)", [] { return new FakePeer(manyFilters(20000)); },
       "Host lists more than 256 filters (krsync.max_filters)", 10},
      {"('krsync.max_filters', 3)", [] { return new FakePeer(manyFilters(4)); },
       "Host lists more than 3 filters (krsync.max_filters)", 10},
      {"('krsync.max_seconds', 1)", [] { return new FakePeer(FakePeer::Stream(trickledBody)); },
       "Sync with host took longer than 1 seconds (krsync.max_seconds)", 3},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db.exec(
        std::string("DELETE FROM config WHERE key LIKE 'krsync.max%'; INSERT INTO config VALUES ") +
        c.settings));
    std::unique_ptr<FakePeer> peer(c.peer());
    time_t start = time(nullptr);
    int ok = 1;
    EXPECT_EQ(hostLine("127.0.0.1", c.status, failed), sync(peer->port(), "127.0.0.1", &ok))
        << c.settings;
    EXPECT_EQ(0, ok) << c.settings;
    EXPECT_LE(time(nullptr) - start, c.maxSeconds) << c.settings;
    EXPECT_EQ(filters, hostFilters()) << c.settings;
    EXPECT_EQ(data, hostData()) << c.settings;
  }
}

// An answer to a request from the tail point that starts with a minute row reaching back past
// that point is left unread from there on, and the sync asks again from an older point.
TEST_F(SyncTest, AMergeAcrossTheTailPointEndsThatAnswerAtOnce) {
  {
    FakePeer first(
        httpReply(std::string(filterLines) + "1764003601,1,7,1\r\n1764003602,1,8,1\r\n"));
    sync(first.port());
  }
  ASSERT_TRUE(db.exec("INSERT INTO config VALUES ('krsync.max_answer_mb', 1)"));
  FakePeer peer(
      FakePeer::Stream([](int fd, const std::string& request, const std::atomic<bool>& stop) {
        std::string merged = std::string(filterLines) + "1764003660,60,15,1\r\n";
        if (request.find("ts=1764003601 ") == std::string::npos) {
          sendAll(fd, httpReply(merged));
          return;
        }
        if (!sendAll(fd, httpReply(merged))) return;
        for (int i = 1; !stop && sendAll(fd, std::to_string(1764003660 + i) + ",1,5,1\r\n"); i++) {
        }
      }));
  int ok = 0;
  EXPECT_EQ(hostLine("127.0.0.1", "1 new row", ""), sync(peer.port(), "127.0.0.1", &ok));
  EXPECT_EQ(1, ok);
  EXPECT_EQ("dl:1764003660/60/15", hostData());
  std::vector<std::string> requests = peer.requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ(0u, requests[1].find("GET /sync?ts=1764003600 "));
}

TEST_F(SyncTest, AnotherWriterChangingTheHostMeanwhileAbortsTheSync) {
  TestDb* local = &db;
  FakePeer peer([local](const std::string&) {
    local->exec("INSERT INTO config VALUES ('sync.127.0.0.1', 5000)");
    return httpReply(std::string(filterLines) + "1764001000,1,10,1\r\n");
  });
  EXPECT_EQ(hostLine("127.0.0.1",
                     "Data for host 127.0.0.1 has changed in local database during sync - aborting",
                     "Unable to parse sync response row"),
            sync(peer.port()));
  EXPECT_EQ("", hostFilters());
}

// A host whose answer met another program's lock on the database past the busy wait fails
// alone: the next host's answer is stored on the same connection.
TEST_F(SyncTest, AHostThatFoundTheDatabaseLockedLeavesTheNextOneFree) {
  FakePeer peer(httpReply(std::string(filterLines) + "1764001000,1,10,1\r\n"));
  setBusyWait(0);
  int ok = 1;
  {
    LockHolder other(db.path());
    testing::internal::CaptureStderr();
    EXPECT_EQ(hostLine("127.0.0.1",
                       "The local database stayed locked by another program throughout the wait"
                       "; nothing of this host was stored"),
              sync(peer.port(), "127.0.0.1", &ok));
    testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(0, ok);
  EXPECT_EQ(hostLine("127.0.0.1", "1 new row", ""), sync(peer.port(), "127.0.0.1", &ok));
  EXPECT_EQ(1, ok);
  EXPECT_EQ("dl:1764001000/1/10", hostData());
}

TEST_F(SyncTest, ARefusedConnectionFailsTheHost) {
  int port = freeLoopbackPort();
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, syncWithHost("127.0.0.1", "127.0.0.1", port));
  EXPECT_EQ("Synchronising with 127.0.0.1 [127.0.0.1]: Connecting..." + erase("Connecting...") +
                "Connection refused\nFailed to connect to 127.0.0.1:" + std::to_string(port) + "\n",
            testing::internal::GetCapturedStdout());
}
