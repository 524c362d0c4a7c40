// The notifier: each level an alert reaches in a window is delivered once to the command and
// the webhook, whichever pass, restart or program finds it, and again in the next window.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shared/src/db.h"
#include "shared_client/src/clientNotice.h"
#include "tests/support/testDb.h"
#include "tests/support/testTime.h"
#include "webserver/src/notifier.h"

namespace {

// Passes run around the middle of the window that begins on MARCH_1 and ends at APRIL_1, the
// bounds the command and the webhook are expected to name.
const int MARCH_10 = utc(2025, 3, 10, 12);
const int MARCH_1 = utc(2025, 3, 1);
const int APRIL_1 = utc(2025, 4, 1);

std::string readFile(const std::string& path) {
  // A file that does not exist reads as "", so commandCalls() is simply empty before the command
  // has run for the first time.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A receiver on loopback that answers every POST with the given status and keeps the bodies.
class Receiver {
 public:
  // Binds to port 0 and reads back the port the kernel chose. The socket listens before the thread
  // starts, so a POST sent right after construction waits in the queue instead of being refused.
  explicit Receiver(int status = 200) : status_(status) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~Receiver() {
    // The shutdown wakes the thread out of a blocking accept(), which closing alone need not do.
    // The join comes last, so the thread has ended before the mutex and the list it uses are
    // destroyed.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  // Returns a copy made under the lock, so the caller can look through it while the thread goes on
  // receiving.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    // Serves one connection after the other and ends when accept() fails, which the destructor
    // brings about.
    for (int client; (client = accept(fd_, nullptr, nullptr)) >= 0;) {
      std::string request;
      char buffer[4096];
      for (ssize_t n; (n = recv(client, buffer, sizeof buffer, 0)) > 0;) {
        request.append(buffer, n);
        // TCP may deliver the request in pieces, so both marks are searched again after each one.
        // The request is whole at head + 4 + length bytes: with the blank line found at 100 and a
        // length of 20, that is 124. The 16 skips "Content-Length: ", and std::stoul stops at the
        // CR.
        size_t head = request.find("\r\n\r\n");
        size_t length = request.find("Content-Length: ");
        if (head != std::string::npos && length != std::string::npos &&
            request.size() >= head + 4 + std::stoul(request.substr(length + 16))) {
          break;
        }
      }
      {
        // Recorded before the answer, which is what lets the notifier's pass return: a test
        // that reads the requests right after the pass must find this one.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
      }
      std::string answer = "HTTP/1.0 " + std::to_string(status_) + " X\r\n\r\n";
      // If the sender has already hung up, the flag turns the SIGPIPE, which would end the whole
      // test program, into a plain error.
      send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(client);
    }
  }

  int status_;
  int fd_;
  int port_;
  std::thread thread_;
  std::mutex mutex_;
  // Shared between the receiver's thread and the test, and touched only under mutex_.
  std::vector<std::string> requests_;
};

class NotifierTest : public testing::Test {
 protected:
  void SetUp() override {
    // The expected window bounds are UTC times, so the zone is fixed before a pass works out where
    // the month begins.
    setTimeZone("UTC");
    command = db.dir() + "/notify.sh";
    calls = db.dir() + "/calls";
    std::ofstream script(command);
    // The script appends its arguments as one line to the calls file and prints a word that the
    // test then finds in the notifier's log.
    script << "#!/bin/sh\necho \"$@\" >> '" << calls << "'\necho delivered\n";
    // Closed, and so written out, before a pass tries to run it.
    script.close();
    chmod(command.c_str(), 0755);
    exec("INSERT INTO config (key, value) VALUES ('alert.command', '" + command + "')");
    // The limit is 1000 bytes in filter 1, the filter addBytes() writes to. With the levels 80 and
    // 100 that the tests expect by default, notices fall due at 800 and at 1000 bytes.
    exec(
        "INSERT INTO alert (id, name, active, bound, filter, amount) VALUES (1, 'Monthly', 1, 1, "
        "1, 1000)");
    // Day 1 at hour 0 in each month, so a window runs from the first of a month to the first of
    // the next.
    exec("INSERT INTO interval (id, yr, mn, dy, wk, hr) VALUES (1, '*', '*', '1', '*', '0')");
  }

  // The assertion leaves only this helper: a failing statement marks the test as failed but does
  // not stop it.
  void exec(const std::string& sql) { ASSERT_TRUE(db.exec(sql)) << sql; }
  void addBytes(int ts, int vl) {
    exec("INSERT INTO data (ts, dr, vl, fl) VALUES (" + std::to_string(ts) + ",1," +
         std::to_string(vl) + ",1)");
  }
  // Each line: id name level total limit windowStart windowEnd forecast.
  std::vector<std::string> commandCalls() {
    std::vector<std::string> lines;
    std::istringstream text(readFile(calls));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }
  // What the pass logged, information (standard output) and errors (standard error) alike.
  std::string pass(int now) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The tests read the calls file and the receiver right after this returns, so they count on a
    // pass finishing its deliveries first.
    runNotifierPass(now);
    std::string errors = testing::internal::GetCapturedStderr();
    // Output comes first and errors after it, so the order between the two streams is lost. The
    // tests search for messages and do not compare positions.
    return testing::internal::GetCapturedStdout() + errors;
  }

  TestDb db;
  std::string command;
  std::string calls;
};

}  // namespace

