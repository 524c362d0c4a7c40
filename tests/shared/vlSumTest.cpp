/*
 * Feeds lists of SQL literals to the aggregate vlsum and checks the text of its result, for empty
 * input, nulls, negative values and sums past the signed 64-bit maximum.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/support/openDbTest.h"

namespace {

class VlSumTest : public OpenDbTest {};

TEST_F(VlSumTest, NeverFailsWhateverTheRowsHold) {
  static const struct {
    const char* values;  // vl of the rows summed, as SQL literals
    const char* sum;
  } cases[] = {{"", ""},
               {"NULL", ""},
               {"1, 2, NULL", "3"},
               {"9223372036854775807, 9223372036854775807", "9223372036854775807"},
               {"9223372036854775806, 1, 1", "9223372036854775807"},
               {"-1, 5", "5"},
               {"'12', 3", "15"}};
  for (const auto& c : cases) {
    // The seed SELECT yields no row, so an empty list still makes a valid query.
    std::string sql = "WITH v(x) AS (SELECT 0 WHERE 0";
    std::string values = c.values;
    for (size_t at = 0; !values.empty();) {
      size_t comma = values.find(", ", at);
      // For the last item comma is npos, and substr cuts the oversized length at the end of the
      // text.
      sql += " UNION ALL SELECT " + values.substr(at, comma - at);
      if (comma == std::string::npos) break;
      at = comma + 2;
    }
    sql += ") SELECT vlsum(x) FROM v";
    StmtUse use(sql.c_str());
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(use.get())) << c.values;
    const unsigned char* text = sqlite3_column_text(use.get(), 0);
    EXPECT_STREQ(c.sum, text ? reinterpret_cast<const char*>(text) : "") << c.values;
  }
}

}  // namespace
