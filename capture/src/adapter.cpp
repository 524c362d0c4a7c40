/*
 * Turns a libpcap device into an Adapter record that owns copies of its name and address text, so
 * the pcap device list need not outlive it. A device without a usable address yields no record,
 * and freeing a list releases everything its records own.
 */
#include "capture/src/adapter.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <string>

#include "shared/src/common.h"

// Link-layer and other families cannot stand in a host expression, so only IP addresses count.
static int appendAddress(std::string& list, const struct sockaddr* address) {
  char text[INET6_ADDRSTRLEN];
  const void* raw;
  if (address->sa_family == AF_INET) {
    raw = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
  } else if (address->sa_family == AF_INET6) {
    raw = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  } else {
    return 0;
  }
  if (!inet_ntop(address->sa_family, raw, text, sizeof text)) return 0;
  if (!list.empty()) list += " or ";
  list += text;
  return 1;
}

char* makeAdapterIpList(const pcap_if_t* device) {
  std::string list;
  for (const pcap_addr_t* entry = device->addresses; entry; entry = entry->next) {
    if (entry->addr) appendAddress(list, entry->addr);
  }
  return list.empty() ? nullptr : copyText(list.c_str());
}

Adapter* allocAdapter(const pcap_if_t* device) {
  char* ipList = makeAdapterIpList(device);
  if (!ipList) return nullptr;
  // The zeroed record starts with null totals, counter and next, and freeAdapters relies on the
  // null counter to skip closing it.
  Adapter* adapter = static_cast<Adapter*>(calloc(1, sizeof(Adapter)));
  adapter->name = copyText(device->name);
  adapter->ipList = ipList;
  return adapter;
}

void freeAdapters(Adapter* list) {
  freeChain(list, [](Adapter* record) {
    freeTotals(record->totals);
    if (record->counter) closeBpfCounter(record->counter);
    free(record->name);
    free(record->ipList);
  });
}

void appendAdapter(Adapter** list, Adapter* adapter) { appendToChain(list, adapter); }