TEST_F(NotifierTest, EachLevelIsDeliveredOncePerWindow) {
  // 850 of 1000 is 85%, past the first level but short of the second.
  addBytes(MARCH_1 + 100, 850);
  std::string log = pass(MARCH_10);
  EXPECT_NE(std::string::npos, log.find("Alert 'Monthly' has reached 80% of its limit")) << log;
  EXPECT_NE(std::string::npos, log.find("ended with status 0, output: delivered")) << log;
  ASSERT_EQ(1u, commandCalls().size());
  // Cuts at the last blank, which leaves the forecast out of the comparison.
  EXPECT_EQ("1 Monthly 80 850 1000 " + std::to_string(MARCH_1) + " " + std::to_string(APRIL_1),
            commandCalls()[0].substr(0, commandCalls()[0].rfind(' ')));

  // Later passes, the restart of the database connection included, deliver nothing again.
  pass(MARCH_10 + 15);
  pass(MARCH_10 + 30);
  EXPECT_EQ(1u, commandCalls().size());

  // Brings the total to exactly 1000, so a level counts as reached when the total equals it. Only
  // level 100 is new.
  addBytes(MARCH_10 + 40, 150);
  pass(MARCH_10 + 45);
  ASSERT_EQ(2u, commandCalls().size());
  EXPECT_EQ("1 Monthly 100 1000 1000", commandCalls()[1].substr(0, 23));

  // A new window re-arms both levels.
  addBytes(APRIL_1 + 10, 1200);
  pass(APRIL_1 + 60);
  ASSERT_EQ(4u, commandCalls().size());
  EXPECT_EQ("1 Monthly 80 1200 1000 " + std::to_string(APRIL_1), commandCalls()[2].substr(0, 33));
  EXPECT_EQ("1 Monthly 100 1200 1000 " + std::to_string(APRIL_1), commandCalls()[3].substr(0, 34));
}

TEST_F(NotifierTest, APassThatCannotOpenTheDatabaseIsSkippedAndTheNextOneDelivers) {
  addBytes(MARCH_1 + 100, 850);
  // Renaming the file makes it impossible to open under its usual path, while its contents wait
  // unchanged for the rename back.
  std::string away = db.path() + ".away";
  ASSERT_EQ(0, rename(db.path().c_str(), away.c_str()));
  const std::string told =
      "The alert notifier could not open the database; it tries again every 15 seconds";
  std::string log = pass(MARCH_10);
  EXPECT_NE(std::string::npos, log.find(told)) << log;
  // The second failure in a row is not reported again, so a long outage does not fill the log.
  EXPECT_EQ(std::string::npos, pass(MARCH_10 + 15).find(told));
  EXPECT_TRUE(commandCalls().empty());

  ASSERT_EQ(0, rename(away.c_str(), db.path().c_str()));
  // The crossing was not recorded while the file was away, so the first pass that can open it
  // still finds it new.
  pass(MARCH_10 + 30);
  ASSERT_EQ(1u, commandCalls().size());
  EXPECT_EQ("1 Monthly 80 850", commandCalls()[0].substr(0, 16));
}

