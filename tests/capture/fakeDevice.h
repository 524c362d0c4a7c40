// A hand-made library device and owners of the capture's records, for the tests of the capture's
// modules that need no real device.
#ifndef TESTS_CAPTURE_FAKEDEVICE_H
#define TESTS_CAPTURE_FAKEDEVICE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <pcap/pcap.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "capture/src/adapter.h"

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

inline std::string takeText(char* text) {
  std::string result = text ? text : "(null)";
  free(text);
  return result;
}

#endif
