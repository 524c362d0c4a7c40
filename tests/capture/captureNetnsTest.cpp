// The capture hosts on live traffic: two network namespaces joined by a veth pair, the host
// running in one of them, known UDP datagrams over IPv4 and IPv6 sent both ways; the stored
// totals must equal the bytes the kernel counted on the interface. Needs root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shared/src/db.h"
#include "tests/krdb/processRun.h"
#include "tests/support/testDb.h"
#include "tests/support/testTime.h"

namespace {

using namespace std::chrono_literals;

int run(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()); }

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

struct Endpoint {
  const char* v4Lan;
  const char* v6Lan;
  const char* v4Net;  // outside the private ranges, so the Internet filters count it
  const char* v6Net;
  const char* mac;
};
const Endpoint sideA = {"10.201.0.1", "fd20::1", "198.18.0.1", "2001:db8:20::1",
                        "02:00:00:20:00:0a"};
const Endpoint sideB = {"10.201.0.2", "fd20::2", "198.18.0.2", "2001:db8:20::2",
                        "02:00:00:20:00:0b"};
// A second pair that comes and goes while the capture runs: vc in A, vd in B.
const Endpoint sideC = {"10.202.0.1", "fd30::1", "203.0.113.1", "2001:db8:30::1",
                        "02:00:00:30:00:0c"};
const Endpoint sideD = {"10.202.0.2", "fd30::2", "203.0.113.2", "2001:db8:30::2",
                        "02:00:00:30:00:0d"};
// Addresses va gains for a while.
const char* const extraV4 = "198.18.0.11";
const char* const extraV6 = "2001:db8:20::11";
const int udpPort = 40009;

// Namespaces A (capture, device va) and B (device vb) with fixed addresses and permanent
// neighbour entries, so no ARP, neighbour discovery or autoconfiguration adds packets of its own.
class NetnsPair {
 public:
  NetnsPair() {
    std::string id = std::to_string(getpid());
    a_ = "kvcap" + id + "a";
    b_ = "kvcap" + id + "b";
  }
  ~NetnsPair() {
    run("ip netns del " + a_);
    run("ip netns del " + b_);
  }
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  // 1 when made, 0 when namespaces cannot be made here, -1 when a later step failed (failed).
  int make() {
    if (run("ip netns add " + a_) != 0 || run("ip netns add " + b_) != 0) return 0;
    std::vector<std::string> steps = {
        "ip link add va address " + std::string(sideA.mac) + " netns " + a_ +
            " type veth peer name vb address " + sideB.mac + " netns " + b_,
        // Devices without addresses, which the engine must leave out.
        "ip -n " + a_ + " link add dm0 type veth peer name dm1",
    };
    configure(steps, a_, "va", sideA, sideB);
    configure(steps, b_, "vb", sideB, sideA);
    for (const char* dev : {"dm0", "dm1"}) {
      steps.push_back("ip -n " + a_ + " link set " + dev + " addrgenmode none");
      steps.push_back("ip -n " + a_ + " link set " + dev + " up");
    }
    // B knows where va's extra addresses live before they exist, so no resolution is needed.
    for (const char* address : {extraV4, extraV6}) {
      steps.push_back("ip -n " + b_ + " neigh add " + address + " lladdr " + sideA.mac +
                      " dev vb nud permanent");
    }
    for (const auto& step : steps) {
      if (run(step) != 0) {
        failed = step;
        return -1;
      }
    }
    return 1;
  }
  // A second veth pair between the namespaces, devA in A and devB in B; 1 when made.
  int addPair(const std::string& devA, const std::string& devB, const Endpoint& inA,
              const Endpoint& inB) {
    std::vector<std::string> steps = {"ip link add " + devA + " address " + inA.mac + " netns " +
                                      a_ + " type veth peer name " + devB + " address " + inB.mac +
                                      " netns " + b_};
    configure(steps, a_, devA, inA, inB);
    configure(steps, b_, devB, inB, inA);
    for (const auto& step : steps) {
      if (run(step) != 0) {
        failed = step;
        return 0;
      }
    }
    return 1;
  }
  std::string failed;
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

  // A socket that lives in the namespace: sockets keep the namespace they were made in.
  static int socketIn(const std::string& ns, int family) {
    int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    int fd = -1;
    if (self >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0) {
      fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      setns(self, CLONE_NEWNET);
    }
    if (self >= 0) close(self);
    if (target >= 0) close(target);
    return fd;
  }

  // rx_bytes, rx_packets, tx_bytes, tx_packets of a device, as the kernel counts them.
  static std::vector<unsigned long long> counters(const std::string& ns, const std::string& dev) {
    std::string dir = "/sys/class/net/" + dev + "/statistics/";
    std::string command = "ip netns exec " + ns + " cat " + dir + "rx_bytes " + dir +
                          "rx_packets " + dir + "tx_bytes " + dir + "tx_packets";
    std::vector<unsigned long long> values;
    FILE* out = popen(command.c_str(), "r");
    unsigned long long value;
    while (out && fscanf(out, "%llu", &value) == 1) values.push_back(value);
    if (out) pclose(out);
    values.resize(4);
    return values;
  }

  // The packet sockets bound to a device in the namespace: the taps each of its packets meets.
  static int packetSockets(const std::string& ns, const std::string& dev) {
    int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    int count = -1;
    if (self >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0) {
      const unsigned index = if_nametoindex(dev.c_str());
      std::ifstream table("/proc/thread-self/net/packet");
      std::string line, field;
      count = 0;
      std::getline(table, line);  // the heading
      while (std::getline(table, line)) {
        std::istringstream fields(line);
        for (int i = 0; i < 5; i++) fields >> field;
        count += field == std::to_string(index);
      }
      setns(self, CLONE_NEWNET);
    }
    if (self >= 0) close(self);
    if (target >= 0) close(target);
    return count;
  }

 private:
  static void configure(std::vector<std::string>& steps, const std::string& ns,
                        const std::string& dev, const Endpoint& self, const Endpoint& peer) {
    std::string ip = "ip -n " + ns + " ";
    // Multicast listener reports still go out when the link comes up; repeating them within
    // milliseconds instead of a second keeps them out of the measured window.
    std::string conf = "net.ipv6.conf." + dev + ".";
    steps.push_back("ip netns exec " + ns + " sysctl -q -w " + conf +
                    "mldv2_unsolicited_report_interval=10 " + conf +
                    "mldv1_unsolicited_report_interval=10");
    steps.push_back(ip + "link set " + dev + " addrgenmode none");
    steps.push_back(ip + "addr add " + self.v4Lan + "/24 dev " + dev);
    steps.push_back(ip + "addr add " + self.v4Net + "/15 dev " + dev);
    steps.push_back(ip + "addr add " + self.v6Lan + "/64 dev " + dev + " nodad");
    steps.push_back(ip + "addr add " + self.v6Net + "/64 dev " + dev + " nodad");
    for (const char* address : {peer.v4Lan, peer.v4Net, peer.v6Lan, peer.v6Net}) {
      steps.push_back(ip + "neigh add " + address + " lladdr " + peer.mac + " dev " + dev +
                      " nud permanent");
    }
    steps.push_back(ip + "link set lo up");
    steps.push_back(ip + "link set " + dev + " up");
  }
  std::string a_;
  std::string b_;
};

// Datagrams of one size from one address to another; frame is what the wire carries.
struct Flow {
  const char* from;
  const char* to;
  int payload;
  int count;
  bool internet;
  int port = udpPort;
  int ip() const { return (strchr(from, ':') ? 40 : 20) + 8 + payload; }
  int frame() const { return 14 + ip(); }
  unsigned long long bytes() const { return static_cast<unsigned long long>(frame()) * count; }
};

// A cgroup of the test's own below the cgroup v2 root; sockets made while the test process is
// in it belong to it for their whole life.
class TestCgroup {
 public:
  explicit TestCgroup(const std::string& name) {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (root_.empty() && std::getline(mounts, line)) {
      size_t dash = line.find(" - cgroup2 ");
      char point[4096];
      if (dash != std::string::npos && sscanf(line.c_str(), "%*s %*s %*s %*s %4095s", point) == 1)
        root_ = point;
    }
    std::string own = readFile("/proc/self/cgroup");
    size_t at = own.find("0::");
    if (root_.empty() || at == std::string::npos) return;
    home_ = root_ + own.substr(at + 3, own.find('\n', at) - at - 3);
    path_ = "/" + name;
    made_ = mkdir((root_ + path_).c_str(), 0755) == 0;
  }
  ~TestCgroup() {
    if (made_) rmdir((root_ + path_).c_str());
  }
  TestCgroup(const TestCgroup&) = delete;
  TestCgroup& operator=(const TestCgroup&) = delete;
  bool made() const { return made_; }
  // Its path below the root, which is its key in the history.
  const std::string& path() const { return path_; }
  void remove() {
    if (made_ && rmdir((root_ + path_).c_str()) == 0) made_ = false;
  }
  template <typename Make>
  int run(Make make) const {
    if (!enter(root_ + path_)) return -1;
    int fd = make();
    enter(home_);
    return fd;
  }

 private:
  static bool enter(const std::string& dir) {
    std::ofstream procs(dir + "/cgroup.procs");
    procs << "0" << std::flush;
    return procs.good();
  }
  std::string root_;
  std::string home_;
  std::string path_;
  bool made_ = false;
};

