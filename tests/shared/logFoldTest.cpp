#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "shared/src/logFold.h"

namespace {

// Each message of a case is added at its time; what the folds give back, and then what the end
// of the program tells, is joined into one text.
struct FoldCase {
  const char* name;
  std::vector<std::pair<std::string, long long>> messages;
  std::string written;
  std::string atEnd;
};

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line;
  return text;
}

TEST(LogFoldTest, RepeatsWithinAMinuteAreCountedOnce) {
  const std::vector<FoldCase> cases = {
      {"repeats in the minute",
       {{"a\r\n", 100}, {"a\r\n", 130}, {"a\r\n", 159}},
       "a\r\n",
       "a ... repeated 2 times\r\n"},
      // The minute is over at 60 seconds: the count is told and the message starts a new one.
      {"repeat at the minute's end",
       {{"a\r\n", 100}, {"a\r\n", 159}, {"a\r\n", 160}},
       "a\r\na ... repeated 1 times\r\na\r\n",
       ""},
      {"other message at the minute's end",
       {{"a\r\n", 100}, {"a\r\n", 101}, {"b\r\n", 160}},
       "a\r\na ... repeated 1 times\r\nb\r\n",
       ""},
      {"a minute without repeats tells nothing",
       {{"a\r\n", 100}, {"b\r\n", 160}, {"a\r\n", 161}},
       "a\r\nb\r\na\r\n",
       ""},
      // A clock set back ends the minutes that now lie ahead.
      {"clock set back",
       {{"a\r\n", 100}, {"a\r\n", 110}, {"a\r\n", 99}},
       "a\r\na ... repeated 1 times\r\na\r\n",
       ""},
      {"others in between",
       {{"a\r\n", 0}, {"b\r\n", 1}, {"a\r\n", 2}, {"b\r\n", 3}},
       "a\r\nb\r\n",
       "a ... repeated 1 times\r\nb ... repeated 1 times\r\n"},
  };
  for (const FoldCase& c : cases) {
    FoldedMessages folds;
    std::string written;
    for (const auto& [message, now] : c.messages) written += joined(folds.add(message, now));
    EXPECT_EQ(c.written, written) << c.name;
    EXPECT_EQ(c.atEnd, joined(folds.drain())) << c.name;
    EXPECT_EQ("", joined(folds.drain())) << c.name;
  }
}

// Sixteen messages are watched: a seventeenth ends the oldest one's minute early, and a repeat of
// that one is then written again.
TEST(LogFoldTest, ANewMessageBeyondSixteenEndsTheOldestMinute) {
  FoldedMessages folds;
  std::string written;
  written += joined(folds.add("m0\r\n", 0));
  written += joined(folds.add("m0\r\n", 0));
  for (int i = 1; i < 16; i++) written += joined(folds.add("m" + std::to_string(i) + "\r\n", 0));
  EXPECT_EQ("", joined(folds.add("m15\r\n", 1)));
  EXPECT_EQ("m0 ... repeated 1 times\r\nm16\r\n", joined(folds.add("m16\r\n", 1)));
  EXPECT_EQ("m0\r\n", joined(folds.add("m0\r\n", 2)));
  EXPECT_EQ("m15 ... repeated 1 times\r\n", joined(folds.drain()));
}

}  // namespace
