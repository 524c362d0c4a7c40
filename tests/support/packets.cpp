/*
 * Turns a PacketShape into raw frame bytes by appending fields in wire order to one vector, and
 * builds a table of named sample frames the same way. buildPacket writes the Ethernet part, has
 * transport make the upper layer before the IP header because the length fields need its size,
 * then joins the two and cuts last. Checksums stay zero, so the frames suit only readers that do
 * not verify them.
 */
#include "tests/support/packets.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// The result of inet_pton is not checked: text of the wrong family leaves a zero address. An IPv6
// shape must set both src and dst, since their defaults are IPv4 text.
void putAddress(std::vector<uint8_t>& b, int version, const char* text) {
  uint8_t addr[16] = {};
  inet_pton(version == 6 ? AF_INET6 : AF_INET, text, addr);
  b.insert(b.end(), addr, addr + (version == 6 ? 16 : 4));
}

// A protocol without a branch here, such as 47, gets no header and consists of payload bytes
// alone.
std::vector<uint8_t> transport(const PacketShape& s) {
  std::vector<uint8_t> t;
  if (s.proto == 6) {
    put16(t, s.sport);
    put16(t, s.dport);
    t.insert(t.end(), {0, 0, 0, 1, 0, 0, 0, 0, 0x50, s.tcpFlags, 0xff, 0xff, 0, 0, 0, 0});
  } else if (s.proto == 17) {
    put16(t, s.sport);
    put16(t, s.dport);
    put16(t, static_cast<uint16_t>(8 + s.payload));
    put16(t, 0);
  } else if (s.proto == 1 || s.proto == 58) {
    t.insert(t.end(), {static_cast<uint8_t>(s.proto == 1 ? 8 : 128), 0, 0, 0, 0, 1, 0, 1});
  }
  t.insert(t.end(), s.payload, 0xab);
  return t;
}

}  // namespace

std::vector<uint8_t> buildPacket(const PacketShape& s) {
  std::vector<uint8_t> b = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01};
  if (s.vlan >= 0) {
    put16(b, 0x8100);
    put16(b, static_cast<uint16_t>(s.vlan));
  }
  std::vector<uint8_t> t = transport(s);
  if (s.ipVersion == 4) {
    put16(b, 0x0800);
    unsigned hl = 20 + 4u * s.ipOptionWords;
    // Two option words make hl 28 and this byte 0x47. The length field has four bits, so
    // ipOptionWords must not exceed 10 (60 bytes, 15 words).
    b.push_back(static_cast<uint8_t>(0x40 | (hl / 4)));
    b.push_back(0);
    put16(b, static_cast<uint16_t>(hl + t.size()));
    put16(b, 0x1234);
    put16(b, static_cast<uint16_t>((s.moreFragments ? 0x2000 : 0) | s.fragOffset));
    b.push_back(s.ttl);
    b.push_back(s.proto);
    put16(b, 0);
    putAddress(b, 4, s.src);
    putAddress(b, 4, s.dst);
    b.insert(b.end(), 4u * s.ipOptionWords, 1);  // no-operation options
  } else if (s.ipVersion == 6) {
    put16(b, 0x86dd);
    bool fragment = s.fragOffset || s.moreFragments;
    b.insert(b.end(), {0x60, 0, 0, 0});
    put16(b, static_cast<uint16_t>(t.size() + (fragment ? 8 : 0)));
    b.push_back(fragment ? 44 : s.proto);
    b.push_back(s.ttl);
    putAddress(b, 6, s.src);
    putAddress(b, 6, s.dst);
    if (fragment) {
      b.push_back(s.proto);
      b.push_back(0);
      // IPv6 keeps the offset above three low bits, IPv4 in the low 13: offset 3 with more to
      // follow is 0x0019 here and 0x2003 there.
      put16(b, static_cast<uint16_t>((s.fragOffset << 3) | (s.moreFragments ? 1 : 0)));
      b.insert(b.end(), {0, 0, 0, 7});
    }
  } else {
    // Any ipVersion other than 4 or 6 lands here. The early return leaves out the transport bytes
    // and ignores cutTo.
    put16(b, 0x0806);
    b.insert(b.end(), {0, 1, 8, 0, 6, 4, 0, 1, 0x02, 0, 0, 0, 0, 0x01});
    putAddress(b, 4, s.src);
    b.insert(b.end(), 6, 0);
    putAddress(b, 4, s.dst);
    return b;
  }
  // A later fragment loses the first 8 bytes of t. For UDP that is the whole header, so 0xab
  // payload sits where a careless reader would look for ports. t must hold at least 8 bytes.
  if (!s.fragOffset)
    b.insert(b.end(), t.begin(), t.end());
  else
    b.insert(b.end(), t.begin() + 8, t.end());
  // Cutting comes after the headers are written, so their length fields keep the values from
  // before it. A cutTo beyond the frame changes nothing.
  if (s.cutTo && s.cutTo < b.size()) b.resize(s.cutTo);
  return b;
}