// Bound sockets of both sides: receivers so no port-unreachable replies arise, senders bound
// to the flow's source address.
class Traffic {
 public:
  explicit Traffic(const NetnsPair& pair) : pair_(pair) {}
  ~Traffic() {
    for (int fd : fds_) close(fd);
  }
  bool listen() {
    for (const std::string* ns : {&pair_.a(), &pair_.b()}) {
      for (int family : {AF_INET, AF_INET6}) {
        int fd = NetnsPair::socketIn(*ns, family);
        if (fd < 0 || !bindTo(fd, family == AF_INET ? "0.0.0.0" : "::", udpPort)) return false;
        fds_.push_back(fd);
      }
    }
    return true;
  }
  // A receiver in namespace A on the port, made while the test process is in the cgroup.
  bool listenIn(const TestCgroup& cgroup, int family, int port) {
    int fd = cgroup.run([&] { return NetnsPair::socketIn(pair_.a(), family); });
    if (fd < 0) return false;
    fds_.push_back(fd);
    return bindTo(fd, family == AF_INET ? "0.0.0.0" : "::", port);
  }
  // The sender is made while the test process is in the cgroup, when one is given.
  bool send(const Flow& flow, const TestCgroup* cgroup = nullptr) {
    const bool fromA = isSideA(flow.from);
    int family = strchr(flow.from, ':') ? AF_INET6 : AF_INET;
    auto make = [&] { return NetnsPair::socketIn(fromA ? pair_.a() : pair_.b(), family); };
    int fd = cgroup ? cgroup->run(make) : make();
    if (fd < 0) return false;
    fds_.push_back(fd);
    if (!bindTo(fd, flow.from, 0)) return false;
    sockaddr_storage to{};
    socklen_t length = address(flow.to, flow.port, &to);
    std::vector<char> payload(flow.payload, 'k');
    for (int i = 0; i < flow.count; i++) {
      if (sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), length) !=
          flow.payload) {
        return false;
      }
      if (i % 50 == 49) std::this_thread::sleep_for(2ms);  // stays well below any ring's limit
    }
    return true;
  }

 private:
  static bool isSideA(const char* address) {
    for (const Endpoint* side : {&sideA, &sideC}) {
      for (const char* own : {side->v4Lan, side->v6Lan, side->v4Net, side->v6Net}) {
        if (strcmp(own, address) == 0) return true;
      }
    }
    return strcmp(address, extraV4) == 0 || strcmp(address, extraV6) == 0;
  }
  static socklen_t address(const char* text, int port, sockaddr_storage* out) {
    if (strchr(text, ':')) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      inet_pton(AF_INET6, text, &v6->sin6_addr);
      return sizeof *v6;
    }
    auto* v4 = reinterpret_cast<sockaddr_in*>(out);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    inet_pton(AF_INET, text, &v4->sin_addr);
    return sizeof *v4;
  }
  static bool bindTo(int fd, const char* text, int port) {
    sockaddr_storage at{};
    socklen_t length = address(text, port, &at);
    int on = 1;
    if (at.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    return bind(fd, reinterpret_cast<sockaddr*>(&at), length) == 0;
  }
  const NetnsPair& pair_;
  std::vector<int> fds_;
};

// One capture host running inside namespace A; killed if a test leaves it running. Without
// bpf, it runs without the capabilities that bpf() asks for, as an unprivileged meter would.
class HostProcess {
 public:
  // faketime, when given, moves the host's wall clock (libfaketime's format).
  HostProcess(const std::string& ns, const char* program, const std::string& output,
              bool withoutBpf, const char* faketime = nullptr) {
    pid_ = fork();
    if (pid_ == 0) {
      if (faketime) exportFakeClock(faketime);
      int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      if (withoutBpf) {
        execlp("ip", "ip", "netns", "exec", ns.c_str(), "setpriv", "--bounding-set",
               "-bpf,-sys_admin,-perfmon", program, static_cast<char*>(nullptr));
      }
      execlp("ip", "ip", "netns", "exec", ns.c_str(), program, static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~HostProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;
  void signal(int number) const { kill(pid_, number); }
  // The kilobytes the host holds in memory, from its status file; -1 when unknown.
  long residentKb() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }
  // The largest resident size the host has had, in kB (ip netns exec runs it in its own place).
  long peakResidentKb() const {
    std::string status = readFile("/proc/" + std::to_string(pid_) + "/status");
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
  }
  // The exit status, -1 when it has not ended within the time, -2 when a signal ended it.
  int waitExit(std::chrono::milliseconds within) {
    for (auto end = std::chrono::steady_clock::now() + within;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
      }
    }
    return -1;
  }

 private:
  pid_t pid_;
};

bool waitForText(const std::string& path, const std::string& part, int times,
                 std::chrono::milliseconds within) {
  for (auto end = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms)) {
    if (countOf(readFile(path), part) >= times) return true;
  }
  return false;
}

// Downloads at A come from B, uploads go to B; each family with a local and an Internet share.
const Flow downloads[] = {
    {sideB.v4Lan, sideA.v4Lan, 100, 300, false},
    {sideB.v6Lan, sideA.v6Lan, 200, 300, false},
    {sideB.v4Net, sideA.v4Net, 300, 200, true},
    {sideB.v6Net, sideA.v6Net, 400, 200, true},
};
const Flow uploads[] = {
    {sideA.v4Lan, sideB.v4Lan, 50, 250, false},
    {sideA.v6Lan, sideB.v6Lan, 60, 250, false},
    {sideA.v4Net, sideB.v4Net, 70, 150, true},
    {sideA.v6Net, sideB.v6Net, 80, 150, true},
};

struct Expected {
  unsigned long long dl = 0, ul = 0, idl = 0, iul = 0;
  unsigned long long dlPackets = 0, ulPackets = 0;
};

Expected expectedTotals() {
  Expected e;
  for (const Flow& f : downloads) {
    e.dl += f.bytes();
    e.dlPackets += f.count;
    if (f.internet) e.idl += f.bytes();
  }
  for (const Flow& f : uploads) {
    e.ul += f.bytes();
    e.ulPackets += f.count;
    if (f.internet) e.iul += f.bytes();
  }
  return e;
}

class CaptureNetnsTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "live capture needs root (network namespaces, raw sockets)";
    int made = pair.make();
    if (made == 0) GTEST_SKIP() << "live capture needs network namespaces (ip netns add failed)";
    ASSERT_EQ(1, made) << "set-up step failed: " << pair.failed;
    log = db.dir() + "/capture.log";
    output = db.dir() + "/capture.out";
    ASSERT_EQ(
        1, db.exec("INSERT INTO config (key, value) VALUES ('cap.logpath', '" + log +
                   "'), ('cap.loglevel', 2);"
                   // A filter that does not compile, one of another host, one without an
                   // expression: none of them may hold up the others or get rows.
                   "INSERT INTO filter (id, desc, name, expr) VALUES "
                   "(5, 'Broken', 'broken', 'dst host {adapter} and and');"
                   "INSERT INTO filter (id, desc, name, expr, host) VALUES "
                   "(6, 'All Downloads', 'dl', 'dst host {adapter}', 'otherpc');"
                   "INSERT INTO filter (id, desc, name, expr) VALUES (7, 'Empty', 'none', NULL);"));
    ASSERT_TRUE(traffic.listen());
  }

  // Starts the host and waits until its handles are open.
  void start(const char* program, bool withoutBpf = false) {
    host = std::make_unique<HostProcess>(pair.a(), program, output, withoutBpf);
    ASSERT_TRUE(waitForText(log, "Adding filter", 5, 10s)) << readFile(log) << readFile(output);
    // The handles open right after their line; one more second and the first pass has run.
    std::this_thread::sleep_for(1500ms);
  }

  void sendAll() {
    for (const Flow& f : downloads) ASSERT_TRUE(traffic.send(f)) << f.from << " -> " << f.to;
    for (const Flow& f : uploads) ASSERT_TRUE(traffic.send(f)) << f.from << " -> " << f.to;
  }

  unsigned long long stored(int filterId) {
    return std::stoull("0" +
                       db.scalar("SELECT SUM(vl) FROM data WHERE fl=" + std::to_string(filterId)));
  }

  TestDb db;
  NetnsPair pair;
  Traffic traffic{pair};
  std::unique_ptr<HostProcess> host;
  std::string log;
  std::string output;
};

// Each backend on the same traffic: both must store exactly what the kernel counted.
class CaptureBackendTest : public CaptureNetnsTest,
                           public testing::WithParamInterface<const char*> {};

