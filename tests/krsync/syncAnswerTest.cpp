// The answer's lines: filter lines and data lines read or refused field by field, and the
// samples a peer may send.
#include <gtest/gtest.h>

#include "krsync/src/syncAnswer.h"

TEST(SyncAnswerTest, FilterLinesAreCheckedBeforeTheyAreUsed) {
  static const struct {
    const char* line;
    int ok;
    const char* name;
    const char* desc;
    const char* expr;
  } cases[] = {
      {"filter:3,idl,Internet Downloads,dst host {adapter} and not (src net {lan})\r\n", 1, "idl",
       "Internet Downloads", "dst"},
      {"filter:7,web,Web,tcp\r\n", 1, "web", "Web", "tcp"},
      {"filter:7,web,Web,\r\n", 0, "", "", ""},
      {"filter:7,web,Web\r\n", 0, "", "", ""},
      {"filter:7,,Web,tcp\r\n", 0, "", "", ""},
      {"filter:7,web,,tcp\r\n", 0, "", "", ""},
      {"filter:x,web,Web,tcp\r\n", 0, "", "", ""},
      {"filter:99999999999,web,Web,tcp\r\n", 0, "", "", ""},
      {"filter:7,web-dl,Web,tcp\r\n", 0, "", "", ""},
      {"filter:7,abcdefghijklmnopq,Web,tcp\r\n", 0, "", "", ""},
      {"filter:7,web,Web\x1b[31m,tcp\r\n", 0, "", "", ""},
      {"filter:7,web,Web\tdesc,tcp\r\n", 0, "", "", ""},
      {"filter:7,web,dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd,tcp\r\n", 1,
       "web", "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd", "tcp"},
      {"filter:7,web,ddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd,tcp\r\n", 0,
       "", "", ""},
      // A peer's text that is not well-formed UTF-8, or that XML forbids, is kept with U+FFFD in
      // its place, within the length a description may have.
      {"filter:7,web,Caf\xe9 \xef\xbf\xbe,tcp\r\n", 1, "web", "Caf\xEF\xBF\xBD \xEF\xBF\xBD",
       "tcp"},
      {"filter:7,web,\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff,tcp\r\n",
       1, "web",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "tcp"},
  };
  for (const auto& c : cases) {
    FilterList f(parseFilterRow(c.line, "peer"));
    ASSERT_EQ(c.ok, f ? 1 : 0) << c.line;
    if (!f) continue;
    EXPECT_STREQ(c.name, f->name) << c.line;
    EXPECT_STREQ(c.desc, f->desc) << c.line;
    EXPECT_STREQ(c.expr, f->expr) << c.line;
    EXPECT_STREQ("peer", f->host) << c.line;
  }
}

TEST(SyncAnswerTest, DataLinesAreWholeNumbersInRange) {
  static const struct {
    const char* line;
    int ok;
    long long ts;
    long long dr;
    unsigned long long vl;
    int fl;
  } cases[] = {
      {"1700000000,1,123,2\r\n", 1, 1700000000, 1, 123, 2},
      {"1700000000,3600,18446744073709551615,4\r\n", 1, 1700000000, 3600, 18446744073709551615ull,
       4},
      {"1700000000,1,18446744073709551616,4\r\n", 0, 0, 0, 0, 0},
      {"1700000000,1,-5,4\r\n", 0, 0, 0, 0, 0},
      {"2147483648,1,5,4\r\n", 1, 2147483648, 1, 5, 4},
      {"253402300799,3600,5,4\r\n", 1, 253402300799, 3600, 5, 4},
      {"9223372036854775808,1,5,4\r\n", 0, 0, 0, 0, 0},
      {"1700000000,4294967297,5,4\r\n", 1, 1700000000, 4294967297, 5, 4},
      {"1700000000,1,5,2147483648\r\n", 0, 0, 0, 0, 0},
      {"1700000000,1,5\r\n", 0, 0, 0, 0, 0},
      {"1700000000,1,5,4,9\r\n", 0, 0, 0, 0, 0},
      {"1700000000,1,5,4x\r\n", 0, 0, 0, 0, 0},
      {"a,1,5,4\r\n", 0, 0, 0, 0, 0},
      {"\r\n", 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Data* row = parseDataRow(c.line);
    ASSERT_EQ(c.ok, row ? 1 : 0) << c.line;
    if (!row) continue;
    EXPECT_EQ(c.ts, row->ts) << c.line;
    EXPECT_EQ(c.dr, row->dr) << c.line;
    EXPECT_EQ(c.vl, static_cast<unsigned long long>(row->vl)) << c.line;
    EXPECT_EQ(c.fl, row->fl) << c.line;
    freeData(row);
  }
}

TEST(SyncAnswerTest, OnlySamplesThatCouldBeRealAreAccepted) {
  const int now = 1767000000;
  static const struct {
    int ts;
    int dr;
    unsigned long long vl;
    int asked;
    int ok;
  } cases[] = {
      {1766999999, 1, 123, 0, 1},
      {946684801, 3600, 0, 0, 1},  // just after 2000-01-01
      {946684800, 1, 1, 0, 0},     // 2000-01-01 itself
      {0, 1, 1, 0, 0},             // stops the local compression for good
      {-5, 1, 1, -10, 0},          // makes the capture exit at its next compression
      {-2147483647 - 1, 1, 1, -2147483647 - 1, 0},
      {now + 86400, 60, 1, 0, 1},  // a day ahead of this clock
      {now + 86401, 60, 1, 0, 0},
      {2147483647, 1, 1, 0, 0},
      {1766999999, 0, 1, 0, 0},
      {1766999999, 3601, 1, 0, 0},
      {1766999999, -1, 1, 0, 0},
      {1766999999, 1, 9007199254740992ULL, 0, 1},  // 2^53
      {1766999999, 1, 9007199254740993ULL, 0, 0},
      {1766999999, 1, 9223372036854775807ULL, 0, 0},   // two of them overflow a 64-bit sum
      {1766999999, 1, 18446744073709551615ULL, 0, 0},  // stored as -1
      {1766999999, 1, 5, 1766999999, 0},               // not newer than the time asked for
      {1766999999, 1, 5, 1766999998, 1},
  };
  for (const auto& c : cases) {
    Data row{};
    row.ts = c.ts;
    row.dr = c.dr;
    row.vl = c.vl;
    EXPECT_EQ(c.ok, sampleIsAcceptable(&row, c.asked, now))
        << c.ts << "," << c.dr << "," << c.vl << " asked " << c.asked;
  }
  // Past 2^31 seconds, with the clock there too.
  Data late{};
  late.ts = 2147490000;
  late.dr = 60;
  late.vl = 5;
  EXPECT_EQ(1, sampleIsAcceptable(&late, 2147483647, 2147490000));
  EXPECT_EQ(0, sampleIsAcceptable(&late, 2147490000, 2147490000));
}