TEST_F(NotifierTest, InactiveAlertsAndUnreachedLevelsStayQuiet) {
  exec("INSERT INTO config (key, value) VALUES ('alert.levels', '50,90')");
  // 60% of the limit: above 50, below 90.
  addBytes(MARCH_1 + 100, 600);
  pass(MARCH_10);
  ASSERT_EQ(1u, commandCalls().size());
  EXPECT_EQ("1 Monthly 50 600", commandCalls()[0].substr(0, 16));
  exec("UPDATE alert SET active=0");
  // Brings the total to 1000, which would reach level 90. Only the alert being inactive keeps the
  // pass quiet.
  addBytes(MARCH_1 + 200, 400);
  pass(MARCH_10 + 15);
  EXPECT_EQ(1u, commandCalls().size());
}

TEST_F(NotifierTest, ProgramsRacingForTheSameCrossingDeliverItOnce) {
  // Reaches both levels at once, so there are exactly two crossings for the six processes to
  // claim.
  addBytes(MARCH_1 + 100, 1000);
  const int racers = 6;
  std::vector<pid_t> children;
  int counts[2];
  ASSERT_EQ(0, pipe(counts));
  for (int i = 0; i < racers; i++) {
    pid_t pid = fork();
    if (pid == 0) {
      // Each child opens a connection of its own, since an SQLite connection must not be carried
      // across a fork().
      openDb();
      AlertNoticeList claimed(recordNewCrossings(MARCH_10, 0));
      int n = 0;
      for (const AlertNotice* c = claimed.get(); c; c = c->next) n++;
      closeDb();
      char digit = static_cast<char>('0' + n);
      // Leaves without running the destructors and exit handlers inherited from the parent, so a
      // child does not tear down the test's database object or go on as a second test run.
      _exit(write(counts[1], &digit, 1) == 1 ? 0 : 1);
    }
    children.push_back(pid);
  }
  // The parent's own write end must be closed, or the loop below would never see the end of the
  // pipe and would wait forever.
  close(counts[1]);
  int total = 0;
  char digit;
  while (read(counts[0], &digit, 1) == 1) total += digit - '0';
  close(counts[0]);
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  // It does not matter who wins: one child may claim both or two children one each, but the sum
  // stays 2, matching the two stored rows.
  EXPECT_EQ(2, total);
  EXPECT_EQ("2", db.scalar("SELECT count(*) FROM alertNotice"));
}