TEST_P(CaptureBackendTest, ConsoleHostTotalsEqualKernelCounters) {
  const std::string backend = GetParam();
  ASSERT_EQ(1,
            db.exec("INSERT INTO config (key, value) VALUES ('cap.backend', '" + backend + "');"));
  start(KAVRIN_CAPTURE_PROGRAM);
  auto before = NetnsPair::counters(pair.a(), "va");
  sendAll();
  auto after = NetnsPair::counters(pair.a(), "va");
  // Passes run once a second and the kernel hands a block over within a tenth of one.
  std::this_thread::sleep_for(2500ms);
  host->signal(SIGINT);
  ASSERT_EQ(0, host->waitExit(5s)) << readFile(output);

  Expected e = expectedTotals();
  // The kernel saw exactly these packets and nothing else in the window.
  EXPECT_EQ(e.dl, after[0] - before[0]);
  EXPECT_EQ(e.dlPackets, after[1] - before[1]);
  EXPECT_EQ(e.ul, after[2] - before[2]);
  EXPECT_EQ(e.ulPackets, after[3] - before[3]);
  EXPECT_EQ(after[0] - before[0], stored(1));
  EXPECT_EQ(after[2] - before[2], stored(2));
  EXPECT_EQ(e.idl, stored(3));
  EXPECT_EQ(e.iul, stored(4));
  EXPECT_EQ("0", db.scalar("SELECT COUNT(*) FROM data WHERE fl NOT IN (1, 2, 3, 4) AND fl NOT IN "
                           "(SELECT id FROM filter WHERE expr = '{seen}')"));
  EXPECT_EQ("0", db.scalar("SELECT COUNT(*) FROM data WHERE dr != 1"));
  // The host said what it counted and how: the kernel knows no packet count, the ring does.
  EXPECT_EQ("va " + backend + " 0",
            db.scalar("SELECT group_concat(adapter || ' ' || backend || ' ' || drops) "
                      "FROM captureState"));
  EXPECT_EQ(backend == "kernel" ? "1" : "0", db.scalar("SELECT packets IS NULL FROM captureState"));
  if (backend == "ring") {
    EXPECT_LE(e.dlPackets + e.ulPackets,
              std::stoull("0" + db.scalar("SELECT packets FROM captureState")));
  }

  std::string text = readFile(log);
  // Four stock filters and the broken one on va; the loopback and dm0 get nothing.
  EXPECT_EQ(5, countOf(text, "Adding filter '"));
  EXPECT_EQ(5, countOf(text, "' to device va\r\n"));
  EXPECT_EQ(1, countOf(text, "Unable to compile the packet filter 'dst host "));
  EXPECT_EQ(0, countOf(text, "dropped"));
  EXPECT_EQ(
      1, countOf(text, backend == "kernel" ? "Counting on device va in the kernel\r\n"
                                           : "Counting on device va through the capture ring\r\n"));
  EXPECT_EQ("Kavrin OS 0.8.0\n\nCapturing... (Ctrl-C to abort)\n", readFile(output));
}

INSTANTIATE_TEST_SUITE_P(Backends, CaptureBackendTest, testing::Values("kernel", "ring"));

// What the filters must have stored over a run: the kernel's byte counters of A's devices
// during each burst of traffic, and the Internet share of the bursts.
struct RunTotals {
  unsigned long long rx = 0, tx = 0, idl = 0, iul = 0, v4dl = 0;
};

// Downloads and uploads between one address of A and one of B on each side's device.
std::vector<Flow> flowsBetween(const Endpoint& a, const Endpoint& b, const char* v4,
                               const char* v6) {
  return {
      {b.v4Lan, a.v4Lan, 120, 100, false}, {b.v4Net, v4, 330, 100, true},
      {b.v6Net, v6, 440, 100, true},       {a.v6Lan, b.v6Lan, 70, 100, false},
      {v4, b.v4Net, 90, 100, true},        {v6, b.v6Net, 100, 100, true},
  };
}

class CaptureFollowTest : public CaptureBackendTest {
 protected:
  // Sends the flows and adds what the kernel counted on A's device meanwhile, which must be
  // exactly the flows: nothing else may cross the link during a burst.
  void burst(const std::string& dev, const std::vector<Flow>& flows) {
    auto before = NetnsPair::counters(pair.a(), dev);
    unsigned long long rx = 0, tx = 0;
    for (const Flow& f : flows) {
      ASSERT_TRUE(traffic.send(f)) << f.from << " -> " << f.to;
      bool download = !isOwn(f.from);
      (download ? rx : tx) += f.bytes();
      if (f.internet) (download ? run_.idl : run_.iul) += f.bytes();
      if (download && !strchr(f.from, ':')) run_.v4dl += f.bytes();
    }
    auto after = NetnsPair::counters(pair.a(), dev);
    ASSERT_EQ(rx, after[0] - before[0]) << dev;
    ASSERT_EQ(tx, after[2] - before[2]) << dev;
    run_.rx += rx;
    run_.tx += tx;
  }
  static bool isOwn(const char* address) {
    for (const Endpoint* side : {&sideA, &sideC}) {
      for (const char* own : {side->v4Lan, side->v6Lan, side->v4Net, side->v6Net}) {
        if (strcmp(own, address) == 0) return true;
      }
    }
    return strcmp(address, extraV4) == 0 || strcmp(address, extraV6) == 0;
  }
  void changeAddresses(const char* verb) {
    ASSERT_EQ(0, run("ip -n " + pair.a() + " addr " + verb + " " + extraV4 + "/15 dev va"));
    ASSERT_EQ(0, run("ip -n " + pair.a() + " addr " + verb + " " + extraV6 + "/64 dev va nodad"));
  }
  // The capture takes a change within two seconds; its state row shows it has.
  void awaitLog(const std::string& line, int times) {
    ASSERT_TRUE(waitForText(log, line, times, 3s)) << line << "\n" << readFile(log);
  }
  void awaitStateRows(const std::string& adapters) {
    for (auto end = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
      if (db.scalar("SELECT group_concat(adapter, ' ') FROM captureState") == adapters) return;
    }
    FAIL() << "capture state never became " << adapters << "\n" << readFile(log);
  }
  RunTotals run_;
};

TEST_P(CaptureFollowTest, TotalsFollowAddressesAndDevicesThatComeAndGo) {
  const std::string backend = GetParam();
  ASSERT_EQ(1,
            db.exec("INSERT INTO config (key, value) VALUES ('cap.backend', '" + backend + "');"));
  // A loop the kernel program cannot run, which the kernel backend leaves to the ring: its
  // handle follows the addresses as the kernel's filters do.
  ASSERT_EQ(1, db.exec("INSERT INTO filter (id, desc, name, expr) VALUES "
                       "(9, 'UDP chain in', 'chain4', 'dst host {adapter} and ip protochain 17')"));
  start(KAVRIN_CAPTURE_PROGRAM);
  const std::vector<Flow> onVa = flowsBetween(sideA, sideB, sideA.v4Net, sideA.v6Net);
  burst("va", onVa);

  changeAddresses("add");
  awaitLog("Addresses of device va changed from ", 1);
  burst("va", flowsBetween(sideA, sideB, extraV4, extraV6));
  changeAddresses("del");
  awaitLog("Addresses of device va changed from ", 2);
  burst("va", onVa);

  ASSERT_EQ(1, pair.addPair("vc", "vd", sideC, sideD)) << pair.failed;
  awaitLog("Device vc appeared with addresses ", 1);
  awaitStateRows("va vc");
  burst("vc", flowsBetween(sideC, sideD, sideC.v4Net, sideC.v6Net));
  // Deleted at once: what the capture had not yet read of vc must still be stored.
  ASSERT_EQ(0, run("ip -n " + pair.a() + " link del vc"));
  awaitLog("Device vc is gone; its addresses were ", 1);
  awaitStateRows("va");
  burst("va", onVa);

  std::this_thread::sleep_for(2500ms);
  host->signal(SIGINT);
  ASSERT_EQ(0, host->waitExit(5s)) << readFile(output);
  EXPECT_EQ(run_.rx, stored(1));
  EXPECT_EQ(run_.tx, stored(2));
  EXPECT_EQ(run_.idl, stored(3));
  EXPECT_EQ(run_.iul, stored(4));
  EXPECT_EQ(run_.v4dl, stored(9));
  std::string text = readFile(log);
  // Every filter names the addresses, so each change on va replaced all six; vc got six.
  EXPECT_EQ(6 + 2 * 6 + 6, countOf(text, "Adding filter '")) << text;
  EXPECT_EQ(0, countOf(text, "dropped")) << text;
}

INSTANTIATE_TEST_SUITE_P(Backends, CaptureFollowTest, testing::Values("kernel", "ring"));

// A filter added, one changed and one removed by another program while the capture counts: each
// is taken up within two seconds, the added one counts exactly what the kernel counts from then
// on, the removed one gets no row, and the filter left alone loses and repeats nothing.
TEST_P(CaptureFollowTest, FiltersAddedChangedAndRemovedApplyWhileCounting) {
  const std::string backend = GetParam();
  ASSERT_EQ(1,
            db.exec("INSERT INTO config (key, value) VALUES ('cap.backend', '" + backend + "');"));
  start(KAVRIN_CAPTURE_PROGRAM);
  const std::vector<Flow> flows = flowsBetween(sideA, sideB, sideA.v4Net, sideA.v6Net);
  burst("va", flows);
  const RunTotals first = run_;

  // As the filter store removes a filter: its samples and its row in one transaction.
  ASSERT_EQ(1, db.exec("BEGIN IMMEDIATE;"
                       "INSERT INTO filter (id, desc, name, expr) VALUES "
                       "(9, 'Downloads again', 'dl2', 'dst host {adapter}');"
                       "UPDATE filter SET expr = 'src host {adapter}' WHERE id = 3;"
                       "DELETE FROM data WHERE fl = 2; DELETE FROM filter WHERE id = 2;"
                       // A tool that deletes the seen filter too: the capture makes a new one.
                       "DELETE FROM data WHERE fl = 8; DELETE FROM filter WHERE id = 8;"
                       "COMMIT;"));
  const auto changed = std::chrono::steady_clock::now();
  for (const char* line : {"Filter 'dl2' (id 9) was added: 'dst host {adapter}'",
                           "Filter 'idl' (id 3) changed to 'src host {adapter}'",
                           "Filter 'ul' (id 2) was removed; it is no longer counted"}) {
    ASSERT_TRUE(waitForText(log, line, 1, 2s)) << line << "\n" << readFile(log);
  }
  // The pass that took them up has stored its second once the next one stored its own.
  const std::string seenRows =
      "SELECT COUNT(*) FROM data, filter WHERE fl = filter.id AND "
      "expr = '{seen}'";
  const int seen = std::stoi(db.scalar(seenRows));
  for (int i = 0; i < 100 && std::stoi(db.scalar(seenRows)) < seen + 2; i++)
    std::this_thread::sleep_for(20ms);
  ASSERT_LE(std::chrono::steady_clock::now() - changed, 4s);
  burst("va", flows);

  std::this_thread::sleep_for(2500ms);
  host->signal(SIGINT);
  ASSERT_EQ(0, host->waitExit(5s)) << readFile(output);
  EXPECT_EQ(run_.rx, stored(1));
  EXPECT_EQ(run_.rx - first.rx, stored(9));
  EXPECT_EQ(first.idl + run_.tx - first.tx, stored(3));
  EXPECT_EQ(run_.iul, stored(4));
  EXPECT_EQ("0", db.scalar("SELECT COUNT(*) FROM data WHERE fl IN (2, 8)"));
  EXPECT_EQ("0", db.scalar("SELECT COUNT(*) FROM data WHERE fl NOT IN (SELECT id FROM filter)"));
  std::string text = readFile(log);
  // The new text on va for the added and the changed filter, and nothing for the others.
  EXPECT_EQ(5 + 2, countOf(text, "Adding filter '")) << text;
  EXPECT_EQ(0, countOf(text, "dropped")) << text;
}

