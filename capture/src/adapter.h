// One capture device in use: its name, its addresses as packet-filter text, and one Total for
// every filter that could be counted on it.
#pragma once
#include <pcap/pcap.h>

#include "capture/src/bpfCounter.h"
#include "capture/src/total.h"

struct Adapter {
  char* name;    // the device name as the library gives it
  char* ipList;  // the device's IPv4 and IPv6 addresses with " or " between each two
  Total* totals;
  // Counts in the kernel the totals without a handle; null when libpcap handles count them all.
  BpfCounter* counter;
  Adapter* next;
};

// Null when the device has no IPv4 or IPv6 address.
Adapter* allocAdapter(const pcap_if_t* device);
void freeAdapters(Adapter* list);
void appendAdapter(Adapter** list, Adapter* adapter);
// The device's addresses in the library's order; null for a device without any. Free with free().
char* makeAdapterIpList(const pcap_if_t* device);