TEST_F(NotifierTest, TheWebhookReceivesEachCrossingAndIsRetriedWhileDown) {
  exec("DELETE FROM config WHERE key='alert.command'");
  Receiver receiver;
  exec("INSERT INTO config (key, value) VALUES ('alert.webhook', 'http://127.0.0.1:" +
       std::to_string(receiver.port()) + "/hook')");
  addBytes(MARCH_1 + 100, 850);
  pass(MARCH_10);
  std::vector<std::string> got = receiver.requests();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("POST /hook HTTP/1.0\r\n", got[0].substr(0, 21));
  char host[256] = "";
  // The buffer starts zeroed and its last byte is held back, so the name is terminated even if it
  // is cut.
  gethostname(host, sizeof host - 1);
  const std::string body =
      "{\"id\": 1, \"name\": \"Monthly\", \"level\": 80, \"total\": 850, "
      "\"limit\": 1000, \"windowStart\": " +
      std::to_string(MARCH_1) + ", \"windowEnd\": " + std::to_string(APRIL_1) + ", \"forecast\": ";
  // Compares the body only up to the forecast, whose value is not fixed here. The host that ends
  // the body is checked on its own.
  EXPECT_EQ(body, got[0].substr(got[0].find("\r\n\r\n") + 4, body.size()));
  EXPECT_NE(std::string::npos, got[0].find(std::string("\"host\": \"") + host + "\"}"));
  pass(MARCH_10 + 15);
  EXPECT_EQ(1u, receiver.requests().size());

  // A receiver that is down gets the notice once it is back, at the next due try.
  exec("UPDATE config SET value='http://127.0.0.1:1/hook' WHERE key='alert.webhook'");
  // Raises the total to 1000 and so creates the notice for level 100 that the dead address will
  // miss.
  addBytes(MARCH_1 + 200, 150);
  std::string log = pass(MARCH_10 + 30);
  EXPECT_NE(std::string::npos, log.find("(try 1): no answer")) << log;
  exec("UPDATE config SET value='http://127.0.0.1:" + std::to_string(receiver.port()) +
       "/hook' WHERE key='alert.webhook'");
  pass(MARCH_10 + 45);  // the next try is due 30 s after the first
  EXPECT_EQ(1u, receiver.requests().size());
  // The first try was at 30 s, so the next is due at 60 s. The pass at 45 s came too early and
  // this one is the first after it.
  pass(MARCH_10 + 61);
  ASSERT_EQ(2u, receiver.requests().size());
  EXPECT_NE(std::string::npos, receiver.requests()[1].find("\"level\": 100"));
  // A delivered notice ends in state 1. One that was given up ends in 2, as a later test shows.
  EXPECT_EQ("1", db.scalar("SELECT count(*) FROM alertNotice WHERE webhookState=1 AND level=100"));
}

// A name from an older file that starts like an option and is not UTF-8: the command finds it,
// with U+FFFD in place of the stray byte, at its place among the arguments and in the
// environment (which an inherited variable of the same name cannot shadow), and the webhook's
// body stays UTF-8.
TEST_F(NotifierTest, TheNoticeReachesTheCommandInItsEnvironmentAndTheWebhookAsUtf8) {
  // Replaces the usual script with one that prints the second and eighth arguments, the name and
  // the forecast, beside their environment counterparts.
  std::ofstream script(command);
  script << "#!/bin/sh\nprintf '%s|%s|%s|%s|%s|%s=%s\\n' \"$2\" \"$KAVRIN_ALERT_NAME\" "
            "\"$KAVRIN_ALERT_ID\" \"$KAVRIN_ALERT_LEVEL\" \"$KAVRIN_ALERT_WINDOW_END\" "
            "\"$KAVRIN_ALERT_FORECAST\" \"$8\" >> '"
         << calls << "'\n";
  script.close();
  Receiver receiver;
  exec("INSERT INTO config (key, value) VALUES ('alert.webhook', 'http://127.0.0.1:" +
       std::to_string(receiver.port()) + "/hook')");
  // The cast stores the raw byte FF in a text column, and the quote at the end checks the escaping
  // in the webhook's JSON.
  exec("UPDATE alert SET name='-rf ' || CAST(X'FF' AS TEXT) || '\"' WHERE id=1");
  setenv("KAVRIN_ALERT_NAME", "inherited", 1);
  addBytes(MARCH_1 + 100, 850);
  pass(MARCH_10);
  // Removed again so that later tests in this process do not inherit it.
  unsetenv("KAVRIN_ALERT_NAME");
  const std::string name = "-rf \xEF\xBF\xBD\"";
  ASSERT_EQ(1u, commandCalls().size());
  EXPECT_EQ(name + "|" + name + "|1|80|" + std::to_string(APRIL_1) + "|2125=2125",
            commandCalls()[0]);
  ASSERT_EQ(1u, receiver.requests().size());
  EXPECT_NE(std::string::npos,
            receiver.requests()[0].find("{\"id\": 1, \"name\": \"-rf \xEF\xBF\xBD\\\"\", "))
      << receiver.requests()[0];
}

