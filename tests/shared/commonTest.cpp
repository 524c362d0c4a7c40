#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shared/src/common.h"
#include "shared/src/time.h"

namespace {

TEST(CommonTest, StrToLongTakesOnlyWholeNumbersInTheTimestampRange) {
  static const struct {
    const char* text;
    long expected;
  } cases[] = {
      {"42", 42},
      {" 42", 42},
      {"42 ", -1},
      {"", -1},
      {"-5", -5},
      {"+7", 7},
      {"12x", -1},
      {"0x10", -1},
      {"1.5", -1},
      {"99999999999", -1},
      {"2147483647", 2147483647},
      {"2147483648", -1},
      {"-2147483648", -2147483647L - 1},
      {"-2147483649", -1},
      {"-", -1},
      {" ", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, strToLong(c.text, -1)) << c.text;
    EXPECT_EQ(static_cast<int>(c.expected), strToInt(c.text, -1)) << c.text;
  }
  EXPECT_EQ(-1, strToLong(nullptr, -1));
  EXPECT_EQ(9, strToInt(nullptr, 9));
}

TEST(CommonTest, StrToBwIntReadsTheWholeUnsignedRange) {
  static const struct {
    const char* text;
    uint64_t expected;
  } cases[] = {
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 77},
      {"4294967296", 4294967296ULL},
      {"1.5", 77},
      {"", 77},
      {"12 ", 77},
      // The unsigned conversion takes a minus sign and negates modulo 2^64.
      {"-1", UINT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, strToBwInt(c.text, 77)) << c.text;
  EXPECT_EQ(77u, strToBwInt(nullptr, 77));
}

// Each base writes its own unit names: kB is 1000 bytes and KiB 1024, never the other way.
TEST(CommonTest, FormatAmountPicksTheLargestUnitNotAboveTheAmountInEachBase) {
  const uint64_t k = 1024;
  static const struct {
    uint64_t amount;
    int use1024;
    int abbreviate;
    const char* expected;
  } cases[] = {
      {0, 1, 0, "0.00 bytes"},
      {0, 1, 1, "0.00 B "},
      {1023, 1, 0, "1023.00 bytes"},
      {1024, 1, 0, "1.00 kibibytes"},
      {1024, 1, 1, "1.00 KiB"},
      {1536, 1, 1, "1.50 KiB"},
      {k * k - 1, 1, 1, "1024.00 KiB"},
      {k * k, 1, 1, "1.00 MiB"},
      {k * k * k, 1, 0, "1.00 gibibytes"},
      {1610612736, 1, 1, "1.50 GiB"},
      // Exact comparison picks gibibytes; the single-precision quotient rounds up to 1024.
      {k * k * k * k - 1, 1, 1, "1024.00 GiB"},
      {k * k * k * k, 1, 1, "1.00 TiB"},
      {k * k * k * k * k, 1, 0, "1.00 pebibytes"},
      {k * k * k * k * k * k, 1, 1, "1.00 EiB"},
      {UINT64_MAX, 1, 0, "16.00 exbibytes"},
      {0, 0, 1, "0.00 B "},
      {999, 0, 0, "999.00 bytes"},
      {1000, 0, 0, "1.00 kilobytes"},
      {1000, 0, 1, "1.00 kB"},
      {1023, 0, 1, "1.02 kB"},
      {1024, 0, 1, "1.02 kB"},
      {999999, 0, 1, "1000.00 kB"},
      {1000000, 0, 0, "1.00 megabytes"},
      {1500000000, 0, 1, "1.50 GB"},
      {1610612736, 0, 1, "1.61 GB"},
      {1000000000000ULL, 0, 0, "1.00 terabytes"},
      {1000000000000000ULL, 0, 1, "1.00 PB"},
      {UINT64_MAX, 0, 1, "18.45 EB"},
      {UINT64_MAX, 0, 0, "18.45 exabytes"},
  };
  for (const auto& c : cases) {
    char buffer[32];
    int written = formatAmount(c.amount, c.use1024, c.abbreviate, buffer);
    EXPECT_STREQ(c.expected, buffer) << c.amount << " base " << (c.use1024 ? 1024 : 1000);
    EXPECT_EQ(static_cast<int>(strlen(c.expected)), written) << c.amount;
  }
}

TEST(CommonTest, TrimWorksInPlace) {
  static const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"  a b  ", "a b"}, {"    ", ""}, {"", ""}, {"a", "a"}, {"\t\r\nx y\r\n", "x y"},
  };
  for (const auto& c : cases) {
    std::string buffer = c.text;
    char* start = trim(buffer.data());
    EXPECT_STREQ(c.expected, start) << c.text;
    EXPECT_GE(start, buffer.data());
    EXPECT_LE(start, buffer.data() + buffer.size());
  }
}

