// The in-kernel counter on real traffic: a veth pair between two network namespaces that the
// test makes and removes, UDP datagrams of known sizes over IPv4 and IPv6 in both directions,
// and the counts held against the datagram sizes and the kernel's own interface counters.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <linux/capability.h>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture/src/bpfCounter.h"
#include "shared/src/platform.h"
#include "tests/support/packets.h"

namespace {

int run(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()); }

// Two namespaces joined by a veth pair: "a" (10.200.0.1, fd00:200::1) and "b" (.2, ::2). The
// names carry the process id, so parallel runs do not meet; everything is removed at the end.
class NetnsPair {
 public:
  NetnsPair() {
    std::string id = std::to_string(getpid());
    nsA = "kvbpf-" + id + "-a";
    nsB = "kvbpf-" + id + "-b";
    ifA = "kvb" + id + "a";
    ifB = "kvb" + id + "b";
    // Router solicitations and duplicate address detection stay off, so the link carries
    // little besides the test's own traffic.
    const std::string steps[] = {
        "ip netns add " + nsA,
        "ip netns add " + nsB,
        "ip -n " + nsA + " link add " + ifA + " type veth peer name " + ifB + " netns " + nsB,
        "ip netns exec " + nsA + " sysctl -qw net.ipv6.conf." + ifA + ".router_solicitations=0",
        "ip netns exec " + nsB + " sysctl -qw net.ipv6.conf." + ifB + ".router_solicitations=0",
        "ip -n " + nsA + " addr add 10.200.0.1/24 dev " + ifA,
        "ip -n " + nsB + " addr add 10.200.0.2/24 dev " + ifB,
        "ip -n " + nsA + " addr add fd00:200::1/64 dev " + ifA + " nodad",
        "ip -n " + nsB + " addr add fd00:200::2/64 dev " + ifB + " nodad",
        "ip -n " + nsA + " link set " + ifA + " up",
        "ip -n " + nsB + " link set " + ifB + " up",
    };
    for (const std::string& s : steps) {
      if (run(s) != 0) {
        failed = s;
        return;
      }
    }
  }
  ~NetnsPair() {
    run("ip netns del " + nsA);
    run("ip netns del " + nsB);
  }

  std::string nsA, nsB, ifA, ifB, failed;
};

// Moves the calling thread into a namespace for its lifetime; sockets made meanwhile stay in it.
class InNetns {
 public:
  explicit InNetns(const std::string& name) : home_(open("/proc/self/ns/net", O_RDONLY)) {
    FdOwner target(open(("/run/netns/" + name).c_str(), O_RDONLY));
    ok_ = target.get() >= 0 && setns(target.get(), CLONE_NEWNET) == 0;
  }
  ~InNetns() { EXPECT_EQ(0, setns(home_.get(), CLONE_NEWNET)); }
  bool ok() const { return ok_; }

 private:
  FdOwner home_;
  bool ok_ = false;
};

// Bytes the interface sent plus received, from the kernel's own counters (this namespace).
uint64_t interfaceBytes(const std::string& ifName) {
  ifaddrs* list = nullptr;
  uint64_t bytes = 0;
  if (getifaddrs(&list) != 0) return 0;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_PACKET && i->ifa_data &&
        ifName == i->ifa_name) {
      const rtnl_link_stats* s = static_cast<const rtnl_link_stats*>(i->ifa_data);
      bytes = uint64_t(s->rx_bytes) + s->tx_bytes;
    }
  }
  freeifaddrs(list);
  return bytes;
}

// A packet socket's promiscuous membership shows in the device's promiscuity count, not in the
// flags that SIOCGIFFLAGS reports.
int promiscuity(const std::string& ns, const std::string& ifName) {
  std::string command = "ip -n " + ns + " -d link show " + ifName;
  FILE* out = popen(command.c_str(), "r");
  if (!out) return -1;
  std::string text;
  char buf[512];
  while (fgets(buf, sizeof(buf), out)) text += buf;
  pclose(out);
  size_t at = text.find("promiscuity ");
  return at == std::string::npos ? -1 : atoi(text.c_str() + at + 12);
}

struct Peer {
  int family;
  const char* address;
};

