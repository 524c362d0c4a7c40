/*
 * Checks the query helpers for time bounds, largest sample and unit base against a fresh database,
 * and the list lookup and amount formatting without one. Expected results separate "nothing found"
 * in three ways: bounds give null, the maximum gives a single zero row, and a lookup gives 0.
 * Results from the database are handed over to the test, which releases them through takeRows or a
 * TsBoundsPtr.
 */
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
  // Filter 3 has no samples, so it gets null although the table is not empty.
  EXPECT_EQ(nullptr, calcTsBounds(3));
}

// The largest ts here is 0, which counts as no bounds even though two rows match.
TEST_F(ClientUtilTest, BoundsWithALargestTsNotAfterTheEpochAreNone) {
  addSample(0, 1, 10, 1);
  addSample(-50, 1, 10, 1);
  EXPECT_EQ(nullptr, calcTsBounds(1));
}

TEST_F(ClientUtilTest, MaxValueIsTheLargestSingleSample) {
  // Cut to 32 bits this would be 705032704 and lose to the 4000000000 below; added to the 7 of the
  // same second it would be 5000000007.
  addSample(100, 1, 5000000000ULL, 1);
  addSample(100, 1, 7, 2);
  addSample(200, 1, 4000000000ULL, 1);
  EXPECT_EQ(5000000000ULL, takeRows(calcMaxValue()).at(0).vl);
}

// Filter 2 appears with 100 and again with 102: the first wins and nothing is summed. A missing
// filter and an empty list both give 0, the same as a stored zero.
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

// 1536 is 1.50 in steps of 1024 but 1.536, shown as 1.54, in steps of 1000. Plain bytes ignore the
// base, and the bare "B " keeps its trailing space.
TEST(ClientUtilFormatTest, AmountsInEachUnitAndBase) {
  static const struct {
    uint64_t amount;
    int units;
    int use1024;
    const char* text;
  } cases[] = {
      {0, UNITS_BYTES, 0, "0"},
      {1610612736, UNITS_BYTES, 0, "1610612736"},
      {1610612736, UNITS_BYTES, 1, "1610612736"},
      {18446744073709551615ULL, UNITS_BYTES, 1, "18446744073709551615"},
      {1536, UNITS_ABBREVIATED, 1, "1.50 KiB"},
      {1536, UNITS_ABBREVIATED, 0, "1.54 kB"},
      {0, UNITS_ABBREVIATED, 0, "0.00 B "},
      {1048576, UNITS_FULL, 1, "1.00 mebibytes"},
      {1000000, UNITS_FULL, 0, "1.00 megabytes"},
      {18446744073709551615ULL, UNITS_FULL, 1, "16.00 exbibytes"},
  };
  for (const auto& c : cases) {
    char buffer[AMOUNT_BUF_SIZE];
    int length = formatAmountByUnits(c.amount, buffer, c.units, c.use1024);
    EXPECT_STREQ(c.text, buffer) << c.text;
    EXPECT_EQ(static_cast<int>(strlen(c.text)), length) << c.text;
  }
}

// A new database counts in 1000s; an older one without the key does too, and only the value
// 1024 turns the 1024 steps on.
TEST_F(ClientUtilTest, UnitBaseIsDecimalUnlessTheSettingSays1024) {
  EXPECT_EQ(0, getUse1024());
  static const struct {
    const char* stored;  // null: the key is missing
    int use1024;
  } cases[] = {{"1024", 1}, {"1000", 0}, {nullptr, 0}, {"binary", 0}, {"2048", 0}};
  for (const auto& c : cases) {
    // The key is removed first so that no case sees the value of the one before, and a null case
    // leaves it missing.
    ASSERT_TRUE(db.exec("DELETE FROM config WHERE key = 'web.unit_base'"));
    if (c.stored) {
      ASSERT_TRUE(
          db.exec(std::string("INSERT INTO config VALUES ('web.unit_base', '") + c.stored + "')"));
    }
    EXPECT_EQ(c.use1024, getUse1024()) << (c.stored ? c.stored : "missing");
  }
}
