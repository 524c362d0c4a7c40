// Builds the test packets: Ethernet frames, optionally VLAN-tagged, carrying IPv4 or IPv6 with
// TCP, UDP or ICMP, fragments, ARP, or cut short.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct TestPacket {
  std::string text;  // what the packet is, for failure messages
  std::vector<uint8_t> bytes;
};

struct PacketShape {
  int ipVersion = 4;  // 4, 6, or 0 for ARP
  uint8_t proto = 17;
  const char* src = "10.1.1.2";
  const char* dst = "93.184.216.34";
  uint16_t sport = 40000;
  uint16_t dport = 53;
  unsigned payload = 10;
  int vlan = -1;            // VLAN id, or -1 for an untagged frame
  uint16_t fragOffset = 0;  // in 8-byte units
  bool moreFragments = false;
  uint8_t tcpFlags = 0x02;
  uint8_t ttl = 64;
  uint8_t ipOptionWords = 0;  // IPv4 header options, 32-bit words
  unsigned cutTo = 0;         // truncate the frame to this many bytes when not 0
};

std::vector<uint8_t> buildPacket(const PacketShape& shape);
// A varied set: every protocol and address family above, local and internet peers, both
// directions of the test adapter's address, fragments, tags and truncations.
std::vector<TestPacket> makeTestPackets(const char* adapterAddress);
