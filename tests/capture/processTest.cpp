// The capture engine: its filter texts, its schedule and seen rows, and its passes driven one at
// a time on an engine of the test's own, counting datagrams the test sends on the loopback device
// through capture rings (root only).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "capture/src/adapter.h"
#include "capture/src/process.h"
#include "capture/src/total.h"
#include "shared/src/db.h"
#include "shared/src/filter.h"
#include "tests/capture/fakeDevice.h"
#include "tests/support/testDb.h"

namespace {

// What the loopback device's capture reports for a datagram: its made-up Ethernet header, IPv4,
// UDP and the payload.
constexpr int PAYLOAD_BYTES = 100;
constexpr uint64_t FRAME_BYTES = 14 + 20 + 8 + PAYLOAD_BYTES;

// A UDP socket bound to a port of its own on 127.0.0.1, so datagrams to it reach a listener.
class UdpPort {
 public:
  UdpPort() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address_), sizeof address_);
    socklen_t length = sizeof address_;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length);
  }
  ~UdpPort() { close(fd_); }
  UdpPort(const UdpPort&) = delete;
  UdpPort& operator=(const UdpPort&) = delete;
  std::string filter() const {
    return "udp and dst port " + std::to_string(ntohs(address_.sin_port));
  }
  void send(int datagrams) const {
    char payload[PAYLOAD_BYTES] = {};
    for (int i = 0; i < datagrams; i++) {
      sendto(fd_, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&address_),
             sizeof address_);
    }
  }

 private:
  int fd_;
  sockaddr_in address_{};
};

// The loopback device as the library lists it, with its IPv4 address only.
Adapter* loopbackAdapter() {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  pcap_addr_t entry{};
  entry.addr = reinterpret_cast<sockaddr*>(&v4);
  pcap_if_t device{};
  device.name = const_cast<char*>("lo");
  device.addresses = &entry;
  return allocAdapter(&device);
}

// Waits until the ring hands a block of packets over (the kernel does after at most its block
// timeout), so they are queued in it rather than on their way.
bool waitQueued(pcap_t* handle, int milliseconds) {
  pollfd fd = {pcap_get_selectable_fd(handle), POLLIN, 0};
  return poll(&fd, 1, milliseconds) == 1;
}

// The bytes the engine counts for filter 1 from here on, read block by block until they reach
// expected or no block comes for a while.
uint64_t countUpTo(CaptureEngine& engine, const Total* total, uint64_t expected) {
  uint64_t sum = 0;
  while (sum < expected && waitQueued(total->handle, 2000)) {
    engine.collectTotals();
    sum += getTotalForFilter(engine.adapters(), 1);
  }
  return sum;
}

Filter* udpFilter(const UdpPort& port) {
  return allocFilter(1, "datagrams", "udp", port.filter().c_str(), nullptr);
}

class ProcessPassTest : public testing::Test {
 protected:
  void SetUp() override { openDb(); }  // the filter cap is a setting
  void TearDown() override { closeDb(); }
  TestDb db_;
};

// A filter whose expression changed keeps its ring: what the ring queued under the old
// expression is counted, then only what the new one takes. One datagram is queued before: a
// block the kernel has not handed over yet is filtered again by the library.
TEST_F(ProcessPassTest, ChangedFilterCountsWhatTheRingQueuedBefore) {
  UdpPort before, after;
  CaptureEngine engine;
  engine.countFilters(udpFilter(before));
  engine.countOn(CaptureBackend::ring, 0);
  engine.addAdapter(loopbackAdapter());
  const Total* total = engine.adapters()->totals;
  if (!total) GTEST_SKIP() << "opening a capture handle on lo needs root";

  before.send(1);
  ASSERT_TRUE(waitQueued(total->handle, 5000));
  FilterList stored(udpFilter(after));
  engine.followStoredFilters(stored.get());
  ASSERT_EQ(total, engine.adapters()->totals) << "the filter was given a ring of its own anew";

  before.send(2);
  after.send(3);
  EXPECT_EQ(4 * FRAME_BYTES, countUpTo(engine, total, 4 * FRAME_BYTES));
}

}  // namespace

