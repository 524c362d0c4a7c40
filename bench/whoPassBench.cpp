// The pass's share of who used the traffic, with many applications and remote hosts, in two
// forms interleaved over ROUNDS rounds, each after traffic of its own: the pass that reads both
// kernel counters itself, adds their bytes to the minute's totals and stores the minute's top
// keys and the other share in one transaction; and the pass that only stores, beside the
// reader's read (timed on a thread of its own), its store timed alone and during a read. Beside
// them, writing every key counted as a row of its own: one row per key (the applications and
// hosts, bytes as they sent) in one transaction, into a minute of its own. Run by
// bench/who-bench.sh, which makes the namespaces, the veth va and the database:
//   whoPassBench CGROUP_DIR APPS HOSTS HOST_SLOTS NETNS_OF_VA NETNS_OF_PEER [ROUNDS]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/src/adapter.h"
#include "capture/src/hostCounter.h"
#include "capture/src/who.h"
#include "shared/src/configStore.h"
#include "shared/src/db.h"
#include "shared/src/time.h"
#include "shared/src/whoHistory.h"

namespace {

bool enterNetns(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

bool joinCgroup(const std::string& dir) {
  std::ofstream procs(dir + "/cgroup.procs");
  procs << "0" << std::flush;
  return procs.good();
}

// One socket per application, each in a cgroup of its own, each sending a datagram over va.
std::vector<int> makeApps(const std::string& dir, int apps) {
  std::string home = dir.substr(0, dir.rfind('/'));
  std::ifstream own("/proc/self/cgroup");
  std::string line;
  while (std::getline(own, line))
    if (line.rfind("0::", 0) == 0) home += line.substr(3);
  std::vector<int> fds;
  for (int i = 0; i < apps; i++) {
    std::string cg = dir + "/app" + std::to_string(i);
    mkdir(cg.c_str(), 0755);
    if (!joinCgroup(cg)) break;
    fds.push_back(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    joinCgroup(home);
  }
  return fds;
}

void sendApps(const std::vector<int>& fds) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "198.18.0.2", &to.sin_addr);
  char payload[100] = {};
  for (int fd : fds)
    sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// Datagrams to va from hosts 198.19.x.y, sent from the peer's namespace.
void sendHosts(const char* peerNs, const char* ownNs, int hosts) {
  enterNetns(peerNs);
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  enterNetns(ownNs);
  unsigned char packet[28] = {0x45};
  packet[8] = 64;
  packet[9] = IPPROTO_UDP;
  inet_pton(AF_INET, "198.18.0.1", &packet[16]);
  packet[21] = 9;
  packet[25] = 8;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  inet_pton(AF_INET, "198.18.0.1", &to.sin_addr);
  for (int n = 0; n < hosts; n++) {
    packet[12] = 198;
    packet[13] = 19;
    packet[14] = static_cast<unsigned char>(n >> 8);
    packet[15] = static_cast<unsigned char>(n);
    sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (n % 200 == 199) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  close(fd);
}

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The rows a pass counted, one per key: each application's datagram (128 IP bytes up) and each
// host's (28 IP bytes down).
WhoRow* passRows(int apps, int hosts) {
  WhoRow* list = nullptr;
  for (int n = 0; n < hosts; n++) {
    std::string key = "198.19." + std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255);
    WhoRow* row = allocWhoRow(key.c_str(), nullptr, 28, 0);
    row->next = list;
    list = row;
  }
  for (int n = 0; n < apps; n++) {
    std::string key = "/kvwhobench/app" + std::to_string(n);
    WhoRow* row = allocWhoRow(key.c_str(), key.c_str() + 11, 0, 128);
    row->next = list;
    list = row;
  }
  return list;
}

// Each side starts from an empty log, so neither pays for checkpointing the other's rows.
void checkpoint() { executeSql("PRAGMA wal_checkpoint(TRUNCATE)", nullptr); }

void storeRead(int64_t now) {
  beginTrans(1);
  storeWhoHeld(now);
  commitTrans();
  clearWhoHeld();
}

// The pass that reads the counters: read and added to the minute's totals, then the changed
// rows stored.
void timeReadingPass(const Adapter* va, double* read, double* write) {
  checkpoint();
  const int64_t now = getTime();
  auto start = std::chrono::steady_clock::now();
  countWhoPass(va, now);
  readWhoCounters(now);
  *read = msSince(start);
  start = std::chrono::steady_clock::now();
  storeRead(now);
  *write = msSince(start);
}

// The pass beside a reader: the reader's read of the traffic, then the pass's store of it,
// while the reader reads again when during is set (as it does in some 3 % of the passes).
void timeStoringPass(const Adapter* va, bool during, double* read, double* write) {
  checkpoint();
  const int64_t now = getTime();
  std::thread first([now, read] {
    auto start = std::chrono::steady_clock::now();
    readWhoCounters(now);
    *read = msSince(start);
  });
  first.join();
  std::thread again;
  if (during) again = std::thread([now] { readWhoCounters(now); });
  auto start = std::chrono::steady_clock::now();
  countWhoPass(va, now);
  storeRead(now);
  *write = msSince(start);
  if (!during) return;
  again.join();
  storeRead(now);
}

// What reading the host counter alone costs of the pass's read: a second counter on va counts
// the same packets.
double timeHostRead(HostCounter* counter) {
  WhoRow* rows = nullptr;
  uint64_t down, up, otherDown, otherUp;
  auto start = std::chrono::steady_clock::now();
  readHostCounter(counter, &rows, &down, &up, &otherDown, &otherUp);
  const double ms = msSince(start);
  freeWhoRows(rows);
  return ms;
}

// A row per key counted, upserted into a minute far from the pass's.
double timePerKeyWrite(const WhoRow* rows, int64_t minute) {
  checkpoint();
  auto start = std::chrono::steady_clock::now();
  beginTrans(1);
  addWhoMinute(WHO_HOST, minute, rows);
  commitTrans();
  return msSince(start);
}

std::string minMedian(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  char text[64];
  snprintf(text, sizeof text, "%8.2f %8.2f", v.front(), v[v.size() / 2]);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && argc != 8) {
    fprintf(stderr,
            "usage: whoPassBench CGROUP_DIR APPS HOSTS HOST_SLOTS NETNS NETNS_OF_PEER [ROUNDS]\n");
    return 2;
  }
  const int apps = atoi(argv[2]), hosts = atoi(argv[3]);
  const int rounds = argc == 8 ? std::max(1, atoi(argv[7])) : 5;
  if (!enterNetns(argv[5])) return 1;
  openDb();
  setConfigIntValue("cap.host_slots", atoi(argv[4]));
  ensureWhoTable();
  openWhoCounters();
  Adapter va{};
  va.name = const_cast<char*>("va");
  double read = 0, write = 0;
  timeReadingPass(&va, &read, &write);  // opens the host counter's socket on va
  HostCounter* alone = openHostCounter(atoi(argv[4]));
  if (!alone || !addHostDevice(alone, "va", nullptr)) return 1;
  timeHostRead(alone);
  std::vector<int> fds = makeApps(argv[1], apps);
  WhoRow* rows = passRows(static_cast<int>(fds.size()), hosts);
  const int64_t farMinute = whoMinuteOf(getTime()) + 86400 * 365;
  printf("%zu applications, %d remote hosts, host hash of %s slots, top %d kept; load %s\n",
         fds.size(), hosts, argv[4], readWhoTopItems(), loadAverage().c_str());
  std::vector<double> reads, writes, passes, readerReads, stores, storesDuring, perKey, hostReads;
  auto traffic = [&] {
    sendApps(fds);
    sendHosts(argv[6], argv[5], hosts);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  };
  for (int round = 1; round <= rounds; round++) {
    // The side that goes first alternates, so neither always finds the caches warm.
    for (int side = 0; side < 3; side++) {
      traffic();
      if ((side + round) % 3 == 0) {
        timeReadingPass(&va, &read, &write);
        reads.push_back(read);
        writes.push_back(write);
        passes.push_back(read + write);
      } else {
        const bool during = (side + round) % 3 == 2;
        timeStoringPass(&va, during, &read, &write);
        readerReads.push_back(read);
        (during ? storesDuring : stores).push_back(write);
      }
    }
    perKey.push_back(timePerKeyWrite(rows, farMinute));
    hostReads.push_back(timeHostRead(alone));
    printf(
        "round %d: reading pass %.2f ms (read and add %.2f, store %.2f); storing pass %.2f ms, "
        "%.2f during a read; reader's read %.2f ms; host counter's read %.2f ms; per-key write "
        "%.2f ms\n",
        round, passes.back(), reads.back(), writes.back(), stores.back(), storesDuring.back(),
        readerReads.back(), hostReads.back(), perKey.back());
  }
  printf("ms over %d rounds                   min   median\n", rounds);
  printf("reading pass: read and add    %s\n", minMedian(reads).c_str());
  printf("reading pass: store           %s\n", minMedian(writes).c_str());
  printf("reading pass: whole           %s\n", minMedian(passes).c_str());
  printf("storing pass: whole (store)   %s\n", minMedian(stores).c_str());
  printf("  the same, during a read     %s\n", minMedian(storesDuring).c_str());
  printf("reader: one read and add      %s\n", minMedian(readerReads).c_str());
  printf("host counter's read           %s\n", minMedian(hostReads).c_str());
  printf("per-key write of %5d rows    %s\n", hosts + static_cast<int>(fds.size()),
         minMedian(perKey).c_str());
  printf("load at the end %s\n", loadAverage().c_str());
  freeWhoRows(rows);
  closeHostCounter(alone);
  for (int fd : fds) close(fd);
  closeDb();
  return 0;
}