// More filters added than the kernel counter has room for: the counter is opened anew with
// more slots, and every filter, old and new, counts exactly what the kernel counted.
TEST_F(CaptureNetnsTest, FiltersAddedPastTheKernelCountersRoomAllCount) {
  ASSERT_EQ(1, db.exec("INSERT INTO config (key, value) VALUES ('cap.backend', 'kernel');"));
  start(KAVRIN_CAPTURE_PROGRAM);
  const int added = 20;
  std::string sql = "BEGIN;";
  for (int id = 100; id < 100 + added; id++) {
    sql += "INSERT INTO filter (id, desc, name, expr) VALUES (" + std::to_string(id) +
           ", 'More', 'more" + std::to_string(id) + "', 'dst host {adapter}');";
  }
  ASSERT_EQ(1, db.exec(sql + "COMMIT;"));
  const std::string last = "Filter 'more" + std::to_string(100 + added - 1) + "' (id " +
                           std::to_string(100 + added - 1) + ") was added";
  ASSERT_TRUE(waitForText(log, last, 1, 2s)) << readFile(log);
  ASSERT_TRUE(waitForText(log, "Counting on device va in the kernel", 2, 2s)) << readFile(log);
  auto before = NetnsPair::counters(pair.a(), "va");
  sendAll();
  auto after = NetnsPair::counters(pair.a(), "va");
  std::this_thread::sleep_for(2500ms);
  host->signal(SIGINT);
  ASSERT_EQ(0, host->waitExit(5s)) << readFile(output);
  EXPECT_EQ(after[0] - before[0], stored(1));
  for (int id = 100; id < 100 + added; id++) EXPECT_EQ(after[0] - before[0], stored(id)) << id;
}

// The capture's largest resident size with its filters in the kernel: about 12 MB, where one
// ring per filter takes 4 MB each; the sanitizer's shadow memory comes on top.
#if defined(__SANITIZE_ADDRESS__)
const long peakBoundKb = 128 * 1024;
#else
const long peakBoundKb = 32 * 1024;
#endif

// 3,000 filter adds through krdb while the capture counts: the store takes them up to the cap
// and refuses the rest with the reason; rows added past the cap behind the store's back (as a
// database from before the cap holds them) are said once and not counted. The capture counts
// every filter up to the cap in the kernel, exactly, and its memory stays that of a few rings,
// where one ring per filter would take 4 MB each.
TEST_F(CaptureNetnsTest, FilterAddsPastTheCapAreRefusedAndTheCaptureStaysSmall) {
  // The sanitizer build holds up to 256 MB of freed memory back to catch late uses; the bound is
  // about what the capture itself keeps.
  const std::string sanitizer = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
  if (!sanitizer.empty()) setenv("ASAN_OPTIONS", (sanitizer + ":quarantine_size_mb=16").c_str(), 1);
  start(KAVRIN_CAPTURE_PROGRAM);
  if (!sanitizer.empty()) setenv("ASAN_OPTIONS", sanitizer.c_str(), 1);
  // The fixture's own filters: the four stock ones, the broken one and the empty one.
  const int cap = 256, own = 6, adds = 3000;
  // Four krdb processes at once: their adds meet at the store's cap check, which must still
  // hold exactly.
  std::atomic<int> accepted{0}, refused{0};
  std::vector<std::thread> adders;
  for (int first = 0; first < 4; first++) {
    adders.emplace_back([&, first] {
      for (int i = first; i < adds; i += 4) {
        std::string n = std::to_string(i);
        ProcessResult r =
            runProgram(KRDB_PROGRAM, {"addfilter", "m" + n, "Many " + n,
                                      i % 2 ? "src host {adapter}" : "dst host {adapter}"});
        if (r.status == 0) {
          accepted++;
        } else if (r.out.find("Error - this computer already has 256 filters, the most that "
                              "cap.max_filters allows - remove a filter or raise "
                              "cap.max_filters first.") != std::string::npos) {
          refused++;
        }
      }
    });
  }
  for (std::thread& t : adders) t.join();
  EXPECT_EQ(cap - own, accepted);
  EXPECT_EQ(adds - accepted, refused);
  std::string sql = "BEGIN;";
  for (int id = 5000; id < 5020; id++) {
    sql += "INSERT INTO filter (id, desc, name, expr) VALUES (" + std::to_string(id) +
           ", 'Old', 'old" + std::to_string(id) + "', 'dst host {adapter}');";
  }
  ASSERT_EQ(1, db.exec(sql + "COMMIT;"));
  ASSERT_TRUE(waitForText(log, "Filter 'old5019' (id 5019) was added", 1, 5s)) << readFile(log);
  // The store counts the filter without an expression towards the cap; the capture has nothing
  // to count for it, so the first of the old rows still fits.
  const std::string over =
      "Only the first 256 filters are counted (cap.max_filters); 19 more are stored but not "
      "counted";
  ASSERT_TRUE(waitForText(log, over, 1, 2s)) << readFile(log);

  // Every filter the store took, counted from the first datagram on.
  const std::string seenRows =
      "SELECT COUNT(*) FROM data, filter WHERE fl = filter.id AND expr = '{seen}'";
  const int seen = std::stoi(db.scalar(seenRows));
  for (int i = 0; i < 200 && std::stoi(db.scalar(seenRows)) < seen + 2; i++)
    std::this_thread::sleep_for(20ms);
  auto before = NetnsPair::counters(pair.a(), "va");
  sendAll();
  auto after = NetnsPair::counters(pair.a(), "va");
  const unsigned long long rx = after[0] - before[0], tx = after[2] - before[2];
  const std::string added =
      "SELECT COUNT(*) FROM filter WHERE name LIKE 'm%' AND (SELECT "
      "COALESCE(SUM(vl), 0) FROM data WHERE fl = filter.id) = CASE WHEN "
      "expr LIKE 'dst%' THEN " +
      std::to_string(rx) + " ELSE " + std::to_string(tx) + " END";
  for (int i = 0; i < 250 && std::stoi(db.scalar(added)) < accepted; i++)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(std::to_string(accepted.load()), db.scalar(added));
  EXPECT_EQ(rx, stored(1));
  EXPECT_EQ("5000", db.scalar("SELECT group_concat(DISTINCT fl) FROM data WHERE fl >= 5000"));
  const long peakKb = host->peakResidentKb();
  EXPECT_GT(peakKb, 0);
  EXPECT_LT(peakKb, peakBoundKb) << "kB at the peak";
  host->signal(SIGINT);
  ASSERT_EQ(0, host->waitExit(5s)) << readFile(output);
  const std::string text = readFile(log);
  EXPECT_EQ(1, countOf(text, over));
  EXPECT_EQ(0, countOf(text, "through the capture ring"));
}

TEST_F(CaptureNetnsTest, KernelBackendRefusedLeavesTheDeviceUncounted) {
  ASSERT_EQ(1, db.exec("INSERT INTO config (key, value) VALUES ('cap.backend', 'kernel');"));
  start(KAVRIN_CAPTURE_PROGRAM, true);
  sendAll();
  std::this_thread::sleep_for(1500ms);
  host->signal(SIGINT);
  ASSERT_EQ(0, host->waitExit(5s)) << readFile(output);
  EXPECT_EQ("0", db.scalar("SELECT COUNT(*) FROM data"));
  EXPECT_EQ(1, countOf(readFile(log),
                       "Unable to count on device va in the kernel; it is not counted\r\n"));
}

TEST_F(CaptureNetnsTest, CountsThroughTheRingWhenTheKernelRefusesBpf) {
  start(KAVRIN_CAPTURE_PROGRAM, true);
  sendAll();
  std::this_thread::sleep_for(2500ms);
  host->signal(SIGINT);
  ASSERT_EQ(0, host->waitExit(5s)) << readFile(output);

  Expected e = expectedTotals();
  EXPECT_EQ(e.dl, stored(1));
  EXPECT_EQ(e.ul, stored(2));
  EXPECT_EQ(e.idl, stored(3));
  EXPECT_EQ(e.iul, stored(4));
  std::string text = readFile(log);
  EXPECT_EQ(1, countOf(text, "Unable to count in the kernel on device va: "));
  EXPECT_EQ(1, countOf(text, "Counting on device va through the capture ring\r\n"));
}