int udpSocket(const Peer& self, uint16_t port) {
  int fd = socket(self.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (self.family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    inet_pton(AF_INET, self.address, &sin->sin_addr);
    len = sizeof(*sin);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    inet_pton(AF_INET6, self.address, &sin6->sin6_addr);
    len = sizeof(*sin6);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends count datagrams of payload bytes from one bound socket to another and waits until all
// have arrived, so none is still on its way when the counts are read.
bool exchange(int from, int to, unsigned payload, int count) {
  sockaddr_storage dest{};
  socklen_t len = sizeof(dest);
  getsockname(to, reinterpret_cast<sockaddr*>(&dest), &len);
  std::vector<char> buf(payload, 'k'), in(65536);
  int got = 0;
  for (int i = 0; i < count; i++) {
    if (sendto(from, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&dest), len) !=
        static_cast<ssize_t>(payload))
      return false;
    pollfd p = {to, POLLIN, 0};
    while (poll(&p, 1, 0) > 0 && recv(to, in.data(), in.size(), 0) >= 0) got++;
  }
  for (pollfd p = {to, POLLIN, 0}; got < count && poll(&p, 1, 2000) > 0;)
    if (recv(to, in.data(), in.size(), 0) >= 0) got++;
  return got == count;
}

const int slotCount = 9;
const char* const texts[slotCount] = {
    "",                        // everything on the link
    "udp dst port 5001",       // a to b
    "udp src port 5001",       // b to a
    "ip and udp",              //
    "ip6 and udp",             //
    "ip dst host 10.200.0.1",  // IPv4 downloads of a
    "ip src host 10.200.0.1",  // IPv4 uploads of a
    "udp and port (",          // does not compile
    nullptr,                   // no expression
};

struct CounterCloser {
  void operator()(BpfCounter* c) const { closeBpfCounter(c); }
};

TEST(BpfCounterTest, CountsEqualDatagramSizesAndTheInterfaceCounters) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
  NetnsPair net;
  if (!net.failed.empty()) GTEST_SKIP() << "cannot make the test network: " << net.failed;

  const Peer a4 = {AF_INET, "10.200.0.1"}, b4 = {AF_INET, "10.200.0.2"};
  const Peer a6 = {AF_INET6, "fd00:200::1"}, b6 = {AF_INET6, "fd00:200::2"};
  FdOwner recvB4, recvB6;
  {
    InNetns inB(net.nsB);
    ASSERT_TRUE(inB.ok());
    recvB4.reset(udpSocket(b4, 5001));
    recvB6.reset(udpSocket(b6, 5001));
  }
  InNetns inA(net.nsA);
  ASSERT_TRUE(inA.ok());
  FdOwner sendA4(udpSocket(a4, 0)), sendA6(udpSocket(a6, 0));
  ASSERT_GE(recvB4.get(), 0);
  ASSERT_GE(recvB6.get(), 0);
  ASSERT_GE(sendA4.get(), 0);
  ASSERT_GE(sendA6.get(), 0);

  int counted[slotCount];
  std::unique_ptr<BpfCounter, CounterCloser> counter(
      openBpfCounter(net.ifA.c_str(), texts, slotCount, 1, counted));
  if (!counter) GTEST_SKIP() << "the kernel refused the counter (see the log)";
  const int expectCounted[slotCount] = {1, 1, 1, 1, 1, 1, 1, 0, 0};
  for (int i = 0; i < slotCount; i++) EXPECT_EQ(expectCounted[i], counted[i]) << i;
  EXPECT_EQ(1, promiscuity(net.nsA, net.ifA));

  uint64_t base = interfaceBytes(net.ifA);
  uint64_t deltas[slotCount], sums[slotCount] = {};
  ASSERT_EQ(1, readBpfCounter(counter.get(), deltas));

  // Ethernet, network and UDP headers on top of every payload.
  const unsigned payloads[] = {1, 18, 100, 1000, 1452};
  const int perSize = 40;
  uint64_t v4 = 0, v6 = 0, v4Replies = 0;
  for (unsigned p : payloads) {
    ASSERT_TRUE(exchange(sendA4.get(), recvB4.get(), p, perSize)) << "ipv4 a to b " << p;
    ASSERT_TRUE(exchange(sendA6.get(), recvB6.get(), p, perSize)) << "ipv6 a to b " << p;
    ASSERT_TRUE(exchange(recvB4.get(), sendA4.get(), p, perSize)) << "ipv4 b to a " << p;
    v4 += perSize * (14 + 20 + 8 + p);
    v6 += perSize * (14 + 40 + 8 + p);
    v4Replies += perSize * (14 + 20 + 8 + p);
  }

  // The interface counters move only with the link's traffic; read both sides of the counter
  // between two equal readings of them, so no packet slips in between.
  uint64_t link = 0;
  for (int tries = 0; tries < 50; tries++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint64_t before = interfaceBytes(net.ifA);
    ASSERT_EQ(1, readBpfCounter(counter.get(), deltas));
    for (int i = 0; i < slotCount; i++) sums[i] += deltas[i];
    link = interfaceBytes(net.ifA) - base;
    if (link == before - base && link == sums[0]) break;
  }
  EXPECT_EQ(link, sums[0]);
  EXPECT_EQ(v4 + v6, sums[1]);
  EXPECT_EQ(v4Replies, sums[2]);
  EXPECT_EQ(v4 + v4Replies, sums[3]);
  EXPECT_EQ(v6, sums[4]);
  EXPECT_EQ(v4Replies, sums[5]);
  EXPECT_EQ(v4, sums[6]);
  EXPECT_EQ(0u, sums[7]);
  EXPECT_EQ(0u, sums[8]);

  // A read with no traffic in between gives nothing, and closing leaves the interface as it was.
  ASSERT_EQ(1, readBpfCounter(counter.get(), deltas));
  EXPECT_EQ(0u, deltas[1]);
  counter.reset();
  EXPECT_EQ(0, promiscuity(net.nsA, net.ifA));
}

// A capture handle on the device with one filter, adding up the lengths of what it takes.
// As many filters as a computer may have by default, each long enough that the kernel takes
// them only over several programs, every other one behind the IPv4 address dispatch: each
// counts exactly its own port's datagrams, the last program's as well as the first's.
TEST(BpfCounterTest, CountsTheMostFiltersExactlyOverAChainOfPrograms) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
  NetnsPair net;
  if (!net.failed.empty()) GTEST_SKIP() << "cannot make the test network: " << net.failed;
  const int n = 256;
  // None of these nets holds either end of the test's link.
  const std::string others =
      "(172.16.0.0/12 or 192.168.0.0/16 or 100.64.0.0/10 or 169.254.0.0/16 or 198.18.0.0/15 or "
      "192.0.2.0/24 or 198.51.100.0/24 or 203.0.113.0/24 or 224.0.0.0/4 or 240.0.0.0/4 or "
      "255.255.255.255/32 or fc00::/7 or fe80::/10 or ff00::/8 or 2001:db8::/32 or 64:ff9b::/96)";
  std::vector<std::string> owned;
  for (int i = 0; i < n; i++) {
    std::string port = std::to_string(6000 + i);
    owned.push_back((i % 2 ? "udp dst port " : "ip dst host 10.200.0.2 and udp dst port ") + port +
                    " and not src net " + others + " and not dst net " + others);
  }
  std::vector<const char*> texts;
  for (const std::string& t : owned) texts.push_back(t.c_str());
  const int used[] = {0, 101, 200, 255};
  const Peer a4 = {AF_INET, "10.200.0.1"}, b4 = {AF_INET, "10.200.0.2"};
  std::vector<FdOwner> receivers;
  {
    InNetns inB(net.nsB);
    ASSERT_TRUE(inB.ok());
    for (int i : used) receivers.emplace_back(udpSocket(b4, static_cast<uint16_t>(6000 + i)));
  }
  InNetns inA(net.nsA);
  ASSERT_TRUE(inA.ok());
  FdOwner sender(udpSocket(a4, 0));
  ASSERT_GE(sender.get(), 0);

  std::vector<int> placed(n);
  std::unique_ptr<BpfCounter, CounterCloser> counter(
      openBpfCounter(net.ifA.c_str(), texts.data(), n, 0, placed.data()));
  ASSERT_TRUE(counter) << "the kernel refused the counter (see the log)";
  for (int i = 0; i < n; i++) EXPECT_EQ(BPF_IN_KERNEL, placed[i]) << i;
  std::vector<uint64_t> deltas(n), expected(n, 0);
  ASSERT_EQ(1, readBpfCounter(counter.get(), deltas.data()));
  for (size_t u = 0; u < receivers.size(); u++) {
    ASSERT_GE(receivers[u].get(), 0);
    unsigned payload = 100 + 37 * static_cast<unsigned>(u);
    ASSERT_TRUE(exchange(sender.get(), receivers[u].get(), payload, 25));
    expected[static_cast<size_t>(used[u])] = 25 * (14 + 20 + 8 + payload);
  }
  ASSERT_EQ(1, readBpfCounter(counter.get(), deltas.data()));
  for (int i = 0; i < n; i++) EXPECT_EQ(expected[i], deltas[i]) << texts[i];
}