TEST(ProcessTest, FilterTextExpandsMarkers) {
  Adapter adapter{};
  adapter.ipList = const_cast<char*>("10.1.2.3 or fd00::3");
  const std::string lan =
      "10.0.0.0/8 or 172.16.0.0/12 or 192.168.0.0/16 or fc00::/7 or fe80::/10 or 224.0.0.0/4 or "
      "255.255.255.255/32 or ff00::/8";
  static const struct {
    const char* expr;
    std::string text;
  } cases[] = {
      {"dst host {adapter}", "dst host 10.1.2.3 or fd00::3"},
      {"src host {adapter} and not (dst net {lan})",
       "src host 10.1.2.3 or fd00::3 and not (dst net " + lan + ")"},
      {"host {adapter} or host {adapter}", "host 10.1.2.3 or fd00::3 or host 10.1.2.3 or fd00::3"},
      {"net {lan} and udp", "net " + lan + " and udp"},
      {"tcp port 80", "tcp port 80"},
      {"{adapter", "{adapter"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, takeText(getFilterTxt(c.expr, &adapter))) << c.expr;
  EXPECT_EQ(nullptr, getFilterTxt(nullptr, &adapter));
}

// The expanded stock filters must compile with mixed address families, and mean what they say.
TEST(ProcessTest, ExpandedStockFiltersCompileAndMatch) {
  Adapter adapter{};
  adapter.ipList = const_cast<char*>("10.1.2.3 or fd00::3 or 2001:db8::3");
  static const struct {
    const char* expr;
    const char* src;
    const char* dst;
    int matches;
  } cases[] = {
      {"dst host {adapter}", "10.9.9.9", "10.1.2.3", 1},
      {"dst host {adapter}", "2001:db8::9", "fd00::3", 1},
      {"dst host {adapter}", "10.1.2.3", "10.9.9.9", 0},
      {"dst host {adapter} and not (src net {lan})", "192.168.4.4", "10.1.2.3", 0},
      {"dst host {adapter} and not (src net {lan})", "198.18.0.2", "10.1.2.3", 1},
      {"dst host {adapter} and not (src net {lan})", "fd12::1", "2001:db8::3", 0},
      {"dst host {adapter} and not (src net {lan})", "fe80::1", "2001:db8::3", 0},
      {"dst host {adapter} and not (src net {lan})", "2001:db8::9", "2001:db8::3", 1},
      {"src host {adapter} and not (dst net {lan})", "fd00::3", "2a00::1", 1},
      {"src host {adapter} and not (dst net {lan})", "10.1.2.3", "172.20.0.1", 0},
      // Multicast and broadcast stay on the link; the addresses next to them do not.
      {"src host {adapter} and not (dst net {lan})", "10.1.2.3", "224.0.0.251", 0},
      {"src host {adapter} and not (dst net {lan})", "10.1.2.3", "239.255.255.250", 0},
      {"src host {adapter} and not (dst net {lan})", "10.1.2.3", "255.255.255.255", 0},
      {"src host {adapter} and not (dst net {lan})", "fd00::3", "ff02::fb", 0},
      {"src host {adapter} and not (dst net {lan})", "2001:db8::3", "ff0e::1", 0},
      {"src host {adapter} and not (dst net {lan})", "10.1.2.3", "223.255.255.255", 1},
      {"src host {adapter} and not (dst net {lan})", "10.1.2.3", "240.0.0.1", 1},
      {"src host {adapter} and not (dst net {lan})", "10.1.2.3", "255.255.255.254", 1},
      {"src host {adapter} and not (dst net {lan})", "2001:db8::3", "fec0::1", 1},
  };
  std::unique_ptr<pcap_t, decltype(&pcap_close)> dead(pcap_open_dead(DLT_EN10MB, CAPTURE_SNAPLEN),
                                                      pcap_close);
  for (const auto& c : cases) {
    std::string text = takeText(getFilterTxt(c.expr, &adapter));
    struct bpf_program program;
    ASSERT_EQ(0, pcap_compile(dead.get(), &program, text.c_str(), 1, 0)) << text;
    // A UDP frame from src to dst, IPv4 or IPv6 by the look of the address.
    unsigned char frame[96] = {};
    pcap_pkthdr header{};
    int v6 = strchr(c.src, ':') != nullptr;
    frame[12] = v6 ? 0x86 : 0x08;
    frame[13] = v6 ? 0xdd : 0x00;
    if (v6) {
      frame[14] = 0x60;
      frame[20] = 17;
      inet_pton(AF_INET6, c.src, frame + 22);
      inet_pton(AF_INET6, c.dst, frame + 38);
      header.caplen = header.len = 14 + 40 + 8;
    } else {
      frame[14] = 0x45;
      frame[23] = 17;
      inet_pton(AF_INET, c.src, frame + 26);
      inet_pton(AF_INET, c.dst, frame + 30);
      header.caplen = header.len = 14 + 20 + 8;
    }
    EXPECT_EQ(c.matches, pcap_offline_filter(&program, &header, frame) != 0)
        << c.expr << " " << c.src << " -> " << c.dst;
    pcap_freecode(&program);
  }
}

TEST(ProcessTest, CompressionIsDueOnlyAfterItsTime) {
  EXPECT_FALSE(isCompressDue(1000, 1000));
  EXPECT_TRUE(isCompressDue(1001, 1000));
  EXPECT_FALSE(isCompressDue(999, 1000));
}

// A pass records the seconds since the one before as counted only when the engine ran on.
TEST(ProcessTest, SecondsCountedSinceThePreviousPass) {
  static const struct {
    int previous;
    int now;
    int seconds;
  } cases[] = {
      {0, 5000, 1},     // the first pass: its own second
      {5000, 5001, 1},  // the usual step
      {5000, 5000, 0},  // a second pass in the same second adds nothing
      {5000, 5000 + MAX_COUNTED_GAP, MAX_COUNTED_GAP},  // a long wait for the write lock
      {5000, 5001 + MAX_COUNTED_GAP, 1},                // a stall the engine did not count through
      {5000, 4000, 1},                                  // the clock set back
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.seconds, secondsCountedSince(c.previous, c.now)) << c.previous << " " << c.now;
  }
}

// Seen rows never cross a minute boundary, so each merged minute holds at most its 60 seconds.
TEST(ProcessTest, SeenRowsAreCutAtMinuteBoundaries) {
  static const struct {
    int end;
    int seconds;
    const char* rows;  // ts:vl of each row
  } cases[] = {
      {6001, 1, "6001:1"},
      {6000, 1, "6000:1"},
      {6010, 20, "6000:10 6010:10"},
      {6070, 130, "6000:60 6060:60 6070:10"},
      {6030, 0, ""},
      // The last minute of 32 bits has no boundary: its row ends at end.
      {2147483647, 120, "2147483580:53 2147483640:60 2147483647:7"},
      {2147483644, 2, "2147483644:2"},
  };
  for (const auto& c : cases) {
    Data* rows = makeSeenRows(c.end, c.seconds, 7);
    std::string text;
    for (Data* row = rows; row; row = row->next) {
      if (!text.empty()) text += " ";
      text += std::to_string(row->ts) + ":" + std::to_string(row->vl);
      EXPECT_EQ(1, row->dr);
      EXPECT_EQ(7, row->fl);
    }
    freeData(rows);
    EXPECT_EQ(c.rows, text) << c.end << " " << c.seconds;
  }
}
