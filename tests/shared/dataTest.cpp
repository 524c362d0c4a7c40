#include <gtest/gtest.h>

#include <cstring>

#include "shared/src/data.h"

namespace {

TEST(DataTest, NewAndClearedRecordsAreAllZero) {
  Data* data = allocData();
  EXPECT_EQ(0, data->ts);
  EXPECT_EQ(0, data->dr);
  EXPECT_EQ(0u, data->vl);
  EXPECT_EQ(0, data->fl);
  EXPECT_EQ(nullptr, data->next);
  freeData(data);

  Data onStack;
  memset(&onStack, 0x5A, sizeof onStack);
  EXPECT_EQ(&onStack, makeData(&onStack));
  EXPECT_EQ(0, onStack.ts);
  EXPECT_EQ(0, onStack.dr);
  EXPECT_EQ(0u, onStack.vl);
  EXPECT_EQ(0, onStack.fl);
  EXPECT_EQ(nullptr, onStack.next);
}

TEST(DataTest, AppendLinksAtTheTail) {
  Data* list = nullptr;
  Data* first = allocData();
  appendData(&list, first);
  EXPECT_EQ(first, list);

  for (int ts = 2; ts <= 3; ts++) {
    Data* data = allocData();
    data->ts = ts;
    appendData(&list, data);
  }
  Data* fourth = allocData();
  fourth->ts = 4;
  appendData(&list, fourth);
  EXPECT_EQ(first, list);
  EXPECT_EQ(fourth, list->next->next->next);
  EXPECT_EQ(3, list->next->next->ts);

  // A record that heads a chain brings the chain along.
  Data* chain = allocData();
  chain->ts = 5;
  chain->next = allocData();
  chain->next->ts = 6;
  appendData(&list, chain);
  int count = 0;
  for (Data* d = list; d; d = d->next) count++;
  EXPECT_EQ(6, count);
  EXPECT_EQ(6, fourth->next->next->ts);
  freeData(list);
  freeData(nullptr);
}

TEST(DataTest, AddVlStopsAtTheLargestStorableCount) {
  static const struct {
    uint64_t sum, vl, expected;
  } cases[] = {{0, 0, 0},
               {5, 7, 12},
               {VL_MAX - 1, 1, VL_MAX},
               {VL_MAX - 1, 2, VL_MAX},
               {VL_MAX, VL_MAX, VL_MAX},
               {1, UINT64_MAX, VL_MAX},
               {UINT64_MAX, 0, VL_MAX}};
  for (const auto& c : cases) EXPECT_EQ(c.expected, addVl(c.sum, c.vl)) << c.sum << "+" << c.vl;
}

}  // namespace