// A filter the kernel program cannot run (protochain compiles to a loop) is counted through the
// ring for itself alone, on auto and on an explicit kernel backend alike, while the others stay
// in the kernel. Only the explicit kernel backend tells it as an error: the log level is 3.
class CaptureLoopFilterTest : public CaptureBackendTest {};

TEST_P(CaptureLoopFilterTest, ProtochainCountsWhatIpAndUdpCounts) {
  const std::string backend = GetParam();
  ASSERT_EQ(1, db.exec("UPDATE config SET value = 3 WHERE key = 'cap.loglevel';"
                       "INSERT INTO config (key, value) VALUES ('cap.backend', '" +
                       backend +
                       "');"
                       "INSERT INTO filter (id, desc, name, expr) VALUES "
                       "(8, 'UDP', 'udp4', 'ip and udp'), (9, 'UDP chain', 'chain4', "
                       "'ip protochain 17');"));
  host = std::make_unique<HostProcess>(pair.a(), KAVRIN_CAPTURE_PROGRAM, output, false);
  // The capture tells its filters once every handle is open.
  for (auto end = std::chrono::steady_clock::now() + 10s;
       db.scalar("SELECT COUNT(*) FROM captureFilterState") != "6";
       std::this_thread::sleep_for(50ms)) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << readFile(log) << readFile(output);
  }
  sendAll();
  std::this_thread::sleep_for(2500ms);
  host->signal(SIGINT);
  ASSERT_EQ(0, host->waitExit(5s)) << readFile(output);

  unsigned long long v4 = 0;
  for (const auto* flows : {&downloads, &uploads}) {
    for (const Flow& f : *flows) v4 += strchr(f.from, ':') ? 0 : f.bytes();
  }
  Expected e = expectedTotals();
  EXPECT_EQ(v4, stored(8));
  EXPECT_EQ(v4, stored(9));
  EXPECT_EQ(e.dl, stored(1));
  EXPECT_EQ(e.iul, stored(4));
  EXPECT_EQ("1 kernel, 2 kernel, 3 kernel, 4 kernel, 8 kernel, 9 ring",
            db.scalar("SELECT group_concat(filter || ' ' || backend, ', ') FROM (SELECT * FROM "
                      "captureFilterState WHERE adapter = 'va' ORDER BY filter)"));
  EXPECT_EQ("kernel 0", db.scalar("SELECT backend || ' ' || drops FROM captureState"));
  std::string text = readFile(log);
  EXPECT_EQ(backend == "kernel" ? 1 : 0,
            countOf(text,
                    " CAPTURE The kernel cannot run the packet filter 'ip protochain 17'; it is "
                    "counted on device va through the capture ring\r\n"))
      << text;
  EXPECT_EQ(0, countOf(text, "dropped"));
  // The capture library says the kernel refused the loop too, then runs it in user space.
  EXPECT_EQ(
      "Kavrin OS 0.8.0\n\nCapturing... (Ctrl-C to abort)\n"
      "Warning: Kernel filter failed: Invalid argument\n",
      readFile(output));
}

INSTANTIATE_TEST_SUITE_P(Backends, CaptureLoopFilterTest, testing::Values("auto", "kernel"));

// Rings of their own cost 4 MB each: past four on one device, a filter the kernel program
// cannot run is not counted, and the log says which.
TEST_F(CaptureNetnsTest, AtMostFourFiltersCountThroughRingsOfTheirOwn) {
  std::string sql = "INSERT INTO filter (id, desc, name, expr) VALUES ";
  for (int id = 20; id < 26; id++) {
    sql += std::string(id > 20 ? ", " : "") + "(" + std::to_string(id) + ", 'Loop', 'loop" +
           std::to_string(id) + "', 'ip protochain " + std::to_string(id - 3) + "')";
  }
  ASSERT_EQ(1, db.exec(sql + ";"));
  host = std::make_unique<HostProcess>(pair.a(), KAVRIN_CAPTURE_PROGRAM, output, false);
  const std::string notCounted =
      "and device va counts the most filters through capture rings already; it is not counted";
  ASSERT_TRUE(waitForText(log, notCounted, 2, 10s)) << readFile(log);
  for (auto end = std::chrono::steady_clock::now() + 10s;
       db.scalar("SELECT COUNT(*) FROM captureFilterState") != "8";
       std::this_thread::sleep_for(50ms)) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << readFile(log) << readFile(output);
  }
  EXPECT_EQ("1 kernel, 2 kernel, 3 kernel, 4 kernel, 20 ring, 21 ring, 22 ring, 23 ring",
            db.scalar("SELECT group_concat(filter || ' ' || backend, ', ') FROM (SELECT * FROM "
                      "captureFilterState WHERE adapter = 'va' ORDER BY filter)"));
  host->signal(SIGINT);
  ASSERT_EQ(0, host->waitExit(5s)) << readFile(output);
  const std::string text = readFile(log);
  EXPECT_EQ(1, countOf(text, "packet filter 'ip protochain 20'; it is counted on device va"));
  EXPECT_EQ(1, countOf(text, "packet filter 'ip protochain 21' " + notCounted)) << text;
  EXPECT_EQ(1, countOf(text, "packet filter 'ip protochain 22' " + notCounted)) << text;
}

// Inserts fail while test.refuse is 1, through a trigger in the test's copy of the schema.
const char* const refuseInserts =
    "INSERT INTO config (key, value) VALUES ('test.refuse', 1);"
    "CREATE TRIGGER refuse BEFORE INSERT ON data "
    "WHEN (SELECT value FROM config WHERE key = 'test.refuse') = 1 "
    "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;";

TEST_F(CaptureNetnsTest, ServiceKeepsCountsOfFailedInsertsAndStopsCleanly) {
  ASSERT_EQ(1, db.exec(refuseInserts));
  start(KAVRIN_CAPTURE_SERVICE_PROGRAM);
  sendAll();
  // Each pass tries the same held samples again, so the log folds the repeated line.
  ASSERT_TRUE(waitForText(log, "doInsert() failed", 1, 5s)) << readFile(log);
  sendAll();
  ASSERT_EQ(1, db.exec("UPDATE config SET value = 0 WHERE key = 'test.refuse'"));
  sendAll();
  std::this_thread::sleep_for(2500ms);
  host->signal(SIGTERM);
  ASSERT_EQ(0, host->waitExit(5s)) << readFile(output);

  Expected e = expectedTotals();
  EXPECT_EQ(3 * e.dl, stored(1));
  EXPECT_EQ(3 * e.ul, stored(2));
  EXPECT_EQ(3 * e.idl, stored(3));
  EXPECT_EQ(3 * e.iul, stored(4));
  // By default the kernel counts where it allows.
  EXPECT_EQ(1, countOf(readFile(log), "Counting on device va in the kernel\r\n"));
  EXPECT_EQ("", readFile(output));
}

// The database's files become immutable (which binds root too) while the service counts. A
// store into the mapped log index of such a file ends the program with SIGBUS, so the service
// must see it before it touches them: it says so, keeps counting, and once the files can be
// written again stores every byte it counted meanwhile.
TEST_F(CaptureNetnsTest, ServiceWaitsOutImmutableFilesAndStoresWhatItCounted) {
  auto freeze = [&](const char* flag) {
    std::string files;
    for (const char* end : {"", "-wal", "-shm"}) files += " '" + db.path() + end + "'";
    return system(("chattr " + std::string(flag) + files + " 2>/dev/null").c_str()) == 0;
  };
  start(KAVRIN_CAPTURE_SERVICE_PROGRAM);
  ASSERT_TRUE(waitForText(log, "Adding filter", 5, 10s)) << readFile(log) << readFile(output);
  std::this_thread::sleep_for(1500ms);
  if (!freeze("+i")) {
    freeze("-i");
    GTEST_SKIP() << "chattr is missing or the file system has no immutable files";
  }
  sendAll();
  const bool told = waitForText(log, "cannot be written", 1, 5s);
  sendAll();
  const int exitedWhileFrozen = host->waitExit(2500ms);
  freeze("-i");
  ASSERT_TRUE(told) << readFile(log);
  ASSERT_EQ(-1, exitedWhileFrozen) << readFile(output);
  ASSERT_TRUE(waitForText(log, "can be written again", 1, 5s)) << readFile(log);
  sendAll();
  std::this_thread::sleep_for(2500ms);
  host->signal(SIGTERM);
  ASSERT_EQ(0, host->waitExit(5s)) << readFile(output);

  Expected e = expectedTotals();
  EXPECT_EQ(3 * e.dl, stored(1));
  EXPECT_EQ(3 * e.ul, stored(2));
}

