// The pass's share of who used the traffic, with many applications and remote hosts: the time
// to read both kernel counters and the time to write their rows in one transaction. Run by
// bench/who-bench.sh, which makes the namespaces, the veth va and the database:
//   whoPassBench CGROUP_DIR APPS HOSTS HOST_SLOTS NETNS_OF_VA NETNS_OF_PEER
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/src/adapter.h"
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
  for (int fd : fds) sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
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
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: whoPassBench CGROUP_DIR APPS HOSTS HOST_SLOTS NETNS NETNS_OF_PEER\n");
    return 2;
  }
  const int apps = atoi(argv[2]), hosts = atoi(argv[3]);
  if (!enterNetns(argv[5])) return 1;
  openDb();
  setConfigIntValue("cap.host_slots", atoi(argv[4]));
  ensureWhoTable();
  startWhoCounting();
  Adapter va{};
  va.name = const_cast<char*>("va");
  countWhoPass(&va, getTime());  // opens the host counter's socket on va
  clearWhoHeld();
  std::vector<int> fds = makeApps(argv[1], apps);
  printf("%zu applications, %d remote hosts, host hash of %s slots\n", fds.size(), hosts, argv[4]);
  for (int round = 1; round <= 3; round++) {
    sendApps(fds);
    sendHosts(argv[6], argv[5], hosts);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int now = getTime();
    auto start = std::chrono::steady_clock::now();
    countWhoPass(&va, now);
    const double read = msSince(start);
    const int rows = whoHeldCount();
    start = std::chrono::steady_clock::now();
    beginTrans(1);
    storeWhoHeld(now);
    commitTrans();
    const double write = msSince(start);
    clearWhoHeld();
    printf("pass %d: read %.2f ms, wrote %d rows in %.2f ms\n", round, read, rows, write);
  }
  for (int fd : fds) close(fd);
  closeDb();
  return 0;
}
