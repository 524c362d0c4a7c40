// The per-filter counts of each adapter: read over every adapter, then cleared.
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstdlib>

#include "capture/src/adapter.h"
#include "capture/src/process.h"
#include "capture/src/total.h"
#include "shared/src/filter.h"
#include "tests/capture/fakeDevice.h"

// Two adapters, the second without a handle for filter 2; filters owned by the test.
class TotalsTest : public testing::Test {
 protected:
  void SetUp() override {
    Filter* head = allocFilter(1, "All Downloads", "dl", "dst host {adapter}", nullptr);
    appendFilter(&head, allocFilter(2, "All Uploads", "ul", "src host {adapter}", nullptr));
    filters.reset(head);
    for (Adapter** a : {&first, &second}) {
      *a = static_cast<Adapter*>(calloc(1, sizeof(Adapter)));
      // Filter 1's total goes in first, so totals points at it on both adapters.
      appendTotal(&(*a)->totals, allocTotal(filters.get()));
    }
    appendTotal(&first->totals, allocTotal(filters->next));
    // The list owns first from here; second is freed with it once linked behind it.
    adapters.reset(first);
    appendAdapter(&first, second);
  }
  void count(Adapter* adapter, int filterId, unsigned int len) {
    pcap_pkthdr header{};
    header.len = len;
    header.caplen = 60;  // the wire length counts, never the captured part
    for (Total* t = adapter->totals; t; t = t->next) {
      // Called directly with the total as its user pointer and no packet bytes, so the handler
      // must count from the header alone. An id the adapter has no total for counts nothing.
      if (t->filter->id == filterId) packet_handler(reinterpret_cast<u_char*>(t), &header, nullptr);
    }
  }
  // Members are destroyed in reverse order, so the filters outlive the adapters whose totals were
  // made from them.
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
  // 2 * 1514 from the first adapter alone; reading filter 1 left this count untouched.
  EXPECT_EQ(3028u, getTotalForFilter(adapters.get(), 2));
  EXPECT_EQ(0u, getTotalForFilter(adapters.get(), 3));
}

TEST_F(TotalsTest, CountsPastThirtyTwoBits) {
  first->totals->count = 0xffffff00u;
  // 0xffffff00 + 0x200 is 0x100000100; a 32-bit counter would wrap to 0x100.
  count(first, 1, 0x200);
  second->totals->count = 0x100000000ull;
  EXPECT_EQ(0x100000100ull + 0x100000000ull, getTotalForFilter(adapters.get(), 1));
}