TEST(CommonTest, ReplaceSubstitutesEveryOccurrenceOnce) {
  static const struct {
    const char* text;
    const char* target;
    const char* replacement;
    const char* expected;
  } cases[] = {
      {"dst host {adapter}", "{adapter}", "192.168.1.10", "dst host 192.168.1.10"},
      {"{adapter} or {adapter}", "{adapter}", "<{adapter}>", "<{adapter}> or <{adapter}>"},
      {"{lan}{lan}", "{lan}", "", ""},
      {"aaa", "aa", "b", "ba"},
      {"abc", "x", "y", "abc"},
      {"abc", "b", nullptr, "ac"},
      {"abc", nullptr, "y", "abc"},
      {"abc", "", "y", "abc"},
      {"", "a", "b", ""},
  };
  for (const auto& c : cases) {
    OwnedText result(replace(c.text, c.target, c.replacement));
    ASSERT_NE(nullptr, result.get()) << c.text;
    EXPECT_STREQ(c.expected, result.get()) << c.text << " / " << (c.target ? c.target : "null");
    EXPECT_NE(c.text, result.get());
  }
  EXPECT_EQ(nullptr, replace(nullptr, "a", "b"));
}

TEST(CommonTest, MakeHexStringWritesUpperCaseDigitsHighHalfFirst) {
  const unsigned char bytes[] = {0x00, 0xAB, 0x7F};
  char buffer[7];
  memset(buffer, 'z', sizeof buffer);
  makeHexString(buffer, bytes, 3);
  EXPECT_STREQ("00AB7F", buffer);
  makeHexString(buffer, bytes, 0);
  EXPECT_STREQ("", buffer);
}

TEST(CommonTest, StrAppendJoinsUpToTheFirstNull) {
  OwnedText joined(strAppend("dst ", "host ", "10.0.0.1", nullptr, "ignored", nullptr));
  EXPECT_STREQ("dst host 10.0.0.1", joined.get());
  OwnedText single(strAppend("x", nullptr));
  EXPECT_STREQ("x", single.get());
  OwnedText none(strAppend(nullptr));
  EXPECT_STREQ("", none.get());
}

TEST(CommonTest, AppendfAppendsFormattedTextOfAnyLength) {
  std::string out = "[";
  appendf(out, "%d:%s", 7, "x");
  std::string longText(1000, 'y');
  appendf(out, "%s]", longText.c_str());
  EXPECT_EQ("[7:x" + longText + "]", out);
  appendf(out, "%s", "");
  EXPECT_EQ(1005u, out.size());
}

TEST(CommonTest, CopyTextMakesAPrivateCopy) {
  char source[] = "abc";
  OwnedText copy(copyText(source));
  source[0] = 'x';
  EXPECT_STREQ("abc", copy.get());
  EXPECT_EQ(nullptr, copyText(nullptr));
}

class CommonZoneTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("TZ");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
  }
  void TearDown() override {
    if (hadOld_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    readTimeZoneAgain();
  }
  static void useZone(const char* zone) {
    setenv("TZ", zone, 1);
    readTimeZoneAgain();
  }
  bool hadOld_ = false;
  std::string old_;
};

TEST_F(CommonZoneTest, DateAndTimeAreLocal) {
  const int ts = 1704065400;  // 2023-12-31 23:30:00 UTC
  char date[11];
  char time[9];
  useZone("UTC0");
  toDate(date, ts);
  toTime(time, ts);
  EXPECT_STREQ("2023-12-31", date);
  EXPECT_STREQ("23:30:00", time);
  useZone("CET-1CEST,M3.5.0,M10.5.0/3");
  toDate(date, ts);
  toTime(time, ts);
  EXPECT_STREQ("2024-01-01", date);
  EXPECT_STREQ("00:30:00", time);
}

// Web connection threads format dates at the same time; a shared result buffer would mix them.
TEST_F(CommonZoneTest, DatesFromManyThreadsDoNotMix) {
  useZone("UTC0");
  const int days[] = {0, 86400 * 400, 86400 * 8000, 86400 * 19000};
  const char* expected[] = {"1970-01-01", "1971-02-05", "1991-11-27", "2022-01-08"};
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&, i] {
      char date[11];
      for (int n = 0; n < 20000; n++) {
        toDate(date, days[i] + 3600);
        if (strcmp(date, expected[i]) != 0) wrong[i]++;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; i++) EXPECT_EQ(0, wrong[i]) << expected[i];
}

// A chain built by appending keeps its order, and freeing it frees every record once, each
// after what it holds (a sanitizer build reports a record lost or freed twice).
TEST(CommonTest, ChainsKeepTheirOrderAndFreeEveryRecordOnce) {
  struct Link {
    int value;
    char* text;
    Link* next;
  };
  Link* chain = nullptr;
  for (int value : {3, 1, 2}) {
    Link* link = static_cast<Link*>(calloc(1, sizeof(Link)));
    link->value = value;
    link->text = copyText("held");
    appendToChain(&chain, link);
  }
  std::vector<int> order;
  for (const Link* link = chain; link; link = link->next) order.push_back(link->value);
  EXPECT_EQ((std::vector<int>{3, 1, 2}), order);
  static std::vector<int> freed;
  freed.clear();
  freeChain(chain, [](Link* link) {
    freed.push_back(link->value);
    free(link->text);
  });
  EXPECT_EQ((std::vector<int>{3, 1, 2}), freed);
  freeChain<Link>(nullptr);
}

}  // namespace