// Another connection holds the write lock of each host's database for 45 seconds, past the
// 30-second busy timeout, while traffic goes on. The console host and the service run side by
// side on the same traffic: both keep counting, say once that they wait and once that they are
// done, and then hold every byte the kernel counted and every second they counted. The console
// host counts in the kernel, the service through the capture ring, which the waits must drain.
TEST_F(CaptureNetnsTest, BothHostsLoseNoByteWhileAnotherProgramHoldsTheWriteLock) {
  const auto lockHeld = std::chrono::seconds(BUSY_WAIT_MS / 1000 + 15);
  TestDb serviceDb;
  const std::string serviceLog = serviceDb.dir() + "/capture.log";
  const std::vector<std::string> logs = {log, serviceLog};
  ASSERT_EQ(1, serviceDb.exec("INSERT INTO config (key, value) VALUES ('cap.logpath', '" +
                              serviceLog + "'), ('cap.loglevel', 2), ('cap.backend', 'ring');"));
  ASSERT_EQ(1, db.exec("INSERT INTO config (key, value) VALUES ('cap.backend', 'kernel');"));
  setenv("KAVRIN_DB", serviceDb.path().c_str(), 1);
  HostProcess service(pair.a(), KAVRIN_CAPTURE_SERVICE_PROGRAM, serviceDb.dir() + "/out", false);
  setenv("KAVRIN_DB", db.path().c_str(), 1);
  start(KAVRIN_CAPTURE_PROGRAM);
  ASSERT_TRUE(waitForText(serviceLog, "Counting on device va through the capture ring", 1, 10s))
      << readFile(serviceLog);
  std::this_thread::sleep_for(1500ms);

  const auto before = NetnsPair::counters(pair.a(), "va");
  sendAll();
  const char* const waiting = "The database is busy: another program holds its write lock.";
  const char* const done = "The database can be written again after ";
  {
    LockHolder console(db.path());
    LockHolder other(serviceDb.path());
    const int lockedAt = static_cast<int>(time(nullptr));
    for (const std::string& path : logs)
      ASSERT_TRUE(waitForText(path, waiting, 1, 3s)) << readFile(path);
    const auto end = std::chrono::steady_clock::now() + lockHeld;
    while (std::chrono::steady_clock::now() < end) {
      sendAll();
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          5s, end - std::chrono::steady_clock::now()));
    }
    EXPECT_EQ(-1, host->waitExit(0ms)) << readFile(log);
    EXPECT_EQ(-1, service.waitExit(0ms)) << readFile(serviceLog);
    EXPECT_EQ("0", db.scalar("SELECT COUNT(*) FROM data WHERE ts > " + std::to_string(lockedAt)));
  }
  for (const std::string& path : logs)
    ASSERT_TRUE(waitForText(path, done, 1, 3s)) << readFile(path);
  sendAll();
  const auto after = NetnsPair::counters(pair.a(), "va");
  std::this_thread::sleep_for(2500ms);
  host->signal(SIGINT);
  service.signal(SIGTERM);
  ASSERT_EQ(0, host->waitExit(5s)) << readFile(output);
  ASSERT_EQ(0, service.waitExit(5s)) << readFile(serviceLog);

  const std::string seen =
      "SELECT SUM(vl) FROM data, filter WHERE fl = filter.id AND expr = '{seen}'";
  for (const TestDb* d : {&db, &serviceDb}) {
    const std::string& path = d == &db ? log : serviceLog;
    const std::string text = readFile(path);
    auto stored = [d](int fl) {
      return std::stoull("0" +
                         d->scalar("SELECT SUM(vl) FROM data WHERE fl=" + std::to_string(fl)));
    };
    EXPECT_EQ(after[0] - before[0], stored(1)) << path;
    EXPECT_EQ(after[2] - before[2], stored(2)) << path;
    EXPECT_EQ(1, countOf(text, waiting)) << text;
    EXPECT_EQ(1, countOf(text, done)) << text;
    EXPECT_EQ(0, countOf(text, "doInsert() failed")) << text;
    // Every second from the first pass to the last was counted, the locked ones too.
    const std::string span = d->scalar(
        "SELECT MAX(ts) - MIN(ts) + 1 FROM data, filter WHERE "
        "fl = filter.id AND expr = '{seen}'");
    EXPECT_EQ(span, d->scalar(seen)) << path;
    EXPECT_LT(lockHeld.count(), std::stoi(span)) << path;
  }
}

// From 2038-01-19 03:13:55 UTC for 30 seconds, across 03:14:07, the last second of 32 bits: every
// byte the kernel counted is stored, every second is recorded as counted, the rows lie on both
// sides of 2^31 seconds, and the host's memory stays flat.
TEST_F(CaptureNetnsTest, CountsExactlyPastTheLastSecondOf32Bits) {
  const std::string clock = "+" + std::to_string(2147483635LL - time(nullptr)) + "s";
  // The sanitizer build holds up to 256 MB of freed memory back to catch late uses; held to a
  // little, what stays is about what the capture itself keeps.
  const std::string sanitizer = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
  if (!sanitizer.empty()) setenv("ASAN_OPTIONS", (sanitizer + ":quarantine_size_mb=4").c_str(), 1);
  host =
      std::make_unique<HostProcess>(pair.a(), KAVRIN_CAPTURE_PROGRAM, output, false, clock.c_str());
  if (!sanitizer.empty()) setenv("ASAN_OPTIONS", sanitizer.c_str(), 1);
  ASSERT_TRUE(waitForText(log, "Adding filter", 5, 10s)) << readFile(log) << readFile(output);
  std::this_thread::sleep_for(1500ms);
  auto before = NetnsPair::counters(pair.a(), "va");
  long startKb = 0;
  for (int second = 0; second < 30; second++) {
    auto next = std::chrono::steady_clock::now() + 1s;
    sendAll();
    if (second == 5) startKb = host->residentKb();
    std::this_thread::sleep_until(next);
  }
  const long endKb = host->residentKb();
  auto after = NetnsPair::counters(pair.a(), "va");
  std::this_thread::sleep_for(2500ms);
  host->signal(SIGINT);
  ASSERT_EQ(0, host->waitExit(5s)) << readFile(output);

  EXPECT_EQ(after[0] - before[0], stored(1));
  EXPECT_EQ(after[2] - before[2], stored(2));
  EXPECT_EQ(expectedTotals().idl * 30, stored(3));
  EXPECT_EQ("1 1",
            db.scalar("SELECT (MIN(ts) <= 2147483647) || ' ' || (MAX(ts) > 2147483667) FROM data"));
  const std::string seen =
      "FROM data, filter WHERE fl = filter.id AND expr = '{seen}' AND host IS NULL";
  EXPECT_EQ(db.scalar("SELECT MAX(ts) - MIN(ts) + 1 " + seen), db.scalar("SELECT SUM(vl) " + seen));
  EXPECT_EQ("0", db.scalar("SELECT COUNT(*) FROM data WHERE ts < 2147483000 OR ts > 2147483800"));
  EXPECT_EQ(0, countOf(readFile(log), "The clock reads a time outside"));
  EXPECT_GT(startKb, 0);
  // A pass that looped on a boundary took gigabytes; the sanitizer's quarantine takes a few MB.
  EXPECT_LT(endKb, startKb + 16384) << startKb;
}

TEST_F(CaptureNetnsTest, ConsoleHostStopsWithStatusOneAfterAFailedInsert) {
  ASSERT_EQ(1, db.exec(refuseInserts));
  start(KAVRIN_CAPTURE_PROGRAM);
  sendAll();
  EXPECT_EQ(1, host->waitExit(5s)) << readFile(log);
  EXPECT_EQ(1, countOf(readFile(log), "doInsert() failed"));
}

// Each direction's bytes of the history of one kind: all keys, or the one given.
std::pair<unsigned long long, unsigned long long> whoSums(const TestDb& db, int kind,
                                                          const std::string& key = "") {
  std::string where = " FROM who WHERE kind=" + std::to_string(kind) +
                      (key.empty() ? "" : " AND key='" + key + "'");
  return {std::stoull("0" + db.scalar("SELECT SUM(down)" + where)),
          std::stoull("0" + db.scalar("SELECT SUM(up)" + where))};
}

unsigned long long ipBytes(const std::vector<Flow>& flows) {
  unsigned long long sum = 0;
  for (const Flow& f : flows) sum += static_cast<unsigned long long>(f.ip()) * f.count;
  return sum;
}

// A TCP stream of the bytes from A's address to a listener at B's, made in the cgroup; 1 when
// every byte arrived.
bool streamFrom(const NetnsPair& pair, const TestCgroup& cgroup, const char* from, const char* to,
                int bytes) {
  auto tcpIn = [](const std::string& ns) {
    int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    int fd = -1;
    if (setns(target, CLONE_NEWNET) == 0) {
      fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      setns(self, CLONE_NEWNET);
    }
    close(self);
    close(target);
    return fd;
  };
  sockaddr_in6 at{};
  at.sin6_family = AF_INET6;
  at.sin6_port = htons(40013);
  inet_pton(AF_INET6, to, &at.sin6_addr);
  int listener = tcpIn(pair.b());
  int client = cgroup.run([&] { return tcpIn(pair.a()); });
  sockaddr_in6 self{};
  self.sin6_family = AF_INET6;
  inet_pton(AF_INET6, from, &self.sin6_addr);
  bool ok = listener >= 0 && client >= 0 &&
            bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
            listen(listener, 1) == 0 &&
            bind(client, reinterpret_cast<sockaddr*>(&self), sizeof self) == 0 &&
            connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  int peer = ok ? accept(listener, nullptr, nullptr) : -1;
  std::vector<char> data(static_cast<size_t>(bytes), 't');
  ok = peer >= 0 && send(client, data.data(), data.size(), 0) == bytes;
  shutdown(client, SHUT_WR);
  int got = 0;
  for (ssize_t n; ok && (n = recv(peer, data.data(), data.size(), 0)) > 0;) got += n;
  for (int fd : {peer, client, listener}) {
    if (fd >= 0) close(fd);
  }
  return ok && got == bytes;
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds within) {
  for (auto end = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms)) {
    if (done()) return true;
  }
  return done();
}

