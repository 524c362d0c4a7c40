/*
 * Checks krclient::strptime against a table of formats and texts, where each row gives the number
 * of characters to be consumed and the tm fields that must result. A tm starts out with a marker
 * in the seven fields compared, so a field that the format does not name must still hold the
 * marker afterwards. Rows with a negative count expect a null return, and the tm is not looked at
 * for them.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "krclient/src/timeSupport.h"

namespace {

// No wanted value in the table is negative, so a marker left in place cannot pass for a parsed
// field.
const int kUnset = -99;

struct Fields {
  int year, mon, mday, hour, min, sec, wday;
};

struct tm unsetTm() {
  struct tm tm = {};
  tm.tm_year = tm.tm_mon = tm.tm_mday = tm.tm_hour = tm.tm_min = tm.tm_sec = tm.tm_wday = kUnset;
  return tm;
}

const int U = kUnset;

TEST(TimeSupportTest, StrptimeConsumesTextAndStoresOnlyTheNamedFields) {
  // tm_year counts from 1900 and tm_mon from 0, so 2009/04 is wanted as 109 and 3. With %y, 68
  // gives 168 (2068) but 69 gives 69 (1969).
  static const struct {
    const char* format;
    const char* text;
    int consumed;  // -1: the parse fails
    Fields want;
  } cases[] = {
      {"%Y/%m/%d/%H", "2009/04/15/07", 13, {109, 3, 15, 7, U, U, U}},
      {"%b", "september", 9, {U, 8, U, U, U, U, U}},
      {"%b", "Sept", 3, {U, 8, U, U, U, U, U}},
      {"%B", "MAY", 3, {U, 4, U, U, U, U, U}},
      {"%h", "dec", 3, {U, 11, U, U, U, U, U}},
      {"%A", "wednesday", 9, {U, U, U, U, U, U, 3}},
      {"%a", "Thu", 3, {U, U, U, U, U, U, 4}},
      {"%y", "68", 2, {168, U, U, U, U, U, U}},
      {"%y", "69", 2, {69, U, U, U, U, U, U}},
      {"%y", "00", 2, {100, U, U, U, U, U, U}},
      {"%e", "05", 2, {U, U, 5, U, U, U, U}},
      {"%M:%S", "59:60", 5, {U, U, U, U, 59, 60, U}},
      {"%Y", "2009 rest", 4, {109, U, U, U, U, U, U}},
      {"%%%d", "%5", 2, {U, U, 5, U, U, U, U}},
      {"%n%d%t", " \t7\n", 4, {U, U, 7, U, U, U, U}},
      {"%t%d", "7", 1, {U, U, 7, U, U, U, U}},
      {"%H", "0023", 4, {U, U, U, 23, U, U, U}},
      {"%H", "24", -1, {}},
      {"%m", "13", -1, {}},
      {"%m", "0", -1, {}},
      {"%d", "32", -1, {}},
      {"%d", "0", -1, {}},
      {"%M", "60", -1, {}},
      {"%S", "61", -1, {}},
      {"%Y", "1899", -1, {}},
      {"%Y", "10000", -1, {}},
      {"%Y", "99999999999999999999999", -1, {}},
      {"%d", "+5", -1, {}},
      {"%d", "x", -1, {}},
      {"%b", "Smarch", -1, {}},
      {"%Y/", "2009", -1, {}},
      {"%Y", "", -1, {}},
      {"a%d", "b5", -1, {}},
      {"%q", "5", -1, {}},
      {"%", "5", -1, {}},
  };
  for (const auto& c : cases) {
    struct tm tm = unsetTm();
    const char* rest = krclient::strptime(c.text, c.format, &tm);
    if (c.consumed < 0) {
      EXPECT_EQ(nullptr, rest) << c.format << " on " << c.text;
      continue;
    }
    // Ends the test on null, since the subtraction below needs a pointer into c.text.
    ASSERT_NE(nullptr, rest) << c.format << " on " << c.text;
    EXPECT_EQ(c.consumed, rest - c.text) << c.format << " on " << c.text;
    const Fields got = {tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour,
                        tm.tm_min,  tm.tm_sec, tm.tm_wday};
    // Seven ints leave no padding, so comparing the bytes compares the fields.
    EXPECT_EQ(0, memcmp(&c.want, &got, sizeof got))
        << c.format << " on " << c.text << ": year " << got.year << " mon " << got.mon << " mday "
        << got.mday << " hour " << got.hour << " min " << got.min << " sec " << got.sec << " wday "
        << got.wday;
  }
}

}  // namespace