class RingCount {
 public:
  RingCount(const std::string& device, const char* text) {
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    handle_ = pcap_create(device.c_str(), errbuf);
    bpf_program program;
    ok_ = handle_ && pcap_set_snaplen(handle_, 96) == 0 && pcap_set_timeout(handle_, 50) == 0 &&
          pcap_activate(handle_) >= 0 && pcap_setnonblock(handle_, 1, errbuf) == 0 &&
          pcap_compile(handle_, &program, text, 1, 0) == 0;
    if (ok_) {
      ok_ = pcap_setfilter(handle_, &program) == 0;
      pcap_freecode(&program);
    }
  }
  ~RingCount() {
    if (handle_) pcap_close(handle_);
  }
  RingCount(const RingCount&) = delete;
  RingCount& operator=(const RingCount&) = delete;
  bool ok() const { return ok_; }
  // The bytes taken since the previous call.
  uint64_t take() {
    uint64_t bytes = 0;
    pcap_dispatch(handle_, -1, add, reinterpret_cast<u_char*>(&bytes));
    return bytes;
  }

 private:
  static void add(u_char* user, const pcap_pkthdr* header, const u_char*) {
    *reinterpret_cast<uint64_t*>(user) += header->len;
  }
  pcap_t* handle_ = nullptr;
  bool ok_ = false;
};

