#include "capture/src/total.h"

#include <cstdlib>

#include "capture/src/adapter.h"

Total* allocTotal(Filter* filter) {
  Total* total = static_cast<Total*>(calloc(1, sizeof(Total)));
  total->filter = filter;
  return total;
}

void freeTotals(Total* list) {
  while (list) {
    Total* next = list->next;
    if (list->handle) pcap_close(list->handle);
    free(list);
    list = next;
  }
}

void appendTotal(Total** list, Total* total) {
  Total** tail = list;
  while (*tail) tail = &(*tail)->next;
  *tail = total;
}

void packet_handler(u_char* user, const struct pcap_pkthdr* header, const u_char*) {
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
    if (total) {
      sum += total->count;
      total->count = 0;
    }
  }
  return sum;
}
