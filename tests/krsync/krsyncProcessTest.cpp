// The built krsync run against a stand-in peer and against a real KavrinWeb on 127.0.0.1:
// standard output, standard error and exit status compared whole, then the database.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/krdb/processRun.h"
#include "tests/krsync/fakePeer.h"
#include "tests/krsync/syncConsole.h"
#include "tests/support/testDb.h"
#include "tests/support/testPort.h"
#include "tests/support/testTime.h"
#include "tests/support/webServer.h"

namespace {

const std::string banner = "Kavrin OS 0.8.0\n\n";
const std::string hint = "Use the '-h' option to display help.\n\r\n";
ProcessResult krsync(const std::vector<std::string>& args) {
  return runProgram(KRSYNC_PATH, args, "", 60);
}

}  // namespace

// Complaints about the command line go to standard output, with standard error empty. Ports 0 and
// 70000 fall outside the valid 1 to 65535, '-p' alone lacks its value, and '-v' wins over '-h' and
// over a host name, printing just the version with status 0.
TEST(KrsyncProcessTest, RefusedCommandLinesExitWithOne) {
  TestDb db;
  static const struct {
    std::vector<std::string> args;
    std::string out;
    int status;
  } cases[] = {
      {{}, "Error: No arguments were supplied\n" + hint, 1},
      {{"-p", "0", "127.0.0.1"}, "Error: Bad port number\n" + hint, 1},
      {{"-p", "70000", "127.0.0.1"}, "Error: Bad port number\n" + hint, 1},
      {{"-x", "127.0.0.1"}, "krsync did not understand.\n" + hint, 1},
      {{"-p"}, "krsync did not understand.\n" + hint, 1},
      {{"-a", "office", "127.0.0.1", "127.0.0.2"},
       "Error: Multiple hosts were specified with a single alias, this probably isn't what you want to do\n" +
           hint,
       1},
      {{"-a", "office"}, "Error: No host name/IP address was supplied\n" + hint, 1},
      {{"-v", "127.0.0.1"}, "krsync v0.8.0\n", 0},
      {{"-h", "-v"}, "krsync v0.8.0\n", 0},
  };
  for (const auto& c : cases) {
    ProcessResult r = krsync(c.args);
    std::string text = c.args.empty() ? "" : c.args[0];
    EXPECT_EQ(banner + c.out, r.out) << text;
    EXPECT_EQ("", r.err) << text;
    EXPECT_EQ(c.status, r.status) << text;
  }
  ProcessResult help = krsync({"-h"});
  const std::string usage =
      "krsync -v|-h|[-p <port>] [-j <count>] [-a <alias>] <host1>[:<port>] <host2>[:<port>] ...\n \n";
  // Only the start of the help is compared. substr cuts at the text's end without throwing, so a
  // shorter output simply fails the comparison.
  EXPECT_EQ(banner + usage, help.out.substr(0, banner.size() + usage.size()));
  EXPECT_EQ(0, help.status);
}

TEST(KrsyncProcessTest, CountsNewRowsInTheSingularAndThePlural) {
  TestDb db;
  FakePeer one(httpReply(std::string(filterLines) + "1764001000,1,10,1\r\n"));
  ProcessResult r = krsync({"-p", std::to_string(one.port()), "127.0.0.1"});
  EXPECT_EQ(banner + hostLine("127.0.0.1", "1 new row"), r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.status);
  // The same address is synced again under an alias, from a second peer on a port of its own.
  FakePeer seven(
      httpReply(std::string(filterLines) +
                "1764001000,1,10,1\r\n1764002000,1,1,1\r\n1764002000,1,2,2\r\n1764002001,1,3,1\r\n"
                "1764002060,60,4,2\r\n1764003600,3600,5,1\r\n1764007200,3600,6,2\r\n"));
  r = krsync({"-p", std::to_string(seven.port()), "-a", "office", "127.0.0.1"});
  EXPECT_EQ(banner + hostLine("office", "7 new rows"), r.out);
  EXPECT_EQ(0, r.status);
  // The rows read ts, dr, vl, fl, and filter 1 is dl: 10 + 1 + 3 + 5 = 19.
  EXPECT_EQ(
      "19",
      db.scalar(
          "SELECT SUM(vl) FROM data, filter WHERE fl = filter.id AND host = 'office' AND name = 'dl'"));
  // The first run had stored a row from this address, yet the request starts at 0: progress is
  // kept under the alias, not the address.
  EXPECT_EQ(
      "GET /sync?ts=0 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(seven.port()) + "\r\n\r\n",
      seven.requests().at(0));
}

