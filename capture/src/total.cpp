/*
 * Packet lengths gather in a chain of Totals per adapter until a read sums one filter's counts and
 * restarts them from zero.
 */
#include "capture/src/total.h"

#include <cstdlib>

#include "capture/src/adapter.h"

Total* allocTotal(Filter* filter) {
  // Zeroed memory leaves the handle null, which freeTotals takes as nothing to close.
  Total* total = static_cast<Total*>(calloc(1, sizeof(Total)));
  total->filter = filter;
  return total;
}

void freeTotals(Total* list) {
  freeChain(list, [](Total* record) {
    if (record->handle) pcap_close(record->handle);
  });
}

void appendTotal(Total** list, Total* total) { appendToChain(list, total); }

void packet_handler(u_char* user, const struct pcap_pkthdr* header, const u_char*) {
  // Snapping shortens caplen, not len: a 1500-byte packet cut to 96 still adds 1500.
  reinterpret_cast<Total*>(user)->count += header->len;
}

static Total* findTotal(Adapter* adapter, int filterId) {
  for (Total* total = adapter->totals; total; total = total->next) {
    if (total->filter->id == filterId) return total;
  }
  return nullptr;
}

uint64_t getTotalForFilter(Adapter* adapters, int filterId) {
  uint64_t sum = 0;
  for (Adapter* adapter = adapters; adapter; adapter = adapter->next) {
    Total* total = findTotal(adapter, filterId);
    // An adapter without a Total for this filter adds nothing.
    if (total) {
      sum += total->count;
      total->count = 0;
    }
  }
  return sum;
}
