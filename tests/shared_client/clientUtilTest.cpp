#include <gtest/gtest.h>

#include "shared_client/src/clientUtil.h"
#include "tests/shared_client/usageDb.h"

using ClientUtilTest = UsageDbTest;

TEST_F(ClientUtilTest, EmptyTableHasNoBoundsAndAZeroMaximum) {
  EXPECT_EQ(nullptr, calcTsBounds(0));
  EXPECT_EQ(nullptr, calcTsBounds(1));
  EXPECT_EQ((std::vector<Row>{{0, 0, 0, 0}}), takeRows(calcMaxValue()));
}

TEST_F(ClientUtilTest, BoundsSelectOneFilterOrAll) {
  addSample(5000, 1, 10, 1);
  addSample(9000, 1, 10, 1);
  addSample(2000, 60, 10, 2);
  addSample(12000, 60, 10, 2);

  TsBoundsPtr one(calcTsBounds(1));
  ASSERT_TRUE(one);
  EXPECT_EQ(5000, one->min);
  EXPECT_EQ(9000, one->max);
  TsBoundsPtr all(calcTsBounds(0));
  ASSERT_TRUE(all);
  EXPECT_EQ(2000, all->min);
  EXPECT_EQ(12000, all->max);
  EXPECT_EQ(nullptr, calcTsBounds(3));
}

TEST_F(ClientUtilTest, BoundsWithALargestTsNotAfterTheEpochAreNone) {
  addSample(0, 1, 10, 1);
  addSample(-50, 1, 10, 1);
  EXPECT_EQ(nullptr, calcTsBounds(1));
}

TEST_F(ClientUtilTest, MaxValueIsTheLargestSingleSample) {
  addSample(100, 1, 5000000000ULL, 1);
  addSample(100, 1, 7, 2);
  addSample(200, 1, 4000000000ULL, 1);
  EXPECT_EQ(5000000000ULL, takeRows(calcMaxValue()).at(0).vl);
}

TEST(ClientUtilListTest, ValueForFilterIdIsTheFirstMatchingRow) {
  Data* list = nullptr;
  const int ids[] = {2, 4, 2};
  for (int i = 0; i < 3; i++) {
    Data* row = allocData();
    row->fl = ids[i];
    row->vl = 100 + i;
    appendData(&list, row);
  }
  EXPECT_EQ(100u, getValueForFilterId(list, 2));
  EXPECT_EQ(101u, getValueForFilterId(list, 4));
  EXPECT_EQ(0u, getValueForFilterId(list, 3));
  EXPECT_EQ(0u, getValueForFilterId(nullptr, 2));
  freeData(list);
}

TEST(ClientUtilFormatTest, AmountsInEachUnit) {
  static const struct {
    uint64_t amount;
    int units;
    const char* text;
  } cases[] = {
      {0, UNITS_BYTES, "0"},
      {18446744073709551615ULL, UNITS_BYTES, "18446744073709551615"},
      {1536, UNITS_ABBREVIATED, "1.50 kB"},
      {0, UNITS_ABBREVIATED, "0.00 B "},
      {1048576, UNITS_FULL, "1.00 megabytes"},
      {18446744073709551615ULL, UNITS_FULL, "16.00 exabytes"},
  };
  for (const auto& c : cases) {
    char buffer[AMOUNT_BUF_SIZE];
    int length = formatAmountByUnits(c.amount, buffer, c.units);
    EXPECT_STREQ(c.text, buffer) << c.text;
    EXPECT_EQ(static_cast<int>(strlen(c.text)), length) << c.text;
  }
}
