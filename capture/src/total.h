// The running byte count of one (adapter, filter) pair and the handle that feeds it; the
// per-pass read of a filter's counts over all adapters.
#pragma once
#include <pcap/pcap.h>

#include <cstdint>

#include "shared/src/filter.h"

struct Adapter;

struct Total {
  uint64_t count;         // bytes counted since the count was last read
  Filter* filter;         // owned by the engine's filter list
  pcap_t* handle;         // owned; closed when the Total is freed; null when counted in the kernel
  int slot;               // the filter's slot in the adapter's kernel counter
  unsigned int dropped;   // the handle's drop counter when it was last looked at
  unsigned int received;  // the packets the handle's filter took, when last looked at
  Total* next;
};

Total* allocTotal(Filter* filter);
void freeTotals(Total* list);
void appendTotal(Total** list, Total* total);

// The library's callback for one packet: adds its wire length to the Total given as user.
void packet_handler(u_char* user, const struct pcap_pkthdr* header, const u_char* data);

// Sums and clears the counts of one filter over all adapters, so each byte is reported once.
uint64_t getTotalForFilter(Adapter* adapters, int filterId);