// A raw frame of the shape with an outer 802.1ad tag put in front of its 802.1Q tag.
std::vector<uint8_t> doubleTagged(PacketShape shape, uint16_t outer) {
  std::vector<uint8_t> frame = buildPacket(shape);
  const uint8_t tag[] = {0x88, 0xa8, static_cast<uint8_t>(outer >> 8), static_cast<uint8_t>(outer)};
  frame.insert(frame.begin() + 12, tag, tag + 4);
  return frame;
}

bool sendRaw(int fd, unsigned ifindex, const std::vector<uint8_t>& frame, int times) {
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = static_cast<int>(ifindex);
  for (int i = 0; i < times; i++) {
    if (sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
        static_cast<ssize_t>(frame.size()))
      return false;
  }
  return true;
}

// Tagged frames sent raw from both ends: those from B reach A's device with the tag taken out
// of the frame into the packet's metadata, those A sends leave with the tag in the frame. The
// counter must count what a capture handle on the device counts, filter for filter.
TEST(BpfCounterTest, TaggedFramesCountAsOnTheCaptureRing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
  NetnsPair net;
  if (!net.failed.empty()) GTEST_SKIP() << "cannot make the test network: " << net.failed;
  FdOwner rawB;
  unsigned indexB = 0;
  {
    InNetns inB(net.nsB);
    ASSERT_TRUE(inB.ok());
    rawB.reset(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
    indexB = if_nametoindex(net.ifB.c_str());
  }
  InNetns inA(net.nsA);
  ASSERT_TRUE(inA.ok());
  FdOwner rawA(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
  ASSERT_GE(rawA.get(), 0);
  ASSERT_GE(rawB.get(), 0);

  const char* const texts[] = {
      "",
      "vlan",
      "vlan 10",
      "vlan 20 and udp",
      "vlan and ip6",
      "not vlan",
      "udp",
      "vlan 30 and vlan 31 and udp",
      "vlan 10 and dst host 10.200.0.1",
      "ether[12:2] = 0x8100",
  };
  const int count = sizeof texts / sizeof texts[0];
  int counted[count];
  std::unique_ptr<BpfCounter, CounterCloser> counter(
      openBpfCounter(net.ifA.c_str(), texts, count, 0, counted));
  if (!counter) GTEST_SKIP() << "the kernel refused the counter (see the log)";
  std::vector<std::unique_ptr<RingCount>> rings;
  for (const char* text : texts) {
    rings.push_back(std::make_unique<RingCount>(net.ifA, text));
    ASSERT_TRUE(rings.back()->ok()) << text;
  }
  // Both start from a moment when nothing crosses the link (the link's own multicast reports
  // still come after it went up): the interface counters the same around the first reads. A
  // ring hands its block over only at its 50 ms timeout, so the reads wait past it: a frame that
  // came before them is then in every ring's first take, not in some rings' later ones.
  uint64_t base = 0, deltas[count], sums[count] = {};
  for (int tries = 0; tries < 50; tries++) {
    uint64_t before = interfaceBytes(net.ifA);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_EQ(1, readBpfCounter(counter.get(), deltas));
    for (auto& r : rings) r->take();
    base = interfaceBytes(net.ifA);
    if (base == before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  const char* a = "10.200.0.1";
  const char* b = "10.200.0.2";
  const std::vector<uint8_t> fromB[] = {
      buildPacket({.src = b, .dst = a}),
      buildPacket({.src = b, .dst = a, .payload = 300, .vlan = 10}),
      buildPacket({.src = b, .dst = a, .vlan = 0xe000 | 20}),  // priority bits beside the id
      buildPacket({.ipVersion = 6, .src = "fd00:200::2", .dst = "fd00:200::1", .vlan = 20}),
      buildPacket({.proto = 6, .src = b, .dst = a, .payload = 1000, .vlan = 20}),
      doubleTagged({.src = b, .dst = a, .payload = 60, .vlan = 31}, 30),
  };
  const std::vector<uint8_t> fromA[] = {
      buildPacket({.src = a, .dst = b, .payload = 200, .vlan = 10}),
      buildPacket({.src = a, .dst = b, .payload = 50}),
  };
  for (const auto& frame : fromB) ASSERT_TRUE(sendRaw(rawB.get(), indexB, frame, 20));
  for (const auto& frame : fromA)
    ASSERT_TRUE(sendRaw(rawA.get(), if_nametoindex(net.ifA.c_str()), frame, 20));

  uint64_t link = 0;
  std::vector<uint64_t> ring(count);
  // Each ring hands its frames over at its own timeout, so the counts are compared only after a
  // round (longer than the timeout) in which nothing more arrived anywhere.
  for (int tries = 0; tries < 50; tries++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(1, readBpfCounter(counter.get(), deltas));
    bool moved = false;
    for (int i = 0; i < count; i++) {
      uint64_t taken = rings[i]->take();
      moved = moved || deltas[i] || taken;
      sums[i] += deltas[i];
      ring[i] += taken;
    }
    link = interfaceBytes(net.ifA) - base;
    if (!moved && link == sums[0] && link == ring[0]) break;
  }
  EXPECT_EQ(link, sums[0]);
  for (int i = 0; i < count; i++) {
    EXPECT_EQ(1, counted[i]) << texts[i];
    EXPECT_EQ(ring[i], sums[i]) << "'" << texts[i] << "'";
  }
  // Every tagged frame counts with its tag, and the tag is found wherever it was.
  uint64_t tagged = 0, tag10 = 0;
  for (const auto& f : fromB) tagged += 20 * (f[12] == 0x81 || f[12] == 0x88 ? f.size() : 0);
  for (const auto& f : fromA) tagged += 20 * (f[12] == 0x81 ? f.size() : 0);
  tag10 = 20 * (fromB[1].size() + fromA[0].size());
  EXPECT_EQ(tagged, sums[1]);
  EXPECT_EQ(tag10, sums[2]);
}

// Takes capabilities away from this process, as a meter run without them would be.
bool dropCapabilities(std::initializer_list<int> caps) {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (int cap : caps) {
    data[cap / 32].effective &= ~(1u << (cap % 32));
    data[cap / 32].permitted &= ~(1u << (cap % 32));
  }
  return syscall(SYS_capset, &header, data) == 0;
}

// 0 when the counter opens on the loopback device, 1 when it is refused.
int openOnLoopback() {
  int counted[2];
  const char* texts[] = {"ip", "tcp port 80"};
  BpfCounter* counter = openBpfCounter("lo", texts, 2, 0, counted);
  if (!counter) return 1;
  closeBpfCounter(counter);
  return 0;
}

TEST(BpfCounterTest, RefusedBpfGivesNoCounter) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop capabilities";
  FILE* f = fopen("/proc/sys/kernel/unprivileged_bpf_disabled", "r");
  int disabled = f && fgetc(f) != '0';
  if (f) fclose(f);
  if (!disabled) GTEST_SKIP() << "this kernel lets anyone load socket filters";
  EXPECT_EXIT(exit(dropCapabilities({CAP_BPF, CAP_SYS_ADMIN, CAP_PERFMON}) ? openOnLoopback() : 2),
              testing::ExitedWithCode(1), "");
}

// A service that keeps only raw sockets and bpf(): the verifier is stricter without
// CAP_PERFMON (stack reads, for one) and must still take the program.
TEST(BpfCounterTest, RawSocketsAndBpfAloneAreEnough) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop capabilities";
  EXPECT_EXIT(
      exit(dropCapabilities({CAP_SYS_ADMIN, CAP_PERFMON, CAP_NET_ADMIN}) ? openOnLoopback() : 2),
      testing::ExitedWithCode(0), "");
}

TEST(BpfCounterTest, UnknownDeviceIsRefused) {
  int counted[1];
  const char* one[] = {"ip"};
  EXPECT_EQ(nullptr, openBpfCounter("kvb-no-such-dev", one, 1, 0, counted));
}

}  // namespace
