// The capture engine's passes driven one at a time on an engine of the test's own, counting
// datagrams the test sends on the loopback device through capture rings (root only).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "capture/src/process.h"
#include "capture/src/total.h"
#include "shared/src/db.h"
#include "shared/src/filter.h"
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