// Ten minutes of history foretell nothing: the notice stores no forecast, the command gets an
// empty last argument and the webhook a null.
TEST_F(NotifierTest, ACrossingWithoutADayOfHistoryCarriesNoForecast) {
  Receiver receiver;
  exec("INSERT INTO config (key, value) VALUES ('alert.webhook', 'http://127.0.0.1:" +
       std::to_string(receiver.port()) + "/hook')");
  addBytes(MARCH_10 - 600, 850);
  pass(MARCH_10);
  ASSERT_EQ(1u, commandCalls().size());
  // The blank at the end comes from the eighth argument, which is passed but empty. Were it left
  // out, the line would end with the window's end.
  EXPECT_EQ(
      "1 Monthly 80 850 1000 " + std::to_string(MARCH_1) + " " + std::to_string(APRIL_1) + " ",
      commandCalls()[0]);
  ASSERT_EQ(1u, receiver.requests().size());
  EXPECT_NE(std::string::npos,
            receiver.requests()[0].find("\"windowEnd\": " + std::to_string(APRIL_1) +
                                        ", \"forecast\": null, \"host\": "))
      << receiver.requests()[0];
  EXPECT_EQ("1", db.scalar("SELECT count(*) FROM alertNotice WHERE forecast IS NULL"));
}

TEST_F(NotifierTest, AWebhookThatNeverAnswersIsGivenUpAfterAnHour) {
  exec("DELETE FROM config WHERE key='alert.command'");
  Receiver refusing(503);
  exec("INSERT INTO config (key, value) VALUES ('alert.webhook', 'http://127.0.0.1:" +
       std::to_string(refusing.port()) + "/')");
  // 900 bytes reach only level 80, so there is a single notice and the state read below is
  // unambiguous.
  addBytes(MARCH_1 + 100, 900);
  int now = MARCH_10;
  for (; now < MARCH_10 + 3700; now += 15) pass(now);
  const size_t tries = refusing.requests().size();
  // 30 s, doubling up to a quarter of an hour: a handful of tries, not one a pass.
  EXPECT_GE(tries, 6u);
  EXPECT_LE(tries, 10u);
  EXPECT_EQ("2", db.scalar("SELECT webhookState FROM alertNotice"));
  // By now even the longest wait between two tries has passed, so a notice still pending would be
  // sent again.
  pass(now + 900);
  EXPECT_EQ(tries, refusing.requests().size());
}

TEST(WebhookUrlTest, OnlyPlainHttpUrlsWithAHostAreTaken) {
  // Port 80 and the path "/" are filled in when not given, and the brackets of an IPv6 address are
  // taken off. Ports outside 1 to 65535 are refused, as are blanks and line ends in the path,
  // which would break up the request line or add a header.
  static const struct {
    const char* url;
    int ok;
    const char* host;
    int port;
    const char* path;
  } cases[] = {
      {"http://hooks.example/alert", 1, "hooks.example", 80, "/alert"},
      {"http://127.0.0.1:8080", 1, "127.0.0.1", 8080, "/"},
      {"http://[::1]:9000/x?y=1", 1, "::1", 9000, "/x?y=1"},
      {"https://hooks.example/", 0, "", 0, ""},
      {"http://", 0, "", 0, ""},
      {"http://host:0/", 0, "", 0, ""},
      {"http://host:99999/", 0, "", 0, ""},
      {"http://user@host/", 0, "", 0, ""},
      {"http://host/a b", 0, "", 0, ""},
      {"http://host/\r\nX: y", 0, "", 0, ""},
  };
  for (const auto& c : cases) {
    std::string host, path;
    int port = 0;
    ASSERT_EQ(c.ok, parseHttpUrl(c.url, &host, &port, &path)) << c.url;
    // For a refused URL only the return value counts, and the outputs are not looked at.
    if (!c.ok) continue;
    EXPECT_EQ(c.host, host) << c.url;
    EXPECT_EQ(c.port, port) << c.url;
    EXPECT_EQ(c.path, path) << c.url;
  }
}