// Two applications in cgroups of their own send and receive UDP datagrams, a third a TCP
// stream, the test's own sockets (the root cgroup) some more: each application is stored with
// exactly the IP bytes of its datagrams, each remote host with exactly what it sent and got, and
// applications plus "not attributed", like hosts plus "other hosts", equal the adapter's IP
// bytes. An application whose cgroup is removed while it counts keeps its name and its bytes.
TEST_F(CaptureNetnsTest, ApplicationsAndHostsGetExactlyTheirIpBytes) {
  const std::string id = std::to_string(getpid());
  TestCgroup appA("kvwho" + id + "a"), appB("kvwho" + id + "b"), appC("kvwho" + id + "c");
  if (!appA.made() || !appB.made() || !appC.made()) GTEST_SKIP() << "needs cgroup v2";
  const std::vector<Flow> aUp = {{sideA.v4Net, sideB.v4Net, 300, 200, true},
                                 {sideA.v6Lan, sideB.v6Lan, 100, 150, false}};
  const std::vector<Flow> aDown = {{sideB.v4Net, sideA.v4Net, 500, 120, true, 40011}};
  const std::vector<Flow> bUp = {{sideA.v4Lan, sideB.v4Lan, 700, 80, false}};
  const std::vector<Flow> bDown = {{sideB.v6Lan, sideA.v6Lan, 64, 90, false, 40012}};
  const std::vector<Flow> rootFlows = {{sideA.v4Lan, sideB.v4Lan, 50, 60, false},
                                       {sideB.v4Net, sideA.v4Net, 40, 70, true}};
  ASSERT_TRUE(traffic.listenIn(appA, AF_INET, 40011));
  ASSERT_TRUE(traffic.listenIn(appB, AF_INET6, 40012));
  start(KAVRIN_CAPTURE_PROGRAM);
  ASSERT_EQ(0, countOf(readFile(log), "not counted per")) << readFile(log);
  const auto hostsBefore = whoSums(db, 2);
  const auto appsBefore = whoSums(db, 1);
  const auto before = NetnsPair::counters(pair.a(), "va");

  for (const Flow& f : aUp) ASSERT_TRUE(traffic.send(f, &appA));
  for (const Flow& f : aDown) ASSERT_TRUE(traffic.send(f));
  for (const Flow& f : bUp) ASSERT_TRUE(traffic.send(f, &appB));
  ASSERT_TRUE(waitFor([&] { return whoSums(db, 1, appB.path()).second == ipBytes(bUp); }, 5s));
  // Counting the hosts too, the capture hands each packet to one program on one tap.
  EXPECT_EQ(1, NetnsPair::packetSockets(pair.a(), "va"));
  appB.remove();
  ASSERT_FALSE(appB.made());
  for (const Flow& f : bDown) ASSERT_TRUE(traffic.send(f));
  for (const Flow& f : rootFlows) ASSERT_TRUE(traffic.send(f));
  ASSERT_TRUE(streamFrom(pair, appC, sideA.v6Net, sideB.v6Net, 300000));
  const auto after = NetnsPair::counters(pair.a(), "va");
  // IP bytes: the frames less their Ethernet headers.
  const unsigned long long down = after[0] - before[0] - 14 * (after[1] - before[1]);
  const unsigned long long up = after[2] - before[2] - 14 * (after[3] - before[3]);
  auto hostsSince = [&] {
    auto now = whoSums(db, 2);
    return std::make_pair(now.first - hostsBefore.first, now.second - hostsBefore.second);
  };
  ASSERT_TRUE(waitFor([&] { return hostsSince() == std::make_pair(down, up); }, 5s))
      << hostsSince().first << " " << hostsSince().second << " != " << down << " " << up;
  auto apps = whoSums(db, 1);
  EXPECT_EQ(down, apps.first - appsBefore.first);
  EXPECT_EQ(up, apps.second - appsBefore.second);
  host->signal(SIGINT);
  ASSERT_EQ(0, host->waitExit(5s)) << readFile(output);

  EXPECT_EQ(std::make_pair(ipBytes(aDown), ipBytes(aUp)), whoSums(db, 1, appA.path()));
  EXPECT_EQ(std::make_pair(ipBytes(bDown), ipBytes(bUp)), whoSums(db, 1, appB.path()));
  EXPECT_LT(300000u, whoSums(db, 1, appC.path()).second);
  EXPECT_EQ(appA.path().substr(1) + "," + appB.path().substr(1),
            db.scalar("SELECT group_concat(DISTINCT name) FROM who WHERE kind=1 AND key IN ('" +
                      appA.path() + "', '" + appB.path() + "') ORDER BY key"));
  // The test's own sockets are in the root cgroup, with the kernel's: not attributed.
  const auto unattributed = whoSums(db, 1, "(not attributed)");
  EXPECT_LE(ipBytes({rootFlows[1]}), unattributed.first);
  EXPECT_LE(ipBytes({rootFlows[0]}), unattributed.second);
  // Every host but the TCP stream's, which carries acknowledgements both ways.
  EXPECT_EQ(std::make_pair(ipBytes({aDown[0], rootFlows[1]}), ipBytes({aUp[0]})),
            whoSums(db, 2, sideB.v4Net));
  EXPECT_EQ(std::make_pair(0ull, ipBytes({bUp[0], rootFlows[0]})), whoSums(db, 2, sideB.v4Lan));
  EXPECT_EQ(std::make_pair(ipBytes(bDown), ipBytes({aUp[1]})), whoSums(db, 2, sideB.v6Lan));
}

void putWord(uint8_t* at, unsigned value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}

// The sum of the big-endian 16-bit words of the bytes, an odd last byte as a word's high half.
uint32_t wordSum(const uint8_t* bytes, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i < size; i += 2) sum += (bytes[i] << 8) | (i + 1 < size ? bytes[i + 1] : 0);
  return sum;
}

unsigned internetChecksum(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return ~sum & 0xffff;
}

// The Ethernet frame of the flow's datagram, from B's card to A's, with pad bytes of zeros after
// the IP packet's end, as a card delivers a frame it padded to the least Ethernet length.
std::vector<uint8_t> paddedFrame(const Flow& flow, int pad) {
  const bool v6 = strchr(flow.from, ':') != nullptr;
  const unsigned udpLength = 8 + static_cast<unsigned>(flow.payload);
  std::vector<uint8_t> frame(14 + static_cast<size_t>(flow.ip() + pad), 0);
  for (int half = 0; half < 2; half++) {
    const char* mac = half ? sideB.mac : sideA.mac;
    uint8_t* at = &frame[6 * static_cast<size_t>(half)];
    sscanf(mac, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", at, at + 1, at + 2, at + 3, at + 4, at + 5);
  }
  putWord(&frame[12], v6 ? ETH_P_IPV6 : ETH_P_IP);
  uint8_t* ip = &frame[14];
  uint8_t* udp = ip + (v6 ? 40 : 20);
  // The addresses of the checksum's pseudo-header.
  uint32_t sum = udpLength + IPPROTO_UDP;
  if (v6) {
    ip[0] = 0x60;
    putWord(ip + 4, udpLength);
    ip[6] = IPPROTO_UDP;
    ip[7] = 64;
    inet_pton(AF_INET6, flow.from, ip + 8);
    inet_pton(AF_INET6, flow.to, ip + 24);
    sum += wordSum(ip + 8, 32);
  } else {
    ip[0] = 0x45;
    putWord(ip + 2, 20 + udpLength);
    ip[8] = 64;
    ip[9] = IPPROTO_UDP;
    inet_pton(AF_INET, flow.from, ip + 12);
    inet_pton(AF_INET, flow.to, ip + 16);
    putWord(ip + 10, internetChecksum(wordSum(ip, 20)));
    sum += wordSum(ip + 12, 8);
  }
  putWord(udp, 40010);
  putWord(udp + 2, static_cast<unsigned>(flow.port));
  putWord(udp + 4, udpLength);
  std::fill(udp + 8, udp + udpLength, 'p');
  const unsigned check = internetChecksum(sum + wordSum(udp, udpLength));
  putWord(udp + 6, check ? check : 0xffff);
  return frame;
}

// Sends the flow's datagrams from B's device as whole frames, each with pad bytes after it.
bool sendPadded(const NetnsPair& pair, const Flow& flow, int pad) {
  int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = open(("/var/run/netns/" + pair.b()).c_str(), O_RDONLY | O_CLOEXEC);
  int fd = -1;
  unsigned ifindex = 0;
  if (setns(target, CLONE_NEWNET) == 0) {
    fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);  // protocol 0: it receives nothing
    ifindex = if_nametoindex("vb");
    setns(self, CLONE_NEWNET);
  }
  close(self);
  close(target);
  const std::vector<uint8_t> frame = paddedFrame(flow, pad);
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = static_cast<int>(ifindex);
  to.sll_halen = 6;
  memcpy(to.sll_addr, frame.data(), 6);
  bool ok = fd >= 0 && ifindex > 0;
  for (int i = 0; ok && i < flow.count; i++) {
    ok = sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(frame.size());
    if (i % 50 == 49) std::this_thread::sleep_for(2ms);
  }
  if (fd >= 0) close(fd);
  return ok;
}