std::vector<TestPacket> makeTestPackets(const char* adapter) {
  struct Case {
    const char* text;
    PacketShape shape;
  };
  const char* inet = "93.184.216.34";
  const char* lan = "192.168.7.9";
  // The cuts count from the start of the frame. With 14 bytes of Ethernet and 20 of IPv4, 20
  // leaves 6 bytes of IP header, 35 leaves one byte of the source port, and 40 leaves the TCP
  // ports plus two bytes.
  std::vector<Case> cases = {
      {"udp download from the internet", {.src = inet, .dst = adapter}},
      {"udp upload to the internet", {.src = adapter, .dst = inet}},
      {"udp download from the lan", {.src = lan, .dst = adapter, .sport = 53, .dport = 40000}},
      {"udp upload to the lan", {.src = adapter, .dst = lan}},
      {"udp between others", {.src = lan, .dst = "10.9.9.9"}},
      {"udp to itself", {.src = adapter, .dst = adapter}},
      {"mdns upload", {.src = adapter, .dst = "224.0.0.251", .sport = 5353, .dport = 5353}},
      {"broadcast upload", {.src = adapter, .dst = "255.255.255.255", .sport = 68, .dport = 67}},
      {"tcp syn to port 80", {.proto = 6, .src = adapter, .dst = inet, .dport = 80}},
      {"tcp ack from port 22",
       {.proto = 6,
        .src = "172.20.0.5",
        .dst = adapter,
        .sport = 22,
        .dport = 50000,
        .tcpFlags = 0x10}},
      {"tcp with ip options",
       {.proto = 6, .src = inet, .dst = adapter, .dport = 443, .ipOptionWords = 2}},
      {"icmp echo", {.proto = 1, .src = adapter, .dst = inet}},
      {"ipv4 gre", {.proto = 47, .src = inet, .dst = adapter}},
      {"first fragment", {.src = inet, .dst = adapter, .moreFragments = true}},
      {"later fragment", {.src = inet, .dst = adapter, .payload = 40, .fragOffset = 3}},
      {"vlan 10 udp", {.src = inet, .dst = adapter, .vlan = 10}},
      {"vlan 20 tcp", {.proto = 6, .src = adapter, .dst = inet, .vlan = 20}},
      {"ipv6 udp", {.ipVersion = 6, .src = "fd00::1", .dst = "2001:db8::2"}},
      {"ipv6 tcp to port 80",
       {.ipVersion = 6, .proto = 6, .src = "2001:db8::2", .dst = "fd00::1", .dport = 80}},
      {"icmpv6 echo", {.ipVersion = 6, .proto = 58, .src = "fe80::1", .dst = "ff02::1"}},
      {"ipv6 fragment",
       {.ipVersion = 6, .src = "fd00::1", .dst = "fd00::2", .moreFragments = true}},
      {"arp request", {.ipVersion = 0, .src = adapter, .dst = lan}},
      {"big udp", {.src = inet, .dst = adapter, .payload = 1400}},
      {"ttl 1", {.src = adapter, .dst = inet, .ttl = 1}},
      {"truncated in the ip header", {.src = inet, .dst = adapter, .cutTo = 20}},
      {"truncated before the ports", {.src = adapter, .dst = inet, .cutTo = 35}},
      {"truncated tcp", {.proto = 6, .src = inet, .dst = adapter, .cutTo = 40}},
      {"truncated ipv6", {.ipVersion = 6, .src = "fd00::1", .dst = "fd00::2", .cutTo = 30}},
      {"ethernet header only", {.src = inet, .dst = adapter, .cutTo = 14}},
      {"runt of 6 bytes", {.src = inet, .dst = adapter, .cutTo = 6}},
  };
  std::vector<TestPacket> packets;
  for (const Case& c : cases) packets.push_back({c.text, buildPacket(c.shape)});
  std::vector<uint8_t> other = buildPacket({.src = inet, .dst = adapter});
  // The ethertype sits at bytes 12 and 13 only because this frame has no VLAN tag.
  other[12] = 0x88;  // an ethertype that is neither IP nor ARP
  other[13] = 0xb5;
  packets.push_back({"non-ip ethertype", other});
  return packets;
}