// Every reply opens with the filters and one valid row, so storing a host while its reply is still
// being read would leave data behind. Only the four filters of a new database may remain.
TEST(KrsyncProcessTest, FailedHostsMakeTheExitStatusOneAndLeaveNoTrace) {
  TestDb db;
  const std::string good = std::string(filterLines) + "1764001000,1,10,1\r\n";
  const std::string failed = "Unable to parse sync response row";
  static const struct {
    std::string reply;
    std::string status;
  } cases[] = {
      {httpReply(good, "application/vnd.fenwork.kavrin-sync", "HTTP/1.0 404 Not Found"),
       "Bad HTTP response code: 404"},
      {httpReply(good, "text/plain"), "Bad content type: Content-Type: text/plain"},
      {httpReply(good + "garbage\r\n"), "Malformed data returned from host"},
      {httpReply(good + "1764001001,1,5,3\r\n"), "Unknown filter id in host data"},
      {httpReply(good + "filter:3,idl," + std::string(120, 'd') + "\r\n"),
       "Malformed data returned from host"},
      {httpReply(good + "1001,1,"), "Malformed data returned from host"},
  };
  for (const auto& c : cases) {
    FakePeer peer(c.reply);
    ProcessResult r = krsync({"-p", std::to_string(peer.port()), "127.0.0.1"});
    EXPECT_EQ(banner + hostLine("127.0.0.1", c.status, failed), r.out) << c.reply;
    EXPECT_EQ("", r.err);
    EXPECT_EQ(1, r.status) << c.reply;
    EXPECT_EQ("4", db.scalar("SELECT COUNT(*) FROM filter")) << c.reply;
    EXPECT_EQ("0", db.scalar("SELECT COUNT(*) FROM data")) << c.reply;
  }
}

TEST(KrsyncProcessTest, AFailingHostDoesNotStopTheNext) {
  TestDb db;
  int closed = freeLoopbackPort();
  FakePeer peer(httpReply(filterLines));
  // Both hosts on one port: the refused one is named first by a port where nothing listens.
  ProcessResult refused = krsync({"-p", std::to_string(closed), "127.0.0.1"});
  EXPECT_EQ(
      banner + "Synchronising with 127.0.0.1 [127.0.0.1]: Connecting..." + erase("Connecting...") +
          "Connection refused\nFailed to connect to 127.0.0.1:" + std::to_string(closed) + "\n",
      refused.out);
  EXPECT_EQ(1, refused.status);
  // One host named twice is synced twice and gets two lines, but only one pair of filters,
  // numbered 5 and 6 after the four built in.
  ProcessResult both = krsync({"-p", std::to_string(peer.port()), "127.0.0.1", "127.0.0.1"});
  EXPECT_EQ(banner + hostLine("127.0.0.1", "0 new rows") + hostLine("127.0.0.1", "0 new rows"),
            both.out);
  EXPECT_EQ(0, both.status);
  // An idle peer: its filters are stored, nothing else changes.
  EXPECT_EQ("5:dl,6:ul",
            db.scalar("SELECT group_concat(id || ':' || name) FROM filter WHERE host='127.0.0.1'"));
  EXPECT_EQ("0", db.scalar("SELECT COUNT(*) FROM data"));
}

namespace {

// Twenty peers on loopback ports of their own, each with its own samples: peer p holds 300
// seconds of both filters, p + 1 bytes and more each second, and sends those after the time
// asked for.
struct Fleet {
  std::vector<std::unique_ptr<FakePeer>> peers;
  Fleet() {
    for (int p = 0; p < 20; p++) {
      peers.push_back(std::make_unique<FakePeer>([p](const std::string& request) {
        long long asked = std::stoll(request.substr(request.find("ts=") + 3));
        std::string body = filterLines;
        for (int i = 0; i < 300; i++) {
          // Strictly later than the time asked for: 'ts=0' gets all 300 rows, and from 1764001299,
          // the last second, the body holds the filter lines alone.
          if (1764001000 + i <= asked) continue;
          // Filters alternate by second, 150 rows each, and the value grows by one: peer 0 sends 1
          // to 300, peer 19 sends 20 to 319.
          body += std::to_string(1764001000 + i) + ",1," + std::to_string(p + 1 + i) + "," +
                  std::to_string(i % 2 + 1) + "\r\n";
        }
        return sizedReply(body);
      }));
    }
  }
  // The port is part of the name, as it is all that tells twenty hosts on one address apart.
  std::string id(int p) const { return "127.0.0.1:" + std::to_string(peers[p]->port()); }
  // Every host's count and bytes, as stored, and as its peer sent them.
  static std::string stored(TestDb& db) {
    // Ordering by the sum puts the hosts in peer order, since each peer sends 300 bytes more than
    // the one before; that makes the text comparable with sent(). Filters without a host, the
    // local ones, are left out.
    return db.scalar(
        "SELECT group_concat(n || '/' || s, ' ') FROM (SELECT host, COUNT(*) AS n, SUM(vl) AS s "
        "FROM data, filter WHERE fl = filter.id AND host IS NOT NULL GROUP BY host ORDER BY s)");
  }
  static std::string sent() {
    std::string text;
    for (int p = 0; p < 20; p++) {
      // The sum of p + 1 + i for i from 0 to 299 is 300(p + 1) + 44850: 45150 for peer 0 and 50850
      // for peer 19.
      text += (p ? " 300/" : "300/") + std::to_string(300 * (p + 1) + 299 * 300 / 2);
    }
    return text;
  }
};

// The stored totals of every filter equal the plain sums of its samples.
std::string totalsAgainstSamples(TestDb& db) {
  // Returns the number of filters whose stored total differs, so '0' is the good result. The left
  // join keeps a filter without a total row, and IS NOT counts its NULL as a difference, where !=
  // would give NULL and pass it over.
  return db.scalar(
      "SELECT COUNT(*) FROM (SELECT fl, SUM(vl) AS s, COUNT(*) AS n FROM data GROUP BY fl) AS d "
      "LEFT JOIN (SELECT fl, vl, n FROM dataTotal WHERE span = 2764800) AS t USING (fl) WHERE "
      "t.vl IS NOT d.s OR t.n IS NOT d.n");
}

}  // namespace

