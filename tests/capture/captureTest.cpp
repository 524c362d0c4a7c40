// Unit tests of the capture engine's pieces that need no device: filter texts, address lists,
// the per-filter read-and-clear and the compression schedule.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "capture/src/adapter.h"
#include "capture/src/appCounter.h"
#include "capture/src/process.h"
#include "capture/src/total.h"
#include "shared/src/common.h"
#include "shared/src/filter.h"

namespace {

// Owns the address records of a hand-made library device.
struct FakeDevice {
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  sockaddr_ll link{};
  pcap_addr_t entries[4]{};
  pcap_if_t device{};

  FakeDevice(const char* ipv4, const char* ipv6) {
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, ipv4, &v4.sin_addr);
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, ipv6, &v6.sin6_addr);
    link.sll_family = AF_PACKET;
    // The library's order: a link-layer entry, IPv4, an entry without address, IPv6.
    entries[0].addr = reinterpret_cast<sockaddr*>(&link);
    entries[1].addr = reinterpret_cast<sockaddr*>(&v4);
    entries[2].addr = nullptr;
    entries[3].addr = reinterpret_cast<sockaddr*>(&v6);
    for (int i = 0; i < 3; i++) entries[i].next = &entries[i + 1];
    device.name = const_cast<char*>("eth7");
    device.addresses = &entries[0];
  }
};

struct AdapterFreer {
  void operator()(Adapter* a) const { freeAdapters(a); }
};
using AdapterList = std::unique_ptr<Adapter, AdapterFreer>;

std::string takeText(char* text) {
  std::string result = text ? text : "(null)";
  free(text);
  return result;
}

}  // namespace

TEST(AdapterTest, IpListHoldsIpv4AndIpv6InLibraryOrder) {
  FakeDevice fake("192.168.1.20", "fd00::20");
  EXPECT_EQ("192.168.1.20 or fd00::20", takeText(makeAdapterIpList(&fake.device)));

  AdapterList adapter(allocAdapter(&fake.device));
  ASSERT_TRUE(adapter);
  EXPECT_STREQ("eth7", adapter->name);
  EXPECT_STREQ("192.168.1.20 or fd00::20", adapter->ipList);
  EXPECT_EQ(nullptr, adapter->totals);
}

TEST(AdapterTest, DeviceWithOnlyLinkLayerAddressGetsNoAdapter) {
  FakeDevice fake("10.0.0.1", "::1");
  fake.entries[0].next = nullptr;  // only the link-layer entry is left
  EXPECT_EQ(nullptr, makeAdapterIpList(&fake.device));
  EXPECT_EQ(nullptr, allocAdapter(&fake.device));
  fake.device.addresses = nullptr;
  EXPECT_EQ(nullptr, makeAdapterIpList(&fake.device));
}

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

// Two adapters, the second without a handle for filter 2; filters owned by the test.
class TotalsTest : public testing::Test {
 protected:
  void SetUp() override {
    Filter* head = allocFilter(1, "All Downloads", "dl", "dst host {adapter}", nullptr);
    appendFilter(&head, allocFilter(2, "All Uploads", "ul", "src host {adapter}", nullptr));
    filters.reset(head);
    for (Adapter** a : {&first, &second}) {
      *a = static_cast<Adapter*>(calloc(1, sizeof(Adapter)));
      appendTotal(&(*a)->totals, allocTotal(filters.get()));
    }
    appendTotal(&first->totals, allocTotal(filters->next));
    adapters.reset(first);
    appendAdapter(&first, second);
  }
  void count(Adapter* adapter, int filterId, unsigned int len) {
    pcap_pkthdr header{};
    header.len = len;
    header.caplen = 60;  // the wire length counts, never the captured part
    for (Total* t = adapter->totals; t; t = t->next) {
      if (t->filter->id == filterId) packet_handler(reinterpret_cast<u_char*>(t), &header, nullptr);
    }
  }
  FilterList filters;
  Adapter* first = nullptr;
  Adapter* second = nullptr;
  AdapterList adapters;
};

TEST_F(TotalsTest, ReadSumsOverAdaptersAndClears) {
  count(first, 1, 500);
  count(second, 1, 500);
  count(first, 2, 1514);
  count(first, 2, 1514);
  EXPECT_EQ(1000u, getTotalForFilter(adapters.get(), 1));
  EXPECT_EQ(0u, getTotalForFilter(adapters.get(), 1));
  EXPECT_EQ(3028u, getTotalForFilter(adapters.get(), 2));
  EXPECT_EQ(0u, getTotalForFilter(adapters.get(), 3));
}

TEST_F(TotalsTest, CountsPastThirtyTwoBits) {
  first->totals->count = 0xffffff00u;
  count(first, 1, 0x200);
  second->totals->count = 0x100000000ull;
  EXPECT_EQ(0x100000100ull + 0x100000000ull, getTotalForFilter(adapters.get(), 1));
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

// Readable names of cgroup paths: the unit or scope without the systemd decorations; a path that
// names no unit has none (the capture then names it by its first process's command).
TEST(AppNameTest, UnitsAndScopesReadWithoutTheirDecorations) {
  const std::pair<const char*, const char*> cases[] = {
      {"/system.slice/nginx.service", "nginx"},
      {"/system.slice/getty@tty1.service", "getty"},
      {"/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-firefox-4242.scope",
       "firefox"},
      {"/user.slice/user-1000.slice/user@1000.service/app.slice/"
       "app-flatpak-org.mozilla.firefox-12.scope",
       "firefox"},
      {"/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-my\\x2dtool@7f2a.service",
       "my-tool"},
      {"/machine.slice/libpod-3f1c.scope", "libpod-3f1c"},
      {"/system.slice", "system"},
      {"/kvwho42a", nullptr},
      {"/lxc/box", nullptr},
  };
  for (const auto& [path, name] : cases) {
    OwnedText got(appNameOfUnit(path));
    EXPECT_STREQ(name, got.get()) << path;
  }
}
