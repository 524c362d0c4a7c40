// Coverage on a live capture: the capture host runs in a network namespace of the test's own,
// stops for 30 seconds and runs again; the stored record must show those 30 seconds as missed,
// keep them through the merging of seconds into minutes, and hand them on through a sync.
// Needs root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shared/src/clientFilter.h"
#include "shared/src/configStore.h"
#include "shared/src/db.h"
#include "shared/src/sql.h"
#include "shared_client/src/clientCoverage.h"
#include "tests/krdb/processRun.h"
#include "tests/krsync/fakePeer.h"
#include "tests/support/testDb.h"
#include "tests/support/testPort.h"
#include "tests/support/testTime.h"

namespace {

using namespace std::chrono_literals;

int run(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()); }

int countOf(const std::string& path, const std::string& part) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  int n = 0;
  for (size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) n++;
  return n;
}

double wallClock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A namespace holding one veth pair, one end with an address for the capture to count on.
class Namespace {
 public:
  Namespace() : name_("kvcov" + std::to_string(getpid())) {}
  ~Namespace() { run("ip netns del " + name_); }
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;
  bool make() {
    if (run("ip netns add " + name_) != 0) return false;
    const std::string ip = "ip -n " + name_ + " ";
    for (const std::string& step :
         {ip + "link add va type veth peer name vb", ip + "addr add 10.209.0.1/24 dev va",
          ip + "link set va up", ip + "link set vb up"}) {
      if (run(step) != 0) return false;
    }
    return true;
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// A program run as a child with its output to a file, its wall clock moved when faketime is given;
// ended by a signal, killed if left running.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, const std::string& output,
                 const std::string& faketime = "") {
    pid_ = fork();
    if (pid_ == 0) {
      if (!faketime.empty()) exportFakeClock(faketime.c_str());
      int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  // Signals the child and waits for its end; its exit status, -1 when it did not end in time.
  int stop(int signal) {
    kill(pid_, signal);
    for (int i = 0; i < 250; i++) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  pid_t pid_;
};

const char* const seenRows =
    "SELECT COUNT(*) FROM data, filter WHERE fl = filter.id AND "
    "expr = '{seen}' AND host IS NULL";

int totalMissing(const CoverageGap* gaps) {
  int sum = 0;
  for (const CoverageGap* g = gaps; g; g = g->next) sum += g->missing;
  return sum;
}

// What the record of one host tells about a span: read through the access layer of this process.
struct Record {
  long long seen;
  double coverage;
  int missing;
  std::vector<std::pair<int, int>> gaps;
};

Record readRecord(int seenFl, int from, int to, int now) {
  Record r{getSeenSeconds(seenFl, from, to), getCoverage(seenFl, from, to, now), 0, {}};
  CoverageGapList gaps(getCoverageGaps(seenFl, from, to, now));
  r.missing = totalMissing(gaps.get());
  for (const CoverageGap* g = gaps.get(); g; g = g->next) r.gaps.emplace_back(g->start, g->end);
  return r;
}

class CoverageNetnsTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "live capture needs root (network namespaces)";
    if (!ns.make()) GTEST_SKIP() << "live capture needs network namespaces (ip netns add failed)";
    ASSERT_EQ(1, peer.exec("INSERT INTO config (key, value) VALUES ('cap.logpath', '" + peer.dir() +
                           "/kavrin.log');"
                           "INSERT INTO config (key, value) VALUES ('cap.loglevel', 2);"
                           "UPDATE config SET value = 100000 WHERE key = 'cap.compress_interval'"));
  }
  // Runs the capture until its record holds more seen rows than before, then a few seconds
  // more, and stops it. The wall-clock times when it began counting (its log says so once the
  // device's counting is set up) and when it had ended.
  std::pair<double, double> captureFor(std::chrono::seconds more) {
    const std::string log = peer.dir() + "/kavrin.log";
    const int told = countOf(log, "Counting on device va");
    const int before = std::stoi(peer.scalar(seenRows));
    Child capture({"ip", "netns", "exec", ns.name(), KAVRIN_CAPTURE_PROGRAM},
                  peer.dir() + "/capture.out");
    for (int i = 0; i < 400 && countOf(log, "Counting on device va") == told; i++) {
      std::this_thread::sleep_for(10ms);
    }
    const double countingFrom = wallClock();
    for (int i = 0; i < 200 && std::stoi(peer.scalar(seenRows)) <= before; i++) {
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(more);
    EXPECT_EQ(0, capture.stop(SIGINT));
    return {countingFrom, wallClock()};
  }
  Namespace ns;
  TestDb peer;
};

TEST_F(CoverageNetnsTest, ThirtySecondStopIsMissedThroughCompressionAndSync) {
  const auto first = captureFor(4s);
  std::this_thread::sleep_for(30s);
  const auto second = captureFor(4s);
  // Not counting from the end of the first run until the second had set its counting up: the
  // 30 seconds stopped and the second start-up.
  const double stopped = second.first - first.second;
  ASSERT_GE(stopped, 30.0);

  openDb();
  const int seenFl = getSeenFilterId(nullptr);
  ASSERT_GT(seenFl, 0);
  const int from = static_cast<int>(getSeenRecordStart(seenFl));
  const int to =
      std::stoi(peer.scalar("SELECT MAX(ts) FROM data WHERE fl = " + std::to_string(seenFl)));
  const int now = to + COVERAGE_LAG;
  const int length = to - from;
  // The record tells that time to within a second, and the coverage is what is left of the span.
  Record live = readRecord(seenFl, from, to, now);
  ASSERT_EQ(1u, live.gaps.size());
  EXPECT_NEAR(stopped, live.missing, 1.0);
  EXPECT_EQ(live.missing, live.gaps[0].second - live.gaps[0].first);
  EXPECT_DOUBLE_EQ(static_cast<double>(length - live.missing) / length, live.coverage);
  EXPECT_NEAR(first.second, live.gaps[0].first, 1.5);
  EXPECT_NEAR(second.first, live.gaps[0].second, 1.5);

  // Seconds merged into minutes: the span's whole minutes count the same seconds, and the
  // stretch stays listed, now with the minutes around it.
  const int minuteFrom = from - from % 60;
  const int minuteTo = to + 60 - to % 60;
  const int later = minuteTo + COVERAGE_LAG;
  Record before = readRecord(seenFl, minuteFrom, minuteTo, later);
  // Only a minute that has ended is merged.
  while (time(nullptr) <= minuteTo) std::this_thread::sleep_for(200ms);
  setConfigIntValue("cap.keep_sec_limit", 0);
  setupDb();
  ASSERT_EQ(1, compressDb());
  ASSERT_NE("0", peer.scalar("SELECT COUNT(*) FROM data WHERE dr = 60 AND fl = " +
                             std::to_string(seenFl)));
  Record merged = readRecord(seenFl, minuteFrom, minuteTo, later);
  EXPECT_EQ(before.seen, merged.seen);
  EXPECT_EQ(live.seen, merged.seen);
  EXPECT_EQ(minuteTo - minuteFrom - merged.seen, merged.missing);
  bool listed = false;
  for (const auto& g : merged.gaps) {
    listed |= g.first <= live.gaps[0].first && live.gaps[0].second <= g.second;
  }
  EXPECT_TRUE(listed);
  closeDb();

  // A sync hands the record on as the peer's own: the same seconds, fraction and stretches.
  int port = freeLoopbackPort();
  ASSERT_EQ(1, peer.exec("UPDATE config SET value = " + std::to_string(port) +
                         " WHERE key = 'web.port'"));
  setenv("KAVRIN_DB", peer.path().c_str(), 1);
  Child web({KAVRINWEB_PROGRAM}, peer.dir() + "/web.out");
  TestDb local;  // KAVRIN_DB names this one from here on
  ProcessResult synced = {};
  for (int i = 0; i < 50; i++) {
    synced = runProgram(KRSYNC_PROGRAM, {"-p", std::to_string(port), "127.0.0.1"});
    if (synced.out.find("new rows") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(0, synced.status) << synced.out << synced.err;
  openDb();
  const int remoteFl = getSeenFilterId("127.0.0.1");
  ASSERT_GT(remoteFl, 0);
  Record copied = readRecord(remoteFl, minuteFrom, minuteTo, later);
  EXPECT_EQ(merged.seen, copied.seen);
  EXPECT_DOUBLE_EQ(merged.coverage, copied.coverage);
  EXPECT_EQ(merged.gaps, copied.gaps);
  closeDb();
  EXPECT_EQ(0, web.stop(SIGTERM));
}

}  // namespace