TEST(KrsyncProcessTest, TwentyPeersOnTheirOwnPortsAreStoredSideBySide) {
  TestDb db;
  Fleet fleet;
  std::vector<std::string> args{"-j", "8"};
  std::string expected = banner;
  for (int p = 0; p < 20; p++) {
    args.push_back(fleet.id(p));
    // Host lines are expected in the order of the arguments, whichever peer answers first.
    expected += hostLine(fleet.id(p), "300 new rows");
  }
  ProcessResult r = krsync(args);
  EXPECT_EQ(expected, r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(Fleet::sent(), Fleet::stored(db));
  EXPECT_EQ("0", totalsAgainstSamples(db));
  for (int p = 0; p < 20; p++) {
    EXPECT_EQ("GET /sync?ts=0 HTTP/1.1\r\nHost: 127.0.0.1:" +
                  std::to_string(fleet.peers[p]->port()) + "\r\n\r\n",
              fleet.peers[p]->requests().at(0));
  }
  // Again: nothing new, every host idle.
  expected = banner;
  for (int p = 0; p < 20; p++) expected += hostLine(fleet.id(p), "0 new rows");
  EXPECT_EQ(expected, krsync(args).out);
  // A row stored twice would raise the counts and sums compared here.
  EXPECT_EQ(Fleet::sent(), Fleet::stored(db));
}

// Twenty processes write one database file at the same time. Each must end with status 0, so a run
// that finds the file locked has to wait instead of failing.
TEST(KrsyncProcessTest, TwentyRunsAtOnceTakeTurnsAtTheWriteLock) {
  TestDb db;
  Fleet fleet;
  // Sized in advance so that each thread writes an element of its own: nothing is reallocated and
  // no lock is needed. The joins come before the first read.
  std::vector<ProcessResult> results(20);
  std::vector<std::thread> runs;
  for (int p = 0; p < 20; p++) {
    runs.emplace_back([&, p] { results[p] = krsync({fleet.id(p)}); });
  }
  for (std::thread& run : runs) run.join();
  for (int p = 0; p < 20; p++) {
    EXPECT_EQ(banner + hostLine(fleet.id(p), "300 new rows"), results[p].out) << p;
    EXPECT_EQ(0, results[p].status) << p;
  }
  EXPECT_EQ(Fleet::sent(), Fleet::stored(db));
  EXPECT_EQ("0", totalsAgainstSamples(db));
}

TEST(KrsyncProcessTest, SyncsFromARealWebServer) {
  TestDb peer;
  // Filter 6 belongs to another host, so neither it nor its sample is passed on: five rows are
  // inserted and four arrive.
  ASSERT_TRUE(peer.exec(
      "INSERT INTO filter VALUES (5, 'Web', 'web', 'tcp port 80', NULL), (6, 'From elsewhere', 'dl5', 'dst', 'far');"
      "INSERT INTO data VALUES (1700000000, 3600, 500, 1), (1700000000, 3600, 600, 2),"
      " (1700003000, 60, 70, 3), (1700003601, 1, 8, 5), (1700003601, 1, 9, 6)"));
  WebServer server(peer, "");
  TestDb local;  // KAVRIN_DB now names this one
  std::string portText = std::to_string(server.port());

  ProcessResult r = krsync({"-p", portText, "127.0.0.1"});
  EXPECT_EQ(banner + hostLine("127.0.0.1", "4 new rows"), r.out);
  EXPECT_EQ(0, r.status);
  // An expression arrives cut to its first word: 'tcp port 80' becomes tcp.
  EXPECT_EQ(
      "All Downloads|dl|dst,All Uploads|ul|src,Internet Downloads|idl|dst,Internet Uploads|iul|src,Web|web|tcp",
      local.scalar(
          "SELECT group_concat(desc || '|' || name || '|' || expr, ',') FROM (SELECT * FROM filter WHERE host='127.0.0.1' ORDER BY id)"));
  EXPECT_EQ(
      "dl:500,idl:70,ul:600,web:8",
      local.scalar(
          "SELECT group_concat(name || ':' || s) FROM (SELECT name, SUM(vl) AS s FROM data, filter WHERE fl = filter.id AND host = '127.0.0.1' GROUP BY name ORDER BY name)"));
  // The second run has nothing new.
  EXPECT_EQ(banner + hostLine("127.0.0.1", "0 new rows"),
            krsync({"-p", portText, "127.0.0.1"}).out);
  // The alias makes a second, independent copy.
  EXPECT_EQ(banner + hostLine("my office", "4 new rows"),
            krsync({"-p", portText, "-a", "my office", "127.0.0.1"}).out);
  EXPECT_EQ("8", local.scalar("SELECT COUNT(*) FROM data"));

  // A filter removed on the peer takes its local copy and samples with it.
  ASSERT_TRUE(peer.exec("DELETE FROM data WHERE fl=5; DELETE FROM filter WHERE id=5"));
  EXPECT_EQ(banner + hostLine("127.0.0.1", "0 new rows"),
            krsync({"-p", portText, "127.0.0.1"}).out);
  EXPECT_EQ("0", local.scalar("SELECT COUNT(*) FROM filter WHERE host='127.0.0.1' AND name='web'"));
  // One of the four samples belonged to web; dl, ul and idl keep theirs.
  EXPECT_EQ(
      "3",
      local.scalar("SELECT COUNT(*) FROM data, filter WHERE fl = filter.id AND host='127.0.0.1'"));
  // The alias copy has not been synced since the deletion, so it still has the filter.
  EXPECT_EQ("1", local.scalar("SELECT COUNT(*) FROM filter WHERE host='my office' AND name='web'"));
}

// A peer holding samples past 2^31 seconds (its clock and krsync's in 2038): they are stored as
// they are, and the points the next sync asks from lie past 2^31 too.
TEST(KrsyncProcessTest, SamplesPastTheLastSecondOf32BitsAreStoredExactly) {
  TestDb peer;
  // 2^31 is 2147483648, so the first row lies 848 seconds below it and the other three above.
  const char* const rows =
      "(2147482800, 3600, 500, 1), (2147486400, 3600, 600, 1), (2147490000, 60, 70, 2),"
      " (2147490061, 1, 8, 1)";
  ASSERT_TRUE(peer.exec(std::string("INSERT INTO data VALUES ") + rows));
  WebServer server(peer, "");
  TestDb local;
  const std::string port = std::to_string(server.port());
  // Puts the clock of the krsync runs past the newest sample; it reaches them through the
  // environment they inherit.
  exportFakeClock("@2038-01-20 00:00:00");
  ProcessResult first = krsync({"-p", port, "127.0.0.1"});
  ProcessResult second = krsync({"-p", port, "127.0.0.1"});
  // Cleared right after the two runs, or later child processes would start on the fake clock too.
  for (const char* name : {"LD_PRELOAD", "FAKETIME", "DONT_FAKE_MONOTONIC"}) unsetenv(name);
  EXPECT_EQ(banner + hostLine("127.0.0.1", "4 new rows"), first.out);
  EXPECT_EQ(banner + hostLine("127.0.0.1", "0 new rows"), second.out);
  const std::string copied =
      "SELECT group_concat(ts || ',' || dr || ',' || vl, ' ') FROM (SELECT ts, dr, vl FROM data "
      "ORDER BY ts, dr)";
  EXPECT_EQ("2147482800,3600,500 2147486400,3600,600 2147490000,60,70 2147490061,1,8",
            local.scalar(copied));
  // Both points lie one second before a stored sample: 2147490000 - 1 and 2147490061 - 1. A signed
  // 32-bit value could hold neither.
  EXPECT_EQ("2147489999 2147490060",
            local.scalar("SELECT (SELECT value FROM config WHERE key = 'sync.127.0.0.1') || ' ' || "
                         "(SELECT value FROM config WHERE key = 'krsync.tail.127.0.0.1')"));
}