// Frames longer than their IP packets, as an Ethernet card delivers the short ones it padded to
// 60 bytes: each remote host and the application that receives them get exactly the datagrams'
// IP bytes (28 + payload over IPv4, 48 + payload over IPv6), and hosts plus other hosts still
// equal the adapter's IP bytes.
TEST_F(CaptureNetnsTest, PaddedFramesCountOnlyTheirIpBytes) {
  TestCgroup app("kvpad" + std::to_string(getpid()));
  if (!app.made()) GTEST_SKIP() << "needs cgroup v2";
  struct Padded {
    Flow flow;
    int pad;
  };
  const Padded sent[] = {
      {{sideB.v4Lan, sideA.v4Lan, 0, 200, false, 40014}, 18},  // an empty datagram in 60 bytes
      {{sideB.v4Net, sideA.v4Net, 5, 150, true, 40014}, 13},
      {{sideB.v4Net, sideA.v4Net, 300, 100, true, 40014}, 4},  // a trailer after a long one
      {{sideB.v6Lan, sideA.v6Lan, 0, 120, false, 40015}, 2},
      {{sideB.v6Net, sideA.v6Net, 100, 80, true, 40015}, 6},
  };
  ASSERT_TRUE(traffic.listenIn(app, AF_INET, 40014));
  ASSERT_TRUE(traffic.listenIn(app, AF_INET6, 40015));
  start(KAVRIN_CAPTURE_PROGRAM);
  ASSERT_EQ(0, countOf(readFile(log), "not counted per")) << readFile(log);
  const auto hostsBefore = whoSums(db, 2);
  const auto before = NetnsPair::counters(pair.a(), "va");
  unsigned long long padding = 0, ip = 0;
  for (const Padded& p : sent) {
    ASSERT_TRUE(sendPadded(pair, p.flow, p.pad)) << p.flow.from << " " << p.flow.payload;
    padding += static_cast<unsigned long long>(p.pad) * p.flow.count;
    ip += ipBytes({p.flow});
  }
  const auto after = NetnsPair::counters(pair.a(), "va");
  const unsigned long long down = after[0] - before[0] - 14 * (after[1] - before[1]) - padding;
  const unsigned long long up = after[2] - before[2] - 14 * (after[3] - before[3]);
  auto hostsSince = [&] {
    auto now = whoSums(db, 2);
    return std::make_pair(now.first - hostsBefore.first, now.second - hostsBefore.second);
  };
  ASSERT_TRUE(waitFor([&] { return whoSums(db, 1, app.path()).first == ip; }, 5s))
      << whoSums(db, 1, app.path()).first << " != " << ip;
  ASSERT_TRUE(waitFor([&] { return hostsSince() == std::make_pair(down, up); }, 5s))
      << hostsSince().first << " " << hostsSince().second << " != " << down << " " << up;
  host->signal(SIGINT);
  ASSERT_EQ(0, host->waitExit(5s)) << readFile(output);

  for (const char* from : {sideB.v4Lan, sideB.v4Net, sideB.v6Lan, sideB.v6Net}) {
    unsigned long long expected = 0;
    for (const Padded& p : sent) expected += strcmp(p.flow.from, from) == 0 ? ipBytes({p.flow}) : 0;
    EXPECT_EQ(std::make_pair(expected, 0ull), whoSums(db, 2, from)) << from;
  }
  EXPECT_EQ(std::make_pair(ip, 0ull), whoSums(db, 1, app.path()));
}

// Datagrams from B to A's receivers, each from a source address of its own, 198.19.x.y: the
// i-th of count from 198.19.(first + i) with a payload of payload bytes.
bool sendFromMany(const NetnsPair& pair, int first, int count, int payload) {
  int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = open(("/var/run/netns/" + pair.b()).c_str(), O_RDONLY | O_CLOEXEC);
  int fd = -1;
  if (setns(target, CLONE_NEWNET) == 0) {
    fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    setns(self, CLONE_NEWNET);
  }
  close(self);
  close(target);
  if (fd < 0) return false;
  std::vector<uint8_t> packet(28 + static_cast<size_t>(payload), 'h');
  packet[0] = 0x45;
  packet[8] = 64;
  packet[9] = IPPROTO_UDP;
  inet_pton(AF_INET, sideA.v4Net, &packet[16]);
  const uint16_t ports[2] = {htons(40010), htons(udpPort)};
  const uint16_t length = htons(static_cast<uint16_t>(8 + payload));
  memcpy(&packet[20], ports, sizeof ports);
  memcpy(&packet[24], &length, sizeof length);
  packet[26] = packet[27] = 0;  // no UDP checksum
  sockaddr_in to{};
  to.sin_family = AF_INET;
  inet_pton(AF_INET, sideA.v4Net, &to.sin_addr);
  bool ok = true;
  for (int i = 0; ok && i < count; i++) {
    const int n = first + i;
    packet[12] = 198;
    packet[13] = 19;
    packet[14] = static_cast<uint8_t>(n >> 8);
    packet[15] = static_cast<uint8_t>(n);
    ok = sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(packet.size());
    if (i % 50 == 49) std::this_thread::sleep_for(1ms);
  }
  close(fd);
  return ok;
}

std::string manyHost(int n) {
  return "198.19." + std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255);
}

// 20,000 remote hosts through a hash of 1,024: the three that sent most are exact, the others
// are partly hosts of their own and partly other hosts, and nothing is lost.
TEST_F(CaptureNetnsTest, HostsTheHashEvictsAreOtherHostsAndNothingIsLost) {
  ASSERT_EQ(1, db.exec("UPDATE config SET value=1024 WHERE key='cap.host_slots'"));
  start(KAVRIN_CAPTURE_PROGRAM);
  const auto hostsBefore = whoSums(db, 2);
  const auto before = NetnsPair::counters(pair.a(), "va");
  for (int heavy = 0; heavy < 3; heavy++) ASSERT_TRUE(sendFromMany(pair, heavy, 1, 1000));
  for (int times = 0; times < 200; times++) ASSERT_TRUE(sendFromMany(pair, 0, 3, 1000));
  ASSERT_TRUE(waitFor([&] { return whoSums(db, 2, manyHost(2)).first == 201 * 1028; }, 5s));
  ASSERT_TRUE(sendFromMany(pair, 1000, 20000, 10));
  const auto after = NetnsPair::counters(pair.a(), "va");
  const unsigned long long down = after[0] - before[0] - 14 * (after[1] - before[1]);
  ASSERT_EQ(201ull * 3 * 1028 + 20000ull * 38, down);
  auto stored = [&] { return whoSums(db, 2).first - hostsBefore.first; };
  ASSERT_TRUE(waitFor([&] { return stored() == down; }, 5s)) << stored() << " != " << down;
  host->signal(SIGINT);
  ASSERT_EQ(0, host->waitExit(5s)) << readFile(output);
  for (int heavy = 0; heavy < 3; heavy++)
    EXPECT_EQ(std::make_pair(201ull * 1028, 0ull), whoSums(db, 2, manyHost(heavy)));
  const auto others = whoSums(db, 2, "(other)");
  EXPECT_LT(0u, others.first);
  EXPECT_EQ(0u, others.first % 38);  // whole datagrams of the light hosts only
  EXPECT_EQ(down, std::stoull(db.scalar("SELECT SUM(down) FROM who WHERE kind=2 AND (key LIKE "
                                        "'198.19.%' OR key='(other)')")));
}

// The capture killed while it counts, then started again: the rows per host are written in the
// same transactions as the samples, so what is stored of one equals what is stored of the other,
// whatever the kill interrupted, and the new capture's counters start from nothing, so no byte
// is stored twice.
TEST_F(CaptureNetnsTest, AKillWhileCountingLosesNoStoredRowAndCountsNothingTwice) {
  const Flow burst = {sideB.v4Net, sideA.v4Net, 200, 400, true};
  start(KAVRIN_CAPTURE_PROGRAM);
  for (int round = 0; round < 6; round++) {
    ASSERT_TRUE(traffic.send(burst));
    if (round == 2) {
      host->signal(SIGKILL);
      ASSERT_EQ(-2, host->waitExit(5s));
      host = std::make_unique<HostProcess>(pair.a(), KAVRIN_CAPTURE_PROGRAM, output, false);
      ASSERT_TRUE(waitForText(log, "Adding filter", 10, 10s)) << readFile(log);
      std::this_thread::sleep_for(1500ms);
    }
  }
  std::this_thread::sleep_for(2500ms);
  host->signal(SIGINT);
  ASSERT_EQ(0, host->waitExit(5s)) << readFile(output);
  // Every download is one of the bursts' datagrams: frames of 242 bytes, 228 of them IP.
  const unsigned long long frames = stored(1);
  const unsigned long long ip = whoSums(db, 2, sideB.v4Net).first;
  EXPECT_EQ(0u, frames % burst.frame());
  EXPECT_EQ(frames / burst.frame() * burst.ip(), ip);
  EXPECT_LE(ip, 6ull * burst.count * burst.ip());
  EXPECT_LE(3ull * burst.count * burst.ip(), ip);  // the three bursts after the restart at least
}

// What the kernel counted since the last read before a stop is stored at the stop: a burst sent
// just before the stop request is stored whole, after one stored while counting.
TEST_F(CaptureNetnsTest, TheBytesCountedJustBeforeAStopAreStored) {
  const Flow burst = {sideB.v4Net, sideA.v4Net, 300, 50, true};
  const unsigned long long ip = static_cast<unsigned long long>(burst.count) * burst.ip();
  start(KAVRIN_CAPTURE_PROGRAM);
  ASSERT_TRUE(traffic.send(burst));
  ASSERT_TRUE(waitFor([&] { return whoSums(db, 2, sideB.v4Net).first == ip; }, 5s));
  ASSERT_TRUE(traffic.send(burst));
  host->signal(SIGINT);
  ASSERT_EQ(0, host->waitExit(5s)) << readFile(output);
  EXPECT_EQ(2 * ip, whoSums(db, 2, sideB.v4Net).first);
}

}  // namespace
